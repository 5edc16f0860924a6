/*
 * Runs whole schedules against real files in a temporary folder: a test writes a schedule's JSON
 * file, opens it through the set, advances the fake clocks and then looks at the schedule in
 * memory, the rewritten JSON and the event log. Time moves just when a test moves it, so results
 * can be checked to the second. The set must be worked once to arm a schedule before a later pass
 * works it. An opened schedule belongs to the set, and tests that open several files remove each
 * one before the next.
 */
#include "services/wScheduleV2.h"

#include "core/StateMachineWorker.h"
#include "foundation/File.h"
#include "services/wScheduleV2Item.h"
#include "services/wSchedulesV2.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/PinnedZone.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Serves both as the uuid inside the file and as the base of the file names that Path builds, so
// the two always match.
constexpr const char* kId = "0b6f7d3e-5a41-4c2b-9d8e-1f2a3b4c5d6e";
constexpr const char* kItemA = "6c1f4a8e-2b7d-4e4a-9c1e-0a1b2c3d4e5f";
constexpr const char* kItemB = "7d2a5b9f-3c8e-4f5b-8d2f-1b2c3d4e5f60";

using Names = char[wScheduleV2_Outputs][wScheduleV2_OutputNameMax + 1];

// An item whose repeat member is given as JSON text.
std::string Item(const char* id, const char* startDate, const char* repeat, const char* outputs = "[]")
{
    std::string text = "{";
    // A null id leaves the uuid out, and a null repeat below gives an item without a rule, which
    // can never become active.
    if (id != nullptr)
        text += std::string("\"uuid\":\"") + id + "\",";
    text += std::string("\"title\":\"t\",\"description\":\"\",\"startDate\":\"") + startDate +
            "\",\"holidays\":\"ignore\",\"priority\":0,\"outputs\":" + outputs +
            ",\"value\":{\"enabled\":false,\"value\":0},\"excludes\":{\"range\":[],\"event\":[]}";
    if (repeat != nullptr)
        text += std::string(",\"repeat\":") + repeat;
    return text + "}";
}

// 13:00:00 to 13:00:10 local on 2024-01-03; the fake wall clock starts at
// 13:00:07.5 local (CET).
constexpr const char* kOnceNow = R"({"type":"once","time":{"start":"13:00:00","end":"13:00:10"}})";
// Starts two hours after the fake clock, so it is still waiting at the end of every test that uses
// it.
constexpr const char* kOnceLater = R"({"type":"once","time":{"start":"15:00:00","end":"16:00:00"}})";

// Several items are passed as one text already joined by commas. The outputs are a raw JSON list,
// with just the first of eight slots named by default.
std::string File(const std::string& items, const char* outputs = R"(["Output1","","","","","","",""])")
{
    return std::string("{\"version\":2,\"uuid\":\"") + kId + "\",\"name\":\"n\",\"outputs\":" + outputs +
           ",\"items\":[" + items + "]}";
}

// Starts each test with a fixed time, an empty set and two given output names that differ in case
// alone.
class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.ok());
        // The half second keeps whole-second steps off the item's limits: the end at 13:00:10 is
        // crossed between 13:00:09.5 and 13:00:10.5.
        FakeClock::wallMS = 1704283207500ull;
        FakeClock::monoMS = 1000000ull;
        FakeClock::Install();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(wSchedulesV2_Initialize("wSchedules", &set), 0);
        memset(names, 0, sizeof names);
        strcpy(names[0], "Output1");
        strcpy(names[1], "output1");
    }
    void TearDown() override
    {
        // The set has a task that the worker runs, so it goes before the worker, the reverse of
        // the order in SetUp.
        wSchedulesV2_Dispose(set);
        // The log cap and the fault hook below are not part of the set and would carry over into
        // the next test if they were not reset.
        wScheduleV2_SetEventLogCap(0);
        File_SetFaultHook(nullptr);
        StateMachineWorker_Dispose();
        FakeClock::Remove();
    }
    std::string Path(const char* ext) const { return std::string("wSchedules/") + kId + ext; }
    // Gives 0 when the schedule was loaded or created and 1 when it was already open, in which
    // case the same pointer comes back.
    int Open(wScheduleV2** out) { return wSchedulesV2_OpenOrCreate(set, kId, "Name", names, out); }
    // Advances both clocks by whole seconds and works the set once per second.
    void Seconds(int n)
    {
        // Both clocks move together: the monotonic one decides when work is due, the wall clock
        // decides which occurrence applies.
        for (int i = 0; i < n; i++) {
            FakeClock::wallMS += 1000;
            FakeClock::monoMS += 1000;
            wSchedulesV2_WorkSet(set, FakeClock::monoMS);
        }
    }
    // The first pass only arms the schedule; the second works it.
    void FirstWork()
    {
        // After this pair the wall clock stands at 13:00:08.5 in a test that has not moved it
        // otherwise; the counts of seconds below start from there.
        wSchedulesV2_WorkSet(set, FakeClock::monoMS);
        Seconds(1);
    }

    PinnedZone zone;
    TempFolder folder;
    wSchedulesV2* set = nullptr;
    Names names;
};

