// The timer family: Timer in its seven modes, Pulser, PWM and MinOnMinOff,
// driven through the block test rig (engine seconds passed in, the wall
// clock a FakeClock).
#include "support/LogicsRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compared exactly against table entries that hold this same constant, so no tolerance is needed.
// NAN compares unequal to it and therefore reaches the input like an ordinary value, which the NaN
// rows depend on.
const double kKeep = -777.0; // a step that leaves the "Time" input as it is

// One pass of a timeline: the engine time and input values set before the pass, then the Active
// and Time expected after it. Each row builds on the block state left by the rows above, so
// inserting or moving one changes what the later rows must expect.
struct TimerStep {
    double now;
    // Drives the Enabled input; ignored when the case leaves Enabled unconnected.
    uint8_t trigger;
    uint8_t reset;
    uint8_t toggle;
    double timeIn;
    uint8_t active;
    double time;
};

// One block configuration with its timeline. The four flags matter because an unconnected input is
// not the same as one fed false: with Enabled unconnected, Type 1 gives a pulse even though its
// trigger column is 0 throughout.
struct TimerCase {
    const char* name;
    const char* constants;
    bool enabled; // which inputs the timeline connects
    bool reset;
    bool toggle;
    bool timeIn;
    // Must hold at least one row, and now must rise from row to row; the first row also supplies
    // the values the inputs are connected with.
    std::vector<TimerStep> steps;
};

