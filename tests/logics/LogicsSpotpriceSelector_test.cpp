// The SpotpriceSelector block on the rig, prices stored through the service.
#include "logics/LogicsSpotpriceSelector.h"

#include "core/VornCore.h"
#include "services/Spotprice.h"
#include "support/LogicsRig.h"
#include "support/SpotpriceFiles.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using spotfiles::Local;

// Runs the selector block against price curves whose cheapest quarters are known, then calls its
// sorting function directly on a small array. The block tests set the wall clock, build a rig,
// store one local day's prices and step; the resulting map has one character per quarter, 1 for
// selected, 0 for not selected and ? for no price. Output and the on and off times are checked
// against the same clock, so moving it between steps changes the expected values without storing
// new prices.
constexpr uint32_t kSelector = 1403;

class SelectorBlock : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so no local time is computed in
    // the wrong zone.
    void SetUp() override { ASSERT_EQ(VornCore_SetTimezone(spotfiles::kZone, strlen(spotfiles::kZone)), 0); }
    // Takes the day's length from the service instead of assuming 24 hours, so the curve function
    // gets the real number of 900000 ms quarters. The count is returned for the caller to check.
    static size_t Store(LogicsRig& rig, int y, int m, int d, std::vector<double> (*prices)(size_t))
    {
        uint64_t day = Local(y, m, d, 0, 0);
        uint64_t start = 0, end = 0;
        Spotprice_LocalDay(day, &start, &end);
        size_t n = (size_t)((end - start) / 900000);
        std::string file = spotfiles::File(start, prices(n));
        rig.Capture([&] { Spotprice_ApplyFile(g_Spotprice, file.data(), file.size(), start, end); });
        return n;
    }
    // The clock counts milliseconds while the block's times are in seconds; the integer division
    // drops any fraction first.
    static double Seconds(uint64_t ms) { return (double)(ms / 1000); }
};

// Quarters 10 and 20 cheapest at the same price; the rest rise.
std::vector<double> TwoCheapest(size_t n)
{
    std::vector<double> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(i == 10 || i == 20 ? 1 : 100 + (double)i);
    return v;
}
// The day's last quarter is the cheapest.
std::vector<double> LastCheapest(size_t n)
{
    std::vector<double> v;
    // Prices fall from 200 by one per quarter, so even on a 100-quarter day the last but one costs
    // 102, well above the final 1.
    for (size_t i = 0; i < n; i++)
        v.push_back(i + 1 == n ? 1 : 200 - (double)i);
    return v;
}

TEST_F(SelectorBlock, EqualCheapestQuartersTheEarlierWinsAndOutputFollowsTheQuarter)
{
    // Quarter 10 starts 150 minutes after midnight, at 02:30. The clock stands 60 s into it, which
    // leaves 900 - 60 = 840 s until off.
    uint64_t q10 = Local(2025, 11, 5, 2, 30);
    FakeClock::wallMS = q10 + 60000;
    LogicsRig rig({{1, kSelector, R"({"Quarters": 1})"}}, {});
    ASSERT_EQ(rig.Build(), 0) << rig.log;
    Store(rig, 2025, 11, 5, TwoCheapest);
    rig.Step(1.0, 0);
    std::string map = rig.Str(1, "MapToday");
    ASSERT_EQ(map.size(), 96u);
    EXPECT_EQ(std::count(map.begin(), map.end(), '1'), 1);
    EXPECT_EQ(map[10], '1') << map;
    EXPECT_EQ(rig.Str(1, "MapTomorrow"), std::string(96, '?'));
    EXPECT_EQ(rig.Bool(1, "Output"), 1);
    EXPECT_EQ(rig.Dec(1, "TimeToNextOn"), 0.0);
    EXPECT_EQ(rig.Dec(1, "NextOff"), Seconds(q10 + 900000));
    EXPECT_EQ(rig.Dec(1, "TimeToNextOff"), 840.0);
    EXPECT_EQ(rig.Bool(1, "Error"), 0);
    // One quarter later: off, and no selection left today or tomorrow.
    FakeClock::wallMS += 900000;
    // The clock is now in quarter 11. Quarter 20 costs the same as quarter 10, but the single
    // selection is already used, so no next on time remains.
    rig.Step(2.0, 1);
    EXPECT_EQ(rig.Bool(1, "Output"), 0);
    EXPECT_EQ(rig.Dec(1, "NextOn"), -1.0);
    EXPECT_EQ(rig.Dec(1, "TimeToNextOn"), -1.0);
}

