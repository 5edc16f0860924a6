/*
 * Converts between a millisecond count since 1970, UTC and local calendar fields, and their texts.
 * Steps in seconds, minutes or hours change the count directly; days, months and single fields go
 * through DateTimeMS_SetTM, which turns a calendar form back into a count. Both ways end in
 * DateTimeMS_SetEpoch, which rebuilds the two halves from the count, whereas DateTimeMS_Parse
 * fills them itself and keeps the date and time text it was given. Filling an object depends on
 * the shared flag g_VornCore.timezoneSet. The formatter and the parser beneath all this use fixed
 * English names.
 */
#include "foundation/DateTimeMS.h"

#include "core/TimeText.h"
#include "core/VornCore.h"
#include "foundation/SystemTime.h"
#include "foundation/wrintf.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Index order follows tm_wday, 0 for Sunday, and tm_mon, 0 for January. The short tables also
// serve my_strptime, so a changed spelling alters what parses as well as what prints.
static const char* const kDayShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* const kDayLong[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
static const char* const kMonthShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char* const kMonthLong[12] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};

// Name tables are indexed by fields a caller may have filled with anything.
static const char* DateTimeMS_Name(const char* const* table, int count, int index)
{
    return index >= 0 && index < count ? table[index] : "?";
}

static int DateTimeMS_ClampInt(int64_t v)
{
    // Pins an out-of-range sum to the nearest int limit, where a bare cast could turn a large
    // positive value negative.
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : (int)v;
}

// ---- formatting -----------------------------------------------------------

struct DateTimeMSOut {
    char* text;
    size_t size;
    size_t length;
    // Once set, formatting stops and my_strftime discards the part already written.
    bool overflow;
};

static void DateTimeMS_Put(DateTimeMSOut* out, const char* s)
{
    for (; *s != '\0'; ++s) {
        // The extra 1 reserves room for the terminator: with size 4, three characters fit and a
        // fourth sets overflow.
        if (out->length + 1 >= out->size) {
            out->overflow = true;
            return;
        }
        out->text[out->length++] = *s;
    }
}

static void DateTimeMS_PutNumber(DateTimeMSOut* out, long long value, int width, char fill)
{
    // width is a minimum, so a longer value is written in full: width 2 turns 7 into 07 but leaves
    // 123 as it is.
    char digits[32];
    if (fill == ' ')
        snprintf(digits, sizeof digits, "%*lld", width, value);
    else
        snprintf(digits, sizeof digits, "%0*lld", width, value);
    DateTimeMS_Put(out, digits);
}

