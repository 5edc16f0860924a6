// The calendar module: UTC fields of epoch seconds, Gregorian day counts,
// the process zone's offset, and one table of the small helpers.
#include "logics/support/clock.h"
#include "support/FakeClock.h"
#include "support/PinnedZone.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row goes through Clock_PrintDate, which takes seconds as a double and writes six UTC fields
// through pointers. The rows sit on the edges where calendar arithmetic slips: the epoch, leap and
// non-leap century years, and years 1 and 9999.
TEST(Clock, PrintDate)
{
    struct Case {
        // A double, so that rows can carry a fraction. Before 1970 the fraction must round down,
        // not towards zero: -86400.5 becomes -86401, which is 23:59:59 on December 30, while
        // cutting it to -86400 would give midnight of December 31.
        double t;
        int y, m, d, hh, mm, ss;
    } cases[] = {
        {951782400, 2000, 2, 29, 0, 0, 0},
        {0, 1970, 1, 1, 0, 0, 0},
        {-1, 1969, 12, 31, 23, 59, 59},       // the day floors before 1970
        {-86400.5, 1969, 12, 30, 23, 59, 59},
        {1704283207.5, 2024, 1, 3, 12, 0, 7}, // the fraction is dropped
        {4102444800, 2100, 1, 1, 0, 0, 0},    // 2100 is no leap year
        {4107456000, 2100, 2, 28, 0, 0, 0},
        {4107542400, 2100, 3, 1, 0, 0, 0},
        {-62135596800, 1, 1, 1, 0, 0, 0},
        {253402300799, 9999, 12, 31, 23, 59, 59},
        {1e300, 0, 0, 0, 0, 0, 0},            // saturated: a date far out, no crash
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        int y, m, d, hh, mm, ss;
        EXPECT_EQ(Clock_PrintDate(c.t, &y, &m, &d, &hh, &mm, &ss), 0);
        // Year 0 marks a row without expected fields. For 1e300 only the return value is checked,
        // and the fields are not compared.
        if (c.y == 0)
            continue;
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
        EXPECT_EQ(hh, c.hh);
        EXPECT_EQ(mm, c.mm);
        EXPECT_EQ(ss, c.ss);
    }
}

