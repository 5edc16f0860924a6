// The regulators on the rig: PIDRegulator (1003) over PID2 and Thermostat
// (1001), as timelines {now, inputs} -> outputs, a closed loop against a
// first-order plant, and a small program wired by name.
#include "support/LogicsTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPID = 1003;
constexpr uint32_t kThermostat = 1001;

// One integration step of the default controller (band 1, range 100,
// integral time 1200) for an error e held over two steps.
constexpr double kStep01 = 0.1 * 100.0 / 1200.0;

TEST(LogicsRegulatorsPID, Timelines)
{
    const double trap = 0.1 * 100.0 / 1200.0 * 0.5; // first trapezoid step at e 0.1
    RunTimelineCases(kPID, {
        {"Temperature unconnected: Output and Error 0", R"({"SetPoint": 30})",
         {{1.0, {}, {{"Output", 0}, {"Error", 0}, {"Undamped", 0}, {"Raw", 0}}},
          {5.0, {}, {{"Output", 0}, {"Error", 0}}}}},
        // e 1: P 100 + I 1 + D 1 = 102 -> 100, the integral gives back 2 (-1);
        // one second later P 100 + I (-1 + 1) + D 0 = 100 exactly.
        {"19 against 20 saturates at 100", R"({"Damping": 0})",
         {{1.0, {{"Temperature", 19}}, {{"Output", 100}, {"Undamped", 100}, {"Raw", 100}, {"Error", -1}, {"IntegralActive", 0}}},
          {1.5, {}, {{"Output", 100}}},
          // then e 0.1: P 10, D -0.9, the trapezoid adds 0.1 x 100/1200 x 0.5 to -1.
          {2.0, {{"Temperature", 19.9}}, {{"Output", 10 - 1 + 0.1 * 100.0 / 1200.0 * 0.5 - 0.9}, {"IntegralActive", 1}}}}},
        {"dead zone 0.5 with |error| 0.3 holds the output", R"({"Damping": 0, "DeadZone": 0.5})",
         {{1.0, {{"Temperature", 19.7}}, {{"Output", 30 + 0.3 * 100.0 / 1200.0 * 0.5 + 0.3}, {"IntegralActive", 1}}},
          {3.0, {{"Temperature", 20.3}}, {{"Output", 30 + 0.3 * 100.0 / 1200.0 * 0.5 + 0.3}, {"Error", 0.3}}},
          {5.0, {{"Temperature", 19.9}}, {{"Output", 30 + 0.3 * 100.0 / 1200.0 * 0.5 + 0.3}}},
          // 0.6 away: outside, and the sample time has long passed.
          {6.0, {{"Temperature", 19.4}}, {{"Output", kTlFinite}, {"Error", -0.6}}}}},
        {"Damping 100 over 0..100 moves Output 1.0 per second", "",
         {{1.0, {{"Temperature", 19}}, {{"Output", 0}, {"Undamped", 100}}},
          {2.0, {}, {{"Output", 1.0}}},
          {3.5, {}, {{"Output", 2.5}}},
          {3.6, {}, {{"Output", 2.6}}},
          {4.5, {{"Temperature", 21}}, {{"Undamped", 0}, {"Output", 1.7}}}, // down toward 0
          {5.0, {}, {{"Undamped", 0}, {"Output", 1.2}}}}},
        {"Output cut to two decimals toward zero", "",
         {{1.0, {{"Temperature", 19}}, {{"Output", 0}}},
          {1.0 + 12.349, {}, {{"Output", 12.34}}},
          {1.0 + 12.3459, {}, {{"Output", 12.34}}}}},
        {"Proportional 0 reads as 1.0, SampleTime 0 as 1.0", R"({"Proportional": 0, "SampleTime": 0, "Damping": 0})",
         {{1.0, {{"Temperature", 19.9}}, {{"Output", 10 + trap + 0.1}}},
          {1.5, {{"Temperature", 19.9}}, {{"Output", 10 + trap + 0.1}}},
          {2.0, {}, {{"Output", 10 + trap + kStep01}}}}},
        {"Proportional 0 and -1 from the input are not taken", R"({"Damping": 0})",
         {{1.0, {{"Temperature", 19.9}, {"Proportional", 2}}, {{"Output", 5 + 0.1 * 50.0 / 1200.0 * 0.5 + 0.1}}},
          {2.0, {{"Proportional", 0}}, {{"Output", 5 + 0.1 * 50.0 / 1200.0 * 1.5}}},
          {3.0, {{"Proportional", -1}}, {{"Output", 5 + 0.1 * 50.0 / 1200.0 * 2.5}}},
          {4.0, {{"Proportional", NAN}}, {{"Output", 5 + 0.1 * 50.0 / 1200.0 * 3.5}}},
          {5.0, {{"Proportional", 1}}, {{"Output", 10 + 0.1 * 50.0 / 1200.0 * 3.5 + kStep01}}}}},
        {"Derivative 0 or below becomes 1.0", R"({"Derivative": -3, "Damping": 0})",
         {{1.0, {{"Temperature", 19.9}}, {{"Output", 10 + trap + 0.1}}}}},
        {"a NaN Temperature: Output and Error 0 for the pass, then resume", R"({"Damping": 0})",
         {{1.0, {{"Temperature", 19.9}}, {{"Output", 10 + trap + 0.1}}},
          {2.0, {{"Temperature", NAN}}, {{"Output", 0}, {"Error", 0}, {"Undamped", 10 + trap + 0.1}, {"Raw", 10.2}}},
          {2.5, {{"Temperature", INFINITY}}, {{"Output", 0}, {"Error", 0}}},
          {3.0, {{"Temperature", 19.9}}, {{"Output", 10 + trap + kStep01}, {"Error", kTlFinite}}}}},
        {"NaN SetPoint, gain and limit inputs are not taken", R"({"Damping": 0})",
         {{1.0, {{"Temperature", 19.9}, {"SetPoint", 20}, {"Integral", 1200}, {"Derivative", 1}, {"LowLimit", 0}, {"HighLimit", 100}},
           {{"Output", 10 + trap + 0.1}}},
          {2.0, {{"SetPoint", NAN}, {"Integral", NAN}, {"Derivative", NAN}, {"LowLimit", NAN}, {"HighLimit", NAN}},
           {{"Output", 10 + trap + kStep01}, {"Error", -0.1}}},
          {3.0, {{"SetPoint", INFINITY}, {"HighLimit", INFINITY}, {"LowLimit", -INFINITY}},
           {{"Output", 10 + trap + 2 * kStep01}, {"Error", -0.1}}},
          // a real change still counts: a high limit of 5
          {4.0, {{"HighLimit", 5}, {"Temperature", 10}}, {{"Output", 5}}}}},
        {"limits from inputs", R"({"Damping": 0})",
         {{1.0, {{"Temperature", 19}, {"HighLimit", 60}}, {{"Output", 60}}},
          {2.0, {{"Temperature", 10}, {"LowLimit", 70}, {"HighLimit", 80}}, {{"Output", 80}}},
          {3.0, {{"Temperature", 21}}, {{"Output", 70}}}}},
        {"NaN and inf constants take their defaults",
         R"({"DeadZone": "nan", "SetPoint": "inf", "Proportional": "nan", "Integral": "-inf", "SampleTime": "nan", "Damping": "nan", "HighLimit": "inf"})",
         {{1.0, {{"Temperature", 19.9}}, {{"Undamped", 10 + trap + 0.1}, {"Output", 0}}},
          {2.0, {}, {{"Undamped", 10 + trap + kStep01}, {"Output", 1.0}}}}},
        {"a NaN Position forces nothing", R"({"Damping": 0})",
         {{1.0, {{"Temperature", 19.9}, {"Pilot", 1}, {"Position", 30}}, {{"Output", kTlFinite}}},
          {2.0, {}, {{"Output", 30}, {"Undamped", 30}}},
          // no forcing: the controller goes on from the last forced 30
          {3.0, {{"Position", NAN}}, {{"Output", 30 + kStep01}, {"Undamped", 30 + kStep01}}},
          {3.5, {{"Position", -INFINITY}}, {{"Output", 30 + kStep01}}},
          {4.5, {{"Position", 40}}, {{"Output", 40}}}}},
        {"Pilot needs both inputs; a byte other than 1 is not true", R"({"Damping": 0})",
         {{1.0, {{"Temperature", 19.9}, {"Pilot", 2}, {"Position", 30}}, {{"Output", 10 + trap + 0.1}}}}},
        // Step-3 integral below a non-zero threshold: 0.1 per second, unscaled.
        {"below IntegrErrLimit the integral grows by e per second", R"({"Damping": 0, "IntegrErrLimit": 0.5})",
         {{1.0, {{"Temperature", 19.9}}, {{"Output", 10 + 0.1 + 0.1}, {"IntegralActive", 0}}},
          {2.0, {}, {{"Output", 10 + 0.2}, {"IntegralActive", 0}}},
          {3.0, {}, {{"Output", 10 + 0.3}}}}},
        {"Offset is added", R"({"Damping": 0, "Offset": 7})",
         {{1.0, {{"Temperature", 20}}, {{"Output", 7}, {"Raw", 7}}}}},
    });
}

