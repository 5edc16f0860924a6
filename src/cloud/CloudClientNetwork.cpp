/*
 * Binds a network id to a wCom device on the main bus's transport and keeps the list of cloud
 * sessions opened on that device. The device comes first and the sessions after it; disposal runs
 * the other way round, since a session is destroyed through its device. The transport is looked up
 * through g_BusHandler both at creation and at disposal instead of being stored, so a bus that has
 * gone in between is noticed. g_CloudNetwork is one such network, built on g_CloudClient and
 * handled by the same functions.
 */
#include "cloud/CloudClientNetwork.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudClientSession.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/Bridge.h"
#include "wcom/BridgeHandler.h"
#include "wcom/wComDevice.h"
#include "wcom/wComTransport.h"

#include <cstring>

CloudClientNetwork* g_CloudNetwork = nullptr;

// NULL without a bus handler or a main bus. The transport itself may also be NULL, so callers test
// the result before using it.
static wComTransport* CloudClientNetwork_Transport(void)
{
    if (g_BusHandler == nullptr || g_BusHandler->mainBus == nullptr)
        return nullptr;
    return g_BusHandler->mainBus->transport;
}

int CloudClientNetwork_Initialize(CloudClientNetwork* network, CloudClient* client, const ComValue* id)
{
    memset(network, 0, sizeof(*network));
    network->client = client;
    LinkedList_Initialize(&network->sessions);
    if (id != nullptr)
        network->id = *id;
    wComTransport* t = CloudClientNetwork_Transport();
    // The device takes its own address from the client and its network id from the copy just
    // stored, which stays zeroed when id is NULL. Without a transport or a client the call is
    // skipped and r is -1, so both cases share the failure path below.
    int r = t != nullptr && client != nullptr ? wComTransport_CreateDevice(t, &client->address, &network->id, &network->device)
                                              : -1;
    if (r != 0) {
        wrintf("wComTransport_CreateDevice: %i\r\n", r);
        network->device = nullptr;
        return -1;
    }
    wrintf("CloudClientNetwork_Initialize(%p): %s\r\n", (void*)network, ComValue_ToString(&network->id));
    network->active = 1;
    return 0;
}

int CloudClientNetwork_InitializePtr(CloudClient* client, const ComValue* id, CloudClientNetwork** out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    CloudClientNetwork* n = (CloudClientNetwork*)WAllocator_Calloc(sizeof(CloudClientNetwork));
    if (n == nullptr)
        return -1;
    // Plain freeing is enough here: a failed initialisation leaves no device and an empty session
    // list.
    if (CloudClientNetwork_Initialize(n, client, id) != 0) {
        WAllocator_Free(n);
        return -2;
    }
    *out = n;
    return 0;
}

int CloudClientNetwork_InitializeGlobal(const ComValue* id)
{
    // An existing network is kept as it is, and id is ignored even if it differs from the one in
    // use.
    if (g_CloudNetwork != nullptr)
        return 1;
    if (g_CloudClient == nullptr)
        return -1;
    // On failure g_CloudNetwork is left NULL, so a later call can try again.
    int r = CloudClientNetwork_InitializePtr(g_CloudClient, id, &g_CloudNetwork);
    if (r != 0) {
        wrintf("CloudClientNetwork_InitializePtr: %i\r\n", r);
        return -2;
    }
    wrintf("CloudClientNetwork_InitializeGlobal: %s\r\n", ComValue_ToString(&g_CloudNetwork->id));
    return 0;
}

void CloudClientNetwork_DisposeGlobal(void)
{
    CloudClientNetwork_DisposePtr(&g_CloudNetwork);
}

void CloudClientNetwork_SetID(CloudClientNetwork* network, const ComValue* id)
{
    if (network == nullptr || id == nullptr)
        return;
    // The stored id and the device's id change together. Without a device only the copy changes.
    network->id = *id;
    if (network->device != nullptr)
        wComDevice_SetNetworkID(network->device, id);
}

