// The point database's cloud commands: built messages handed to the command
// handler, real files in a temporary folder.
#include "virtual/VirtualManager.h"

#include "com/ComMessage.h"
#include "foundation/File.h"
#include "support/CaptureStdout.h"
#include "support/TrustedSigner.h"
#include "support/VirtualFixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <string>
#include <vector>

namespace {

// kA and kB become devices of the TEST model and kIO one of the inert model. In CommandTable no
// device has kIO, so there it serves as a well-formed id that is absent.
constexpr const char* kA = "11111111-2222-4333-8444-555555555555";
constexpr const char* kB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kIO = "cccccccc-0000-4000-8000-000000000001";
// Type 3 reads back as UI32 and type 9 as BOOL. CommandTable needs all three points: In takes the
// connection that later blocks a set, Out stays unconnected until the target limit is tested, and
// Pulse is the one that accepts a pulse.
constexpr const char* kPoints =
    R"J([{"name": "In", "type": 3, "direction": 0}, {"name": "Out", "type": 3, "direction": 1},)J"
    R"J( {"name": "Pulse", "type": 9, "direction": 1, "pulse": "BOOL(true)", "default": "BOOL(false)"}])J";

// Each value picks one mix of decryption flag and signer in Message. Only kTrusted and kTrustedAES
// combine a decryption flag with the stamp made with 1, and only these two are served.
enum Auth { kTrusted, kTrustedAES, kNotDecrypted, kUnsigned, kUntrusted, kAESNotValidated };

struct Message {
    ComMessage m{};
    explicit Message(const char* method, Auth auth = kTrusted)
    {
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        m.content = ComMessage_Content_JSON;
        ComMessage_SetMethodString(&m, method);
        // kNotDecrypted matches none of the tests from here on, so both flags stay false and no
        // signer is set.
        m.cryptography.RSA_Decrypted = auth == kTrusted || auth == kUnsigned || auth == kUntrusted;
        m.cryptography.AES_Decrypted = auth == kTrustedAES || auth == kAESNotValidated;
        if (auth == kTrusted || auth == kTrustedAES)
            TrustedSigner::Stamp(&m, 1);
        if (auth == kUntrusted)
            TrustedSigner::Stamp(&m, 2);
        if (auth == kAESNotValidated)
            uuid_Parse(&m.cryptography.signer, TrustedSigner::kId); // signer named, "Encrypt" never validated
    }
    ~Message() { ComMessage_Dispose(&m); }
};

// Takes a snapshot of the folder as file name to full text, so comparing two snapshots shows any
// file added, removed or rewritten. The map sorts by name, which makes the order of readdir
// irrelevant. A folder that cannot be opened gives an empty map.
std::map<std::string, std::string> Folder()
{
    std::map<std::string, std::string> files;
    DIR* dir = opendir("virtual");
    if (dir == nullptr)
        return files;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            files[name] = textfile::Read("virtual/" + name);
    }
    closedir(dir);
    return files;
}

// A model like the I/O board's: its callbacks do nothing; the points belong
// to the board side (the test) and live across a commit.
struct InertModel {
    std::vector<std::string> calls;
    // The callbacks are static, so the object comes back through user, the pointer given to
    // VirtualManager_RegisterModel. No point is made from the data, which lets a test tell a point
    // that was kept from one that a model rebuilt. 0 reports success.
    static int Create(VirtualModel*, void* user, json_t*, VirtualDevice* device)
    {
        static_cast<InertModel*>(user)->calls.push_back(std::string("create:") + device->id.text);
        return 0;
    }
    static int Destroy(void* user, const char* id)
    {
        static_cast<InertModel*>(user)->calls.push_back(std::string("destroy:") + id);
        return 0;
    }
};

// A test sets this before it installs FailStep. The value stays afterwards; removing the hook is
// what ends the failures.
int s_failStep = -1;
// Answers 1 to make the file step fail and 0 to let it go on. The path is ignored, so the chosen
// step fails for every file handled while the hook is installed.
int FailStep(FileFault point, const char*)
{
    return (int)point == s_failStep ? 1 : 0;
}

class VirtualCommandsTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        ASSERT_TRUE(signer.ok);
    }
    // A failing ASSERT leaves the test at once and skips the test's own clean-up. Clearing both
    // global settings here keeps a failing file step or a protected id out of the next test.
    void TearDown() override
    {
        File_SetFaultHook(nullptr);
        File_SetDeviceIdentifier(nullptr);
        VirtualFixture::TearDown();
    }
    // Runs one command; the reply's compact text ("" for none) in *reply.
    int Run(const char* method, const std::string& body, std::string* reply = nullptr, Auth auth = kTrusted)
    {
        Message msg(method, auth);
        json_t* json = body.empty() ? jansson_object() : jsontext::Parse(body.c_str());
        json_t* out = nullptr;
        int r = VirtualManager_JSON_Received(g_VirtualManager, &msg.m, json, &out, Now());
        // The body is released before the reply is turned into text, so the reply must not depend
        // on any part of the body that the handler holds no reference to.
        jansson_decref(json);
        // No reply and an empty object stay distinct: the first becomes an empty string, the
        // second the text {}. A reply that is a JSON string keeps its quotes.
        if (reply != nullptr)
            *reply = out != nullptr ? jsontext::Compact(out) : "";
        jansson_decref(out);
        return r;
    }
    VirtualDevice* MakeA() { return Create(Document(kA, "A", kPoints)); }
    static std::string IdBody(const char* id) { return std::string(R"J({"id": ")J") + id + "\"}"; }
    // points is JSON text pasted in as it stands, not a quoted string: [] gives "data": {"points":
    // []} after the id.
    static std::string SetBody(const char* id, const char* points)
    {
        return std::string(R"J({"id": ")J") + id + R"J(", "data": {"points": )J" + points + "}}";
    }
    // Counts every match instead of stopping at the first, so a point doubled by a commit shows as
    // 2 and a lost one as 0.
    size_t CountPoints(VirtualDevice* d, const char* name)
    {
        size_t n = 0;
        for (LinkedListNode* p = d->points.head; p != nullptr; p = p->next)
            n += std::string(((VirtualPoint*)p->item)->name) == name;
        return n;
    }

    TrustedSigner signer;
};

