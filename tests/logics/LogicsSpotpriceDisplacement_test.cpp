// The SpotpriceDisplacement block on the rig, prices stored through the service.
#include "logics/LogicsSpotpriceDisplacement.h"

#include "core/VornCore.h"
#include "services/Spotprice.h"
#include "support/LogicsRig.h"
#include "support/SpotpriceFiles.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using spotfiles::Local;

// Steps the block once per case at a local wall-clock time and compares its four outputs with the
// table. Each case builds its own rig, applies the same price curve to two days unless the hour is
// negative, then updates the service before the step reads it. With prices of 10, 60 and 110, the
// spread 110 - 10 = 100 appears as Higher at the lowest hour and as Lower at the highest.
TEST(SpotpriceDisplacementBlock, LowestHighestAndNoPrices)
{
    ASSERT_EQ(VornCore_SetTimezone(spotfiles::kZone, strlen(spotfiles::kZone)), 0);
    struct Case {
        int hour; // 10 lowest, 20 highest, -1 no prices at all
        double value, lower, higher;
        uint8_t error;
    } cases[] = {{10, 100, 0, 100, 0}, {20, -100, 100, 0, 0}, {15, 0, 0, 0, 0}, {-1, 0, 0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hour);
        FakeClock::wallMS = Local(2025, 11, 10, c.hour < 0 ? 12 : c.hour, 5);
        LogicsRig rig({{1, 1402}}, {});
        ASSERT_EQ(rig.Build(), 0) << rig.log;
        if (c.hour >= 0) {
            // 10 öre at 10:xx, 110 at 20:xx, 60 elsewhere; tomorrow not lower nor higher.
            std::vector<double> ore;
            // Integer division turns a quarter index into its hour: 40 to 43 give 10, and 80 to 83
            // give 20.
            for (int i = 0; i < 96; i++)
                ore.push_back(i / 4 == 10 ? 10 : i / 4 == 20 ? 110 : 60);
            for (int d : {10, 11}) {
                std::string file = spotfiles::File(Local(2025, 11, d, 0, 0), ore);
                rig.Capture([&] {
                    Spotprice_ApplyFile(g_Spotprice, file.data(), file.size(), Local(2025, 11, d, 0, 0),
                                        Local(2025, 11, d + 1, 0, 0));
                });
            }
        }
        rig.Capture([] { Spotprice_Update(g_Spotprice); });
        rig.Step(1.0, 0);
        EXPECT_FLOAT_EQ(rig.Dec(1, "Value"), c.value);
        EXPECT_FLOAT_EQ(rig.Dec(1, "Lower"), c.lower);
        EXPECT_FLOAT_EQ(rig.Dec(1, "Higher"), c.higher);
        EXPECT_EQ(rig.Bool(1, "Error"), c.error);
    }
}

} // namespace
