/*
 * Exercises virtual devices through their JSON files: a device is created from a document text,
 * its points are connected or given values, and the file under "virtual/" is read back and
 * compared as text. Saving depends on fake time, so the tests move the clock with Advance and then
 * call Pass, or call the save directly where timing does not matter. Creation itself writes the
 * file, which starts the first waiting interval. The path helpers build relative paths, so the
 * fixture's temporary working folder has to be in place first.
 */
#include "virtual/VirtualDevice.h"

#include "foundation/File.h"
#include "support/CaptureStdout.h"
#include "support/VirtualFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char* kA = "11111111-2222-4333-8444-555555555555";
constexpr const char* kB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// "Out" is a prefix of "Out2", so a lookup or reconnect that compares too few characters hits the
// wrong point. "In" starts at 4, which lets a test tell a saved value from the initial one.
constexpr const char* kPoints = R"J([{"name": "Out", "type": 3, "direction": 1}, {"name": "Out2", "type": 3, "direction": 1},)J"
                                R"J( {"name": "In", "type": 3, "value": "UI32(4)"}])J";

class VirtualDeviceTest : public VirtualFixture {};

// The caller owns the returned reference and has to release it with jansson_decref.
json_t* ReadJson(const std::string& path)
{
    return jsontext::Parse(textfile::Read(path).c_str());
}

std::string Member(const std::string& path, const char* key)
{
    json_t* file = ReadJson(path);
    std::string text = jsontext::Compact(jansson_object_get(file, key));
    jansson_decref(file);
    return text;
}

// "Out2" is created first, so a search for "Out" that accepted a mere prefix would stop at the
// wrong point. Only the part before '>' counts: "Out>x" finds "Out", while "Ou>x" and the empty
// name in ">x" find nothing and return 1.
TEST_F(VirtualDeviceTest, PointLookupComparesTheNameBeforeTheArrow)
{
    VirtualDevice* device = Create(Document(kA, "A", R"J([{"name": "Out2", "type": 3}, {"name": "Out", "type": 3}])J"));
    ASSERT_NE(device, nullptr);
    struct Case {
        const char* text;
        const char* found; // nullptr: not found
    } cases[] = {
        {"Out", "Out"},
        {"Out2", "Out2"},
        {"Out>aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.In", "Out"},
        {"Out2>aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.In", "Out2"},
        {"Ou>x", nullptr},
        {"Out3>x", nullptr},
        {"", nullptr},
        {">x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VirtualPoint* p = nullptr;
        EXPECT_EQ(VirtualDevice_GetPoint(device, c.text, &p), c.found != nullptr ? 0 : 1);
        if (c.found != nullptr) {
            EXPECT_STREQ(p->name, c.found);
        }
    }
    // "Out2>..." must not connect "Out"
    EXPECT_EQ(VirtualDevice_ConnectPoint(device, "Out>x", "t1"), 0);
    EXPECT_EQ(VirtualPoint_IsConnected(Point(device, "Out2"), nullptr), 0);
    EXPECT_EQ(VirtualDevice_ConnectPoint(device, "Nope", "t1"), -1);
    EXPECT_EQ(VirtualDevice_DisconnectPoint(device, "Out", "t1"), 0);
    EXPECT_EQ(VirtualDevice_DisconnectPoint(device, "Out", "t1"), 1);
}

// The saved connections come back only onto the points they name, in the
// order they were saved; extra keys of the document stay in the file.
TEST_F(VirtualDeviceTest, SaveRebuildsConnectionsAndValuesAndKeepsExtraKeys)
{
    std::string doc = Document(kA, "A", kPoints);
    // Position 1 is just after the opening brace, so the extra key becomes the first member of the
    // document.
    doc.insert(1, R"J("extra": {"k": [1, 2]}, )J");
    VirtualDevice* device = Create(doc);
    ASSERT_NE(device, nullptr);
    const std::string b = kB;
    ASSERT_EQ(VirtualDevice_ConnectPoint(device, "Out2", (b + ".X").c_str()), 0);
    ASSERT_EQ(VirtualDevice_ConnectPoint(device, "Out", (b + ".Y").c_str()), 0);
    ASSERT_EQ(VirtualDevice_ConnectPoint(device, "Out", (b + ".Z").c_str()), 0);
    ASSERT_EQ(VirtualDevice_DisconnectPoint(device, "Out", (b + ".Y").c_str()), 0);
    ASSERT_EQ(VirtualDevice_ConnectPoint(device, "Out", (b + ".W").c_str()), 0); // takes the freed slot 0
    ComValue v;
    ComValue_SetUInt32(&v, 9);
    ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "In"), &v), 0);
    ASSERT_EQ(VirtualDevice_SaveFile(device), 0);
    for (LinkedListNode* n = device->points.head; n != nullptr; n = n->next)
        EXPECT_EQ(((VirtualPoint*)n->item)->dirty, 0);

    const std::string path = FilePath(kA);
    // The order follows the points and their slots, not the time of connecting. "Out" held Y and
    // Z; removing Y freed slot 0 and W took it, giving W, Z. "Out2" comes last although it was
    // connected first.
    EXPECT_EQ(Member(path, "connections"), "[\"Out>" + b + ".W\",\"Out>" + b + ".Z\",\"Out2>" + b + ".X\"]");
    EXPECT_EQ(Member(path, "values"), R"J({"In":"UI32(9)"})J");
    EXPECT_EQ(Member(path, "extra"), R"J({"k":[1,2]})J");
    // The document text has no "type"; the expected word is the type the fixture's model registers
    // with.
    EXPECT_EQ(Member(path, "type"), R"J("device")J");
    // indent 1
    EXPECT_EQ(textfile::Read(path).rfind("{\n \"", 0), 0u);

    // A new manager loads them again: connections and the stored value.
    VirtualManager_Dispose();
    model.FreeRecords();
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    // Disposing the manager ended the earlier registration, so the model must be registered again
    // before the file can become a device.
    ASSERT_NE(model.Register("TEST"), nullptr);
    Advance(1000);
    // Loading is scheduler work, so the lookup below comes after these passes. Several are needed
    // because a one-shot job that ends leaves later jobs to the next pass.
    RunScheduler();
    VirtualDevice* loaded = nullptr;
    ASSERT_EQ(VirtualManager_GetDeviceByID(kA, &loaded), 0);
    EXPECT_EQ(VirtualPoint_IsConnected(Point(loaded, "Out"), (b + ".W").c_str()), 1);
    EXPECT_EQ(VirtualPoint_IsConnected(Point(loaded, "Out"), (b + ".Z").c_str()), 1);
    EXPECT_EQ(VirtualPoint_IsConnected(Point(loaded, "Out2"), (b + ".X").c_str()), 1);
    EXPECT_EQ(VirtualPoint_IsConnected(Point(loaded, "Out2"), (b + ".W").c_str()), 0);
    EXPECT_EQ(Text(Point(loaded, "In")->current), "UI32(9)");
    EXPECT_EQ(VirtualDevice_ConnectPoints(loaded), 0); // all there already
}

