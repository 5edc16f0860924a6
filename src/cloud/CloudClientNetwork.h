#pragma once
#include "com/ComValue.h"
#include "foundation/LinkedList.h"

#include <cstdint>

// One network id reached through the cloud link: a wCom device on the main
// bus's transport with the client's own address and this network id, and
// the cloud sessions opened on it.

struct CloudClient;
struct CloudClientSession;
struct wComDevice;

struct CloudClientNetwork {
    uint8_t active;
    CloudClient* client;
    ComValue id;
    wComDevice* device;   // on the main bus's transport; removed at disposal
    LinkedList sessions;  // of CloudClientSession, owned
};

// The core network, on g_CloudClient; not among the client's networks.
extern CloudClientNetwork* g_CloudNetwork;

// Creates the device on the main bus's transport. 0; -1 device not created
// ("wComTransport_CreateDevice: %i"; also without a main bus).
int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* id);
// 0; -1 no memory; -2 failed.
int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* id, CloudClientNetwork** out);
// g_CloudNetwork on g_CloudClient: 0; 1 exists; -1 no cloud client; -2 failed.
int CloudClientNetwork_InitializeGlobal(const ComValue* id);
// Disposes g_CloudNetwork (its sessions, its device) and clears it.
void CloudClientNetwork_DisposeGlobal(void);
void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* id);
// A session on the network, listed. 0; -1 ("CloudClientSession_InitializePtr: %i").
int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* remote, CloudClientSession** out);
// Unlists and disposes the session.
void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session);
// The first session with that function (NULL: the first one): 0; 1 none.
int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out);
void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session);   // unlists only
void CloudClientNetwork_Work(CloudClientNetwork* network);
// Every session, then the device leaves the bus's transport at once (a
// device merely marked for removal would be freed by the bus later, under
// whoever still holds it).
void CloudClientNetwork_Dispose(CloudClientNetwork* network);
void CloudClientNetwork_DisposePtr(CloudClientNetwork** network);
