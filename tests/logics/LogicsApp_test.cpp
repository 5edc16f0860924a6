/*
 * Runs whole logic programs from JSON documents and checks loading, wiring, pulses, the task,
 * block storage, template import and display registration. A program is built either from raw text
 * through BuildText, where a refusal is expected or the log matters, or from block and wire lists
 * through LogicsRig, which then steps it with explicit times in seconds. Results are read from
 * block outputs, the captured log and the JSON files in the storage folder. The file fault hook
 * and the display registry are global to the process, so a test that installs one has to take it
 * out again before the next test runs.
 */
#include "logics/LogicsApp.h"

#include "foundation/File.h"
#include "logics/LogicsDisplay.h"
#include "support/JsonText.h"
#include "support/LogicsRig.h"
#include "support/TextFile.h"
#include "virtual/VirtualDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <string>

namespace {

// The search resumes one character after a match, so overlapping matches count separately: "aa" is
// found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A block's storage file is named after the block's uuid, not its id; the rig derives the uuid
// from the id.
std::string StoragePath(uint32_t id)
{
    return std::string(LOGICS_STORAGE_FOLDER) + "/" + LogicsRig::Uuid(id) + ".json";
}

// Builds an application from a document text in the rig's folder.
struct Built {
    // On a refused document app stays null and there is nothing to dispose; otherwise the caller
    // disposes it.
    int result;
    LogicsApp* app;
    std::string log;
};
// The reference to the document is dropped before returning, so the application must itself hold
// on to whatever it reads from it later. Without a device there is nothing to mark for saving.
Built BuildText(LogicsRig& rig, const std::string& text, VirtualDevice* device = nullptr)
{
    json_t* doc = jsontext::Parse(text.c_str());
    Built b{0, nullptr, ""};
    b.log = rig.Capture([&] { b.result = LogicsApp_Initialize(&rig.engine, device, doc, nullptr, nullptr, &b.app); });
    jansson_decref(doc);
    return b;
}

const char* kBlock = R"J({"id": 1, "type": 9001, "uuid": "00000000-0000-4000-8000-000000000001"})J";

// Initialize answers -3 for a document it cannot read, while the reason appears in the log alone:
// -2 for the version, -3 for a missing "file", -4 for a missing or non-array "block". Versions 3
// and 4 load; the text "4" is no version. A program with "enabled" false may go without "block"
// and gets 0 blocks, whereas a missing "enabled" does not excuse it.
TEST(LogicsAppDocument, VersionsFileAndBlocks)
{
    LogicsRig rig({}, {});
    struct Case {
        std::string text;
        int result;
        int readCode; // in the log line, 0 none
        int blocks;
    } cases[] = {
        {std::string(R"J({"version": 3, "file": {"block": [)J") + kBlock + "]}}", 0, 0, 1},
        {std::string(R"J({"version": 4, "file": {"block": [)J") + kBlock + "]}}", 0, 0, 1},
        {std::string(R"J({"version": 2, "file": {"block": [)J") + kBlock + "]}}", -3, -2, 0},
        {std::string(R"J({"version": 5, "file": {"block": [)J") + kBlock + "]}}", -3, -2, 0},
        {std::string(R"J({"version": "4", "file": {"block": []}})J"), -3, -2, 0},
        {R"J({"version": 4})J", -3, -3, 0},
        {R"J({"version": 4, "file": {}})J", -3, -4, 0},
        {R"J({"version": 4, "file": {"enabled": true, "block": {}}})J", -3, -4, 0},
        {R"J({"version": 4, "file": {"enabled": false}})J", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Built b = BuildText(rig, c.text);
        EXPECT_EQ(b.result, c.result);
        // A refused document leaves no application, so the checks on blocks and id below would
        // dereference null.
        if (c.readCode != 0) {
            EXPECT_NE(b.log.find("Failed to read Logics application! Errorcode: " + std::to_string(c.readCode)),
                      std::string::npos)
                << b.log;
            EXPECT_EQ(b.app, nullptr);
            continue;
        }
        ASSERT_NE(b.app, nullptr);
        EXPECT_EQ(b.app->blocks.count, c.blocks);
        EXPECT_EQ(uuid_IsEmpty(&b.app->id), 0); // a fresh uuid when "file"/"uuid" is missing
        LogicsApp_Dispose(&b.app);
    }
}

TEST(LogicsAppDocument, ProgramsBeyondTheCapsAreRefused)
{
    LogicsRig rig({}, {});
    std::string blocks;
    // The loop bound is inclusive, which gives one entry more than the cap.
    for (int i = 0; i <= LOGICSAPP_MAX_BLOCKS; i++)
        blocks += std::string(i ? "," : "") + "{}";
    Built b = BuildText(rig, R"J({"version": 4, "file": {"block": [)J" + blocks + "]}}");
    EXPECT_EQ(b.result, -3);
    EXPECT_NE(b.log.find("Errorcode: -5"), std::string::npos);

    std::string wires;
    // Again one more than the cap, this time with all wires on a single block; the refusal has the
    // same code -5 as too many blocks.
    for (int i = 0; i <= LOGICSAPP_MAX_WIRES; i++)
        wires += std::string(i ? "," : "") + "1";
    b = BuildText(rig, R"J({"version": 4, "file": {"block": [{"id": 1, "input": [)J" + wires + "]}]}}");
    EXPECT_EQ(b.result, -3);
    EXPECT_NE(b.log.find("Errorcode: -5"), std::string::npos);
}

// A block that fails must not take the program down: Initialize still returns 0, the failure is
// logged and the remaining blocks run. The rows cover unknown types, malformed or missing uuids
// and ids outside the unsigned 32-bit range. 4294967295 is the largest id that loads; 4294967296,
// -1 and 1.5 do not.
TEST(LogicsAppDocument, BlocksThatDoNotLoadAreLeftOut)
{
    LogicsRig rig({}, {});
    // A type of the registry still to be built (types get built while this
    // test stands; with none left, an unregistered one fails the same way).
    uint32_t unbuilt = 9999;
    for (const LogicsBlockTypeEntry& e : g_LogicsBlockTypes)
        if (e.initialize == nullptr) {
            unbuilt = e.number;
            break;
        }
    // These two strings must outlive the table, because its rows keep the pointers from c_str().
    const std::string unbuiltBlock = "{\"id\": 4, \"type\": " + std::to_string(unbuilt) +
                                     ", \"uuid\": \"00000000-0000-4000-8000-000000000004\"}";
    const std::string unbuiltLine = "Failed to load block type #" + std::to_string(unbuilt) + " as blockID #4";
    struct Case {
        const char* block;
        bool loads;
        // Rows with a negative, fractional or too large number give just the start of the line,
        // which other rows match too; the total of 10 failures below is what covers them.
        const char* line;
    } cases[] = {
        {R"J({"id": 1, "type": 9001, "uuid": "00000000-0000-4000-8000-000000000001"})J", true,
         "Loaded block type #9001 as blockID #1 into"},
        {R"J({"id": 2, "type": 605, "uuid": "00000000-0000-4000-8000-000000000002"})J", false,
         "Failed to load block type #605 as blockID #2"},
        {R"J({"id": 3, "type": 9999, "uuid": "00000000-0000-4000-8000-000000000003"})J", false,
         "Failed to load block type #9999 as blockID #3"},
        {unbuiltBlock.c_str(), false, unbuiltLine.c_str()},
        {R"J({"id": 5, "type": 9001, "uuid": "../x"})J", false, "Failed to load block type #9001 as blockID #5"},
        {R"J({"id": 6, "type": 9001, "uuid": "00000000-0000-4000-8000-00000000000"})J", false,
         "Failed to load block type #9001 as blockID #6"},
        {R"J({"id": 7, "type": 9001})J", false, "Failed to load block type #9001 as blockID #7"},
        {R"J({"id": -1, "type": 9001, "uuid": "00000000-0000-4000-8000-000000000008"})J", false, "Failed to load"},
        {R"J({"id": 4294967296, "type": 9001, "uuid": "00000000-0000-4000-8000-000000000009"})J", false,
         "Failed to load"},
        {R"J({"id": 1.5, "type": 9001, "uuid": "00000000-0000-4000-8000-000000000010"})J", false, "Failed to load"},
        {R"J({"id": 11, "type": -1, "uuid": "00000000-0000-4000-8000-000000000011"})J", false, "Failed to load"},
        {R"J({"id": 4294967295, "type": 9001, "uuid": "00000000-0000-4000-8000-000000000012"})J", true,
         "Loaded block type #9001 as blockID #4294967295"},
    };
    // The rows become one document, so the loading blocks sit at both ends of the failing ones.
    std::string blocks;
    for (const Case& c : cases)
        blocks += std::string(blocks.empty() ? "" : ",") + c.block;
    Built b = BuildText(rig, R"J({"version": 4, "file": {"block": [)J" + blocks + "]}}");
    ASSERT_EQ(b.result, 0);
    int loaded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_NE(b.log.find(c.line), std::string::npos) << b.log;
        loaded += c.loads;
    }
    EXPECT_EQ(b.app->blocks.count, loaded);
    // Twelve rows, of which the first and the last load.
    EXPECT_EQ(CountOf(b.log, "Failed to load block type"), 10u);
    // the rest runs
    LogicsApp_Work(b.app, 1.0, 1);
    EXPECT_NE(LogicsApp_GetBlock(b.app, 1), nullptr);
    EXPECT_EQ(LogicsApp_GetBlock(b.app, 0), nullptr);
    EXPECT_EQ(LogicsApp_GetBlockByUUID(b.app, "00000000-0000-4000-8000-000000000012"), LogicsApp_GetBlock(b.app, 4294967295u));
    LogicsApp_Dispose(&b.app);
}

// Blocks run in list order, so a wire from an earlier block carries this cycle's value and one
// from a later block carries the previous cycle's. A wire that cannot be connected leaves the
// input on its constant.
TEST(LogicsAppWiring, WiresAndTheirFailures)
{
    // A wire names the receiving block, the kind, its input, then the source block and its output.
    LogicsRig rig(
        {
            {1, LOGICS_TEST_ADD, R"J({"A": 1, "B": 2})J"},   // Out 3
            {2, LOGICS_TEST_ADD, R"J({"B": 10})J"},          // A <- 1.Out, B <- 4.Out (later block)
            {3, LOGICS_TEST_LATCH},                          // a DEC wire into a BOOL input
            {4, LOGICS_TEST_ADD, R"J({"A": 100})J"},         // B <- 5.Out then 1.Out: the later wins
            {5, LOGICS_TEST_ADD, R"J({"B": 1})J"},           // A <- 5.Out: a self-loop
            {6, LOGICS_TEST_ADD, R"J({"A": 7, "B": 7})J"},   // A <- 1.Nope (unknown output), B <- 42 (no block)
        },
        {
            {2, "DEC", "A", 1, "Out"},
            {2, "DEC", "B", 4, "Out"},
            {3, "DEC", "Set", 1, "Out"},
            {4, "DEC", "B", 5, "Out"},
            {4, "DEC", "B", 1, "Out"},
            {5, "DEC", "A", 5, "Out"},
            {6, "DEC", "A", 1, "Nope"},
            {6, "DEC", "B", 42, "Out"},
        });
    ASSERT_EQ(rig.Build(), 0);
    // The two messages tell the ends apart: GetInput fails when the receiver has no such input of
    // that kind, GetOutput when the source has no such output.
    EXPECT_NE(rig.log.find("Failed to connect output \"Out\" from block #1 to input \"Set\" of block #3 (GetInput "
                           "returned False)\r\n"),
              std::string::npos)
        << rig.log;
    EXPECT_NE(rig.log.find("Failed to connect output \"Nope\" from block #1 to input \"A\" of block #6 (GetOutput "
                           "returned False)\r\n"),
              std::string::npos);
    EXPECT_EQ(rig.log.find("block #42"), std::string::npos); // a missing source is skipped silently
    // An input pointer that stayed null shows the input is unwired, which the output value alone
    // would not prove.
    auto* latch = (LogicsTestLatch*)rig.Block(3)->object;
    EXPECT_EQ(latch->set, nullptr);
    auto* six = (LogicsTestAdd*)rig.Block(6)->object;
    EXPECT_EQ(six->a, nullptr);
    EXPECT_EQ(six->b, nullptr);

    // In the first cycle block 4 has not run yet, so block 2 gets 3 + 0; block 4 then computes 100
    // + 3, and the second cycle gives 3 + 103 = 106. Block 5 reads its own last output and so
    // counts 1, 2, 3.
    struct Row {
        double now;
        double out2, out4, out5;
    } rows[] = {
        // 2 reads 4 of the previous cycle (4 comes later in the list)
        {1.0, 3 + 0, 100 + 3, 0 + 1},
        {1.1, 3 + 103, 100 + 3, 1 + 1},
        {1.2, 3 + 103, 100 + 3, 2 + 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.now);
        rig.Step(r.now, -1);
        EXPECT_EQ(rig.Dec(2, "Out"), r.out2);
        EXPECT_EQ(rig.Dec(4, "Out"), r.out4);
        EXPECT_EQ(rig.Dec(5, "Out"), r.out5);
        // Neither wire into block 6 was made, so its constants 7 and 7 still add up to 14.
        EXPECT_EQ(rig.Dec(6, "Out"), 14);
    }
}

// Block 1 counts cycles, block 2 counts pulses and block 3 every second pulse. After a pulse the
// next one falls due one second later than the cycle that gave it, so missed seconds are not made
// up: the pulse at 12.5 moves the next to 13.5, and 13.0 gets none.
TEST(LogicsAppPulses, IntervalStallDividerAndWrap)
{
    LogicsRig rig({{1, LOGICS_TEST_COUNTER}, {2, LOGICS_TEST_COUNTER, R"J({"Divider": 1})J"},
                   {3, LOGICS_TEST_COUNTER, R"J({"Divider": 2})J"}},
                  {});
    ASSERT_EQ(rig.Build(), 0);
    struct Row {
        double now;
        double lastPulse; // of block 1
        double count1, count2, count3;
    } rows[] = {
        {1.0, 1, 1, 1, 0},   // the first cycle pulses
        {1.5, 1, 2, 1, 0},
        {1.99, 1, 3, 1, 0},
        {2.0, 2, 4, 2, 1},   // one second after the first
        {12.5, 3, 5, 3, 1},  // a 10 s stall gives one pulse
        {13.0, 3, 6, 3, 1},
        {13.5, 4, 7, 4, 2},  // the next one interval after the stall's
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.now);
        LogicsApp_Cycle(rig.app, r.now);
        EXPECT_EQ(rig.Dec(1, "LastPulse"), r.lastPulse);
        EXPECT_EQ(rig.Dec(1, "Count"), r.count1);
        EXPECT_EQ(rig.Dec(2, "Count"), r.count2);
        EXPECT_EQ(rig.Dec(3, "Count"), r.count3);
    }
    // Seven cycles, but pulses at 1.0, 2.0, 12.5 and 13.5 alone.
    EXPECT_EQ(rig.Dec(1, "Pulses"), 4);
    // The last pulse was at 13.5, so 20.0 is well past due and the counter has to move on from its
    // largest value.
    rig.app->pulseCounter = INT32_MAX;
    LogicsApp_Cycle(rig.app, 20.0);
    EXPECT_EQ(rig.Dec(1, "LastPulse"), 1); // restarts at 1, never negative
}

