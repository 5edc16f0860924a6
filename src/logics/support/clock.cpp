/*
 * Converts between epoch seconds and calendar fields, and formats or scans dates, using day counts
 * from 1970-01-01. Going forth, seconds are split into days and a rest, the days into year and day
 * of year, and that into month and day; Clock_ScanDate goes the opposite way with the same
 * helpers. The formatters shift the time into the wanted zone first and then treat it as if it
 * were UTC. The cached zone offset and the time override are plain statics without locking.
 */
#include "logics/support/clock.h"

#include "foundation/Memory.h"
#include "foundation/SystemTime.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

// 9999 until computed. Wider than the signed byte it is handed out as: 9999
// stored in an int8_t would read back as a computed 15.
static int s_timeZone = 9999;
// 0 stands for no override, so the epoch itself cannot be set as the current time.
static int64_t s_secondsOverride = 0;

static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
static const char* const kMonthsUpper[] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
                                           "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
static const char* const kMonths3[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Rounds towards minus infinity where C++ division rounds towards zero: -1 / 86400 gives -1 here,
// which puts the last second of 1969 into the day before the epoch.
static int64_t Clock_FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int Clock_IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0; }

int Clock_NumDay(int month, int day, int year, int mode)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Protects the table index; the day, by contrast, is not checked here, so callers that need a
    // valid date must test it as Clock_ScanDate does.
    if (month < 1 || month > 12)
        return 0;
    if (mode != 1)
        return kDays[month - 1] + (month == 2 ? Clock_IsLeapYear(year) : 0);
    // Counts the days before the date: 1 March 2024 gives 0 + 31 + 29 = 60.
    int n = day - 1;
    for (int m = 1; m < month; m++)
        n += Clock_NumDay(m, 0, year, 0);
    return n;
}

int Clock_MonthNum(int dayOfYear, int year)
{
    int month = 1;
    // Takes whole months off until the rest lies inside one. Day 59 leaves 28 after January, which
    // passes a February of 28 days and gives March, but stays in a February of 29. Stopping at 12
    // keeps the result a valid month for any input.
    while (month < 12 && dayOfYear >= Clock_NumDay(month, 0, year, 0)) {
        dayOfYear -= Clock_NumDay(month, 0, year, 0);
        month++;
    }
    return month;
}

void Clock_Epoch2YearDay(int64_t days, int* dayOfYear, int* year)
{
    // Every 400 Gregorian years hold 146097 days, so whole cycles move the
    // year directly; at most 400 single years remain.
    int64_t cycles = Clock_FloorDiv(days, 146097);
    // The floored cycle count keeps the rest at 0 or more, so the loop only walks forward. Day -1
    // becomes cycle -1 with rest 146096, and walking up from 1570 ends in 1969 with day of year
    // 364.
    int64_t rest = days - cycles * 146097;
    int64_t y = 1970 + cycles * 400;
    for (;;) {
        int length = 365 + Clock_IsLeapYear((int)y);
        if (rest < length)
            break;
        rest -= length;
        y++;
    }
    *dayOfYear = (int)rest;
    *year = (int)y;
}

int Clock_PrintDate(double t, int* year, int* month, int* day, int* hour, int* minute, int* second)
{
    // About 2.9e11 years either way: far past any date, within int's years.
    const int64_t kDayLimit = 100000000000LL;
    int64_t days = Memory_DoubleToInt64(floor(t / 86400.0), -kDayLimit, kDayLimit);
    // The rest is measured from the floored day, so it is not negative: t = -1 gives day -1 and
    // second 86399, which reads 23:59:59. The upper bound keeps the hour at 23 or below.
    int64_t s = Memory_DoubleToInt64(t - (double)days * 86400.0, 0, 86399);
    int dayOfYear = 0;
    Clock_Epoch2YearDay(days, &dayOfYear, year);
    *month = Clock_MonthNum(dayOfYear, *year);
    *day = dayOfYear - Clock_NumDay(*month, 1, *year, 1) + 1;
    *hour = (int)(s / 3600);
    *minute = (int)(s % 3600 / 60);
    *second = (int)(s % 60);
    return 0;
}

