#pragma once
#include <cstdint>

// The schedule's event log entry point as its items see it. The schedule
// set (which owns the files "wSchedules/<uuid>.events") installs the writer;
// until it does, and in tests that record events, a sink takes its place.
struct wScheduleV2;
struct wScheduleV2Item;

enum wScheduleV2_Event : int {
    wScheduleV2_Event_Unknown = 0,
    wScheduleV2_Event_ItemAdded = 1,
    wScheduleV2_Event_ItemEdited = 2,
    wScheduleV2_Event_ItemActivated = 3,
    wScheduleV2_Event_ItemUnactivated = 4,
    wScheduleV2_Event_ItemEnded = 5,
    wScheduleV2_Event_ItemDeleted = 6,
};
constexpr int wScheduleV2_Event_Count = 7;
// Names written to the event log, index = event.
extern const char* const wScheduleV2_EventStr[wScheduleV2_Event_Count];

// The event writer: the result is handed back to the item unchanged.
using wScheduleV2_EventSink = int (*)(void* context, wScheduleV2* schedule, wScheduleV2Item* item, int event);
// NULL removes the sink.
void wScheduleV2_SetEventSink(wScheduleV2_EventSink sink, void* context);
// Appends one item event to the schedule's log through the sink: its
// result; -1 and a log line when no sink is installed (never success).
int wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int event);
