#include "core/TimeText.h"

#include "foundation/wString.h"

#include <cstdio>

char g_TimeBuffer[TIME_BUFFER_SIZE];

char* ms_time_to_string(const char* format, uint64_t ms, int utc, char* buffer, size_t size)
{
    if (format == NULL)
        format = "%Y-%m-%d %H:%M:%S";
    if (buffer == NULL) {
        buffer = g_TimeBuffer;
        size = sizeof(g_TimeBuffer);
    }
    if (size == 0)
        return buffer;
    buffer[0] = '\0';
    time_t seconds = (time_t)(ms / 1000u);
    struct tm parts;
    struct tm* ok = utc == 1 ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts);
    if (ok == NULL || strftime(buffer, size, format, &parts) == 0)
        buffer[0] = '\0';
    return buffer;
}

char* seconds_to_string(uint32_t seconds)
{
    unsigned days = seconds / 86400u;
    unsigned hours = seconds % 86400u / 3600u;
    unsigned minutes = seconds % 3600u / 60u;
    unsigned secs = seconds % 60u;
    if (days > 0)
        snprintf(g_TimeBuffer, sizeof(g_TimeBuffer), "%ud %uh %um %us", days, hours, minutes, secs);
    else if (hours > 0)
        snprintf(g_TimeBuffer, sizeof(g_TimeBuffer), "%uh %um %us", hours, minutes, secs);
    else if (minutes > 0)
        snprintf(g_TimeBuffer, sizeof(g_TimeBuffer), "%um %us", minutes, secs);
    else
        snprintf(g_TimeBuffer, sizeof(g_TimeBuffer), "%us", secs);
    return g_TimeBuffer;
}

int time_PrintFromSeconds(wString* string, uint32_t seconds)
{
    return wString_Append(string, seconds_to_string(seconds), 0);
}

// Floor division, so that negative fields borrow from the next larger unit.
static int64_t TimeText_FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t my_timegm(const struct tm* tm)
{
    // Months outside 0..11 move into the year before the day count is read
    // from any table; days, hours, minutes and seconds may then be anything
    // because they are only added up.
    int64_t month = tm->tm_mon;
    int64_t year = (int64_t)tm->tm_year + 1900 + TimeText_FloorDiv(month, 12);
    month -= TimeText_FloorDiv(month, 12) * 12;

    // Days from 1970-01-01 to the first of the month, through a calendar
    // that starts in March so that the leap day ends the year.
    int64_t y = month < 2 ? year - 1 : year;
    int64_t era = TimeText_FloorDiv(y, 400);
    int64_t yearOfEra = y - era * 400;
    int64_t m = month < 2 ? month + 10 : month - 2;
    int64_t dayOfYear = (153 * m + 2) / 5;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    int64_t days = era * 146097 + dayOfEra - 719468;

    days += (int64_t)tm->tm_mday - 1;
    return days * 86400 + (int64_t)tm->tm_hour * 3600 + (int64_t)tm->tm_min * 60 + tm->tm_sec;
}
