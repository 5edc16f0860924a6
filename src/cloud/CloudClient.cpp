/*
 * Keeps a TCP connection to the cloud alive with paced reconnects and runs the message network and
 * its sessions on top of it. The worker task drives CloudClient_Step, which works the data link;
 * the link reaches the socket through the CloudClient_Carrier callbacks and exchanges messages
 * with client->network, which in turn feeds the port "Cloud" on the main bus. The callbacks share
 * the step's time, the pacing fields and streamEnded with the step. On the central session,
 * heartbeats carry a digest of centralData, and an answer can ask for the data itself, which a
 * later step sends. Disposal must follow its given order, because the layers use each other until
 * they are gone.
 */
#include "cloud/CloudClient.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClientNetwork.h"
#include "cloud/CloudClientSession.h"
#include "core/StateMachineWorker.h"
#include "foundation/MD5.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/Bridge.h"
#include "wcom/BridgeHandler.h"
#include "wcom/BridgeInterface.h"
#include "wcom/wComTransport.h"

#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Stays null while CloudClient_Initialize runs, because CloudClient_InitializePtr stores the
// pointer only after success. Calls made during initialisation must therefore pass their client
// explicitly.
CloudClient* g_CloudClient = nullptr;

// Lets callers pass null for the global client. The result is still null when no global client
// exists, so callers test it.
static CloudClient* CloudClient_Resolve(CloudClient* client)
{
    return client != nullptr ? client : g_CloudClient;
}

// ---- the carrier: the TCP client, with failed connects spaced ------------------------

