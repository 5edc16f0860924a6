/*
 * Tests the registry of Apps: registering and looking up by id, the turns that start, work and
 * stop its Apps, the order of disposal, and the "Services" requests that list, enable and disable
 * them. Modules write their calls into one shared log, so the order across several Apps can be
 * compared. The fixture sets up the state machine worker before the registry, because the registry
 * runs as a task of that worker, and takes them down in reverse. Turn advances the time and runs
 * the worker once; Services sends one request and returns its reply as text.
 */
#include "apps/Apps.h"

#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/JsonText.h"
#include "support/TempFolder.h"
#include "support/TrustedSigner.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char* kController = "b3c99a29-8a48-4cd1-8236-475447509b44";
constexpr const char* kDisplays = "383375b8-09c4-4b0e-8add-ace43cf7e2b6";
constexpr const char* kHardware = "0efaeefa-135f-487b-aea1-4067078e4d5f";
constexpr const char* kMarker = "untouched";

// Relative to the working folder, so it is valid while the fixture's temporary folder is in use.
std::string SettingsPath(const char* id)
{
    return std::string("apps/") + id + "/config.json";
}

// Every operation call of every App, in the order they happened.
std::vector<std::string> g_calls;

// The user data of an App under test. The two pointers make a start or a stop call back into the
// registry while the registry is still busy with its Apps.
struct Module {
    const char* name;
    int startResult = 0;
    const char* registersOnStart = nullptr; // an id the start registers
    App* unregistersOnStop = nullptr;      // an App the stop unregisters
};

// The entry is logged before the registration, so the log shows the start even when it adds an
// App. The added App gets no operations, and its pointer is dropped; a test finds it again by id.
int ModuleStart(void* user)
{
    Module* m = static_cast<Module*>(user);
    g_calls.push_back(std::string(m->name) + ".start");
    if (m->registersOnStart != nullptr) {
        App* added = nullptr;
        Apps_Register(m->registersOnStart, "Added", "1", 1, &added);
    }
    return m->startResult;
}

void ModuleWork(void* user, uint64_t)
{
    g_calls.push_back(std::string(static_cast<Module*>(user)->name) + ".work");
}

// Logs the result of the nested Apps_Unregister call as an entry of its own, after the stop entry.
// The call happens in the middle of the stop, when the registry may be disposing of its Apps.
int ModuleStop(void* user, int reason)
{
    Module* m = static_cast<Module*>(user);
    g_calls.push_back(std::string(m->name) + ".stop:" + std::to_string(reason));
    if (m->unregistersOnStop != nullptr)
        g_calls.push_back(std::string(m->name) + ".unregister:" + std::to_string(Apps_Unregister(m->unregistersOnStop)));
    return 0;
}

// Replaces the worker's sleep, so that turns take no real time.
void NoSleep(uint32_t) {}

class AppsTest : public ::testing::Test {
protected:
    // The log is global and still holds the entries of the test before, so it is cleared here. The
    // worker has to exist before Apps_InitializeGlobal, which creates the registry's task.
    void SetUp() override
    {
        ASSERT_TRUE(folder.ok());
        ASSERT_TRUE(signer.ok);
        jansson_InitializeGlobal();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        StateMachineWorkerHooks hooks{};
        hooks.sleepMicroseconds = NoSleep;
        StateMachineWorker_SetHooks(&hooks);
        g_calls.clear();
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
    }
    // The registry goes first, while its worker and the modules are still there: disposing of a
    // started App calls ModuleStop, which reads its Module.
    void TearDown() override
    {
        Apps_DisposeGlobal();
        StateMachineWorker_Dispose();
        StateMachineWorker_SetHooks(nullptr);
    }
    // Operations are attached after the registration. That is early enough, because an App is
    // started by a turn and not by being registered. The App is registered enabled and takes the
    // module's name, which the "list" reply shows.
    App* Register(const char* id, Module* module)
    {
        App* app = nullptr;
        EXPECT_EQ(Apps_Register(id, module->name, "5881095", 1, &app), 0);
        if (app != nullptr) {
            app->user = module;
            app->start = ModuleStart;
            app->work = ModuleWork;
            app->stop = ModuleStop;
        }
        return app;
    }
    // One turn of the loop: the "Apps" task is its only ordinary task.
    void Turn()
    {
        // The clock moves before the turn, so the first one runs at 1010 and the next at 1020.
        now += 10;
        StateMachineWorker_Work(&now);
    }

    TempFolder folder;
    TrustedSigner signer;
    uint64_t now = 1000;
    // The modules outlive the registry, which the fixture disposes last.
    Module a{"A"}, b{"B"}, c{"C"};
};

