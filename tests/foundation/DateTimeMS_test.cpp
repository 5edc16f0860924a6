/*
 * Checks date-time functions that hold one instant as an epoch in milliseconds together with a UTC
 * and a local breakdown, each with its texts. The fixture selects a zone through TZ and sets the
 * flag in g_VornCore without which the functions refuse to work; several tests then switch to a
 * daylight saving zone. Failures are told apart by negative return codes, with 0 for success. The
 * formatter is checked against fixed texts and finally against the platform's strftime, which
 * needs no fixture.
 */
#include "foundation/DateTimeMS.h"

#include "core/VornCore.h"
#include "support/CaptureStdout.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

// POSIX zone rule: the sign counts westward, so CET-1 is one hour ahead of UTC and CEST-2 two.
// Summer time runs from the last Sunday of March at 02:00 to the last Sunday of October at 03:00,
// both in the local time before the change.
static const char* kSwedishZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

// Every test starts in UTC, where both halves agree, and ends with the flag cleared. TZ itself
// stays in the environment, so a test relies on SetUp to replace the zone left by the previous
// one.
class DateTimeMSTest : public ::testing::Test {
protected:
    void SetUp() override { UseZone("UTC0"); }
    void TearDown() override { g_VornCore.timezoneSet = 0; }
    static void UseZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        // The C library takes up the changed TZ here; without this call localtime_r may keep using
        // the old zone.
        tzset();
        g_VornCore.timezoneSet = 1;
    }
};

TEST_F(DateTimeMSTest, RefusedUntilTheTimeZoneIsSet)
{
    g_VornCore.timezoneSet = 0;
    DateTimeMS dt;
    // A recognisable fill lets the memcmp below show that the refused calls wrote nothing into dt.
    memset(&dt, 0x5a, sizeof dt);
    DateTimeMS before = dt;
    CaptureStdout cap;
    EXPECT_EQ(DateTimeMS_SetEpoch(&dt, 1000), -1);
    EXPECT_EQ(DateTimeMS_Now(&dt), -1);
    EXPECT_EQ(DateTimeMS_Parse(&dt, "2024-01-01", 1), -7);
    EXPECT_NE(cap.Stop().find("DateTimeMS_SetEpoch: Timezone not set yet\r\n"), std::string::npos);
    EXPECT_EQ(memcmp(&dt, &before, sizeof dt), 0);
}

TEST_F(DateTimeMSTest, SetEpochFillsBothHalves)
{
    DateTimeMS dt;
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 0), 0);
    EXPECT_STREQ(dt.utc.text, "1970-01-01 00:00:00.000");
    EXPECT_STREQ(dt.local.text, "1970-01-01 00:00:00.000");
    EXPECT_STREQ(dt.utc.date, "1970-01-01");
    EXPECT_STREQ(dt.local.time, "00:00:00");
    // 1500 ms splits into second 1 and a remainder of 500 ms, which appears in the text but not in
    // tm.
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1500), 0);
    EXPECT_STREQ(dt.utc.text, "1970-01-01 00:00:01.500");
    EXPECT_EQ(dt.utc.tm.tm_sec, 1);

    UseZone(kSwedishZone);
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 1719835200123ull), 0); // 2024-07-01 12:00 UTC, summer time
    EXPECT_STREQ(dt.utc.text, "2024-07-01 12:00:00.123");
    EXPECT_STREQ(dt.local.text, "2024-07-01 14:00:00.123");
}