static bool DateTimeMS_IsLeap(long long year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// ISO 8601 weeks: a year has 53 when January 1 is a Thursday, or a
// Wednesday in a leap year.
static int DateTimeMS_IsoWeeksInYear(long long year, int jan1Weekday)
{
    return (jan1Weekday == 4 || (jan1Weekday == 3 && DateTimeMS_IsLeap(year))) ? 53 : 52;
}

static void DateTimeMS_IsoWeek(const struct tm* tm, long long* isoYear, int* week)
{
    long long year = (long long)tm->tm_year + 1900;
    // The weekday may come in outside 0 to 6, even negative, so it is brought into that range
    // before the week arithmetic.
    int wday = ((tm->tm_wday % 7) + 7) % 7;
    int yday = tm->tm_yday;
    int isoWday = wday == 0 ? 7 : wday;
    // An ISO week belongs to the year that holds its Thursday. For Friday 1 January 2021, yday 0
    // and isoWday 5 give (0 - 5 + 11) / 7 = 0, so the day falls in the last week of 2020. That
    // year began on a Wednesday and is a leap year, which makes it week 53.
    int w = (yday - isoWday + 11) / 7;
    int jan1 = ((wday - yday % 7) % 7 + 7) % 7;
    if (w < 1) {
        int daysBefore = DateTimeMS_IsLeap(year - 1) ? 366 : 365;
        int prevJan1 = ((jan1 - daysBefore % 7) % 7 + 7) % 7;
        *isoYear = year - 1;
        *week = DateTimeMS_IsoWeeksInYear(year - 1, prevJan1);
        return;
    }
    // Monday 30 December 2024 has yday 364 and gives w = 53, but 2024 has only 52 ISO weeks, so
    // the day opens week 1 of 2025.
    if (w > DateTimeMS_IsoWeeksInYear(year, jan1)) {
        *isoYear = year + 1;
        *week = 1;
        return;
    }
    *isoYear = year;
    *week = w;
}

static void DateTimeMS_Format(DateTimeMSOut* out, const char* format, const struct tm* tm, int depth)
{
    long long year = (long long)tm->tm_year + 1900;
    for (const char* f = format; *f != '\0' && !out->overflow; ++f) {
        if (*f != '%') {
            char one[2] = {*f, '\0'};
            DateTimeMS_Put(out, one);
            continue;
        }
        ++f;
        // The E and O modifiers are accepted and skipped, so %Ey formats as %y.
        if (*f == 'E' || *f == 'O')
            ++f;
        // A lone % at the end is printed as it stands. Leaving the loop here matters, because its
        // own ++f would step past the terminator.
        if (*f == '\0') {
            DateTimeMS_Put(out, "%");
            break;
        }
        // Composite conversions recurse once; their expansions hold no composites.
        const char* composite = NULL;
        switch (*f) {
        case 'a': DateTimeMS_Put(out, DateTimeMS_Name(kDayShort, 7, tm->tm_wday)); break;
        case 'A': DateTimeMS_Put(out, DateTimeMS_Name(kDayLong, 7, tm->tm_wday)); break;
        case 'b':
        case 'h': DateTimeMS_Put(out, DateTimeMS_Name(kMonthShort, 12, tm->tm_mon)); break;
        case 'B': DateTimeMS_Put(out, DateTimeMS_Name(kMonthLong, 12, tm->tm_mon)); break;
        case 'C': DateTimeMS_PutNumber(out, year / 100, 2, '0'); break;
        case 'd': DateTimeMS_PutNumber(out, tm->tm_mday, 2, '0'); break;
        case 'e': DateTimeMS_PutNumber(out, tm->tm_mday, 2, ' '); break;
        case 'D':
        case 'x': composite = "%m/%d/%y"; break;
        case 'F': composite = "%Y-%m-%d"; break;
        case 'G':
        case 'g':
        case 'V': {
            long long isoYear;
            int week;
            DateTimeMS_IsoWeek(tm, &isoYear, &week);
            if (*f == 'G')
                DateTimeMS_PutNumber(out, isoYear, 4, '0');
            else if (*f == 'g')
                DateTimeMS_PutNumber(out, ((isoYear % 100) + 100) % 100, 2, '0');
            else
                DateTimeMS_PutNumber(out, week, 2, '0');
            break;
        }
        case 'H': DateTimeMS_PutNumber(out, tm->tm_hour, 2, '0'); break;
        // Hours 0 and 12 both show as 12, and 13 shows as 01.
        case 'I': DateTimeMS_PutNumber(out, tm->tm_hour % 12 == 0 ? 12 : tm->tm_hour % 12, 2, '0'); break;
        case 'j': DateTimeMS_PutNumber(out, (long long)tm->tm_yday + 1, 3, '0'); break;
        case 'm': DateTimeMS_PutNumber(out, (long long)tm->tm_mon + 1, 2, '0'); break;
        case 'M': DateTimeMS_PutNumber(out, tm->tm_min, 2, '0'); break;
        case 'S': DateTimeMS_PutNumber(out, tm->tm_sec, 2, '0'); break;
        case 'n': DateTimeMS_Put(out, "\n"); break;
        case 't': DateTimeMS_Put(out, "\t"); break;
        case 'p': DateTimeMS_Put(out, tm->tm_hour < 12 ? "AM" : "PM"); break;
        case 'r': composite = "%I:%M:%S %p"; break;
        case 'R': composite = "%H:%M"; break;
        case 'T':
        case 'X': composite = "%H:%M:%S"; break;
        case 'c': composite = "%a %b %e %H:%M:%S %Y"; break;
        case 'u': DateTimeMS_PutNumber(out, tm->tm_wday == 0 ? 7 : tm->tm_wday, 1, '0'); break;
        case 'w': DateTimeMS_PutNumber(out, tm->tm_wday, 1, '0'); break;
        // Counts weeks from Sunday; days before the first Sunday are in week 0. If 1 January is a
        // Monday it gives (0 + 7 - 1) / 7 = 0, and Sunday the 7th gives (6 + 7 - 0) / 7 = 1.
        case 'U': DateTimeMS_PutNumber(out, ((long long)tm->tm_yday + 7 - tm->tm_wday) / 7, 2, '0'); break;
        case 'W':
            // (tm_wday + 6) % 7 renumbers the days so that Monday is 0, which makes the same
            // formula count weeks from Monday.
            DateTimeMS_PutNumber(out, ((long long)tm->tm_yday + 7 - (tm->tm_wday + 6) % 7) / 7, 2, '0');
            break;
        // The second modulo keeps the two digits positive for a negative year, where % leaves a
        // negative remainder: -1 becomes 99.
        case 'y': DateTimeMS_PutNumber(out, ((year % 100) + 100) % 100, 2, '0'); break;
        case 'Y': DateTimeMS_PutNumber(out, year, 4, '0'); break;
        // Both zone conversions are accepted but produce no text.
        case 'z':
        case 'Z': break;
        case '%': DateTimeMS_Put(out, "%"); break;
        default: {
            char other[3] = {'%', *f, '\0'};
            DateTimeMS_Put(out, other);
            break;
        }
        }
        // depth stops a second expansion. The nested call shares out, so an overflow inside it
        // ends the outer loop too.
        if (composite != NULL && depth == 0)
            DateTimeMS_Format(out, composite, tm, 1);
    }
}

size_t my_strftime(char* text, size_t size, const char* format, const struct tm* tm)
{
    // A return of 0 can mean no buffer, a text that did not fit, or a result that is simply empty;
    // the length alone does not tell them apart.
    if (text == NULL || size == 0)
        return 0;
    DateTimeMSOut out = {text, size, 0, false};
    DateTimeMS_Format(&out, format, tm, 0);
    if (out.overflow) {
        text[0] = '\0';
        return 0;
    }
    text[out.length] = '\0';
    return out.length;
}

// ---- parsing --------------------------------------------------------------

// Reads a run of decimal digits; a run too long for an int saturates.
static const char* DateTimeMS_ReadNumber(const char* text, long long* value)
{
    if (!isdigit((unsigned char)*text))
        return NULL;
    long long v = 0;
    while (isdigit((unsigned char)*text)) {
        // Testing before the multiplication keeps v far inside long long. Once v is at INT_MAX the
        // remaining digits are still consumed, so the caller resumes after the whole run.
        if (v < INT_MAX)
            v = v * 10 + (*text - '0');
        if (v > INT_MAX)
            v = INT_MAX;
        ++text;
    }
    *value = v;
    return text;
}

static int DateTimeMS_MatchName(const char* text, const char* const* names, int count)
{
    // Three letters are compared without regard to case, so MAR and March both give 2.
    for (int i = 0; i < count; ++i)
        if (strncasecmp(text, names[i], 3) == 0)
            return i;
    return -1;
}

const char* my_strptime(const char* text, const char* format, DateTimeMSFields* fields)
{
    // Format and text are walked side by side, and a character outside a conversion must match
    // exactly, spaces included. Fields are written as they are read, so some may have changed by
    // the time NULL is returned. Numbers are not checked against calendar ranges.
    const char* t = text;
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            if (*t != *f)
                return NULL;
            ++t;
            continue;
        }
        ++f;
        long long n = 0;
        switch (*f) {
        case 'Y': case 'y': case 'm': case 'd': case 'e': case 'H': case 'M': case 'S':
            t = DateTimeMS_ReadNumber(t, &n);
            if (t == NULL)
                return NULL;
            // Years are stored counted from 1900. Two-digit years turn over at 69: 68 becomes 168,
            // which is 2068, while 69 stays 69, which is 1969.
            if (*f == 'Y')
                fields->year = DateTimeMS_ClampInt(n - 1900);
            else if (*f == 'y')
                fields->year = (int)(n < 69 ? n + 100 : n);
            else if (*f == 'm')
                fields->month = (int)(n - 1);
            else if (*f == 'd' || *f == 'e')
                fields->day = (int)n;
            else if (*f == 'H')
                fields->hours = (int)n;
            else if (*f == 'M')
                fields->minutes = (int)n;
            else
                fields->seconds = (int)n;
            break;
        case 'b': case 'B': case 'h': {
            int month = DateTimeMS_MatchName(t, kMonthShort, 12);
            if (month >= 0) {
                fields->month = month;
                t += 3;
            }
            break;
        }
        case 'a': case 'A': {
            int day = DateTimeMS_MatchName(t, kDayShort, 7);
            if (day >= 0) {
                fields->weekday = day;
                t += 3;
            }
            break;
        }
        case '%':
            if (*t != '%')
                return NULL;
            ++t;
            break;
        // A format ending in % also lands here, on its terminator, before the loop can step past
        // it.
        default:
            return NULL;
        }
    }
    return t;
}