int CloudClientNetwork_OpenSession(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                   const ComValue* remote, CloudClientSession** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (network == nullptr || out == nullptr)
        return -1;
    int r = CloudClientSession_InitializePtr(network, function, channel, remote, out);
    if (r != 0) {
        wrintf("CloudClientSession_InitializePtr: %i\r\n", r);
        return -1;
    }
    // Only listed sessions are reached by CloudClientNetwork_Dispose, so one that cannot be listed
    // is destroyed at once. That also sets *out back to NULL.
    if (LinkedList_AddLast(&network->sessions, *out) != 0) {
        CloudClientSession_DisposePtr(out);
        return -1;
    }
    wrintf("CloudClientNetwork_OpenSession(%p): %p\r\n", (void*)network, (void*)*out);
    return 0;
}

void CloudClientNetwork_CloseSession(CloudClientNetwork* network, CloudClientSession* session)
{
    if (network == nullptr || session == nullptr)
        return;
    wrintf("CloudClientNetwork_CloseSession(%p): %p\r\n", (void*)network, (void*)session);
    // Unlisted before it is freed, so the list never holds a dead pointer. The session is passed
    // by value: the caller's own pointer is not cleared and must be dropped.
    LinkedList_Remove(&network->sessions, session);
    CloudClientSession_DisposePtr(&session);
}

int CloudClientNetwork_GetSession(CloudClientNetwork* network, const ComValue* function, CloudClientSession** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (network == nullptr || out == nullptr)
        return 1;
    for (LinkedListNode* n = network->sessions.head; n != nullptr; n = n->next) {
        CloudClientSession* s = (CloudClientSession*)n->item;
        // A NULL function matches the first entry even if that has no wCom session; a given
        // function skips such entries. Sessions are appended at the end, so of two with the same
        // function the older one is found.
        if (function == nullptr || (s->session != nullptr && ComValue_Compare(&s->session->function, function) == 0)) {
            *out = s;
            return 0;
        }
    }
    return 1;
}

void CloudClientNetwork_RemoveSession(CloudClientNetwork* network, CloudClientSession* session)
{
    if (network != nullptr)
        LinkedList_Remove(&network->sessions, session);
}

void CloudClientNetwork_Work(CloudClientNetwork* network)
{
    if (network == nullptr)
        return;
    // The next node is read after the session's work returns, so that work must not unlist its own
    // session.
    for (LinkedListNode* n = network->sessions.head; n != nullptr; n = n->next)
        CloudClientSession_Work((CloudClientSession*)n->item);
}

void CloudClientNetwork_Dispose(CloudClientNetwork* network)
{
    if (network == nullptr)
        return;
    // Each pass takes the head off the list before disposing it, which is what ends the loop.
    while (network->sessions.head != nullptr) {
        CloudClientSession* s = (CloudClientSession*)LinkedList_RemoveFirst(&network->sessions);
        CloudClientSession_DisposePtr(&s);
    }
    LinkedList_Dispose(&network->sessions);
    wrintf("CloudClientNetwork_Dispose(%p)\r\n", (void*)network);
    wComTransport* t = CloudClientNetwork_Transport();
    // The device is disposed only if the transport's list still held it. Otherwise the transport
    // has already let it go, and the pointer is just cleared below without being followed.
    if (network->device != nullptr && t != nullptr && LinkedList_Remove(&t->devices, network->device) != nullptr) {
        // The transport's cursor may rest on this device. It is reset together with its flag
        // before the device is freed, or it would be left pointing at freed memory.
        if (t->cursor == network->device) {
            t->cursor = nullptr;
            t->cursorSet = 0;
        }
        wComDevice_DisposePtr(&network->device);
    }
    network->device = nullptr;
    network->active = 0;
}

void CloudClientNetwork_DisposePtr(CloudClientNetwork** network)
{
    if (network == nullptr || *network == nullptr)
        return;
    CloudClientNetwork_Dispose(*network);
    WAllocator_Free(*network);
    *network = nullptr;
}
