#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// Time texts. Results without a caller buffer live in the shared 64-byte
// g_TimeBuffer and are valid until its next use.
constexpr size_t TIME_BUFFER_SIZE = 64;
extern char g_TimeBuffer[TIME_BUFFER_SIZE];

// ms since 1970 formatted with strftime (default "%Y-%m-%d %H:%M:%S"), UTC
// when utc is 1, else local time; into buffer (default g_TimeBuffer). Gives
// the buffer; an empty text when the time cannot be broken down.
char* ms_time_to_string(const char* format, uint64_t ms, int utc, char* buffer, size_t size);
// Duration text: "%id %ih %im %is", "%ih %im %is", "%im %is" or "%is".
char* seconds_to_string(uint32_t seconds);
// The same duration text appended to a string; wString_Append's result.
struct wString;
int time_PrintFromSeconds(wString* string, uint32_t seconds);
// Seconds since 1970 of a calendar time read as UTC (proleptic Gregorian),
// in 64-bit arithmetic with out-of-range fields normalised first.
int64_t my_timegm(const struct tm* tm);
