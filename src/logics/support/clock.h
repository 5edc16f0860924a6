#pragma once
#include <cstddef>
#include <cstdint>

// Calendar arithmetic of the sun-position module: UTC calendar fields of
// epoch seconds, Gregorian day counts, and the process time zone's offset
// in whole hours. Everything is UTC unless a function says otherwise; the
// only state is the cached zone offset (and the time override below).

// UTC fields of epoch seconds: the day is floor(t / 86400), so times before
// 1970 fall on the right date; the rest of the day gives hour, minute and
// (whole) second. Always 0.
int Clock_PrintDate(double t, int* year, int* month, int* day, int* hour, int* minute, int* second);
// Gregorian year and 0-based day of year of a day number (days since
// 1970-01-01, negative before it).
void Clock_Epoch2YearDay(int64_t days, int* dayOfYear, int* year);
// Month 1-12 of a 0-based day of year.
int Clock_MonthNum(int dayOfYear, int year);
// mode 1: the 0-based day of year of the date; otherwise the number of days
// of the month (day unused).
int Clock_NumDay(int month, int day, int year, int mode);
// 1 for a Gregorian leap year.
int Clock_IsLeapYear(int year);

// The local zone's offset from UTC in whole hours, as UTC minus local time
// (-1 one hour east of Greenwich), computed once from 1970-01-02 00:00:00
// taken as local standard time.
int8_t Clock_GetTimeZone(void);
// Forgets the cached offset, so that the next call computes it again under
// the TZ then set (tests of several zones in one process).
void Clock_ResetTimeZone(void);

// Small calendar helpers of the same family; nothing in the program calls them.
//
// One conversion letter (Y m d H M S y b B a A v, and %) of a UTC time t
// into out (NUL-terminated): the characters written, -1 for an unknown
// letter or no room. 'v' names the US federal holiday of the date
// ("Christmas Day", ...), otherwise the weekday name.
int Clock_FormatParse(char letter, int64_t t, char* out, size_t size);
// Formats t with "%x" conversions of Clock_FormatParse (other characters
// as they are) in the process zone of Clock_GetTimeZone with the US
// daylight-saving rule; Print2 in the given zone (hours west of UTC, as
// Clock_GetTimeZone) and daylight flag. The length, or -1.
int Clock_Print(char* out, size_t size, const char* format, int64_t t);
int Clock_Print2(char* out, size_t size, const char* format, int64_t t, int zone, int dst);
// 1 when the US rule (second Sunday of March 02:00 to the first Sunday of
// November 02:00) puts the local standard time t into summer time, else 0.
int Clock_IsDaylightSaving2(int64_t t);
// Processor clock ticks.
double Clock_Clicks(void);
// An override of the current time (0 clears it) and the current time: the
// override, else the wall clock's seconds.
void Clock_SetSeconds(int64_t t);
int64_t Clock_Seconds(void);
// The US zone abbreviation of a zone (hours west) and daylight flag
// ("EST", "EDT", ... "YDT"; zone 0 without daylight "UTC"), or NULL.
const char* Clock_PrintZone2(int zone, int dst);
// The zone and flag of such an abbreviation ("UTC", "GMT" and "Z" too): 0,
// or -1 when not recognised.
int Clock_ScanZone2(const char* text, int* zone, int* dst);
// Month 1-12 of an upper-case English name or its three-letter
// abbreviation, -1 when not recognised.
int Clock_ScanMonth(const char* text);
// "Jan" ... "Dec" and "January" ... "December"; "" outside 1-12.
const char* Clock_PrintMonth3(int month);
const char* Clock_PrintMonth(int month);
// Epoch seconds of 00:00 UTC of a date, 0 when the date is invalid.
int64_t Clock_ScanDate(int year, int month, int day);
// Epoch seconds of a digit string of 4, 6, 8, 10, 12 or 14 digits (year,
// month, day, hour, minute, second; missing parts 1 or 0); 1 for any other
// length or a non-digit, 0 for an invalid date or time.
int64_t Clock_ScanDateNumber(const char* digits);
// Index of text in a list ending with NULL, -1 when absent.
int GetIndexFromStr(const char* text, const char* const* list);