// Opening alone creates the file; no work pass is needed. The remaining name slots are written as
// empty strings, so the list has eight entries.
TEST_F(ScheduleTest, OpeningAMissingFileWritesItWithTheGivenNames)
{
    wScheduleV2* s = nullptr;
    ASSERT_EQ(Open(&s), 0);
    EXPECT_EQ(textfile::Read(Path(".json")),
              std::string("{\"version\":2,\"uuid\":\"") + kId +
                  "\",\"name\":\"Name\",\"value\":{\"enabled\":false,\"unit\":\"\",\"max\":0.0000,\"min\":0.0000},"
                  "\"outputs\":[\"Output1\",\"output1\",\"\",\"\",\"\",\"\",\"\",\"\"],\"items\":[]}");
    wScheduleV2* again = nullptr;
    EXPECT_EQ(Open(&again), 1);
    EXPECT_EQ(again, s);
    EXPECT_EQ(s->secondsToStart, -1);
    EXPECT_EQ(s->secondsToEnd, -1);
}

// Whatever stands in the file's place and does not load makes the opening
// fail and stays as it was; only a missing or empty file is written.
TEST_F(ScheduleTest, FilesThatDoNotLoadStayUntouched)
{
    struct Case {
        const char* name;
        const char* text; // NULL: a folder in the file's place
        int result;
    };
    // A file of a newer version is refused like a damaged one, so its contents are not
    // overwritten. An empty file counts as missing and is filled.
    const Case cases[] = {
        {"newer version", "{\"version\":3,\"uuid\":\"x\",\"items\":[]}", -1},
        {"not JSON", "{\"version\":2,", -1},
        {"JSON but no object", "[1,2]", -1},
        {"a folder", nullptr, -1},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text == nullptr)
            ASSERT_EQ(mkdir(Path(".json").c_str(), 0755), 0);
        else
            textfile::Write(Path(".json"), c.text);
        wScheduleV2* s = nullptr;
        EXPECT_EQ(Open(&s), c.result);
        struct stat st;
        ASSERT_EQ(stat(Path(".json").c_str(), &st), 0);
        if (c.text == nullptr) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            rmdir(Path(".json").c_str());
        } else if (c.result != 0) {
            EXPECT_EQ(textfile::Read(Path(".json")), c.text);
            EXPECT_EQ(s, nullptr);
        } else {
            EXPECT_NE(textfile::Read(Path(".json")).find("\"version\":2"), std::string::npos);
            // The schedule is open at this point, so it is removed from the set before its file is
            // deleted.
            wSchedulesV2_RemoveSchedule(set, s);
        }
        remove(Path(".json").c_str());
    }
}

TEST_F(ScheduleTest, OutputNamesOfTheFileReplaceTheGivenOnes)
{
    textfile::Write(Path(".json"), File("", R"(["A","B"])"));
    wScheduleV2* s = nullptr;
    ASSERT_EQ(Open(&s), 0);
    EXPECT_STREQ(s->outputs[0].name, "A");
    EXPECT_STREQ(s->outputs[1].name, "B");
    // The list in the file has two names; the slots it does not mention are empty.
    for (int i = 2; i < wScheduleV2_Outputs; i++)
        EXPECT_STREQ(s->outputs[i].name, "") << i;
}