// Builds a fresh rig for each case, so no timer state carries over from one timeline to the next.
TEST(LogicsTimersTimer, ModeTimelines)
{
    // Time is what remains of the running period. In the first case the pulse restarts at 1.5, so
    // 2.0 shows 1.5 + 2 - 2.0 = 1.5; the restart at 2.5 moves the end to 4.5, and the pass at 4.6
    // finds it over. That pass shows 0 and the resting pass after it shows the duration again. In
    // the Type 6 case the off period runs from 3.0 to 5.0, so a trigger at 4.0 is held off with
    // 1.0 left and is let through at 5.5.
    const TimerCase cases[] = {
        {"1 retriggerable pulse, Reset during a pulse", R"({"Type": 1, "Time": 2})", true, true, false, false,
         {
             {1.0, 1, 0, 0, kKeep, 1, 2.0},
             {1.5, 1, 0, 0, kKeep, 1, 2.0}, // still true on the next pass: restarts once more
             {2.0, 0, 0, 0, kKeep, 1, 1.5},
             {2.5, 1, 0, 0, kKeep, 1, 2.0}, // a rising edge within the pulse restarts it
             {3.0, 0, 0, 0, kKeep, 1, 1.5},
             {4.6, 0, 0, 0, kKeep, 0, 0.0}, // over
             {5.0, 0, 0, 0, kKeep, 0, 2.0},
             {6.0, 1, 0, 0, kKeep, 1, 2.0},
             {6.5, 1, 1, 0, kKeep, 0, 2.0}, // Reset ends the pulse
             {7.0, 1, 0, 0, kKeep, 0, 2.0}, // trigger still true: no new pulse
             {7.5, 0, 1, 0, kKeep, 0, 2.0}, // Reset true: no new pulse
             {8.0, 0, 0, 0, kKeep, 0, 2.0}, // both false on one pass: released
             {8.5, 1, 0, 0, kKeep, 1, 2.0},
         }},
        {"1 with Enabled unconnected: one pulse", R"({"Type": 1, "Time": 2})", false, false, false, false,
         {
             {1.0, 0, 0, 0, kKeep, 1, 2.0},
             {1.5, 0, 0, 0, kKeep, 1, 2.0},
             {2.0, 0, 0, 0, kKeep, 1, 1.5},
             {3.6, 0, 0, 0, kKeep, 0, 0.0},
             {50.0, 0, 0, 0, kKeep, 0, 0.0},
         }},
        {"2 on-delay, a short trigger never sets Active", R"({"Type": 2, "Time": 2})", true, false, false, false,
         {
             {1.0, 1, 0, 0, kKeep, 0, 2.0},
             {2.0, 1, 0, 0, kKeep, 0, 1.0},
             {2.5, 0, 0, 0, kKeep, 0, 0.0},
             {3.0, 0, 0, 0, kKeep, 0, 2.0}, // back to the duration
             {4.0, 1, 0, 0, kKeep, 0, 2.0},
             {6.5, 1, 0, 0, kKeep, 1, 0.0},
             {7.0, 1, 0, 0, kKeep, 1, 0.0},
             {7.5, 0, 0, 0, kKeep, 0, 0.0},
         }},
        {"2 with Enabled unconnected", R"({"Type": 2, "Time": 2})", false, false, false, false,
         {{1.0, 0, 0, 0, kKeep, 0, 2.0}, {2.0, 0, 0, 0, kKeep, 0, 1.0}, {3.5, 0, 0, 0, kKeep, 1, 0.0}}},
        {"3 on-delay held until Reset", R"({"Type": 3, "Time": 2})", true, true, false, false,
         {
             {1.0, 1, 0, 0, kKeep, 0, 2.0},
             {1.5, 0, 0, 0, kKeep, 0, 1.5}, // keeps timing after the trigger dropped
             {3.5, 0, 0, 0, kKeep, 1, 0.0},
             {10.0, 0, 0, 0, kKeep, 1, 0.0},
             {11.0, 0, 1, 0, kKeep, 0, 2.0},
             {12.0, 0, 0, 0, kKeep, 0, 2.0},
         }},
        {"3 with Enabled unconnected", R"({"Type": 3, "Time": 2})", false, false, false, false,
         {{1.0, 0, 0, 0, kKeep, 0, 2.0}, {3.5, 0, 0, 0, kKeep, 1, 0.0}}},
        {"4 off-delay", R"({"Type": 4, "Time": 2})", true, true, false, false,
         {
             {1.0, 0, 0, 0, kKeep, 0, 2.0}, // the duration at rest
             {2.0, 1, 0, 0, kKeep, 1, 2.0},
             {3.0, 0, 0, 0, kKeep, 1, 1.0},
             {5.5, 0, 0, 0, kKeep, 0, 0.0}, // expired, still running: 0
             {6.0, 0, 0, 0, kKeep, 0, 0.0},
             {7.0, 1, 0, 0, kKeep, 1, 2.0},
             {7.5, 1, 1, 0, kKeep, 0, 2.0}, // Reset in any state
             {8.0, 0, 0, 0, kKeep, 0, 2.0},
         }},
        {"5 minimum on time", R"({"Type": 5, "Time": 2})", true, false, false, false,
         {
             {1.0, 1, 0, 0, kKeep, 1, 2.0},
             {1.5, 0, 0, 0, kKeep, 1, 1.5},
             {3.5, 0, 0, 0, kKeep, 0, 0.0},
             {4.0, 0, 0, 0, kKeep, 0, 2.0},
             {5.0, 1, 0, 0, kKeep, 1, 2.0},
             {8.0, 1, 0, 0, kKeep, 1, 0.0},
             {8.5, 0, 0, 0, kKeep, 0, 0.0},
         }},
        {"6 minimum off time", R"({"Type": 6, "Time": 2})", true, false, false, false,
         {
             {1.0, 1, 0, 0, kKeep, 1, 2.0},
             {2.0, 1, 0, 0, kKeep, 1, 2.0},
             {3.0, 0, 0, 0, kKeep, 0, 2.0}, // the off period starts
             {4.0, 1, 0, 0, kKeep, 0, 1.0}, // held off
             {5.5, 1, 0, 0, kKeep, 1, 2.0},
             {6.0, 0, 0, 0, kKeep, 0, 2.0},
             {8.5, 0, 0, 0, kKeep, 0, 2.0},
             {9.0, 1, 0, 0, kKeep, 1, 2.0},
         }},
        {"7 maximum on time", R"({"Type": 7, "Time": 2})", true, false, false, false,
         {
             {1.0, 0, 0, 0, kKeep, 0, 0.0}, // 0 at rest
             {2.0, 1, 0, 0, kKeep, 1, 2.0},
             {3.0, 1, 0, 0, kKeep, 1, 1.0},
             {4.5, 1, 0, 0, kKeep, 0, 0.0},
             {5.0, 0, 0, 0, kKeep, 0, 0.0},
             {6.0, 1, 0, 0, kKeep, 1, 2.0},
         }},
        {"Toggle starts while inactive, clears while active", R"({"Type": 1, "Time": 5})", true, false, true, false,
         {
             {1.0, 0, 0, 0, kKeep, 0, 5.0},
             {2.0, 0, 0, 1, kKeep, 1, 5.0},
             {3.0, 0, 0, 1, kKeep, 1, 4.0}, // held: no second edge
             {4.0, 0, 0, 0, kKeep, 1, 3.0},
             {5.0, 0, 0, 1, kKeep, 0, 0.0}, // cleared for this pass
             {6.0, 0, 0, 0, kKeep, 0, 5.0},
         }},
        {"Time from its input, a NaN keeps the previous duration", R"({"Type": 2, "Time": 9})", true, false, false, true,
         {
             {1.0, 1, 0, 0, 2.0, 0, 2.0},
             {2.0, 1, 0, 0, NAN, 0, 1.0},
             {3.5, 1, 0, 0, NAN, 1, 0.0},
         }},
        {"an unknown Type leaves the outputs", R"({"Type": 9})", true, false, false, false,
         {{1.0, 1, 0, 0, kKeep, 0, 0.0}, {5.0, 0, 0, 0, kKeep, 0, 0.0}}},
        {"defaults: Type 1, Time 1", "", true, false, false, false,
         {{1.0, 1, 0, 0, kKeep, 1, 1.0}, {1.5, 1, 0, 0, kKeep, 1, 1.0}, {2.6, 1, 0, 0, kKeep, 0, 0.0}}},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 601, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        // Connecting an input needs a starting value. Taking it from the first row means that
        // connecting adds no edge of its own before the first pass.
        const TimerStep& first = c.steps.front();
        if (c.enabled) {
            ASSERT_EQ(rig.FeedBool(1, "Enabled", first.trigger), 0);
        }
        if (c.reset) {
            ASSERT_EQ(rig.FeedBool(1, "Reset", first.reset), 0);
        }
        if (c.toggle) {
            ASSERT_EQ(rig.FeedBool(1, "Toggle", first.toggle), 0);
        }
        // The first timeIn is fed without a kKeep check, so a case that connects Time must begin
        // with a real duration, here 2.0 in place of the constant 9.
        if (c.timeIn) {
            ASSERT_EQ(rig.FeedDec(1, "Time", first.timeIn), 0);
        }
        // The order within a step matters: inputs first, then the pass, then the outputs, so each
        // row checks the reaction in the same pass as the input change.
        for (const TimerStep& s : c.steps) {
            SCOPED_TRACE(s.now);
            if (c.enabled)
                rig.SetBool(1, "Enabled", s.trigger);
            if (c.reset)
                rig.SetBool(1, "Reset", s.reset);
            if (c.toggle)
                rig.SetBool(1, "Toggle", s.toggle);
            if (c.timeIn && s.timeIn != kKeep)
                rig.SetDec(1, "Time", s.timeIn);
            rig.Step(s.now, -1);
            EXPECT_EQ(rig.Bool(1, "Active"), s.active);
            // Remaining times are differences of decimal fractions that a double cannot hold
            // exactly, hence a tolerance where Active is compared exactly.
            EXPECT_NEAR(rig.Dec(1, "Time"), s.time, 1e-9);
        }
    }
}

