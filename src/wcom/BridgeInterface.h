#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/LinkedList.h"
#include "foundation/Queue.h"
#include "wcom/wComFunc.h"

#include <cstdint>

// One port of a message bus. The local port "BUS" sits under the bus's
// transport: what the transport sends enters the bus through it, and what
// is for the unit leaves the bus through it into the transport at once. A
// link's port sits on a network layer: what the link receives enters the
// bus through it, and what is to be sent waits in its queue (at most 512
// copies) until the link asks.

struct Bridge;

// A path learnt from received messages; nothing in the system reads them yet.
struct BridgeRoute {
    ComValue network;
    ComValue source;
    uint8_t hops;
    uint64_t sequence;
    uint64_t time;
};

constexpr int32_t BRIDGEINTERFACE_QUEUE_LIMIT = 512;
constexpr uint8_t BRIDGEINTERFACE_MAX_HOPS = 4;   // a message that came this far is not passed on

struct BridgeInterface {
    Bridge* bus;
    uint8_t local;         // 1 for "BUS"
    ComValue network;      // set by the cloud link
    char* name;            // owned
    int32_t queueLimit;    // 512
    uint8_t enabled;       // 1
    int32_t debug;         // 0; above 0 more log lines, above 2 one more
    wComFuncOut upper;     // "BUS": the transport
    wComFuncIn lower;      // a link port: its network layer
    Queue queue;           // of owned ComMessage copies
    ComMessage work;       // reused by every work step
    uint8_t workBody[500];
    LinkedList routes;     // of BridgeRoute, owned
    ComValue sequence;     // UI64, stamped on what the port pulls from above
};

// 0; name NULL: "interface".
int BridgeInterface_Initialize(BridgeInterface* port, Bridge* bus, const char* name, uint8_t local);
// 0; -1 no memory; -2 failed.
int BridgeInterface_InitializePtr(Bridge* bus, const char* name, uint8_t local, BridgeInterface** out);
void BridgeInterface_Dispose(BridgeInterface* port);      // the queue and its copies, the work message, the name
void BridgeInterface_DisposePtr(BridgeInterface** port);
void BridgeInterface_SetEnabled(BridgeInterface* port, uint8_t enabled);
void BridgeInterface_SetNetworkID(BridgeInterface* port, const ComValue* network);
int BridgeInterface_GetMaxSize(BridgeInterface* port, ComMessage* message);   // the lower record's, else 500
int BridgeInterface_GetMaxSizeFn(void* port, ComMessage* message);
// The layer below's received entry: 1 forwarded, 0 ignored (disabled, hops).
int BridgeInterface_MessageReceived(BridgeInterface* port, ComMessage* message, uint64_t now);
int BridgeInterface_MessageReceivedFn(void* port, ComMessage* message, uint64_t now);
// The layer below's next entry: 1 the oldest queued copy was given.
int BridgeInterface_NextMessage(BridgeInterface* port, ComMessage* message, uint64_t now);
int BridgeInterface_NextMessageFn(void* port, ComMessage* message, uint64_t now);
// Pulls at most one message from the layer above, stamps its sequence and
// forwards it on the bus.
void BridgeInterface_Work(BridgeInterface* port, uint64_t now);
// "BUS": the transport's result; a link port: 1 queued (also when lost for
// lack of memory), 0 not taken.
int BridgeInterface_QueueMessage(BridgeInterface* port, ComMessage* message, uint64_t now);
void BridgeInterface_ClearQueue(BridgeInterface* port);
int BridgeInterface_GetRoute(BridgeInterface* port, const ComValue* network, const ComValue* source, BridgeRoute** out);
// 0 new, 1 known (a smaller hop count replaces it), 2 an older sequence;
// -1 no network or source; -2 no memory.
int BridgeInterface_SetRoute(BridgeInterface* port, ComMessage* message, BridgeRoute** out);
void BridgeInterface_RemoveRoute(BridgeInterface* port, BridgeRoute* route);