// Both items have the same uuid. The first in the file is kept, so the date 2024-01-03 survives
// and 2024-01-04 goes. The file is corrected during the opening, before any work.
TEST_F(ScheduleTest, ADuplicateItemIsDroppedWithAWarningAndTheFileRewritten)
{
    textfile::Write(Path(".json"), File(Item(kItemA, "2024-01-03", kOnceLater) + "," +
                                        Item(kItemA, "2024-01-04", kOnceLater)));
    CaptureStdout out;
    wScheduleV2* s = nullptr;
    ASSERT_EQ(Open(&s), 0);
    std::string log = out.Stop();
    EXPECT_NE(log.find(std::string("Warning! Found errors in wScheduleV2 \"") + kId + "\"!"), std::string::npos);
    EXPECT_NE(log.find("wScheduleV2.needSave = 7"), std::string::npos);
    EXPECT_EQ(s->items.count, 1);
    std::string text = textfile::Read(Path(".json"));
    EXPECT_NE(text.find("2024-01-03"), std::string::npos);
    EXPECT_EQ(text.find("2024-01-04"), std::string::npos);
}

TEST_F(ScheduleTest, ActiveItemsSwitchTheOutputsTheyNameExactly)
{
    textfile::Write(Path(".json"), File(Item(kItemA, "2024-01-03", kOnceNow, R"(["Output1"])"),
                                        R"(["Output1","output1","","","","","",""])"));
    wScheduleV2* s = nullptr;
    ASSERT_EQ(Open(&s), 0);
    FirstWork();
    // Just bit 0 is set. A comparison that ignored case would also switch the second slot,
    // "output1", and give 0x03.
    EXPECT_EQ(s->outputBits, 0x01);
    EXPECT_EQ(s->active, 1);
    EXPECT_EQ(s->hasCurrentItem, 1);
    // Its occurrence began already: 0 to start, the rest of it to the end.
    EXPECT_EQ(s->secondsToStart, 0);
    // Counted in whole seconds: the end at 13:00:10 less the current 13:00:08 leaves 2.
    EXPECT_EQ(s->secondsToEnd, 10 - 8);
}

TEST_F(ScheduleTest, AnEndedItemLeavesTheFileOnTheSamePassAndIsLogged)
{
    textfile::Write(Path(".json"), File(Item(kItemA, "2024-01-03", kOnceNow) + "," +
                                        Item(kItemB, "2024-01-03", kOnceLater)));
    wScheduleV2* s = nullptr;
    ASSERT_EQ(Open(&s), 0);
    FirstWork();
    EXPECT_EQ(s->items.count, 2);
    Seconds(3); // 13:00:11.5: the first item has ended
    EXPECT_EQ(s->items.count, 1);
    std::string text = textfile::Read(Path(".json"));
    EXPECT_EQ(text.find(kItemA), std::string::npos);
    EXPECT_NE(text.find(kItemB), std::string::npos);
    // The end is noticed at 13:00:10.5, which is logged as second 1704283210. There is no
    // activation line before it, because the item was already active on its first work.
    EXPECT_EQ(textfile::Read(Path(".events")), std::string("1,1704283210,itemEnded,") + kItemA + "\r\n");
    // The later item is current now, 2 hours less the seconds past 13:00.
    ASSERT_NE(s->currentItem, nullptr);
    EXPECT_STREQ(s->currentItem->id.text, kItemB);
    // 15:00:00 less 13:00:11 is 7189 seconds.
    EXPECT_EQ(s->secondsToStart, 2 * 3600 - 11);
    EXPECT_EQ(s->active, 0);
}

TEST_F(ScheduleTest, ADisabledScheduleHasNoResultsAndLogsNoEvents)
{
    textfile::Write(Path(".json"), File(Item(kItemA, "2024-01-03", kOnceNow)));
    wScheduleV2* s = nullptr;
    ASSERT_EQ(Open(&s), 0);
    FirstWork();
    EXPECT_EQ(s->hasCurrentItem, 1);
    s->disabled = 1;
    // These five seconds pass the item's end at 13:00:10. While disabled, the schedule neither
    // logs that end nor removes the item.
    Seconds(5);
    EXPECT_EQ(s->hasCurrentItem, 0);
    EXPECT_EQ(s->currentItem, nullptr);
    EXPECT_EQ(s->secondsToStart, -1);
    EXPECT_EQ(s->secondsToEnd, -1);
    EXPECT_EQ(textfile::Read(Path(".events")), "<missing>");
    EXPECT_EQ(s->items.count, 1);
}