// kind 0: plain; 1: AES-decrypted and validated by a trusted signer; 2:
// AES-decrypted, unsigned; 3: RSA-decrypted, signed by an untrusted key.
struct Request {
    ComMessage m{};
    Request(const char* method, int kind)
    {
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        m.content = ComMessage_Content_JSON;
        ComMessage_SetMethodString(&m, method);
        m.cryptography.AES_Decrypted = kind == 1 || kind == 2;
        m.cryptography.RSA_Decrypted = kind == 3;
        // Kind 1 gives signer value 1, kind 3 gives 2, and kinds 0 and 2 give 0. Kinds 2 and 3 are
        // therefore decrypted messages that still fail authentication.
        TrustedSigner::Stamp(&m, kind == 1 ? 1 : kind == 3 ? 2 : 0);
    }
    ~Request() { ComMessage_Dispose(&m); }
};

// Sends one request to "Services"; the log of the call is dropped.
int Services(const char* method, int kind, const char* body, std::string* reply)
{
    // Both the parsed body and the answer belong to this function, which releases them after the
    // answer has been turned into text.
    Request request(method, kind);
    json_t* json = body != nullptr ? jsontext::Parse(body) : nullptr;
    json_t* answer = nullptr;
    CaptureStdout quiet;
    int result = Apps_JSONMessageReceived(g_Apps, &request.m, json, &answer, 0);
    quiet.Stop();
    *reply = jsontext::Compact(answer);
    jansson_decref(answer);
    jansson_decref(json);
    return result;
}