TEST_F(SelectorBlock, QuartersAreHeldWithinTheDayAndZeroSelectsNothing)
{
    FakeClock::wallMS = Local(2025, 11, 5, 12, 0);
    LogicsRig rig({{1, kSelector}}, {});
    ASSERT_EQ(rig.Build(), 0);
    Store(rig, 2025, 11, 5, TwoCheapest);
    // A count above the day's length is capped at 96, a fraction is cut so that 2.9 gives 2, and
    // negative or NaN counts select nothing.
    struct Case {
        double quarters;
        long selected;
    } cases[] = {{5, 5}, {200, 96}, {0, 0}, {-3, 0}, {NAN, 0}, {2.9, 2}};
    rig.FeedDec(1, "Quarters", 5);
    double now = 1.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quarters);
        rig.SetDec(1, "Quarters", c.quarters);
        rig.Step(now, (int)now);
        now += 1;
        std::string map = rig.Str(1, "MapToday");
        EXPECT_EQ(std::count(map.begin(), map.end(), '1'), c.selected) << map;
        if (c.selected == 0) {
            EXPECT_EQ(rig.Bool(1, "Output"), 0);
            EXPECT_EQ(rig.Dec(1, "NextOn"), -1.0);
        }
    }
}

TEST_F(SelectorBlock, DaylightSavingDaysSelectTheirOwnQuarters)
{
    struct Case {
        int month, day;
        size_t quarters;
    } cases[] = {{3, 29, 92}, {10, 25, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quarters);
        uint64_t start = Local(2026, c.month, c.day, 0, 0);
        // Counted in elapsed quarters from midnight: 91 on the short day and 99 on the long one
        // both reach 23:45 local.
        uint64_t last = start + (c.quarters - 1) * 900000ull; // 23:45 local
        FakeClock::wallMS = last + 120000;
        LogicsRig rig({{1, kSelector, R"({"Quarters": 1})"}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(Store(rig, 2026, c.month, c.day, LastCheapest), c.quarters);
        rig.Step(1.0, 0);
        std::string map = rig.Str(1, "MapToday");
        ASSERT_EQ(map.size(), c.quarters);
        EXPECT_EQ(map.back(), '1') << map;
        EXPECT_EQ(map.find('?'), std::string::npos);
        EXPECT_EQ(rig.Bool(1, "Output"), 1) << "the day's last quarter, found from the first slot";
        EXPECT_EQ(rig.Dec(1, "NextOff"), Seconds(last + 900000)) << "tomorrow's first, unpriced";
        // One hour earlier in the same day: not yet on.
        FakeClock::wallMS = last - 3600000;
        rig.Step(2.0, 1);
        EXPECT_EQ(rig.Bool(1, "Output"), 0);
        EXPECT_EQ(rig.Dec(1, "NextOn"), Seconds(last));
        EXPECT_EQ(rig.Dec(1, "TimeToNextOn"), 3600.0);
    }
}

TEST(SelectorSort, TiesGoToTheEarlierSlotAndPricelessNeverSelected)
{
    SpotpriceValue v[6] = {};
    const float prices[6] = {3, 1, 0, 1, 2, 0};
    for (int i = 0; i < 6; i++) {
        v[i].price = prices[i];
        v[i].start.epoch = 1000000ull + (uint64_t)i * 900000u;
        // The priceless slots keep a price of 0, lower than the real ones, so only the flag keeps
        // them from being chosen first.
        v[i].flags = i == 2 || i == 5 ? 0 : SPOTPRICE_FLAG_PRICE;
    }
    char map[8];
    Logics_SpotpriceSelector_SortSetOutput(v, 6, 1, map);
    EXPECT_STREQ(map, "01?00?");
    // Five are asked for but only four slots have a price, so those four are selected and the
    // other two stay ?.
    Logics_SpotpriceSelector_SortSetOutput(v, 6, 5, map);
    EXPECT_STREQ(map, "11?11?");
}

} // namespace
