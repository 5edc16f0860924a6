// The alarm blocks on the rig: AnalogAlarm (1303), BinaryAlarm (305),
// MoldRisk (1304) and Alarm (502) as timelines {now, inputs} -> outputs,
// and MoldRisk's log lines.
#include "logics/LogicsAlarm.h"
#include "logics/LogicsMoldRisk.h"
#include "support/LogicsTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kAnalogAlarm = 1303;
constexpr uint32_t kBinaryAlarm = 305;
constexpr uint32_t kMoldRisk = 1304;
constexpr uint32_t kAlarm = 502;

// Each case has a label, the block's constants and a list of steps. A step gives the time in
// seconds, the inputs that change and the outputs to check. Inputs keep their value from step to
// step, so an empty list means that only time has passed, and outputs that are not listed are not
// checked.
TEST(LogicsAlarmsAnalogAlarm, Timelines)
{
    // The alarm limit is Reference plus ReferenceShift, 45 + 5 = 50. A raised alarm clears at the
    // limit less Differential, 50 - 2 = 48, so 48.5 still holds it and 48 ends it.
    const char* high = R"({"Reference": 45, "ReferenceShift": 5, "Differential": 2, "DelayTime": 10})";
    // Meeting the limit at 1.0 starts the 10-second delay, so the alarm comes at 11.0 and not at
    // 10.9. With delay 0 the first cycle still only starts the delay. Type 1 turns the comparison
    // round: on at 10 or below, off at 10 + 2 = 12. Replaced settings give a limit of 60 + 5 = 65,
    // which 51 misses and 66 meets. NaN fails every comparison, so it can neither start an alarm
    // nor clear one. In the last case an unconnected Input read as 0 would lie above -10 and raise
    // the alarm.
    RunTimelineCases(kAnalogAlarm, {
        {"high at 50, differential 2, delay 10 s", high,
         {{1.0, {{"Input", 51}}, {{"Status", 0}, {"TimeToAlarm", 10}}},
          {6.0, {}, {{"Status", 0}, {"TimeToAlarm", 5}}},
          {10.9, {}, {{"Status", 0}}},
          {11.0, {}, {{"Status", 1}, {"TimeToAlarm", 0}}},
          {12.0, {{"Input", 48.5}}, {{"Status", 1}}},
          {13.0, {{"Input", 48}}, {{"Status", 0}, {"TimeToAlarm", 0}}},
          {14.0, {{"Input", 50}}, {{"Status", 0}, {"TimeToAlarm", 10}}}, // at the limit counts
          {15.0, {{"Input", 49.9}}, {{"Status", 0}, {"TimeToAlarm", 0}}}}}, // not met: reset
        {"low mirror, delay 0: one cycle late", R"({"Type": 1, "Reference": 10, "Differential": 2})",
         {{1.0, {{"Input", 10}}, {{"Status", 0}, {"TimeToAlarm", 0}}},
          {1.01, {}, {{"Status", 1}}},
          {2.0, {{"Input", 11.9}}, {{"Status", 1}}},
          {3.0, {{"Input", 12}}, {{"Status", 0}}},
          {4.0, {{"Input", 10.1}}, {{"Status", 0}}}}},
        {"Type 2 never alarms", R"({"Type": 2, "Reference": 10})",
         {{1.0, {{"Input", 1000}}, {{"Status", 0}}}, {5.0, {{"Input", -1000}}, {{"Status", 0}, {"TimeToAlarm", 0}}}}},
        {"Disable resets and holds off", R"({"Reference": 50})",
         {{1.0, {{"Input", 60}}, {}},
          {2.0, {}, {{"Status", 1}}},
          {3.0, {{"Disable", 1}}, {{"Status", 0}, {"TimeToAlarm", 0}}},
          {4.0, {}, {{"Status", 0}}},
          {5.0, {{"Disable", 0}}, {{"Status", 0}}}, // the delay starts again
          {5.5, {}, {{"Status", 1}}}}},
        {"a NaN Input keeps a raised alarm, and does not meet the condition", R"({"Reference": 50, "DelayTime": 5})",
         {{1.0, {{"Input", 60}}, {{"TimeToAlarm", 5}}},
          {3.0, {{"Input", NAN}}, {{"Status", 0}, {"TimeToAlarm", 0}}}, // not met: the delay restarts
          {4.0, {{"Input", 60}}, {{"TimeToAlarm", 5}}},
          {9.0, {}, {{"Status", 1}}},
          {10.0, {{"Input", NAN}}, {{"Status", 1}}},
          {50.0, {}, {{"Status", 1}}},
          {51.0, {{"Input", 40}}, {{"Status", 0}}}}},
        {"NaN setting inputs are not taken", high,
         {{1.0, {{"Input", 51}, {"DelayTime", NAN}, {"Reference", NAN}, {"ReferenceShift", INFINITY}, {"Differential", NAN}},
           {{"TimeToAlarm", 10}}},
          {11.0, {}, {{"Status", 1}}},
          {12.0, {{"Input", 48.5}}, {{"Status", 1}}},
          {13.0, {{"Input", 48}}, {{"Status", 0}}},
          {14.0, {{"Input", 51}, {"ReferenceShift", NAN}}, {{"TimeToAlarm", 10}}}}},
        {"setting inputs replace the constants", high,
         {{1.0, {{"Input", 51}, {"DelayTime", 2}, {"Reference", 60}}, {{"TimeToAlarm", 0}}},
          {2.0, {{"Input", 66}}, {{"TimeToAlarm", 2}}},
          {4.0, {}, {{"Status", 1}}}}},
        {"NaN constants take their defaults", R"({"Reference": "nan", "DelayTime": "nan"})",
         {{1.0, {{"Input", 1}}, {{"TimeToAlarm", 0}}}, {1.5, {}, {{"Status", 1}}}}},
        {"Input unconnected: nothing", R"({"Reference": -10})", {{1.0, {}, {{"Status", 0}}}, {2.0, {}, {{"Status", 0}}}}},
    });
}

