// The Spotprice block on the rig, prices stored through the service.
#include "logics/LogicsSpotprice.h"

#include "core/VornCore.h"
#include "services/Spotprice.h"
#include "support/LogicsRig.h"
#include "support/SpotpriceFiles.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using spotfiles::Local;

// The block type number that the rigs below give their single block.
constexpr uint32_t kSpotprice = 1401;

// Pins the time zone for each test and supplies the price day that several of them share.
// StoreToday needs the service behind g_Spotprice, so the tests call it after rig.Build() has
// succeeded.
class SpotpriceBlock : public ::testing::Test {
protected:
    // Googletest skips the test body when an ASSERT in SetUp fails, so no price is checked under a
    // wrong zone.
    void SetUp() override { ASSERT_EQ(VornCore_SetTimezone(spotfiles::kZone, strlen(spotfiles::kZone)), 0); }
    // Today (2025-11-10) priced 50 + |quarter - 40| öre: lowest 50 at 10:00.
    static void StoreToday()
    {
        ASSERT_NE(g_Spotprice, nullptr);
        uint64_t day = Local(2025, 11, 10, 0, 0);
        std::vector<double> ore;
        // A day of 96 quarter hours. Quarter i starts i * 15 minutes after midnight, so quarter 40
        // is 10:00 at 50 öre, quarter 57 is 14:15 at 67 and quarter 95 is 23:45 at 105.
        for (int i = 0; i < 96; i++)
            ore.push_back(50 + abs(i - 40));
        std::string file = spotfiles::File(day, ore);
        CaptureStdout quiet;
        // The result must be the number of prices taken, 96. A failing ASSERT ends this helper but
        // not the test that called it.
        ASSERT_EQ(Spotprice_ApplyFile(g_Spotprice, file.data(), file.size(), day, Local(2025, 11, 11, 0, 0)), 96);
        Spotprice_Update(g_Spotprice);
    }
    // Local() counts in milliseconds, while the block's time ports carry seconds as doubles.
    static double Seconds(uint64_t ms) { return (double)(ms / 1000); }
};

