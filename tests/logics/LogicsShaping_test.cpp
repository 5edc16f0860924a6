// The signal shaping and counting blocks: PulseCounter, Damper,
// AnalogScaler, InstantaneousCounter, SineWave and AnalogFilter, driven
// through the block test rig (engine seconds passed in).
#include "foundation/LinkedList.h"
#include "logics/LogicsAnalogScaler.h"
#include "support/LogicsRig.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kKeep = -777.0; // a step that leaves the input as it is

std::string StoragePath(uint32_t id) { return std::string(LOGICS_STORAGE_FOLDER) + "/" + LogicsRig::Uuid(id) + ".json"; }

bool SameDouble(double a, double b, double tolerance = 1e-9)
{
    return (std::isnan(a) && std::isnan(b)) || a == b || fabs(a - b) <= tolerance;
}

TEST(LogicsShapingPulseCounter, CountsRisingEdgesAndResets)
{
    struct Step {
        uint8_t input;
        uint8_t reset;
        double output;
    };
    struct Case {
        const char* name;
        const char* constants;
        bool reset;
        std::vector<Step> steps;
    } cases[] = {
        {"Factor 0.5, AutoResetAt 2", R"({"Factor": 0.5, "AutoResetAt": 2})", false,
         {{1, 0, 0.5}, {1, 0, 0.5}, {0, 0, 0.5}, {1, 0, 1.0}, {0, 0, 1.0}, {1, 0, 1.5}, {0, 0, 1.5}, {1, 0, 0.0}, {0, 0, 0.0},
          {1, 0, 0.5}}},
        {"defaults: Factor 1, no auto reset", "", false, {{0, 0, 0}, {1, 0, 1}, {0, 0, 1}, {1, 0, 2}, {2, 0, 2}, {1, 0, 3}}}, // 2 is not true
        // Edges are not watched during Reset: after it the input compares with
        // the value last seen before it.
        {"Reset holds 0", "", true,
         {{1, 0, 1}, {0, 0, 1}, {1, 1, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 1}, {0, 0, 1}, {1, 0, 2}, {1, 1, 0}, {1, 0, 0}}},
        {"NaN and inf constants take the defaults", R"({"Factor": "nan", "AutoResetAt": "inf"})", false,
         {{1, 0, 1}, {0, 0, 1}, {1, 0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 706, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedBool(1, "Input", 0), 0);
        if (c.reset) {
            ASSERT_EQ(rig.FeedBool(1, "Reset", 0), 0);
        }
        double now = 1.0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(now);
            rig.SetBool(1, "Input", s.input);
            if (c.reset)
                rig.SetBool(1, "Reset", s.reset);
            rig.Step(now, -1);
            EXPECT_EQ(rig.Dec(1, "Output"), s.output);
            now += 1.0;
        }
    }
    // The creation log line, and an unconnected Input does nothing.
    LogicsRig rig({{1, 706, R"({"AutoResetAt": 2})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_NE(rig.log.find("_PulseCounter->m_AutoResetAt: 2.00\r\n"), std::string::npos);
    ASSERT_EQ(rig.FeedBool(1, "Reset", 0), 0);
    rig.Step(1.0, -1);
    EXPECT_EQ(rig.Dec(1, "Output"), 0);
}

TEST(LogicsShapingDamper, SlewRateTimelines)
{
    struct Step {
        double now;
        double input;
        uint8_t set;
        uint8_t pause;
        double span; // kKeep: as it is
        double output;
    };
    struct Case {
        const char* name;
        const char* constants;
        bool spanIn;
        std::vector<Step> steps;
    } cases[] = {
        {"Span 10, Time 5: 2 per second, no overshoot", R"({"Span": 10, "Time": 5})", false,
         {{1.0, 10, 0, 0, kKeep, 0}, // the first pass only records the time
          {2.0, 10, 0, 0, kKeep, 2}, {3.5, 10, 0, 0, kKeep, 5}, {6.0, 10, 0, 0, kKeep, 10}, {7.0, 10, 0, 0, kKeep, 10},
          {8.0, 3, 0, 0, kKeep, 8}, {12.0, 3, 0, 0, kKeep, 3}}},
        {"Set jumps at once, Pause holds and restarts the step", R"({"Span": 10, "Time": 5})", false,
         {{1.0, 0, 0, 0, kKeep, 0}, {2.0, 50, 1, 0, kKeep, 50}, {3.0, 0, 0, 1, kKeep, 50}, {9.0, 0, 0, 1, kKeep, 50},
          {10.0, 0, 0, 0, kKeep, 48}}},
        {"Time 0 follows the input", R"({"Span": 10, "Time": 0})", false,
         {{1.0, 7, 0, 0, kKeep, 0}, {1.1, 7, 0, 0, kKeep, 7}, {1.2, -3, 0, 0, kKeep, -3}}},
        {"Span 0 follows the input", R"({"Span": 0})", false, {{1.0, 7, 0, 0, kKeep, 0}, {1.1, 7, 0, 0, kKeep, 7}}},
        {"a negative Span steps by its magnitude", R"({"Span": -10, "Time": 5})", false,
         {{1.0, 10, 0, 0, kKeep, 0}, {2.0, 10, 0, 0, kKeep, 2}, {10.0, 10, 0, 0, kKeep, 10}, {11.0, 0, 0, 0, kKeep, 8}}},
        {"a negative Time steps by its magnitude", R"({"Span": 10, "Time": -5})", false,
         {{1.0, -10, 0, 0, kKeep, 0}, {2.0, -10, 0, 0, kKeep, -2}, {20.0, -10, 0, 0, kKeep, -10}}},
        {"a NaN Input acts as Pause, Set never copies it", R"({"Span": 10, "Time": 5})", false,
         {{1.0, 10, 0, 0, kKeep, 0}, {2.0, 10, 0, 0, kKeep, 2}, {3.0, NAN, 0, 0, kKeep, 2}, {9.0, NAN, 1, 0, kKeep, 2},
          {9.5, kInf, 0, 0, kKeep, 2}, {10.0, 10, 0, 0, kKeep, 3}}},
        {"a connected Span replaces the constant, a NaN one is not taken", R"({"Span": 10, "Time": 5})", true,
         {{1.0, 100, 0, 0, 20, 0}, {2.0, 100, 0, 0, 20, 4}, {3.0, 100, 0, 0, NAN, 8}, {4.0, 100, 0, 0, 0, 100}}},
        {"NaN constants take the defaults (1 per second)", R"({"Span": "nan", "Time": "-inf"})", false,
         {{1.0, 10, 0, 0, kKeep, 0}, {3.0, 10, 0, 0, kKeep, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 709, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedDec(1, "Input", 0), 0);
        ASSERT_EQ(rig.FeedBool(1, "Set", 0), 0);
        ASSERT_EQ(rig.FeedBool(1, "Pause", 0), 0);
        if (c.spanIn) {
            ASSERT_EQ(rig.FeedDec(1, "Span", 1), 0);
        }
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.now);
            rig.SetDec(1, "Input", s.input);
            rig.SetBool(1, "Set", s.set);
            rig.SetBool(1, "Pause", s.pause);
            if (c.spanIn && s.span != kKeep)
                rig.SetDec(1, "Span", s.span);
            rig.Step(s.now, -1);
            EXPECT_NEAR(rig.Dec(1, "Output"), s.output, 1e-9);
        }
    }
    // A connected Time replaces the constant; a NaN or infinite one is not taken.
    LogicsRig timed({{1, 709, R"({"Span": 10, "Time": 5})"}}, {});
    ASSERT_EQ(timed.Build(), 0);
    ASSERT_EQ(timed.FeedDec(1, "Input", 100), 0);
    ASSERT_EQ(timed.FeedDec(1, "Time", NAN), 0);
    timed.Step(1.0, -1);
    timed.Step(2.0, -1);
    EXPECT_NEAR(timed.Dec(1, "Output"), 2, 1e-9);
    timed.SetDec(1, "Time", 1);
    timed.Step(3.0, -1);
    EXPECT_NEAR(timed.Dec(1, "Output"), 12, 1e-9);
    timed.SetDec(1, "Time", -kInf);
    timed.Step(4.0, -1);
    EXPECT_NEAR(timed.Dec(1, "Output"), 22, 1e-9);
    // Input unconnected: nothing moves.
    LogicsRig rig({{1, 709}}, {});
    ASSERT_EQ(rig.Build(), 0);
    rig.Step(1.0, -1);
    rig.Step(5.0, -1);
    EXPECT_EQ(rig.Dec(1, "Output"), 0);
}

TEST(LogicsShapingAnalogScaler, CurvesAndSaturation)
{
    struct Case {
        const char* curve;
        double input;
        double output;
        uint8_t error;
        uint8_t high;
        uint8_t low;
    } cases[] = {
        {"0>0;10>100", 5, 50, 0, 0, 0},
        {"0>0;10>100", 15, 100, 0, 1, 0},
        {"0>0;10>100", -3, 0, 0, 0, 1},
        {"0>0;10>100", 0, 0, 0, 0, 0},
        {"0>0;10>100", 10, 100, 0, 0, 0},
        {"10>100;0>0", 2.5, 25, 0, 0, 0},          // any order of points
        {";0>0;;10>-10;", 4, -4, 0, 0, 0},         // empty pieces skipped
        {"0>0;5>10;10>0", 7.5, 5, 0, 0, 0},        // three points
        {"-1e3>1;1e3>3", 0, 2, 0, 0, 0},
        {"0>0;10>100", kInf, 100, 0, 1, 0},
        {"0>0;10>100", -kInf, 0, 0, 0, 1},
        {"0>0;10>100", NAN, -1, 0, 0, 0},          // NaN does nothing (Output stays as set before)
        {"0>0;0>5", 3, -1, 1, 0, 0},               // a repeated x
        {"", 3, -1, 1, 0, 0},                      // empty curve
        {";;", 3, -1, 1, 0, 0},                    // no point at all
        {"0>0;x>5", 3, -1, 1, 0, 0},               // a piece that does not read
        {"0>0;5>nan", 3, -1, 1, 0, 0},             // a non-finite number
        {"0>0;inf>5", 3, -1, 1, 0, 0},
        {"nan>1;0>0;10>1", 3, -1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.curve) + " @ " + std::to_string(c.input));
        std::string constants = std::string("{\"Curve\": \"") + c.curve + "\"}";
        LogicsRig rig({{1, 710, constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedDec(1, "Input", -1), 0);
        // The curve's value at -1 first (Output -1 marks "unchanged" below)
        // unless the curve maps it: start from a known Output.
        void* out = nullptr;
        ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(1), LOGICS_KIND_DEC, "Output", &out), 1);
        *(double*)out = -1;
        rig.SetDec(1, "Input", c.input);
        rig.Step(1.0, -1);
        EXPECT_TRUE(SameDouble(rig.Dec(1, "Output"), c.output)) << rig.Dec(1, "Output");
        EXPECT_EQ(rig.Bool(1, "Error"), c.error);
        EXPECT_EQ(rig.Bool(1, "SaturatedHigh"), c.high);
        EXPECT_EQ(rig.Bool(1, "SaturatedLow"), c.low);
    }
    // The valid pieces of an invalid curve are still in the list, in order.
    LogicsRig rig({{1, 710, R"({"Curve": "5>1;0>0;0>7;5>nan;2>2"})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    const LinkedList* points = Logics_AnalogScaler_GetPoints(rig.Block(1)->object);
    ASSERT_NE(points, nullptr);
    std::vector<double> xs;
    for (LinkedListNode* n = LinkedList_GetFirstNode(points); n != nullptr; n = n->next)
        xs.push_back(((const LogicsAnalogScalerPoint*)n->item)->x);
    EXPECT_EQ(xs, (std::vector<double>{0, 2, 5}));

    LinkedList list;
    LinkedList_Initialize(&list);
    EXPECT_EQ(Logics_AnalogScaler_AddPoint(&list, 1, 1), 0);
    EXPECT_EQ(Logics_AnalogScaler_AddPoint(&list, 1, 2), 1);
    EXPECT_EQ(Logics_AnalogScaler_Parse(&list, "3>3;2>2"), 0);
    EXPECT_EQ(list.count, 3);
    Logics_AnalogScaler_Clear(&list);
    EXPECT_EQ(list.count, 0);
    LinkedList_Dispose(&list);
}

TEST(LogicsShapingInstantaneousCounter, IntegratesTheRate)
{
    // 2 kW for an hour is 2 kWh, at even and at uneven pass steps.
    for (bool uneven : {false, true}) {
        SCOPED_TRACE(uneven);
        LogicsRig rig({{1, 712}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedDec(1, "Value", 2), 0);
        double now = 1.0;
        uint32_t seed = 7;
        rig.Step(now, -1);
        while (now < 3601.0) {
            seed = seed * 1103515245u + 12345u;
            double dt = uneven ? 0.007 + (double)((seed >> 16) % 7) / 1000.0 : 0.5;
            now = fmin(now + dt, 3601.0);
            rig.Step(now, -1);
        }
        EXPECT_NEAR(rig.Dec(1, "Output"), 2.0, 1e-9);
    }

    struct Step {
        double now;
        double value;
        uint8_t enable;
        double factor;
        uint8_t reset;
        double output;
    };
    struct Case {
        const char* name;
        const char* constants;
        std::vector<Step> steps;
    } cases[] = {
        {"Timeframe 10, Factor input", R"({"Timeframe": 10})",
         {{1, 5, 1, 1, 0, 0}, {3, 5, 1, 1, 0, 1}, {5, 5, 1, 2, 0, 3}, {7, 5, 0, 2, 0, 3}, // Enable false: nothing added,
          {9, 5, 1, 2, 0, 5},                                                             // but the time base advanced
          {10, 5, 1, 2, 1, 0}, {12, 5, 1, 2, 0, 2}}},
        {"a NaN or infinite Value or Factor is skipped", R"({"Timeframe": 10})",
         {{1, 5, 1, 1, 0, 0}, {3, 5, 1, 1, 0, 1}, {5, NAN, 1, 1, 0, 1}, {7, kInf, 1, 1, 0, 1}, {9, 5, 1, NAN, 0, 2},
          {11, 5, 1, kInf, 0, 3}}},
        {"Timeframe 0 or less, or NaN, reads as 3600", R"({"Timeframe": -5, "Factor": "nan"})",
         {{1, 3600, 1, 1, 0, 0}, {2, 3600, 1, 1, 0, 1}}},
        {"Timeframe 0", R"({"Timeframe": 0})", {{1, 3600, 1, 1, 0, 0}, {3, 3600, 1, 1, 0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 712, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedDec(1, "Value", 0), 0);
        ASSERT_EQ(rig.FeedBool(1, "Enable", 1), 0);
        ASSERT_EQ(rig.FeedDec(1, "Factor", 1), 0);
        ASSERT_EQ(rig.FeedBool(1, "Reset", 0), 0);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.now);
            rig.SetDec(1, "Value", s.value);
            rig.SetBool(1, "Enable", s.enable);
            rig.SetDec(1, "Factor", s.factor);
            rig.SetBool(1, "Reset", s.reset);
            rig.Step(s.now, -1);
            EXPECT_NEAR(rig.Dec(1, "Output"), s.output, 1e-9);
        }
    }
}

TEST(LogicsShapingSineWave, PhaseAndOutput)
{
    const double kSqrtHalf = sqrt(0.5);
    struct Step {
        double now;
        uint8_t enable;
        uint8_t sync;
        uint8_t pause;
        double frequency;
        double phase;
        double output;
    };
    std::vector<Step> steps = {
        {1.5, 1, 0, 0, 0.25, 0, 0},               // the first pass: last time = 1.0 (whole second)
        {2.0, 1, 0, 0, 0.25, 90, 2},
        {2.5, 1, 0, 0, 0.25, 135, 1 + kSqrtHalf},
        {3.0, 1, 0, 0, 0.25, 180, 1},
        {5.0, 1, 0, 0, 0.25, 0, 1},                // wrapped at 360
        {6.0, 1, 0, 0, 0.25, 90, 2},
        {7.0, 1, 0, 1, 0.25, 90, 2},               // Pause holds
        {9.0, 1, 0, 0, 0.25, 270, 0},              // measured from the pause pass
        {10.0, 1, 0, 0, NAN, 0, 1},                // a NaN Frequency keeps 0.25
        {11.0, 1, 0, 0, kInf, 90, 2},
        {11.5, 1, 1, 0, 0.25, 0, 1},               // Sync: phase 0, last time now
        {12.5, 1, 1, 0, 0.25, 90, 2},              // still true: no new edge
        {13.0, 0, 0, 0, 0.25, 0, 0},               // Enable false: both 0
        {14.0, 1, 0, 0, 0.25, 135, 1 + kSqrtHalf}, // from the last pass that ran
    };
    LogicsRig rig({{1, 713}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedBool(1, "Enable", 1), 0);
    ASSERT_EQ(rig.FeedBool(1, "Sync", 0), 0);
    ASSERT_EQ(rig.FeedBool(1, "Pause", 0), 0);
    ASSERT_EQ(rig.FeedDec(1, "Frequency", 0.25), 0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        rig.SetBool(1, "Enable", s.enable);
        rig.SetBool(1, "Sync", s.sync);
        rig.SetBool(1, "Pause", s.pause);
        rig.SetDec(1, "Frequency", s.frequency);
        rig.Step(s.now, -1);
        EXPECT_NEAR(rig.Dec(1, "Phase"), s.phase, 1e-9);
        EXPECT_NEAR(rig.Dec(1, "Output"), s.output, 1e-9);
    }

    // Amplitude and Offset inputs; NaN ones keep the held values; NaN constants the defaults.
    LogicsRig other({{1, 713, R"({"Frequency": 0.25, "Amplitude": "nan", "Offset": "inf"})"}}, {});
    ASSERT_EQ(other.Build(), 0);
    ASSERT_EQ(other.FeedDec(1, "Amplitude", 3), 0);
    ASSERT_EQ(other.FeedDec(1, "Offset", -1), 0);
    other.Step(1.0, -1);
    other.Step(2.0, -1);
    EXPECT_NEAR(other.Dec(1, "Output"), 2, 1e-9);
    other.SetDec(1, "Amplitude", NAN);
    other.SetDec(1, "Offset", NAN);
    other.Step(6.0, -1);
    EXPECT_NEAR(other.Dec(1, "Output"), 2, 1e-9);
    LogicsRig defaults({{1, 713, R"({"Frequency": 0.25, "Amplitude": "nan", "Offset": "inf"})"}}, {});
    ASSERT_EQ(defaults.Build(), 0);
    defaults.Step(1.0, -1);
    defaults.Step(2.0, -1);
    EXPECT_NEAR(defaults.Dec(1, "Output"), 2, 1e-9);
}

TEST(LogicsShapingAnalogFilter, StartupStrengthsAndMends)
{
    // StartupTime 10: untouched for 10 s, then a step of 20 (above the
    // Threshold 5) is followed with strength Level, a change of 1 with Level + Aggression.
    LogicsRig rig({{1, 714, R"({"StartupTime": 10, "Level": 1, "Threshold": 5, "Aggression": 3})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Input", 20), 0);
    rig.Step(1.0, -1);
    rig.Step(10.9, -1);
    EXPECT_EQ(rig.Dec(1, "Output"), 0);
    rig.Step(11.0, -1); // last time = now: no time term
    EXPECT_NEAR(rig.Dec(1, "Strength"), 1, 1e-12);
    EXPECT_NEAR(rig.Dec(1, "Output"), 10, 1e-12); // 20 / (1 + 1)
    rig.Step(12.0, -1);
    EXPECT_NEAR(rig.Dec(1, "Strength"), 1.001, 1e-12);
    EXPECT_NEAR(rig.Dec(1, "Output"), 10 + 10 / 2.001, 1e-12);
    double before = rig.Dec(1, "Output");
    rig.SetDec(1, "Input", before + 1); // below the threshold: 4 × (1 + 1/1000)
    rig.Step(13.0, -1);
    EXPECT_NEAR(rig.Dec(1, "Strength"), 4.004, 1e-12);
    EXPECT_NEAR(rig.Dec(1, "Output"), before + 1 / 5.004, 1e-12);
    // A NaN or infinite input is skipped, the output kept.
    before = rig.Dec(1, "Output");
    for (double bad : {(double)NAN, kInf, -kInf}) {
        rig.SetDec(1, "Input", bad);
        rig.Step(14.0, -1);
        EXPECT_EQ(rig.Dec(1, "Output"), before);
    }
    // Bypass follows the input.
    ASSERT_EQ(rig.FeedBool(1, "Bypass", 1), 0);
    rig.SetDec(1, "Input", -7);
    rig.Step(15.0, -1);
    EXPECT_EQ(rig.Dec(1, "Output"), -7);

    // Strength + 1 below 1 counts as 1: the output lands on the input, never past it.
    LogicsRig low({{1, 714, R"({"StartupTime": 0, "Level": -1.8, "Threshold": 0, "Aggression": 0})"}}, {});
    ASSERT_EQ(low.Build(), 0);
    ASSERT_EQ(low.FeedDec(1, "Input", 10), 0);
    low.Step(1.0, -1);
    for (double now = 2.0; now < 10.0; now += 1.0) {
        low.Step(now, -1);
        EXPECT_NEAR(low.Dec(1, "Output"), 10, 1e-12) << now;
    }
    // Connected settings replace the constants; NaN ones are not taken.
    LogicsRig inputs({{1, 714, R"({"StartupTime": 0, "Level": "nan", "Threshold": 5, "Aggression": 0})"}}, {});
    ASSERT_EQ(inputs.Build(), 0);
    ASSERT_EQ(inputs.FeedDec(1, "Input", 30), 0);
    ASSERT_EQ(inputs.FeedDec(1, "Level", NAN), 0);
    inputs.Step(1.0, -1);
    inputs.Step(2.0, -1); // Level: the default 10
    EXPECT_NEAR(inputs.Dec(1, "Output"), 30 / 11.0, 1e-12);
    inputs.SetDec(1, "Level", 2);
    inputs.Step(2.0, -1);
    EXPECT_NEAR(inputs.Dec(1, "Strength"), 2, 1e-12);
    // NaN Threshold and Aggression inputs keep 5 and 0: a change of 1 is below
    // the threshold and gets Level + 0.
    ASSERT_EQ(inputs.FeedDec(1, "Threshold", NAN), 0);
    ASSERT_EQ(inputs.FeedDec(1, "Aggression", NAN), 0);
    inputs.SetDec(1, "Input", inputs.Dec(1, "Output") + 1);
    inputs.Step(2.0, -1);
    EXPECT_NEAR(inputs.Dec(1, "Strength"), 2, 1e-12);
    inputs.SetDec(1, "Aggression", 4);
    inputs.SetDec(1, "Input", inputs.Dec(1, "Output") + 1);
    inputs.Step(2.0, -1);
    EXPECT_NEAR(inputs.Dec(1, "Strength"), 6, 1e-12);
}

// The three storing blocks keep "output" across a restart; a missing file
// and a file without the key are logged with their codes; a stored value of
// another type leaves 0; the file is written only at the storage interval
// and only with a changed number.
TEST(LogicsShapingStorage, OutputsSurviveRebuild)
{
    LogicsRig rig({{1, 706}, {2, 712, R"({"Timeframe": 1})"}, {3, 714, R"({"StartupTime": 0, "Level": 0, "Aggression": 0})"}},
                  {}, RigOptions{1.0, 100.0});
    textfile::Write(StoragePath(3), R"({"other": 1})");
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_NE(rig.log.find("LogicsBlock_GetStorageValue: -1"), std::string::npos);
    EXPECT_NE(rig.log.find("LogicsBlock_GetStorageValue: -2"), std::string::npos);
    ASSERT_EQ(rig.FeedBool(1, "Input", 1), 0);
    ASSERT_EQ(rig.FeedDec(2, "Value", 2), 0);
    ASSERT_EQ(rig.FeedDec(3, "Input", 8), 0);
    rig.Step(1.0, 1);
    rig.Step(2.0, 2);
    rig.Step(3.0, 3);
    EXPECT_EQ(rig.Dec(1, "Output"), 1);
    EXPECT_EQ(rig.Dec(2, "Output"), 4);
    EXPECT_EQ(rig.Dec(3, "Output"), 8);
    // The first write of each happened at once; later changes wait for the interval.
    EXPECT_NE(textfile::Read(StoragePath(2)).find("\"output\": 2"), std::string::npos) << textfile::Read(StoragePath(2));
    ASSERT_EQ(rig.Rebuild(), 0); // flushes the pending documents
    EXPECT_EQ(rig.Dec(1, "Output"), 1);
    EXPECT_EQ(rig.Dec(2, "Output"), 4);
    EXPECT_EQ(rig.Dec(3, "Output"), 8);

    // A stored value of another type leaves 0.
    LogicsRig typed({{1, 706}, {2, 712}, {3, 714}}, {});
    for (uint32_t id : {1u, 2u, 3u})
        textfile::Write(StoragePath(id), R"({"output": "12"})");
    ASSERT_EQ(typed.Build(), 0);
    for (uint32_t id : {1u, 2u, 3u})
        EXPECT_EQ(typed.Dec(id, "Output"), 0) << id;
}

// A program of the six types loads each with "Loaded".
TEST(LogicsShapingLoad, EveryTypeLoads)
{
    LogicsRig rig({{1, 706}, {2, 709}, {3, 710, R"({"Curve": "0>0;1>1"})"}, {4, 712}, {5, 713}, {6, 714}},
                  {{2, "DEC", "Input", 5, "Output"}, {3, "DEC", "Input", 2, "Output"}, {6, "DEC", "Input", 3, "Output"},
                   {4, "DEC", "Value", 6, "Output"}});
    ASSERT_EQ(rig.Build(), 0);
    for (uint32_t type : {706u, 709u, 710u, 712u, 713u, 714u})
        EXPECT_NE(rig.log.find("Loaded block type #" + std::to_string(type)), std::string::npos) << type;
    EXPECT_EQ(rig.log.find("Failed"), std::string::npos) << rig.log;
    rig.Run(1.0, 30.0, 0.25);
}

} // namespace