// Pass steps of 7 to 13 ms from a fixed sequence over 1000 s: every switch
// comes within one step after its grid time (1 s on, 1 s off from the first
// pass), so the period does not drift with the pass rate.
TEST(LogicsTimersPulser, NoDriftAtUnevenPassSteps)
{
    // With no constants and no connected inputs the block runs on its defaults, which is what the
    // 1 s grid below relies on.
    LogicsRig rig({{1, 602}}, {});
    ASSERT_EQ(rig.Build(), 0);
    // A fixed seed gives the same pass times on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    double now = 1.0;
    // Starting from 0 makes the switch to on in the very first pass count as switch 0, due at 1.0
    // s.
    uint8_t last = 0;
    int switches = 0;
    double worst = 0;
    while (now < 1001.0) {
        rig.Step(now, -1);
        uint8_t state = rig.Bool(1, "State");
        if (state != last) {
            // Switch n is due at 1.0 + n, counted from the first pass and not from the previous
            // switch. A block that timed each phase from the pass that noticed the last switch
            // would add up its delays and soon exceed the 13 ms limit.
            double grid = 1.0 + switches;
            double late = now - grid;
            // The small allowance covers rounding in now, which is a sum of many thousand decimal
            // steps.
            ASSERT_GE(late, -1e-9) << switches;
            ASSERT_LE(late, 0.013 + 1e-9) << switches;
            worst = late > worst ? late : worst;
            switches++;
            last = state;
        }
        // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform.
        // The step uses the upper bits because the low bits of such a generator repeat after a
        // short cycle; the remainder 0 to 6 plus 7 gives 7 to 13 ms.
        seed = seed * 1103515245u + 12345u;
        now += (7 + (seed >> 16) % 7) / 1000.0;
    }
    // Grid times 1.0 to 1000.0 make 1000 switches, with one either way allowed at the ends. The
    // count also catches a State that never changes, for which the checks inside the loop would
    // not run at all.
    EXPECT_GE(switches, 999);
    EXPECT_LE(switches, 1001);
}

