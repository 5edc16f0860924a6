#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/LinkedList.h"

#include <cstdint>

// A message bus: one transport under the local port "BUS" and the ports of
// the links that carry wCom outside. A message entering through one port is
// offered to every other port, each seeing the whole body.

struct BridgeInterface;
struct wComTransport;

struct Bridge {
    ComValue name;              // STRING, "MainBus" by default
    LinkedList interfaces;      // of BridgeInterface, owned, "BUS" first
    BridgeInterface* local;
    wComTransport* transport;   // owned
};

// 0; -1 "BUS" not created; -2 transport not created.
int Bridge_Initialize(Bridge* bus, const ComValue* name);
// 0; -1 no memory; -2 failed (logged).
int Bridge_InitializePtr(const ComValue* name, Bridge** out);
void Bridge_Dispose(Bridge* bus);
void Bridge_DisposePtr(Bridge** bus);
// 0; -1 not created; -2 not listed.
int Bridge_CreateInterface(Bridge* bus, const char* name, uint8_t local, BridgeInterface** out);
void Bridge_DestroyInterface(Bridge* bus, BridgeInterface* port);
// The smallest port limit, starting from 500.
int Bridge_GetMaxSize(Bridge* bus, ComMessage* message);
int Bridge_GetMaxSizeFn(void* bus, ComMessage* message);
// Offers the message to every port but from: 1 forwarded; 0 dropped (no
// network id and no destination).
int Bridge_MessageReceived(Bridge* bus, BridgeInterface* from, ComMessage* message, uint64_t now);
// The transport's step, then each port's.
void Bridge_Work(Bridge* bus, uint64_t now);
int Bridge_NextMessage(void);   // 0: the bus itself produces nothing
// Among link ports with a route for the message's network and destination,
// the fewest hops, then the older route. 0 found, 1 none.
int Bridge_GetBestInterface(Bridge* bus, ComMessage* message, BridgeInterface** out);