// A non-zero result makes the file operation fail. Only renames on paths containing "virtual/" are
// hit; other operations go through.
int FailRenames(FileFault point, const char* path)
{
    return point == FILE_FAULT_RENAME && strstr(path, "virtual/") != nullptr;
}

TEST_F(VirtualDeviceTest, FailedSaveKeepsTheOldFileAndTheDirtyFlag)
{
    VirtualDevice* device = Create(Document(kA, "A", kPoints));
    ASSERT_NE(device, nullptr);
    const std::string path = FilePath(kA);
    const std::string before = textfile::Read(path);
    VirtualPoint* in = Point(device, "In");
    ComValue v;
    ComValue_SetUInt32(&v, 77);
    ASSERT_EQ(VirtualPoint_ReceivedValue(in, &v), 0);

    File_SetFaultHook(FailRenames);
    // Creation saved at the current fake time, so a full interval must pass before the task tries
    // again.
    Advance(VIRTUALDEVICE_SAVE_MS);
    {
        CaptureStdout out;
        Pass();
        EXPECT_NE(out.Stop().find("jansson_dump_file: -5"), std::string::npos);
    }
    EXPECT_EQ(textfile::Read(path), before);
    EXPECT_EQ(in->dirty, 1);
    File_SetFaultHook(nullptr);

    // One millisecond is enough because a failed save does not start a new interval.
    Advance(1); // tried again on the next pass
    Pass();
    EXPECT_EQ(in->dirty, 0);
    EXPECT_EQ(Member(path, "values"), R"J({"In":"UI32(77)"})J");
}

