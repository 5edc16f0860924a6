/*
 * Drives the alarm manager with real files in the "alarms" folder, from loading through commands,
 * evaluation and saving to disposal. A test puts its files in place, calls Start, and then sends
 * commands straight to the message handler or changes the point and lets Run step the clock and
 * the task. Effects are read back from the replies, the definitions and the bytes on disk. The
 * manager is the global g_Alarms, and the write hook keeps its count and failure switch in globals
 * too, so the fixture resets them around the tests.
 */
#include "services/Alarms.h"

#include "com/ComMessage.h"
#include "foundation/File.h"
#include "support/CaptureStdout.h"
#include "support/TrustedSigner.h"
#include "support/VirtualFixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char* kDevice = "3f1c2b7a-9d4e-4c1a-8b2f-5e6d7c8b9a01";

std::string Address(const char* point) { return std::string(kDevice) + "." + point; }

// Every file below "alarms" with its bytes: what a refused command must leave.
std::map<std::string, std::string> Snapshot()
{
    // The map is sorted by name, so two snapshots compare equal whatever order the folder is read
    // in. A missing folder gives an empty map.
    std::map<std::string, std::string> files;
    DIR* dir = opendir("alarms");
    if (dir == nullptr)
        return files;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            files[name] = textfile::Read("alarms/" + name);
    }
    closedir(dir);
    return files;
}

bool Exists(const std::string& path)
{
    // lstat looks at the entry itself, so a folder counts as present, and so does a link whose
    // target is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The cryptography marks a message carries when it reaches the handler. The signer has an effect
// only together with rsaValidated, as Command stamps no signer without it.
struct Flags {
    uint8_t rsaDecrypted;
    uint8_t aesDecrypted;
    uint8_t rsaSigned;
    uint8_t rsaValidated;
    int signer;   // TrustedSigner::Stamp: 0 none, 1 trusted, 2 without a key
};
// The combination the handler accepts: decrypted with RSA, signed, and validated by a trusted key.
// Commands without explicit flags use it, and the refusal tests lack at least one of its parts.
constexpr Flags kDecrypted{1, 0, 1, 1, 1};

struct Answer {
    int result;
    std::string reply;
};

// One command as the session hands it over: the method (NULL: a number in
// its place), the body text (NULL: none) and the message's cryptography.
Answer Command(const char* method, const char* body, Flags flags = kDecrypted)
{
    ComMessage m{};
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    m.content = ComMessage_Content_JSON;
    if (method != nullptr)
        ComMessage_SetMethodString(&m, method);
    else
        ComValue_SetUInt32(&m.method, 7);
    m.cryptography.RSA_Decrypted = flags.rsaDecrypted;
    m.cryptography.AES_Decrypted = flags.aesDecrypted;
    m.cryptography.RSA_Signed = flags.rsaSigned;
    m.cryptography.RSA_Validated = flags.rsaValidated;
    if (flags.rsaValidated)
        TrustedSigner::Stamp(&m, flags.signer);
    json_t* json = body != nullptr ? jsontext::Parse(body) : nullptr;
    json_t* reply = nullptr;
    // The handler is called directly, without a session or a network. After disposal g_Alarms is
    // null, and the handler then has to answer -1.
    int r = Alarms_JSONMessageReceived(g_Alarms, &m, json, &reply, 0);
    Answer a{r, jsontext::Compact(reply)};
    jansson_decref(reply);
    jansson_decref(json);
    ComMessage_Dispose(&m);
    return a;
}

int g_alarmWrites = 0;
bool g_failAlarmWrites = false;
// Counts attempts to open a file below "alarms" for writing, failed ones included, since the count
// goes up before the switch is looked at. Returning 1 makes the open fail; other fault points and
// other paths get 0 and go on as usual.
int AlarmWriteHook(FileFault point, const char* path)
{
    if (point != FILE_FAULT_OPEN_WRITE || path == nullptr || std::string(path).find("alarms/") == std::string::npos)
        return 0;
    g_alarmWrites++;
    return g_failAlarmWrites ? 1 : 0;
}

// The point database with one device of the test model holding the input
// point "Temp" that the definitions watch.
class AlarmsTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        signer = std::make_unique<TrustedSigner>();
        ASSERT_TRUE(signer->ok);
        device = Create(Document(kDevice, "Sensors", R"J([
            {"name": "Temp", "type": 10, "direction": 0, "value": "FLOAT(20)"}])J"));
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(mkdir("alarms", 0755), 0);
        // These globals outlive a test, so a count or a failure switch left by one test would
        // spoil the next.
        g_alarmWrites = 0;
        g_failAlarmWrites = false;
    }
    void TearDown() override
    {
        // Disposal comes first because it may still save changed definitions, which needs the
        // folder and the file layer as the test had them. Some tests have disposed the manager
        // already, so a second call has to be accepted.
        Alarms_Dispose();
        File_SetFaultHook(nullptr);
        File_SetDeviceIdentifier(nullptr);
        signer.reset();
        VirtualFixture::TearDown();
    }
    std::unique_ptr<TrustedSigner> signer;
    static void Put(const std::string& name, const std::string& text) { textfile::Write("alarms/" + name, text); }
    // Loading happens inside Alarms_Initialize, so the files must be in place before this call.
    // Returns what was printed meanwhile, for the tests that check the log.
    std::string Start()
    {
        CaptureStdout out;
        EXPECT_EQ(Alarms_Initialize(), 0);
        return out.Stop();
    }
    // Task passes every 100 ms for ms milliseconds.
    void Run(uint64_t ms)
    {
        // The clock moves before the task runs, so Run(500) makes five passes, at 100 to 500 ms
        // from now. Other periods are rounded up: 250 gives three passes.
        for (uint64_t t = 0; t < ms; t += 100) {
            Advance(100);
            Alarms_TaskFunc(g_Alarms->task, Now());
        }
    }
    void Receive(const char* value)
    {
        ComValue v;
        ASSERT_GT(ComValue_Parse(value, &v), 0);
        ASSERT_EQ(VirtualPoint_ReceivedValue(Point(device, "Temp"), &v), 0);
    }
    static std::string Watching(const char* op, const char* value, const char* extra = "")
    {
        // The extra text is pasted in front of the conditions, so it must be empty or end with a
        // comma. There is no id here, so the definition is named after its file.
        return std::string(R"({"title": "Hot", "delay": 1000, "eval_interval": 100, )") + extra +
               R"("conditions": {"logic": "AND", "conditions": [{"point": ")" + Address("Temp") +
               R"(", "operator": ")" + op + R"(", "value": ")" + value + R"("}]}})";
    }
    VirtualDevice* device = nullptr;
};

