/*
 * Joins a set of ports and one transport into a message bus. The transport is attached through a
 * local port named "BUS", so it sends and receives like any other member of the port list. A
 * message arriving from one port is offered to all the others, while Bridge_GetBestInterface picks
 * a single non-local port by its route. The bus owns the ports and the transport, and Bridge_Work
 * drives both.
 */
#include "wcom/Bridge.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/BridgeInterface.h"
#include "wcom/wComTransport.h"

#include <cstring>

// A failure leaves the bus partly built, and the caller must still run Bridge_Dispose on it, as
// Bridge_InitializePtr does.
int Bridge_Initialize(Bridge* bus, const ComValue* name)
{
    memset(bus, 0, sizeof *bus);
    ComValue_Clear(&bus->name);
    if (name != nullptr)
        bus->name = *name;
    else
        ComValue_SetString(&bus->name, "MainBus", 0);
    LinkedList_Initialize(&bus->interfaces);
    if (Bridge_CreateInterface(bus, "BUS", 1, &bus->local) != 0)
        return -1;
    if (wComTransport_InitializePtr(&bus->transport) != 0)
        return -2;
    // The local port now takes its outgoing messages from the transport and hands received ones to
    // it, while the transport asks the bus for the size limit. These links hold raw addresses, so
    // the bus record must not be moved or copied afterwards.
    bus->local->upper = {0, bus->transport, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
    bus->transport->funcIn = {0, bus, Bridge_GetMaxSizeFn};
    return 0;
}

int Bridge_InitializePtr(const ComValue* name, Bridge** out)
{
    if (out == nullptr)
        return -2;
    Bridge* bus = (Bridge*)WAllocator_Alloc(sizeof(Bridge));
    if (bus == nullptr)
        return -1;
    int r = Bridge_Initialize(bus, name);
    if (r != 0) {
        wrintf("Bridge_Initialize(): %i\r\n", r);
        Bridge_Dispose(bus);
        WAllocator_Free(bus);
        return -2;
    }
    *out = bus;
    return 0;
}

void Bridge_Dispose(Bridge* bus)
{
    if (bus == nullptr)
        return;
    wrintf("Bridge_Dispose: %p\r\n", (void*)bus);
    wComTransport_DisposePtr(&bus->transport);
    while (bus->interfaces.count > 0) {
        // Each port leaves the list before it is freed, so the list never holds a dead one. The
        // local port goes the same way; bus->local is only a second pointer to it.
        BridgeInterface* p = (BridgeInterface*)LinkedList_RemoveFirst(&bus->interfaces);
        BridgeInterface_DisposePtr(&p);
    }
    LinkedList_Dispose(&bus->interfaces);
    bus->local = nullptr;
}

void Bridge_DisposePtr(Bridge** bus)
{
    if (bus == nullptr || *bus == nullptr)
        return;
    Bridge_Dispose(*bus);
    WAllocator_Free(*bus);
    *bus = nullptr;
}

// The list owns the new port and *out is borrowed. If the port cannot be listed, it is freed again
// and *out stays untouched.
int Bridge_CreateInterface(Bridge* bus, const char* name, uint8_t local, BridgeInterface** out)
{
    BridgeInterface* p = nullptr;
    if (BridgeInterface_InitializePtr(bus, name, local, &p) != 0)
        return -1;
    if (LinkedList_AddLast(&bus->interfaces, p) != 0) {
        BridgeInterface_DisposePtr(&p);
        return -2;
    }
    if (out != nullptr)
        *out = p;
    return 0;
}

void Bridge_DestroyInterface(Bridge* bus, BridgeInterface* port)
{
    // A port that is not in this bus's list is left alone, not freed. The caller's own pointer is
    // not cleared.
    if (port == nullptr || LinkedList_Remove(&bus->interfaces, port) == nullptr)
        return;
    if (bus->local == port)
        bus->local = nullptr;
    BridgeInterface_DisposePtr(&port);
}

// A message may be offered to several ports, so the tightest one sets the limit, with 500 as the
// ceiling: ports giving 300 and 240 yield 240, and an empty list yields 500.
int Bridge_GetMaxSize(Bridge* bus, ComMessage* message)
{
    int max = 500;
    for (LinkedListNode* n = bus->interfaces.head; n != nullptr; n = n->next) {
        int m = BridgeInterface_GetMaxSize((BridgeInterface*)n->item, message);
        if (m < max)
            max = m;
    }
    return max;
}

int Bridge_GetMaxSizeFn(void* bus, ComMessage* message)
{
    return Bridge_GetMaxSize((Bridge*)bus, message);
}

// Gives 0 for a message with neither network nor destination, which is not forwarded, and 1
// otherwise, whatever the ports did with it.
int Bridge_MessageReceived(Bridge* bus, BridgeInterface* from, ComMessage* m, uint64_t now)
{
    if (m->network.type == ComValue_Type_NONE && m->dst.type == ComValue_Type_NONE)
        return 0;
    // A port may move the read position while handling the body, so it is remembered here and
    // restored after each one; the next port then reads from the same place.
    uint8_t* start = Buffer_GetReadPtr(&m->body);
    // Ports listed now; a port made by a callback waits for the next message.
    LinkedListNode* last = bus->interfaces.tail != nullptr ? bus->interfaces.tail : bus->interfaces.head;
    for (LinkedListNode* n = bus->interfaces.head; n != nullptr;) {
        // Fetched before the call, because a callback may remove the current port and its node.
        LinkedListNode* next = n->next;
        BridgeInterface* p = (BridgeInterface*)n->item;
        // The sender is skipped so that its message does not come straight back.
        if (p != from) {
            BridgeInterface_QueueMessage(p, m, now);
            if (m->body.m_Data != nullptr)
                Buffer_SetReadPtr(&m->body, start);
        }
        if (n == last)
            break;
        n = next;
    }
    return 1;
}

// The transport runs first, then the ports in list order, including the local one that draws on
// it.
void Bridge_Work(Bridge* bus, uint64_t now)
{
    if (bus->transport != nullptr)
        wComTransport_Work(bus->transport, now);
    for (LinkedListNode* n = bus->interfaces.head; n != nullptr; n = n->next)
        BridgeInterface_Work((BridgeInterface*)n->item, now);
}

int Bridge_NextMessage(void)
{
    return 0;
}

int Bridge_GetBestInterface(Bridge* bus, ComMessage* message, BridgeInterface** out)
{
    BridgeInterface* best = nullptr;
    BridgeRoute* bestRoute = nullptr;
    for (LinkedListNode* n = bus->interfaces.head; n != nullptr; n = n->next) {
        BridgeInterface* p = (BridgeInterface*)n->item;
        BridgeRoute* r = nullptr;
        if (p->local || BridgeInterface_GetRoute(p, &message->network, &message->dst, &r) != 0)
            continue;
        // Fewer hops win, and time only breaks a tie: 1 hop with time 500 beats 2 hops with time
        // 40, which beats 2 hops with time 90. On a full tie the port listed earlier stays.
        if (bestRoute == nullptr || r->hops < bestRoute->hops ||
            (r->hops == bestRoute->hops && r->time < bestRoute->time)) {
            best = p;
            bestRoute = r;
        }
    }
    if (best == nullptr)
        return 1;
    if (out != nullptr)
        *out = best;
    return 0;
}
