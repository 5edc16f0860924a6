/*
 * Moves messages between a message bus and the layer above or below one port. Messages from below
 * pass the enabled and hop checks and go to Bridge_MessageReceived, while BridgeInterface_Work
 * pulls messages from above and hands them to the same bus function. In the other direction,
 * BridgeInterface_QueueMessage either delivers straight to the upper layer or stores a private
 * copy, which BridgeInterface_NextMessage later gives to the layer below. Each port also keeps a
 * list of routes keyed by network and source. A port must be initialised before use, and its upper
 * and lower records are left empty for the owner to fill.
 */
#include "wcom/BridgeInterface.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/Bridge.h"

#include <cstring>

static int BridgeInterface_Equal(const ComValue* a, const ComValue* b)
{
    // The type is compared first, so values of different types count as different whatever they
    // contain.
    return a->type == b->type && ComValue_Compare(a, b) == 0;
}

int BridgeInterface_Initialize(BridgeInterface* p, Bridge* bus, const char* name, uint8_t local)
{
    memset(p, 0, sizeof *p);
    p->bus = bus;
    p->local = local ? 1 : 0;
    ComValue_Clear(&p->network);
    const char* n = name != nullptr ? name : "interface";
    size_t len = strlen(n);
    // The port keeps its own copy of the name, so the caller's string need not outlive this call.
    p->name = (char*)WAllocator_Alloc(len + 1);
    if (p->name == nullptr)
        return -1;
    memcpy(p->name, n, len + 1);
    p->queueLimit = BRIDGEINTERFACE_QUEUE_LIMIT;
    p->enabled = 1;
    Queue_Init(&p->queue);
    ComMessage_Clear(&p->work);
    LinkedList_Initialize(&p->routes);
    ComValue_SetUInt64(&p->sequence, 0);
    wrintf("BridgeInterface \"%s\" created on bus\r\n", p->name);
    return 0;
}