TEST_F(AlarmsTest, LoadingTakesAlarmFilesOnlyAndLeavesTheRestAlone)
{
    Put("a.alarm", R"({"title": "A"})");
    Put("d.alarm", R"({"id": "d", "dynamic": true})");
    Put("x.txt", R"({"id": "t"})");
    // A folder with this ending must be passed over. It also occupies the name that the id "y"
    // would lead to, so saving "y" further down shows that the file it was loaded from is used
    // instead.
    ASSERT_EQ(mkdir("alarms/y.alarm", 0755), 0);
    Put("bad.alarm", "{not json");
    Put("x.alarm", R"({"id": "y", "title": "X"})");
    // 249 letters and ".alarm" make a name of 255 characters, and "alarms/" brings the path to
    // 262.
    Put(std::string(249, 'L') + ".alarm", R"({"id": "long"})"); // "alarms/<255>" does not fit
    std::string log = Start();
    EXPECT_NE(log.find("Alarms: Loaded definition a\r\n"), std::string::npos);
    EXPECT_NE(log.find("Alarms: Loaded definition y\r\n"), std::string::npos);
    EXPECT_NE(log.find("Alarms: Skipped alarms/d.alarm: dynamic definition"), std::string::npos);
    EXPECT_NE(log.find("Alarms: Skipped alarms/bad.alarm: not a JSON object"), std::string::npos);
    EXPECT_NE(log.find("the path is too long"), std::string::npos);
    EXPECT_NE(Alarms_FindDefinition("a"), nullptr);
    EXPECT_NE(Alarms_FindDefinition("y"), nullptr);
    EXPECT_EQ(Alarms_FindDefinition("d"), nullptr);
    EXPECT_EQ(Alarms_FindDefinition("t"), nullptr);
    EXPECT_EQ(Alarms_FindDefinition("long"), nullptr);
    // Two remain: "a", named after its file, and "y", whose id comes from inside x.alarm.
    EXPECT_EQ(g_Alarms->definitions.count, 2);

    // The definition of "x.alarm" is saved to and deleted from that file.
    EXPECT_EQ(Command("write", R"({"id": "y", "title": "Changed"})").result, 0);
    // One pass is enough, because the first save of a definition does not wait for a slot.
    Run(100);
    EXPECT_NE(textfile::Read("alarms/x.alarm").find("\"Changed\""), std::string::npos);
    EXPECT_FALSE(Exists("alarms/y.alarm/x")); // the folder stays as it was
    EXPECT_TRUE(Exists("alarms/y.alarm"));
    EXPECT_EQ(textfile::Read("alarms/bad.alarm"), "{not json");
    EXPECT_EQ(Command("delete", R"({"id": "y"})").reply, R"({"ok":true})");
    EXPECT_FALSE(Exists("alarms/x.alarm"));
    EXPECT_EQ(Alarms_FindDefinition("y"), nullptr);
}

