// The Logics App in process: the App registry starts it, the point
// database's cloud commands (authenticated requests) create a LOGIC device
// and set its points, the worker loop runs the program's task, and staged
// programs are committed, refused and rolled back.
#include "logics/LogicsVAPP.h"

#include "apps/Apps.h"
#include "core/StateMachineWorker.h"
#include "support/LogicsService.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kLogic = "4a000000-0000-4000-8000-0000000000aa";
constexpr const char* kTarget = "4b000000-0000-4000-8000-0000000000bb";

using program::Block;
using program::Wire;

// In (scope 3) -> Math x factor -> If > 10 -> published "Out" and "High",
// and a latch on "High" published as "Latched".
std::string Program(int version, int factor)
{
    // With factor 2, an In of 6 gives 12, which is above 10, so High is true and the latch sets.
    // An In of 3 gives 6: High drops while Latched stays. Each Wire names the kind, the block's
    // own input, the source block and the source's output.
    std::string d = program::Document({
        Block(1, 4, R"({"Scope": 3, "Name": "In"})"),
        Block(2, 701, R"({"Type": 2, "Input2": )" + std::to_string(factor) + "}", {Wire("DEC", "Input1", 1, "Value")}),
        Block(3, 702, R"({"Type": 1, "Input2": 10})", {Wire("DEC", "Input1", 2, "Output")}),
        Block(4, 5, R"({"Scope": 3, "Name": "Out"})", {Wire("DEC", "Value", 2, "Output")}),
        Block(5, 3, R"({"Scope": 3, "Name": "High"})", {Wire("BOOL", "Value", 3, "Output")}),
        Block(6, 308, "", {Wire("BOOL", "On", 3, "Output")}),
        Block(7, 3, R"({"Scope": 3, "Name": "Latched"})", {Wire("BOOL", "Value", 6, "Output")}),
    });
    // The text "version": 4 is 12 characters long with its quotes, and the first match is swapped
    // for the wanted version. If Document stopped writing exactly this text, find would return
    // npos and replace would throw.
    return d.replace(d.find("\"version\": 4"), 12, "\"version\": " + std::to_string(version));
}

int s_failDeviceSave = 0;
// Returning 1 makes the file operation fail. Only a rename onto a .LOGIC path is hit, and only
// while the flag is set, so other files still save during the refused commit.
int FailDeviceSave(FileFault point, const char* path)
{
    return s_failDeviceSave && point == FILE_FAULT_RENAME && strstr(path, ".LOGIC") != nullptr ? 1 : 0;
}

// The engine in these tests belongs to the App; the fixture's engine pointer is only borrowed from
// g_LogicsVAPP between SetUp and TearDown.
class LogicsVAPPTest : public LogicsServiceTest {
protected:
    void SetUp() override
    {
        // This has to be set before the base SetUp runs, because the engine is to come from the
        // App and not from the base fixture.
        startEngine = false;
        LogicsServiceTest::SetUp();
        Capture([] {
            ASSERT_EQ(Apps_InitializeGlobal(), 0);
            ASSERT_EQ(LogicsVAPP_Initialize(), 0);
        });
        // LogicsVAPP_Initialize only registers the App. The registry's task starts it in this
        // pass, and the engine pointer is there afterwards.
        WorkerPass();
        ASSERT_NE(g_LogicsVAPP->engine, nullptr) << log;
        engine = g_LogicsVAPP->engine;
    }
    void TearDown() override
    {
        Capture([] {
            LogicsVAPP_Dispose();
            Apps_DisposeGlobal();
        });
        // The engine went with the App above, so the pointer is cleared before the base TearDown
        // can use it.
        engine = nullptr;
        LogicsServiceTest::TearDown();
    }
    // One full pass of the worker loop over its named tasks, 10 ms later.
    void WorkerPass()
    {
        Advance(10);
        Capture([&] {
            // The time is read once, so the whole pass shares it. The task count is also read
            // once, so a task added during the pass does not lengthen it.
            uint64_t now = Now();
            for (int32_t i = g_StateMachineWorker.tasks.count; i > 0; i--)
                StateMachineWorker_Work(&now);
        });
    }
    int Set(const char* value)
    {
        return Command("point", std::string("{\"cmd\": \"set\", \"id\": \"") + kLogic + ".In\", \"value\": \"" + value + "\"}");
    }
    int Stage(const std::string& data)
    {
        // The data goes in as raw JSON, not as a quoted string. Staging leaves the running program
        // alone; only Commit tries to replace it.
        return Command("set", std::string("{\"id\": \"") + kLogic + "\", \"data\": " + data + "}");
    }
    int Commit() { return Command("commit", std::string("{\"id\": \"") + kLogic + "\"}"); }
    std::string DeviceFile() { return textfile::Read(FilePath(kLogic, "LOGIC")); }
    // Pushes and a save of every dirty device file.
    void Settle()
    {
        // Each round moves the fake clock by 1000 ms here and 10 ms in WorkerPass, 30.3 s in all,
        // without any real waiting.
        for (int i = 0; i < 30; i++) {
            Advance(1000);
            WorkerPass();
        }
    }
};

