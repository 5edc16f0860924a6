#include "wcom/wComSession.h"

#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/wComDevice.h"

#include <cstring>

static int wComSession_Equal(const ComValue* a, const ComValue* b)
{
    return a->type == b->type && ComValue_Compare(a, b) == 0;
}

int wComSession_Initialize(wComSession* s, wComDevice* device, const char* type, const ComValue* function,
                           const ComValue* channel, const ComValue* remote)
{
    wrintf("wComSession_Initialize: %p\r\n", (void*)s);
    memset(s, 0, sizeof *s);
    s->device = device;
    uuid_Clear(&s->type);
    if (type != nullptr && uuid_Parse(&s->type, type) != 0)
        uuid_Clear(&s->type);
    ComValue_Clear(&s->function);
    ComValue_Clear(&s->channel);
    ComValue_Clear(&s->remote);
    if (function != nullptr)
        s->function = *function;
    if (channel != nullptr)
        s->channel = *channel;
    if (remote != nullptr)
        s->remote = *remote;
    s->created = SystemMonotonicMS(nullptr);
    EventHooks_Initialize(&s->hooks, s);
    LinkedList_Initialize(&s->spawned);
    return 0;
}

int wComSession_InitializePtr(wComDevice* device, const char* type, const ComValue* function, const ComValue* channel,
                              const ComValue* remote, wComSession** out)
{
    if (out == nullptr)
        return -2;
    wComSession* s = (wComSession*)WAllocator_Alloc(sizeof(wComSession));
    if (s == nullptr)
        return -1;
    if (wComSession_Initialize(s, device, type, function, channel, remote) != 0) {
        WAllocator_Free(s);
        return -2;
    }
    s->heap = 1;
    *out = s;
    return 0;
}

void wComSession_Dispose(wComSession* s)
{
    if (s == nullptr)
        return;
    wrintf("wComSession_Dispose(%p): %s\r\n", (void*)s, ComValue_ToString(&s->function));
    EventHooks_NewEvent(&s->hooks, wComSession_Event_Disposed, s);
    EventHooks_Dispose(&s->hooks);
    // Children outlive the list: they no longer point here. A child leaves
    // its parent's list, so routing by channel never reaches a freed one.
    for (LinkedListNode* n = s->spawned.head; n != nullptr; n = n->next)
        ((wComSession*)n->item)->parent = nullptr;
    LinkedList_Dispose(&s->spawned);
    if (s->parent != nullptr) {
        LinkedList_Remove(&s->parent->spawned, s);
        s->parent = nullptr;
    }
    if (s->device != nullptr)
        wComDevice_RemoveSession(s->device, s);
    s->device = nullptr;
    if (s->heap)
        WAllocator_Free(s);
}

static int wComSession_IsServiceType(uint32_t type)
{
    return type == ComMessage_Type_Service || type == ComMessage_Type_ServiceRequest ||
           type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_ConfirmServiceResponse;
}

int wComSession_MessageReceived(wComSession* s, ComMessage* m, uint64_t now)
{
    if (s == nullptr || m == nullptr)
        return 0;
    if (s->remote.type != ComValue_Type_NONE && !wComSession_Equal(&s->remote, &m->src))
        return 0;
    if (wComSession_IsServiceType(m->type) && m->method.type == ComValue_Type_STRING) {
        if (strcmp(m->method.data.string, "CF") == 0 && s->expiry != 0)
            s->expiry = now + 10000;
        return 0;
    }
    if (m->channel.type != ComValue_Type_NONE) {
        for (LinkedListNode* n = s->spawned.head; n != nullptr; n = n->next) {
            wComSession* child = (wComSession*)n->item;
            if (wComSession_Equal(&child->channel, &m->channel)) {
                wComSession_MessageReceived(child, m, now);
                return 1;
            }
        }
    }
    if (s->owner.received != nullptr)
        return s->owner.received(s->owner.context, m, now);
    return 0;
}

void wComSession_Work(wComSession* s, uint64_t now)
{
    (void)now;
    if (s->dispose) {
        wComSession_Dispose(s);
        return;
    }
}

int wComSession_NextMessage(wComSession* s, ComMessage* m, uint64_t now)
{
    if (s->owner.next == nullptr || s->owner.next(s->owner.context, m, now) != 1)
        return 0;
    m->function = s->function;
    m->channel = s->channel;
    m->dst = s->remote;
    return 1;
}