// Every message that does not come through the gate gets -1 and no reply,
// for a reading and a changing method alike, and nothing below "alarms"
// changes.
TEST_F(AlarmsTest, UnauthenticatedCommandsAreRefusedWithoutAnyChange)
{
    Put("a.alarm", Watching(">", "FLOAT(25)", R"("signed": false, )"));
    Start();
    const std::map<std::string, std::string> before = Snapshot();
    struct Case {
        const char* label;
        Flags flags;
    };
    // The second row has a validated signature from a trusted key and fails just because the
    // message was not decrypted.
    const Case cases[] = {
        {"plain", {0, 0, 0, 0, 0}},
        {"signed and validated, not decrypted", {0, 0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        for (const char* method : {"list", "read", "block", "delete"}) {
            SCOPED_TRACE(std::string(c.label) + " " + method);
            Answer a = Command(method, R"({"id": "a"})", c.flags);
            EXPECT_EQ(a.result, -1);
            EXPECT_EQ(a.reply, "<none>");
        }
    }
    // Saves are 5 s apart, so 6 s would bring a change made by a refused command to disk. Temp
    // stays at 20, below the limit of 25, so no alarm rises and causes a save of its own.
    Run(6000);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(AlarmDefinition_ToJSON(Alarms_FindDefinition("a")) != nullptr, true);
}

// Decrypted is not authenticated: only a signature validated against a
// trusted key opens the commands.
TEST_F(AlarmsTest, DecryptedButUnauthenticatedCommandsAreRefused)
{
    Put("a.alarm", Watching(">", "FLOAT(25)"));
    Start();
    const std::map<std::string, std::string> before = Snapshot();
    // Each row is decrypted, by RSA or by AES, and lacks a validated signature from a trusted key.
    // The third differs from kDecrypted in the signer alone.
    const Flags rows[] = {
        {1, 0, 0, 0, 0}, // RSA-decrypted, unsigned
        {1, 0, 1, 0, 0}, // signed, the signature not validated
        {1, 0, 1, 1, 2}, // validated by a key the unit does not trust
        {0, 1, 0, 0, 0}, // AES after an "Encrypt" whose signer was not validated
    };
    for (const Flags& f : rows) {
        EXPECT_EQ(Command("list", nullptr, f).result, -1);
        EXPECT_EQ(Command("block", R"({"id": "a"})", f).result, -1);
    }
    Run(6000);
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(AlarmsTest, CommandsAnswerWithTheirResultsAndTexts)
{
    Put("a.alarm", R"({"id": "a", "title": "A"})");
    Start();
    // Loading skips dynamic definitions, so this one has to be registered by a call after the
    // start.
    json_t* dynamic = jsontext::Parse(R"({"id": "dyn", "dynamic": true})");
    ASSERT_EQ(Alarms_CreateDefinition(dynamic), 0);
    jansson_decref(dynamic);
    // The text stops before blocked and counter, the last two members, so it serves the rows with
    // blocked false and true alike.
    const std::string view = R"({"id":"a","dynamic":false,"priority":0,"title":"A","description":"","delay":0,)"
                             R"("eval_interval":1000,"state":false,"alarming":false,"signed":false,)";
    struct Case {
        const char* method;
        const char* body;
        int result;
        std::string reply;
    };
    // The rows run in order on one manager. Unsign, block and unblock leave the definition as the
    // read before them showed it, so the later write changes blocked alone. Ids are
    // case-sensitive: "A" does not find "a". A known method that fails replies with a text, while
    // an unknown one gives -1 and no reply.
    const std::vector<Case> cases = {
        {"list", nullptr, 0, R"([{"id":"a","title":"A"},{"id":"dyn","title":""}])"},
        {"read", "{}", -1, R"("Missing id")"},
        {"read", R"({"id": 5})", -1, R"("Missing id")"},
        {"read", nullptr, -1, R"("Missing id")"},
        {"read", R"({"id": "A"})", -1, R"("Definition not found")"},
        {"sign", R"({"id": "zz"})", -1, R"("Definition not found")"},
        {"read", R"({"id": "a"})", 0, view + R"("blocked":false,"counter":0})"},
        {"sign", R"({"id": "a"})", -1, R"("Cannot sign: alarm is not active")"},
        {"unsign", R"({"id": "a"})", 0, R"({"ok":true})"},
        {"block", R"({"id": "a"})", 0, R"({"ok":true})"},
        {"unblock", R"({"id": "a"})", 0, R"({"ok":true})"},
        {"write", R"({"id": "a", "blocked": true})", 0, view + R"("blocked":true,"counter":0})"},
        {"write", R"({"id": "dyn", "title": "x"})", -1, R"("Dynamic definitions are read-only")"},
        {"delete", R"({"id": "dyn"})", -1, R"("Dynamic definitions cannot be deleted")"},
        {"unknown", R"({"id": "a"})", -1, "<none>"},
        {"", R"({"id": "a"})", -1, "<none>"},
        {nullptr, R"({"id": "a"})", -1, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method != nullptr ? c.method : "<number>") + " " + (c.body ? c.body : ""));
        Answer a = Command(c.method, c.body);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.reply, c.reply);
    }
}

TEST_F(AlarmsTest, ADeleteWhoseFileStaysKeepsTheDefinition)
{
    // The test rests on the file layer refusing to remove a file whose name carries this
    // identifier, which gives a delete that fails while the file is there. The manager must then
    // keep the definition; if it were dropped, the file would bring it back at the next loading.
    File_SetDeviceIdentifier("a3d1e733-0000-4000-8000-001122334455");
    Put("a3d1e733-0000-4000-8000-001122334455k.alarm", R"({"id": "k"})");
    Put("g.alarm", R"({"id": "g"})");
    Start();
    Answer a = Command("delete", R"({"id": "k"})");
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.reply, R"("Delete failed")");
    EXPECT_NE(Alarms_FindDefinition("k"), nullptr);
    EXPECT_TRUE(Exists("alarms/a3d1e733-0000-4000-8000-001122334455k.alarm"));
    // A file that is gone already counts as removed.
    ASSERT_EQ(remove("alarms/g.alarm"), 0);
    EXPECT_EQ(Command("delete", R"({"id": "g"})").reply, R"({"ok":true})");
    EXPECT_EQ(Alarms_FindDefinition("g"), nullptr);
}