TEST_F(VirtualCommandsTest, OnlyAuthenticatedMessagesAreServed)
{
    VirtualDevice* a = MakeA();
    ASSERT_NE(a, nullptr);
    std::string reply;
    // Data is staged first, so a commit that got past the check would have something to apply and
    // would change the folder snapshot taken next.
    ASSERT_EQ(Run("set", SetBody(kA, "[]"), &reply), 0);
    const auto before = Folder();
    struct Case {
        const char* name;
        Auth auth;
        bool accepted;
    };
    const Case cases[] = {
        {"RSA decrypted, signed by a trusted key", kTrusted, true},
        {"AES session whose Encrypt was validated", kTrustedAES, true},
        {"not decrypted", kNotDecrypted, false},
        {"decrypted, unsigned", kUnsigned, false},
        {"signed by an untrusted key", kUntrusted, false},
        {"AES decrypted, Encrypt not validated", kAESNotValidated, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.calls.clear();
        CaptureStdout out;
        EXPECT_EQ(Run("list", "", &reply, c.auth), c.accepted ? 0 : -1);
        EXPECT_EQ(reply.empty(), !c.accepted);
        if (!c.accepted) {
            // One body fits all four methods: commit and delete need the id, set also needs the
            // data, and heartbeat needs neither. A method that got through would show in the
            // folder, the device list, the model calls or viewerHeartbeat, all checked below.
            for (const char* method : {"commit", "delete", "set", "heartbeat"}) {
                EXPECT_EQ(Run(method, SetBody(kA, "[{\"name\": \"X\"}]"), &reply, c.auth), -1);
                EXPECT_EQ(reply, "");
            }
            EXPECT_NE(out.Stop().find("VirtualManager_JSON_Received: Message not decrypted"), std::string::npos);
            EXPECT_TRUE(model.calls.empty());
            EXPECT_EQ(Folder(), before);
            EXPECT_EQ(VirtualManager_GetDeviceByID(kA, nullptr), 0);
            // This can still be 0 because the accepted cases send only list, so no heartbeat is
            // served in this test.
            EXPECT_EQ(g_VirtualManager->viewerHeartbeat, 0u);
        }
    }
    // a method that is no text: 0, no data, whoever sends it
    Message number("list", kUnsigned);
    // The message is unsigned, so a result of 0 instead of -1 shows that the type of the method is
    // looked at before the authentication.
    ComValue_SetUInt32(&number.m.method, 5);
    json_t* out = nullptr;
    EXPECT_EQ(VirtualManager_JSON_Received(g_VirtualManager, &number.m, nullptr, &out, Now()), 0);
    EXPECT_EQ(out, nullptr);
}

// The rows share two devices and run in order, and some rely on earlier ones: "set the same again"
// needs the UI32(5) set just before it, and the refused set on In needs the connect row above it.
// Moving a row can change later results.
TEST_F(VirtualCommandsTest, CommandTable)
{
    VirtualDevice* a = MakeA();
    VirtualDevice* b = Create(Document(kB, "B", kPoints));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string in = std::string(kA) + ".In";
    const std::string out = std::string(kA) + ".Out";
    const std::string pulse = std::string(kA) + ".Pulse";
    const std::string bIn = std::string(kB) + ".In";
    // A null value leaves the member out altogether, which the rows for a missing value need.
    // Nothing is escaped, so the arguments must not contain quotes.
    auto point = [](const char* cmd, const std::string& id, const char* value) {
        std::string body = std::string(R"J({"cmd": ")J") + cmd + R"J(", "id": ")J" + id + "\"";
        if (value != nullptr)
            body += std::string(R"J(, "value": ")J") + value + "\"";
        return body + "}";
    };
    struct Case {
        const char* name;
        const char* method;
        std::string body;
        // The codes belong to the method, not to the whole command set: -2 means no such point for
        // "point", an unknown model for "create" and no such device for "get".
        int result;
        std::string reply;
    };
    // After set has answered UI32(5) for Out, get still answers UI32(0). A set fills the received
    // value, as the test of the live state checks on In, while get on this output answers from a
    // separate value.
    const std::vector<Case> cases = {
        {"set without value", "point", point("set", out, nullptr), -5, "\"Value missing!\""},
        {"set unparsable", "point", point("set", out, "UI32(x"), -6, "\"Invalid value!\""},
        {"set", "point", point("set", out, "UI32(5)"), 0, R"J({"value":"UI32(5)"})J"},
        {"set the same again", "point", point("set", out, "UI32(5)"), 1, "\"No difference in value!\""},
        {"pulse on a non-pulse point", "point", point("pulse", out, nullptr), 1, "\"Failed to set value!\""},
        {"pulse without value", "point", point("pulse", pulse, nullptr), 0, R"J({"value":"BOOL(True)"})J"},
        {"get", "point", point("get", out, nullptr), 0, R"J({"value":"UI32(0)"})J"},
        {"no such point", "point", point("get", std::string(kA) + ".Nope", nullptr), -2, "\"Point not found!\""},
        {"unknown cmd", "point", point("toggle", out, nullptr), -3, "\"Unknown command!\""},
        {"no cmd", "point", IdBody(kA), -1, "{}"},
        {"bad address", "point", point("get", "nope", nullptr), -1, "{}"},
        {"no such device", "point", point("get", std::string(kIO) + ".In", nullptr), 0, ""},
        {"connect", "connect", R"J({"src": ")J" + in + R"J(", "dst": ")J" + bIn + "\"}", 0, "{}"},
        {"set an input with connections", "point", point("set", in, "UI32(9)"), 1, "\"Failed to set value!\""},
        {"connect without point name", "connect", R"J({"src": ")J" + std::string(kB) + R"J(.", "dst": ")J" + in + "\"}", 0, ""},
        {"connect no uuid", "connect", R"J({"src": "x.Out", "dst": ")J" + in + "\"}", 0, ""},
        {"connect no such device", "connect", R"J({"src": ")J" + std::string(kIO) + R"J(.Out", "dst": ")J" + in + "\"}", 0, ""},
        {"disconnect absent", "disconnect", R"J({"src": ")J" + out + R"J(", "dst": ")J" + bIn + "\"}", 1, "{}"},
        {"model list", "model", R"J({"cmd": "list"})J", 0,
         R"J([{"type":"process","model":"process","name":"Process controller"},{"type":"device","model":"TEST","name":"Test model"}])J"},
        {"model get", "model", R"J({"cmd": "get", "model": "TEST"})J", 0,
         R"J({"type":"device","model":"TEST","name":"Test model","data":{}})J"},
        {"model get unknown", "model", R"J({"cmd": "get", "model": "NOPE"})J", -2, ""},
        {"model get no name", "model", R"J({"cmd": "get"})J", -1, ""},
        {"model other cmd", "model", R"J({"cmd": "drop"})J", -3, ""},
        {"model no cmd", "model", "{}", -1, "{}"},
        {"points no cmd", "points", "{}", -1, "{}"},
        {"points other cmd", "points", R"J({"cmd": "x"})J", 0, "[]"},
        {"create existing id", "create", std::string(R"J({"model": "TEST", "id": ")J") + kA + R"J(", "data": {}})J", -5, ""},
        {"create no model", "create", R"J({"data": {}})J", -1, ""},
        {"create unknown model", "create", R"J({"model": "NOPE", "data": {}})J", -2, ""},
        {"create model without create", "create", R"J({"model": "process", "data": {}})J", -3, ""},
        {"create without data", "create", R"J({"model": "TEST", "name": "N"})J", -4, ""},
        {"get no id", "get", "{}", -1, ""},
        {"get no device", "get", IdBody(kIO), -2, ""},
        {"set no data", "set", IdBody(kA), -3, ""},
        {"commit no staging", "commit", IdBody(kA), -4, ""},
        {"delete no id", "delete", "{}", -1, ""},
        {"heartbeat", "heartbeat", "", 0, R"J({"status":"alive"})J"},
        {"unknown method", "reboot", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        EXPECT_EQ(Run(c.method, c.body, &reply), c.result);
        EXPECT_EQ(reply, c.reply);
    }
    // The clock is not advanced in this test, so the time stored by the heartbeat row still equals
    // Now() exactly.
    EXPECT_EQ(g_VirtualManager->viewerHeartbeat, Now());
    EXPECT_EQ(g_VirtualManager->devices.count, 2u);
    EXPECT_EQ(Folder().count(std::string(kIO) + ".TEST"), 0u);

    // a 17th target is refused
    for (int i = 0; i < 16; i++) {
        // B has no points T0 to T15, yet each connect gives 0, so the target point need not exist.
        // Out had no connection before; these sixteen fill it, and the next one is refused
        // although B.In is a real point.
        std::string dst = std::string(kB) + ".T" + std::to_string(i);
        EXPECT_EQ(Run("connect", R"J({"src": ")J" + out + R"J(", "dst": ")J" + dst + "\"}"), 0) << i;
    }
    std::string reply;
    EXPECT_EQ(Run("connect", R"J({"src": ")J" + out + R"J(", "dst": ")J" + bIn + "\"}", &reply), -1);
    EXPECT_EQ(reply, "{}");

    // "get": the summary, the data committed, the staged data
    EXPECT_EQ(Run("get", std::string(R"J({"type": "device", "id": ")J") + kA + "\"}", &reply), 0);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // beginning of the reply and leaves the rest open.
    EXPECT_EQ(reply.rfind(std::string(R"J({"id":")J") + kA + R"J(","type":"device","model":"TEST","name":"A","points":[{)J", 0), 0u)
        << reply;
    EXPECT_EQ(Run("get", IdBody(kA), &reply), 0);
    EXPECT_NE(reply.find("\"commited\":true"), std::string::npos) << reply;
    // The mark, spelled "commited" in the reply, must not be set on the device's own data, or it
    // would become part of the document.
    EXPECT_EQ(jansson_object_get(jansson_object_get(a->document, "data"), "commited"), nullptr);
    EXPECT_EQ(Run("set", SetBody(kA, "[]"), &reply), 0);
    EXPECT_EQ(reply, "{}");
    EXPECT_EQ(Run("get", IdBody(kA), &reply), 0);
    // Once a staging file exists, get answers with its data and false, even though nothing has
    // been committed yet.
    EXPECT_EQ(reply, R"J({"points":[],"commited":false})J");

    // "list" names the model record, "points" every point
    EXPECT_EQ(Run("list", "", &reply), 0);
    EXPECT_EQ(reply.find(std::string(R"J([{"id":")J") + kA), 0u);
    EXPECT_EQ(Run("points", R"J({"cmd": "get"})J", &reply), 0);
    EXPECT_NE(reply.find(std::string(R"J({"id":")J") + kB + R"J(","name":"Pulse"})J"), std::string::npos) << reply;

    // an unloadable staging file is removed by "get"
    textfile::Write(std::string("virtual/") + kB + ".save", "[1]");
    EXPECT_EQ(Run("get", IdBody(kB), &reply), 0);
    EXPECT_NE(reply.find("\"commited\":true"), std::string::npos);
    EXPECT_EQ(Folder().count(std::string(kB) + ".save"), 0u);
}

TEST_F(VirtualCommandsTest, CreateStoresTheBodyAsTheDocument)
{
    std::string reply;
    // The member extra is not among those checked in the reply. Finding it again in the document
    // and in the file shows that the body is kept whole.
    const std::string body = std::string(R"J({"model": "TEST", "id": ")J") + kB +
                             R"J(", "name": "New", "extra": 7, "data": {"points": [{"name": "P", "type": 3}]}})J";
    EXPECT_EQ(Run("create", body, &reply), 0); // the body is released after the call: the device holds its own
    EXPECT_EQ(reply.rfind(std::string(R"J({"id":")J") + kB + R"J(","type":"device","model":"TEST","name":"New","points":[{"name":"P")J",
                          0),
              0u)
        << reply;
    VirtualDevice* d = nullptr;
    ASSERT_EQ(VirtualManager_GetDeviceByID(kB, &d), 0);
    EXPECT_EQ(jsontext::Compact(jansson_object_get(d->document, "extra")), "7");
    EXPECT_NE(textfile::Read(FilePath(kB)).find("\"extra\": 7"), std::string::npos);

    // the first save fails: -5, nothing listed
    s_failStep = FILE_FAULT_RENAME;
    File_SetFaultHook(FailStep);
    // An id already in use gives -5 as well, so the lookup and the folder check below are what
    // show that nothing was created.
    EXPECT_EQ(Run("create", std::string(R"J({"model": "TEST", "id": ")J") + kA + R"J(", "data": {}})J"), -5);
    File_SetFaultHook(nullptr);
    EXPECT_EQ(VirtualManager_GetDeviceByID(kA, nullptr), 1);
    EXPECT_EQ(Folder().count(std::string(kA) + ".TEST"), 0u);
}

TEST_F(VirtualCommandsTest, CommitAppliesTheStagedDataAndRollsBackOnFailure)
{
    VirtualDevice* a = MakeA();
    ASSERT_NE(a, nullptr);
    // The staged data keeps Out, adds New and drops In and Pulse, so the counts of these names
    // tell which version is in force after each attempt.
    const std::string staged = SetBody(kA, R"J([{"name": "Out", "type": 3, "direction": 1}, {"name": "New", "type": 3}])J");
    ASSERT_EQ(Run("set", staged), 0);
    const auto before = Folder();

    // create refuses the new data: the old data is built again
    model.calls.clear();
    // The result stays 3 while the old data is rebuilt, so both create calls are refused, yet the
    // old points have to be back.
    model.createResult = 3;
    {
        CaptureStdout out;
        EXPECT_EQ(Run("commit", IdBody(kA)), -4);
        std::string log = out.Stop();
        EXPECT_NE(log.find("Restoring old data for device"), std::string::npos) << log;
    }
    model.createResult = 0;
    // There is one destroy only: the new build was refused, so there is nothing of it to destroy
    // before the old data is built.
    const std::vector<std::string> refused = {std::string("destroy:") + kA, std::string("create:") + kA,
                                              std::string("create:") + kA};
    EXPECT_EQ(model.calls, refused);
    EXPECT_EQ(Folder(), before);
    EXPECT_EQ(CountPoints(a, "New"), 0u);
    EXPECT_EQ(CountPoints(a, "In"), 1u);
    EXPECT_EQ(CountPoints(a, "Out"), 1u);

    // each step of the device file's rewrite failing: -4, all as it was
    for (int step : {FILE_FAULT_OPEN_WRITE, FILE_FAULT_WRITE, FILE_FAULT_SYNC, FILE_FAULT_RENAME}) {
        SCOPED_TRACE(step);
        model.calls.clear();
        s_failStep = step;
        File_SetFaultHook(FailStep);
        EXPECT_EQ(Run("commit", IdBody(kA)), -4);
        File_SetFaultHook(nullptr);
        // The snapshot includes the staging file, so every failed attempt must leave it in place
        // for the next one and must leave no extra file behind.
        EXPECT_EQ(Folder(), before);
        // One call more than after a refused create: here the new build succeeded before the file
        // step failed, so it has to be taken down first.
        EXPECT_EQ(model.calls.size(), 4u); // destroy, create new, destroy, create old
        EXPECT_EQ(CountPoints(a, "New"), 0u); // the new data's own point went with the rollback
        EXPECT_EQ(CountPoints(a, "In"), 1u);
        EXPECT_EQ(CountPoints(a, "Out"), 1u);
        EXPECT_EQ(CountPoints(a, "Pulse"), 1u);
        json_t* original = jsontext::Parse(Document(kA, "A", kPoints).c_str());
        EXPECT_EQ(jsontext::Compact(jansson_object_get(a->document, "data")),
                  jsontext::Compact(jansson_object_get(original, "data")));
        jansson_decref(original);
    }

    // a clean commit: the staged data in force and the staging file gone
    EXPECT_EQ(Run("commit", IdBody(kA)), 0);
    auto after = Folder();
    EXPECT_EQ(after.count(std::string(kA) + ".save"), 0u);
    // The index operator gives an empty text for a missing file, so a lost device file fails this
    // check too.
    EXPECT_NE(after[std::string(kA) + ".TEST"].find("\"New\""), std::string::npos);
    EXPECT_EQ(CountPoints(a, "New"), 1u);
    EXPECT_EQ(CountPoints(a, "Out"), 1u);

    // a failing write on "set" keeps an earlier staging file
    ASSERT_EQ(Run("set", staged), 0);
    const std::string stagedText = textfile::Read(std::string("virtual/") + kA + ".save");
    s_failStep = FILE_FAULT_WRITE;
    File_SetFaultHook(FailStep);
    EXPECT_EQ(Run("set", SetBody(kA, "[]")), -4);
    File_SetFaultHook(nullptr);
    EXPECT_EQ(textfile::Read(std::string("virtual/") + kA + ".save"), stagedText);

    // an unloadable staging file is removed by commit
    textfile::Write(std::string("virtual/") + kA + ".save", "{broken");
    // Unloadable staging data gives the same -4 as no staging data at all.
    EXPECT_EQ(Run("commit", IdBody(kA)), -4);
    EXPECT_EQ(Folder().count(std::string(kA) + ".save"), 0u);
}

TEST_F(VirtualCommandsTest, CommitLeavesEachPointOnceWithItsLiveState)
{
    VirtualDevice* a = MakeA();
    VirtualDevice* b = Create(Document(kB, "B", kPoints));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // after the last save: a connection and an input's received value
    const std::string target = std::string(kB) + ".In";
    // This connection and the value set next are made after the document was saved, and the staged
    // points do not mention them. They survive only if the commit carries the live state over.
    ASSERT_EQ(Run("connect", R"J({"src": ")J" + std::string(kA) + R"J(.Out", "dst": ")J" + target + "\"}"), 0);
    ASSERT_EQ(Run("point", R"J({"cmd": "set", "id": ")J" + std::string(kA) + R"J(.In", "value": "UI32(42)"})J"), 0);
    // Two rounds are run because a single one could hide a point that doubles, or state that is
    // lost, only when an already committed device is committed again.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(Run("set", SetBody(kA, kPoints)), 0);
        ASSERT_EQ(Run("commit", IdBody(kA)), 0);
    }
    EXPECT_EQ(a->points.count, 3u);
    for (const char* name : {"In", "Out", "Pulse"})
        EXPECT_EQ(CountPoints(a, name), 1u) << name;
    VirtualPoint* out = Point(a, "Out");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(VirtualPoint_IsConnected(out, target.c_str()), 1);
    EXPECT_EQ(Text(Point(a, "In")->received), "UI32(42)");
    VirtualPoint* found = nullptr;
    // The lookup by address must lead to the same object as the device's own list, or values would
    // reach a point the device no longer uses.
    ASSERT_EQ(VirtualManager_GetPoint((std::string(kA) + ".Out").c_str(), &found), 0);
    EXPECT_EQ(found, out);
}

TEST_F(VirtualCommandsTest, InertModelKeepsItsPointsAcrossCommitAndDelete)
{
    InertModel inert;
    VirtualModel* io = VirtualManager_RegisterModel(&inert, "device", "IO", "board");
    ASSERT_NE(io, nullptr);
    io->create = InertModel::Create;
    io->destroy = InertModel::Destroy;
    json_t* doc = jsontext::Parse((std::string(R"J({"id": ")J") + kIO + R"J(", "name": "IO", "data": {}})J").c_str());
    VirtualDevice* d = nullptr;
    ASSERT_EQ(VirtualManager_CreateDevice("IO", doc, &d), 0);
    jansson_decref(doc);
    VirtualPoint* held = nullptr;
    ASSERT_EQ(VirtualDevice_CreatePoint(d, jsontext::Parse(R"J({"name": "Input1", "type": 9})J"), &held), 0);

    // The empty list is staged on purpose: Input1 was made by the test and not from the data, so
    // its absence there must not remove it.
    ASSERT_EQ(Run("set", SetBody(kIO, "[]")), 0);
    EXPECT_EQ(Run("commit", IdBody(kIO)), 0);
    ASSERT_EQ(d->points.count, 1u);
    // The address is compared, not the name. The board side goes on using its pointer, which a
    // point rebuilt under the same name would leave dangling.
    EXPECT_EQ(d->points.head->item, held);

    // its file is named after the unit's id: spared by removal, refused first
    ASSERT_EQ(File_SetDeviceIdentifier(kIO), 0);
    inert.calls.clear();
    const auto before = Folder();
    // The refusal has to come before the model is told. A destroy call ahead of the -3 would take
    // the device down while its file and its entry remain.
    EXPECT_EQ(Run("delete", IdBody(kIO)), -3);
    EXPECT_TRUE(inert.calls.empty());
    EXPECT_EQ(Folder(), before);
    EXPECT_EQ(Run("point", R"J({"cmd": "set", "id": ")J" + std::string(kIO) + R"J(.Input1", "value": "BOOL(true)"})J"), 0);
}

TEST_F(VirtualCommandsTest, DeleteRemovesTheFileAndKeepsTheStagingFile)
{
    ASSERT_NE(MakeA(), nullptr);
    ASSERT_EQ(Run("set", SetBody(kA, "[]")), 0);
    model.calls.clear();
    std::string reply;
    EXPECT_EQ(Run("delete", IdBody(kA), &reply), 0);
    EXPECT_EQ(reply, "{}");
    EXPECT_EQ(model.calls, std::vector<std::string>{std::string("destroy:") + kA});
    auto files = Folder();
    EXPECT_EQ(files.count(std::string(kA) + ".TEST"), 0u);
    EXPECT_EQ(files.count(std::string(kA) + ".save"), 1u);
    EXPECT_EQ(VirtualManager_GetDeviceByID(kA, nullptr), 1);
    // The staging file left behind does not keep the id alive: a second delete finds no device.
    EXPECT_EQ(Run("delete", IdBody(kA)), -2);
}

} // namespace
