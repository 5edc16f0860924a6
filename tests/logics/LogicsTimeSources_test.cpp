// The time sources, the time counter, the three-point actuator driver and
// the preheat planner: SystemTime, SystemMonotonic, TimeSinceBoot,
// TimeSinceStart, TimeCounter, IncreaseDecrease and PreheatPlanner, driven
// through the block test rig (FakeClock wall and monotonic clocks).
#include "foundation/Folder.h"
#include "support/LogicsRig.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string StoragePath(uint32_t id) { return std::string(LOGICS_STORAGE_FOLDER) + "/" + LogicsRig::Uuid(id) + ".json"; }

TEST(LogicsTimeSourcesClocks, PublishTheClocks)
{
    const uint64_t wall = FakeClock::wallMS;
    FakeClock::monoMS = 5000;
    LogicsRig rig({{1, 603}, {2, 604}, {3, 612}, {4, 613}}, {});
    ASSERT_EQ(rig.Build(), 0);
    for (uint32_t type : {603u, 604u, 612u, 613u})
        EXPECT_NE(rig.log.find("Loaded block type #" + std::to_string(type)), std::string::npos) << type;
    EXPECT_EQ(rig.Dec(1, "Time"), 0);
    rig.Step(8.25, -1);
    EXPECT_EQ(rig.Dec(1, "Time"), 1704283207.5);
    EXPECT_EQ(rig.Dec(2, "Monotonic"), 8.25);
    EXPECT_EQ(rig.Dec(3, "Time"), 8.25); // the same value on the same pass
    EXPECT_EQ(rig.Dec(4, "Time"), 3.25); // since the block was created at 5 s
    FakeClock::wallMS = 0;
    rig.Step(9.0, 1);
    EXPECT_EQ(rig.Dec(1, "Time"), 0);
    FakeClock::wallMS = wall;
    // A block created anew counts from its own creation.
    ASSERT_EQ(rig.Rebuild(), 0);
    rig.Step(9.5, -1);
    EXPECT_EQ(rig.Dec(4, "Time"), 0.5);
    // The clocks refuse every input.
    for (uint32_t id : {1u, 2u, 3u, 4u}) {
        for (const char* kind : {LOGICS_KIND_BOOL, LOGICS_KIND_DEC, LOGICS_KIND_STRING})
            EXPECT_EQ(LogicsBlock_GetInput(rig.Block(id), kind, "Time", nullptr), 0) << id;
    }
}

TEST(LogicsTimeSourcesTimeCounter, CountsWhileActiveAndRestores)
{
    struct Step {
        double now;
        uint8_t active;
        uint8_t reset;
        double time;
    } steps[] = {
        {1, 1, 0, 0},  {2, 1, 0, 1}, {3.5, 1, 0, 2.5},
        {4, 0, 0, 2.5}, {6, 0, 0, 2.5},           // a false pass breaks the interval
        {7, 1, 0, 2.5}, {8, 1, 0, 3.5},           // counting again from the true pass
        {9, 1, 1, 0},  {10, 1, 0, 0}, {11, 1, 0, 1}, // Reset after the addition, then a new interval
        {12, 2, 0, 1},                             // 2 is not true
        {13, 1, 0, 1}, {14, 1, 0, 2},
    };
    LogicsRig rig({{1, 611}}, {}, RigOptions{1.0, 5.0});
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_NE(rig.log.find("LogicsBlock_GetStorageValue: -1"), std::string::npos);
    ASSERT_EQ(rig.FeedBool(1, "Active", 0), 0);
    ASSERT_EQ(rig.FeedBool(1, "Reset", 0), 0);
    int pulse = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        rig.SetBool(1, "Active", s.active);
        rig.SetBool(1, "Reset", s.reset);
        rig.Step(s.now, ++pulse);
        EXPECT_EQ(rig.Dec(1, "Time"), s.time);
    }
    // Stored at the storage interval; the count resumes from the stored value,
    // without the time the program was stopped.
    EXPECT_NE(textfile::Read(StoragePath(1)).find("\"time\": "), std::string::npos);
    ASSERT_EQ(rig.Rebuild(), 0);
    EXPECT_EQ(rig.Dec(1, "Time"), 2);
    rig.Step(100, 1);
    EXPECT_EQ(rig.Dec(1, "Time"), 2);
    rig.Step(101, 2);
    EXPECT_EQ(rig.Dec(1, "Time"), 3);

    // Nothing is stored between pulses; Active unconnected counts nothing.
    LogicsRig idle({{2, 611}}, {});
    ASSERT_EQ(idle.Build(), 0);
    idle.Step(1, -1);
    idle.Step(2, 1);
    EXPECT_EQ(idle.Dec(2, "Time"), 0);
    LogicsRig typed({{3, 611}}, {});
    textfile::Write(StoragePath(3), R"({"time": "12"})");
    ASSERT_EQ(typed.Build(), 0);
    EXPECT_EQ(typed.Dec(3, "Time"), 0); // another type leaves 0
}

