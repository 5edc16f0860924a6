#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// One instant with its UTC and local calendar forms and their texts. Local
// time follows the process time zone, which the core object applies on its
// first cycle: until then every operation that fills a DateTimeMS logs and
// fails, and the caller keeps its previous value.

struct DateTimeMSHalf {
    char text[128]; // "YYYY-MM-DD HH:MM:SS.mmm" (no ".mmm" when parsed)
    char date[11];  // "YYYY-MM-DD"
    char time[9];   // "HH:MM:SS"
    struct tm tm;
};

struct DateTimeMS {
    DateTimeMSHalf utc;
    DateTimeMSHalf local;
    uint64_t epoch; // ms since 1970-01-01 00:00:00 UTC
};

// Calendar fields of DateTimeMS_SetTM and my_strptime, tm-style: month 0-11,
// year counted from 1900. -1 marks a field the parser did not see.
struct DateTimeMSFields {
    int seconds;
    int minutes;
    int hours;
    int day;
    int month;
    int year;
    int weekday; // written by my_strptime only
};

int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t ms);          // 0; -1 time zone not set yet
int DateTimeMS_Now(DateTimeMS* dt);                            // as SetEpoch with the wall clock
int DateTimeMS_Clear(DateTimeMS* dt);                          // zero, then the instant 0
int DateTimeMS_AddSeconds(DateTimeMS* dt, int64_t n);          // saturates at the instant 0
int DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t n);
int DateTimeMS_AddHours(DateTimeMS* dt, int64_t n);
int DateTimeMS_AddDays(DateTimeMS* dt, int64_t n);             // local day moves, local clock time stays
int DateTimeMS_AddMonths(DateTimeMS* dt, int64_t n);           // normalised by the calendar
// Fields not negative replace the UTC (utc 1) or local half's: year in full,
// month 1-12, day 1-31. 0; -1.
int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc);
int DateTimeMS_New(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc);
int DateTimeMS_SetTM(DateTimeMS* dt, const DateTimeMSFields* fields, int utc); // 0; -1
// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "YYYY-MM-DD" or "HH:MM:SS".
// 0; -1 other length; -2/-3/-4 mismatch of the 19/16, 10 and 8 forms;
// -5/-6 local/UTC text not formed; -7 time zone not set yet.
int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc);
// 0; -1 text does not match; -2 the instant could not be set.
int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format);
int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b); // b - a in ms

// strftime with a fixed set of conversions, the same on every platform.
// The length written, or 0 with an empty text when it does not fit.
size_t my_strftime(char* text, size_t size, const char* format, const struct tm* tm);
// The position after the match, or NULL. Fields the format does not name
// are left as they were.
const char* my_strptime(const char* text, const char* format, DateTimeMSFields* fields);