TEST_F(SpotpriceBlock, TypesOfTheTable)
{
    const uint64_t now = Local(2025, 11, 10, 14, 20);
    // A time of 0 marks a row where the block reports no moment, and then TimeToPrice must be 0
    // too. A moment in the past counts negative: the minimum at 10:00, seen from 14:20, gives
    // -15600 s.
    struct Case {
        const char* constants;
        double typeInput; // < 0: unconnected
        double price;
        uint64_t time;
        uint8_t error;
    } cases[] = {
        {R"({"Type": 0})", -1, 67, 0, 0},                             // 14:15 is quarter 57
        {R"({"Type": 5})", -1, 50, Local(2025, 11, 10, 10, 0), 0},    // today's minimum
        {R"({"Type": 6})", -1, 77.5, 0, 0},                           // midpoint of 50 and 105 (quarter 95)
        {R"({"Type": 8})", -1, 105, Local(2025, 11, 10, 23, 45), 0}, // today's maximum
        {R"({"Type": 1})", -1, 66, Local(2025, 11, 10, 14, 0), 0},    // forward from 14:00
        {R"({"Type": 13})", -1, 50, Local(2025, 11, 10, 10, 0), 0},   // month
        {R"({"Type": 20})", -1, 0, 0, 1},                             // the constant 20 chooses nothing
        {R"({"Type": 5})", 20, 67, 0, 0},                             // an input of 20 reads 0
        {R"({"Type": 5})", NAN, 67, 0, 0},                            // NaN reads 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.constants) + " input " + std::to_string(c.typeInput));
        FakeClock::wallMS = now;
        LogicsRig rig({{1, kSpotprice, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0) << rig.log;
        StoreToday();
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // still fed; a negative value leaves Type on its constant.
        if (!(c.typeInput < 0))
            rig.FeedDec(1, "Type", c.typeInput);
        rig.Step(1.0, 0);
        EXPECT_FLOAT_EQ(rig.Dec(1, "Price"), c.price);
        EXPECT_EQ(rig.Dec(1, "Time"), Seconds(c.time));
        EXPECT_EQ(rig.Dec(1, "TimeToPrice"), c.time ? Seconds(c.time) - Seconds(now) : 0.0);
        EXPECT_EQ(rig.Bool(1, "Error"), c.error);
    }
}

TEST_F(SpotpriceBlock, NoPricesTodayIsAnErrorNotAPrice)
{
    for (int type : {5, 6, 7, 8}) {
        SCOPED_TRACE(type);
        FakeClock::wallMS = Local(2025, 11, 10, 14, 20);
        LogicsRig rig({{1, kSpotprice, "{\"Type\": " + std::to_string(type) + "}"}}, {});
        ASSERT_EQ(rig.Build(), 0);
        rig.Capture([] { Spotprice_Update(g_Spotprice); });
        // The clock stands on a day for which this test stores nothing. Price stays 0, which could
        // also be a real price, so Error is what tells the two apart.
        rig.Step(1.0, 0);
        EXPECT_EQ(rig.Dec(1, "Price"), 0.0);
        EXPECT_EQ(rig.Bool(1, "Error"), 1);
    }
}

TEST_F(SpotpriceBlock, ASpanIsCutToHoursAndComputedOnlyWhenTheyChange)
{
    FakeClock::wallMS = Local(2025, 11, 10, 12, 0);
    LogicsRig rig({{1, kSpotprice, R"({"Type": 1})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    StoreToday();
    // The span 13:20 to 17:40 becomes [13:00, 17:00). Prices rise after 10:00, so the lowest is in
    // its first quarter: 50 + |52 - 40| = 62.
    rig.FeedDec(1, "StartTime", Seconds(Local(2025, 11, 10, 13, 20)));
    rig.FeedDec(1, "EndTime", Seconds(Local(2025, 11, 10, 17, 40)));
    rig.Step(1.0, 0);
    EXPECT_FLOAT_EQ(rig.Dec(1, "Price"), 62); // 13:00, quarter 52
    EXPECT_EQ(rig.Dec(1, "Time"), Seconds(Local(2025, 11, 10, 13, 0)));
    // A lower price at 16:45 (inside [13:00, 17:00)) is not seen while the hours stay.
    std::string file = spotfiles::File(Local(2025, 11, 10, 16, 45), {1});
    rig.Capture([&] {
        Spotprice_ApplyFile(g_Spotprice, file.data(), file.size(), Local(2025, 11, 10, 0, 0), Local(2025, 11, 11, 0, 0));
    });
    // 13:55 still falls in hour 13, so the span keeps its hours and the price of 1 stored above
    // must not show yet.
    rig.SetDec(1, "StartTime", Seconds(Local(2025, 11, 10, 13, 55)));
    rig.Step(2.0, 1);
    EXPECT_FLOAT_EQ(rig.Dec(1, "Price"), 62);
    // 18:05 moves the end from hour 17 to hour 18. That change makes the block compute again, and
    // it now finds the 1 at 16:45.
    rig.SetDec(1, "EndTime", Seconds(Local(2025, 11, 10, 18, 5)));
    rig.Step(3.0, 2);
    EXPECT_FLOAT_EQ(rig.Dec(1, "Price"), 1);
    EXPECT_EQ(rig.Dec(1, "Time"), Seconds(Local(2025, 11, 10, 16, 45)));
    EXPECT_EQ(rig.Bool(1, "Error"), 0);
}

TEST_F(SpotpriceBlock, ASpanWithoutPricesOrWithoutOneAtItsStart)
{
    FakeClock::wallMS = Local(2025, 11, 10, 12, 0);
    LogicsRig rig({{1, kSpotprice, R"({"Type": 0})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    // The span lies two days after the clock's date, where nothing is priced at the first step.
    rig.FeedDec(1, "StartTime", Seconds(Local(2025, 11, 12, 13, 0)));
    rig.FeedDec(1, "EndTime", Seconds(Local(2025, 11, 12, 15, 0)));
    rig.Step(1.0, 0);
    EXPECT_EQ(rig.Bool(1, "Error"), 1);
    EXPECT_EQ(rig.Dec(1, "Price"), 0.0);
    // Only 14:00 priced: the span has statistics, but StartTime has no price.
    std::string file = spotfiles::File(Local(2025, 11, 12, 14, 0), {30});
    rig.Capture([&] {
        Spotprice_ApplyFile(g_Spotprice, file.data(), file.size(), Local(2025, 11, 12, 0, 0), Local(2025, 11, 13, 0, 0));
    });
    rig.Step(2.0, 1);
    EXPECT_EQ(rig.Bool(1, "Error"), 1);
    EXPECT_EQ(rig.Dec(1, "Price"), 0.0);
    // 14:10 is cut to 14:00, the one quarter with a price, so the block now gives 30 and clears
    // the error.
    rig.SetDec(1, "StartTime", Seconds(Local(2025, 11, 12, 14, 10)));
    rig.Step(3.0, 2);
    EXPECT_EQ(rig.Bool(1, "Error"), 0);
    EXPECT_FLOAT_EQ(rig.Dec(1, "Price"), 30);
}

} // namespace