// Below zero the cut goes toward zero too, and -0.005 gives +0.0.
TEST(LogicsRegulatorsPID, TwoDecimalsBelowZero)
{
    LogicsRig rig({{1, kPID, R"({"LowLimit": -10, "HighLimit": 10})"}}, {}); // rate 20 / 100 per second
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Temperature", 25), 0); // saturates at -10
    rig.Capture([&] { rig.Step(1.0, -1); });
    EXPECT_EQ(rig.Dec(1, "Undamped"), -10.0);
    rig.Step(1.025, -1); // damped -0.005
    double out = rig.Dec(1, "Output");
    EXPECT_EQ(out, 0.0);
    EXPECT_FALSE(std::signbit(out));
    rig.Step(1.1, -1); // damped -0.02
    EXPECT_NEAR(rig.Dec(1, "Output"), -0.02, 1e-12);
    rig.Step(1.17, -1); // damped -0.034
    EXPECT_NEAR(rig.Dec(1, "Output"), -0.03, 1e-12);
}

// Held at 30 % for a minute at a steady temperature, then released: the
// output stays 30 for one sample time, then moves one integration step.
TEST(LogicsRegulatorsPID, PilotReleaseIsBumpless)
{
    LogicsRig rig({{1, kPID}}, {});
    ASSERT_EQ(rig.Build(), 0);
    std::vector<TlStep> steps = {{1.0, {{"Temperature", 19.9}, {"Pilot", 1}, {"Position", 30}}, {}}};
    for (int k = 1; k < 600; k++)
        steps.push_back({1.0 + k * 0.1, {}, {{"Output", 30}, {"Undamped", 30}}});
    // The last pilot pass (60.9) recorded the controller's time: the first
    // step comes one sample time after it.
    steps.push_back({61.0, {{"Pilot", 0}}, {{"Undamped", 30}, {"Output", 30}}});
    steps.push_back({61.5, {}, {{"Undamped", 30}, {"Output", 30}}});
    steps.push_back({61.8, {}, {{"Undamped", 30}}});
    steps.push_back({62.0, {}, {{"Undamped", 30 + kStep01}, {"Output", 30}, {"IntegralActive", 1}}});
    steps.push_back({62.5, {}, {{"Undamped", 30 + kStep01}}});
    steps.push_back({63.0, {}, {{"Undamped", 30 + 2 * kStep01}, {"Output", 30.01}}});
    RunTimeline(rig, 1, steps);
}

