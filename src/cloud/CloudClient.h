#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/LinkedList.h"
#include "net/TCPClient.h"
#include "wcom/DataLink.h"
#include "wcom/wComNetwork.h"

#include <cstdint>

// The unit's connection to the cloud service: one TCP connection carrying
// link frames, a network layer and the bus port "Cloud" on "MainBus". On
// top of it the cloud networks and their sessions, and the "Central"
// session: a heartbeat every 10000 ms with the MD5 of the central data, and
// the data itself when the service asks for it. The central data travels in
// clear; the service reads it that way.

struct BridgeInterface;
struct CloudClientNetwork;
struct CloudClientSession;
struct StateMachineWorkerTask;
struct json_t;

#define CLOUDCLIENT_DEFAULT_NETWORK "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)"
#define CLOUDCLIENT_CENTRAL_REMOTE "UUID(53455256-0000-0000-0000-345a606ee010)"
constexpr uint16_t CLOUDCLIENT_PORT = 8080;
constexpr uint64_t CLOUDCLIENT_HEARTBEAT_FIRST_MS = 1000;
constexpr uint64_t CLOUDCLIENT_HEARTBEAT_MS = 10000;
constexpr uint64_t CLOUDCLIENT_NETWORK_WORK_MS = 100;
constexpr uint64_t CLOUDCLIENT_BACKOFF_FIRST_MS = 1000;
constexpr uint64_t CLOUDCLIENT_BACKOFF_MAX_MS = 30000;

struct CloudClient {
    uint8_t active;
    TCPClient tcp;
    DataLink link;
    wComNetwork network;
    BridgeInterface* port;           // "Cloud" on the main bus; NULL without a bus
    ComValue address;                // the unit's own address
    StateMachineWorkerTask* task;    // priority task running CloudClient_Work
    uint64_t nextNetworkWork;
    LinkedList networks;             // of CloudClientNetwork, owned
    json_t* centralData;             // one reference owned
    uint8_t centralDigest[16];
    CloudClientNetwork* defaultNetwork;
    CloudClientSession* central;
    uint64_t heartbeatDue;           // 0 before the first cycle
    uint8_t sendData;                // the service asked for the data
    uint32_t heartbeatsAnswered;     // the service's answers to heartbeats (a new program counts as up at the first)
    // Connection pacing: failed connects are spaced 1 s, doubling to 30 s,
    // from the start of one attempt to the next; a connection that carried
    // bytes resets it.
    uint64_t now;                    // the cycle's now, for the carrier calls
    uint64_t backoff;
    uint64_t nextConnect;            // 0: at once
    uint64_t attemptStart;
    uint32_t attempts;
    uint8_t connecting;              // an attempt is under way (logged once)
    uint8_t carried;                 // this connection received bytes
    uint8_t streamEnded;             // the socket failed or the peer closed
};

extern CloudClient* g_CloudClient;

// g_CloudClient for host:port: 0; 1 exists already; -1 failed ("CloudClient_InitializePtr: %i").
int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* address);
// Wires TCP client, link, network layer and the "Cloud" port, the priority
// task, the default network and the Central session; a part that cannot
// be made is left out (logged). 0.
int CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* address);
// 0; -1 no memory; -2 failed ("CloudClient_Initialize: %i").
int CloudClient_InitializePtr(const char* host, uint16_t port, const ComValue* address, CloudClient** out);
// One cycle: the link, every 100 ms the networks, then the data message or
// the heartbeat.
void CloudClient_Step(CloudClient* client, uint64_t now);
void CloudClient_Work(StateMachineWorkerTask* task, uint64_t now);   // worker form; context the client
void CloudClient_WorkNetworks(CloudClient* client);
// Digest = MD5 of the central data dumped compactly: 0; -1 no client or it
// does not dump. The second argument is not used.
int CloudClient_CentralData_Updated(CloudClient* client, int unused);
// client NULL: g_CloudClient. 0; -1 no client; -2 failed ("CloudClientNetwork_InitializePtr: %i").
int CloudClient_NewNetwork(CloudClient* client, const ComValue* id, CloudClientNetwork** out);
// 0 found; 1 none; -1 no client.
int CloudClient_GetNetwork(CloudClient* client, const ComValue* id, CloudClientNetwork** out);
// Unlists and disposes it, clears the pointer.
void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network);
void CloudClient_SetNetworkID(CloudClient* client, const ComValue* id);   // the "Cloud" port's
// The Central session's answer handler: sets the send-data flag on the
// answer {1, x, 1}; 0.
int VornCentralHeartbeat_Callback(void* client, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now);
// The Central session, the default network, the task, every network, the
// core network g_CloudNetwork (its device would otherwise be freed under it
// by the bus), the network layer, the port, link and TCP client, then the
// whole bus handler.
void CloudClient_Dispose(CloudClient* client);
void CloudClient_DisposePtr(CloudClient** client);
void CloudClient_DisposeGlobal(void);