// Initializing twice gives 1 and keeps the registry, and disposing twice is harmless. Looking up
// an unknown id or NULL gives 1; registering gives -1 both for a bad id and when there is no
// registry.
TEST_F(AppsTest, RegistryLifeCycle)
{
    struct stat st;
    EXPECT_EQ(stat("apps", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Apps_InitializeGlobal(), 1);
    ASSERT_NE(g_Apps, nullptr);
    ASSERT_NE(g_Apps->task, nullptr);
    EXPECT_STREQ(g_Apps->task->name.text, "Apps");
    EXPECT_EQ(g_Apps->session, nullptr);

    App* app = Register(kHardware, &a);
    App* found = nullptr;
    EXPECT_EQ(Apps_Get(kHardware, &found), 0);
    EXPECT_EQ(found, app);
    EXPECT_EQ(Apps_Get(kDisplays, &found), 1);
    EXPECT_EQ(Apps_Get(nullptr, &found), 1);
    EXPECT_EQ(Apps_Register("no uuid", "x", "y", 1, &found), -1);
    // The failed registration must not leave an entry behind.
    EXPECT_EQ(g_Apps->apps.count, 1);

    EXPECT_EQ(Apps_Unregister(app), 0);
    EXPECT_EQ(Apps_Unregister(app), 1) << "a disposed App is only compared, never touched";
    EXPECT_EQ(Apps_Get(kHardware, &found), 1);

    Apps_DisposeGlobal();
    EXPECT_EQ(g_Apps, nullptr);
    Apps_DisposeGlobal();
    EXPECT_EQ(Apps_Register(kHardware, "x", "y", 1, &found), -1) << "no registry";
    // The registry can be set up again after a disposal.
    EXPECT_EQ(Apps_InitializeGlobal(), 0);
}

// Disabling and enabling change the flag and the file at once, but the module notices on the next
// turn. The first turn starts and works, the third only stops, the fourth does nothing, and the
// last starts and works again.
TEST_F(AppsTest, TurnsFollowEnableAndDisableFromServices)
{
    App* app = Register(kHardware, &a);
    Turn();
    Turn();
    std::string reply;
    // The argument true converts to kind 1, an authenticated request.
    EXPECT_EQ(Services("disable", true, "{\"id\": \"0efaeefa-135f-487b-aea1-4067078e4d5f\"}", &reply), 0);
    EXPECT_EQ(reply, "{\"id\":\"0efaeefa-135f-487b-aea1-4067078e4d5f\",\"enabled\":false}");
    EXPECT_EQ(textfile::Read(SettingsPath(kHardware)), "{\n \"version\": 1,\n \"enabled\": false,\n \"app\": {}\n}");
    EXPECT_EQ(app->started, 1) << "the stop waits for the next turn";
    Turn();
    Turn();
    EXPECT_EQ(Services("enable", true, "{\"id\": \"0efaeefa-135f-487b-aea1-4067078e4d5f\"}", &reply), 0);
    EXPECT_EQ(reply, "{\"id\":\"0efaeefa-135f-487b-aea1-4067078e4d5f\",\"enabled\":true}");
    Turn();
    const std::vector<std::string> expected = {"A.start", "A.work", "A.work", "A.stop:1", "A.start", "A.work"};
    EXPECT_EQ(g_calls, expected);
}

// One App's failing start must not hold up the others. B starts and works on the first turn while
// A fails, and A is tried again once per turn until the third succeeds. Within a turn an App
// finishes its start and work before the next one has its go.
TEST_F(AppsTest, FailedStartIsTriedAgainOnTheNextTurn)
{
    a.startResult = -3;
    Register(kHardware, &a);
    Register(kDisplays, &b);
    Turn();
    Turn();
    a.startResult = 0;
    Turn();
    const std::vector<std::string> expected = {"A.start", "B.start", "B.work", "A.start", "B.work",
                                               "A.start", "A.work",  "B.work"};
    EXPECT_EQ(g_calls, expected);
}

// C's start adds an App while the registry is going through its list. The pass has to notice the
// longer list, or the new App would still be stopped after this single turn.
TEST_F(AppsTest, AppRegisteredByAStartIsStartedInTheSamePass)
{
    c.registersOnStart = kDisplays;
    Register(kController, &c);
    Turn();
    App* added = nullptr;
    ASSERT_EQ(Apps_Get(kDisplays, &added), 0);
    EXPECT_EQ(added->started, 1);
    EXPECT_EQ(g_Apps->apps.count, 2);
}

// C, B and A are stopped in that order with reason 0. When A's stop asks to unregister B, B has
// already left the registry, so the answer is 1 and B is not stopped a second time.
TEST_F(AppsTest, DisposalRunsFromTheLastRegisteredToTheFirst)
{
    App* first = Register(kController, &a);
    App* second = Register(kDisplays, &b);
    Register(kHardware, &c);
    Turn();
    ASSERT_EQ(first->started, 1);
    // The first App's stop unregisters an App the registry has already
    // disposed, as a module's own dispose may.
    a.unregistersOnStop = second;
    // Drops the entries of the turn, leaving those of the disposal.
    g_calls.clear();
    Apps_DisposeGlobal();
    const std::vector<std::string> expected = {"C.stop:0", "B.stop:0", "A.stop:0", "A.unregister:1"};
    EXPECT_EQ(g_calls, expected);
    EXPECT_EQ(g_Apps, nullptr);
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
}

// The cases share one registry and depend on their order: the hardware App is registered disabled
// and stays so until the last case enables it. An earlier change would break the expected "list"
// reply and the "disable" case that expects no write.
TEST_F(AppsTest, ServicesMethods)
{
    Register(kController, &a);
    App* disabled = nullptr;
    ASSERT_EQ(Apps_Register(kHardware, "Hardware", "5807222", 0, &disabled), 0);
    const std::string controllerFile = SettingsPath(kController);
    const std::string hardwareFile = SettingsPath(kHardware);

    struct Case {
        const char* method;
        bool decrypted;      // and validated by a trusted signer
        const char* body;
        // -1 means refused or without a usable id, -2 that no App has the id. An unknown method
        // from an authenticated peer gives 0 without a reply.
        int result;
        const char* reply;
        bool writesHardware; // the hardware App's file is rewritten
    };
    const Case cases[] = {
        {"Discover", false, nullptr, 0, "{}", false},
        {"Discover", true, nullptr, 0, "{}", false},
        {"list", false, nullptr, -1, "<none>", false},
        {"list", true, nullptr, 0,
         "[{\"id\":\"b3c99a29-8a48-4cd1-8236-475447509b44\",\"name\":\"A\",\"icon\":\"5881095\",\"enabled\":true},"
         "{\"id\":\"0efaeefa-135f-487b-aea1-4067078e4d5f\",\"name\":\"Hardware\",\"icon\":\"5807222\",\"enabled\":false}]",
         false},
        {"enable", false, "{\"id\": \"0efaeefa-135f-487b-aea1-4067078e4d5f\"}", -1, "<none>", false},
        {"disable", false, "{\"id\": \"b3c99a29-8a48-4cd1-8236-475447509b44\"}", -1, "<none>", false},
        {"enable", true, nullptr, -1, "<none>", false},
        {"enable", true, "{}", -1, "<none>", false},
        {"enable", true, "{\"id\": 5}", -1, "<none>", false},
        {"enable", true, "{\"id\": \"383375b8-09c4-4b0e-8add-ace43cf7e2b6\"}", -2, "<none>", false},
        {"enable", true, "{\"id\": \"../../0efaeefa-135f-487b-aea1-4067078e4d5f\"}", -2, "<none>", false},
        {"disable", true, "{\"id\": \"0efaeefa-135f-487b-aea1-4067078e4d5f\"}", 0,
         "{\"id\":\"0efaeefa-135f-487b-aea1-4067078e4d5f\",\"enabled\":false}", false},
        {"enable", true, "{\"id\": \"b3c99a29-8a48-4cd1-8236-475447509b44\"}", 0,
         "{\"id\":\"b3c99a29-8a48-4cd1-8236-475447509b44\",\"enabled\":true}", false},
        {"frobnicate", true, nullptr, 0, "<none>", false},
        {"frobnicate", false, nullptr, -1, "<none>", false},
        {"enable", true, "{\"id\": \"0efaeefa-135f-487b-aea1-4067078e4d5f\"}", 0,
         "{\"id\":\"0efaeefa-135f-487b-aea1-4067078e4d5f\",\"enabled\":true}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.decrypted ? " decrypted " : " plain ") + (c.body ? c.body : ""));
        // Both files get the marker before each case, so a rewrite shows up as changed text even
        // if the settings stayed the same.
        textfile::Write(controllerFile, kMarker);
        textfile::Write(hardwareFile, kMarker);
        uint8_t before = disabled->enabled;
        std::string reply;
        EXPECT_EQ(Services(c.method, c.decrypted ? 1 : 0, c.body, &reply), c.result);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(textfile::Read(controllerFile), kMarker);
        EXPECT_EQ(textfile::Read(hardwareFile) != kMarker, c.writesHardware);
        if (!c.writesHardware) {
            EXPECT_EQ(disabled->enabled, before);
        }
    }
    // Decrypted is not authenticated: unsigned or signed by an unknown key,
    // nothing but "Discover" is served.
    for (int kind : {2, 3}) {
        for (const char* method : {"list", "enable", "disable"}) {
            SCOPED_TRACE(std::string(method) + " kind " + std::to_string(kind));
            textfile::Write(hardwareFile, kMarker);
            std::string reply;
            EXPECT_EQ(Services(method, kind, "{\"id\": \"0efaeefa-135f-487b-aea1-4067078e4d5f\"}", &reply), -1);
            EXPECT_EQ(reply, "<none>");
            EXPECT_EQ(textfile::Read(hardwareFile), kMarker);
        }
        std::string reply;
        EXPECT_EQ(Services("Discover", kind, nullptr, &reply), 0);
    }
    // The last case left the flag at 1, so this also proves that the refused "disable" requests
    // had no effect.
    EXPECT_EQ(disabled->enabled, 1);
    struct stat st;
    EXPECT_NE(stat("0efaeefa-135f-487b-aea1-4067078e4d5f", &st), 0);
}

// The request is authenticated and its body names a registered App, so the number in place of the
// method text is the one reason why nothing is done.
TEST_F(AppsTest, ServicesIgnoresMethodsThatAreNoText)
{
    Register(kHardware, &a);
    Request request("enable", true);
    ComValue_SetUInt8(&request.m.method, 1);
    json_t* body = jsontext::Parse("{\"id\": \"0efaeefa-135f-487b-aea1-4067078e4d5f\"}");
    json_t* reply = nullptr;
    CaptureStdout out;
    EXPECT_EQ(Apps_JSONMessageReceived(g_Apps, &request.m, body, &reply, 0), 0);
    std::string log = out.Stop();
    EXPECT_EQ(reply, nullptr);
    EXPECT_NE(log.find("Apps_JSONMessageReceived"), std::string::npos) << "every message is printed";
    jansson_decref(body);
}

// The flag must not change when it cannot be stored: the request gives -3, there is no reply and
// the App stays disabled.
TEST_F(AppsTest, EnableThatCannotBeSavedIsAFailure)
{
    App* app = nullptr;
    ASSERT_EQ(Apps_Register(kHardware, "Hardware", "5807222", 0, &app), 0);
    // A folder where the settings file should be: no rewrite can replace it.
    const std::string file = SettingsPath(kHardware);
    // Registering has created the file, so it must be removed before a folder can take its name. A
    // rename cannot put a regular file over a folder, which makes the save fail without the file
    // hook.
    ASSERT_EQ(remove(file.c_str()), 0);
    ASSERT_EQ(mkdir(file.c_str(), 0777), 0);
    std::string reply;
    EXPECT_EQ(Services("enable", true, "{\"id\": \"0efaeefa-135f-487b-aea1-4067078e4d5f\"}", &reply), -3);
    EXPECT_EQ(reply, "<none>");
    EXPECT_EQ(app->enabled, 0);
    rmdir(file.c_str());
}

} // namespace
