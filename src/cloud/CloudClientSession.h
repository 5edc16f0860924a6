#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "wcom/wComSession.h"

#include <cstdint>

// One session on a cloud network: a wCom session on the network's device.
// The core, the key-service and the file-transfer clients talk to the cloud
// through these.

struct CloudClientNetwork;

struct CloudClientSession {
    uint8_t active;
    CloudClientNetwork* network;
    wComSession* session;   // owned through the network's device
};

// A session on the network's device (no session type). 0; -1 not created
// ("wComDevice_CreateSession: %i").
int CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network, const ComValue* function,
                                  const ComValue* channel, const ComValue* remote);
// 0; -1 no memory; -2 failed.
int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                     const ComValue* remote, CloudClientSession** out);
// The session type uuid: 0; 1 no session; -1 not a uuid ("uuid_Parse(%s) failed: %i").
int CloudClientSession_SetUtilizer(CloudClientSession* session, const char* type);
// Owner and JSON handler; the next and received handlers are cleared.
void CloudClientSession_OnMessage(CloudClientSession* session, void* owner,
                                  int (*json)(void* context, ComMessage* message, json_t* document, json_t** reply,
                                              uint64_t now));
// A session message without destination (the remote is used); bodySize <= 0
// gives a growable body. 0; -1 ("wComSession_CreateMessage: %i").
int CloudClientSession_CreateMessage(CloudClientSession* session, uint32_t type, const char* method, int32_t bodySize,
                                     ComMessage** out);
// 0; -1 ("wComSession_SendMessage: %i"): the message stays the caller's then.
int CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, uint64_t timeout, int32_t tries,
                                   wComSession_Callback callback, void* owner);
int CloudClientSession_Work(CloudClientSession* session);   // nothing to do; 0
// Destroys the wCom session on its device (if the device is still there).
void CloudClientSession_Dispose(CloudClientSession* session);
void CloudClientSession_DisposePtr(CloudClientSession** session);