TEST_F(DateTimeMSTest, ParseForms)
{
    // The UTC text keeps the precision of the input: no milliseconds, and no seconds for 13:14. A
    // time alone falls on 1970-01-01, so 01:02:03 is 3600 + 120 + 3 = 3723 s. The last row has its
    // separators in place but a sign where a year digit belongs.
    struct Case {
        const char* text;
        int utc, result;
        const char* utcText;
        uint64_t epoch;
    } cases[] = {
        {"2024-02-29", 1, 0, "2024-02-29 00:00:00", 1709164800000ull},
        {"2024-02-29 13:14:15", 1, 0, "2024-02-29 13:14:15", 1709212455000ull},
        {"2024-02-29 13:14", 1, 0, "2024-02-29 13:14", 1709212440000ull},
        {"01:02:03", 1, 0, "1970-01-01 01:02:03", 3723000ull},
        {"2024-02-29 1", 1, -1, nullptr, 0},
        {"2024-02-29x13:14:15", 1, -2, nullptr, 0},
        {"2024/02/29", 1, -3, nullptr, 0},
        {"01-02-03", 1, -4, nullptr, 0},
        {"-024-02-29", 1, -3, nullptr, 0},
    };
    for (const Case& c : cases) {
        DateTimeMS dt;
        EXPECT_EQ(DateTimeMS_Parse(&dt, c.text, c.utc), c.result) << c.text;
        // dt was never initialised, so after a refusal there is nothing in it to compare.
        if (c.result != 0)
            continue;
        EXPECT_STREQ(dt.utc.text, c.utcText) << c.text;
        EXPECT_EQ(dt.epoch, c.epoch) << c.text;
    }
    DateTimeMS dt;
    ASSERT_EQ(DateTimeMS_Parse(&dt, "2024-02-29", 1), 0);
    EXPECT_STREQ(dt.utc.time, "00:00:00");
    EXPECT_STREQ(dt.local.text, "2024-02-29 00:00:00");

    // A year whose milliseconds do not fit the epoch is refused, not wrapped.
    EXPECT_EQ(DateTimeMS_Parse(&dt, "999999999-1-1 1:1:1", 1), -6);
    // Nearly 1e9 years of about 3.16e10 ms come to some 3.2e19 ms, above the 1.8e19 that 64 bits
    // can hold.
    DateTimeMSFields far = {0, 0, 0, 1, 0, 999999999, 0};
    EXPECT_EQ(DateTimeMS_SetTM(&dt, &far, 1), -1);
}

TEST_F(DateTimeMSTest, AddDaysKeepsLocalClockAcrossDaylightSaving)
{
    UseZone(kSwedishZone);
    DateTimeMS dt;
    // New takes calendar months from 1, and its last argument 0 means the fields are local time.
    ASSERT_EQ(DateTimeMS_New(&dt, 2024, 3, 30, 12, 0, 0, 0), 0);
    DateTimeMS start = dt;
    ASSERT_EQ(DateTimeMS_AddDays(&dt, 1), 0);
    EXPECT_STREQ(dt.local.text, "2024-03-31 12:00:00.000");
    // The clock jumps from 02:00 to 03:00 in between, so noon to noon lasts 23 hours. In October
    // the repeated hour makes it 25. Adding a fixed 24 hours would miss noon in both cases.
    EXPECT_EQ(DateTimeMS_Diff(&start, &dt), 23 * 3600000ll);

    ASSERT_EQ(DateTimeMS_New(&dt, 2024, 10, 26, 12, 0, 0, 0), 0);
    start = dt;
    ASSERT_EQ(DateTimeMS_AddDays(&dt, 1), 0);
    EXPECT_EQ(DateTimeMS_Diff(&start, &dt), 25 * 3600000ll);

    // Negative steps across a month and a year end.
    ASSERT_EQ(DateTimeMS_New(&dt, 2024, 1, 2, 8, 30, 0, 0), 0);
    ASSERT_EQ(DateTimeMS_AddDays(&dt, -3), 0);
    EXPECT_STREQ(dt.local.text, "2023-12-30 08:30:00.000");
    ASSERT_EQ(DateTimeMS_AddMonths(&dt, -13), 0);
    EXPECT_STREQ(dt.local.text, "2022-11-30 08:30:00.000");
}

TEST_F(DateTimeMSTest, AddMonthsNormalisesAndAddSecondsSaturates)
{
    DateTimeMS dt;
    ASSERT_EQ(DateTimeMS_New(&dt, 2023, 1, 31, 0, 0, 0, 1), 0);
    // 31 January plus a month is 31 February; with 28 days in February 2023 the excess of 3 days
    // carries over to 3 March.
    ASSERT_EQ(DateTimeMS_AddMonths(&dt, 1), 0);
    EXPECT_STREQ(dt.utc.date, "2023-03-03");
    ASSERT_EQ(DateTimeMS_SetEpoch(&dt, 5000), 0);
    // Going 10 s back from 5 s would pass below zero, so the epoch stops at 0 and the call still
    // succeeds.
    ASSERT_EQ(DateTimeMS_AddSeconds(&dt, -10), 0);
    EXPECT_EQ(dt.epoch, 0u);
    ASSERT_EQ(DateTimeMS_AddHours(&dt, 2), 0);
    EXPECT_EQ(dt.epoch, 7200000u);
}

