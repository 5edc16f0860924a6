/*
 * Converts between epoch seconds, UTC and local calendar fields, and fixed-width texts. A record
 * is filled by DateTime_SetEpoch, which derives both calendar forms and their texts from one
 * epoch, so the halves cannot drift apart. DateTime_Set turns local fields into an epoch through
 * mktime and passes it on; the constructor and the day shift go through it. The parser builds a
 * scratch record with the constructor and copies it out at the end.
 */
#include "services/DateTime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// "%Y-%m-%d %H:%M:%S" with its date and time parts; false unless the text is
// the full 19 characters (a year outside 0..9999 is not).
bool FormatHalf(const struct tm* tm, char text[20], char date[11], char time[9])
{
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                     tm->tm_hour, tm->tm_min, tm->tm_sec);
    // The length alone misses negative years: -999 prints as four characters and still gives 19,
    // so the sign is tested too. Year 12024 gives 20 and fails by length.
    if (n != 19 || tm->tm_year + 1900 < 0) {
        text[0] = date[0] = time[0] = '\0';
        return false;
    }
    memcpy(text, buf, 20);
    memcpy(date, buf, 10);
    date[10] = '\0';
    // Nine bytes from offset 11 are the eight time characters and the terminator; the date needs
    // its own terminator, as a blank follows it in buf.
    memcpy(time, buf + 11, 9);
    return true;
}

// Matches text against a pattern in which 'n' stands for a run of 1 to 9
// digits (so no number can overflow) and every other character for itself;
// the whole text must be used. The numbers in order, at most 6.
bool MatchNumbers(const char* text, const char* pattern, int numbers[6])
{
    int count = 0;
    for (const char* p = pattern; *p != '\0'; p++) {
        if (*p == 'n') {
            int digits = 0;
            int value = 0;
            while (*text >= '0' && *text <= '9' && digits < 9) {
                value = value * 10 + (*text - '0');
                text++;
                digits++;
            }
            if (digits == 0 || (*text >= '0' && *text <= '9') || count == 6)
                return false;
            numbers[count++] = value;
        } else if (*text++ != *p) {
            // A text that ends early fails here, since its terminator equals no pattern character,
            // so nothing past the end is read.
            return false;
        }
    }
    return *text == '\0';
}

} // namespace

int DateTime_SetEpoch(ScheduleDateTime* dt, int64_t epoch)
{
    time_t t = (time_t)epoch;
    struct tm utc;
    struct tm local;
    memset(&utc, 0, sizeof utc);
    memset(&local, 0, sizeof local);
    bool ok = gmtime_r(&t, &utc) != nullptr && localtime_r(&t, &local) != nullptr;
    dt->utc = utc;
    dt->local = local;
    dt->epoch = epoch;
    // FormatHalf stands before "&& ok" so that the texts are written even after a failed
    // conversion, and that failure is still returned.
    ok = FormatHalf(&dt->utc, dt->utcText, dt->utcDate, dt->utcTime) && ok;
    ok = FormatHalf(&dt->local, dt->localText, dt->localDate, dt->localTime) && ok;
    return ok ? 0 : -3;
}

int DateTime_Set(ScheduleDateTime* dt, int year, int month, int day, int hour, int minute, int second)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year >= 0 ? year - 1900 : dt->local.tm_year;
    // Month 0 does not mean "keep": it becomes tm_mon -1, which mktime normalises to December of
    // the year before.
    t.tm_mon = month >= 0 ? month - 1 : dt->local.tm_mon;
    t.tm_mday = day >= 0 ? day : dt->local.tm_mday;
    t.tm_hour = hour >= 0 ? hour : dt->local.tm_hour;
    t.tm_min = minute >= 0 ? minute : dt->local.tm_min;
    t.tm_sec = second >= 0 ? second : dt->local.tm_sec;
    t.tm_isdst = -1;
    // -1 is also the valid second before 1970-01-01 00:00:00 UTC, so only errno, cleared first,
    // tells a failure.
    errno = 0;
    time_t e = mktime(&t);
    if (e == (time_t)-1 && errno != 0)
        return -1;
    return DateTime_SetEpoch(dt, (int64_t)e);
}

int DateTime_New(ScheduleDateTime* dt, int year, int month, int day, int hour, int minute, int second)
{
    memset(dt, 0, sizeof *dt);
    // Gives negative arguments of DateTime_Set real local fields of the instant 0 to keep; in a
    // merely zeroed record the day of the month would be 0.
    DateTime_SetEpoch(dt, 0);
    return DateTime_Set(dt, year, month, day, hour, minute, second);
}

int DateTime_AddDays(ScheduleDateTime* dt, int days)
{
    // Far beyond any calendar the texts can show; keeps the sum in an int.
    if (days > 4000000)
        days = 4000000;
    if (days < -4000000)
        days = -4000000;
    return DateTime_Set(dt, -1, -1, dt->local.tm_mday + days, -1, -1, -1);
}

int DateTime_Parse(ScheduleDateTime* dt, const char* text)
{
    if (text == nullptr)
        return -1;
    size_t length = strlen(text);
    int n[6] = {0, 0, 0, 0, 0, 0};
    ScheduleDateTime parsed;
    int r;
    // The length picks the pattern, but number widths inside it are free: "2024-1-001" has 10
    // characters and reads as 2024-01-01.
    switch (length) {
    case 19:
        if (!MatchNumbers(text, "n-n-n n:n:n", n))
            return -2;
        r = DateTime_New(&parsed, n[0], n[1], n[2], n[3], n[4], n[5]);
        break;
    case 16:
        if (!MatchNumbers(text, "n-n-n n:n", n))
            return -2;
        r = DateTime_New(&parsed, n[0], n[1], n[2], n[3], n[4], 0);
        break;
    case 10:
        if (!MatchNumbers(text, "n-n-n", n))
            return -3;
        r = DateTime_New(&parsed, n[0], n[1], n[2], 0, 0, 0);
        break;
    case 8:
        if (!MatchNumbers(text, "n:n:n", n))
            return -4;
        r = DateTime_New(&parsed, 1970, 1, 1, n[0], n[1], n[2]);
        break;
    default:
        return -1;
    }
    if (r != 0)
        return -5;
    *dt = parsed;
    return 0;
}
