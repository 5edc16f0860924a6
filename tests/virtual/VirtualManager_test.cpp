/*
 * Drives the point database through its direct functions, with a fake clock and real files in a
 * folder named virtual. Documents there become devices once their model has been registered for a
 * second; points then pass values to one another, and their reports leave through a queue to fake
 * sessions. A test moves time with Advance, then calls RunScheduler for the load jobs or Pass for
 * the manager's periodic work. Sent messages stay in flight until RemoveAll or RemoveOldest
 * releases them, which makes room for more. The tests share one global manager, which
 * VirtualNoLinkTest starts by hand.
 */
#include "virtual/VirtualManager.h"

#include "support/CaptureStdout.h"
#include "support/VirtualFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Each id is 36 characters long, so in an address the dot stands at offset 36 and the point name
// begins at 37.
constexpr const char* kA = "11111111-2222-4333-8444-555555555555";
constexpr const char* kB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kC = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* kD = "dddddddd-0000-4000-8000-000000000002";
// In the loading test kE appears only inside files whose names carry no usable id, and as the name
// of a folder. Finding a device kE would mean that one of these had been loaded.
constexpr const char* kE = "eeeeeeee-0000-4000-8000-000000000003";

class VirtualManagerTest : public VirtualFixture {};

// A null id makes a document without one, which CreateDeviceResults uses to have the manager
// choose the id.
std::string FileDocument(const char* id, const char* name)
{
    return VirtualFixture::Document(id, name, R"J([{"name": "Out", "type": 3, "direction": 1}])J");
}

// The search moves on by one character after each match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