TEST_F(DateTimeMSTest, ParseCustom)
{
    // Presetting -1 shows which fields the format reached: without %S the seconds stay -1. Years
    // count from 1900 and months from 0, hence 124 and 4 for May 2024.
    DateTimeMSFields f = {-1, -1, -1, -1, -1, -1, -1};
    const char* text = "2024-05-06T07:08";
    EXPECT_EQ(my_strptime(text, "%Y-%m-%dT%H:%M", &f), text + strlen(text));
    EXPECT_EQ(f.year, 124);
    EXPECT_EQ(f.month, 4);
    EXPECT_EQ(f.day, 6);
    EXPECT_EQ(f.hours, 7);
    EXPECT_EQ(f.minutes, 8);
    EXPECT_EQ(f.seconds, -1);
    EXPECT_EQ(my_strptime("x2024", "%Y", &f), nullptr);
    const char* pct = "5 %x";
    // The result points at the first unread character, here the x after the matched percent sign.
    EXPECT_EQ(my_strptime(pct, "%d %%", &f), pct + 3);
    // Month names match in any case. The weekday comes from the text and is not checked against
    // the date: 3 March 1999 was a Wednesday.
    EXPECT_NE(my_strptime("Tue 03 mar 99", "%a %d %b %y", &f), nullptr);
    EXPECT_EQ(f.weekday, 2);
    EXPECT_EQ(f.month, 2);
    EXPECT_EQ(f.year, 99);
    EXPECT_NE(my_strptime("05", "%y", &f), nullptr);
    // Two-digit years are split between centuries: 99 gave 1999 above, while 05 gives 2005, stored
    // as 105.
    EXPECT_EQ(f.year, 105);
    EXPECT_EQ(my_strptime("1", "%q", &f), nullptr);

    DateTimeMS dt;
    ASSERT_EQ(DateTimeMS_ParseCustom(&dt, "2024-05-06T07:08:09", 1, "%Y-%m-%dT%H:%M:%S"), 0);
    EXPECT_STREQ(dt.utc.text, "2024-05-06 07:08:09.000");
    EXPECT_EQ(DateTimeMS_ParseCustom(&dt, "garbage", 1, "%Y"), -1);
}

TEST_F(DateTimeMSTest, Strftime)
{
    // ISO weeks belong to the year of their Thursday: Sunday 3 January 2021 is in week 53 of 2020,
    // and Monday 30 December 2024 in week 1 of 2025. %z and %Z print nothing, the unknown %q is
    // copied as it stands, the E in %Ey is skipped, and names with an index out of range become a
    // question mark.
    struct Case {
        int year, mon, mday, wday, yday;
        const char* format;
        const char* text;
    } cases[] = {
        {121, 0, 3, 0, 2, "%V %G %g", "53 2020 20"},
        {115, 11, 31, 4, 364, "%V %G", "53 2015"},
        {124, 11, 30, 1, 364, "%V %G", "01 2025"},
        {124, 0, 1, 1, 0, "%V %G %u %w %U %W %j", "01 2024 1 1 00 01 001"},
        {124, 2, 5, 2, 64, "%a %A %b %B %h %C %d %e %D %F %y %Y", "Tue Tuesday Mar March Mar 20 05  5 03/05/24 2024-03-05 24 2024"},
        {124, 2, 5, 2, 64, "%H %I %p %r %R %T %M %S %z%Z %% %q %Ey", "00 12 AM 12:00:00 AM 00:00 00:00:00 00 00  % %q 24"},
        {124, 2, 5, 2, 64, "%c|%n|%t", "Tue Mar  5 00:00:00 2024|\n|\t"},
        {124, 12, 5, 9, 64, "%a %b", "? ?"},
    };
    for (const Case& c : cases) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = c.year;
        tm.tm_mon = c.mon;
        tm.tm_mday = c.mday;
        tm.tm_wday = c.wday;
        tm.tm_yday = c.yday;
        char out[128];
        size_t n = my_strftime(out, sizeof out, c.format, &tm);
        EXPECT_STREQ(out, c.text) << c.format;
        EXPECT_EQ(n, strlen(c.text));
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = 124;
    char small[5] = "abcd";
    // The date needs 10 characters and a terminator, so 5 bytes give 0 and an empty string instead
    // of a cut text.
    EXPECT_EQ(my_strftime(small, sizeof small, "%Y-%m-%d", &tm), 0u);
    EXPECT_STREQ(small, "");
    char none[1] = {'q'};
    // With size 0 there is no room even for the terminator, so the buffer must stay untouched.
    EXPECT_EQ(my_strftime(none, 0, "%Y", &tm), 0u);
    EXPECT_EQ(none[0], 'q');
}