TEST_F(AlarmsTest, ARaisedAlarmIsSignedAndClearsWithoutTakingThePointsValue)
{
    Put("a.alarm", Watching(">", "FLOAT(25)"));
    Start();
    File_SetFaultHook(AlarmWriteHook);
    VirtualPoint* temp = Point(device, "Temp");
    // This uses up the first read, so the later read that returns 0 does so for the received 30
    // and not for the starting value.
    ASSERT_EQ(VirtualPoint_GetValue(temp, nullptr), 0); // the owner's first read
    Run(500);
    Receive("FLOAT(30)");
    // The first pass after the change sees 30 at 100 ms, so the alarm is due at 1100 ms. After 500
    // ms it is still quiet, and after 500 + 700 = 1200 ms it is raised.
    Run(500);
    EXPECT_EQ(Command("read", R"({"id": "a"})").reply.find("\"alarming\":true"), std::string::npos);
    Run(700); // past the delay of 1000 ms
    std::string view = Command("read", R"({"id": "a"})").reply;
    EXPECT_NE(view.find("\"alarming\":true"), std::string::npos) << view;
    EXPECT_NE(view.find("\"counter\":1"), std::string::npos) << view;
    // The owner still sees the change the condition has been reading.
    ComValue v;
    EXPECT_EQ(VirtualPoint_GetValue(temp, &v), 0);
    EXPECT_EQ(Text(v), "FLOAT(30.00)");
    EXPECT_EQ(g_alarmWrites, 1); // the first save goes out at once
    EXPECT_NE(textfile::Read("alarms/a.alarm").find("\"counter\": 1"), std::string::npos);

    // Signed, then cleared by the point: two changes within one slot, one write.
    EXPECT_EQ(Command("sign", R"({"id": "a"})").reply, R"({"ok":true})");
    Receive("FLOAT(20)");
    EXPECT_EQ(VirtualPoint_GetValue(temp, nullptr), 0);
    // Counted from the arrival of 30, the first save went out at 1100 ms and the time is now 1700
    // ms, so the next slot is still closed. After 5000 ms more, signing and clearing have gone out
    // together.
    Run(500);
    view = Command("read", R"({"id": "a"})").reply;
    EXPECT_NE(view.find("\"alarming\":false"), std::string::npos) << view;
    EXPECT_EQ(g_alarmWrites, 1);
    Run(5000);
    EXPECT_EQ(g_alarmWrites, 2);
    std::string file = textfile::Read("alarms/a.alarm");
    EXPECT_NE(file.find("\"counter\": 0"), std::string::npos) << file;
    EXPECT_NE(file.find("\"signed\": false"), std::string::npos) << file;

    // A failed write is logged once and lands at the next slot.
    g_failAlarmWrites = true;
    EXPECT_EQ(Command("block", R"({"id": "a"})").result, 0);
    CaptureStdout out;
    // 10 s span two slots, so the save is tried again, yet the message must appear a single time.
    Run(10000);
    std::string log = out.Stop();
    size_t first = log.find("Alarms: Failed to save definition a");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Alarms: Failed to save definition a", first + 1), std::string::npos);
    EXPECT_EQ(textfile::Read("alarms/a.alarm").find("\"blocked\": true"), std::string::npos);
    g_failAlarmWrites = false;
    // Taken after the failures, because the hook has counted those attempts as well. The next 5 s
    // must add exactly one.
    int writes = g_alarmWrites;
    Run(5000);
    EXPECT_EQ(g_alarmWrites, writes + 1);
    EXPECT_NE(textfile::Read("alarms/a.alarm").find("\"blocked\": true"), std::string::npos);

    // Disposal saves what changed and leaves no handler behind.
    EXPECT_EQ(Command("unblock", R"({"id": "a"})").result, 0);
    // No task pass follows the unblock, so the disposal itself has to write the change.
    Alarms_Dispose();
    EXPECT_NE(textfile::Read("alarms/a.alarm").find("\"blocked\": false"), std::string::npos);
    EXPECT_EQ(Command("list", nullptr).result, -1);
}

