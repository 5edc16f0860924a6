#pragma once
#include <cstdint>
#include <ctime>

// The date-time record of schedules: one instant as epoch seconds with its
// UTC and local (process time zone) calendar forms and texts. Local forms
// come from localtime_r under TZ, so every record filled after a zone change
// reads in the new zone.
//
// Epoch seconds are compared as unsigned 64-bit numbers throughout the
// schedule code: a time before 1970 counts as later than every time after.
struct ScheduleDateTime {
    char utcText[20];   // "%Y-%m-%d %H:%M:%S"
    char utcDate[11];   // "%Y-%m-%d"
    char utcTime[9];    // "%H:%M:%S"
    struct tm utc;
    char localText[20];
    char localDate[11];
    char localTime[9];
    struct tm local;    // tm_wday 0 = Sunday, tm_isdst as the zone decides
    int64_t epoch;      // seconds since 1970-01-01 00:00:00 UTC
};

// Fills every field from the epoch. 0; -3 a text would not be 19 characters
// (a year outside 0..9999), and then the texts are empty.
int DateTime_SetEpoch(ScheduleDateTime* dt, int64_t epoch);
// Each negative argument keeps the record's current local field (month
// 1-12). The local time is normalised (day 32 is the next month) with
// daylight saving decided by the zone, then DateTime_SetEpoch. 0; -1 the
// time does not convert; -3 as DateTime_SetEpoch.
int DateTime_Set(ScheduleDateTime* dt, int year, int month, int day, int hour, int minute, int second);
// Clears the record (the instant 0), then DateTime_Set.
int DateTime_New(ScheduleDateTime* dt, int year, int month, int day, int hour, int minute, int second);
// Moves the local day by days, keeping the local wall-clock time across
// daylight-saving changes. Results as DateTime_Set.
int DateTime_AddDays(ScheduleDateTime* dt, int days);
// Reads local "Y-M-D h:m:s" (19 characters), "Y-M-D h:m" (16, seconds 0),
// "Y-M-D" (10, time 00:00:00) or "h:m:s" (8, on 1970-01-01). Numbers are
// runs of digits only. 0; -1 another length; -2 a 19- or 16-character text,
// -3 a 10-character one, -4 an 8-character one that does not give its
// numbers; -5 the instant has no 19-character UTC text. The record changes
// only on 0.
int DateTime_Parse(ScheduleDateTime* dt, const char* text);

// Comparisons in the schedules' order (unsigned 64-bit epochs).
inline uint64_t DateTime_Order(const ScheduleDateTime* dt) { return (uint64_t)dt->epoch; }