// Status follows Input until enough rising edges fall within one time window. Latch then holds
// Status on whatever Input does, and in these cases only Reset releases it.
TEST(LogicsAlarmsBinaryAlarm, Timelines)
{
    // Three edges within 10 seconds are needed to latch.
    const char* window = R"({"LatchTime": 10, "LatchCount": 3})";
    // The window opens at 1.0, so at 6.5 there are 4.5 seconds left and LatchTimer shows 4, in
    // whole seconds. At 11.0 the window is over and the count restarts from 0, which is why two
    // edges before it and one after do not latch. Once latched, the block shows the full LatchTime
    // and one more than LatchCount: 10 and 4 here, 3 and 8 after the inputs change to 3 and 7.
    // With LatchTime 0 there is no window, so edges thousands of seconds apart still add up.
    RunTimelineCases(kBinaryAlarm, {
        {"three rising edges within one window latch", window,
         {{1.0, {{"Input", 0}}, {{"Status", 0}, {"LatchCounter", 0}, {"LatchTimer", 10}}},
          {2.0, {{"Input", 1}}, {{"Status", 1}, {"LatchCounter", 1}, {"LatchTimer", 9}, {"Latch", 0}}},
          {3.0, {{"Input", 0}}, {{"Status", 0}}},
          {4.0, {{"Input", 1}}, {{"LatchCounter", 2}}},
          {5.0, {{"Input", 0}}, {}},
          {6.5, {{"Input", 1}}, {{"LatchCounter", 3}, {"Latch", 1}, {"Status", 1}, {"LatchTimer", 4}}},
          {7.0, {{"Input", 0}}, {{"Status", 1}, {"Latch", 1}, {"LatchTimer", 10}, {"LatchCounter", 4}}},
          {100.0, {}, {{"Status", 1}, {"Latch", 1}}}}},
        {"two edges in one window and one in the next do not", window,
         {{1.0, {{"Input", 0}}, {}},
          {2.0, {{"Input", 1}}, {}},
          {3.0, {{"Input", 0}}, {}},
          {4.0, {{"Input", 1}}, {{"LatchCounter", 2}}},
          {5.0, {{"Input", 0}}, {}},
          {11.0, {}, {{"LatchCounter", 0}, {"LatchTimer", 10}}}, // a new window
          {12.0, {{"Input", 1}}, {{"LatchCounter", 1}, {"Latch", 0}}},
          {13.0, {{"Input", 0}}, {{"Latch", 0}, {"Status", 0}}}}},
        {"LatchTime 0: edges count without a time limit", R"({"LatchCount": 3})",
         {{1.0, {{"Input", 1}}, {{"LatchCounter", 1}, {"LatchTimer", 0}}},
          {100.0, {{"Input", 0}}, {}},
          {200.0, {{"Input", 1}}, {{"LatchCounter", 2}, {"Latch", 0}}},
          {5000.0, {{"Input", 0}}, {}},
          {9000.0, {{"Input", 1}}, {{"LatchCounter", 3}, {"Latch", 1}}}}},
        {"LatchCount 0 latches on the first rising edge", "",
         {{1.0, {{"Input", 0}}, {{"Latch", 0}}}, {2.0, {{"Input", 1}}, {{"Latch", 1}, {"Status", 1}}}}},
        {"only a byte of 1 is an edge", "",
         {{1.0, {{"Input", 2}}, {{"Latch", 0}, {"LatchCounter", 0}}}, {2.0, {{"Input", 1}}, {{"Latch", 1}}}}},
        {"Reset clears the latch and the window", window,
         {{1.0, {{"Input", 0}, {"Reset", 0}}, {}},
          {2.0, {{"Input", 1}}, {}}, {3.0, {{"Input", 0}}, {}}, {4.0, {{"Input", 1}}, {}}, {5.0, {{"Input", 0}}, {}},
          {6.0, {{"Input", 1}}, {{"Latch", 1}}},
          {7.0, {{"Reset", 1}}, {{"Status", 0}, {"Latch", 0}, {"LatchTimer", 0}, {"LatchCounter", 0}}},
          // a new window; its first cycle looks at no edge
          {8.0, {{"Reset", 0}, {"Input", 0}}, {{"LatchCounter", 0}, {"LatchTimer", 10}}},
          {8.5, {}, {{"Status", 0}}},
          {9.0, {{"Input", 1}}, {{"LatchCounter", 1}, {"Latch", 0}}}}},
        // Without the constant a NaN window would start anew on every pass.
        {"NaN LatchTime and LatchCount inputs use the constants", R"({"LatchTime": 10, "LatchCount": 2})",
         {{1.0, {{"Input", 0}, {"LatchTime", NAN}, {"LatchCount", NAN}}, {{"LatchTimer", 10}}},
          {2.0, {{"Input", 1}}, {{"LatchCounter", 1}}},
          {3.0, {{"Input", 0}}, {}},
          {4.0, {{"Input", 1}}, {{"Latch", 1}}},
          {5.0, {{"LatchTime", 3}, {"LatchCount", 7}}, {{"LatchTimer", 3}, {"LatchCounter", 8}}}}},
        {"NaN constants take their defaults", R"({"LatchTime": "nan", "LatchCount": "inf"})",
         {{1.0, {{"Input", 0}}, {{"LatchTimer", 0}}}, {2.0, {{"Input", 1}}, {{"Latch", 1}}}}},
        {"Input unconnected: nothing", "", {{1.0, {}, {{"Status", 0}, {"Latch", 0}}}}},
    });
}