// ---- DateTimeMS ------------------------------------------------------------

static void DateTimeMS_FillHalf(DateTimeMSHalf* half, const char* text)
{
    snprintf(half->text, sizeof half->text, "%s", text);
    snprintf(half->date, sizeof half->date, "%.10s", half->text);
    // In "YYYY-MM-DD HH:MM:SS.mmm" the time starts at offset 11, and the precision of 8 cuts off
    // the milliseconds. The length test keeps that offset inside the text.
    snprintf(half->time, sizeof half->time, "%.8s", strlen(half->text) > 11 ? half->text + 11 : "");
}

int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t ms)
{
    if (!g_VornCore.timezoneSet) {
        wrintf("DateTimeMS_SetEpoch: Timezone not set yet\r\n");
        return -1;
    }
    // ms is a copy, so a caller may pass dt->epoch itself. The time zone check has to come before
    // this wipe, or a refused call would lose the old value.
    memset(dt, 0, sizeof *dt);
    dt->epoch = ms;
    time_t seconds = (time_t)(ms / 1000u);
    unsigned millis = (unsigned)(ms % 1000u);
    localtime_r(&seconds, &dt->local.tm);
    gmtime_r(&seconds, &dt->utc.tm);
    DateTimeMSHalf* halves[2] = {&dt->utc, &dt->local};
    for (DateTimeMSHalf* half : halves) {
        char text[96];
        size_t n = my_strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &half->tm);
        // my_strftime has no conversion for milliseconds, so they are appended here: ms = 1500
        // gives the UTC text 1970-01-01 00:00:01.500.
        snprintf(text + n, sizeof text - n, ".%03u", millis);
        DateTimeMS_FillHalf(half, text);
    }
    return 0;
}

