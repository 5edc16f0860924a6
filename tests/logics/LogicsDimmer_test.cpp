// The Dimmer block (307) on the rig: one timeline per behaviour {now,
// inputs} -> outputs, among them the push button's short press, hold and
// double press, the commands, the clamp and values that are not finite.
#include "support/LogicsTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr uint32_t kDimmer = 307;

struct Case {
    const char* name;
    const char* constants;
    std::vector<TlStep> steps;
};

TEST(LogicsDimmer, Timelines)
{
    const std::vector<Case> cases = {
        {"a short press switches on to the last level half a delay after the release", "",
         {{1.0, {{"Push", 1}}, {{"Output", 0}, {"Active", 0}}},
          {1.2, {}, {{"Delay", 0.8}}},
          {1.5, {{"Push", 0}}, {{"Output", 0}, {"Delay", 0}}},
          {1.7, {}, {{"Output", 0}, {"Delay", 0.3}}},
          {2.0, {}, {{"Output", 10}, {"Active", 1}, {"AtMin", 1}, {"AtMax", 0}}},
          {2.1, {}, {{"Delay", 0}}},
          // and a second short press switches off again
          {3.0, {{"Push", 1}}, {{"Output", 10}}},
          {3.2, {{"Push", 0}}, {{"Output", 10}}},
          {3.7, {}, {{"Output", 0}, {"Active", 0}, {"AtMin", 0}}}}},
        // From off, direction down: after the delay the level is at the
        // minimum already, so the end wait starts; a delay later the
        // direction turns up and it fades at 90 / 5 = 18 per second,
        // jumping to the minimum as soon as it leaves the off level.
        {"held for 3 s from off", "",
         {{1.0, {{"Push", 1}}, {{"Output", 0}}},
          {1.5, {}, {{"Output", 0}, {"Delay", 0.5}}},
          {2.0, {}, {{"Output", 0}, {"Delay", 0}}},
          {2.5, {}, {{"Output", 0}, {"Delay", 0.5}}},
          {3.0, {}, {{"Output", 0}}},
          {3.1, {}, {{"Output", 0}}}, // the fade clock starts
          {3.2, {}, {{"Output", 10}, {"Active", 1}}},
          {3.7, {}, {{"Output", 19}}},
          {4.0, {{"Push", 0}}, {{"Output", 19}, {"Delay", 0}}},
          {6.0, {}, {{"Output", 19}}}}}, // a long press opens no window
        // Speed 1: the range of 90 in one second, 9 per 0.1 s.
        {"held: down to the minimum, a wait, up to the maximum, a wait, down", R"({"Speed": 1})",
         {{1.0, {{"Input", 95}, {"SetInput", 1}}, {{"Output", 95}}},
          {1.5, {{"SetInput", 0}, {"Push", 1}}, {{"Output", 95}}},
          {2.5, {}, {{"Output", 95}}}, // down: the fade clock starts
          {2.6, {}, {{"Output", 95 - 9}}},
          {3.0, {{"Push", 0}}, {{"Output", 95 - 9}}},
          // press again: the direction is still down, hold until the minimum
          {4.0, {{"Push", 1}}, {}},
          {5.0, {}, {}},
          {5.1, {}, {{"Output", 86 - 9}}},
          // a step past the minimum stops there (and does not switch off)
          {6.0, {}, {{"Output", 10}, {"AtMin", 1}, {"Active", 1}}},
          {6.1, {}, {{"Output", 10}, {"Delay", 0}}}, // the end wait starts
          {6.6, {}, {{"Delay", 0.5}}},
          {7.1, {}, {{"Output", 10}}}, // direction up; the fade clock was stopped
          {7.2, {}, {{"Output", 10}}},
          {7.3, {}, {{"Output", 19}}},
          {8.3, {}, {{"Output", 100}, {"AtMax", 1}}},
          {8.4, {}, {{"Output", 100}}}, // the end wait starts
          {9.3, {}, {{"Output", 100}, {"Delay", 0.1}}},
          {9.4, {}, {{"Output", 100}}}, // direction down
          {9.5, {}, {{"Output", 100}}},
          {9.6, {}, {{"Output", 91}}}}},
        {"two short presses within the window flip the direction", "",
         {{1.0, {{"Push", 1}}, {}},
          {1.2, {{"Push", 0}}, {{"Delay", 0}}},
          {1.4, {{"Push", 1}}, {{"Output", 0}}},
          {1.6, {{"Push", 0}}, {{"Output", 0}}},
          {2.1, {}, {{"Output", 10}}}, // the second press was a short press of its own
          // held now: up, not down
          {3.0, {{"Push", 1}}, {}},
          {4.0, {}, {{"Output", 10}}},
          {4.5, {}, {{"Output", 19}}}}},
        {"Toogle on its rising edge", "",
         {{1.0, {{"Toogle", 1}}, {{"Output", 10}}},
          {2.0, {}, {{"Output", 10}}},
          {3.0, {{"Toogle", 0}}, {{"Output", 10}}},
          {4.0, {{"Toogle", 2}}, {{"Output", 10}}}, // 2 is not true
          {5.0, {{"Toogle", 1}}, {{"Output", 0}}}}},
        {"Up and Down fade while true", "",
         {{1.0, {{"SetMin", 1}}, {{"Output", 10}}},
          {1.5, {{"SetMin", 0}, {"Up", 1}}, {{"Output", 10}}},
          {2.0, {}, {{"Output", 19}}},
          {7.0, {}, {{"Output", 100}, {"AtMax", 1}}},
          {7.5, {{"Up", 0}, {"Down", 1}}, {{"Output", 100}}},
          {8.0, {}, {{"Output", 91}}},
          {20.0, {}, {{"Output", 10}}}}}, // never below the minimum
        {"MaxValue input 50 with level 80 clamps on the same cycle", "",
         {{1.0, {{"Input", 80}, {"SetInput", 1}}, {{"Output", 80}}},
          {2.0, {{"MaxValue", 50}}, {{"Output", 50}, {"AtMax", 1}}},
          {3.0, {{"MaxValue", NAN}}, {{"Output", 50}, {"AtMax", 0}}}, // the constant 100 again
          {4.0, {{"MaxValue", INFINITY}}, {{"Output", 50}}}}},
        {"TempInput sets Input, then the previous level returns", "",
         {{1.0, {{"Input", 80}, {"SetInput", 1}}, {{"Output", 80}}},
          {2.0, {{"SetInput", 0}, {"Input", 30}, {"TempInput", 1}}, {{"Output", 30}}},
          {3.0, {{"Input", 40}}, {{"Output", 30}}},
          {4.0, {{"TempInput", 0}}, {{"Output", 80}}}}},
        {"HoldInput follows Input while true", "",
         {{1.0, {{"Input", 30}, {"HoldInput", 1}}, {{"Output", 30}}},
          {2.0, {{"Input", 60}}, {{"Output", 60}}},
          {3.0, {{"HoldInput", 0}, {"Input", 70}}, {{"Output", 60}}}}},
        {"OffValue 5: never below 5, Active false exactly at 5", R"({"OffValue": 5})",
         {{1.0, {}, {{"Output", 5}, {"Active", 0}}},
          {2.0, {{"Toogle", 1}}, {{"Output", 10}, {"Active", 1}}},
          {3.0, {{"Input", 2}, {"SetInput", 1}}, {{"Output", 5}, {"Active", 0}}},
          {4.0, {{"SetInput", 0}, {"Input", 7}}, {}},
          {5.0, {{"SetInput", 1}}, {{"Output", 10}, {"Active", 1}}}}},
        {"SetOff after SetMax on one cycle: off wins", "",
         {{1.0, {{"SetMax", 1}}, {{"Output", 100}}},
          {2.0, {{"SetOff", 1}}, {{"Output", 0}, {"Active", 0}}},
          {3.0, {{"SetOff", 0}}, {{"Output", 100}}},
          {4.0, {{"SetMax", 0}, {"SetLast", 1}}, {{"Output", 10}}}}},
        {"a MinValue above the maximum lifts the maximum", "",
         {{1.0, {{"MinValue", 120}, {"SetMin", 1}}, {{"Output", 120}, {"AtMax", 1}, {"AtMin", 1}}},
          {2.0, {{"MinValue", NAN}}, {{"Output", 10}}}}},
        {"a NaN Speed fades at the constant", "",
         {{1.0, {{"SetMin", 1}}, {{"Output", 10}}},
          {1.5, {{"SetMin", 0}, {"Speed", NAN}, {"Up", 1}}, {}},
          {2.0, {}, {{"Output", 19}}}}},
        {"a Speed of 0 holds the level instead of a jump or NaN", "",
         {{1.0, {{"Input", 50}, {"SetInput", 1}}, {{"Output", 50}}},
          {1.5, {{"Speed", 0}, {"Up", 1}}, {}},
          {2.0, {}, {{"Output", 50}}},
          {2.0, {}, {{"Output", 50}, {"Active", 1}}}}}, // no time passed: 0/0 too
        // A NaN Input on one cycle with SetInput and TempInput: the level
        // becomes NaN (shown as off), but the level to return to stays.
        {"the last level takes only finite values", "",
         {{1.0, {{"Input", NAN}, {"SetInput", 1}, {"TempInput", 1}}, {{"Output", 0}, {"Active", 0}}},
          {2.0, {{"TempInput", 0}}, {{"Output", 10}}},
          {3.0, {{"Toogle", 1}}, {{"Output", 0}}},
          {4.0, {{"Toogle", 0}}, {}},
          {5.0, {{"Toogle", 1}}, {{"Output", 10}}}}},
        {"NaN constants take their defaults", R"({"MaxValue": "nan", "MinValue": "inf", "Speed": "nan", "Delay": "nan"})",
         {{1.0, {{"Push", 1}}, {}},
          {1.5, {{"Push", 0}}, {}},
          {2.0, {}, {{"Output", 10}}},
          {3.0, {{"SetMax", 1}}, {{"Output", 100}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, kDimmer, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        RunTimeline(rig, 1, c.steps);
    }
}

} // namespace
