// The Solar block on the FakeClock's wall clock: today's and the next
// sunset and sunrise, the seconds to them, and the night and day flags with
// their own offsets, through the block test rig.
#include "logics/support/clock.h"
#include "logics/support/solar.h"
#include "support/LogicsRig.h"
#include "support/PinnedZone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

const double kJune21 = 1718928000; // 2024-06-21 00:00:00 UTC
const double kDec21 = 1734739200;  // 2024-12-21 00:00:00 UTC

// The event of a UTC day as epoch seconds, from the module the block uses; -1 without.
double Event(double midnight, double lat, double lon, int flag)
{
    int y, m, d, hh, mm, ss;
    Clock_PrintDate(midnight, &y, &m, &d, &hh, &mm, &ss);
    if (sunTime(y, m, d, lat, lon, flag, &hh, &mm, &ss) != 0)
        return -1;
    return midnight + hh * 3600 + mm * 60 + ss;
}

class LogicsSolarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = FakeClock::wallMS;
        Clock_ResetTimeZone();
    }
    void TearDown() override
    {
        FakeClock::wallMS = saved_;
        Clock_ResetTimeZone();
    }
    static void SetWall(double seconds) { FakeClock::wallMS = (uint64_t)(seconds * 1000); }

    PinnedZone zone_{kPinnedZoneCET}; // the block works in UTC whatever the zone
    uint64_t saved_ = 0;
};

