#pragma once
#include "foundation/LinkedList.h"
#include "foundation/uuid.h"
#include "foundation/wString.h"
#include "services/DateTime.h"
#include "services/wScheduleV2.h"

#include <cstdint>

// One entry of a calendar schedule: a first day, an optional end date, a
// repeat rule (once, or weekly windows on chosen weekdays within month-day
// ranges), exclusions and the outputs it switches on while active. Read
// from and written to its JSON form in the schedule file; the occurrence
// engine below decides when it is active. The schedule owns its items.
struct _json_value;

enum wScheduleV2Item_State : int {
    wScheduleV2Item_State_Calculating = 0,
    wScheduleV2Item_State_Unactive = 1,
    wScheduleV2Item_State_Active = 2,
    wScheduleV2Item_State_Ended = 3,
};
enum wScheduleV2Item_RepeatType : int {
    wScheduleV2Item_RepeatType_None = 0,
    wScheduleV2Item_RepeatType_Once = 1,
    wScheduleV2Item_RepeatType_Week = 2,
};
enum wScheduleV2Item_Holidays : int {
    wScheduleV2Item_Holidays_Ignore = 0,
    wScheduleV2Item_Holidays_Exclude = 1,
    wScheduleV2Item_Holidays_Include = 2,
    wScheduleV2Item_Holidays_Only = 3,
};
extern const char* const wScheduleV2Item_StateStr[4];
extern const char* const wScheduleV2Item_RepeatTypeStr[3];
extern const char* const wScheduleV2Item_HolidaysStr[4];
extern const char* const wScheduleV2Item_DaysStr[8];
extern const char* const wScheduleV2Item_MonthStr[12];

constexpr uint32_t wScheduleV2Item_OutputMax = 32; // characters of an output name

struct wScheduleV2Item_ExcludeRange {
    ScheduleDateTime start; // [start, end) is excluded
    ScheduleDateTime end;
};
struct wScheduleV2Item_ExcludeEvent {
    ScheduleDateTime start; // the occurrence start it matches, to the second
    ScheduleDateTime move;  // epoch 0 with end for a plain exclusion
    ScheduleDateTime end;
};
struct wScheduleV2Item_Once {
    ScheduleDateTime start; // only the time of day is used
    ScheduleDateTime end;
};
struct wScheduleV2Item_TimeWindow {
    ScheduleDateTime start; // only the times of day are used
    ScheduleDateTime end;
};
struct wScheduleV2Item_MonthDayRange {
    uint8_t startMonth; // 1-12
    uint8_t startDay;   // 1-31
    uint8_t endMonth;
    uint8_t endDay;
};
struct wScheduleV2Item_Week {
    uint8_t days;       // bit 0 Sunday .. bit 6 Saturday, bit 7 every day
    uint8_t every;      // 1-255, stored and written only
    LinkedList times;   // wScheduleV2Item_TimeWindow*
    LinkedList ranges;  // wScheduleV2Item_MonthDayRange*
};

struct wScheduleV2Item {
    wScheduleV2* owner;
    uint8_t needSave;
    uuid id;
    wString title;
    wString description;
    ScheduleDateTime startDate; // local midnight of the first day
    ScheduleDateTime endDate;   // local midnight of the end date; epoch 0: none
    int holidays;
    int priority;
    LinkedList outputs;         // char[wScheduleV2Item_OutputMax + 1]
    uint8_t valueEnabled;
    double value;
    LinkedList excludeRanges;   // wScheduleV2Item_ExcludeRange*
    LinkedList excludeEvents;   // wScheduleV2Item_ExcludeEvent*
    int repeatType;
    wScheduleV2Item_Once* once;
    wScheduleV2Item_Week* week;
    uint8_t external;
    uint64_t nextWorkTime;      // monotonic ms
    ScheduleDateTime occurrenceStart;
    ScheduleDateTime occurrenceEnd;
    int state;
};