// An item at the head of the list that has no usable rule (never active,
// occurrence at epoch 0) must not stay current; the usable one earliest to
// start wins, and list order breaks ties.
TEST_F(ScheduleTest, TheCurrentItemIsTheEarliestUsableOne)
{
    struct Case {
        const char* name;
        std::string items;
        const char* current;
    };
    const Case cases[] = {
        {"head without rule", Item(kItemA, "2024-01-03", nullptr) + "," + Item(kItemB, "2024-01-03", kOnceLater),
         kItemB},
        {"earlier start wins", Item(kItemA, "2024-01-03", kOnceLater) + "," + Item(kItemB, "2024-01-03", kOnceNow),
         kItemB},
        {"tie: list order", Item(kItemA, "2024-01-03", kOnceLater) + "," + Item(kItemB, "2024-01-03", kOnceLater),
         kItemA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        textfile::Write(Path(".json"), File(c.items));
        wScheduleV2* s = nullptr;
        ASSERT_EQ(Open(&s), 0);
        // The clock is not reset between cases, so they are worked at 13:00:08.5, 13:00:09.5 and
        // 13:00:10.5. The second case needs its item to be still running at 13:00:09.5; placed
        // third, it would find the item ended.
        FirstWork();
        ASSERT_NE(s->currentItem, nullptr);
        EXPECT_STREQ(s->currentItem->id.text, c.current);
        wSchedulesV2_RemoveSchedule(set, s);
    }
}

TEST_F(ScheduleTest, AFailedSaveKeepsTheMarksAndIsRetriedASecondLater)
{
    textfile::Write(Path(".json"), File(Item(kItemA, "2024-01-03", kOnceNow) + "," +
                                        Item(kItemB, "2024-01-03", kOnceLater)));
    wScheduleV2* s = nullptr;
    ASSERT_EQ(Open(&s), 0);
    FirstWork();
    std::string before = textfile::Read(Path(".json"));
    // Makes the rename step of a save fail and lets the other steps through. The old file has to
    // survive this unchanged.
    File_SetFaultHook([](FileFault point, const char*) { return point == FILE_FAULT_RENAME ? 1 : 0; });
    Seconds(3); // the first item ends; the save fails
    // The mark stays set after the failure, and that is what makes the next pass a second later
    // try again.
    EXPECT_EQ(s->needSave, 1);
    EXPECT_EQ(textfile::Read(Path(".json")), before);
    File_SetFaultHook(nullptr);
    Seconds(1);
    EXPECT_EQ(s->needSave, 0);
    EXPECT_EQ(textfile::Read(Path(".json")).find(kItemA), std::string::npos);
}

TEST_F(ScheduleTest, TheSetArmsFirstThenWorksOncePerSecond)
{
    textfile::Write(Path(".json"), File(Item(kItemA, "2024-01-03", kOnceLater)));
    wScheduleV2* s = nullptr;
    ASSERT_EQ(Open(&s), 0);
    std::vector<uint64_t> works;
    uint64_t start = FakeClock::monoMS;
    uint64_t seen = 0;
    // Recognises a work by the change of nextRunTime. The first change comes from arming and is
    // not recorded, because seen is still 0 then.
    auto pass = [&](uint64_t now) {
        wSchedulesV2_Work(set->task, now);
        if (s->nextRunTime != seen) {
            if (seen != 0)
                works.push_back(now - start);
            seen = s->nextRunTime;
        }
    };
    for (uint64_t t = 0; t <= 3000; t += 10)
        pass(start + t);
    EXPECT_EQ(s->nextRunTime, start + 4000);
    // The next run is set from the time of the late pass, not from the missed times. After the
    // work at 9000 the next is due at 10000, so the passes up to 9990 add nothing.
    pass(start + 9000); // a stall of 5 s gives one work
    for (uint64_t t = 9010; t <= 9990; t += 10)
        pass(start + t);
    EXPECT_EQ(works, (std::vector<uint64_t>{1000, 2000, 3000, 9000}));
}

TEST_F(ScheduleTest, TheEventLogIsRotatedBeforeItPassesItsCap)
{
    textfile::Write(Path(".json"), File(""));
    wScheduleV2* s = nullptr;
    ASSERT_EQ(Open(&s), 0);
    // An edited line is 30 bytes, so the cap is 150. Five of them fill it exactly, and the sixth
    // has to rotate first. An added line is 29 bytes: one edited and four added make 146, and
    // another would give 175.
    const size_t line = std::string("1,1704283207,itemEdited,NULL\r\n").size();
    wScheduleV2_SetEventLogCap(5 * line);
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(wScheduleV2_WriteEvent(s, nullptr, i < 6 ? wScheduleV2_Event_ItemEdited : wScheduleV2_Event_ItemAdded),
                  0);
        struct stat st;
        ASSERT_EQ(stat(Path(".events").c_str(), &st), 0);
        EXPECT_LE((size_t)st.st_size, 5 * line);
    }
    // The second rotation replaces the first older file, so the first five lines are gone and a
    // single older file remains.
    std::string older = textfile::Read(Path(".events.1"));
    std::string current = textfile::Read(Path(".events"));
    // 12 lines: 5 rotated at the 6th, 5 more at the 11th; 2 left.
    EXPECT_EQ(current, "1,1704283207,itemAdded,NULL\r\n1,1704283207,itemAdded,NULL\r\n");
    EXPECT_EQ(older, "1,1704283207,itemEdited,NULL\r\n"
                     "1,1704283207,itemAdded,NULL\r\n1,1704283207,itemAdded,NULL\r\n"
                         "1,1704283207,itemAdded,NULL\r\n1,1704283207,itemAdded,NULL\r\n");
}