// The risk figure stays 0 throughout, so the alarm is steered by moving the threshold around it.
// The steps depend on one another: each starts from the alarm state and the settings that the one
// before left behind.
TEST(LogicsAlarmsMoldRisk, AlarmOnOffAndLogLines)
{
    // A threshold of -1 lies below a risk of 0, so the alarm can come on without any risk having
    // built up.
    LogicsRig rig({{1, kMoldRisk, R"({"TrigThreshold": -1, "TrigHysteresis": 1})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Temperature", 22), 0);
    // Humidity unconnected: nothing accumulates, the alarm stays off.
    std::string log = rig.Capture([&] { rig.Step(1.0, -1); rig.Step(2.0, -1); });
    // Temperature alone is not enough, even though 0 is already above the threshold: both readings
    // must be connected before the block evaluates anything.
    EXPECT_EQ(rig.Bool(1, "Alarm"), 0);
    ASSERT_EQ(rig.FeedDec(1, "Humidity", 80), 0);
    log = rig.Capture([&] { rig.Step(3.0, -1); });
    EXPECT_EQ(rig.Bool(1, "Alarm"), 0); // the first cycle only takes the time
    log = rig.Capture([&] { rig.Step(4.0, -1); });
    EXPECT_EQ(rig.Bool(1, "Alarm"), 1); // 0 above -1
    EXPECT_EQ(rig.Bool(1, "AnyName"), 1);
    EXPECT_EQ(rig.Dec(1, "Risk"), 0.0);
    EXPECT_EQ(rig.Dec(1, "Cumulative"), 0.0);
    EXPECT_NE(log.find("ALARM ON: 0.00\r\n"), std::string::npos) << log;
    log = rig.Capture([&] { rig.Step(5.0, -1); });
    // The line is written when the alarm changes, not on each cycle while it is on.
    EXPECT_EQ(log.find("ALARM ON"), std::string::npos) << "logged once: " << log;

    // Below threshold - hysteresis: off, logged.
    ASSERT_EQ(rig.FeedDec(1, "TrigThreshold", 2), 0);
    log = rig.Capture([&] { rig.Step(6.0, -1); });
    EXPECT_EQ(rig.Bool(1, "Alarm"), 0);
    EXPECT_NE(log.find("ALARM OFF: 0.00\r\n"), std::string::npos) << log;
    // A NaN threshold is not taken: still 2, still off; -5 turns it on.
    rig.SetDec(1, "TrigThreshold", NAN);
    rig.Capture([&] { rig.Step(7.0, -1); });
    EXPECT_EQ(rig.Bool(1, "Alarm"), 0);
    // Shows that the refused NaN did not block the input for good: the next finite value is taken
    // again.
    rig.SetDec(1, "TrigThreshold", -5);
    rig.Capture([&] { rig.Step(8.0, -1); });
    EXPECT_EQ(rig.Bool(1, "Alarm"), 1);

    // Reset clears the outputs and the time; the alarm comes back on the
    // second cycle after it.
    ASSERT_EQ(rig.FeedBool(1, "Reset", 1), 0);
    rig.Capture([&] { rig.Step(9.0, -1); });
    EXPECT_EQ(rig.Bool(1, "Alarm"), 0);
    rig.SetBool(1, "Reset", 0);
    log = rig.Capture([&] { rig.Step(10.0, -1); });
    EXPECT_EQ(rig.Bool(1, "Alarm"), 0);
    log = rig.Capture([&] { rig.Step(11.0, -1); });
    EXPECT_EQ(rig.Bool(1, "Alarm"), 1);
    EXPECT_NE(log.find("ALARM ON: 0.00\r\n"), std::string::npos) << log;

    // A Speed that is not finite is not taken: the figure stays a number.
    ASSERT_EQ(rig.FeedDec(1, "Speed", INFINITY), 0);
    rig.Capture([&] { rig.Step(12.0, -1); });
    // NaN is equal to nothing, itself included, so this comparison would also fail if the infinite
    // Speed had turned the sum into NaN.
    EXPECT_EQ(rig.Dec(1, "Cumulative"), 0.0);
}

// NaN readings and setting inputs: the figure stays a number and the
// thresholds stay those taken before.
TEST(LogicsAlarmsMoldRisk, NaNInputs)
{
    // Only TrigThreshold is given as a constant, so the alarm expected below depends on -1
    // outlasting the NaN fed to the input of the same name.
    LogicsRig rig({{1, kMoldRisk, R"({"TrigThreshold": -1})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    // All seven inputs are connected and carry NaN. That differs from the unconnected Humidity in
    // the test above: here the block does run and has to ignore the values.
    for (const char* name : {"Temperature", "Humidity", "Speed", "TrigThreshold", "TrigHysteresis", "TempThreshold",
                             "HumidThreshold"})
        ASSERT_EQ(rig.FeedDec(1, name, NAN), 0) << name;
    std::string log = rig.Capture([&] { rig.Run(1.0, 10.0, 0.5); });
    // A threshold of NaN could never be exceeded, so an alarm that is on proves that the constant
    // is still in use.
    EXPECT_EQ(rig.Bool(1, "Alarm"), 1); // -1 kept
    EXPECT_EQ(rig.Dec(1, "Cumulative"), 0.0);
    EXPECT_EQ(rig.Dec(1, "Risk"), 0.0);
    EXPECT_NE(log.find("ALARM ON: 0.00\r\n"), std::string::npos) << log;
}

// The "nan" constants fall back to their defaults. Even a warm and very damp reading, held for
// many cycles, leaves the sum at 0, and 0 does not exceed the default threshold.
TEST(LogicsAlarmsMoldRisk, DefaultsNeverAlarm)
{
    LogicsRig rig({{1, kMoldRisk, R"({"Speed": "nan", "TrigThreshold": "nan"})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Temperature", 30), 0);
    ASSERT_EQ(rig.FeedDec(1, "Humidity", 99), 0);
    std::string log = rig.Capture([&] { rig.Run(1.0, 100.0, 0.5); });
    EXPECT_EQ(rig.Bool(1, "Alarm"), 0);
    EXPECT_EQ(rig.Dec(1, "Cumulative"), 0.0);
    // Searches for the bare word, so neither an ON nor an OFF line may appear: an alarm that was
    // never raised must not be reported as ended.
    EXPECT_EQ(log.find("ALARM"), std::string::npos);
    // Calls the calculation directly with the same 30 and 99, which ties the 0 seen on the outputs
    // to the function itself and not to a cycle that was skipped.
    EXPECT_EQ(Logics_MoldRisk_CalculateRisk(30, 99, 20, 60), 0.0);
}

// Inputs and constants must load and connect without errors, while the outputs keep their initial
// values and the texts can be read through the accessors.
TEST(LogicsAlarmsAlarm, CarriesItsTextsAndStaysInert)
{
    // Block 1 is the source for two connections into block 2: its Boolean goes to State and its
    // Decimal to Delay.
    LogicsRig rig({{1, 708, R"({"Value": "1"})"},
                   {2, kAlarm, R"({"Title": "Boiler", "Description": "Pressure low", "Delay": 30})"}},
                  {{2, "BOOL", "State", 1, "Boolean"}, {2, "DEC", "Delay", 1, "Decimal"}});
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_NE(rig.log.find("Loaded block type #502"), std::string::npos) << rig.log;
    // A misspelt input or output name in the connections would show up here, before any value is
    // checked.
    EXPECT_EQ(rig.log.find("Failed to connect"), std::string::npos) << rig.log;
    ASSERT_EQ(rig.FeedBool(2, "Sign", 1), 0);
    ASSERT_EQ(rig.FeedBool(2, "Block", 1), 0);
    rig.Run(1.0, 10.0, 1.0);
    // State is driven by block 1, and Sign and Block are fed 1, so these zeros are not merely the
    // result of idle inputs.
    EXPECT_EQ(rig.Bool(2, "Active"), 0);
    EXPECT_EQ(rig.Bool(2, "Signed"), 0);
    EXPECT_EQ(rig.Bool(2, "Blocked"), 0);
    EXPECT_EQ(rig.Dec(2, "Counter"), 0.0);
    EXPECT_EQ(rig.Dec(2, "Delay"), 0.0);
    // The texts are not outputs: they are read from the block's object, which exists only after
    // Build.
    EXPECT_STREQ(Logics_Alarm_GetTitle(rig.Block(2)->object), "Boiler");
    EXPECT_STREQ(Logics_Alarm_GetDescription(rig.Block(2)->object), "Pressure low");

    ASSERT_EQ(rig.FeedDec(2, "Delay", NAN), 0);
    rig.Step(11.0, -1);
    EXPECT_EQ(rig.Dec(2, "Delay"), 0.0);

    LogicsRig empty({{1, kAlarm}}, {});
    ASSERT_EQ(empty.Build(), 0);
    // Without constants the title is an empty string and not a null pointer, which EXPECT_STREQ
    // treats as different. Callers can therefore use it without a null check.
    EXPECT_STREQ(Logics_Alarm_GetTitle(empty.Block(1)->object), "");
}

} // namespace