// The task is driven in milliseconds and the application in seconds: 5000 becomes 5.0, which
// pulses and sets the next pulse to 6.0. 5500 is a further cycle without a pulse, so nextPulse
// stays.
TEST(LogicsAppTask, RunsAsItsOwnNamedTask)
{
    LogicsRig rig({{1, LOGICS_TEST_COUNTER}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_NE(rig.app->task, nullptr);
    EXPECT_EQ(std::string(rig.app->task->name.text), "LogicsApp/" + LogicsRig::Uuid(999999));
    LogicsApp_TaskWork(rig.app->task, 5000);
    LogicsApp_TaskWork(rig.app->task, 5500);
    EXPECT_EQ(rig.Dec(1, "Count"), 2);
    EXPECT_EQ(rig.app->nextPulse, 6.0);
}

// Gives the value as compact JSON, so a stored boolean reads "true" or "false". The text is made
// before the document is released, since jansson_object_get returns a borrowed reference.
std::string ReadStored(uint32_t id, const char* key)
{
    json_t* doc = jsontext::Parse(textfile::Read(StoragePath(id)).c_str());
    std::string text = jsontext::Compact(jansson_object_get(doc, key));
    jansson_decref(doc);
    return text;
}

// Switches the fault on and off while the hook stays installed.
int g_failStorage = 0;
// A nonzero return makes that file operation fail. Renames inside the storage folder are hit and
// other file operations go through, so the new content is never moved over the old file.
int FailStorageRenames(FileFault point, const char* path)
{
    return g_failStorage && point == FILE_FAULT_RENAME && strstr(path, "Logics/storage/") != nullptr;
}

// A block changes its stored state during its own work, and the file follows in a later cycle.
// That is why a change here takes two steps: one in which the block sees the input, and one that
// writes.
TEST(LogicsAppStorage, WritesWhenDueRetriesAndFlushesAtDispose)
{
    // Block 1 asks for immediate saving; block 2 depends on the save interval of 60 s.
    LogicsRig rig({{1, LOGICS_TEST_LATCH, R"J({"SaveNow": true})J"}, {2, LOGICS_TEST_LATCH}},
                  {}, RigOptions{1.0, 60.0});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedBool(1, "Set", 0), 0);
    ASSERT_EQ(rig.FeedBool(2, "Set", 0), 0);
    rig.Step(1.0, 1);
    EXPECT_EQ(textfile::Read(StoragePath(1)), "<missing>"); // nothing set: no file

    // save now 1: written on the next Work
    rig.SetBool(1, "Set", 1);
    rig.Step(2.0, -1);
    EXPECT_EQ(textfile::Read(StoragePath(1)), "<missing>");
    rig.Step(2.1, -1);
    EXPECT_EQ(ReadStored(1, "state"), "true");

    // save now 0: the first write at once (next save starts at 0), later ones at the interval
    rig.SetBool(2, "Set", 1);
    rig.Step(3.0, -1);
    rig.Step(3.1, -1);
    EXPECT_EQ(ReadStored(2, "state"), "true");
    ASSERT_EQ(rig.FeedBool(2, "Reset", 1), 0);
    rig.SetBool(2, "Set", 0);
    rig.Step(4.0, -1);
    // The write at 3.1 puts the next one at 3.1 + 60 = 63.1, so at 63.0 the file still has the old
    // value although the block changed at 4.0.
    rig.Step(63.0, -1);
    EXPECT_EQ(ReadStored(2, "state"), "true");
    rig.Step(63.1, -1);
    EXPECT_EQ(ReadStored(2, "state"), "false");

    // a failed write keeps both flags and is tried again
    rig.SetBool(1, "Set", 0);
    ASSERT_EQ(rig.FeedBool(1, "Reset", 1), 0);
    g_failStorage = 1;
    File_SetFaultHook(FailStorageRenames);
    // This step makes block 1 dirty; the write is attempted, and fails, in the next one.
    rig.Step(70.0, -1);
    std::string log = rig.Capture([&] { rig.Step(70.1, -1); });
    EXPECT_NE(log.find("jansson_dump_file(Logics/storage/" + LogicsRig::Uuid(1) + ".json): -5"), std::string::npos)
        << log;
    // Clearing either flag after a failed write would lose the change, as nothing else would
    // trigger another attempt. The old file is still complete, as the next check but one shows.
    EXPECT_EQ(rig.Block(1)->dirty, 1);
    EXPECT_EQ(rig.Block(1)->saveNow, 1);
    EXPECT_EQ(ReadStored(1, "state"), "true");
    g_failStorage = 0;
    rig.Step(70.2, -1);
    EXPECT_EQ(ReadStored(1, "state"), "false");
    // The hook is global and would stay in place for the tests that follow.
    File_SetFaultHook(nullptr);

    // a dirty document is flushed at dispose, and read back by the rebuilt program
    rig.SetBool(2, "Reset", 0);
    rig.SetBool(2, "Set", 1);
    rig.Step(80.0, -1);
    // Block 2 was last written at 63.1 and is not due before 123.1, so the new value found after
    // the rebuild must come from the flush at dispose.
    EXPECT_EQ(ReadStored(2, "state"), "false");
    ASSERT_EQ(rig.Rebuild(), 0);
    EXPECT_EQ(ReadStored(2, "state"), "true");
    EXPECT_EQ(rig.Bool(2, "Out"), 1);
    EXPECT_EQ(rig.Str(2, "Text"), "on");
    EXPECT_EQ(rig.Bool(1, "Out"), 0);
}

// A file holding valid JSON of the wrong kind must not stop the program or be taken for stored
// state.
TEST(LogicsAppStorage, AStorageFileThatIsNoObjectReadsAsNone)
{
    LogicsRig rig({{1, LOGICS_TEST_LATCH, "", R"J({"Initial": true})J"}}, {});
    // The file has to be there before the program is built, so the test makes the folder itself.
    Folder_CreateRecursive(LOGICS_STORAGE_FOLDER);
    textfile::Write(StoragePath(1), "[1, 2, 3]");
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_NE(rig.log.find("not a JSON object, read as no file"), std::string::npos) << rig.log;
    EXPECT_EQ(rig.Bool(1, "Out"), 1); // from the persistent default
    json_t* value = nullptr;
    // -1 means the block has no storage document at all; -2 further down means the document exists
    // but lacks the key.
    EXPECT_EQ(LogicsBlock_GetStorageValue(rig.Block(1), "state", &value), -1);
    ASSERT_EQ(rig.FeedBool(1, "Reset", 1), 0);
    rig.Step(1.0, 1);
    rig.Step(1.1, -1);
    EXPECT_EQ(ReadStored(1, "state"), "false"); // replaced at the next write
    EXPECT_EQ(LogicsBlock_GetStorageValue(rig.Block(1), "nope", &value), -2);

    // a FIFO in place of a storage file reads as none, without waiting for a writer
    ASSERT_EQ(mkfifo(StoragePath(2).c_str(), 0600), 0);
    EXPECT_EQ(LogicsApp_GetBlockStorage(rig.app, LogicsRig::Uuid(2).c_str()), nullptr);
    // The text would become part of a path; one that is not a uuid yields null.
    EXPECT_EQ(LogicsApp_GetBlockStorage(rig.app, "../../etc/passwd"), nullptr);
}

// A template imported twice: fresh uuids and storage files for each copy;
// the device is marked for its save; a disabled import is done once.
TEST(LogicsAppTemplate, ImportsGiveFreshUuidsOnce)
{
    LogicsRig rig({}, {});
    const std::string templ =
        R"J({"version": 4, "template": {"active": true, "uuid": "t-1"}, "file": {"uuid": "00000000-0000-4000-8000-000000000777", "block": [)J"
        R"J({"id": 1, "type": 9002, "uuid": "00000000-0000-4000-8000-000000000001", "constant": {"SaveNow": true}, "persistent": {"Initial": true}}]}})J";
    // Parsed twice, because an import rewrites the document it is given.
    json_t* first = jsontext::Parse(templ.c_str());
    json_t* second = jsontext::Parse(templ.c_str());
    VirtualDevice deviceA{};
    VirtualDevice deviceB{};
    LogicsApp* a = nullptr;
    LogicsApp* b = nullptr;
    // A failed ASSERT inside the lambda leaves the lambda, not the test.
    std::string log = rig.Capture([&] {
        ASSERT_EQ(LogicsApp_Initialize(&rig.engine, &deviceA, first, nullptr, nullptr, &a), 0);
        ASSERT_EQ(LogicsApp_Initialize(&rig.engine, &deviceB, second, nullptr, nullptr, &b), 0);
    });
    EXPECT_EQ(CountOf(log, "Found logic template. Importing from \"t-1\"..."), 2u);
    EXPECT_EQ(CountOf(log, "needSave: 2"), 2u);
    EXPECT_EQ(deviceA.dirty, 1);
    EXPECT_EQ(deviceB.dirty, 1);
    // Borrowed references into the two documents, valid until those are released at the end of
    // this part.
    json_t* blockA = jansson_array_get(jansson_object_get(jansson_object_get(first, "file"), "block"), 0);
    json_t* blockB = jansson_array_get(jansson_object_get(jansson_object_get(second, "file"), "block"), 0);
    std::string ua = jansson_string_value(jansson_object_get(blockA, "uuid"));
    std::string ub = jansson_string_value(jansson_object_get(blockB, "uuid"));
    EXPECT_NE(ua, ub);
    EXPECT_NE(ua, "00000000-0000-4000-8000-000000000001");
    // The running block must use the same uuid as the document; otherwise its storage file would
    // not be found after a reload.
    EXPECT_EQ(std::string(LogicsApp_GetBlock(a, 1)->blockUuid.text), ua);
    EXPECT_NE(std::string(a->id.text), std::string(b->id.text));
    // The import clears "active" and keeps the rest of the template entry. This is what stops the
    // next load from importing again.
    EXPECT_EQ(jsontext::Compact(jansson_object_get(first, "template")), R"J({"active":false,"uuid":"t-1"})J");
    // each copy its own storage file
    ASSERT_EQ(LogicsBlock_SetStorageValue(LogicsApp_GetBlock(a, 1), "state", jansson_string("a"), 1), 0);
    ASSERT_EQ(LogicsBlock_SetStorageValue(LogicsApp_GetBlock(b, 1), "state", jansson_string("b"), 1), 0);
    LogicsApp_Work(a, 1.0, 1);
    LogicsApp_Work(b, 1.0, 1);
    EXPECT_NE(textfile::Read(std::string(LOGICS_STORAGE_FOLDER) + "/" + ua + ".json"), "<missing>");
    EXPECT_NE(textfile::Read(std::string(LOGICS_STORAGE_FOLDER) + "/" + ub + ".json"), "<missing>");
    LogicsApp_Dispose(&a);
    LogicsApp_Dispose(&b);
    jansson_decref(first);
    jansson_decref(second);

    // disabled: the uuids renewed by the import stay over later loads
    std::string disabled = templ;
    // Replaces the 7 characters of the first "block" key, quotes included, which puts "enabled" in
    // front of it inside "file".
    disabled.replace(disabled.find("\"block\""), 7, "\"enabled\": false, \"block\"");
    json_t* doc = jsontext::Parse(disabled.c_str());
    std::string uuids[2];
    // Both loads share one document. The first imports, renews the uuid and marks its device; the
    // second finds the template inactive, so its fresh device stays unmarked and the uuid is the
    // same.
    for (int load = 0; load < 2; load++) {
        VirtualDevice device{};
        LogicsApp* app = nullptr;
        rig.Capture([&] { ASSERT_EQ(LogicsApp_Initialize(&rig.engine, &device, doc, nullptr, nullptr, &app), 0); });
        json_t* block = jansson_array_get(jansson_object_get(jansson_object_get(doc, "file"), "block"), 0);
        uuids[load] = jansson_string_value(jansson_object_get(block, "uuid"));
        EXPECT_EQ(device.dirty, load == 0 ? 1 : 0);
        EXPECT_EQ(app->blocks.count, 1); // a disabled program's blocks run too
        LogicsApp_Dispose(&app);
    }
    EXPECT_EQ(uuids[0], uuids[1]);
    EXPECT_NE(uuids[0], "00000000-0000-4000-8000-000000000001");
    jansson_decref(doc);
}

// A display registry that counts calls and keeps the last display it was offered. The callbacks
// are lambdas without captures, as function pointers require, and reach the object through the
// context pointer. The object must therefore neither move nor die while installed, and its
// destructor takes the registry out.
struct FakeDisplays {
    int result = 0;
    int registered = 0;
    int unregistered = 0;
    const char* network = "UUID(11111111-2222-4333-8444-555555555555)";
    std::string last;
    void Install()
    {
        LogicsDisplayRegistry r{};
        r.context = this;
        r.registerDisplay = [](void* c, json_t* display) {
            auto* self = static_cast<FakeDisplays*>(c);
            self->registered++;
            self->last = jsontext::Compact(display);
            return self->result;
        };
        r.unregisterDisplay = [](void* c, json_t*) { static_cast<FakeDisplays*>(c)->unregistered++; };
        // Read at the time of the call, so a test can make the network appear or vanish between
        // cycles.
        r.networkText = [](void* c) { return static_cast<FakeDisplays*>(c)->network; };
        LogicsDisplay_Install(&r);
    }
    ~FakeDisplays() { LogicsDisplay_Install(nullptr); }
};

// Registration needs a registry, a network text and a non-empty list. The test supplies them one
// after the other and checks that the application waits quietly, then retries when refused and
// stops once accepted.
TEST(LogicsAppDisplay, RegistersOnceTheListHasEntries)
{
    RigOptions options;
    options.extraFile = R"J("display": {"list": []})J";
    LogicsRig rig({{1, LOGICS_TEST_ADD}}, {}, options);
    ASSERT_EQ(rig.Build(), 0);
    // no registry yet: it waits without a word
    std::string quiet = rig.Capture([&] { rig.Run(1.0, 3.0, 0.5); });
    EXPECT_EQ(quiet.find("Displays"), std::string::npos);
    FakeDisplays displays;
    displays.Install();
    displays.network = nullptr; // no core cloud network device yet
    rig.Run(4.0, 5.0, 0.5);
    displays.network = "UUID(11111111-2222-4333-8444-555555555555)";
    rig.Run(6.0, 7.0, 0.5);
    EXPECT_EQ(displays.registered, 0); // the list is empty
    json_t* display = jansson_object_get(jansson_object_get(rig.document, "file"), "display");
    // The list grows in the live document, and the application picks it up without a rebuild.
    jansson_array_append_new(jansson_object_get(display, "list"), jansson_string("page"));

    // refused: asked again once per pulse, not on every cycle
    displays.result = -4;
    // Twenty cycles 0.1 s apart contain two pulses, at 8.0 and 9.0, hence two attempts.
    std::string log = rig.Capture([&] { rig.Run(8.0, 9.9, 0.1); });
    EXPECT_EQ(CountOf(log, "Displays_RegisterDisplay: -4"), 2u) << log;
    displays.result = 0;
    rig.Run(10.0, 12.0, 0.5);
    // Two refusals and one success; the later pulses up to 12.0 add no further call.
    EXPECT_EQ(displays.registered, 3);
    EXPECT_EQ(rig.app->displayRegistered, 1);
    EXPECT_NE(displays.last.find("\"uuid\":\"" + LogicsRig::Uuid(999999) + "\""), std::string::npos) << displays.last;
    EXPECT_NE(displays.last.find("\"path\":\"Rig\""), std::string::npos);
    EXPECT_NE(displays.last.find("\"editable\":false"), std::string::npos);
    EXPECT_NE(displays.last.find("\"network\":\"UUID(11111111-2222-4333-8444-555555555555)\""), std::string::npos);
    // Disposed by hand while the registry is installed. At the end of the scope displays would be
    // destroyed before rig, and the unregister call could not be counted.
    LogicsApp_Dispose(&rig.app);
    EXPECT_EQ(displays.unregistered, 1);
}

// A result of 1 is final, unlike the negative one above: in the four seconds that follow there is
// no second attempt. As the display was not obtained, dispose must not unregister it, or it would
// take it away from its holder.
TEST(LogicsAppDisplay, TakenByAnotherApplicationIsLoggedOnce)
{
    RigOptions options;
    options.extraFile = R"J("display": {"list": ["page"]})J";
    LogicsRig rig({{1, LOGICS_TEST_ADD}}, {}, options);
    ASSERT_EQ(rig.Build(), 0);
    FakeDisplays displays;
    displays.Install();
    displays.result = 1;
    std::string log = rig.Capture([&] { rig.Run(1.0, 5.0, 0.5); });
    EXPECT_EQ(displays.registered, 1);
    EXPECT_EQ(CountOf(log, "Displays_RegisterDisplay: 1"), 1u);
    LogicsApp_Dispose(&rig.app);
    EXPECT_EQ(displays.unregistered, 0);
}

} // namespace