TEST_F(LogicsSolarTest, PolarDayGivesMinusOneEverywhere)
{
    SetWall(kJune21 + 43200);
    LogicsRig rig({{1, 609, R"({"Latitude": 80, "Longitude": 18})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_NE(rig.log.find("Loaded block type #609"), std::string::npos);
    rig.Step(1.0, -1); // not a pulse: nothing yet
    EXPECT_EQ(rig.Dec(1, "SystemTime"), 0);
    rig.Step(1.5, 1);
    EXPECT_EQ(rig.Dec(1, "SystemTime"), kJune21 + 43200);
    for (const char* out : {"TodaysSunset", "NextSunset", "TimeToNextSunset", "TodaysSunrise", "NextSunrise",
                            "TimeToNextSunrise"})
        EXPECT_EQ(rig.Dec(1, out), -1.0) << out;
    EXPECT_EQ(rig.Bool(1, "IsNight"), 0);
    EXPECT_EQ(rig.Bool(1, "IsDay"), 1);
    // Polar night in December.
    SetWall(kDec21 + 43200);
    rig.Step(2.5, 2);
    EXPECT_EQ(rig.Dec(1, "TodaysSunrise"), -1.0);
    EXPECT_EQ(rig.Bool(1, "IsNight"), 1);
    EXPECT_EQ(rig.Bool(1, "IsDay"), 0);
}

TEST_F(LogicsSolarTest, AfterTodaysSunsetTheNextIsTomorrows)
{
    const double lat = 59.33;
    const double lon = 18.07;
    const double now = kJune21 + 21 * 3600; // 21:00 UTC, after the sunset at about 20:08
    SetWall(now);
    LogicsRig rig({{1, 609, R"({"Latitude": 59.33, "Longitude": 18.07})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    rig.Step(1.0, 1);
    double todaysSunset = Event(kJune21, lat, lon, 0);
    double tomorrowsSunset = Event(kJune21 + 86400, lat, lon, 0);
    ASSERT_GT(todaysSunset, kJune21 + 20 * 3600);
    EXPECT_EQ(rig.Dec(1, "TodaysSunset"), todaysSunset);
    EXPECT_EQ(rig.Dec(1, "NextSunset"), tomorrowsSunset);
    EXPECT_GT(tomorrowsSunset, kJune21 + 86400);
    EXPECT_EQ(rig.Dec(1, "TimeToNextSunset"), tomorrowsSunset - now);
    EXPECT_GT(rig.Dec(1, "TimeToNextSunset"), 0);
    EXPECT_EQ(rig.Dec(1, "TodaysSunrise"), Event(kJune21, lat, lon, 1));
    EXPECT_EQ(rig.Dec(1, "NextSunrise"), Event(kJune21 + 86400, lat, lon, 1));
    EXPECT_EQ(rig.Bool(1, "IsNight"), 1);
    EXPECT_EQ(rig.Bool(1, "IsDay"), 0);
    // Before today's sunset the next one is today's.
    SetWall(kJune21 + 12 * 3600);
    rig.Step(2.0, 2);
    EXPECT_EQ(rig.Dec(1, "NextSunset"), todaysSunset);
    EXPECT_EQ(rig.Dec(1, "TimeToNextSunset"), todaysSunset - (kJune21 + 12 * 3600));
    EXPECT_EQ(rig.Bool(1, "IsNight"), 0);
    EXPECT_EQ(rig.Bool(1, "IsDay"), 1);
}

TEST_F(LogicsSolarTest, DistinctNightAndDayOffsets)
{
    // 20:00 UTC, some minutes before the sunset: 30 minutes later is night,
    // so with a night offset of 1800 s both flags are true at once.
    SetWall(kJune21 + 20 * 3600);
    LogicsRig rig({{1, 609, R"({"Latitude": 59.33, "Longitude": 18.07, "IsNightOffset": 1800, "IsDayOffset": 0})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    rig.Step(1.0, 1);
    EXPECT_EQ(rig.Bool(1, "IsNight"), 1);
    EXPECT_EQ(rig.Bool(1, "IsDay"), 1);
    // Connected offsets replace the constants; NaN ones are not taken.
    ASSERT_EQ(rig.FeedDec(1, "IsNightOffset", 0), 0);
    ASSERT_EQ(rig.FeedDec(1, "IsDayOffset", 1800), 0);
    rig.Step(2.0, 2);
    EXPECT_EQ(rig.Bool(1, "IsNight"), 0);
    EXPECT_EQ(rig.Bool(1, "IsDay"), 0);
    rig.SetDec(1, "IsNightOffset", NAN);
    rig.SetDec(1, "IsDayOffset", INFINITY);
    rig.Step(3.0, 3);
    EXPECT_EQ(rig.Bool(1, "IsNight"), 0);
    EXPECT_EQ(rig.Bool(1, "IsDay"), 0);
}

TEST_F(LogicsSolarTest, ConnectedTimeAndPosition)
{
    const double now = kJune21 + 12 * 3600;
    SetWall(now);
    LogicsRig rig({{1, 609}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Time", kDec21 + 43200), 0);
    ASSERT_EQ(rig.FeedDec(1, "Latitude", 59.33), 0);
    ASSERT_EQ(rig.FeedDec(1, "Longitude", 18.07), 0);
    rig.Step(1.0, 1);
    // "Todays" follows the date of Time, "Next" compares with the wall clock.
    double decSunset = Event(kDec21, 59.33, 18.07, 0);
    EXPECT_EQ(rig.Dec(1, "SystemTime"), now);
    EXPECT_EQ(rig.Dec(1, "TodaysSunset"), decSunset);
    EXPECT_EQ(rig.Dec(1, "NextSunset"), decSunset);
    EXPECT_EQ(rig.Dec(1, "TimeToNextSunset"), decSunset - now);
    EXPECT_EQ(rig.Bool(1, "IsNight"), 0); // December noon at Stockholm: day
    // A NaN or infinite Time counts as unconnected; a NaN position is not taken.
    rig.SetDec(1, "Time", NAN);
    rig.SetDec(1, "Latitude", NAN);
    rig.SetDec(1, "Longitude", INFINITY);
    rig.Step(2.0, 2);
    EXPECT_EQ(rig.Dec(1, "TodaysSunset"), Event(kJune21, 59.33, 18.07, 0));
    EXPECT_EQ(rig.Dec(1, "NextSunset"), Event(kJune21, 59.33, 18.07, 0));
    // Unconnected position: the constants' 0, 0.
    LogicsRig equator({{1, 609}}, {});
    ASSERT_EQ(equator.Build(), 0);
    equator.Step(1.0, 1);
    EXPECT_EQ(equator.Dec(1, "TodaysSunrise"), Event(kJune21, 0, 0, 1));
}

// The last day with a sunset before the midnight sun: after that sunset the
// next UTC day has none, so NextSunset and TimeToNextSunset keep their values.
TEST_F(LogicsSolarTest, NoSunsetTomorrowKeepsTheNextValues)
{
    const double lat = 69.7;
    const double lon = 18.9;
    double day = 1714521600; // 2024-05-01
    while (!(Event(day, lat, lon, 0) > 0 && Event(day + 86400, lat, lon, 0) < 0))
        day += 86400;
    ASSERT_LT(day, 1717200000); // found in May
    SetWall(day + 12 * 3600);
    LogicsRig rig({{1, 609, R"({"Latitude": 69.7, "Longitude": 18.9})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    rig.Step(1.0, 1);
    double sunset = Event(day, lat, lon, 0);
    EXPECT_EQ(rig.Dec(1, "NextSunset"), sunset);
    SetWall(day + 86399);
    rig.Step(2.0, 2);
    EXPECT_EQ(rig.Dec(1, "TodaysSunset"), sunset);
    EXPECT_EQ(rig.Dec(1, "NextSunset"), sunset);
    EXPECT_EQ(rig.Dec(1, "TimeToNextSunset"), sunset - (day + 12 * 3600));
    SetWall(day + 86400 + 3600);
    rig.Step(3.0, 3);
    EXPECT_EQ(rig.Dec(1, "TodaysSunset"), -1.0);
    EXPECT_EQ(rig.Dec(1, "NextSunset"), -1.0);
}

// One program of all nineteen types of the shaping, time, text and sun
// families loads each with "Loaded" and runs.
TEST(LogicsSolarProgram, AllNineteenTypesLoad)
{
    const uint32_t types[] = {706, 709, 710, 712, 713, 714, 603, 604, 607, 611, 612, 613, 615, 501, 503, 504, 505, 506, 609};
    std::vector<RigBlock> blocks = {{1, 708, R"({"Value": "3.5"})"}};
    uint32_t id = 2;
    for (uint32_t type : types)
        blocks.push_back({id++, type, type == 710 ? R"({"Curve": "0>0;10>100"})" : ""});
    LogicsRig rig(blocks, {{3, "DEC", "Input", 1, "Decimal"}, {4, "DEC", "Input", 3, "Output"},
                           {16, "DEC", "Decimal", 1, "Decimal"}, {20, "DEC", "Time", 8, "Time"}});
    ASSERT_EQ(rig.Build(), 0);
    for (uint32_t type : types)
        EXPECT_NE(rig.log.find("Loaded block type #" + std::to_string(type) + " "), std::string::npos) << type;
    EXPECT_EQ(rig.log.find("Failed"), std::string::npos) << rig.log;
    rig.Run(1.0, 5.0, 0.25);
    EXPECT_EQ(rig.Dec(4, "Output"), 35); // 3.5 through the Damper's first second, scaled by 10
    EXPECT_EQ(rig.Str(16, "String"), "3.5000");
}

} // namespace
