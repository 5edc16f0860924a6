// The sun-position module against the Part's examples and against an
// independent reference: tests/logics/data/sun_reference.csv, written by
// tests/logics/data/noaa_sun.py from NOAA's solar equations (the test reads
// only the CSV). Event times agree within 60 s on every row; the rows of
// polar day and night give sunTime's codes.
#include "logics/support/clock.h"
#include "logics/support/solar.h"
#include "support/FakeClock.h"
#include "support/PinnedZone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The process zone for a case, with the cached offset computed again.
class SolarZone {
public:
    // The zone member is built before this body runs, so the cached offset is dropped only once
    // the new zone is in force.
    explicit SolarZone(const char* zone) : zone_(zone) { Clock_ResetTimeZone(); }
    ~SolarZone() { Clock_ResetTimeZone(); }

private:
    PinnedZone zone_;
};

// One sunTime result: code is the return value, and the other fields hold a UT time of day when
// code is 0. For the polar codes the tests expect all three to add up to 0.
struct Hms {
    int code;
    int hour;
    int minute;
    int second;
};

Hms Sun(int y, int m, int d, double lat, double lon, int flag)
{
    // Zeroed first, so an output that sunTime leaves unwritten reads as 0 and not as stack
    // garbage. The polar rows depend on that.
    Hms r{};
    r.code = sunTime(y, m, d, lat, lon, flag, &r.hour, &r.minute, &r.second);
    return r;
}

TEST(SolarSunTime, ThePartsExamples)
{
    FakeClock::Install();
    struct Case {
        const char* name;
        int y, m, d;
        double lat, lon;
        int flag;
        // 0 means the event has a time, 1 the sun is down all day, 2 it is up all day. Minutes are
        // compared for code 0 alone.
        int code;
        int minutes; // UT minutes of the day, about (±2)
    } cases[] = {
        {"Stockholm midsummer sunrise", 2024, 6, 21, 59.33, 18.07, 1, 0, 1 * 60 + 31},
        {"Stockholm midsummer sunset", 2024, 6, 21, 59.33, 18.07, 0, 0, 20 * 60 + 8},
        {"80 N midsummer: up all day", 2024, 6, 21, 80, 18.07, 1, 2, 0},
        {"80 N midsummer sunset: up all day", 2024, 6, 21, 80, 18.07, 0, 2, 0},
        {"80 N midwinter: down all day", 2024, 12, 21, 80, 18.07, 1, 1, 0},
        {"80 N midwinter sunset", 2024, 12, 21, 80, 18.07, 0, 1, 0},
        {"35 N 170 E: the UT sunrise after the UT sunset", 2024, 6, 21, 35, 170, 1, 0, 17 * 60 + 27},
        {"35 N 170 E sunset", 2024, 6, 21, 35, 170, 0, 0, 7 * 60 + 57},
    };
    // The whole table runs under every zone because sunTime answers in UT and must not lean on the
    // process zone. POSIX zone strings reverse the sign, so "<+14>-14" lies 14 hours ahead of UTC.
    for (const char* zone : {"UTC0", kPinnedZoneCET, "EST5EDT,M3.2.0,M11.1.0", "<+14>-14"}) {
        SolarZone pinned(zone);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.name);
            Hms r = Sun(c.y, c.m, c.d, c.lat, c.lon, c.flag);
            EXPECT_EQ(r.code, c.code);
            // Seconds are left out of the comparison. A midsummer sunrise expected at 1 * 60 + 31
            // = 91 passes for results from 01:29 to 01:33.
            if (c.code == 0)
                EXPECT_NEAR(r.hour * 60 + r.minute, c.minutes, 2) << r.hour << ":" << r.minute;
            else
                EXPECT_EQ(r.hour + r.minute + r.second, 0);
        }
    }
    FakeClock::Remove();
}

// At 170 E the UT sunset (07:57) comes before the UT sunrise (17:27), so the UTC day holds two
// pieces of daylight with the night between them. A plain test for "after sunrise and before
// sunset" would call 00:01 night. The 80 N rows have no event at all and must be decided from the
// polar code.
TEST(SolarIsNightPeriod, DaysThatSpanMidnightAndPolarDays)
{
    FakeClock::Install();
    SolarZone pinned("UTC0");
    const double june21 = 1718928000; // 2024-06-21 00:00:00 UTC
    const double dec21 = 1734739200;  // 2024-12-21 00:00:00 UTC
    struct Case {
        const char* name;
        double t;
        double lat, lon;
        int night;
    } cases[] = {
        {"35 N 170 E at 00:01 UTC", june21 + 60, 35, 170, 0},
        {"35 N 170 E at 23:59 UTC", june21 + 86340, 35, 170, 0},
        {"35 N 170 E at 12:00 UTC (local night)", june21 + 43200, 35, 170, 1},
        {"Stockholm at 00:30 UTC", june21 + 1800, 59.33, 18.07, 1},
        {"Stockholm at 12:00 UTC", june21 + 43200, 59.33, 18.07, 0},
        {"Stockholm at 21:00 UTC", june21 + 75600, 59.33, 18.07, 1},
        {"80 N midsummer midnight", june21, 80, 18, 0},
        {"80 N midwinter noon", dec21 + 43200, 80, 18, 1},
        {"equator at 06:30 UTC", june21 + 23400, 0, 0, 0},
        {"equator at 05:30 UTC", june21 + 19800, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isNightPeriod(c.t, c.lat, c.lon), c.night);
    }
    FakeClock::Remove();
}