// A program is created, fed and connected, then put through two refused commits and one that
// succeeds. After each refusal the old program must calculate as before, with its latch and its
// connection kept.
TEST_F(LogicsVAPPTest, ProgramsFollowTheirPointsAndSurviveRefusedCommits)
{
    ASSERT_NE(Create(Document(kTarget, "Target", R"([{"name": "Target", "type": 11, "direction": 0}])")), nullptr);
    std::string reply;
    ASSERT_EQ(Command("create",
                      std::string("{\"id\": \"") + kLogic + "\", \"name\": \"Program\", \"model\": \"LOGIC\", \"data\": " +
                          Program(4, 2) + "}",
                      &reply),
              0)
        << log;
    ASSERT_NE(App(kLogic), nullptr);
    EXPECT_NE(reply.find(kLogic), std::string::npos) << reply;
    // an unauthenticated create changes nothing
    EXPECT_EQ(Command("create", R"({"name": "Other", "model": "LOGIC", "data": {}})", nullptr, LogicsAuth::Unsigned), -1);
    EXPECT_EQ(engine->applications.count, 1);
    // The connection is made on the running program's point. It is checked again after each
    // refused commit, since the rebuilt program must have it too.
    ASSERT_EQ(Command("connect", std::string("{\"src\": \"") + kLogic + ".Out\", \"dst\": \"" + kTarget + ".Target\"}"), 0);

    ASSERT_EQ(Set("DOUBLE(6)"), 0) << log;
    WorkerPass();
    EXPECT_EQ(Value(kLogic, "Out"), "DOUBLE(12.0000)");
    EXPECT_EQ(Value(kLogic, "High"), "BOOL(True)");
    EXPECT_EQ(Value(kLogic, "Latched"), "BOOL(True)");
    Settle();
    EXPECT_EQ(Received(kTarget, "Target"), "DOUBLE(12.0000)");
    // 3 x 2 is 6, so High goes false while the latch holds. From here on Latched no longer merely
    // mirrors High.
    ASSERT_EQ(Set("DOUBLE(3)"), 0);
    WorkerPass();
    EXPECT_EQ(Value(kLogic, "High"), "BOOL(False)");
    EXPECT_EQ(Value(kLogic, "Latched"), "BOOL(True)");
    Settle();
    const std::string file = DeviceFile();
    ASSERT_NE(file.find("\"Out>"), std::string::npos) << file;

    struct Case {
        const char* name;
        std::string staged;
        int failSave;
    };
    // The two cases fail at different steps. Version 2 is refused when the model creates the
    // program; the version 4 program is acceptable, but its device file cannot be saved. Both end
    // in -4.
    const Case refused[] = {
        {"program refused", Program(2, 5), 0},
        {"device file not saved", Program(4, 5), 1},
    };
    // The cases set 5 and then 6, so the old factor 2 gives 10 and 12, where the staged factor 5
    // would give 25 and 30. As 10 is not above 10, the first case cannot set the latch anew: its
    // true value must come from storage.
    double in = 4;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // A counter above zero beforehand is what makes the zero after the commit proof of a
        // rebuild.
        ASSERT_GT(App(kLogic)->pulseCounter, 0);
        ASSERT_EQ(Stage(c.staged), 0) << log;
        s_failDeviceSave = c.failSave;
        File_SetFaultHook(FailDeviceSave);
        EXPECT_EQ(Commit(), -4) << log;
        // The fault is lifted right after the commit, so that the saves during Settle go through
        // again.
        s_failDeviceSave = 0;
        File_SetFaultHook(nullptr);
        // the old program runs again, rebuilt
        ASSERT_NE(App(kLogic), nullptr);
        EXPECT_EQ(App(kLogic)->pulseCounter, 0);
        in += 1;
        ASSERT_EQ(Set(("DOUBLE(" + std::to_string(in) + ")").c_str()), 0);
        WorkerPass();
        char expected[64];
        snprintf(expected, sizeof expected, "DOUBLE(%2.4lf)", in * 2);
        EXPECT_EQ(Value(kLogic, "Out"), expected);
        EXPECT_EQ(Value(kLogic, "Latched"), "BOOL(True)"); // the latch came back from its storage
        VirtualPoint* out = Point(Device(kLogic), "Out");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(VirtualPoint_IsConnected(out, (std::string(kTarget) + ".Target").c_str()), 1);
        Settle();
        EXPECT_EQ(Received(kTarget, "Target"), expected);
        // The device's document must hold the old data again; the first case staged version 2.
        EXPECT_EQ(jsontext::Compact(jansson_object_get(jansson_object_get(Device(kLogic)->document, "data"), "version")),
                  "4");
    }
    EXPECT_NE(log.find("VirtualDevice_CommitData: Model create failed"), std::string::npos) << log;
    EXPECT_NE(log.find("VirtualDevice_CommitData: VirtualDevice_SaveFile failed"), std::string::npos) << log;

    // the staged program is still there: a commit that can save replaces the program
    EXPECT_EQ(Commit(), 0) << log;
    // 3 x 5 is 15, which shows the new factor at work, and High is now true for the same input
    // that gave false before.
    ASSERT_EQ(Set("DOUBLE(3)"), 0);
    WorkerPass();
    EXPECT_EQ(Value(kLogic, "Out"), "DOUBLE(15.0000)");
    EXPECT_EQ(Value(kLogic, "High"), "BOOL(True)");
    EXPECT_NE(DeviceFile().find("\"Input2\": 5"), std::string::npos) << DeviceFile();
    EXPECT_EQ(engine->applications.count, 1);
}