int DateTimeMS_Now(DateTimeMS* dt) { return DateTimeMS_SetEpoch(dt, SystemTimeMS(NULL)); }

int DateTimeMS_Clear(DateTimeMS* dt)
{
    // Without the time zone this call only logs and returns -1, leaving dt as it was; wiping first
    // would destroy the caller's value.
    if (!g_VornCore.timezoneSet)
        return DateTimeMS_SetEpoch(dt, 0);
    memset(dt, 0, sizeof *dt);
    return DateTimeMS_SetEpoch(dt, 0);
}

static int DateTimeMS_AddMS(DateTimeMS* dt, int64_t n, int64_t unit)
{
    // Saturate instead of wrapping: a step past the instant 0 or past the
    // largest count lands on the limit.
    int64_t delta;
    if (__builtin_mul_overflow(n, unit, &delta))
        delta = n < 0 ? INT64_MIN : INT64_MAX;
    uint64_t epoch = dt->epoch;
    if (delta < 0) {
        // INT64_MIN has no positive counterpart in int64_t, so its magnitude, 2^63, is built as
        // unsigned. The comparison below comes before the subtraction because an unsigned result
        // would wrap: one second back from 500 gives 0.
        uint64_t back = delta == INT64_MIN ? (uint64_t)INT64_MAX + 1u : (uint64_t)(-delta);
        epoch = back > epoch ? 0 : epoch - back;
    } else {
        epoch = UINT64_MAX - epoch < (uint64_t)delta ? UINT64_MAX : epoch + (uint64_t)delta;
    }
    return DateTimeMS_SetEpoch(dt, epoch);
}

// These three add elapsed time to the count and keep its milliseconds. Across a daylight saving
// change, adding 24 hours and adding one day with DateTimeMS_AddDays therefore give different
// local clock times.
int DateTimeMS_AddSeconds(DateTimeMS* dt, int64_t n) { return DateTimeMS_AddMS(dt, n, 1000); }
int DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t n) { return DateTimeMS_AddMS(dt, n, 60000); }
int DateTimeMS_AddHours(DateTimeMS* dt, int64_t n) { return DateTimeMS_AddMS(dt, n, 3600000); }

static DateTimeMSFields DateTimeMS_FieldsOf(const struct tm* tm)
{
    return DateTimeMSFields{tm->tm_sec, tm->tm_min, tm->tm_hour, tm->tm_mday, tm->tm_mon, tm->tm_year, tm->tm_wday};
}