TEST(SolarAbsTime, ZonesAndAngles)
{
    FakeClock::Install();
    // AbsTime reads its arguments as UTC, so one expected number has to hold in every zone, those
    // with summer time included.
    for (const char* zone : {"UTC0", kPinnedZoneCET, "EST5EDT,M3.2.0,M11.1.0", "<-12>12", "<+14>-14"}) {
        SCOPED_TRACE(zone);
        SolarZone pinned(zone);
        EXPECT_EQ(AbsTime(2000, 1, 1, 12, 0), 946728000);
        EXPECT_EQ(AbsTime(2024, 6, 21, 23, 59), 1718928000 + 86340); // in summer time too
        EXPECT_EQ(AbsTime(1970, 1, 1, 0, 0), 0);
    }
    EXPECT_DOUBLE_EQ(radian(180), 3.141592653589793);
    EXPECT_DOUBLE_EQ(degree(3.141592653589793 / 2), 90);
    // CalcTime's codes: 0.0 the sun stays down, 180.0 it stays up.
    double T = (AbsTime(2024, 6, 21, 12, 0) - 946728000) / 3155673600.0;
    // The two codes are exact marker values and not computed results, hence the exact comparison
    // of doubles. Changing the sign of the latitude turns the June polar day into polar night.
    EXPECT_EQ(CalcTime(T, 80, 0, 1, 12), 180.0);
    EXPECT_EQ(CalcTime(T, -80, 0, 1, 12), 0.0);
    double hours = -1;
    // RiseSet numbers the polar cases the other way round from sunTime: here 1 is up and 2 is
    // down, while sunTime gives 2 for up and 1 for down. Code that passes one on as the other has
    // to swap them.
    EXPECT_EQ(RiseSet(2024, 6, 21, 80, 0, &hours, 1, 0), 1); // RiseSet: 1 up
    EXPECT_EQ(RiseSet(2024, 6, 21, -80, 0, &hours, 1, 0), 2);
    EXPECT_EQ(RiseSet(2024, 6, 21, 59.33, 18.07, &hours, 0, 0), 0);
    // The result is in decimal hours: 20 + 8/60 is about 20.133, with two minutes (0.033) of
    // tolerance, matching the Stockholm sunset row above.
    EXPECT_NEAR(hours, 20 + 8 / 60.0, 2 / 60.0);
    FakeClock::Remove();
}

struct ReferenceRow {
    double lat, lon;
    int y, m, d;
    int flag;
    int code;
    // Expected UT seconds of the day, or -1 when the row has no eighth field.
    double seconds;
    std::string text;
};

// An unset variable or a file that can't be opened gives an empty list and no error here. The
// caller's check on the row count is what reports it.
std::vector<ReferenceRow> ReadReference()
{
    std::vector<ReferenceRow> rows;
    const char* source = getenv("VORN_SOURCE_DIR");
    if (source == nullptr)
        return rows;
    std::ifstream in(std::string(source) + "/tests/logics/data/sun_reference.csv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        ReferenceRow r{};
        char kind[8] = {0};
        double seconds = -1;
        // A row such as "59.33,18.07,2024-06-21,rise,0,5460" fills eight fields. A polar row may
        // stop after the code and gives seven. Fewer means a blank or broken line, which is
        // skipped. The width 7 leaves room in kind for the terminator.
        int n = sscanf(line.c_str(), "%lf,%lf,%d-%d-%d,%7[a-z],%d,%lf", &r.lat, &r.lon, &r.y, &r.m, &r.d, kind, &r.code,
                       &seconds);
        if (n < 7)
            continue;
        r.flag = std::string(kind) == "rise" ? 1 : 0;
        r.seconds = seconds;
        r.text = line;
        rows.push_back(r);
    }
    return rows;
}

TEST(SolarSunTime, AgreesWithTheNOAAReference)
{
    FakeClock::Install();
    SolarZone pinned("UTC0");
    std::vector<ReferenceRow> rows = ReadReference();
    ASSERT_GT(rows.size(), 4000u) << "tests/logics/data/sun_reference.csv not found below VORN_SOURCE_DIR";
    int timed = 0;
    int polar = 0;
    double worst = 0;
    for (const ReferenceRow& r : rows) {
        Hms got = Sun(r.y, r.m, r.d, r.lat, r.lon, r.flag);
        // Fatal, because a wrong code leaves no time that could be compared.
        ASSERT_EQ(got.code, r.code) << r.text;
        if (r.code != 0) {
            polar++;
            continue;
        }
        timed++;
        double s = got.hour * 3600.0 + got.minute * 60.0 + got.second;
        // A plain difference with no wrap at midnight: 23:59:50 against 00:00:10 counts as 86380 s
        // and fails, so both sides must put an event on the same side of midnight.
        double diff = fabs(s - r.seconds);
        worst = fmax(worst, diff);
        EXPECT_LE(diff, 60.0) << r.text << " gave " << got.hour << ":" << got.minute << ":" << got.second;
    }
    // These floors guard the data: a CSV that lost its polar or its timed rows would otherwise
    // pass the loop with nothing checked.
    EXPECT_GT(timed, 3500);
    EXPECT_GT(polar, 500);
    printf("sunTime against the reference: %d timed rows (worst %.0f s), %d polar rows\n", timed, worst, polar);
    FakeClock::Remove();
}

} // namespace