static int CloudClient_CarrierConnect(void* context)
{
    CloudClient* c = (CloudClient*)context;
    // The carrier interface passes no time, so this is the value CloudClient_Step stored just
    // before it worked the link.
    uint64_t now = c->now;
    // The link calls this repeatedly while a connect is pending. Only the first call of an attempt
    // passes the pacing gate, counts the attempt and sets attemptStart; later calls go straight on
    // to TCPClient_Connect.
    if (!c->connecting) {
        // A nextConnect of 0 means no wait is set, as at the start or after a connection that
        // carried data.
        if (c->nextConnect != 0 && now < c->nextConnect)
            return 2;   // the link asks again 100 ms later
        c->connecting = 1;
        c->carried = 0;
        c->streamEnded = 0;
        c->attemptStart = now;
        c->attempts++;
        wrintf("CloudClient: connecting to %s:%u (attempt %u)\r\n", c->tcp.host.text != nullptr ? c->tcp.host.text : "",
               (unsigned)c->tcp.port, (unsigned)c->attempts);
    }
    int r = TCPClient_Connect(&c->tcp, now);
    if (r == 2)
        return 2;
    c->connecting = 0;
    if (r == 0) {
        // Each frame is a whole message: send it at once rather than wait
        // for the previous one's acknowledgement.
        int one = 1;
        if (c->tcp.socket != nullptr && c->tcp.socket->fd >= 0)
            setsockopt(c->tcp.socket->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return 0;
    }
    return 1;   // not made: the link closes, and the close spaces the next try
}

static int CloudClient_CarrierRead(void* context, uint8_t* buffer, uint32_t capacity)
{
    CloudClient* c = (CloudClient*)context;
    int n = TCPClient_Read(&c->tcp, buffer, capacity);
    if (n > 0) {
        // Received bytes, not a completed connect, mark the connection as working. A host that
        // accepts and then closes without sending anything therefore still counts as a failure,
        // and the wait keeps growing.
        if (!c->carried) {
            c->carried = 1;
            c->attempts = 0;
            c->backoff = CLOUDCLIENT_BACKOFF_FIRST_MS;
            wrintf("CloudClient: connected to %s:%u\r\n", c->tcp.host.text != nullptr ? c->tcp.host.text : "",
                   (unsigned)c->tcp.port);
        }
    } else if (n < 0 || TCPClient_PeerClosed(&c->tcp)) {
        // Only noted here; CloudClient_Step drops the link once DataLink_Work has returned. A read
        // of 0 bytes from a peer that is still open is no end of stream.
        c->streamEnded = 1;
    }
    return n;
}

static int CloudClient_CarrierWrite(void* context, const uint8_t* bytes, uint32_t count)
{
    CloudClient* c = (CloudClient*)context;
    int n = TCPClient_Write(&c->tcp, bytes, count);
    if (n < 0)
        c->streamEnded = 1;
    return n;
}

static void CloudClient_CarrierClose(void* context)
{
    CloudClient* c = (CloudClient*)context;
    // The socket test also covers an attempt that was given up before it reached the connected
    // state.
    if (c->tcp.socket != nullptr || c->tcp.state == TCPCLIENT_STATE_CONNECTED)
        TCPClient_Disconnect(&c->tcp);
    c->connecting = 0;
    c->streamEnded = 0;
    if (c->attemptStart == 0 && c->attempts == 0)
        return;   // never tried (disposal before the first connect)
    if (c->carried) {
        // A connection that worked: try again after the link's own pause.
        c->nextConnect = 0;
        c->backoff = CLOUDCLIENT_BACKOFF_FIRST_MS;
    } else {
        // The wait runs from the start of the attempt, not from this close. With attemptStart
        // 50000 and a backoff of 2000, the next try is allowed at 52000; if the connect took until
        // 55000 to fail, that time has already passed and no wait is added. The backoff then
        // doubles to 4000, or to the maximum if that is lower.
        c->nextConnect = c->attemptStart + c->backoff;
        c->backoff = c->backoff * 2 < CLOUDCLIENT_BACKOFF_MAX_MS ? c->backoff * 2 : CLOUDCLIENT_BACKOFF_MAX_MS;
    }
    c->carried = 0;
}

// ---- life cycle ---------------------------------------------------------------------------

int CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* address)
{
    // Overwrites everything without releasing it, so a client in use must be disposed before it is
    // initialised again.
    memset(client, 0, sizeof(*client));
    if (address != nullptr)
        client->address = *address;
    client->backoff = CLOUDCLIENT_BACKOFF_FIRST_MS;
    LinkedList_Initialize(&client->networks);
    wComNetwork_Initialize(&client->network);
    DataLink_Initialize(&client->link);
    // A failure here, as with the port, the default network or the central session below, is only
    // logged: the function goes on and still returns 0. Later code therefore has to test port,
    // defaultNetwork and central for null.
    if (TCPClient_Initialize(&client->tcp, host, port) == 0) {
        DataLinkCarrier carrier = {client,  CloudClient_CarrierConnect, CloudClient_CarrierRead,
                                   CloudClient_CarrierWrite, nullptr, nullptr, CloudClient_CarrierClose};
        DataLink_Setup(&client->link, &carrier);
        // Outgoing messages are pulled downwards: the link asks the network for its next message,
        // and the network asks the port. Received messages are pushed the other way, and each
        // lower layer reports the largest size it can take.
        client->link.funcOut = {0, &client->network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
        client->network.funcIn = {0, &client->link, DataLink_GetMaxSize};
        // The cloud is trusted with the unit's time.
        wComNetwork_SetUTCService(&client->network, 1);
        if (g_BusHandler != nullptr && g_BusHandler->mainBus != nullptr &&
            Bridge_CreateInterface(g_BusHandler->mainBus, "Cloud", 0, &client->port) == 0) {
            client->network.funcOut = {0, client->port, BridgeInterface_NextMessageFn,
                                       BridgeInterface_MessageReceivedFn, nullptr};
            client->port->lower = {0, &client->network, wComNetwork_GetMaxSizeFn};
        } else {
            // Null marks the missing port for CloudClient_SetNetworkID and CloudClient_Dispose,
            // which then leave it alone.
            client->port = nullptr;
            wrintf("CloudClient_Initialize: no port \"Cloud\" on MainBus\r\n");
        }
    } else {
        wrintf("CloudClient_Initialize: TCP client not made\r\n");
    }
    client->task = StateMachineWorker_CreatePrio(client, CloudClient_Work);
    client->centralData = jansson_object();
    ComValue* id = ComValue_QuickParse(CLOUDCLIENT_DEFAULT_NETWORK);
    // Stays a cleared value when the default id cannot be parsed, so the network is still created,
    // with that value as its id.
    ComValue network;
    ComValue_Clear(&network);
    if (id != nullptr)
        network = *id;
    int r = CloudClient_NewNetwork(client, &network, &client->defaultNetwork);
    if (r != 0) {
        wrintf("CloudClient_NewNetwork: %i\r\n", r);
    } else {
        ComValue function, channel, remote;
        ComValue_Clear(&function);
        ComValue_Clear(&channel);
        ComValue_Clear(&remote);
        ComValue_SetString(&function, "Central", 0);
        ComValue_SetUInt8(&channel, 0);
        ComValue_Parse(CLOUDCLIENT_CENTRAL_REMOTE, &remote);
        r = CloudClientNetwork_OpenSession(client->defaultNetwork, &function, &channel, &remote, &client->central);
        if (r != 0)
            wrintf("CloudClientNetwork_OpenSession: %i\r\n", r);
    }
    client->nextNetworkWork = 0;
    // Set last: until then CloudClient_Step returns at once, even though the task already exists.
    client->active = 1;
    return 0;
}

int CloudClient_InitializePtr(const char* host, uint16_t port, const ComValue* address, CloudClient** out)
{
    // Returns -1 for a null out or no memory and -2 when initialisation failed. Apart from a null
    // out, *out is null after a failure.
    if (out == nullptr)
        return -1;
    *out = nullptr;
    CloudClient* c = (CloudClient*)WAllocator_Calloc(sizeof(CloudClient));
    if (c == nullptr)
        return -1;
    int r = CloudClient_Initialize(c, host, port, address);
    if (r != 0) {
        wrintf("CloudClient_Initialize: %i\r\n", r);
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* address)
{
    // An existing client is kept and the arguments are ignored; 1 tells the caller so.
    if (g_CloudClient != nullptr)
        return 1;
    int r = CloudClient_InitializePtr(host, port, address, &g_CloudClient);
    if (r != 0) {
        wrintf("CloudClient_InitializePtr: %i\r\n", r);
        return -1;
    }
    return 0;
}

// ---- work -----------------------------------------------------------------------------------

void CloudClient_WorkNetworks(CloudClient* client)
{
    client = CloudClient_Resolve(client);
    if (client == nullptr)
        return;
    // The next node is read after the network's work returns, so that work must not remove its own
    // network from the list.
    for (LinkedListNode* n = client->networks.head; n != nullptr; n = n->next)
        CloudClientNetwork_Work((CloudClientNetwork*)n->item);
}

static void CloudClient_SendData(CloudClient* client)
{
    char* text = jansson_dumps(client->centralData, 0);
    if (text == nullptr)
        return;
    ComMessage* m = nullptr;
    // sendData stays set on this and the other failures, so the next step tries again.
    if (CloudClientSession_CreateMessage(client->central, ComMessage_Type_Ack, "Data", 0, &m) != 0) {
        WAllocator_Free(text);
        return;
    }
    Buffer_AddUInt8(&m->body, 1);
    // This is the digest last stored by CloudClient_CentralData_Updated, not one computed here.
    // That function must be called after each change of centralData, or text and digest disagree.
    Buffer_AddBuffer(&m->body, client->centralDigest, 16);
    Buffer_AddString(&m->body, text);
    wrintf("Central data sent: %s\r\n", text);
    WAllocator_Free(text);
    // A message that could not be sent still belongs to this function and must be destroyed here.
    // The same holds for the heartbeat.
    if (CloudClientSession_SendMessage(client->central, m, 10000, 1, nullptr, nullptr) == 0)
        client->sendData = 0;
    else
        wComSession_DestroyMessage(client->central->session, m);
}

static void CloudClient_Heartbeat(CloudClient* client, uint64_t now)
{
    if (now < client->heartbeatDue)
        return;
    // Zero means nothing is scheduled yet: the first call only sets the first due time and sends
    // nothing.
    if (client->heartbeatDue == 0) {
        client->heartbeatDue = now + CLOUDCLIENT_HEARTBEAT_FIRST_MS;
        return;
    }
    // Moved on before the message is made, so a failed heartbeat waits a full period instead of
    // being retried on each step.
    client->heartbeatDue = now + CLOUDCLIENT_HEARTBEAT_MS;
    ComMessage* m = nullptr;
    if (CloudClientSession_CreateMessage(client->central, ComMessage_Type_Request, "Heartbeat", 17, &m) != 0)
        return;
    Buffer_AddUInt8(&m->body, 1);
    Buffer_AddBuffer(&m->body, client->centralDigest, 16);
    if (CloudClientSession_SendMessage(client->central, m, 5000, 1, VornCentralHeartbeat_Callback, client) != 0)
        wComSession_DestroyMessage(client->central->session, m);
}

void CloudClient_Step(CloudClient* client, uint64_t now)
{
    // Null is not replaced by the global client here, unlike in most functions of this client.
    if (client == nullptr || !client->active)
        return;
    // Must come before DataLink_Work, since CloudClient_CarrierConnect takes its time from this
    // field.
    client->now = now;
    DataLink_Work(&client->link, now);
    // A refused connect or a closed peer ends the connection now, not at the
    // link's receive time-out: the reconnect pacing then starts at once.
    if (client->streamEnded && client->link.state == DataLink_State_Connected)
        DataLink_Drop(&client->link);
    if (now >= client->nextNetworkWork) {
        client->nextNetworkWork = now + CLOUDCLIENT_NETWORK_WORK_MS;
        CloudClient_WorkNetworks(client);
    }
    if (client->central == nullptr || client->central->session == nullptr)
        return;
    // Pending data goes first, and no heartbeat is sent until it has been handed over.
    if (client->sendData)
        CloudClient_SendData(client);
    else
        CloudClient_Heartbeat(client, now);
}

void CloudClient_Work(StateMachineWorkerTask* task, uint64_t now)
{
    CloudClient_Step(task != nullptr ? (CloudClient*)task->context : nullptr, now);
}

int VornCentralHeartbeat_Callback(void* owner, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    (void)message;
    (void)now;
    CloudClient* client = (CloudClient*)owner;
    if (event != ComMessage_Event_RESPONSE || client == nullptr || answer == nullptr)
        return 0;
    uint8_t first = 0, second = 0, third = 0;
    // The answer starts with version 1, followed by two more bytes, of which only the last is
    // acted on. The bytes 1, 0, 1 make the next step send the data; 1, 0 alone still counts as an
    // answered heartbeat but requests nothing.
    if (Buffer_ReadUInt8(&answer->body, &first) != 0 || first != 1)
        return 0;
    client->heartbeatsAnswered++;
    if (Buffer_ReadUInt8(&answer->body, &second) != 0 || Buffer_ReadUInt8(&answer->body, &third) != 0)
        return 0;
    if (third == 1)
        client->sendData = 1;
    return 0;
}

// Hashes the text made by the same jansson_dumps call and flags that CloudClient_SendData uses, so
// the digest fits the text sent. It does not set sendData: the new data goes out once a heartbeat
// answer asks for it. On failure the previous digest stays.
int CloudClient_CentralData_Updated(CloudClient* client, int unused)
{
    (void)unused;
    client = CloudClient_Resolve(client);
    if (client == nullptr || client->centralData == nullptr)
        return -1;
    char* text = jansson_dumps(client->centralData, 0);
    if (text == nullptr)
        return -1;
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, text, strlen(text));
    MD5_Final(client->centralDigest, &ctx);
    WAllocator_Free(text);
    return 0;
}

// ---- networks -------------------------------------------------------------------------------

int CloudClient_NewNetwork(CloudClient* client, const ComValue* id, CloudClientNetwork** out)
{
    if (out != nullptr)
        *out = nullptr;
    client = CloudClient_Resolve(client);
    if (client == nullptr)
        return -1;
    CloudClientNetwork* n = nullptr;
    int r = CloudClientNetwork_InitializePtr(client, id, &n);
    if (r != 0) {
        wrintf("CloudClientNetwork_InitializePtr: %i\r\n", r);
        return -2;
    }
    // The list owns the network once it is added; before that, a failure has to dispose it here.
    if (LinkedList_AddLast(&client->networks, n) != 0) {
        CloudClientNetwork_DisposePtr(&n);
        return -2;
    }
    if (out != nullptr)
        *out = n;
    return 0;
}

int CloudClient_GetNetwork(CloudClient* client, const ComValue* id, CloudClientNetwork** out)
{
    if (out != nullptr)
        *out = nullptr;
    client = CloudClient_Resolve(client);
    if (client == nullptr)
        return -1;
    for (LinkedListNode* n = client->networks.head; n != nullptr; n = n->next) {
        CloudClientNetwork* network = (CloudClientNetwork*)n->item;
        // The first match in list order wins. A null id matches nothing and gives 1.
        if (id != nullptr && ComValue_Compare(&network->id, id) == 0) {
            if (out != nullptr)
                *out = network;
            return 0;
        }
    }
    return 1;
}

void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network)
{
    client = CloudClient_Resolve(client);
    if (network == nullptr || *network == nullptr)
        return;
    // Copied first because the caller's pointer may be client->defaultNetwork itself, which the
    // next line clears. When another pointer to the default network is passed, the test below
    // clears the field instead.
    CloudClientNetwork* n = *network;
    *network = nullptr;
    if (client != nullptr) {
        LinkedList_Remove(&client->networks, n);
        if (client->defaultNetwork == n)
            client->defaultNetwork = nullptr;
    }
    CloudClientNetwork_DisposePtr(&n);
}