// A Sunday window 01:30-03:30 local on the days the clocks change: in
// spring it lasts one real hour, in autumn three.
TEST_F(ScheduleTest, DaylightSavingDaysLastTheirRealSeconds)
{
    struct Case {
        const char* date;
        // Both windows open 5400 seconds after this midnight, since the clocks change later in the
        // night. In spring 01:30-02:00 and 03:00-03:30 add up to 3600 seconds; in autumn the hour
        // from 02:00 is passed twice, which makes 10800.
        uint64_t fromUTC; // 00:00 local of that day, as UTC seconds
        int64_t length;
    };
    const Case cases[] = {
        {"2025-03-30", 1743289200ull, 3600},
        {"2025-10-26", 1761429600ull, 10800},
    };
    const char* week = R"({"type":"week","every":1,"days":["sun"],"time":[{"start":"01:30:00","end":"03:30:00"}],)"
                       R"("range":[{"start":"jan,1","end":"dec,31"}]})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        // The log is appended to, so the previous case's lines have to go before this case's first
        // line can be read.
        remove(Path(".events").c_str());
        textfile::Write(Path(".json"), File(Item(kItemA, "2025-01-01", week, R"(["Output1"])")));
        FakeClock::wallMS = c.fromUTC * 1000;
        wScheduleV2* s = nullptr;
        ASSERT_EQ(Open(&s), 0);
        FirstWork();
        int64_t onSeconds = 0;
        bool endMatches = true;
        // Five real hours reach past the autumn end, which comes 16200 seconds after midnight.
        for (int i = 0; i < 5 * 3600; i++) {
            Seconds(1);
            if (s->outputBits & 1) {
                onSeconds++;
                // The end counts down in real seconds, whatever the zone does.
                int64_t wall = (int64_t)(FakeClock::wallMS / 1000);
                // Collected in a flag so that a mismatch gives one failure and not one for each of
                // thousands of seconds.
                if (s->secondsToEnd != s->currentItem->occurrenceEnd.epoch - wall)
                    endMatches = false;
            }
        }
        EXPECT_TRUE(endMatches);
        EXPECT_NEAR((double)onSeconds, (double)c.length, 1.0);
        std::string log = textfile::Read(Path(".events"));
        unsigned on = 0;
        unsigned off = 0;
        char name[32];
        char id[40];
        // Five conversions mean that both log lines are there. The widths leave room for the
        // terminating null in name and id, and the second %36s overwrites the id from the first
        // line.
        ASSERT_EQ(sscanf(log.c_str(), "1,%u,itemActivated,%36s\r\n1,%u,%31[a-zA-Z],%36s", &on, id, &off, name, id), 5)
            << log;
        EXPECT_STREQ(name, "itemUnactivated");
        EXPECT_EQ((int64_t)(off - on), c.length);
        EXPECT_EQ((int64_t)on, (int64_t)c.fromUTC + 5400);
        wSchedulesV2_RemoveSchedule(set, s);
    }
}

} // namespace
