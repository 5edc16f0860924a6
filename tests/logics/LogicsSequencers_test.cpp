// The stage sequencers on the rig: Sequencer (310), BinarySequencer (306)
// and MultiStage (610) as timelines {now, inputs} -> outputs, their port
// names, and a program wired by name through the runtime.
#include "logics/LogicsSequencer.h"
#include "support/LogicsTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Drives three stage sequencing blocks with fixed engine seconds and compares their outputs after
// chosen passes, so no real time is waited for. Most tests hand a table to RunTimelineCases. A row
// is a name, the block's constants as JSON, and steps of time, inputs set at that time and outputs
// expected after the pass. Inputs stay as set until a later step changes them, so an empty list
// means only time has moved on, and outputs not listed are not checked. The remaining tests build
// a LogicsRig directly, for a long computed run, a lookup of port names and a wired program; each
// needs Build to succeed before it steps or looks up a block.
constexpr uint32_t kSequencer = 310;
constexpr uint32_t kBinarySequencer = 306;
constexpr uint32_t kMultiStage = 610;

// The cases rest on the block's default timing, which the expected times show: MinOn 1 s, MinOff 1
// s, StageDelayOn 2 s and StageDelayOff 1 s. A change to one of these defaults moves the times in
// several rows.
TEST(LogicsSequencersSequencer, Timelines)
{
    // Two rising stages whose bands do not overlap. Input 35 calls for both at once and 10
    // releases both, so in the rows that use this, the delays and not the thresholds decide when
    // Stage2 follows.
    const char* two = R"({"Stage1_ON": 20, "Stage1_OFF": 18, "Stage2_ON": 30, "Stage2_OFF": 28})";
    // The steps sit on both sides of each limit. In the first row Stage1 goes on at 1.0, so its
    // hold ends in the pass at 2.0 and the drop shows at 2.01; MinOff then runs to 3.01 and the
    // stage returns at 3.02. In the Enable row Stage1 going on at 1.0 sets the next allowed start
    // to 3.0, which survives the disabling at 1.5: Stage1 waits until 3.0 and Stage2 until 5.0. In
    // the row with NaN and inf constants, an infinite MinOn taken as given would still hold Stage1
    // at 3.5.
    RunTimelineCases(kSequencer, {
        {"rising stage: on at once, off only after MinOn", R"({"Stage1_ON": 20, "Stage1_OFF": 18})",
         {{1.0, {{"Input", 21}}, {{"Stage1", 1}, {"Enabled", 1}, {"StageCount", 1}}},
          {1.5, {{"Input", 17}}, {{"Stage1", 1}}},
          {2.0, {}, {{"Stage1", 1}}},  // MinOn over: the hold ends, the stage keeps this cycle
          {2.01, {}, {{"Stage1", 0}, {"StageCount", 0}, {"Enabled", 1}}},
          {2.5, {{"Input", 25}}, {{"Stage1", 0}}}, // MinOff 1 s
          {3.01, {}, {{"Stage1", 0}}},             // the hold ended on the cycle before
          {3.02, {}, {{"Stage1", 1}}},
          {4.0, {{"Input", 19}}, {{"Stage1", 1}}}}}, // between the thresholds: holds
        {"the second stage comes StageDelayOn after the first", two,
         {{1.0, {{"Input", 35}}, {{"Stage1", 1}, {"Stage2", 0}, {"StageCount", 1}}},
          {2.9, {}, {{"Stage2", 0}}},
          {3.0, {}, {{"Stage1", 1}, {"Stage2", 1}, {"StageCount", 2}}},
          // both drop: the first goes at once, the second StageDelayOff later
          {5.0, {{"Input", 10}}, {{"Stage1", 0}, {"Stage2", 1}, {"StageCount", 1}}},
          {5.9, {}, {{"Stage2", 1}}},
          {6.0, {}, {{"Stage2", 0}, {"StageCount", 0}}}}},
        {"falling stage", R"({"Stage3_ON": 10, "Stage3_OFF": 12})",
         {{1.0, {{"Input", 11}}, {{"Stage3", 0}}},
          {2.0, {{"Input", 9.9}}, {{"Stage3", 1}, {"StageCount", 1}}},
          {4.0, {{"Input", 11.9}}, {{"Stage3", 1}}},
          {5.0, {{"Input", 12}}, {{"Stage3", 0}}}}},
        {"Enable connected and true but Input unconnected: nothing", R"({"Stage1_ON": 20, "Stage1_OFF": 18})",
         {{1.0, {{"Enable", 1}}, {{"Enabled", 0}, {"Stage1", 0}, {"StageCount", 0}}}}},
        {"Enable 0 clears the stages; any other byte runs", two,
         {{1.0, {{"Enable", 2}, {"Input", 35}}, {{"Enabled", 1}, {"Stage1", 1}}},
          {1.5, {{"Enable", 0}}, {{"Enabled", 0}, {"Stage1", 0}, {"StageCount", 0}}},
          // the holds were cleared, the shared next-on (3.0) was not
          {2.0, {{"Enable", 1}}, {{"Enabled", 1}, {"Stage1", 0}}},
          {3.0, {}, {{"Stage1", 1}, {"Stage2", 0}}},
          {5.0, {}, {{"Stage2", 1}}}}},
        {"a NaN input holds the stages", two,
         {{1.0, {{"Input", 35}}, {{"Stage1", 1}}},
          {2.0, {{"Input", NAN}}, {{"Stage1", 1}, {"Stage2", 0}, {"StageCount", 1}}},
          {10.0, {}, {{"Stage1", 1}, {"Stage2", 0}, {"Enabled", 1}}},
          {11.0, {{"Input", 10}}, {{"Stage1", 0}}}}},
        {"NaN and inf constants take their defaults",
         R"({"Stage1_ON": 20, "Stage1_OFF": 18, "Stage2_ON": 30, "Stage2_OFF": 28, "StageDelayOn": "nan", "MinOn": "inf"})",
         {{1.0, {{"Input", 35}}, {{"Stage1", 1}, {"Stage2", 0}}},
          {3.0, {}, {{"Stage2", 1}}},
          {3.5, {{"Input", 10}}, {{"Stage1", 0}, {"Stage2", 1}}}}},
        {"no thresholds: no stage is used", "",
         {{1.0, {{"Input", 50}}, {{"Enabled", 1}, {"Stage1", 0}, {"StageCount", 0}}}}},
    });
}

