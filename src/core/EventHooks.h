#pragma once
#include "foundation/LinkedList.h"

#include <cstdint>

// The subscriber list through which a session announces its events to its
// owners. Hooks are called in registration order.

constexpr int32_t EVENTHOOKS_ALL = 0x7fffffff;

struct EventHooks;
struct EventHook;
typedef int (*EventHook_Callback)(EventHooks* hooks, int32_t event, EventHook* hook, void* data);

struct EventHook {
    int32_t event; // EVENTHOOKS_ALL = every event
    void* data;    // the subscriber's own data
    EventHook_Callback callback;
    uint8_t removed; // unhooked while an event was being raised
};

struct EventHooks {
    LinkedList list; // of EventHook, owned
    void* owner;
    uint32_t raising; // nesting depth of EventHooks_NewEvent
};

int EventHooks_Initialize(EventHooks* hooks, void* owner); // 0
// The hook (the handle for EventHooks_Unhook), or NULL when memory is short.
EventHook* EventHooks_HookEvent(EventHooks* hooks, int32_t event, void* data, EventHook_Callback callback);
EventHook* EventHooks_Hook(EventHooks* hooks, void* data, EventHook_Callback callback);
// 0. A hook may unhook itself or another hook from inside a callback.
int EventHooks_Unhook(EventHooks* hooks, EventHook* hook);
// The largest callback result, 0 when none is positive.
int EventHooks_NewEvent(EventHooks* hooks, int32_t event, void* data);
void EventHooks_Dispose(EventHooks* hooks);
