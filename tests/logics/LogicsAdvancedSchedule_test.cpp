// The schedule block on a schedule file placed in "wSchedules": outputs
// across an item's start and end, "Disabled", two blocks on one uuid, and a
// missing or malformed "UUID" that names the same file at every load.
#include "logics/LogicsAdvancedSchedule.h"

#include "services/wSchedulesV2.h"
#include "support/LogicsRig.h"
#include "support/PinnedZone.h"
#include "support/TextFile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <set>

namespace {

constexpr uint32_t kAdvancedSchedule = 801;
// Serves as the block's constant, the uuid inside the file and the file's name; the three must
// agree for the block to open this file.
constexpr const char* kId = "0b6f7d3e-5a41-4c2b-9d8e-1f2a3b4c5d6e";
constexpr const char* kItem = "6c1f4a8e-2b7d-4e4a-9c1e-0a1b2c3d4e5f";

// One item 13:00:20 to 13:00:40 local (CET) on 2024-01-03 switching
// "Heat"; the fake wall clock starts at 13:00:07.5 local.
std::string ScheduleFile()
{
    // The schedule lists both "Heat" and "Fan" but the item switches only "Heat", so a block that
    // maps both must show one on and the other off. The item's value is disabled, and the block's
    // Value is expected to read 0 while it runs.
    return std::string("{\"version\":2,\"uuid\":\"") + kId + "\",\"name\":\"n\",\"outputs\":"
           R"(["Heat","Fan","","","","","",""],"items":[{"uuid":")" + kItem +
           R"(","title":"Morning","description":"","startDate":"2024-01-03","holidays":"ignore","priority":0,)"
           R"("outputs":["Heat"],"value":{"enabled":false,"value":0},"excludes":{"range":[],"event":[]},)"
           R"("repeat":{"type":"once","time":{"start":"13:00:20","end":"13:00:40"}}}]})";
}

// Returns an empty set when the folder does not exist. Skipping names that begin with a dot leaves
// out the "." and ".." entries.
std::set<std::string> ScheduleFiles()
{
    std::set<std::string> out;
    DIR* d = opendir("wSchedules");
    if (d == nullptr)
        return out;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            out.insert(e->d_name);
    closedir(d);
    return out;
}

class AdvancedSchedule : public ::testing::Test {
protected:
    // The app is disposed of before the global schedule set that its blocks use. The pointer is
    // not cleared here, so a test that calls this by hand must clear it before the fixture calls
    // it again.
    void TearDown() override
    {
        if (rig != nullptr) {
            CaptureStdout quiet;
            LogicsApp_Dispose(&rig->app);
            wSchedulesV2_DisposeGlobal();
        }
        delete rig;
    }
    // Sets both clocks before the rig is built, so each test starts at the same moment. It
    // overwrites the rig pointer, so an earlier rig must be torn down first.
    LogicsRig& Make(std::vector<RigBlock> blocks)
    {
        FakeClock::wallMS = 1704283207500ull;
        FakeClock::monoMS = 1000000ull;
        rig = new LogicsRig(std::move(blocks), {});
        return *rig;
    }
    // Whole seconds on both clocks, each with a pulse pass and the set's task.
    void Seconds(int n)
    {
        // The clocks move together, so times of day and elapsed times agree. Each second steps the
        // rig once and then the worker three times. The worker gets a pointer to a copy of the
        // time, which keeps the fake clock out of its reach.
        for (int i = 0; i < n; i++) {
            FakeClock::wallMS += 1000;
            FakeClock::monoMS += 1000;
            rig->Capture([&] {
                rig->Step((double)FakeClock::monoMS / 1000.0, 1);
                for (int k = 0; k < 3; k++) {
                    uint64_t ms = FakeClock::monoMS;
                    StateMachineWorker_Work(&ms);
                }
            });
        }
    }
    PinnedZone zone;
    LogicsRig* rig = nullptr;
};

} // namespace