// Covers what the drift test leaves out: short, changed and invalid periods, and the Reset and
// Enabled inputs.
TEST(LogicsTimersPulser, PeriodsResetAndEnabled)
{
    // Only the countdown of the running phase is nonzero: TimeToOff while State is true, TimeToOn
    // while it is false. With Enabled false both are 0.
    struct Step {
        double now;
        uint8_t enabled;
        uint8_t reset;
        double onIn; // kKeep: unchanged
        uint8_t state;
        double timeToOn;
        double timeToOff;
    };
    // The pass that switches shows the full new period: the 0.001 s on phase ends at 1.001, yet
    // the pass at 1.002 expects 1.0 and not 0.999. In the clipping case 4 s of the 5 s phase
    // remain at 2.0; the new period of 1 s cuts that to 1.0, so the phase ends at 3.0 and not at
    // once, although 1 s had already passed.
    struct Case {
        const char* name;
        const char* constants;
        bool feedOn;
        std::vector<Step> steps;
    } cases[] = {
        {"OnPeriod 0 runs at 0.001 s", R"({"OnPeriod": 0, "OffPeriod": 1})", false,
         {{1.0, 1, 0, kKeep, 1, 0, 0.001}, {1.0005, 1, 0, kKeep, 1, 0, 0.0005}, {1.002, 1, 0, kKeep, 0, 1.0, 0}}},
        {"a rising Reset starts a fresh on phase in the same pass", "", false,
         {
             {1.0, 1, 0, kKeep, 1, 0, 1.0},
             {1.5, 1, 0, kKeep, 1, 0, 0.5},
             {2.0, 1, 0, kKeep, 0, 1.0, 0},
             {2.5, 1, 1, kKeep, 1, 0, 1.0},
             {2.7, 1, 1, kKeep, 1, 0, 0.8}, // held: no second restart
             {3.5, 1, 0, kKeep, 0, 1.0, 0},
         }},
        {"Enabled false clears everything", "", false,
         {{1.0, 1, 0, kKeep, 1, 0, 1.0}, {1.5, 0, 0, kKeep, 0, 0, 0}, {2.0, 1, 0, kKeep, 1, 0, 1.0}}},
        {"a NaN OnPeriod keeps the previous period", R"({"OffPeriod": 1})", true,
         {
             {1.0, 1, 0, 2.0, 1, 0, 2.0},
             {2.0, 1, 0, NAN, 1, 0, 1.0},
             {3.0, 1, 0, NAN, 0, 1.0, 0},
             {4.0, 1, 0, NAN, 1, 0, 2.0},
             {6.0, 1, 0, NAN, 0, 1.0, 0},
         }},
        {"a shortened OnPeriod clips the running phase", "", true,
         {{1.0, 1, 0, 5.0, 1, 0, 5.0}, {2.0, 1, 0, 1.0, 1, 0, 1.0}, {3.0, 1, 0, kKeep, 0, 1.0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 602, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedBool(1, "Enabled", 1), 0);
        // Reset is connected as false before the first pass, so a later true row is a real rising
        // edge.
        ASSERT_EQ(rig.FeedBool(1, "Reset", 0), 0);
        // Cases without feedOn leave OnPeriod unconnected, so that the constant or the default
        // decides the period.
        if (c.feedOn) {
            ASSERT_EQ(rig.FeedDec(1, "OnPeriod", c.steps.front().onIn), 0);
        }
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.now);
            rig.SetBool(1, "Enabled", s.enabled);
            rig.SetBool(1, "Reset", s.reset);
            if (c.feedOn && s.onIn != kKeep)
                rig.SetDec(1, "OnPeriod", s.onIn);
            rig.Step(s.now, -1);
            EXPECT_EQ(rig.Bool(1, "State"), s.state);
            EXPECT_NEAR(rig.Dec(1, "TimeToOn"), s.timeToOn, 1e-9);
            EXPECT_NEAR(rig.Dec(1, "TimeToOff"), s.timeToOff, 1e-9);
        }
    }
}