int BridgeInterface_InitializePtr(Bridge* bus, const char* name, uint8_t local, BridgeInterface** out)
{
    if (out == nullptr)
        return -2;
    BridgeInterface* p = (BridgeInterface*)WAllocator_Alloc(sizeof(BridgeInterface));
    if (p == nullptr)
        return -1;
    // Initialisation fails only when the name cannot be allocated, before the queue and the routes
    // are set up, so freeing the struct is enough.
    if (BridgeInterface_Initialize(p, bus, name, local) != 0) {
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return 0;
}

// Frees the waiting copies but leaves the queue itself usable, which is why both the overflow path
// and BridgeInterface_Dispose can call it.
void BridgeInterface_ClearQueue(BridgeInterface* p)
{
    for (;;) {
        ComMessage* m = (ComMessage*)Queue_Pop(&p->queue);
        if (m == nullptr)
            break;
        ComMessage_DisposePtr(&m);
    }
}

void BridgeInterface_Dispose(BridgeInterface* p)
{
    if (p == nullptr)
        return;
    BridgeInterface_ClearQueue(p);
    Queue_Dispose(&p->queue);
    // The routes are owned by the port, so they are freed one by one before the list that holds
    // them.
    while (p->routes.count > 0)
        WAllocator_Free(LinkedList_RemoveFirst(&p->routes));
    LinkedList_Dispose(&p->routes);
    WAllocator_Free(p->name);
    p->name = nullptr;
}

void BridgeInterface_DisposePtr(BridgeInterface** p)
{
    if (p == nullptr || *p == nullptr)
        return;
    BridgeInterface_Dispose(*p);
    WAllocator_Free(*p);
    *p = nullptr;
}

void BridgeInterface_SetEnabled(BridgeInterface* p, uint8_t enabled)
{
    uint8_t e = enabled ? 1 : 0;
    if (p->enabled == e)
        return;
    p->enabled = e;
    wrintf(e ? "BridgeInterface \"%s\" enabled\r\n" : "BridgeInterface \"%s\" disabled\r\n", p->name);
}

void BridgeInterface_SetNetworkID(BridgeInterface* p, const ComValue* network)
{
    if (network != nullptr)
        p->network = *network;
    else
        ComValue_Clear(&p->network);
}

int BridgeInterface_GetMaxSize(BridgeInterface* p, ComMessage* message)
{
    if (p->lower.getMaxSize != nullptr)
        return p->lower.getMaxSize(p->lower.context, message);
    return 500;
}

int BridgeInterface_GetMaxSizeFn(void* p, ComMessage* message)
{
    return BridgeInterface_GetMaxSize((BridgeInterface*)p, message);
}

int BridgeInterface_MessageReceived(BridgeInterface* p, ComMessage* m, uint64_t now)
{
    if (!p->enabled) {
        wrintf("BridgeInterface \"%s\" message ignored! Interface disabled.\r\n", p->name);
        return 0;
    }
    if (p->debug > 0)
        wrintf("BridgeInterface \"%s\" MessageReceived called. Hops: %i\r\n", p->name, m->hops);
    // With the limit of 4, a message showing 3 hops still goes to the bus and one showing 4 stops
    // here.
    if (m->hops >= BRIDGEINTERFACE_MAX_HOPS) {
        wrintf("BridgeInterface \"%s\" message ignored! Hops: %i\r\n", p->name, m->hops);
        return 0;
    }
    return Bridge_MessageReceived(p->bus, p, m, now);
}

int BridgeInterface_MessageReceivedFn(void* p, ComMessage* message, uint64_t now)
{
    return BridgeInterface_MessageReceived((BridgeInterface*)p, message, now);
}

int BridgeInterface_NextMessage(BridgeInterface* p, ComMessage* message, uint64_t now)
{
    (void)now;
    if (!p->enabled)
        return 0;
    if (p->debug > 2)
        wrintf("BridgeInterface \"%s\" NextMessage called. Queue size: %i\r\n", p->name, p->queue.count);
    ComMessage* copy = (ComMessage*)Queue_Pop(&p->queue);
    if (copy == nullptr)
        return 0;
    // The content goes into the caller's message, and timeout and time are then carried over
    // explicitly. The queued copy is freed whatever the result, so a message whose transfer fails
    // is not offered again.
    int r = ComMessage_Copy(message, copy);
    message->timeout = copy->timeout;
    message->time = copy->time;
    ComMessage_DisposePtr(&copy);
    if (p->debug > 0)
        wrintf("BridgeInterface \"%s\" NextMessage: Message dequeued. Queue size: %i\r\n", p->name, p->queue.count);
    return r == 0 ? 1 : 0;
}

int BridgeInterface_NextMessageFn(void* p, ComMessage* message, uint64_t now)
{
    return BridgeInterface_NextMessage((BridgeInterface*)p, message, now);
}

void BridgeInterface_Work(BridgeInterface* p, uint64_t now)
{
    // A port without an upper next callback has nothing to pull and does no work here.
    if (!p->enabled || p->upper.next == nullptr)
        return;
    ComMessage_Clear(&p->work);
    // The upper layer writes its body into the port's own 500-byte array, so one work message is
    // reused and its content holds only until the next step.
    Buffer_Set(&p->work.body, p->workBody, sizeof p->workBody);
    if (p->upper.next(p->upper.context, &p->work, now) <= 0)
        return;
    // The current number is stamped before it is advanced: the first message pulled carries 0, the
    // second 1.
    p->work.sequence = p->sequence;
    ComValue_SetUInt64(&p->sequence, p->sequence.data.ui64 + 1);
    Bridge_MessageReceived(p->bus, p, &p->work, now);
}

int BridgeInterface_QueueMessage(BridgeInterface* p, ComMessage* m, uint64_t now)
{
    if (!p->enabled)
        return 0;
    if (p->debug > 0)
        wrintf("BridgeInterface \"%s\" QueueMessage called. Queue size: %i\r\n", p->name, p->queue.count);
    // With an upper receiver the message is delivered within this call, so nothing is copied and
    // the queue and its limit play no part.
    if (p->upper.received != nullptr)
        return p->upper.received(p->upper.context, m, now);
    // Overflow drops the whole backlog, not just the oldest entry: with 512 copies waiting, all
    // 512 are freed and the new message becomes the only one queued.
    if (p->queue.count >= p->queueLimit) {
        wrintf("BridgeInterface \"%s\" message lost! Queue buffer full! (%i >= %i). Clearing queue...\r\n", p->name,
               p->queue.count, p->queueLimit);
        BridgeInterface_ClearQueue(p);
    }
    // Only the unread part of the body is copied, and the copy is sized to it. A copy is needed
    // because the source body may be a view lent for the duration of the call, as in
    // DataLink_Frame. The bytes are taken through the read pointer directly, without consuming
    // them from the source.
    uint32_t unread = m->body.m_Unread;
    ComMessage* copy = nullptr;
    if (ComMessage_InitializePtr(m->type, (int32_t)unread, &copy) != 0) {
        wrintf("BridgeInterface message lost! Out of memory!\r\n");
        return 1;
    }
    ComMessage_Set(copy, m);
    copy->state = m->state;
    copy->timeout = m->timeout;
    copy->time = m->time;
    copy->tries = m->tries;
    if (unread > 0)
        Buffer_AddBuffer(&copy->body, m->body.m_ReadPtr, unread);
    // Ownership passes to the queue only on success; otherwise the copy is still ours to free.
    if (Queue_Enqueue(&p->queue, copy) == nullptr) {
        wrintf("BridgeInput message lost! Failed to queue!\r\n");
        ComMessage_DisposePtr(&copy);
        return 0;
    }
    return 1;
}

int BridgeInterface_GetRoute(BridgeInterface* p, const ComValue* network, const ComValue* source, BridgeRoute** out)
{
    // A linear search in which network and source must both match; out is written only when a
    // route is found.
    for (LinkedListNode* n = p->routes.head; n != nullptr; n = n->next) {
        BridgeRoute* r = (BridgeRoute*)n->item;
        if (BridgeInterface_Equal(&r->network, network) && BridgeInterface_Equal(&r->source, source)) {
            if (out != nullptr)
                *out = r;
            return 0;
        }
    }
    return 1;
}

int BridgeInterface_SetRoute(BridgeInterface* p, ComMessage* m, BridgeRoute** out)
{
    if (m->network.type == ComValue_Type_NONE || m->src.type == ComValue_Type_NONE)
        return -1;
    // A sequence that is not a UI64 counts as 0, so it is older than any route stored with a
    // higher number.
    uint64_t sequence = m->sequence.type == ComValue_Type_UI64 ? m->sequence.data.ui64 : 0;
    BridgeRoute* r = nullptr;
    if (BridgeInterface_GetRoute(p, &m->network, &m->src, &r) == 0) {
        if (out != nullptr)
            *out = r;
        // Suppose a stored route has 3 hops and sequence 10. A message with sequence 9 returns 2
        // and changes nothing; one with 2 hops and sequence 10 replaces hops, time and sequence;
        // one with 3 hops and sequence 11 returns 1 and leaves the stored sequence at 10.
        if (sequence < r->sequence)
            return 2;
        if (m->hops < r->hops) {
            r->hops = m->hops;
            r->time = m->time;
            r->sequence = sequence;
            wrintf("Updated route");
        }
        return 1;
    }
    r = (BridgeRoute*)WAllocator_Calloc(sizeof(BridgeRoute));
    if (r == nullptr || LinkedList_AddLast(&p->routes, r) != 0) {
        WAllocator_Free(r);
        wrintf("BridgeInterface_SetRoute: Out of memory!\r\n");
        return -2;
    }
    r->network = m->network;
    r->source = m->src;
    r->hops = m->hops;
    r->sequence = sequence;
    r->time = m->time;
    wrintf("Adding route");
    if (out != nullptr)
        *out = r;
    return 0;
}

void BridgeInterface_RemoveRoute(BridgeInterface* p, BridgeRoute* route)
{
    // The route is freed only if this port's list held it, so a pointer from another port is not
    // touched.
    if (LinkedList_Remove(&p->routes, route) != nullptr)
        WAllocator_Free(route);
}