TEST_F(AdvancedSchedule, OutputsFollowTheItemAcrossItsStartAndEnd)
{
    LogicsRig& r = Make({{1, kAdvancedSchedule,
                          std::string(R"({"UUID": ")") + kId + R"(", "Name": "Hall", "Output1": "Heat", "Output2": "Fan"})"}});
    ASSERT_EQ(Folder_CreateRecursive("wSchedules"), 0);
    // Written before Build, so the file is already there when the block opens its schedule.
    textfile::Write(std::string("wSchedules/") + kId + ".json", ScheduleFile());
    ASSERT_EQ(r.Build(), 0);
    EXPECT_NE(r.log.find(">Output1 = \"Heat\"\r\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(">Output2 = \"Fan\"\r\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(">Output3"), std::string::npos) << r.log;
    EXPECT_EQ(r.Dec(1, "TimeToNext"), 0.0);   // nothing opened yet
    // The clock goes from 13:00:07.5 to 13:00:11.5, still 8.5 seconds ahead of the item.
    Seconds(4);                               // the set is made, then the schedule opened and worked
    wScheduleV2* s = nullptr;
    ASSERT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s), 0);
    EXPECT_EQ(std::string(s->name.text), "n");   // the file's own name stands

    // 13:00:11.5: the item is ahead.
    const double start = 1704283220.0, end = 1704283240.0;
    // The output names given as constants are matched with the names in the schedule: "Heat"
    // drives Output1 and "Fan" drives Output2.
    EXPECT_EQ(r.Bool(1, "Active"), 0);
    EXPECT_EQ(r.Dec(1, "NextStart"), start);
    EXPECT_EQ(r.Dec(1, "NextEnd"), end);
    EXPECT_EQ(r.Str(1, "NextTitle"), "Morning");
    EXPECT_GT(r.Dec(1, "TimeToNext"), 0.0);
    EXPECT_EQ(r.Bool(1, "Output1"), 0);

    Seconds(12);   // 13:00:23.5: running
    EXPECT_EQ(r.Bool(1, "Active"), 1);
    EXPECT_EQ(r.Bool(1, "Output1"), 1);
    EXPECT_EQ(r.Bool(1, "Output2"), 0);
    EXPECT_EQ(r.Dec(1, "TimeToNext"), 0.0);
    EXPECT_GT(r.Dec(1, "TimeToEnd"), 0.0);
    EXPECT_EQ(r.Dec(1, "Value"), 0.0);
    EXPECT_EQ(r.Dec(1, "NextOutput"), 0.0);

    Seconds(20);   // 13:00:43.5: ended, the set dropped the item
    EXPECT_EQ(r.Bool(1, "Active"), 0);
    EXPECT_EQ(r.Bool(1, "Output1"), 0);
    // -1 means that the schedule is worked but has no item left. That differs from the 0 read
    // before the schedule was opened.
    EXPECT_EQ(r.Dec(1, "NextStart"), -1.0);
    EXPECT_EQ(r.Dec(1, "NextEnd"), -1.0);
    EXPECT_EQ(r.Dec(1, "TimeToNext"), -1.0);
    EXPECT_EQ(r.Dec(1, "TimeToEnd"), -1.0);
    EXPECT_EQ(r.Str(1, "NextTitle"), "");
}

TEST_F(AdvancedSchedule, DisabledIsCopiedIntoTheSchedule)
{
    LogicsRig& r = Make({{1, kAdvancedSchedule, std::string(R"({"UUID": ")") + kId + R"("})"}});
    ASSERT_EQ(Folder_CreateRecursive("wSchedules"), 0);
    textfile::Write(std::string("wSchedules/") + kId + ".json", ScheduleFile());
    ASSERT_EQ(r.Build(), 0);
    ASSERT_EQ(r.FeedBool(1, "Disabled", 0), 0);
    // 13:00:23.5, inside the item. The two changes of "Disabled" below take 2 seconds each and end
    // at 13:00:27.5, well before 13:00:40, so only the input can explain the output going off and
    // on.
    Seconds(16);
    EXPECT_EQ(r.Bool(1, "Output1"), 1);
    wScheduleV2* s = nullptr;
    ASSERT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s), 0);
    EXPECT_EQ(s->disabled, 0);
    r.SetBool(1, "Disabled", 1);
    Seconds(2);
    EXPECT_EQ(s->disabled, 1);
    EXPECT_EQ(r.Bool(1, "Output1"), 0);
    EXPECT_EQ(r.Bool(1, "Active"), 0);
    r.SetBool(1, "Disabled", 0);
    Seconds(2);
    EXPECT_EQ(s->disabled, 0);
    EXPECT_EQ(r.Bool(1, "Output1"), 1);
}