TEST_F(DateTimeMSTest, BothHalvesAcrossTheDaylightSavingEdges)
{
    UseZone(kSwedishZone);
    struct Case {
        uint64_t epoch;
        const char* utcText;
        const char* localText;
        int isdst;
    } cases[] = {
        {1711846799999ull, "2024-03-31 00:59:59.999", "2024-03-31 01:59:59.999", 0}, // last winter ms
        {1711846800000ull, "2024-03-31 01:00:00.000", "2024-03-31 03:00:00.000", 1}, // 02:00 skipped
        {1729990799999ull, "2024-10-27 00:59:59.999", "2024-10-27 02:59:59.999", 1}, // last summer ms
        {1729990800000ull, "2024-10-27 01:00:00.000", "2024-10-27 02:00:00.000", 0}, // 02:00-03:00 again
        {1704067200000ull, "2024-01-01 00:00:00.000", "2024-01-01 01:00:00.000", 0},
    };
    for (const Case& c : cases) {
        DateTimeMS dt;
        ASSERT_EQ(DateTimeMS_SetEpoch(&dt, c.epoch), 0);
        EXPECT_STREQ(dt.utc.text, c.utcText);
        EXPECT_STREQ(dt.local.text, c.localText);
        EXPECT_EQ(dt.local.tm.tm_isdst, c.isdst) << c.localText;
        // The first 19 characters are the date, a space and the time, without the milliseconds.
        EXPECT_EQ(std::string(dt.local.date) + " " + dt.local.time, std::string(c.localText).substr(0, 19));
    }

    // Local texts read back at those edges: the hour after each change and a
    // clock time of the skipped hour (the zone moves it forward).
    struct Back {
        const char* local;
        const char* utcText;
    } back[] = {
        {"2024-03-31 03:00:00", "2024-03-31 01:00:00"},
        {"2024-03-31 01:30:00", "2024-03-31 00:30:00"},
        {"2024-10-27 03:00:00", "2024-10-27 02:00:00"},
        {"2024-10-26 12:00", "2024-10-26 10:00:00"},
        {"2024-10-28", "2024-10-27 23:00:00"},
    };
    for (const Back& b : back) {
        DateTimeMS dt;
        ASSERT_EQ(DateTimeMS_Parse(&dt, b.local, 0), 0) << b.local;
        EXPECT_STREQ(dt.utc.text, b.utcText) << b.local;
    }
    DateTimeMS skipped;
    // Read with the winter offset, 02:30 is 01:30 UTC, which shows as 03:30 local. The bounds
    // accept any instant in the first hour after the change instead of fixing that one.
    ASSERT_EQ(DateTimeMS_Parse(&skipped, "2024-03-31 02:30:00", 0), 0);
    EXPECT_GE(skipped.epoch, 1711846800000ull);
    EXPECT_LT(skipped.epoch, 1711846800000ull + 3600000ull);
}

TEST(DateTimeMSFormat, AgreesWithThePlatformOverManyInstants)
{
    // Every conversion both define the same way, ISO weeks included, over
    // instants from 1900 to 2250 broken down by the platform.
    const char* format = "%a %A %b %B %h %C %d %e %D %F %G %g %H %I %j %m %M %S %p %r %R %T %u %w %U %V %W %y %Y "
                         "%c %x %X %n%t%%";
    // A fixed seed repeats the same instants from run to run, so a mismatch can be reproduced.
    std::mt19937_64 rng(20240101);
    std::uniform_int_distribution<int64_t> dist(-2208988800ll, 8835984000ll);
    for (int i = 0; i < 20000; ++i) {
        time_t t = (time_t)dist(rng);
        struct tm parts;
        ASSERT_NE(gmtime_r(&t, &parts), nullptr);
        char mine[512], theirs[512];
        size_t n = my_strftime(mine, sizeof mine, format, &parts);
        // strftime returns 0 when the result does not fit and leaves the buffer undefined, so this
        // must hold before the texts are compared. Its names and %c layout follow the locale; the
        // match relies on the "C" locale a program starts with.
        ASSERT_GT(strftime(theirs, sizeof theirs, format, &parts), 0u);
        ASSERT_STREQ(mine, theirs) << (long long)t;
        ASSERT_EQ(n, strlen(theirs));
    }
}