TEST_F(VirtualDeviceTest, SavesAtMostEveryTenSeconds)
{
    VirtualDevice* device = Create(Document(kA, "A", kPoints));
    ASSERT_NE(device, nullptr);
    const std::string path = FilePath(kA);
    VirtualPoint* in = Point(device, "In");
    ComValue v;
    for (uint32_t i = 1; i <= 3; i++) {
        ComValue_SetUInt32(&v, i);
        ASSERT_EQ(VirtualPoint_ReceivedValue(in, &v), 0);
        // With S for the interval and creation at 0, round 1 checks S-1 and saves at S. The
        // closing Advance(1) puts round 2 at S+1, so it adds only S-2 to reach 2S-1, still dirty,
        // and saves at 2S.
        Advance(VIRTUALDEVICE_SAVE_MS - 1 - (i == 1 ? 0 : 1)); // the first save was at creation
        Pass();
        EXPECT_EQ(in->dirty, 1) << i;
        Advance(1);
        Pass();
        EXPECT_EQ(in->dirty, 0) << i;
        EXPECT_EQ(Member(path, "values"), "{\"In\":\"UI32(" + std::to_string(i) + ")\"}");
        Advance(1);
    }
}

// A module that changed the document itself (a logic template import)
// marks the device; the task saves it like a dirty point.
TEST_F(VirtualDeviceTest, ADirtyDocumentIsSavedAtTheNextDueTime)
{
    VirtualDevice* device = Create(Document(kA, "A", kPoints));
    ASSERT_NE(device, nullptr);
    jansson_object_set_new(device->document, "note", jansson_string("changed"));
    // Changing the JSON tree does not touch the flag, so it is set by hand.
    device->dirty = 1;
    Advance(VIRTUALDEVICE_SAVE_MS - 1);
    Pass();
    EXPECT_EQ(Member(FilePath(kA), "note"), "<none>");
    Advance(1);
    Pass();
    EXPECT_EQ(Member(FilePath(kA), "note"), "\"changed\"");
    EXPECT_EQ(device->dirty, 0);
}

// The damaged text is written before the device is created, so creation is what meets it.
TEST_F(VirtualDeviceTest, DamagedFileIsKeptAsideNeverReplacedSilently)
{
    const std::string path = FilePath(kA);
    const std::string damaged = "{\"id\": \"broken";
    textfile::Write(path, damaged);
    CaptureStdout out;
    VirtualDevice* device = Create(Document(kA, "A", kPoints));
    std::string log = out.Stop();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(textfile::Read(path + ".bad"), damaged);
    EXPECT_EQ(Member(path, "id"), std::string("\"") + kA + "\"");
    EXPECT_NE(log.find("kept as virtual/" + std::string(kA) + ".TEST.bad"), std::string::npos) << log;

    // A file of another kind (an array) counts as damaged too. When it can
    // not be set aside the device is not made and the file stays.
    const std::string pathB = FilePath(kB);
    textfile::Write(pathB, "[1, 2]");
    // A non-empty folder at the ".bad" path blocks the rename, since a file cannot replace a
    // directory.
    ASSERT_EQ(mkdir((pathB + ".bad").c_str(), 0700), 0);
    textfile::Write(pathB + ".bad/x", "occupied");
    int result = 0;
    EXPECT_EQ(Create(Document(kB, "B", kPoints), &result), nullptr);
    EXPECT_EQ(result, -3);
    EXPECT_EQ(textfile::Read(pathB), "[1, 2]");
    EXPECT_EQ(VirtualManager_GetDeviceByID(kB, nullptr), 1);
}

TEST_F(VirtualDeviceTest, DeleteAndDestroyPoint)
{
    VirtualDevice* device = Create(Document(kA, "A", kPoints));
    ASSERT_NE(device, nullptr);
    VirtualPoint* p = Point(device, "Out2");
    EXPECT_EQ(VirtualDevice_DestroyPoint(device, &p), 0);
    EXPECT_EQ(p, nullptr);
    // The first call cleared the caller's pointer, so the second one gets null and answers -1
    // without changing the list.
    EXPECT_EQ(VirtualDevice_DestroyPoint(device, &p), -1);
    EXPECT_EQ(Point(device, "Out2"), nullptr);
    EXPECT_EQ(device->points.count, 2);

    const std::string path = FilePath(kA);
    EXPECT_NE(textfile::Read(path), "<missing>");
    // Passing 1 here removes the file along with the device, and the caller's pointer is cleared
    // as for points.
    EXPECT_EQ(VirtualManager_DestroyDevice(&device, 1), 0);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(textfile::Read(path), "<missing>");
    EXPECT_EQ(VirtualManager_GetDeviceByID(kA, nullptr), 1);
    EXPECT_EQ(VirtualManager_DestroyDevice(&device, 1), -1);
}

} // namespace
