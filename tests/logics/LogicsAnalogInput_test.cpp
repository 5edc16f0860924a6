// The sensor conversions of the analog-input block, checked against the
// standard curves computed here, not against the tables themselves.
#include "logics/LogicsAnalogInput.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// IEC 60751 Callendar-Van Dusen, R0 1000 Ω.
double PT1000Ohms(double t)
{
    // The C term counts only below 0 °C; from 0 °C up the curve is the plain quadratic. At 25 °C,
    // 1 + 0.0977075 - 0.0003609 gives 1097.35 Ω, which is a known point further down.
    const double A = 3.9083e-3, B = -5.775e-7, C = t < 0 ? -4.183e-12 : 0.0;
    return 1000.0 * (1.0 + A * t + B * t * t + C * (t - 100.0) * t * t * t);
}

// NI1000 with 5000 ppm/K (the LG curve).
double NI1000LGOhms(double t) { return 1000.0 * (1.0 + 4.427e-3 * t + 5.172e-6 * t * t + 5.585e-9 * t * t * t); }

TEST(LogicsAnalogInputTables, FollowTheStandardCurvesAndStrictlyIncrease)
{
    // Entry i belongs to i - 50 °C, so i = 50 is compared with 1000 Ω. Near 0 °C the curve rises
    // by about 3.9 Ω per kelvin, which makes 0.25 Ω worth about 0.06 K.
    for (size_t i = 0; i < LOGICS_PT1000_ENTRIES; i++) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(Logics_AnalogInput_PT1000_LookupTable[i], PT1000Ohms((double)i - 50.0), 0.25);
        // Entry 0 has no predecessor. A repeated or falling value would leave a resistance without
        // one clear temperature.
        if (i > 0) {
            EXPECT_GT(Logics_AnalogInput_PT1000_LookupTable[i], Logics_AnalogInput_PT1000_LookupTable[i - 1]);
        }
    }
    // This table moves in 5 K steps: i = 10 is 0 °C and i = 11 is 5 °C.
    for (size_t i = 0; i < LOGICS_NI1000LG_ENTRIES; i++) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(Logics_AnalogInput_NI_1000_LG_LookupTable[i], NI1000LGOhms(5.0 * (double)i - 50.0), 0.6);
        if (i > 0) {
            EXPECT_GT(Logics_AnalogInput_NI_1000_LG_LookupTable[i], Logics_AnalogInput_NI_1000_LG_LookupTable[i - 1]);
        }
    }
}

TEST(LogicsAnalogInputTables, LookupsInvertTheCurvesAcrossTheirRange)
{
    double worstPT = 0, worstNI = 0;
    // Samples lie about 0.056 K apart, so the values between table entries are tested too; k =
    // 3000 reaches the upper ends, 119 °C and 120 °C.
    for (int k = 0; k <= 3000; k++) {
        double t = -50.0 + 169.0 * k / 3000.0;
        worstPT = std::fmax(worstPT, std::fabs(Logics_AnalogInput_PT1000_Lookup((float)PT1000Ohms(t)) - t));
        t = -50.0 + 170.0 * k / 3000.0;
        worstNI = std::fmax(worstNI, std::fabs(Logics_AnalogInput_NI_1000_LG_Lookup((float)NI1000LGOhms(t)) - t));
    }
    EXPECT_LE(worstPT, 0.06);
    EXPECT_LE(worstNI, 0.15);
}

TEST(LogicsAnalogInputTables, KnownPointsAndClampsAtBothEnds)
{
    struct Case {
        float (*lookup)(float);
        float ohms;
        float celsius;
        // 0 demands the exact end value. The NI1000 row at 1011 Ω expects the straight line from
        // 1000 Ω at 0 °C to 1022 Ω at 5 °C, hence 2.5.
        float tolerance;
    } cases[] = {
        {Logics_AnalogInput_PT1000_Lookup, 1000.0f, 0.0f, 1e-4f},
        {Logics_AnalogInput_PT1000_Lookup, 1097.35f, 25.0f, 0.02f},
        {Logics_AnalogInput_PT1000_Lookup, 803.1f, -50.0f, 0},
        {Logics_AnalogInput_PT1000_Lookup, 700.0f, -50.0f, 0},
        {Logics_AnalogInput_PT1000_Lookup, -5.0f, -50.0f, 0},
        {Logics_AnalogInput_PT1000_Lookup, 1456.8f, 119.0f, 0},
        {Logics_AnalogInput_PT1000_Lookup, 2000.0f, 119.0f, 0},
        {Logics_AnalogInput_PT1000_Lookup, INFINITY, 119.0f, 0},
        {Logics_AnalogInput_NI_1000_LG_Lookup, 1000.0f, 0.0f, 1e-4f},
        {Logics_AnalogInput_NI_1000_LG_Lookup, 1011.0f, 2.5f, 1e-4f},
        {Logics_AnalogInput_NI_1000_LG_Lookup, 791.0f, -50.0f, 0},
        {Logics_AnalogInput_NI_1000_LG_Lookup, 100.0f, -50.0f, 0},
        {Logics_AnalogInput_NI_1000_LG_Lookup, 1615.0f, 120.0f, 0},
        {Logics_AnalogInput_NI_1000_LG_Lookup, 5000.0f, 120.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ohms);
        EXPECT_NEAR(c.lookup(c.ohms), c.celsius, c.tolerance);
    }
}

} // namespace