void CloudClient_SetNetworkID(CloudClient* client, const ComValue* id)
{
    client = CloudClient_Resolve(client);
    if (client != nullptr && client->port != nullptr)
        BridgeInterface_SetNetworkID(client->port, id);
}

// ---- disposal -------------------------------------------------------------------------------

void CloudClient_Dispose(CloudClient* client)
{
    client = CloudClient_Resolve(client);
    // Makes a second call harmless, as active is cleared at the end.
    if (client == nullptr || !client->active)
        return;
    // Heartbeat requests name this client as the owner of their callback, so the callbacks must be
    // gone before the client is.
    if (g_BusHandler != nullptr && g_BusHandler->mainBus != nullptr)
        wComTransport_RemoveCallbacks(g_BusHandler->mainBus->transport, client);
    // Closing the session needs its network, so this comes before the default network is removed.
    if (client->defaultNetwork != nullptr && client->central != nullptr)
        CloudClientNetwork_CloseSession(client->defaultNetwork, client->central);
    client->central = nullptr;
    CloudClient_RemoveNetwork(client, &client->defaultNetwork);
    // The task's context is this client. It is deleted while the link and TCP client still exist,
    // so no later step runs on disposed parts.
    if (client->task != nullptr)
        StateMachineWorker_DeleteTask(client->task);
    client->task = nullptr;
    while (client->networks.head != nullptr) {
        CloudClientNetwork* n = (CloudClientNetwork*)LinkedList_RemoveFirst(&client->networks);
        CloudClientNetwork_DisposePtr(&n);
    }
    LinkedList_Dispose(&client->networks);
    // The core network lives on this client's bus: it goes with it, while
    // its device is still there to be removed.
    if (g_CloudNetwork != nullptr && g_CloudNetwork->client == client)
        CloudClientNetwork_DisposeGlobal();
    wComNetwork_Dispose(&client->network);
    if (client->port != nullptr && g_BusHandler != nullptr && g_BusHandler->mainBus != nullptr)
        Bridge_DestroyInterface(g_BusHandler->mainBus, client->port);
    client->port = nullptr;
    // The link goes before the TCP client because CloudClient_CarrierClose, which the link can
    // call while closing, still uses client->tcp.
    DataLink_Dispose(&client->link);
    TCPClient_Dispose(&client->tcp);
    BridgeHandler_Dispose();
    if (client->centralData != nullptr)
        jansson_decref(client->centralData);
    client->centralData = nullptr;
    client->active = 0;
}

void CloudClient_DisposePtr(CloudClient** client)
{
    if (client == nullptr || *client == nullptr)
        return;
    // Does nothing for a client that is not active, but the memory is freed either way.
    CloudClient_Dispose(*client);
    WAllocator_Free(*client);
    *client = nullptr;
}

void CloudClient_DisposeGlobal(void)
{
    // g_CloudClient still points to the client while it is being disposed and becomes null only
    // after its memory is freed.
    CloudClient_DisposePtr(&g_CloudClient);
}