int8_t Clock_GetTimeZone(void)
{
    if (s_timeZone == 9999) {
        struct tm local;
        memset(&local, 0, sizeof local);
        local.tm_year = 70;
        local.tm_mon = 0;
        // The second of January leaves room on both sides: the UTC reading falls on the 1st for
        // zones east of Greenwich and on the 2nd for the others, and the time stays positive.
        local.tm_mday = 2;
        local.tm_isdst = 0;
        time_t t = mktime(&local);
        struct tm utc;
        memset(&utc, 0, sizeof utc);
        gmtime_r(&t, &utc);
        // Five hours west, local midnight is 05:00 UTC on the 2nd, giving 5; one hour east it is
        // 23:00 on the 1st, giving 23 - 24 = -1.
        s_timeZone = utc.tm_mday == 2 ? utc.tm_hour : utc.tm_hour - 24;
    }
    return (int8_t)s_timeZone;
}

void Clock_ResetTimeZone(void) { s_timeZone = 9999; }

int64_t Clock_ScanDate(int year, int month, int day)
{
    // The 0 given here is also the correct result for 1970-01-01, so a caller that must tell them
    // apart has to look at the date itself, as Clock_ScanDateNumber does.
    if (month < 1 || month > 12 || day < 1 || day > Clock_NumDay(month, 0, year, 0))
        return 0;
    // Days from 1970-01-01 to the first of the year, by 400-year cycles.
    int64_t y = year;
    int64_t cycles = Clock_FloorDiv(y - 1970, 400);
    int64_t days = cycles * 146097;
    // Adds the years since the start of the cycle, fewer than 400. For 2000-03-01 these are 10957
    // days, and the 60 days before 1 March make 11017.
    for (int64_t k = 1970 + cycles * 400; k < y; k++)
        days += 365 + Clock_IsLeapYear((int)k);
    days += Clock_NumDay(month, day, year, 1);
    return days * 86400;
}

static int Clock_Weekday(int64_t t) // 0 Sunday; 1970-01-01 was a Thursday
{
    int64_t days = Clock_FloorDiv(t, 86400);
    // Adding 7 lifts a negative remainder before the shift by 4 for Thursday: day -1 gives (-1 + 7
    // + 4) % 7 = 3, a Wednesday.
    return (int)(((days % 7) + 7 + 4) % 7);
}

static const char* Clock_Holiday(int month, int day, int weekday)
{
    // Which occurrence of its weekday the day is within the month: days 1 to 7 give 1, days 15 to
    // 21 give 3. Holidays with a fixed date are named on that date, even at a weekend.
    int nth = (day - 1) / 7 + 1;
    if (month == 1 && day == 1)
        return "New Year's Day";
    if (month == 1 && weekday == 1 && nth == 3)
        return "Birthday of Martin Luther King, Jr.";
    if (month == 2 && weekday == 1 && nth == 3)
        return "Washington's Birthday";
    // A Monday is the last one in May when a week later falls outside the month, that is from the
    // 25th on.
    if (month == 5 && weekday == 1 && day + 7 > 31)
        return "Memorial Day";
    if (month == 6 && day == 19)
        return "Juneteenth National Independence Day";
    if (month == 7 && day == 4)
        return "Independence Day";
    if (month == 9 && weekday == 1 && nth == 1)
        return "Labor Day";
    if (month == 10 && weekday == 1 && nth == 2)
        return "Columbus Day";
    if (month == 11 && day == 11)
        return "Veterans Day";
    if (month == 11 && weekday == 4 && nth == 4)
        return "Thanksgiving Day";
    if (month == 12 && day == 25)
        return "Christmas Day";
    return nullptr;
}