// Adds to one local field and lets the calendar conversion normalise, so
// negative steps across a month or a year end work as positive ones do.
int DateTimeMS_AddDays(DateTimeMS* dt, int64_t n)
{
    DateTimeMSFields fields = DateTimeMS_FieldsOf(&dt->local.tm);
    fields.day = DateTimeMS_ClampInt((int64_t)fields.day + n);
    return DateTimeMS_SetTM(dt, &fields, 0);
}

int DateTimeMS_AddMonths(DateTimeMS* dt, int64_t n)
{
    DateTimeMSFields fields = DateTimeMS_FieldsOf(&dt->local.tm);
    // Only the month number moves. 31 January plus 1 becomes 31 February, which mktime turns into
    // 3 March, or 2 March in a leap year; December plus 2 becomes month 13, February of the next
    // year.
    fields.month = DateTimeMS_ClampInt((int64_t)fields.month + n);
    return DateTimeMS_SetTM(dt, &fields, 0);
}

int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc)
{
    // Fields passed as negative keep their value from the same half that DateTimeMS_SetTM will
    // read, otherwise local and UTC values would mix. The others are shifted to tm style: year
    // 2024 and month 3 become 124 and 2.
    DateTimeMSFields fields = DateTimeMS_FieldsOf(utc == 1 ? &dt->utc.tm : &dt->local.tm);
    if (year >= 0)
        fields.year = year - 1900;
    if (month >= 0)
        fields.month = month - 1;
    if (day >= 0)
        fields.day = day;
    if (hour >= 0)
        fields.hours = hour;
    if (minute >= 0)
        fields.minutes = minute;
    if (second >= 0)
        fields.seconds = second;
    return DateTimeMS_SetTM(dt, &fields, utc);
}

int DateTimeMS_New(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc)
{
    // With dt zeroed, a negative hour, minute or second means 0 and not whatever dt held before.
    memset(dt, 0, sizeof *dt);
    return DateTimeMS_Set(dt, year, month, day, hour, minute, second, utc);
}

static void DateTimeMS_PutFields(struct tm* tm, const DateTimeMSFields* fields)
{
    // The weekday is not copied, since the date alone determines it.
    tm->tm_sec = fields->seconds;
    tm->tm_min = fields->minutes;
    tm->tm_hour = fields->hours;
    tm->tm_mday = fields->day;
    tm->tm_mon = fields->month;
    tm->tm_year = fields->year;
}

int DateTimeMS_SetTM(DateTimeMS* dt, const DateTimeMSFields* fields, int utc)
{
    int64_t seconds;
    // Just the value 1 selects UTC; any other value is taken as local.
    if (utc == 1) {
        DateTimeMS_PutFields(&dt->utc.tm, fields);
        dt->local.tm.tm_isdst = 0;
        seconds = my_timegm(&dt->utc.tm);
    } else {
        DateTimeMS_PutFields(&dt->local.tm, fields);
        // -1 makes mktime work out whether daylight saving applies on that date. A flag left over
        // from the previous instant could shift the result by an hour.
        dt->local.tm.tm_isdst = -1;
        seconds = (int64_t)mktime(&dt->local.tm);
    }
    // mktime reports failure as -1, so a failed conversion ends at the instant 0 just as a date
    // before 1970 does. An exact 0 takes this path too and is logged.
    if (seconds <= 0) {
        wrintf("DateTimeMS_SetTM: Non-positive epoch (%llu), clamping to 0\r\n", (unsigned long long)seconds);
        seconds = 0;
    }
    // Keeps the multiplication by 1000 below from wrapping.
    if ((uint64_t)seconds > UINT64_MAX / 1000u) {
        wrintf("DateTimeMS_SetTM: Epoch out of range\r\n");
        return -1;
    }
    // Only whole seconds reach this call, so the milliseconds restart at 000. It rebuilds both
    // halves, replacing the fields written above.
    int rc = DateTimeMS_SetEpoch(dt, (uint64_t)seconds * 1000u);
    if (rc != 0) {
        wrintf("DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: %d\r\n", rc);
        return -1;
    }
    return 0;
}

// Matches a fixed pattern in which 'N' stands for a run of digits.
static bool DateTimeMS_ScanFixed(const char* text, const char* pattern, long long* numbers, int count)
{
    int k = 0;
    // A text that ends early fails at its terminator, which is neither a digit nor equal to a
    // pattern character, so the scan never reads beyond it.
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == 'N') {
            if (k >= count)
                return false;
            text = DateTimeMS_ReadNumber(text, &numbers[k++]);
            if (text == NULL)
                return false;
        } else if (*text++ != *p) {
            return false;
        }
    }
    return *text == '\0' && k == count;
}