// A first-order plant: 600 s time constant, 20 K above a 10 degree ambient
// at 100 %, starting at 10, driven by "Output" with every constant at its
// default, 0.1 s passes for three simulated hours.
struct PlantResult {
    double highest = -1e9;
    double at2h = 0;
    double at3h = 0;
    double outputAtEnd = 0;
    bool monotone = true;
    bool finite = true;
};

PlantResult RunPlant(double nanFrom, double nanTo)
{
    PlantResult r;
    LogicsRig rig({{1, kPID}}, {});
    EXPECT_EQ(rig.Build(), 0);
    double temperature = 10.0;
    EXPECT_EQ(rig.FeedDec(1, "Temperature", temperature), 0);
    const double dt = 0.1;
    const double decay = std::exp(-dt / 600.0);
    double best = temperature; // highest since the start or since the blind spell
    for (int i = 0; i <= 3 * 36000; i++) {
        double now = 1.0 + i * dt;
        bool blind = now >= nanFrom && now < nanTo;
        rig.SetDec(1, "Temperature", blind ? NAN : temperature);
        rig.Step(now, -1);
        double output = rig.Dec(1, "Output");
        if (!std::isfinite(output) || !std::isfinite(rig.Dec(1, "Undamped")))
            r.finite = false;
        double target = 10.0 + 20.0 * output / 100.0;
        temperature = target + (temperature - target) * decay;
        r.highest = std::max(r.highest, temperature);
        // Never turning back (outside the blind spell, where the plant cools
        // until the readings return). At the end the two-decimal output
        // flickers between 49.99 and 50.00, which moves the plant by
        // microkelvins: 1 mK counts as a turn.
        if (blind)
            best = temperature;
        best = std::max(best, temperature);
        if (!blind && temperature < best - 0.001)
            r.monotone = false;
        if (i == 2 * 36000)
            r.at2h = temperature;
        r.at3h = temperature;
        r.outputAtEnd = output;
    }
    return r;
}