int Clock_FormatParse(char letter, int64_t t, char* out, size_t size)
{
    int year, month, day, hour, minute, second;
    Clock_PrintDate((double)t, &year, &month, &day, &hour, &minute, &second);
    int weekday = Clock_Weekday(t);
    int n;
    switch (letter) {
    case 'Y': n = snprintf(out, size, "%04d", year); break;
    // The double remainder keeps the two digits positive for years below 0.
    case 'y': n = snprintf(out, size, "%02d", ((year % 100) + 100) % 100); break;
    case 'm': n = snprintf(out, size, "%02d", month); break;
    case 'd': n = snprintf(out, size, "%02d", day); break;
    case 'H': n = snprintf(out, size, "%02d", hour); break;
    case 'M': n = snprintf(out, size, "%02d", minute); break;
    case 'S': n = snprintf(out, size, "%02d", second); break;
    case 'b': n = snprintf(out, size, "%s", kMonths3[month - 1]); break;
    case 'B': n = snprintf(out, size, "%s", kMonths[month - 1]); break;
    case 'a': n = snprintf(out, size, "%.3s", kWeekdays[weekday]); break;
    case 'A': n = snprintf(out, size, "%s", kWeekdays[weekday]); break;
    case 'v': {
        const char* holiday = Clock_Holiday(month, day, weekday);
        n = snprintf(out, size, "%s", holiday != nullptr ? holiday : kWeekdays[weekday]);
        break;
    }
    case '%': n = snprintf(out, size, "%%"); break;
    default: return -1;
    }
    // snprintf returns the length it wanted to write, so a value of size or more means that the
    // text was cut off.
    return n < 0 || (size_t)n >= size ? -1 : n;
}

static int Clock_Format(char* out, size_t size, const char* format, int64_t local)
{
    if (out == nullptr || size == 0 || format == nullptr)
        return -1;
    size_t used = 0;
    for (const char* p = format; *p != '\0'; p++) {
        // A single % at the very end has no letter after it and is copied as an ordinary
        // character.
        if (*p == '%' && p[1] != '\0') {
            // Steps onto the letter, and the loop then steps past it. Success means fewer
            // characters than the room left, so used stays below size and the final NUL has its
            // place.
            int n = Clock_FormatParse(*++p, local, out + used, size - used);
            if (n < 0)
                return -1;
            used += (size_t)n;
        } else {
            if (used + 1 >= size)
                return -1;
            out[used++] = *p;
        }
    }
    out[used] = '\0';
    return (int)used;
}

int Clock_IsDaylightSaving2(int64_t t)
{
    int year, month, day, hour, minute, second;
    Clock_PrintDate((double)t, &year, &month, &day, &hour, &minute, &second);
    int64_t march = Clock_ScanDate(year, 3, 1);
    int64_t november = Clock_ScanDate(year, 11, 1);
    // The inner remainder is the distance from the 1st to the first Sunday, 0 if the 1st is one
    // itself. In 2024, 1 March is a Friday (5), so 2 + 7 = 9 days lead to 10 March.
    int64_t start = march + (int64_t)((7 - Clock_Weekday(march)) % 7 + 7) * 86400 + 2 * 3600;
    // 02:00 summer time is 01:00 standard time.
    int64_t end = november + (int64_t)((7 - Clock_Weekday(november)) % 7) * 86400 + 1 * 3600;
    return t >= start && t < end ? 1 : 0;
}

int Clock_Print2(char* out, size_t size, const char* format, int64_t t, int zone, int dst)
{
    // Zones count west as positive, so they are subtracted: 12:00 UTC in zone 5 with daylight time
    // gives 12 - 5 + 1 = 08:00.
    return Clock_Format(out, size, format, t - (int64_t)zone * 3600 + (dst ? 3600 : 0));
}

int Clock_Print(char* out, size_t size, const char* format, int64_t t)
{
    int64_t local = t - (int64_t)Clock_GetTimeZone() * 3600;
    // The rule is asked with local standard time, before the extra hour is added, as
    // Clock_IsDaylightSaving2 expects.
    return Clock_Format(out, size, format, local + (Clock_IsDaylightSaving2(local) ? 3600 : 0));
}

