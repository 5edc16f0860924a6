/*
 * Keeps a list of callbacks, each bound to one event number or to all of them, and calls the
 * matching ones when an event is raised. Callbacks may raise further events or unhook entries, so
 * a depth counter tells whether a walk is under way. While it is above zero, unhooking only marks
 * a record, and the outermost walk frees the marked ones at its end.
 */
#include "core/EventHooks.h"

#include "foundation/WAllocator.h"

#include <cstring>

int EventHooks_Initialize(EventHooks* hooks, void* owner)
{
    memset(hooks, 0, sizeof *hooks);
    LinkedList_Initialize(&hooks->list);
    hooks->owner = owner;
    return 0;
}

EventHook* EventHooks_HookEvent(EventHooks* hooks, int32_t event, void* data, EventHook_Callback callback)
{
    EventHook* hook = (EventHook*)WAllocator_Calloc(sizeof(EventHook));
    if (hook == NULL)
        return NULL;
    hook->event = event;
    hook->data = data;
    hook->callback = callback;
    if (LinkedList_AddLast(&hooks->list, hook) != 0) {
        WAllocator_Free(hook);
        return NULL;
    }
    return hook;
}

EventHook* EventHooks_Hook(EventHooks* hooks, void* data, EventHook_Callback callback)
{
    return EventHooks_HookEvent(hooks, EVENTHOOKS_ALL, data, callback);
}

int EventHooks_Unhook(EventHooks* hooks, EventHook* hook)
{
    if (hook == NULL)
        return 0;
    // While an event is being raised the walk holds list nodes: only mark
    // the hook, the walk frees it when it is done.
    if (hooks->raising > 0) {
        hook->removed = 1;
        return 0;
    }
    if (LinkedList_Remove(&hooks->list, hook) != NULL)
        WAllocator_Free(hook);
    return 0;
}

static void EventHooks_Sweep(EventHooks* hooks)
{
    LinkedListNode* node = LinkedList_GetFirstNode(&hooks->list);
    while (node != NULL) {
        EventHook* hook = (EventHook*)node->item;
        node = node->next;
        if (hook->removed) {
            LinkedList_Remove(&hooks->list, hook);
            WAllocator_Free(hook);
        }
    }
}

// The next node is read after the callback, so a matching hook added at the tail meanwhile is
// still called for this event. Results of 0, 3 and -1 give 3; negative results are dropped.
int EventHooks_NewEvent(EventHooks* hooks, int32_t event, void* data)
{
    int result = 0;
    hooks->raising++;
    for (LinkedListNode* node = LinkedList_GetFirstNode(&hooks->list); node != NULL; node = node->next) {
        EventHook* hook = (EventHook*)node->item;
        if (hook->removed || (hook->event != event && hook->event != EVENTHOOKS_ALL))
            continue;
        int rc = hook->callback(hooks, event, hook, data);
        if (rc > result)
            result = rc;
    }
    // A nested call only brings the depth from 2 to 1 and must not sweep, because the outer loop
    // still stands on a node.
    if (--hooks->raising == 0)
        EventHooks_Sweep(hooks);
    return result;
}

// Frees without looking at the depth, so it must not be called from inside a callback.
void EventHooks_Dispose(EventHooks* hooks)
{
    void* hook;
    while ((hook = LinkedList_RemoveFirst(&hooks->list)) != NULL)
        WAllocator_Free(hook);
    LinkedList_Dispose(&hooks->list);
}