// The device file is untouched by a refused commit, byte for byte.
TEST_F(LogicsVAPPTest, RefusedCommitLeavesTheDeviceFile)
{
    ASSERT_EQ(Command("create", std::string("{\"id\": \"") + kLogic +
                                    "\", \"name\": \"Program\", \"model\": \"LOGIC\", \"data\": " + Program(4, 2) + "}"),
              0);
    ASSERT_EQ(Set("DOUBLE(6)"), 0);
    WorkerPass();
    // Pending saves must be written before the file is read, or an ordinary late save would look
    // like a change made by the commit.
    Settle();
    const std::string file = DeviceFile();
    ASSERT_EQ(Stage(Program(3, 0)), 0);
    // The version is the accepted one, but the file part carries no blocks. This is staged after
    // the version 3 program, with no commit in between.
    json_t* broken = jsontext::Parse(R"({"version": 4, "file": {"uuid": "x"}})");
    std::string text = jsontext::Compact(broken);
    jansson_decref(broken);
    ASSERT_EQ(Stage(text), 0);
    EXPECT_EQ(Commit(), -4);
    // This gives a save caused by the refused commit 30 s of fake time to reach the file before
    // the comparison.
    Settle();
    EXPECT_EQ(DeviceFile(), file);
    EXPECT_EQ(Value(kLogic, "Out"), "DOUBLE(12.0000)");
}

} // namespace