int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc)
{
    if (!g_VornCore.timezoneSet) {
        wrintf("DateTimeMS_Parse: Timezone not set yet\r\n");
        return -7;
    }
    // The wipe comes before the text is examined, so every failure from here on loses the previous
    // value.
    memset(dt, 0, sizeof *dt);
    size_t len = strlen(text);
    // Defaults for the parts a shorter form does not contain: a date alone means midnight, a time
    // alone means 1 January 1970.
    long long n[6] = {1970, 1, 1, 0, 0, 0};
    char date[11];
    char time[9];
    if (len == 19 || len == 16) {
        bool full = len == 19;
        if (!DateTimeMS_ScanFixed(text, full ? "N-N-N N:N:N" : "N-N-N N:N", n, full ? 6 : 5))
            return -2;
        if (!full)
            n[5] = 0;
        snprintf(date, sizeof date, "%.10s", text);
        snprintf(time, sizeof time, "%.8s", text + 11);
    } else if (len == 10) {
        if (!DateTimeMS_ScanFixed(text, "N-N-N", n, 3))
            return -3;
        snprintf(date, sizeof date, "%.10s", text);
        snprintf(time, sizeof time, "00:00:00");
    } else if (len == 8) {
        // n + 3 directs the three numbers to hour, minute and second and leaves the default date
        // in place.
        if (!DateTimeMS_ScanFixed(text, "N:N:N", n + 3, 3))
            return -4;
        snprintf(date, sizeof date, "1970-01-01");
        snprintf(time, sizeof time, "%.8s", text);
    } else {
        return -1;
    }

    // The parsed half keeps the date and time as they were written; the other half gets its text
    // from the computed instant.
    DateTimeMSHalf* parsed = utc ? &dt->utc : &dt->local;
    DateTimeMSHalf* other = utc ? &dt->local : &dt->utc;
    memcpy(parsed->date, date, sizeof date);
    memcpy(parsed->time, time, sizeof time);
    snprintf(parsed->text, sizeof parsed->text, "%s %s", parsed->date, parsed->time);
    parsed->tm.tm_year = DateTimeMS_ClampInt(n[0] - 1900);
    parsed->tm.tm_mon = (int)(n[1] - 1);
    parsed->tm.tm_mday = (int)n[2];
    parsed->tm.tm_hour = (int)n[3];
    parsed->tm.tm_min = (int)n[4];
    parsed->tm.tm_sec = (int)n[5];
    parsed->tm.tm_isdst = -1;

    int64_t seconds = utc ? my_timegm(&parsed->tm) : (int64_t)mktime(&parsed->tm);
    // A local time can lie before the UTC start of 1970: 00:30:00 on its own, in a zone one hour
    // ahead, gives -1800 and becomes 0.
    if (seconds < 0)
        seconds = 0;
    // A year far out parses, but its milliseconds would not fit the epoch.
    if ((uint64_t)seconds > UINT64_MAX / 1000u)
        return utc ? -6 : -5;
    dt->epoch = (uint64_t)seconds * 1000u;
    time_t t = (time_t)seconds;
    struct tm* broken = utc ? localtime_r(&t, &other->tm) : gmtime_r(&t, &other->tm);
    char formed[96];
    // A length of 19 means a four-digit year. Year 10000 would give 20 characters, and its date
    // would no longer fit the 11 bytes of the date field.
    if (broken == NULL || my_strftime(formed, sizeof formed, "%Y-%m-%d %H:%M:%S", &other->tm) != 19)
        return utc ? -6 : -5;
    DateTimeMS_FillHalf(other, formed);
    return 0;
}

int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format)
{
    DateTimeMSFields fields = {-1, -1, -1, -1, -1, -1, -1};
    // Matching comes before DateTimeMS_Clear, so a text that does not match leaves dt unchanged.
    if (my_strptime(text, format, &fields) == NULL)
        return -1;
    DateTimeMS_Clear(dt);
    int rc = DateTimeMS_SetTM(dt, &fields, utc);
    if (rc != 0) {
        wrintf("DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: %d\r\n", rc);
        return -2;
    }
    return 0;
}

// The unsigned subtraction may wrap and the cast brings the sign back: a at 5000 and b at 2000
// give -3000.
int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b) { return (int64_t)(b->epoch - a->epoch); }
