#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "core/EventHooks.h"
#include "foundation/LinkedList.h"
#include "foundation/uuid.h"

#include <cstdint>

struct wComDevice;
struct json_t;

// The endpoint a module talks through: a session type (a uuid), a function
// and a channel and, optionally, one remote address, living on a wCom
// device. The device hands it the messages of its function and channel and
// asks it, in rotation, for messages to send. Children spawned from it share
// its function and differ by channel.

enum wComSession_Event : int32_t {
    wComSession_Event_NewEncryptSpawn = 0,
    wComSession_Event_EncryptUnSpawned = 1,
    wComSession_Event_Encrypted = 2,
    wComSession_Event_EncryptFailed = 3,
    wComSession_Event_Uncrypted = 4,
    wComSession_Event_RemoteMissingPublicKey = 5,
    wComSession_Event_RemoteValidated = 6,
    wComSession_Event_Reconfigured = 7,
    wComSession_Event_Disposed = 8,
    wComSession_Event_Signed = 9,
};

// The owner's callbacks. next: 1 when it wrote a message to send; received:
// 1 when it handled the message; json: the handler of JSON requests.
struct wComSession_Owner {
    uint32_t reserved;
    void* context;
    int (*next)(void* context, ComMessage* message, uint64_t now);
    int (*received)(void* context, ComMessage* message, uint64_t now);
    int (*json)(void* context, ComMessage* message, json_t* document, json_t** reply, uint64_t now);
};

struct wComSession {
    uint8_t heap;        // made by wComSession_InitializePtr: disposal frees it
    uint8_t dispose;     // the next work step disposes the session
    uint8_t encryptValidated;
    wComDevice* device;
    struct wComSession* parent;
    uuid type;
    ComValue function;
    ComValue channel;
    ComValue remote;
    wComSession_Owner owner;
    uint64_t created;        // monotonic ms
    uint64_t nextKeepAlive;
    uint64_t expiry;         // 0 none
    EventHooks hooks;
    LinkedList spawned;      // children made by wComSession_Spawn (not owned)
    uint32_t workedPass;     // the device's work pass that last worked it
};

typedef ComMessage_Callback wComSession_Callback;

const char* wComSession_Event_ToString(int32_t event);   // "Unknown" outside 0-9

// type text NULL: cleared; NULL values: NONE. 0.
int wComSession_Initialize(wComSession* session, wComDevice* device, const char* type, const ComValue* function,
                           const ComValue* channel, const ComValue* remote);
// 0; -1 no memory; -2 failed.
int wComSession_InitializePtr(wComDevice* device, const char* type, const ComValue* function, const ComValue* channel,
                              const ComValue* remote, wComSession** out);
// Raises Disposed, forgets its children (each child's parent is cleared),
// leaves its parent's list and its device, frees it when heap-made.
void wComSession_Dispose(wComSession* session);
// 1 handled, 0 not. Messages that arrive encrypted are dropped (logged):
// nothing here decrypts yet, and an encrypted body must never pass as plain.
int wComSession_MessageReceived(wComSession* session, ComMessage* message, uint64_t now);
// One step, called by the device every 100 ms: the dispose byte, then the
// keep-alive "CF" (at once, then every 1000 ms for the first 10000 ms, then
// every 10000 ms; a refused one again after 100 ms).
void wComSession_Work(wComSession* session, uint64_t now);
// The owner's next; a produced message gets function, channel and remote (as dst).
int wComSession_NextMessage(wComSession* session, ComMessage* message, uint64_t now);

// 1 when equal; else copies it, the keep-alive due at once; 0.
int wComSession_SetRemoteID(wComSession* session, const ComValue* remote);
// Copies each given value that differs; a change makes the keep-alive due
// and raises Reconfigured.
void wComSession_Set(wComSession* session, const ComValue* function, const ComValue* channel);
// A child on the same device with the parent's type, function and remote
// where NULL is given. 0; -1 creation failed; -2 no device; -3 channel NONE.
int wComSession_Spawn(wComSession* session, const char* type, const ComValue* function, const ComValue* channel,
                      const ComValue* remote, wComSession** out);
// Destroys the child (through the device) and forgets it.
void wComSession_Unspawn(wComSession* session, wComSession* child);

// A device message with the session's function and channel, dst = dst or
// the remote, the method as a STRING. 0; -1 failed; -2 no device; -3 method too long.
int wComSession_CreateMessage(wComSession* session, const ComValue* dst, uint32_t type, const char* method,
                              int32_t bodySize, ComMessage** out);
// The document dumped compact with reals at 2 digits ("{}" for NULL), its
// NUL included, content JSON; the caller's reference is released. 0; -1
// dump failed; -2 message failed; -3 body failed.
int wComSession_CreateJSONMessage(wComSession* session, const ComValue* dst, uint32_t type, const char* method,
                                  json_t* document, ComMessage** out);
// 0; -4 no device; else the device's result.
int wComSession_CreateResponseMessage(wComSession* session, int32_t bodySize, ComMessage* request, ComMessage** out);
// The document dumped compact at full precision (the caller keeps its
// reference), its NUL included, content JSON. 0; -1 dump failed; -2 answer
// failed; -3 body failed.
int wComSession_CreateReponseJSONMessage(wComSession* session, json_t* document, ComMessage* request, ComMessage** out);
// Answers request with {"code": result, "data": reply} (no "data" for
// NULL) and sends it; takes the reply's reference. Also for a handler that
// answers later from a kept copy of the request's header.
void wComSession_AnswerJSON(wComSession* session, ComMessage* request, int result, json_t* reply);
// 0 ok; -2 no device; -7 the device refused (logged). The message stays the
// caller's on failure.
int wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeout, int32_t tries,
                            wComSession_Callback callback, void* owner);
void wComSession_DestroyMessage(wComSession* session, ComMessage* message);
void wComSession_RemoveCallbacks(wComSession* session, void* owner);
int wComSession_NestedMessage(void);   // 0

// The one authentication check of every command handler that changes or
// reveals state: 1 only for a message that arrived decrypted (RSA or AES)
// and carries RSA_Validated with a signer whose public key the unit trusts
// (an entry of the key list holding a usable key). Decrypted alone proves
// nothing: anyone with the unit's public key can encrypt a request or open
// an AES session. The network layer never takes these flags from the wire.
int wComSession_IsAuthenticated(const ComMessage* message);