TEST_F(AlarmsTest, DynamicDefinitionsAreRegisteredWithSafeNamesOnly)
{
    Put("q.alarm", "damaged");
    // Loading skips this file because it is dynamic. When "m" is registered later, the counter of
    // 7 is still taken from here, while the title comes from the new text.
    Put("m.alarm", R"({"id": "m", "dynamic": true, "signed": true, "counter": 7, "title": "old"})");
    Start();
    struct Case {
        std::string text;
        int result;
    };
    // The codes tell the refusals apart: -2 for JSON that is no object, -3 for an id that is
    // missing, not text, empty or unusable as a file name, -4 for an id already registered. The
    // 250 letters make a name of 256 characters with ".alarm". The order counts: "q" is accepted
    // the first time and refused the second.
    const std::vector<Case> cases = {
        {"[1]", -2},
        {R"({"title": "no id"})", -3},
        {R"({"id": 5})", -3},
        {R"({"id": ""})", -3},
        {R"({"id": ".."})", -3},
        {R"({"id": "a/b"})", -3},
        {std::string(R"({"id": ")") + std::string(250, 'n') + "\"}", -3},
        {R"({"id": "q", "dynamic": true})", 0},
        {R"({"id": "q"})", -4},
        {R"({"id": "m", "dynamic": true, "title": "new"})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        json_t* j = jsontext::Parse(c.text.c_str());
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(Alarms_CreateDefinition(j), c.result);
        jansson_decref(j);
    }
    // The unreadable q.alarm had the name that belongs to the new definition. Registering moves it
    // aside with its bytes intact instead of overwriting it.
    EXPECT_EQ(textfile::Read("alarms/q.alarm.bad"), "damaged");
    std::string view = jsontext::Compact(AlarmDefinition_ToJSON(Alarms_FindDefinition("m")));
    EXPECT_NE(view.find("\"title\":\"new\""), std::string::npos) << view;
    EXPECT_NE(view.find("\"counter\":7"), std::string::npos) << view;

    EXPECT_EQ(Alarms_SetState("m", 1), 0);
    EXPECT_EQ(Alarms_SetState("zz", 1), -3);
    EXPECT_EQ(Alarms_SetState(nullptr, 1), -2);
    EXPECT_EQ(Alarms_RemoveDefinition(nullptr), -2);
    EXPECT_EQ(Alarms_RemoveDefinition("zz"), -3);
    // Unlike the "delete" command, this call takes the definition out of the manager and leaves
    // its file on disk.
    EXPECT_EQ(Alarms_RemoveDefinition("m"), 0);
    EXPECT_TRUE(Exists("alarms/m.alarm"));
    Alarms_Dispose();
    // Without a manager the answer is -1 before any other check: "q" was registered until the
    // disposal, and the JSON below has a usable id.
    EXPECT_EQ(Alarms_RemoveDefinition("q"), -1);
    EXPECT_EQ(Alarms_SetState("q", 1), -1);
    json_t* j = jsontext::Parse(R"({"id": "late"})");
    EXPECT_EQ(Alarms_CreateDefinition(j), -1);
    jansson_decref(j);
}

} // namespace