TEST(LogicsRegulatorsPID, ClosedLoopSettles)
{
    PlantResult r = RunPlant(1e9, 1e9);
    EXPECT_TRUE(r.finite);
    EXPECT_TRUE(r.monotone);
    EXPECT_LE(r.highest, 20.05);
    EXPECT_NEAR(r.at2h, 20.0, 0.1);
    EXPECT_NEAR(r.at3h, 20.0, 0.1);
    EXPECT_NEAR(r.outputAtEnd, 50.0, 0.5);
}

TEST(LogicsRegulatorsPID, ClosedLoopRidesOutTenSecondsOfNaN)
{
    const double start = 1.0 + 2 * 3600.0;
    PlantResult r = RunPlant(start, start + 10.0);
    EXPECT_TRUE(r.finite);
    EXPECT_TRUE(r.monotone);
    EXPECT_LE(r.highest, 20.05);
    EXPECT_NEAR(r.at3h, 20.0, 0.1);
    EXPECT_NEAR(r.outputAtEnd, 50.0, 0.5);
}

TEST(LogicsRegulatorsThermostat, Timelines)
{
    RunTimelineCases(kThermostat, {
        {"heating 20 +- 2", "",
         {{1.0, {{"Temperature", 18.0}}, {{"Active", 1}, {"Error", 0}}},
          {2.0, {{"Temperature", 21.9}}, {{"Active", 1}}},
          {3.0, {{"Temperature", 22.0}}, {{"Active", 0}}},
          {4.0, {{"Temperature", 18.1}}, {{"Active", 0}}},
          {5.0, {{"Temperature", 17.0}}, {{"Active", 1}}}}},
        {"cooling mirrors it", R"({"Cooling": true})",
         {{1.0, {{"Temperature", 22.0}}, {{"Active", 1}}},
          {2.0, {{"Temperature", 18.1}}, {{"Active", 1}}},
          {3.0, {{"Temperature", 18.0}}, {{"Active", 0}}},
          {4.0, {{"Temperature", 21.9}}, {{"Active", 0}}}}},
        {"a NaN Temperature: Error, not Active", "",
         {{1.0, {{"Temperature", 17}}, {{"Active", 1}, {"Error", 0}}},
          {2.0, {{"Temperature", NAN}}, {{"Active", 0}, {"Error", 1}}},
          {3.0, {{"Temperature", 19}}, {{"Active", 0}, {"Error", 0}}}}},
        {"setpoint and hysteresis from inputs; NaN and inf are not taken", "",
         {{1.0, {{"Temperature", 28}, {"SetPoint", 30}, {"Hysteresis", 1}}, {{"Active", 1}}},
          {2.0, {{"Temperature", 31}, {"SetPoint", NAN}, {"Hysteresis", NAN}}, {{"Active", 0}}},
          {3.0, {{"Temperature", 28.9}, {"SetPoint", INFINITY}}, {{"Active", 1}}},
          {4.0, {{"Temperature", 31}, {"Hysteresis", -INFINITY}}, {{"Active", 0}}}}},
        {"NaN constants take the defaults", R"({"SetPoint": "nan", "Hysteresis": "inf"})",
         {{1.0, {{"Temperature", 18.0}}, {{"Active", 1}}}, {2.0, {{"Temperature", 22.0}}, {{"Active", 0}}}}},
        {"Temperature unconnected: nothing", "", {{1.0, {}, {{"Active", 0}, {"Error", 0}}}}},
    });
}

} // namespace

namespace {

// Every type of this family loads through the registry with "Loaded".
TEST(LogicsRegulators, TheTenTypesLoad)
{
    const uint32_t types[] = {1003, 1001, 310, 306, 610, 307, 1303, 305, 1304, 502};
    std::vector<RigBlock> blocks;
    uint32_t id = 1;
    for (uint32_t type : types)
        blocks.push_back({id++, type});
    LogicsRig rig(blocks, {});
    ASSERT_EQ(rig.Build(), 0);
    id = 1;
    for (uint32_t type : types) {
        std::string line = "Loaded block type #" + std::to_string(type) + " as blockID #" + std::to_string(id);
        EXPECT_NE(rig.log.find(line), std::string::npos) << line;
        EXPECT_NE(rig.Block(id), nullptr) << type;
        id++;
    }
    EXPECT_EQ(rig.log.find("Failed to load"), std::string::npos) << rig.log;
    rig.Run(1.0, 30.0, 0.25); // unconnected: runs without a fault
}

} // namespace