TEST_F(VirtualManagerTest, DeviceFilesLoadOnlyAfterTheirModelRegistersPlusOneSecond)
{
    textfile::Write(FilePath(kA, "LATE"), FileDocument(kA, "A"));
    const std::string noData = std::string(R"J({"id": ")J") + kB + R"J(", "name": "B"})J";
    textfile::Write(FilePath(kB, "LATE"), noData);
    textfile::Write(FilePath(kC, "LATE"), "{not json");
    textfile::Write(FilePath(kD, "OTHER"), FileDocument(kD, "D"));
    textfile::Write("virtual/a.LATE", FileDocument(kE, "E"));                    // shorter than 8
    textfile::Write("virtual/not-a-uuid-at-all.LATE", FileDocument(kE, "E"));    // no UUID
    ASSERT_EQ(mkdir(FilePath(kE, "LATE").c_str(), 0700), 0);                     // a folder

    // Five seconds pass before the model exists. The delay must therefore count from the
    // registration and not from the start of the manager.
    Advance(5000);
    RunScheduler();
    VirtualTestModel late;
    ASSERT_NE(late.Register("LATE"), nullptr);
    // 999 ms after the registration nothing may load; the one millisecond added below completes
    // the 1000.
    Advance(999);
    RunScheduler();
    EXPECT_TRUE(late.calls.empty());
    Advance(1);
    CaptureStdout out;
    RunScheduler();
    std::string log = out.Stop();
    // Only A reaches the model. B has an id but no data and C is not JSON, so both are turned away
    // before create is called, each with its own code in the log.
    EXPECT_EQ(late.calls, std::vector<std::string>{std::string("create:") + kA});
    EXPECT_EQ(VirtualManager_GetDeviceByID(kA, nullptr), 0);
    EXPECT_EQ(VirtualManager_GetDeviceByID(kB, nullptr), 1);
    EXPECT_EQ(VirtualManager_GetDeviceByID(kD, nullptr), 1);
    EXPECT_EQ(VirtualManager_GetDeviceByID(kE, nullptr), 1);
    EXPECT_NE(log.find(std::string("VirtualManager_LoadDevices(") + kB + ".LATE): -5"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("VirtualManager_LoadDevices(") + kC + ".LATE): -1"), std::string::npos) << log;
    // the skipped files are left as they were
    EXPECT_EQ(textfile::Read(FilePath(kB, "LATE")), noData);
    EXPECT_EQ(textfile::Read(FilePath(kC, "LATE")), "{not json");
    EXPECT_EQ(textfile::Read("virtual/a.LATE"), FileDocument(kE, "E"));

    // they load once: later passes do nothing
    Advance(5000);
    RunScheduler();
    EXPECT_EQ(late.calls.size(), 1u);
    // This model is a local of the test, while the manager lives on until the fixture is torn
    // down, so it is unregistered before it goes out of scope.
    late.Unregister();
}

TEST_F(VirtualManagerTest, ModelWithoutCreateSkipsItsFiles)
{
    textfile::Write(FilePath(kA, "BARE"), FileDocument(kA, "A"));
    ASSERT_NE(VirtualManager_RegisterModel(nullptr, "device", "BARE", "no callbacks"), nullptr);
    // The file for A exists, so the missing create callback decides and gives -4. For B there is
    // no file at all, which gives -1 on the next line.
    EXPECT_EQ(VirtualManager_LoadDevice(VirtualManager_GetModel("BARE"), kA), -4);
    EXPECT_EQ(VirtualManager_LoadDevice(VirtualManager_GetModel("BARE"), kB), -1);
    EXPECT_EQ(VirtualManager_GetModel("NOPE"), nullptr);
    EXPECT_STREQ(VirtualManager_GetModel("process")->description, "Process controller");
}

TEST_F(VirtualManagerTest, CreateDeviceResults)
{
    int r = 0;
    VirtualDevice* a = Create(FileDocument(kA, "A"), &r);
    ASSERT_EQ(r, 0);
    EXPECT_STREQ(a->id.text, kA);
    EXPECT_EQ(jsontext::Compact(jansson_object_get(a->document, "type")), "\"device\"");

    // The id decides before the name does: the existing device comes back with 1, although the
    // document calls it something else.
    EXPECT_EQ(Create(FileDocument(kA, "Other name"), &r), a);
    EXPECT_EQ(r, 1);
    // no id: a new one, but a device of that name is there already
    EXPECT_EQ(Create(FileDocument(nullptr, "A"), &r), a);
    EXPECT_EQ(r, 1);
    VirtualDevice* fresh = Create(FileDocument(nullptr, "New"), &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(uuid_Validate(fresh->id.text), 1);
    // The new id is also written into the document; without that, the saved file would not name
    // its own device.
    EXPECT_EQ(jsontext::Compact(jansson_object_get(fresh->document, "id")), std::string("\"") + fresh->id.text + "\"");
    EXPECT_NE(textfile::Read(FilePath(fresh->id.text)), "<missing>");

    json_t* doc = jsontext::Parse(FileDocument(kB, "B").c_str());
    EXPECT_EQ(VirtualManager_CreateDevice("NOPE", doc, nullptr), -1);
    jansson_decref(doc);
    EXPECT_EQ(Create(FileDocument(nullptr, ""), &r), nullptr);
    EXPECT_EQ(r, -2);
    EXPECT_EQ(Create(FileDocument("not-an-id", nullptr), &r), nullptr);
    EXPECT_EQ(r, -2);

    // The model's own code does not reach the caller: 7 becomes -3, and the device can be found
    // neither by id nor by name.
    model.createResult = 7;
    EXPECT_EQ(Create(FileDocument(kB, "B"), &r), nullptr);
    EXPECT_EQ(r, -3);
    EXPECT_NE(textfile::Read(FilePath(kB)), "<missing>"); // its file stays
    EXPECT_EQ(VirtualManager_GetDeviceByID(kB, nullptr), 1);
    EXPECT_EQ(VirtualManager_GetDeviceByName("B", nullptr), 1);
    VirtualDevice* byName = nullptr;
    EXPECT_EQ(VirtualManager_GetDeviceByName("New", &byName), 0);
    EXPECT_EQ(byName, fresh);
}

TEST_F(VirtualManagerTest, UnparsableFileThenCreateKeepsTheOldBytesAside)
{
    const std::string path = FilePath(kA);
    // The escape ends after 01 because g is not a hex digit. A letter from a to f in its place
    // would be read as part of the escape.
    textfile::Write(path, "\x01garbage{");
    Advance(1000);
    RunScheduler(); // the load skips it and leaves it
    EXPECT_EQ(textfile::Read(path), "\x01garbage{");
    VirtualDevice* a = Create(FileDocument(kA, "A"));
    ASSERT_NE(a, nullptr);
    // Creating the device writes to the same path, so the unreadable content has to be moved to
    // the .bad name first or it would be lost.
    EXPECT_EQ(textfile::Read(path + ".bad"), "\x01garbage{");
    json_t* file = jsontext::Parse(textfile::Read(path).c_str());
    EXPECT_EQ(jsontext::Compact(jansson_object_get(file, "name")), "\"A\"");
    jansson_decref(file);
}

// Splitting an address and finding its point are separate steps with separate codes. Whatever
// makes the split fail, -4 or -5, the lookup reports as -1; its -2 and -3 mean that the address
// was well formed but the point or the device is absent.
TEST_F(VirtualManagerTest, AddressesAndLookups)
{
    VirtualDevice* a = Create(FileDocument(kA, "A"));
    ASSERT_NE(a, nullptr);
    struct Case {
        std::string address;
        int parse;
        int point;
    } cases[] = {
        {std::string(kA) + ".Out", 0, 0},
        {std::string(kA) + ".Nope", 0, -2},
        {std::string(kB) + ".Out", 0, -3},
        {std::string(kA) + "Out", -4, -1},
        {"zzzzzzzz-2222-4333-8444-555555555555.Out", -5, -1},
        {"1111.Out", -5, -1},
        {std::string(kA) + "x.Out", -5, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        uuid id;
        const char* name = nullptr;
        EXPECT_EQ(VirtualManager_ParseDestination(c.address.c_str(), &id, &name), c.parse);
        if (c.parse == 0) {
            // The name is the rest of the address after 36 id characters and the dot, so for A's
            // first address it reads Out.
            EXPECT_STREQ(name, c.address.c_str() + 37);
        }
        VirtualPoint* p = nullptr;
        EXPECT_EQ(VirtualManager_GetPoint(c.address.c_str(), &p), c.point);
    }
    EXPECT_EQ(VirtualManager_ParseDestination(nullptr, nullptr, nullptr), -1);
    // upper-case digits name the same device
    std::string upper = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    // B is created only now, because the table above needs kB as the id of a device that does not
    // exist.
    VirtualDevice* b = Create(FileDocument(kB, "B"));
    VirtualDevice* found = nullptr;
    EXPECT_EQ(VirtualManager_GetDeviceByID(upper.c_str(), &found), 0);
    EXPECT_EQ(found, b);
}

// Two devices: A's output pushes into B's input.
class VirtualFlowTest : public VirtualManagerTest {
protected:
    void SetUp() override
    {
        VirtualManagerTest::SetUp();
        a = Create(Document(kA, "A", R"J([{"name": "Out", "type": 3, "direction": 1}])J"));
        // None of these points gives a direction, and the tests below use them as inputs.
        b = Create(Document(kB, "B",
                            R"J([{"name": "In", "type": 3}, {"name": "Pull", "type": 3},)J"
                            R"J( {"name": "Pulse", "type": 9, "pulse": "BOOL(true)", "default": "BOOL(false)"}])J"));
        // The points are looked up through both devices next, so a failed creation has to stop
        // here.
        ASSERT_TRUE(a && b);
        out = Point(a, "Out");
        in = Point(b, "In");
        pull = Point(b, "Pull");
        pulse = Point(b, "Pulse");
    }
    VirtualDevice* a = nullptr;
    VirtualDevice* b = nullptr;
    VirtualPoint* out = nullptr;
    VirtualPoint* in = nullptr;
    VirtualPoint* pull = nullptr;
    VirtualPoint* pulse = nullptr;
};

TEST_F(VirtualFlowTest, PushesReachTheTargetsAtMostEveryFiftyMs)
{
    ASSERT_EQ(VirtualPoint_Connect(out, (std::string(kB) + ".In").c_str()), 0);
    ComValue v;
    ComValue_SetUInt32(&v, 1);
    ASSERT_EQ(VirtualPoint_SetValue(out, &v), 0);
    Pass();
    EXPECT_EQ(Text(in->received), "UI32(1)");
    // The first push went out at 0 ms. The passes at 10 and 49 ms must hold the 2 back, and the
    // one at 50 ms delivers it.
    Advance(10);
    ComValue_SetUInt32(&v, 2);
    ASSERT_EQ(VirtualPoint_SetValue(out, &v), 0);
    Pass();
    Advance(39);
    Pass();
    EXPECT_EQ(Text(in->received), "UI32(1)");
    Advance(1);
    Pass();
    EXPECT_EQ(Text(in->received), "UI32(2)");
    // The flag is cleared once the value has been delivered; the held-back 2 was not dropped in
    // the meantime.
    EXPECT_EQ(out->changed, 0);
    // a target that is not there changes nothing here
    ASSERT_EQ(VirtualPoint_Connect(out, (std::string(kC) + ".In").c_str()), 0);
    ComValue_SetUInt32(&v, 3);
    VirtualPoint_SetValue(out, &v);
    Advance(50);
    Pass();
    EXPECT_EQ(Text(in->received), "UI32(3)");
}

TEST_F(VirtualFlowTest, AConnectedInputRefusesValuesAndPullsEverySecond)
{
    ASSERT_EQ(VirtualPoint_Connect(pull, (std::string(kA) + ".Out").c_str()), 0);
    ComValue v;
    ComValue_SetUInt32(&v, 5);
    // The code 2 is the refusal: once connected, the input takes its value from its source and not
    // from a caller.
    EXPECT_EQ(VirtualPoint_ReceivedValue(pull, &v), 2);
    ComValue_SetUInt32(&v, 8);
    VirtualPoint_SetValue(out, &v);
    Pass(); // the first pass starts the pull period
    Advance(999);
    Pass();
    EXPECT_EQ(Text(pull->received), "UI32(0)");
    Advance(1);
    CaptureStdout capture;
    Pass();
    std::string log = capture.Stop();
    EXPECT_EQ(Text(pull->received), "UI32(8)");
    EXPECT_NE(log.find(std::string("VirtualDevice_ReceivePoint(") + kB + ".Pull) from " + kA + ".Out: UI32(8)"),
              std::string::npos)
        << log;
    // a missing source is logged and the value kept
    ASSERT_EQ(VirtualPoint_Connect(pull, (std::string(kC) + ".Out").c_str()), 0);
    // A whole pull period has to pass again before the missing source is even tried.
    Advance(1000);
    CaptureStdout again;
    Pass();
    log = again.Stop();
    EXPECT_NE(log.find(std::string("VirtualDevice_ReceivePoint(") + kB + ".Pull) failed with error code: 1"),
              std::string::npos)
        << log;
    EXPECT_EQ(Text(pull->received), "UI32(8)");
}

TEST_F(VirtualFlowTest, PulseEndsOnTheMonotonicClockWhateverTheWallClockDoes)
{
    // With no value given, the point uses the pulse value from its document, BOOL(true), which
    // reads back as BOOL(True).
    ASSERT_EQ(VirtualPoint_ReceivedValue(pulse, nullptr), 0);
    EXPECT_EQ(Text(pulse->received), "BOOL(True)");
    EXPECT_EQ(pulse->dirty, 0);
    FakeClock::wallMS -= 3600000; // the clock is stepped back an hour
    // The pulse lasts 250 ms: it still holds at 249 and falls back to the default at 250. Only the
    // wall clock was stepped back, so an end time taken from it would lie an hour too far ahead.
    Advance(249);
    Pass();
    EXPECT_EQ(Text(pulse->received), "BOOL(True)");
    Advance(1);
    Pass();
    EXPECT_EQ(Text(pulse->received), "BOOL(False)");
    // 0 means that no pulse is running.
    EXPECT_EQ(pulse->pulseEnd, 0u);
}

// Reports of one point through the fake update session.
TEST_F(VirtualFlowTest, ReportSpacingWithAndWithoutAViewer)
{
    // every point is due at once: release all of them first
    Pass();
    sessions.RemoveAll(Now());
    Pass();
    sessions.RemoveAll(Now());
    const std::string src = std::string(kA) + ".Out";
    // Counts every report sent so far for A.Out, not those since the last step, so each stage
    // below compares with a growing total.
    auto outReports = [&] {
        size_t n = 0;
        for (const std::string& body : sessions.bodies)
            n += body.find(src) != std::string::npos;
        return n;
    };
    ASSERT_EQ(outReports(), 1u);
    EXPECT_EQ(sessions.bodies[0], std::string(R"J({"src":")J") + kA + R"J(.Out","value":"UI32(0)"})J");

    // without a viewer: every 600000 ms, changed or not
    ComValue v;
    ComValue_SetUInt32(&v, 1);
    VirtualPoint_SetValue(out, &v);
    // The value changed right away, but without a viewer it waits for the full period; the report
    // at 600000 ms then carries UI32(1).
    Advance(599999);
    Pass();
    sessions.RemoveAll(Now());
    EXPECT_EQ(outReports(), 1u);
    Advance(1);
    Pass();
    sessions.RemoveAll(Now());
    EXPECT_EQ(outReports(), 2u);
    std::string last;
    for (const std::string& body : sessions.bodies)
        if (body.find(src) != std::string::npos)
            last = body;
    EXPECT_EQ(last, std::string(R"J({"src":")J") + kA + R"J(.Out","value":"UI32(1)"})J");

    // a viewer: unchanged again after 4000 ms, changed after 1000 ms
    VirtualManager_SetViewerHeartbeat(Now());
    Advance(3999);
    Pass();
    sessions.RemoveAll(Now());
    EXPECT_EQ(outReports(), 2u);
    Advance(1);
    Pass();
    sessions.RemoveAll(Now());
    EXPECT_EQ(outReports(), 3u);
    ComValue_SetUInt32(&v, 2);
    VirtualPoint_SetValue(out, &v);
    Advance(999);
    Pass();
    EXPECT_EQ(outReports(), 3u);
    Advance(1);
    Pass();
    sessions.RemoveAll(Now());
    EXPECT_EQ(outReports(), 4u);

    // 30000 ms after the last heartbeat the slow rate returns
    Advance(30000 - 5000 + 1);
    CaptureStdout capture;
    Pass();
    EXPECT_NE(capture.Stop().find("VirtualManager_Work: Heartbeat timeout"), std::string::npos);
    sessions.RemoveAll(Now());
    // The total is taken after the timeout pass, so a report made in that pass is not mistaken for
    // one at the viewer's rate.
    size_t before = outReports();
    Advance(4000);
    Pass();
    EXPECT_EQ(outReports(), before);
}

TEST_F(VirtualManagerTest, QueueCoalescesRefusesTheTwoHundredFiftySeventhAndKeepsFourInFlight)
{
    Pass();
    sessions.RemoveAll(Now());
    sessions.bodies.clear();
    // Four messages take up every place in flight. Nothing can then leave the queue, which lets
    // the next loop fill it exactly.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(VirtualManager_EnqueueUpdate(("s" + std::to_string(i)).c_str(), "UI8(0)"), 0);
    VirtualManager_PumpUpdates();
    EXPECT_EQ(sessions.inFlight.size(), 4u);
    EXPECT_EQ(g_VirtualManager->inFlight, 4);

    for (int i = 0; i < VIRTUALMANAGER_FIFO_SIZE; i++)
        ASSERT_EQ(VirtualManager_EnqueueUpdate(("q" + std::to_string(i)).c_str(), "UI8(1)"), 0) << i;
    EXPECT_EQ(VirtualManager_EnqueueUpdate("one more", "UI8(1)"), -2);
    // An update for a name already queued replaces the value and needs no new place, so it is
    // accepted even when the queue is full.
    EXPECT_EQ(VirtualManager_EnqueueUpdate("q7", "UI8(9)"), 0); // in place
    EXPECT_EQ(g_VirtualManager->count, VIRTUALMANAGER_FIFO_SIZE);
    EXPECT_EQ(VirtualManager_EnqueueUpdate(nullptr, "UI8(1)"), -1);
    EXPECT_EQ(VirtualManager_EnqueueUpdate("x", nullptr), -1);

    // each REMOVED lets the next one go, in queue order
    sessions.RemoveOldest(Now());
    EXPECT_EQ(sessions.inFlight.size(), 4u);
    EXPECT_EQ(sessions.bodies.back(), R"J({"src":"q0","value":"UI8(1)"})J");
    // q0 has left the queue, so the name refused before now gets the free place at the end.
    EXPECT_EQ(VirtualManager_EnqueueUpdate("one more", "UI8(1)"), 0);
    for (int i = 0; i < 8; i++)
        sessions.RemoveOldest(Now());
    // Four messages went out before q0, so q7 is at index 11. It kept its turn although its value
    // was replaced by UI8(9).
    EXPECT_EQ(sessions.bodies[4 + 7], R"J({"src":"q7","value":"UI8(9)"})J");
    EXPECT_EQ(sessions.inFlight.size(), 4u);
    while (!sessions.inFlight.empty())
        sessions.RemoveOldest(Now());
    EXPECT_EQ(sessions.bodies.back(), R"J({"src":"one more","value":"UI8(1)"})J");
    // The four early messages, the 256 that filled the queue and the late one make 261; the update
    // of q7 added none.
    EXPECT_EQ(sessions.bodies.size(), 4u + 256u + 1u);
    EXPECT_EQ(g_VirtualManager->count, 0);
    EXPECT_EQ(g_VirtualManager->inFlight, 0);

    // a refused send keeps the entry at the head
    sessions.sendResult = -7;
    CaptureStdout capture;
    EXPECT_EQ(VirtualManager_EnqueueUpdate("late", "UI8(2)"), 0);
    VirtualManager_PumpUpdates();
    EXPECT_NE(capture.Stop().find("wComSession_SendMessage failed with error code: -7"), std::string::npos);
    EXPECT_EQ(g_VirtualManager->count, 1);
    sessions.sendResult = 0;
    // The same entry goes out at the second attempt, with no need to enqueue it again.
    VirtualManager_PumpUpdates();
    EXPECT_EQ(sessions.bodies.back(), R"J({"src":"late","value":"UI8(2)"})J");
}

// A refused point says so once, not on every pass, until it gets a place.
TEST_F(VirtualManagerTest, QueueFullIsLoggedOncePerPoint)
{
    sessions.sendResult = -7; // nothing leaves the queue
    std::string points = "[";
    for (int i = 0; i < 300; i++)
        points += std::string(i ? "," : "") + "{\"name\": \"P" + std::to_string(i) + "\", \"type\": 1}";
    points += "]";
    ASSERT_NE(Create(Document(kA, "A", points.c_str())), nullptr);
    CaptureStdout first;
    Pass();
    std::string log = first.Stop();
    EXPECT_EQ(CountOf(log, "queue full, dropping update for"), 300u - 256u);
    CaptureStdout second;
    // One millisecond later the 44 points left over still have no place, and the new pass must not
    // log them again.
    Advance(1);
    Pass();
    EXPECT_EQ(CountOf(second.Stop(), "queue full"), 0u);
    EXPECT_EQ(g_VirtualManager->count, 256);
}

TEST_F(VirtualManagerTest, APointDestroyedWhileQueuedLeavesItsReportAsText)
{
    sessions.sendResult = -7;
    VirtualDevice* a = Create(Document(kA, "A", R"J([{"name": "P", "type": 1}, {"name": "Q", "type": 1}])J"));
    ASSERT_NE(a, nullptr);
    // This pass puts both reports into the queue while sending is refused, so they outlive the
    // point and the device removed next.
    Pass();
    ASSERT_EQ(g_VirtualManager->count, 2);
    VirtualPoint* p = Point(a, "P");
    ASSERT_EQ(VirtualDevice_DestroyPoint(a, &p), 0);
    ASSERT_EQ(VirtualManager_DestroyDevice(&a, 0), 0);
    sessions.sendResult = 0;
    // Neither point exists any more, so the queue entries must hold their own text. A pointer back
    // to the point would be read here after its end.
    VirtualManager_PumpUpdates();
    ASSERT_EQ(sessions.bodies.size(), 2u);
    EXPECT_EQ(sessions.bodies[0], std::string(R"J({"src":")J") + kA + R"J(.P","value":"UI8(0)"})J");
    EXPECT_EQ(sessions.bodies[1], std::string(R"J({"src":")J") + kA + R"J(.Q","value":"UI8(0)"})J");
}

class VirtualNoLinkTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        // This has to be set before the base class runs, because its SetUp would otherwise start
        // the manager and the tests could not set their own conditions for
        // VirtualManager_Initialize.
        startManager = false;
        VirtualFixture::SetUp();
    }
};

TEST_F(VirtualNoLinkTest, WithoutACloudLinkReportsWaitInTheQueue)
{
    VirtualFakeSessions::Uninstall(); // the default: no cloud link
    CaptureStdout capture;
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    EXPECT_EQ(VirtualManager_Initialize(), 1);
    ASSERT_NE(model.Register("TEST"), nullptr);
    ASSERT_NE(Create(Document(kA, "A", R"J([{"name": "Out", "type": 3, "direction": 1}])J")), nullptr);
    Pass();
    Advance(1);
    // The second pass shows that the missing link and the state of the queue are logged once, not
    // on every pass.
    Pass();
    std::string log = capture.Stop();
    EXPECT_EQ(CountOf(log, "no cloud link"), 1u) << log;
    EXPECT_EQ(CountOf(log, "VirtualManager FIFO: queued=1/256 inFlight=0/4 head=0 tail=1"), 1u) << log;
    EXPECT_EQ(g_VirtualManager->count, 1);
    EXPECT_EQ(g_VirtualManager->updateSession, nullptr);
    EXPECT_EQ(g_VirtualManager->commandSession, nullptr);
    // The periodic task exists without any session, so values still move between points while the
    // reports wait.
    EXPECT_NE(g_VirtualManager->task, nullptr);
}

TEST_F(VirtualNoLinkTest, SessionFailuresGiveTheirCodes)
{
    sessions.openResult = -3;
    EXPECT_EQ(VirtualManager_Initialize(), -1);
    sessions.openResult = 0;
    sessions.spawnResult = -3;
    EXPECT_EQ(VirtualManager_Initialize(), -2);
    // The first session was already open when the second step failed, so it has to be closed
    // again, and the global stays null so that the next attempt starts afresh.
    EXPECT_EQ(sessions.closed, 1);
    EXPECT_EQ(g_VirtualManager, nullptr);
    sessions.spawnResult = 0;
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    EXPECT_EQ(sessions.spawned, 1);
    VirtualManager_Dispose();
    // One of these closes comes from the failed start and one from the dispose.
    EXPECT_EQ(sessions.closed, 2);
    EXPECT_EQ(sessions.unspawned, 1);
}

// An App disabled at run time unregisters its model: its pending load job
// and its devices go with it, and a new registration loads them again.
TEST_F(VirtualManagerTest, UnregisterWithPendingJobAndLiveDevices)
{
    ASSERT_NE(Create(FileDocument(kA, "A")), nullptr);
    textfile::Write(FilePath(kB), FileDocument(kB, "B"));
    const std::string fileA = textfile::Read(FilePath(kA));
    model.Unregister();
    EXPECT_EQ(VirtualManager_GetDeviceByID(kA, nullptr), 1);
    EXPECT_EQ(VirtualManager_GetModel("TEST"), nullptr);
    // This is the moment at which the load job of the removed model would have run.
    Advance(1000);
    RunScheduler();
    Pass();
    // The creation of A is still the only call: neither the removal of A nor the cancelled job has
    // added one, and B was never built.
    EXPECT_EQ(model.calls, std::vector<std::string>{std::string("create:") + kA});
    EXPECT_EQ(textfile::Read(FilePath(kA)), fileA);

    model.calls.clear();
    ASSERT_NE(model.Register("TEST"), nullptr);
    Advance(1000);
    RunScheduler();
    // One create for A and one for B: both files are still there, and the new registration has a
    // load job of its own.
    EXPECT_EQ(model.calls.size(), 2u);
    EXPECT_EQ(VirtualManager_GetDeviceByID(kA, nullptr), 0);
    EXPECT_EQ(VirtualManager_GetDeviceByID(kB, nullptr), 0);
}

TEST_F(VirtualManagerTest, DisposeWithMessagesInFlightLeavesNothingPointingAtIt)
{
    ASSERT_NE(Create(Document(kA, "A",
                              R"J([{"name": "P1", "type": 1}, {"name": "P2", "type": 1}, {"name": "P3", "type": 1},)J"
                              R"J( {"name": "P4", "type": 1}, {"name": "P5", "type": 1}])J")),
              nullptr);
    // Five points are due but only four may be in flight, so the manager is disposed with messages
    // both sent and still queued.
    Pass();
    ASSERT_EQ(sessions.inFlight.size(), 4u);
    Advance(500); // a load job still pending
    // The second registration adds a load job half a second later than the fixture's, so more than
    // one job is waiting when the manager goes.
    VirtualModel* other = VirtualManager_RegisterModel(nullptr, "device", "OTHER", "");
    ASSERT_NE(other, nullptr);
    VirtualManager_Dispose();
    EXPECT_EQ(g_VirtualManager, nullptr);
    EXPECT_EQ(sessions.closed, 1);
    EXPECT_EQ(sessions.unspawned, 1);
    // The messages outlive the manager. Releasing them now would call into freed memory if their
    // callbacks were still attached.
    sessions.RemoveAll(Now()); // nothing calls back
    Advance(1000);
    RunScheduler();
    EXPECT_EQ(g_Scheduler->jobs.count, 0);
}

} // namespace