// Checks how Duty, Interval, MinWidth and StartMode set the phase lengths, and that a changed
// value acts on the phase already running.
TEST(LogicsTimersPWM, DutyPhasesAndStartMode)
{
    // TimeToNext counts down within a phase and is 0 on the pass that switches, as well as at a
    // duty of 0 or 100, where no switch is ahead.
    struct Step {
        double now;
        double duty;     // kKeep: unchanged
        double interval; // kKeep: unchanged
        uint8_t output;
        double timeToNext;
    };
    // Without StartMode the first off phase counts from -1: half of 10 s ends it at -1 + 5 = 4, so
    // 1.0 shows 3.0. The on phase then counts from the pass that switched, 10.0, and ends at 15.0.
    // MinWidth takes its time from the other phase: 90 % of 10 s would leave 1 s off, which
    // becomes 3, and the on phase shrinks to 7 s, from 2.0 to 9.0. In the last case the on phase
    // began at 10.0 and is 5 s or 10 s long depending on the interval of each pass.
    struct Case {
        const char* name;
        const char* constants;
        bool feedInterval;
        std::vector<Step> steps;
    } cases[] = {
        {"duty 0 and 100", "", false,
         {{1.0, 0, kKeep, 0, 0}, {2.0, 100, kKeep, 1, 0}, {3.0, 150, kKeep, 1, 0}, {4.0, -5, kKeep, 0, 0}}},
        {"0.1 % of 240 s: 1 s on, 239 s off", "", false,
         {
             {1.0, 0.1, kKeep, 0, 237.0}, // -1.0 + 239 still ahead
             {238.0, 0.1, kKeep, 1, 0},
             {238.5, 0.1, kKeep, 1, 0.5},
             {239.0, 0.1, kKeep, 0, 0},
             {477.0, 0.1, kKeep, 0, 1.0},
             {478.0, 0.1, kKeep, 1, 0},
         }},
        {"half of 10 s, the first pass switches on once -1 + off is reached", R"({"Interval": 10})", false,
         {{1.0, 50, kKeep, 0, 3.0}, {10.0, 50, kKeep, 1, 0}, {12.0, 50, kKeep, 1, 3.0}, {15.0, 50, kKeep, 0, 0}}},
        {"StartMode true begins with a full off phase, then alternates", R"({"Interval": 10, "StartMode": true})", false,
         {
             {1.0, 50, kKeep, 0, 5.0},
             {6.0, 50, kKeep, 1, 0},
             {11.0, 50, kKeep, 0, 0},
             {16.0, 50, kKeep, 1, 0},
             {18.0, 20, kKeep, 0, 0},   // the on phase is now 2 s
             {19.0, 20, kKeep, 0, 7.0}, // and the off phase 8 s
         }},
        {"MinWidth raises a short off phase", R"({"Interval": 10, "MinWidth": 3})", false,
         {{1.0, 90, kKeep, 0, 1.0}, {2.0, 90, kKeep, 1, 0}, {9.0, 90, kKeep, 0, 0}, {11.0, 90, kKeep, 0, 1.0}}},
        {"a NaN Duty does nothing that pass", R"({"Interval": 10})", false,
         {{10.0, 50, kKeep, 1, 0}, {12.0, NAN, kKeep, 1, 0}, {13.0, 50, kKeep, 1, 2.0}}},
        {"a NaN Interval uses the constant", R"({"Interval": 10})", true,
         {{10.0, 50, 20, 1, 0}, {12.0, 50, NAN, 1, 3.0}, {15.0, 50, 20, 1, 5.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 606, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        // Duty is connected in every case, since the block does nothing without it, as the check
        // after the loop shows.
        ASSERT_EQ(rig.FeedDec(1, "Duty", c.steps.front().duty), 0);
        if (c.feedInterval) {
            ASSERT_EQ(rig.FeedDec(1, "Interval", c.steps.front().interval), 0);
        }
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.now);
            if (s.duty != kKeep)
                rig.SetDec(1, "Duty", s.duty);
            if (c.feedInterval && s.interval != kKeep)
                rig.SetDec(1, "Interval", s.interval);
            rig.Step(s.now, -1);
            EXPECT_EQ(rig.Bool(1, "Output"), s.output);
            EXPECT_NEAR(rig.Dec(1, "TimeToNext"), s.timeToNext, 1e-9);
        }
    }
    // Duty unconnected: nothing happens.
    LogicsRig rig({{1, 606}}, {});
    ASSERT_EQ(rig.Build(), 0);
    // By 1000 s the longest off phase of the default 240 s interval would be over, so a block that
    // acted on some nonzero duty would have switched on by now.
    rig.Step(1000.0, -1);
    EXPECT_EQ(rig.Bool(1, "Output"), 0);
    EXPECT_EQ(rig.Dec(1, "TimeToNext"), 0);
}

// Returns the whole file as text. A file that cannot be opened gives an empty string, so the
// searches on the result fail as ordinary expectations.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The minimum times run on the wall clock, so that they can outlast a restart; the steps therefore
// move FakeClock and engine time independently.
TEST(LogicsTimersMinOnMinOff, BlockingOnTheWallClock)
{
    const uint64_t w0 = 1704283207000ull;
    struct Step {
        // Signed, because one case sets the clock to before w0.
        int64_t atMs; // wall clock, relative to w0
        uint8_t input;
        double minOn; // kKeep: unchanged
        uint8_t output;
        uint8_t blocked;
        double time;
    };
    // The rig constants are MinOn 10 and MinOff 5. Switching on at +1 s blocks until +11 s, so +2
    // s shows 9. The pass that finds the block over only clears Blocked; the waiting change
    // follows one pass later. In the backward jump the old deadline would be 86411 s away, and the
    // clamp to the larger minimum leaves 10 s.
    struct Case {
        const char* name;
        bool feedMinOn;
        bool rebuildBeforeLast3; // restart before the last three steps
        std::vector<Step> steps;
    } cases[] = {
        {"first pass changes nothing; a change while blocked waits", false, false,
         {
             {0, 1, kKeep, 0, 0, 0},      // first pass: only started
             {1000, 1, kKeep, 1, 1, 10},  // on, blocked 10 s
             {2000, 0, kKeep, 1, 1, 9},   // ignored while blocked
             {11000, 0, kKeep, 1, 0, 0},  // the block ends
             {12000, 0, kKeep, 0, 1, 5},  // taken on the pass after
             {17000, 1, kKeep, 0, 0, 0},
             {17500, 1, kKeep, 1, 1, 10},
         }},
        {"the block survives a restart", false, true,
         {
             {0, 1, kKeep, 0, 0, 0},
             {1000, 1, kKeep, 1, 1, 10},
             {2000, 0, kKeep, 1, 1, 9},   // restart after this pass
             {3000, 0, kKeep, 1, 0, 0},   // first pass after the restart: only started (Blocked not yet shown)
             {4000, 0, kKeep, 1, 1, 7},   // still blocked until +11 s
             {11000, 0, kKeep, 1, 0, 0},
         }},
        {"a backward clock jump blocks at most the longer minimum", false, false,
         {
             {0, 1, kKeep, 0, 0, 0},
             {1000, 1, kKeep, 1, 1, 10},
             {-86400000, 0, kKeep, 1, 1, 10}, // a day back: clamped to now + 10
             {-86390000, 0, kKeep, 1, 0, 0},
             {-86389000, 0, kKeep, 0, 1, 5},
         }},
        {"MinOn from its input, a NaN uses the constant", true, false,
         {
             {0, 0, 3, 0, 0, 0},
             {1000, 1, 3, 1, 1, 3},
             {4000, 0, kKeep, 1, 0, 0},
             {5000, 0, kKeep, 0, 1, 5},
             {10000, 1, NAN, 0, 0, 0},
             {11000, 1, NAN, 1, 1, 10},
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 614, R"({"MinOn": 10, "MinOff": 5})"}}, {});
        // The fake wall clock is shared by all rigs and keeps the last time of the previous case,
        // so it is set back before the block is created.
        FakeClock::wallMS = w0;
        ASSERT_EQ(rig.Build(), 0);
        // A new block finds nothing stored; the failed read is logged and the build still
        // succeeds. As each case uses the same block id, this also shows that no state from the
        // case before is picked up.
        EXPECT_NE(rig.log.find("LogicsBlock_GetStorageValue: -1"), std::string::npos);
        ASSERT_EQ(rig.FeedBool(1, "Input", c.steps.front().input), 0);
        if (c.feedMinOn) {
            ASSERT_EQ(rig.FeedDec(1, "MinOn", c.steps.front().minOn), 0);
        }
        // Engine time advances by 1 s per step whatever the wall clock does, even when that jumps
        // back a day.
        double now = 1.0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(s.atMs);
            // Written as a sum because i and size() are unsigned. The restart comes before the
            // clock and input of this step are set, so the block is recreated at the wall time of
            // the previous step.
            if (c.rebuildBeforeLast3 && i + 3 == c.steps.size()) {
                ASSERT_EQ(rig.Rebuild(), 0);
                // Checked before any pass has run, so the true Output can only come from the
                // stored state.
                EXPECT_EQ(rig.Bool(1, "Output"), 1);
            }
            // The sum is formed in signed arithmetic so that a negative offset subtracts, then
            // converted back to the unsigned clock type.
            FakeClock::wallMS = (uint64_t)((int64_t)w0 + s.atMs);
            rig.SetBool(1, "Input", s.input);
            if (c.feedMinOn && s.minOn != kKeep)
                rig.SetDec(1, "MinOn", s.minOn);
            rig.Step(now, -1);
            now += 1.0;
            EXPECT_EQ(rig.Bool(1, "Output"), s.output);
            EXPECT_EQ(rig.Bool(1, "Blocked"), s.blocked);
            // Wall time in seconds is about 1.7e9, where neighbouring doubles lie roughly 2.4e-7
            // apart, so the 1e-9 used for engine seconds would be too tight here.
            EXPECT_NEAR(rig.Dec(1, "Time"), s.time, 1e-6);
        }
    }

    // The deadline is written at once (on the next pass), the output with it.
    LogicsRig rig({{1, 614, R"({"MinOn": 10, "MinOff": 5})"}}, {});
    FakeClock::wallMS = w0;
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedBool(1, "Input", 1), 0);
    // The first pass only starts the block; the switch to on, and with it the deadline, comes in
    // the second.
    rig.Step(1.0, -1);
    FakeClock::wallMS = w0 + 1000;
    rig.Step(2.0, -1);
    // The clock stays where it is: this pass is there only to let the write happen.
    rig.Step(3.0, -1);
    std::string text = ReadFile(std::string(LOGICS_STORAGE_FOLDER) + "/" + LogicsRig::Uuid(1) + ".json");
    EXPECT_NE(text.find("\"nextTime\""), std::string::npos) << text;
    // The deadline in wall clock seconds: 1704283207 + 1 for the switching pass + 10 for MinOn.
    EXPECT_NE(text.find("1704283218"), std::string::npos) << text;
    EXPECT_NE(text.find("\"currentOutput\": true"), std::string::npos) << text;

    // Input unconnected: outputs forced off.
    LogicsRig off({{1, 614}}, {});
    ASSERT_EQ(off.Build(), 0);
    off.Step(1.0, -1);
    EXPECT_EQ(off.Bool(1, "Output"), 0);
    EXPECT_EQ(off.Dec(1, "Time"), 0);
}

} // namespace