// A schedule has one owner. The test does not assume which block runs first: it takes the one
// whose Output1 is on as the owner and the other as the refused one.
TEST_F(AdvancedSchedule, TheSecondBlockOnAUuidStaysInitialAndLeavesTheFirstOnesSchedule)
{
    std::string constants = std::string(R"({"UUID": ")") + kId + R"("})";
    LogicsRig& r = Make({{1, kAdvancedSchedule, constants}, {2, kAdvancedSchedule, constants}});
    ASSERT_EQ(Folder_CreateRecursive("wSchedules"), 0);
    textfile::Write(std::string("wSchedules/") + kId + ".json", ScheduleFile());
    ASSERT_EQ(r.Build(), 0);
    Seconds(16);
    EXPECT_NE(r.log.find("Failed to initialize new wSchedulesV2! Errorcode: 1\r\n"), std::string::npos) << r.log;
    // The block that ran first owns the schedule; the other keeps its initial outputs.
    uint32_t owner = r.Bool(1, "Output1") == 1 ? 1 : 2, other = 3 - owner;
    EXPECT_EQ(r.Bool(owner, "Output1"), 1);
    for (const char* out : {"Active", "Output1", "Output2"})
        EXPECT_EQ(r.Bool(other, out), 0) << out;
    // 0 and not -1: the refused block has never written these outputs, while a worked schedule
    // without items would give -1.
    for (const char* out : {"TimeToNext", "TimeToEnd", "NextStart", "NextEnd"})
        EXPECT_EQ(r.Dec(other, out), 0.0) << out;
    EXPECT_EQ(r.Str(other, "NextTitle"), "");

    // The other block goes; the owner's schedule stays open and worked.
    LogicsBlock* gone = r.Block(other);
    // Dispose leaves the object pointer dangling, so it is cleared before the passes that follow.
    gone->Dispose(gone->object);
    gone->object = nullptr;
    wScheduleV2* s = nullptr;
    EXPECT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, kId, &s), 0);
    // Moves from 13:00:23.5 to 13:00:43.5, past the item's end. An Output1 that stayed on would
    // mean that disposing of the refused block had stopped the owner's schedule.
    Seconds(20);
    EXPECT_EQ(r.Bool(owner, "Output1"), 0);   // the item ended: the schedule is still worked
    EXPECT_EQ(r.Dec(owner, "NextStart"), -1.0);
}

// Without a usable uuid the block falls back to one derived from itself. It has to be the same at
// each load, or every restart would leave another file behind.
TEST_F(AdvancedSchedule, AnEmptyOrMalformedUuidNamesTheBlocksOwnFileAtEveryLoad)
{
    for (const char* constants : {"", R"({"UUID": "not-a-uuid"})"}) {
        SCOPED_TRACE(constants);
        // The second round needs a fresh rig, so the first is torn down by hand. TearDown deletes
        // it without clearing the pointer, hence the assignment that follows.
        if (rig != nullptr)
            TearDown();
        rig = nullptr;
        LogicsRig& r = Make({{7, kAdvancedSchedule, constants}});
        ASSERT_EQ(r.Build(), 0);
        Seconds(3);
        std::set<std::string> files = ScheduleFiles();
        EXPECT_EQ(files.count(LogicsRig::Uuid(7) + ".json"), 1u);
        ASSERT_EQ(r.Rebuild(), 0);
        Seconds(3);
        // The same set of names after a rebuild: the file was found again and no second one was
        // made.
        EXPECT_EQ(ScheduleFiles(), files);
        wScheduleV2* s = nullptr;
        EXPECT_EQ(wSchedulesV2_GetSchedule(g_wSchedulesV2, LogicsRig::Uuid(7).c_str(), &s), 0);
        // The name a schedule gets when neither a file nor a "Name" constant provides one. The
        // null check keeps a failed lookup above from turning into a crash, since EXPECT does not
        // stop the test.
        EXPECT_EQ(std::string(s != nullptr ? s->name.text : ""), "Rig/NoName");
    }
}
