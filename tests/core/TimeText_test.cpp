/*
 * Checks the conversions between times and text. Formatted dates and durations are compared with
 * fixed strings, while my_timegm is held against the platform's timegm, first on random valid
 * dates and then on fields outside their normal ranges.
 */
#include "core/TimeText.h"

#include "foundation/wString.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

TEST(TimeText, MsTimeToString)
{
    EXPECT_STREQ(ms_time_to_string(nullptr, 1704283207500ull, 1, nullptr, 0), "2024-01-03 12:00:07");
    char own[8];
    // EXPECT_EQ compares pointers here: the caller's own buffer must come back.
    EXPECT_EQ(ms_time_to_string("%H:%M", 1704283207500ull, 1, own, sizeof own), own);
    EXPECT_STREQ(own, "12:00");
    char tiny[4] = "xyz";
    // The 19-character date cannot fit in 4 bytes, and the result is an empty string, not a cut
    // date.
    EXPECT_STREQ(ms_time_to_string(nullptr, 1704283207500ull, 1, tiny, sizeof tiny), "");
    char none[1] = {'q'};
    ms_time_to_string(nullptr, 0, 1, none, 0); // a 0-byte buffer is never written
    EXPECT_EQ(none[0], 'q');
}

TEST(TimeText, SecondsToString)
{
    struct Case {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3661, "1h 1m 1s"}, {86400, "1d 0h 0m 0s"},
        {4294967295u, "49710d 6h 28m 15s"},
    };
    // Zero units below the largest one stay in the text, so 86400 gives "1d 0h 0m 0s".
    for (const Case& c : cases)
        EXPECT_STREQ(seconds_to_string(c.seconds), c.text) << c.seconds;
}

TEST(TimeText, TimegmMatchesPlatformAcrossCenturies)
{
    // Dates after 2038 and before 1970 included: the 32-bit form was wrong there.
    std::mt19937_64 rng(12345);
    // In seconds, this spans roughly the years 1811 to 2286.
    std::uniform_int_distribution<int64_t> dist(-5000000000ll, 10000000000ll);
    for (int i = 0; i < 20000; ++i) {
        time_t t = (time_t)dist(rng);
        struct tm parts;
        ASSERT_NE(gmtime_r(&t, &parts), nullptr);
        ASSERT_EQ(my_timegm(&parts), (int64_t)timegm(&parts)) << (int64_t)t;
    }
}

TEST(TimeText, TimegmNormalisesOutOfRangeFields)
{
    struct Case {
        int year, mon, mday, hour, min, sec;
    } cases[] = {
        {124, 12, 1, 0, 0, 0},    // month 12 is January of the next year
        {124, -1, 1, 0, 0, 0},    // month -1 is December of the year before
        {124, 1, 30, 0, 0, 0},    // 30 February
        {124, 0, 0, 0, 0, 0},     // day 0
        {124, 0, 1, 25, -61, 70}, // hours, minutes and seconds out of range
        {124, 27, -40, 0, 0, 0},
    };
    for (const Case& c : cases) {
        struct tm parts;
        memset(&parts, 0, sizeof parts);
        parts.tm_year = c.year;
        parts.tm_mon = c.mon;
        parts.tm_mday = c.mday;
        parts.tm_hour = c.hour;
        parts.tm_min = c.min;
        parts.tm_sec = c.sec;
        // timegm writes normalised fields back into its argument, so sharing one struct could hand
        // my_timegm values already corrected.
        struct tm copy = parts;
        EXPECT_EQ(my_timegm(&parts), (int64_t)timegm(&copy)) << c.mon << " " << c.mday;
    }
}

TEST(TimeText, PrintFromSecondsAppends)
{
    wString s;
    ASSERT_EQ(wString_Initialize(&s, 8), 0);
    wString_Append(&s, "took ", 0);
    time_PrintFromSeconds(&s, 3661);
    EXPECT_STREQ(s.text, "took 1h 1m 1s");
    wString_Dispose(&s);
}