double Clock_Clicks(void) { return (double)clock(); }

void Clock_SetSeconds(int64_t t) { s_secondsOverride = t; }

int64_t Clock_Seconds(void) { return s_secondsOverride != 0 ? s_secondsOverride : (int64_t)SystemTime(); }

struct ClockZoneName {
    const char* name;
    int zone;
    int dst;
};
// The order matters: Clock_PrintZone2 returns the first match, so UTC has to stand before GMT and
// Z.
static const ClockZoneName kZones[] = {
    {"EST", 5, 0}, {"EDT", 5, 1}, {"CST", 6, 0}, {"CDT", 6, 1}, {"MST", 7, 0}, {"MDT", 7, 1},
    {"PST", 8, 0}, {"PDT", 8, 1}, {"YST", 9, 0}, {"YDT", 9, 1}, {"UTC", 0, 0}, {"GMT", 0, 0}, {"Z", 0, 0},
};

const char* Clock_PrintZone2(int zone, int dst)
{
    for (const ClockZoneName& z : kZones)
        if (z.zone == zone && z.dst == (dst ? 1 : 0))
            return z.name;
    return nullptr;
}

int Clock_ScanZone2(const char* text, int* zone, int* dst)
{
    if (text == nullptr)
        return -1;
    for (const ClockZoneName& z : kZones) {
        // Case counts, and zone and dst are left untouched when nothing matches.
        if (strcmp(text, z.name) == 0) {
            *zone = z.zone;
            *dst = z.dst;
            return 0;
        }
    }
    return -1;
}

int Clock_ScanMonth(const char* text)
{
    if (text == nullptr)
        return -1;
    // The length test admits only exact three-letter forms; without it any text beginning with
    // those letters would pass.
    for (int m = 0; m < 12; m++)
        if (strcmp(text, kMonthsUpper[m]) == 0 || (strlen(text) == 3 && strncmp(text, kMonthsUpper[m], 3) == 0))
            return m + 1;
    return -1;
}

const char* Clock_PrintMonth3(int month) { return month >= 1 && month <= 12 ? kMonths3[month - 1] : ""; }

const char* Clock_PrintMonth(int month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : ""; }

int64_t Clock_ScanDateNumber(const char* digits)
{
    size_t n = digits != nullptr ? strlen(digits) : 0;
    // After the year the digits are read in pairs, so an odd length cannot be split.
    if (n < 4 || n > 14 || n % 2 != 0)
        return 1;
    for (size_t i = 0; i < n; i++)
        if (digits[i] < '0' || digits[i] > '9')
            return 1;
    // Parts that are absent keep these defaults: "202403" becomes 1 March 2024, 00:00:00.
    int parts[6] = {0, 1, 1, 0, 0, 0};
    parts[0] = (digits[0] - '0') * 1000 + (digits[1] - '0') * 100 + (digits[2] - '0') * 10 + (digits[3] - '0');
    for (size_t i = 4, k = 1; i < n; i += 2, k++)
        parts[k] = (digits[i] - '0') * 10 + (digits[i + 1] - '0');
    if (parts[3] > 23 || parts[4] > 59 || parts[5] > 59)
        return 0;
    int64_t date = Clock_ScanDate(parts[0], parts[1], parts[2]);
    // Clock_ScanDate gives 0 for a bad date and for the epoch day alike, so the parts decide which
    // one it was.
    if (date == 0 && !(parts[0] == 1970 && parts[1] == 1 && parts[2] == 1))
        return 0;
    return date + parts[3] * 3600 + parts[4] * 60 + parts[5];
}

int GetIndexFromStr(const char* text, const char* const* list)
{
    if (text == nullptr || list == nullptr)
        return -1;
    for (int i = 0; list[i] != nullptr; i++)
        if (strcmp(list[i], text) == 0)
            return i;
    return -1;
}