// One calculation's answer. An ended result has start and end at
// 4294967295 s. The event fields are the exclude event that matched the
// occurrence (epoch 0 when none).
struct wScheduleV2Item_Process_Result {
    ScheduleDateTime start;
    ScheduleDateTime end;
    int state;
    ScheduleDateTime eventStart;
    ScheduleDateTime eventMove;
    ScheduleDateTime eventEnd;
};
constexpr int64_t wScheduleV2Item_EndedEpoch = 4294967295LL;
// Calculation modes: working skips excluded and applies moved occurrences;
// listing reports excluded ones with their event and applies no move.
constexpr uint8_t wScheduleV2Item_Mode_Work = 0;
constexpr uint8_t wScheduleV2Item_Mode_List = 1;

// Reads a new item from a json-parser object. 0 read cleanly; 1 read, but
// the item needs saving; -1 no memory; -2 refused (no valid "startDate", or
// no memory for an output name). *out is the caller's on 0 and 1, NULL else.
int wScheduleV2Item_Initialize(wScheduleV2* owner, const struct _json_value* object, wScheduleV2Item** out);
// Reads into an initialised, empty item. 0 clean; 1 needs saving; -2 no
// valid "startDate"; -1 no memory for an output name.
int wScheduleV2Item_Read(wScheduleV2Item* item, const struct _json_value* object);
// Appends the item as indented JSON ("\r\n" line ends, tabs). 0; -1 no memory.
int wScheduleV2Item_Write(const wScheduleV2Item* item, wString* out);
void wScheduleV2Item_Dispose(wScheduleV2Item* item); // frees everything and the item; NULL ignored
int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event); // wScheduleV2_WriteEvent's result

int wScheduleV2Item_DaysGetIntFromStr(const char* text);  // 0-7, or -1
int wScheduleV2Item_MonthGetIntFromStr(const char* text); // 1-12, or -1
// "mmm,d": a month name of the table and a day 1-31. 0; -1.
int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day);

// The occurrence engine. Times are wall-clock epoch seconds.
//
// Works the item once: at most once per 1000 monotonic ms; recalculates
// when the known occurrence has passed or none is known; writes events 3
// (activated), 4 (unactivated) and 5 (ended) on the changes.
void wScheduleV2Item_Work(wScheduleV2Item* item, uint64_t now, uint64_t monotonicMS);
// The current or next occurrence at now, in the given mode.
void wScheduleV2Item_Process(wScheduleV2Item* item, uint64_t now, wScheduleV2Item_Process_Result* result, uint8_t mode);
// Appends the occurrences between the local texts from and to as
// {"start","end"} objects separated by ','; count > 0 pages them. 0; -1 a
// date text does not parse; -2 the item has no usable repeat rule.
int wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, int count, int page, wString* out,
                              uint8_t mode);
// 0 and the first range with start <= time < end; 1 none.
int wScheduleV2Item_ProcessExcludeRange(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeRange** out);
// 1 and, of the ranges ending after time, the one starting earliest; 0 none.
int wScheduleV2Item_GetNextExcludeRange(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeRange** out);
// 1 and, of the ranges ending before time, the one ending latest; 0 none.
int wScheduleV2Item_GetLastExcludeRange(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeRange** out);
// 0 and the first exclude event whose start is time; 1 none.
int wScheduleV2Item_ProcessExcludeEvent(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeEvent** out);
// 1 and, of the moved events whose end is not before time, the one moved
// earliest; 0 none.
int wScheduleV2Item_GetFirstMovedEvent(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeEvent** out);
int wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item* item, const ScheduleDateTime* day);   // 1 matches, 0
int wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item* item, const ScheduleDateTime* day); // 1 matches, 0
// 1 and the window of t's date, not ended at t, that starts earliest,
// placed on that date; 0 none.
int wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item* item, const ScheduleDateTime* t, ScheduleDateTime* start,
                                       ScheduleDateTime* end);