struct ActuatorRun {
    int increasePasses = 0;
    int decreasePasses = 0;
};

// Cycles from..to every dt with the block's outputs counted.
ActuatorRun RunActuator(LogicsRig& rig, double from, double to, double dt)
{
    ActuatorRun run;
    for (double now = from; now <= to + 1e-9; now += dt) {
        rig.Step(now, -1);
        run.increasePasses += rig.Bool(1, "Increase");
        run.decreasePasses += rig.Bool(1, "Decrease");
    }
    return run;
}

TEST(LogicsTimeSourcesIncreaseDecrease, ClosingRunThenPositioning)
{
    LogicsRig rig({{1, 607}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Input", 50), 0);
    // The first pass starts the closing run of the full stroke, 120 s.
    rig.Step(1.0, -1);
    EXPECT_EQ(rig.Dec(1, "Startup"), 120);
    EXPECT_EQ(rig.Bool(1, "Decrease"), 0);
    ActuatorRun closing = RunActuator(rig, 2.0, 120.0, 1.0);
    EXPECT_EQ(closing.decreasePasses, 119);
    EXPECT_EQ(closing.increasePasses, 0);
    EXPECT_EQ(rig.Dec(1, "Position"), 0);
    EXPECT_EQ(rig.Dec(1, "Startup"), 1);
    // The run ends at 121 s; positioning starts on the pass after.
    rig.Step(121.0, -1);
    EXPECT_EQ(rig.Dec(1, "Startup"), 0);
    EXPECT_EQ(rig.Bool(1, "Increase") + rig.Bool(1, "Decrease"), 0);
    // From 0 to 50 of 0..100 is half the stroke: Increase for 60 s.
    ActuatorRun opening = RunActuator(rig, 122.0, 200.0, 1.0);
    EXPECT_EQ(opening.increasePasses, 60);
    EXPECT_EQ(opening.decreasePasses, 0);
    EXPECT_NEAR(rig.Dec(1, "Position"), 50, 1e-9);
    // A change within the dead zone (0.2) does not move; a larger one does.
    rig.SetDec(1, "Input", 50.15);
    EXPECT_EQ(RunActuator(rig, 201.0, 210.0, 1.0).increasePasses, 0);
    rig.SetDec(1, "Input", 44);
    ActuatorRun back = RunActuator(rig, 211.0, 230.0, 1.0);
    EXPECT_EQ(back.decreasePasses, 8); // 6 units at 5/6 per second: 7.2 s
    EXPECT_EQ(rig.Dec(1, "Position"), 44);
    // Near an end stop the actuator is driven against it for good.
    rig.SetDec(1, "Input", 0.1);
    ActuatorRun low = RunActuator(rig, 231.0, 400.0, 1.0);
    EXPECT_EQ(low.decreasePasses, 170);
    EXPECT_EQ(low.increasePasses, 0);
    EXPECT_NEAR(rig.Dec(1, "Position"), 0.1, 1e-9);
    rig.SetDec(1, "Input", 99.9);
    ActuatorRun high = RunActuator(rig, 401.0, 600.0, 1.0);
    EXPECT_EQ(high.increasePasses, 200);
    EXPECT_EQ(high.decreasePasses, 0);
    EXPECT_NEAR(rig.Dec(1, "Position"), 99.9, 1e-9);
    // Setpoints beyond Min..Max are limited to it.
    rig.SetDec(1, "Input", -1e9);
    RunActuator(rig, 601.0, 730.0, 1.0);
    EXPECT_EQ(rig.Dec(1, "Position"), 0);
}

TEST(LogicsTimeSourcesIncreaseDecrease, DisableAndNonFiniteInput)
{
    LogicsRig rig({{1, 607, R"({"Time": 100})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Input", 0), 0);
    ASSERT_EQ(rig.FeedBool(1, "Disable", 0), 0);
    RunActuator(rig, 1.0, 102.0, 1.0); // closing run over, last time set
    rig.SetDec(1, "Input", 50);
    rig.Step(103.0, -1);
    EXPECT_NEAR(rig.Dec(1, "Position"), 1, 1e-9);
    // Disable: both outputs false, the position held ...
    rig.SetBool(1, "Disable", 1);
    ActuatorRun off = RunActuator(rig, 104.0, 150.0, 1.0);
    EXPECT_EQ(off.increasePasses + off.decreasePasses, 0);
    EXPECT_NEAR(rig.Dec(1, "Position"), 1, 1e-9);
    // ... and after the release the next step is measured from the release pass.
    rig.SetBool(1, "Disable", 0);
    rig.Step(150.5, -1);
    EXPECT_NEAR(rig.Dec(1, "Position"), 1.5, 1e-9);
    EXPECT_EQ(rig.Bool(1, "Increase"), 1);
    // A NaN or infinite setpoint acts as Disable for that pass.
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {(double)NAN, inf, -inf}) {
        rig.SetDec(1, "Input", bad);
        rig.Step(160.0, -1);
        EXPECT_EQ(rig.Bool(1, "Increase") + rig.Bool(1, "Decrease"), 0);
        EXPECT_NEAR(rig.Dec(1, "Position"), 1.5, 1e-9);
    }
    rig.SetDec(1, "Input", 50);
    rig.Step(161.0, -1);
    EXPECT_NEAR(rig.Dec(1, "Position"), 2.5, 1e-9);
    // Disable during the closing run holds it off, as at any time.
    LogicsRig early({{1, 607, R"({"Time": 10})"}}, {});
    ASSERT_EQ(early.Build(), 0);
    ASSERT_EQ(early.FeedBool(1, "Disable", 1), 0);
    early.Step(1.0, -1);
    EXPECT_EQ(early.Dec(1, "Startup"), 0);
    early.SetBool(1, "Disable", 0);
    early.Step(2.0, -1);
    EXPECT_EQ(early.Dec(1, "Startup"), 10);
}

TEST(LogicsTimeSourcesIncreaseDecrease, Constants)
{
    struct Case {
        const char* constants;
        double closing;  // the Startup of the first pass: the stroke time
        double position; // after the closing run and 10 s toward 100
        bool logged;     // "Max not above Min"
    } cases[] = {
        {"", 120, 100.0 / 12.0, false},
        {R"({"Time": 0})", 120, 100.0 / 12.0, false},
        {R"({"Time": -5})", 120, 100.0 / 12.0, false},
        {R"({"Time": "nan"})", 120, 100.0 / 12.0, false},
        {R"({"Time": 20, "Max": 10, "Min": 0})", 20, 5, false},
        {R"({"Time": 20, "Max": 0, "Min": 10})", 20, 50, true},  // both defaults
        {R"({"Time": 20, "Max": 5, "Min": 5})", 20, 50, true},
        {R"({"Time": 20, "Max": "inf"})", 20, 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicsRig rig({{1, 607, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        EXPECT_EQ(rig.log.find("not above Min") != std::string::npos, c.logged) << rig.log;
        ASSERT_EQ(rig.FeedDec(1, "Input", 1000), 0);
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Dec(1, "Startup"), c.closing);
        double end = 1.0 + c.closing;
        rig.Step(end, -1); // the closing run ends; the time base starts
        rig.Step(end + 10, -1);
        EXPECT_NEAR(rig.Dec(1, "Position"), c.position, 1e-9);
    }
    // A negative DeadZone reads as 0.2.
    LogicsRig rig({{1, 607, R"({"Time": 100, "DeadZone": -1, "Edges": 0})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Input", 0.15), 0);
    RunActuator(rig, 1.0, 110.0, 1.0);
    EXPECT_EQ(rig.Dec(1, "Position"), 0);
    rig.SetDec(1, "Input", 0.25);
    rig.Step(111.0, -1);
    EXPECT_NEAR(rig.Dec(1, "Position"), 0.25, 1e-9);
}

TEST(LogicsTimeSourcesPreheatPlanner, StoreFileAndFailure)
{
    LogicsRig rig({{1, 615}}, {});
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_NE(rig.log.find("Loaded block type #615"), std::string::npos);
    struct stat st;
    EXPECT_EQ(stat(("PH/" + LogicsRig::Uuid(1) + ".ph").c_str(), &st), 0);
    for (const char* input : {"IndoorTemp", "Setpoint", "OutdoorTemp", "LeadTime"})
        EXPECT_EQ(rig.FeedDec(1, input, 21), 0) << input;
    rig.Run(1.0, 5.0, 0.5);
    EXPECT_EQ(rig.Bool(1, "Active"), 0);
    EXPECT_EQ(rig.Dec(1, "TimeToOn"), 0);

    // A plain file named "PH": the store does not open, the block is left
    // out and the program runs without it.
    LogicsRig blocked({{1, 615}, {2, 612}}, {});
    textfile::Write("PH", "not a folder");
    ASSERT_EQ(blocked.Build(), 0);
    EXPECT_NE(blocked.log.find("FileEEPROM_Initialize: -2"), std::string::npos) << blocked.log;
    EXPECT_NE(blocked.log.find("Failed to load block type #615"), std::string::npos);
    EXPECT_EQ(blocked.Block(1), nullptr);
    blocked.Step(3.0, 1);
    EXPECT_EQ(blocked.Dec(2, "Time"), 3.0);
}

} // namespace