TEST(Clock, DayCounts)
{
    struct Case {
        int64_t days;
        int year;
        // Counted from 0, so January 1 is 0 and December 31 of a leap year is 365. Day 11016 is 59
        // days after 2000-01-01 (day 10957), which is February 29. The 146097 days are one full
        // Gregorian cycle of 400 years, hence 1970 to 2370 or 1570.
        int dayOfYear;
    } cases[] = {
        {0, 1970, 0}, {364, 1970, 364}, {365, 1971, 0}, {-1, 1969, 364}, {-365, 1969, 0}, {-366, 1968, 365},
        {11016, 2000, 59}, {146097, 2370, 0}, {-146097, 1570, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        // Neither -1 is a wanted result, so a call that leaves an output unwritten fails in every
        // row.
        int doy = -1;
        int year = -1;
        Clock_Epoch2YearDay(c.days, &doy, &year);
        EXPECT_EQ(year, c.year);
        EXPECT_EQ(doy, c.dayOfYear);
    }
    // With a last argument of 0 the result is the length of the month, here with day 0 passed in.
    // With 1 it is the day of the year counted from 0: March 1, 2023 is 31 + 28 = 59.
    EXPECT_EQ(Clock_NumDay(2, 0, 2024, 0), 29);
    EXPECT_EQ(Clock_NumDay(2, 0, 1900, 0), 28);
    EXPECT_EQ(Clock_NumDay(2, 0, 2000, 0), 29);
    EXPECT_EQ(Clock_NumDay(12, 31, 2024, 1), 365);
    EXPECT_EQ(Clock_NumDay(3, 1, 2023, 1), 59);
    // The month depends on the year as well: day 59 is February 29 in 2024 but March 1 in 2023.
    EXPECT_EQ(Clock_MonthNum(59, 2024), 2);
    EXPECT_EQ(Clock_MonthNum(60, 2024), 3);
    EXPECT_EQ(Clock_MonthNum(59, 2023), 3);
    EXPECT_EQ(Clock_MonthNum(365, 2024), 12);
}

TEST(Clock, GetTimeZoneIsComputedOnceAndReset)
{
    struct Case {
        const char* zone;
        // Hours west of UTC, so zones east of it are negative. The value leaves summer time out:
        // EST5EDT gives 5, not the 4 of its summer months.
        int offset;
    } cases[] = {
        {"UTC0", 0}, // 0, never the 15 that a "not computed" 9999 in a byte reads as
        {"EST5EDT,M3.2.0,M11.1.0", 5},
        {kPinnedZoneCET, -1},
        {"<-12>12", 12},
        {"<+14>-14", -14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        PinnedZone zone(c.zone);
        // The reset has to follow the pinning of the zone. Without it, the second row would still
        // read the 0 cached for UTC0.
        Clock_ResetTimeZone();
        EXPECT_EQ(Clock_GetTimeZone(), c.offset);
    }
    // Cached: another zone does not change it until the reset.
    {
        PinnedZone zone("EST5EDT,M3.2.0,M11.1.0");
        Clock_ResetTimeZone();
        EXPECT_EQ(Clock_GetTimeZone(), 5);
        PinnedZone other(kPinnedZoneCET);
        EXPECT_EQ(Clock_GetTimeZone(), 5);
        Clock_ResetTimeZone();
        EXPECT_EQ(Clock_GetTimeZone(), -1);
    }
    // Drops the offset cached under the last pinned zone, so later code in this process computes
    // its own.
    Clock_ResetTimeZone();
}

// The helpers nothing in the program calls: one table, each call's result as text.
std::string Formatted(int (*print)(char*, size_t, const char*, int64_t, int, int), size_t size, const char* format,
                      int64_t t, int zone, int dst)
{
    // If a successful call wrote nothing, this text would show up in the failed comparison. The
    // size passed on must not exceed these 128 bytes, but it may be smaller: 5 is too short for
    // "2024-12", which tests the refusal.
    char out[128] = "untouched";
    int r = print(out, size, format, t, zone, dst);
    return r < 0 ? "-1" : out;
}

// Passes one format letter without its percent sign and turns a negative return into "-1", so that
// failures fit the same text table.
std::string Letter(char letter, int64_t t)
{
    char out[64] = "";
    return Clock_FormatParse(letter, t, out, sizeof out) < 0 ? "-1" : out;
}

// Clock_Print gets no zone argument and works from the process zone, so the caller must pin a zone
// and reset the cached offset first.
std::string Local(const char* format, int64_t t)
{
    char out[64] = "";
    return Clock_Print(out, sizeof out, format, t) < 0 ? "-1" : out;
}

// Calls that depend on temporary state, such as a pinned zone or overridden seconds, run first and
// keep their results as strings. The remaining calls run while the table is being built, and the
// loop at the end only compares text.
TEST(Clock, SmallHelpers)
{
    FakeClock::Install();
    const int64_t christmas = 1735128000; // 2024-12-25 12:00:00 UTC, a Wednesday
    const int64_t plain = 1735214400;     // 2024-12-26 12:00:00 UTC, a Thursday
    const int64_t thanksgiving = 1732795200; // 2024-11-28 12:00:00 UTC
    const int64_t july = 1719835200;      // 2024-07-01 12:00:00 UTC
    // US clocks switch at 02:00 on this day. Adding 5400 gives 01:30, still standard time, and
    // adding 10800 gives 03:00, already summer time.
    const int64_t march10 = 1710028800;   // 2024-03-10 00:00 (fields read as local standard time)
    // No length is passed with the list, so the closing nullptr is what ends the search for the
    // absent "d".
    const char* const list[] = {"a", "bb", "c", nullptr};
    int zone = -1;
    int dst = -1;
    std::string estJuly;
    {
        PinnedZone est("EST5EDT,M3.2.0,M11.1.0");
        Clock_ResetTimeZone();
        // Noon UTC less 5 hours plus 1 for summer time gives 08:00.
        estJuly = Local("%H:%M %B", july);
    }
    Clock_ResetTimeZone();
    // Must be read before the override below, because its row compares it with the fake wall
    // clock.
    std::string seconds = std::to_string(Clock_Seconds());
    Clock_SetSeconds(12345);
    std::string overridden = std::to_string(Clock_Seconds());
    Clock_SetSeconds(0);
    int scan = Clock_ScanZone2("CST", &zone, &dst);
    // Copied to text now, because a later row passes the same zone and dst to Clock_ScanZone2
    // again.
    std::string scanned = std::to_string(scan) + " " + std::to_string(zone) + " " + std::to_string(dst);
    // Building a std::string from a null pointer is undefined, and Clock_PrintZone2 returns null
    // for an unknown zone.
    auto str = [](const char* s) { return std::string(s != nullptr ? s : "NULL"); };
    auto num = [](int64_t v) { return std::to_string(v); };
    // The ScanDateNumber rows tell two failures apart: 0 for an impossible date or hour, 1 for a
    // wrong length or a non-digit. In the 14-digit row, 12:34:56 adds 43200 + 2040 + 56 = 45296
    // seconds.
    struct Row {
        const char* name;
        std::string got;
        std::string want;
    } rows[] = {
        {"FormatParse v on a holiday", Letter('v', christmas), "Christmas Day"},
        {"FormatParse v on Thanksgiving", Letter('v', thanksgiving), "Thanksgiving Day"},
        {"FormatParse v on a plain day", Letter('v', plain), "Thursday"},
        {"FormatParse an unknown letter", Letter('q', plain), "-1"},
        {"Print2 in EST", Formatted(Clock_Print2, 128, "%Y-%m-%d %H:%M %a %b %%", christmas, 5, 0),
         "2024-12-25 07:00 Wed Dec %"},
        {"Print2 with daylight", Formatted(Clock_Print2, 128, "%H", christmas, 5, 1), "08"},
        {"Print2 without room", Formatted(Clock_Print2, 5, "%Y-%m", christmas, 0, 0), "-1"},
        {"Print in EST with US summer time", estJuly, "08:00 July"},
        {"IsDaylightSaving2 in July", num(Clock_IsDaylightSaving2(july)), "1"},
        {"IsDaylightSaving2 at Christmas", num(Clock_IsDaylightSaving2(christmas)), "0"},
        {"IsDaylightSaving2 at 01:30 of the switch day", num(Clock_IsDaylightSaving2(march10 + 5400)), "0"},
        {"IsDaylightSaving2 at 03:00 of the switch day", num(Clock_IsDaylightSaving2(march10 + 10800)), "1"},
        {"Clicks", num(Clock_Clicks() >= 0.0), "1"},
        {"Seconds from the wall clock", seconds, num((int64_t)(FakeClock::wallMS / 1000))},
        {"Seconds overridden", overridden, "12345"},
        {"PrintZone2 PDT", str(Clock_PrintZone2(8, 1)), "PDT"},
        {"PrintZone2 UTC", str(Clock_PrintZone2(0, 0)), "UTC"},
        {"PrintZone2 unknown", str(Clock_PrintZone2(3, 0)), "NULL"},
        {"ScanZone2 CST", scanned, "0 6 0"},
        {"ScanZone2 unknown", num(Clock_ScanZone2("CET", &zone, &dst)), "-1"},
        {"ScanMonth name", num(Clock_ScanMonth("SEPTEMBER")), "9"},
        {"ScanMonth abbreviation", num(Clock_ScanMonth("SEP")), "9"},
        {"ScanMonth not upper case", num(Clock_ScanMonth("Sep")), "-1"},
        {"ScanMonth other", num(Clock_ScanMonth("SEPT")), "-1"},
        {"PrintMonth3", str(Clock_PrintMonth3(2)), "Feb"},
        {"PrintMonth", str(Clock_PrintMonth(12)), "December"},
        {"PrintMonth out of range", str(Clock_PrintMonth(13)), ""},
        {"ScanDate leap day", num(Clock_ScanDate(2000, 2, 29)), "951782400"},
        {"ScanDate invalid", num(Clock_ScanDate(1900, 2, 29)), "0"},
        {"ScanDate before 1970", num(Clock_ScanDate(1969, 12, 31)), "-86400"},
        {"ScanDateNumber year", num(Clock_ScanDateNumber("2000")), "946684800"},
        {"ScanDateNumber month", num(Clock_ScanDateNumber("200002")), "949363200"},
        {"ScanDateNumber 14 digits", num(Clock_ScanDateNumber("20000229123456")), num(951782400 + 45296)},
        {"ScanDateNumber invalid date", num(Clock_ScanDateNumber("20000230")), "0"},
        {"ScanDateNumber invalid hour", num(Clock_ScanDateNumber("2000022925")), "0"},
        {"ScanDateNumber odd length", num(Clock_ScanDateNumber("20000")), "1"},
        {"ScanDateNumber not digits", num(Clock_ScanDateNumber("2000a2")), "1"},
        {"GetIndexFromStr found", num(GetIndexFromStr("bb", list)), "1"},
        {"GetIndexFromStr absent", num(GetIndexFromStr("d", list)), "-1"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.name;
    // The rows are checked with EXPECT rather than ASSERT, so a mismatch does not skip this
    // removal.
    FakeClock::Remove();
}

} // namespace
