/*
 * Keeps a global list of message buses and steps them from one worker task. The task callback runs
 * BridgeHandler_Work, which calls Bridge_Work on the listed buses in list order. Buses are looked
 * up by name and created on demand. The functions share g_BusHandler, so BridgeHandler_Initialize
 * comes first; without it, lookups find nothing and creation returns -1.
 */
#include "wcom/BridgeHandler.h"

#include "core/StateMachineWorker.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/Bridge.h"

#include <cstring>

BridgeHandler* g_BusHandler = nullptr;

static void BridgeHandler_Task(StateMachineWorkerTask* task, uint64_t now)
{
    (void)task;
    BridgeHandler_Work(now);
}

int BridgeHandler_Initialize(void)
{
    if (g_BusHandler != nullptr)
        return 1;
    BridgeHandler* h = (BridgeHandler*)WAllocator_Calloc(sizeof(BridgeHandler));
    if (h == nullptr)
        return -1;
    ComValue_Clear(&h->name);
    ComValue_SetString(&h->name, "MainBus", 0);
    LinkedList_Initialize(&h->buses);
    // Published before the main bus is made, because BridgeHandler_GetOrCreateBus works on the
    // global; if that fails, BridgeHandler_Dispose clears it again.
    g_BusHandler = h;
    h->task = StateMachineWorker_CreateTask(h, BridgeHandler_Task, "BridgeHandler", "");
    if (BridgeHandler_GetOrCreateBus(&h->name, &h->mainBus) < 0) {
        BridgeHandler_Dispose();
        return -1;
    }
    return 0;
}

int BridgeHandler_GetBus(const ComValue* name, Bridge** out)
{
    if (g_BusHandler == nullptr)
        return 1;
    for (LinkedListNode* n = g_BusHandler->buses.head; n != nullptr; n = n->next) {
        Bridge* b = (Bridge*)n->item;
        if (b->name.type == name->type && ComValue_Compare(&b->name, name) == 0) {
            if (out != nullptr)
                *out = b;
            return 0;
        }
    }
    return 1;
}

int BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out)
{
    if (g_BusHandler == nullptr)
        return -1;
    if (BridgeHandler_GetBus(name, out) == 0)
        return 1;
    Bridge* b = nullptr;
    if (Bridge_InitializePtr(name, &b) != 0)
        return -1;
    // Until the list accepts the bus it belongs to this function, so a failure disposes of it
    // here.
    if (LinkedList_AddLast(&g_BusHandler->buses, b) != 0) {
        wrintf("FAILED7!\r\n");
        Bridge_DisposePtr(&b);
        return -2;
    }
    if (out != nullptr)
        *out = b;
    return 0;
}

void BridgeHandler_Work(uint64_t now)
{
    if (g_BusHandler == nullptr)
        return;
    // The next pointer is read after Bridge_Work returns, so a bus must not be destroyed during
    // its own step.
    for (LinkedListNode* n = g_BusHandler->buses.head; n != nullptr; n = n->next)
        Bridge_Work((Bridge*)n->item, now);
}

int BridgeHandler_Dispose(void)
{
    BridgeHandler* h = g_BusHandler;
    if (h == nullptr)
        return 1;
    while (h->buses.count > 0) {
        Bridge* b = (Bridge*)LinkedList_RemoveFirst(&h->buses);
        Bridge_DisposePtr(&b);
    }
    LinkedList_Dispose(&h->buses);
    // The task holds h as its context, so it is deleted before h is freed.
    if (h->task != nullptr)
        StateMachineWorker_DeleteTask(h->task);
    g_BusHandler = nullptr;
    WAllocator_Free(h);
    return 0;
}

void BridgeHandler_DestroyBus(Bridge* bus)
{
    // A bus that is not in the list is left untouched, since the handler does not own it.
    if (g_BusHandler == nullptr || bus == nullptr || LinkedList_Remove(&g_BusHandler->buses, bus) == nullptr)
        return;
    if (g_BusHandler->mainBus == bus)
        g_BusHandler->mainBus = nullptr;
    Bridge_DisposePtr(&bus);
}

LinkedList* BridgeHandler_GetList(void)
{
    return g_BusHandler != nullptr ? &g_BusHandler->buses : nullptr;
}
