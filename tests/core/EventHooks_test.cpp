/*
 * Exercises a list of event hooks: the order of calls, the result of an event, unhooking from
 * inside a callback, and the return of memory. The callbacks log to one shared vector, which tests
 * clear before raising an event and then compare with the expected calls. Each list is initialized
 * before use and disposed at the end.
 */
#include "core/EventHooks.h"

#include "foundation/LeakTracker.h"
#include "foundation/WAllocator.h"

#include <gtest/gtest.h>
#include <vector>

namespace {
std::vector<int> g_calls;

int Record(EventHooks*, int32_t event, EventHook* hook, void* data)
{
    // Packs event and hook into one number: event 5 reaching the hook with value 2 gives 502.
    g_calls.push_back(event * 100 + *(int*)hook->data);
    return data != nullptr ? *(int*)data : 0;
}

int ReturnData(EventHooks*, int32_t, EventHook* hook, void*) { return *(int*)hook->data; }

// Expects hook->data to hold another hook. That one goes first, because the pointer to it is read
// from this hook's own record, which must not be touched after its own unhooking.
int UnhookSelfAndNext(EventHooks* hooks, int32_t, EventHook* hook, void*)
{
    g_calls.push_back(-1);
    EventHooks_Unhook(hooks, (EventHook*)hook->data);
    EventHooks_Unhook(hooks, hook);
    return 0;
}
} // namespace

TEST(EventHooks, CalledInOrderForTheirEventAndForAll)
{
    EventHooks hooks;
    EventHooks_Initialize(&hooks, nullptr);
    int a = 1, b = 2, c = 3;
    EventHooks_HookEvent(&hooks, 5, &a, Record);
    EventHooks_Hook(&hooks, &b, Record);
    EventHooks_HookEvent(&hooks, 6, &c, Record);
    g_calls.clear();
    EXPECT_EQ(EventHooks_NewEvent(&hooks, 5, nullptr), 0);
    EXPECT_EQ(g_calls, (std::vector<int>{501, 502}));
    EventHooks_Dispose(&hooks);
}

TEST(EventHooks, ResultIsTheLargestPositive)
{
    // Negative results count as 0: -5 and 3 give 3, while -1 and -2 give 0.
    struct Case {
        int first, second, result;
    } cases[] = {{-1, 0, 0}, {2, 1, 2}, {-5, 3, 3}, {-1, -2, 0}};
    for (const Case& c : cases) {
        EventHooks hooks;
        EventHooks_Initialize(&hooks, nullptr);
        int first = c.first, second = c.second;
        EventHooks_Hook(&hooks, &first, ReturnData);
        EventHooks_Hook(&hooks, &second, ReturnData);
        EXPECT_EQ(EventHooks_NewEvent(&hooks, 1, nullptr), c.result);
        EventHooks_Dispose(&hooks);
    }
}

TEST(EventHooks, HookMayUnhookItselfAndOthersDuringAnEvent)
{
    EventHooks hooks;
    EventHooks_Initialize(&hooks, nullptr);
    int two = 2, three = 3;
    EventHook* first = EventHooks_Hook(&hooks, nullptr, UnhookSelfAndNext);
    EventHook* second = EventHooks_Hook(&hooks, &two, Record);
    EventHooks_Hook(&hooks, &three, Record);
    // Set only now, since the first hook must be added before the second to run ahead of it.
    first->data = second;
    g_calls.clear();
    EventHooks_NewEvent(&hooks, 7, nullptr);
    // No 702: a hook removed before its turn is not called, yet the third one still is.
    EXPECT_EQ(g_calls, (std::vector<int>{-1, 703}));
    EXPECT_EQ(hooks.list.count, 1);
    g_calls.clear();
    EventHooks_NewEvent(&hooks, 7, nullptr);
    EXPECT_EQ(g_calls, (std::vector<int>{703}));
    EventHooks_Dispose(&hooks);
}

TEST(EventHooks, EveryHookRecordIsGivenBack)
{
    WAllocator_Free(WAllocator_Alloc(1)); // the tracker is running before the count starts
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    // Compared as a difference, so memory that was already in use before the test does not matter.
    const int32_t before = c->totalAllocCalls - c->totalFreeCalls;
    const int32_t unmatched = c->unmatchedFrees;
    EventHooks hooks;
    EventHooks_Initialize(&hooks, nullptr);
    int two = 2;
    EventHook* first = EventHooks_Hook(&hooks, nullptr, UnhookSelfAndNext);
    first->data = EventHooks_HookEvent(&hooks, 7, &two, Record);
    EventHook* later = EventHooks_Hook(&hooks, &two, Record);
    EventHooks_HookEvent(&hooks, 8, &two, Record);
    g_calls.clear();
    EventHooks_NewEvent(&hooks, 7, nullptr); // two hooks go during the event
    EXPECT_EQ(EventHooks_Unhook(&hooks, later), 0);
    EventHooks_Dispose(&hooks); // and the last one with the list
    EXPECT_EQ(c->totalAllocCalls - c->totalFreeCalls, before);
    // A record freed twice would show here.
    EXPECT_EQ(c->unmatchedFrees, unmatched);
}