// The mode follows from the order of the two thresholds alone: 1 when the first (on) is above the
// second (off), so the stage rises with the input, 2 when it is below, and 0 for a stage that is
// not used.
TEST(LogicsSequencersSequencer, GetMode)
{
    EXPECT_EQ(Logics_Sequencer_GetMode(20, 18), 1);
    EXPECT_EQ(Logics_Sequencer_GetMode(10, 12), 2);
    // Equal thresholds leave no band between on and off, so the stage counts as unused instead of
    // switching back and forth at one value.
    EXPECT_EQ(Logics_Sequencer_GetMode(5, 5), 0);
    // NaN is neither above nor below a number, so a pair with one missing threshold falls into the
    // unused mode too.
    EXPECT_EQ(Logics_Sequencer_GetMode(NAN, 5), 0);
}

// The stages are the bits of a step number, Stage1 being the lowest, so n stages give 2^n - 1
// equal steps above zero. Type 1 takes the next step up and gives at least step 1 even for input
// 0, while type 0 takes the nearest step. Remaining is the distance between Effective and the
// input.
TEST(LogicsSequencersBinarySequencer, Timelines)
{
    // One step of a two-stage block, as two bits make three steps above zero. Input 40 is 1.2
    // steps, which type 1 raises to step 2, so only Stage2 is on and Effective is two thirds of
    // 100.
    const double third = 100.0 / 3.0;
    // With four stages a step is 100 / 15, about 6.67. Input 40 is step 6, binary 0110, so Stage2
    // and Stage3 are on; 99 is 14.85 steps and becomes 15, all on, while 3 is 0.45 steps and
    // becomes 0. In the row where StageNumber changes between passes, Stage3 is still on at 2.0
    // because full output writes just the two stages in use and leaves the bit from the pass
    // before.
    RunTimelineCases(kBinarySequencer, {
        {"StageNumber 1 or less holds all off", R"({"StageNumber": 1})",
         {{1.0, {{"Input", 80}}, {{"Stage1", 0}, {"Stage2", 0}, {"Effective", 0}, {"Remaining", 0}}}}},
        {"2 stages, type 1: steps of 33.3 rounded up", R"({"StageNumber": 2, "Type": 1})",
         {{1.0, {{"Input", 10}}, {{"Stage1", 1}, {"Stage2", 0}, {"Effective", third}, {"Remaining", third - 10}}},
          {2.0, {{"Input", 0}}, {{"Stage1", 1}, {"Effective", third}}},
          {3.0, {{"Input", 40}}, {{"Stage1", 0}, {"Stage2", 1}, {"Effective", 2 * third}}},
          {4.0, {{"Input", 99.9}}, {{"Stage1", 1}, {"Stage2", 1}, {"Effective", 100}}},
          // below 0 and NaN read as 0
          {5.0, {{"Input", -5}}, {{"Stage1", 1}, {"Stage2", 0}, {"Effective", third}, {"Remaining", third}}},
          {6.0, {{"Input", NAN}}, {{"Stage1", 1}, {"Stage2", 0}, {"Effective", third}, {"Remaining", third}}},
          {7.0, {{"Input", -INFINITY}}, {{"Stage1", 1}, {"Stage2", 0}}}}},
        {"4 stages, type 0: 40 % gives 6", R"({"StageNumber": 4})",
         {{1.0, {{"Input", 40}}, {{"Stage1", 0}, {"Stage2", 1}, {"Stage3", 1}, {"Stage4", 0}, {"Effective", 40}, {"Remaining", 0}}},
          {2.0, {{"Input", 99}}, {{"Stage1", 1}, {"Stage2", 1}, {"Stage3", 1}, {"Stage4", 1}, {"Effective", 100}}},
          {3.0, {{"Input", 3}}, {{"Stage1", 0}, {"Stage2", 0}, {"Stage3", 0}, {"Stage4", 0}, {"Effective", 0}, {"Remaining", 3}}}}},
        // Without the clamp the search would run out at 5: "Stage3" of two.
        {"2 stages, type 0: -5 and NaN read as 0", R"({"StageNumber": 2})",
         {{1.0, {{"Input", -5}}, {{"Stage1", 0}, {"Stage2", 0}, {"Stage3", 0}, {"Effective", 0}, {"Remaining", 0}}},
          {2.0, {{"Input", 60}}, {{"Stage1", 0}, {"Stage2", 1}, {"Effective", 2 * third}}},
          {3.0, {{"Input", NAN}}, {{"Stage1", 0}, {"Stage2", 0}, {"Stage3", 0}, {"Effective", 0}}}}},
        {"100 % sets the stages there are; the others keep", "",
         {{1.0, {{"StageNumber", 4}, {"Input", 40}}, {{"Stage2", 1}, {"Stage3", 1}}},
          {2.0, {{"StageNumber", 2}, {"Input", 100}}, {{"Stage1", 1}, {"Stage2", 1}, {"Stage3", 1}, {"Stage4", 0}, {"Effective", 100}, {"Remaining", 0}}},
          {3.0, {{"StageNumber", 9}, {"Input", 40}}, {{"Stage1", 0}, {"Stage2", 1}, {"Stage3", 1}, {"Stage4", 0}}}}}, // 9 counts as 4
        {"a NaN StageNumber counts as 1 or less", R"({"StageNumber": 4})",
         {{1.0, {{"Input", 40}, {"StageNumber", NAN}}, {{"Stage2", 0}, {"Stage3", 0}, {"Effective", 0}}},
          {2.0, {{"StageNumber", INFINITY}}, {{"Stage2", 0}, {"Effective", 0}}},
          {3.0, {{"StageNumber", 4}}, {{"Stage2", 1}, {"Effective", 40}}}}},
        {"Input unconnected: nothing; Disable is read by nothing", R"({"StageNumber": 2})",
         {{1.0, {{"Disable", 1}}, {{"Stage1", 0}, {"Effective", 0}}}}},
    });
    // The last row above has no Input, so its zeros alone can't show whether Disable has an
    // effect. Here Input is connected as well: 50 is 1.5 steps, raised to step 2, and Stage2 comes
    // on although Disable is true.
    LogicsRig rig({{1, kBinarySequencer, R"({"StageNumber": 2, "Type": 1})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    RunTimeline(rig, 1, {{1.0, {{"Disable", 1}, {"Input", 50}}, {{"Stage2", 1}}}});
}

// Compares the block with a schedule worked out independently from the time, in half-second passes
// from 1.0 to 200.0. That covers two full cycles of 88 s and the start of a third, so the wrap
// from stage 8 to stage 1 is passed twice.
TEST(LogicsSequencersMultiStage, EightStagesWithDeadTime)
{
    LogicsRig rig({{1, kMultiStage, R"({"Stage1Time": 10, "Stage2Time": 10, "Stage3Time": 10, "Stage4Time": 10,
                    "Stage5Time": 10, "Stage6Time": 10, "Stage7Time": 10, "Stage8Time": 10, "Delay": 1})"}},
                  {});
    ASSERT_EQ(rig.Build(), 0);
    // Stage k runs from 1 + 11 (k - 1) for 10 s, then one second all off;
    // after stage 8 comes stage 1 again.
    for (int tenth = 10; tenth <= 2000; tenth += 5) {
        // Counting in whole tenths and stepping by 5 keeps each time an exact multiple of 0.5, for
        // example 115 gives 11.5, so no rounding error builds up over the run.
        double now = tenth / 10.0;
        rig.Step(now, -1);
        // The cycle is measured from the first pass at 1.0, when stage 1 starts. At 100.0 it gives
        // 99 mod 88 = 11, the first moment of stage 2.
        double inCycle = std::fmod(now - 1.0, 88.0);
        int k = (int)(inCycle / 11.0) + 1;
        // The last second of each 11 s slot is the dead time. At 11.0 inCycle is 10, so stage 1 is
        // already off; the small tolerance keeps that boundary on the dead side.
        bool dead = inCycle - (k - 1) * 11.0 >= 10.0 - 1e-9;
        SCOPED_TRACE(now);
        for (int n = 1; n <= 8; n++) {
            std::string name = "Stage" + std::to_string(n);
            // Checks all eight outputs on each pass, so a second stage running beside the right
            // one fails as well. The assert ends the test at the first mismatch, which avoids
            // hundreds of follow-on failures.
            ASSERT_EQ(rig.Bool(1, name.c_str()), !dead && n == k ? 1 : 0) << name;
        }
        // CurrentStage keeps the number of the stage that just ended during the dead time and
        // changes only when the next one starts.
        ASSERT_EQ(rig.Dec(1, "CurrentStage"), k);
        ASSERT_EQ(rig.Bool(1, "Active"), 1);
    }
}

// Defaults apply wherever a constant is left out: 10 s for each stage and a Delay of 1 s, hence
// the 11 in TimeToNext at the start.
TEST(LogicsSequencersMultiStage, Timelines)
{
    // The zeros have to be written out, since a stage left out of the constants would run for its
    // default 10 s. A stage with time 0 is passed over when the block looks for the next one.
    const char* single = R"({"Stage1Time": 10, "Stage2Time": 0, "Stage3Time": 0, "Stage4Time": 0,
                             "Stage5Time": 0, "Stage6Time": 0, "Stage7Time": 0, "Stage8Time": 0, "Delay": 0})";
    // Pause and Inhibit move the end of the stage, while Enabled false forgets it. In the 5 s
    // pause row stage 1 would end at 11.0; the pause from 3.0 to 8.0 moves that to 16.0, with
    // TimeToNext standing at 9 meanwhile. With Pause set from the start, the half second up to the
    // pass at 1.5 still counts, so TimeToNext stands at 10.5. A ForceStage of NaN, 9 or 0 is
    // ignored and the timed stage shows again. A NaN time input leaves the last good value: stage
    // 1 comes back at 75.0 with 4 s, not with the default 10.
    RunTimelineCases(kMultiStage, {
        {"start: stage 1, TimeToNext its time plus Delay", "",
         {{1.0, {}, {{"Stage1", 1}, {"CurrentStage", 1}, {"TimeToNext", 11}, {"Active", 1}}},
          {10.5, {}, {{"Stage1", 1}, {"TimeToNext", 1.5}}},
          {11.0, {}, {{"Stage1", 0}, {"Stage2", 0}, {"CurrentStage", 1}, {"TimeToNext", 1}}},
          {12.0, {}, {{"Stage2", 1}, {"CurrentStage", 2}, {"TimeToNext", 11}}}}},
        // The advance from the one stage reaches the eighth candidate: -1,
        // no stage, for the stage's time; from -1 the walk starts at stage 1.
        {"a single timed stage alternates", single,
         {{1.0, {}, {{"Stage1", 1}, {"CurrentStage", 1}}},
          {10.9, {}, {{"Stage1", 1}}},
          {11.0, {}, {{"Stage1", 0}, {"Stage8", 0}, {"CurrentStage", 0}, {"TimeToNext", 0}, {"Active", 1}}},
          {20.9, {}, {{"Stage1", 0}, {"CurrentStage", 0}}},
          {21.0, {}, {{"Stage1", 1}, {"CurrentStage", 1}}},
          {31.0, {}, {{"Stage1", 0}, {"CurrentStage", 0}}},
          {41.0, {}, {{"Stage1", 1}}},
          {51.0, {}, {{"Stage1", 0}}}}},
        {"stage 1 at 0: no stage for a second, then the first with a time",
         R"({"Stage1Time": 0, "Stage2Time": 5, "Delay": 0})",
         {{1.0, {}, {{"Stage1", 0}, {"Stage2", 0}, {"CurrentStage", 0}}},
          {1.9, {}, {{"CurrentStage", 0}}},
          {2.0, {}, {{"Stage2", 1}, {"CurrentStage", 2}}},
          {7.0, {}, {{"Stage2", 0}, {"Stage3", 1}}}}},
        {"ForceStage 3 shows stage 3; 3.5 none", "",
         {{1.0, {}, {{"Stage1", 1}}},
          {2.0, {{"ForceStage", 3.0}}, {{"Stage1", 0}, {"Stage3", 1}, {"CurrentStage", 3}, {"TimeToNext", 0}}},
          {3.0, {{"ForceStage", 3.5}}, {{"Stage3", 0}, {"Stage4", 0}, {"CurrentStage", 3.5}}},
          {4.0, {{"ForceStage", NAN}}, {{"Stage1", 1}, {"CurrentStage", 1}}},
          {5.0, {{"ForceStage", 9}}, {{"Stage1", 1}}},
          {6.0, {{"ForceStage", 0}}, {{"Stage1", 1}}}}},
        {"Pause true for 5 s lengthens the stage by 5 s", "",
         {{1.0, {}, {{"Stage1", 1}}},
          {3.0, {{"Pause", 1}}, {{"Stage1", 1}, {"TimeToNext", 9}}},
          {5.0, {}, {{"Stage1", 1}, {"TimeToNext", 9}}},
          {8.0, {}, {{"Stage1", 1}}},
          {8.001, {{"Pause", 0}}, {{"Stage1", 1}}},
          {15.9, {}, {{"Stage1", 1}}},
          {16.0, {}, {{"Stage1", 0}, {"CurrentStage", 1}}},
          {17.0, {}, {{"Stage2", 1}}}}},
        // A pause from the very start (or begun in a dead time) stands the
        // first running stage still instead of advancing on every dead time.
        {"Pause from the start holds stage 1", "",
         {{1.0, {{"Pause", 1}}, {{"Stage1", 1}}},
          {1.5, {}, {{"Stage1", 1}}},
          {30.0, {}, {{"Stage1", 1}, {"Stage2", 0}, {"CurrentStage", 1}}},
          {100.0, {}, {{"Stage1", 1}, {"TimeToNext", 10.5}}},
          {100.1, {{"Pause", 0}}, {{"Stage1", 1}}},
          {109.6, {}, {{"Stage1", 0}}},
          {110.6, {}, {{"Stage2", 1}}}}},
        {"Pause begun in a dead time holds the next stage", "",
         {{1.0, {}, {{"Stage1", 1}}},
          {11.0, {}, {{"Stage1", 0}}},
          {11.5, {{"Pause", 1}}, {{"Stage1", 0}, {"Stage2", 0}}},
          {12.0, {}, {{"Stage2", 1}}},
          {12.5, {}, {{"Stage2", 1}}},
          {60.0, {}, {{"Stage2", 1}, {"Stage3", 0}}}}},
        {"Inhibit shows nothing and stands the clock still", "",
         {{1.0, {}, {{"Stage1", 1}}},
          {3.0, {{"Inhibit", 1}}, {{"Stage1", 0}, {"Active", 0}, {"CurrentStage", 0}}},
          {50.0, {}, {{"Stage1", 0}, {"Active", 0}}},
          {50.5, {{"Inhibit", 0}}, {{"Stage1", 1}, {"Active", 1}, {"CurrentStage", 1}}},
          {57.9, {}, {{"Stage1", 1}}},
          {59.0, {}, {{"Stage1", 0}}}}},
        {"NextStage advances on its rising edge", "",
         {{1.0, {{"NextStage", 0}}, {{"Stage1", 1}}},
          {2.0, {{"NextStage", 1}}, {{"Stage1", 0}, {"CurrentStage", 1}}}, // the dead time
          {2.5, {}, {{"Stage1", 0}}},
          {3.0, {}, {{"Stage2", 1}}},
          {4.0, {}, {{"Stage2", 1}}}, // held: no second edge
          {4.5, {{"NextStage", 2}}, {{"Stage2", 1}}}, // 2 is not true
          {5.0, {{"NextStage", 1}}, {{"Stage2", 0}}}}},
        {"Enabled false returns to the start", "",
         {{1.0, {{"Enabled", 1}}, {{"Stage1", 1}}},
          {11.0, {}, {{"Stage1", 0}}},
          {12.0, {}, {{"Stage2", 1}}},
          {13.0, {{"Enabled", 0}}, {{"Stage2", 0}, {"Active", 0}, {"CurrentStage", 0}, {"TimeToNext", 0}}},
          {14.0, {{"Enabled", 1}}, {{"Stage1", 1}, {"CurrentStage", 1}, {"TimeToNext", 11}}}}},
        {"a NaN stage time input is not taken", R"({"Delay": 0})",
         {{1.0, {{"Stage1Time", 4}}, {{"Stage1", 1}, {"TimeToNext", 4}}},
          {5.0, {{"Stage1Time", NAN}}, {{"Stage2", 1}}},
          {15.0, {}, {{"Stage3", 1}}},
          {25.0, {}, {{"Stage4", 1}}},
          {35.0, {}, {{"Stage5", 1}}},
          {45.0, {}, {{"Stage6", 1}}},
          {55.0, {}, {{"Stage7", 1}}},
          {65.0, {}, {{"Stage8", 1}}},
          {75.0, {}, {{"Stage1", 1}, {"TimeToNext", 4}}}}},
        {"NaN on all eight stage time inputs: the constants go on", R"({"Delay": 0})",
         {{1.0, {{"Stage1Time", NAN}, {"Stage2Time", NAN}, {"Stage3Time", NAN}, {"Stage4Time", NAN},
                 {"Stage5Time", NAN}, {"Stage6Time", NAN}, {"Stage7Time", -INFINITY}, {"Stage8Time", INFINITY}},
           {{"Stage1", 1}, {"TimeToNext", 10}}},
          {11.0, {}, {{"Stage2", 1}, {"TimeToNext", 10}}},
          {21.0, {}, {{"Stage3", 1}}}, {31.0, {}, {{"Stage4", 1}}}, {41.0, {}, {{"Stage5", 1}}},
          {51.0, {}, {{"Stage6", 1}}}, {61.0, {}, {{"Stage7", 1}}},
          {71.0, {}, {{"Stage8", 1}, {"TimeToNext", 10}}},
          {81.0, {}, {{"Stage1", 1}}}}},
        {"NaN constants take their defaults", R"({"Delay": "nan", "Stage1Time": "nan"})",
         {{1.0, {}, {{"Stage1", 1}, {"TimeToNext", 11}}}, {11.0, {}, {{"Stage1", 0}}}, {12.0, {}, {{"Stage2", 1}}}}},
    });
}

// Numbered ports are found only by their exact name: the number must lie in the block's own range,
// without a leading zero or trailing characters. The kind and the direction must match too, so
// Stage1 of the MultiStage is a BOOL output but not a DEC input.
TEST(LogicsSequencers, NumberedPortNames)
{
    LogicsRig rig({{1, kSequencer}, {2, kMultiStage}, {3, kBinarySequencer}}, {});
    ASSERT_EQ(rig.Build(), 0);
    struct Port {
        uint32_t id;
        // Selects the lookup, as inputs and outputs are searched separately.
        bool output;
        const char* kind;
        const char* name;
        // The expected return value of the lookup, 1 for a port that exists and 0 for one that
        // does not.
        int found;
    } ports[] = {
        {1, true, "BOOL", "Stage1", 1},     {1, true, "BOOL", "Stage6", 1},     {1, true, "BOOL", "Stage0", 0},
        {1, true, "BOOL", "Stage7", 0},     {1, true, "BOOL", "Stage01", 0},    {1, true, "BOOL", "Stage1x", 0},
        {1, true, "BOOL", "Stage", 0},      {1, true, "DEC", "Stage1", 0},      {1, true, "DEC", "StageCount", 1},
        {1, true, "BOOL", "Enabled", 1},    {1, false, "BOOL", "Enable", 1},    {1, false, "DEC", "Input", 1},
        {2, true, "BOOL", "Stage1", 1},     {2, true, "BOOL", "Stage8", 1},     {2, true, "BOOL", "Stage0", 0},
        {2, true, "BOOL", "Stage9", 0},     {2, true, "BOOL", "Stage01", 0},    {2, true, "BOOL", "Stage1x", 0},
        {2, false, "DEC", "Stage1Time", 1}, {2, false, "DEC", "Stage8Time", 1}, {2, false, "DEC", "Stage0Time", 0},
        {2, false, "DEC", "Stage9Time", 0}, {2, false, "DEC", "Stage01Time", 0}, {2, false, "DEC", "Stage1Timex", 0},
        {2, false, "DEC", "Stage1", 0},     {2, false, "BOOL", "Stage1Time", 0}, {2, false, "DEC", "ForceStage", 1},
        {3, true, "BOOL", "Stage4", 1},     {3, true, "BOOL", "Stage5", 0},     {3, false, "BOOL", "Disable", 1},
    };
    for (const Port& p : ports) {
        // Only the existence of the port matters here, so no place for its address is passed.
        int found = p.output ? LogicsBlock_GetOutput(rig.Block(p.id), p.kind, p.name, nullptr)
                             : LogicsBlock_GetInput(rig.Block(p.id), p.kind, p.name, nullptr);
        // An expectation and not an assert, so one wrong name does not hide the rest of the table;
        // the message names the port.
        EXPECT_EQ(found, p.found) << p.id << " " << p.kind << " " << p.name;
    }
}

// Constant -> PIDRegulator -> BinarySequencer, wired by name: every block
// loads and the value goes through.
TEST(LogicsSequencers, ProgramThroughTheRuntime)
{
    // Each wire names the receiving block, the kind and its input, then the source block and its
    // output. Blocks are built in the order the value travels.
    LogicsRig rig({{1, 708, R"({"Value": 19})"},
                   {2, 1003, R"({"Damping": 0})"},
                   {3, kBinarySequencer, R"({"StageNumber": 2, "Type": 1})"}},
                  {{2, "DEC", "Temperature", 1, "Decimal"}, {3, "DEC", "Input", 2, "Output"}});
    ASSERT_EQ(rig.Build(), 0);
    for (uint32_t type : {708u, 1003u, 306u})
        EXPECT_NE(rig.log.find("Loaded block type #" + std::to_string(type)), std::string::npos) << type << rig.log;
    // The log is searched for any failure text as well, because the loaded lines alone would not
    // show a problem reported elsewhere during the build.
    EXPECT_EQ(rig.log.find("Failed"), std::string::npos) << rig.log;
    // A single pass has to carry the constant through the regulator to the stages, so the checks
    // below also cover the order in which the blocks run.
    rig.Step(1.0, 1);
    EXPECT_EQ(rig.Dec(2, "Output"), 100.0);
    // The regulator's 100 is step 3 of 3 for two stages, so both bits are set and Effective equals
    // the input.
    EXPECT_EQ(rig.Bool(3, "Stage1"), 1);
    EXPECT_EQ(rig.Bool(3, "Stage2"), 1);
    EXPECT_EQ(rig.Dec(3, "Effective"), 100.0);
}

} // namespace
