// The logic engine on the real point database in a temporary folder: its
// folders and settings file, the model "LOGIC" creating and destroying one
// application per device, the "Commit" command behind the shared
// authentication check, and a stop and start that rebuilds every program.
#include "logics/Logics.h"

#include "apps/Apps.h"
#include "foundation/Folder.h"
#include "logics/LogicsVAPP.h"
#include "support/LogicsService.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

constexpr const char* kDeviceA = "1a000000-0000-4000-8000-00000000000a";
constexpr const char* kDeviceB = "1b000000-0000-4000-8000-00000000000b";
constexpr const char* kProgramUuid = "2c000000-0000-4000-8000-0000000000cc";

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string SettingsJSON()
{
    json_t* doc = jsontext::Parse(textfile::Read("Logics/settings.json").c_str());
    std::string text = jsontext::Compact(doc);
    jansson_decref(doc);
    return text;
}

// One published DecimalInput "In" feeding a DecimalOutput "Out".
std::string PassThrough(const std::string& fileUuid)
{
    return program::Document({program::Block(1, 4, R"({"Scope": 3, "Name": "In"})"),
                              program::Block(2, 5, R"({"Scope": 3, "Name": "Out"})",
                                             {program::Wire("DEC", "Value", 1, "Value")})},
                             fileUuid);
}

class LogicsTest : public LogicsServiceTest {};

TEST_F(LogicsTest, FirstStartMakesFoldersSettingsModelAndTaskButNoSessionWithoutCloudDevice)
{
    EXPECT_EQ(Folder_Exists("Logics"), 1);
    EXPECT_EQ(Folder_Exists("Logics/apps"), 1);
    EXPECT_EQ(Folder_Exists("Logics/storage"), 1);
    EXPECT_EQ(SettingsJSON(), R"({"version":5})");
    EXPECT_STREQ(engine->storageFolder, "Logics/storage");
    EXPECT_EQ(engine->session, nullptr); // no core cloud network device here
    ASSERT_NE(engine->task, nullptr);
    EXPECT_STREQ(engine->task->name.text, "Logics/Logics");
    VirtualModel* model = VirtualManager_GetModel("LOGIC");
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model->type, "process");
    EXPECT_STREQ(model->description, "Logic application");
    json_t* data = model->get(model->user);
    EXPECT_EQ(jsontext::Compact(data), R"({"version":5})");
    jansson_decref(data);
    EXPECT_NE(log.find("Logics settings saved to \"Logics/settings.json\""), std::string::npos) << log;
}

// What a settings file found at start becomes.
TEST_F(LogicsTest, SettingsFileAtStart)
{
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        const char* after;   // the file's JSON after the start
        const char* bad;     // "settings.json.bad", nullptr: none
        const char* logged;
    };
    const Case cases[] = {
        {"missing", nullptr, R"({"version":5})", nullptr, "Failed to load Logics settings, standard settings is used!"},
        {"version 4 stays", R"({"version": 4})", R"({"version":4})", nullptr,
         "Error -2 when reading Logics settings, standard settings is used!"},
        {"version text stays", R"({"version": "5"})", R"({"version":"5"})", nullptr,
         "Error -2 when reading Logics settings, standard settings is used!"},
        {"damaged kept aside", "{\"version\": 5", R"({"version":5})", "{\"version\": 5",
         "Failed to load Logics settings, standard settings is used!"},
        {"empty kept aside", "", R"({"version":5})", "", "Failed to load Logics settings, standard settings is used!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopEngine();
        remove("Logics/settings.json");
        remove("Logics/settings.json.bad");
        if (c.before != nullptr)
            textfile::Write("Logics/settings.json", c.before);
        log.clear();
        StartEngine();
        EXPECT_EQ(SettingsJSON(), c.after);
        if (c.bad == nullptr) {
            EXPECT_FALSE(Exists("Logics/settings.json.bad"));
        } else {
            EXPECT_EQ(textfile::Read("Logics/settings.json.bad"), c.bad);
        }
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // version 5 with more keys: read, not rewritten
    StopEngine();
    textfile::Write("Logics/settings.json", "{\"version\": 5, \"note\": 1}");
    log.clear();
    StartEngine();
    EXPECT_EQ(textfile::Read("Logics/settings.json"), "{\"version\": 5, \"note\": 1}");
    EXPECT_EQ(log.find("Logics settings saved"), std::string::npos) << log;
}

int s_failRename = 0;
int FailRename(FileFault point, const char* path)
{
    return s_failRename && point == FILE_FAULT_RENAME && strstr(path, "settings.json") != nullptr ? 1 : 0;
}

TEST_F(LogicsTest, AFailedSettingsSaveIsLoggedAndTheEngineStarts)
{
    StopEngine();
    remove("Logics/settings.json");
    s_failRename = 1;
    File_SetFaultHook(FailRename);
    log.clear();
    StartEngine();
    s_failRename = 0;
    EXPECT_NE(log.find("Failed to save Logics settings! Errorcode: 1"), std::string::npos) << log;
    EXPECT_FALSE(Exists("Logics/settings.json"));
    EXPECT_NE(engine, nullptr);
}

TEST_F(LogicsTest, StartFailuresGiveTheirCodeAndKeepNothing)
{
    StopEngine();
    // a file where a folder must be
    Logics* other = nullptr;
    textfile::Write("Blocked", "x");
    Capture([&] { EXPECT_EQ(Logics_Initialize("Blocked", &other), -2); });
    EXPECT_EQ(other, nullptr);
    ASSERT_EQ(mkdir("Root", 0700), 0);
    textfile::Write("Root/apps", "x");
    Capture([&] { EXPECT_EQ(Logics_Initialize("Root", &other), -3); });
    remove("Root/apps");
    textfile::Write("Root/storage", "x");
    Capture([&] { EXPECT_EQ(Logics_Initialize("Root", &other), -4); });
    EXPECT_EQ(other, nullptr);
    // the model registration was released with each failure
    EXPECT_EQ(VirtualManager_GetModel("LOGIC"), nullptr);
}

TEST_F(LogicsTest, ModelCreatesAndDestroysOneApplicationPerDeviceByDeviceId)
{
    // the program's own uuid differs from the device id
    VirtualDevice* a = MakeLogic(kDeviceA, PassThrough(kProgramUuid));
    ASSERT_NE(a, nullptr) << log;
    LogicsApp* app = App(kDeviceA);
    ASSERT_NE(app, nullptr);
    EXPECT_STREQ(app->id.text, kProgramUuid);
    EXPECT_EQ(app->device, a);
    EXPECT_EQ(a->handle, app);
    EXPECT_EQ(Logics_GetApplication(engine, kProgramUuid), app);
    EXPECT_EQ(a->points.count, 2);
    EXPECT_STREQ(app->task->name.text, (std::string("LogicsApp/") + kProgramUuid).c_str());

    EXPECT_EQ(Logics_DestroyHandle(engine, kDeviceA), 0);
    EXPECT_EQ(App(kDeviceA), nullptr);
    EXPECT_EQ(a->points.count, 0); // the port blocks took their points along
    EXPECT_EQ(a->handle, nullptr);
    EXPECT_EQ(Logics_DestroyHandle(engine, kDeviceA), 1);
    EXPECT_EQ(Logics_DestroyHandle(engine, kProgramUuid), 1);

    // a refused program: the point database keeps no device
    int r = 0;
    EXPECT_EQ(MakeLogic(kDeviceB, R"({"version": 2, "file": {"block": []}})", &r), nullptr);
    EXPECT_NE(r, 0);
    EXPECT_NE(log.find("Failed to read Logics application! Errorcode: -2"), std::string::npos) << log;
    EXPECT_NE(log.find("Logics_CreateHandle: Logics_LoadApplication result: -1"), std::string::npos) << log;
    EXPECT_EQ(App(kDeviceB), nullptr);
}

TEST_F(LogicsTest, DeleteCommandDestroysTheApplicationOfThatDevice)
{
    ASSERT_NE(MakeLogic(kDeviceA, PassThrough(kProgramUuid)), nullptr);
    ASSERT_NE(MakeLogic(kDeviceB, PassThrough("2c000000-0000-4000-8000-0000000000dd")), nullptr);
    EXPECT_EQ(Command("delete", std::string("{\"id\": \"") + kDeviceA + "\"}"), 0) << log;
    EXPECT_EQ(App(kDeviceA), nullptr);
    EXPECT_NE(App(kDeviceB), nullptr);
    EXPECT_EQ(engine->applications.count, 1);
}

// The Commit command: codes and reply texts, and -1 with no reply for every
// message that is not decrypted and signed by a trusted key.
TEST_F(LogicsTest, CommitAnswersAndRefusals)
{
    ASSERT_NE(MakeLogic(kDeviceA, PassThrough(kProgramUuid)), nullptr);
    std::string known = std::string("{\"version\": 1, \"uuid\": \"") + kProgramUuid + "\"}";
    struct Case {
        const char* method;
        std::string body;
        LogicsAuth auth;
        int result;
        const char* reply;
    };
    const Case cases[] = {
        {"Commit", R"({"version": 2})", LogicsAuth::Trusted, -1, R"("Unknown request version!")"},
        {"Commit", R"({})", LogicsAuth::Trusted, -1, R"("Unknown request version!")"},
        {"Commit", R"({"version": 1.0})", LogicsAuth::Trusted, -1, R"("Unknown request version!")"},
        {"Commit", R"({"version": 1})", LogicsAuth::Trusted, -2, R"("No uuid in request!")"},
        {"Commit", R"({"version": 1, "uuid": 7})", LogicsAuth::Trusted, -2, R"("No uuid in request!")"},
        {"Commit", R"({"version": 1, "uuid": "2c000000-0000-4000-8000-000000000000"})", LogicsAuth::Trusted, -3,
         R"("Failed to find app!")"},
        {"Commit", std::string("{\"version\": 1, \"uuid\": \"") + kDeviceA + "\"}", LogicsAuth::Trusted, -3,
         R"("Failed to find app!")"},
        {"Commit", known, LogicsAuth::Trusted, -4, R"("Failed to commit .save file!")"},
        {"Commit", known, LogicsAuth::TrustedAES, -4, R"("Failed to commit .save file!")"},
        {"Other", known, LogicsAuth::Trusted, 0, "<none>"},
        {"Commit", known, LogicsAuth::NotDecrypted, -1, "<none>"},
        {"Commit", known, LogicsAuth::Unsigned, -1, "<none>"},
        {"Commit", known, LogicsAuth::Untrusted, -1, "<none>"},
        {"Commit", known, LogicsAuth::AESNotValidated, -1, "<none>"},
        {"Commit", R"({"version": 2})", LogicsAuth::Unsigned, -1, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body + " auth " + std::to_string((int)c.auth));
        LogicsMessage msg(c.method, c.auth);
        json_t* body = jsontext::Parse(c.body.c_str());
        json_t* reply = nullptr;
        int r = 0;
        std::string out = Capture([&] { r = Logics_JSONMessageReceived(engine, &msg.m, body, &reply, Now()); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(jsontext::Compact(reply), c.reply);
        if (c.result == -4) {
            EXPECT_NE(out.find("LogicsApp_Commit: -1"), std::string::npos) << out;
        }
        jansson_decref(reply);
        jansson_decref(body);
    }
    // a method that is no text
    LogicsMessage msg(nullptr);
    ComValue_SetUInt8(&msg.m.method, 7);
    json_t* body = jsontext::Parse(known.c_str());
    json_t* reply = nullptr;
    EXPECT_EQ(Logics_JSONMessageReceived(engine, &msg.m, body, &reply, Now()), 0);
    EXPECT_EQ(reply, nullptr);
    // no engine
    Capture([&] { EXPECT_EQ(Logics_JSONMessageReceived(nullptr, &msg.m, body, &reply, Now()), -1); });
    jansson_decref(body);
}

// Stop and start disposes every application and builds them anew from the
// "LOGIC" devices: the model's devices go with the old registration and the
// new one loads them from their files; a Commit for the stopped engine is
// refused without touching it.
TEST_F(LogicsTest, StopAndStartRebuildsEveryProgram)
{
    ASSERT_NE(MakeLogic(kDeviceA, PassThrough(kProgramUuid)), nullptr);
    ASSERT_NE(MakeLogic(kDeviceB, PassThrough("2c000000-0000-4000-8000-0000000000dd")), nullptr);
    ASSERT_EQ(Receive(kDeviceA, "In", "DOUBLE(4.5)"), 0);
    Cycle(kDeviceA);
    EXPECT_EQ(Value(kDeviceA, "Out"), "DOUBLE(4.5000)");
    Advance(20000);
    Pass(); // the device files take the values
    std::string fileA = textfile::Read(FilePath(kDeviceA, "LOGIC"));

    Logics* stopped = engine;
    StopEngine();
    EXPECT_EQ(Device(kDeviceA), nullptr); // dropped with the model, file untouched
    EXPECT_EQ(textfile::Read(FilePath(kDeviceA, "LOGIC")), fileA);
    EXPECT_EQ(VirtualManager_GetModel("LOGIC"), nullptr);
    LogicsMessage msg("Commit");
    json_t* body = jsontext::Parse((std::string("{\"version\": 1, \"uuid\": \"") + kProgramUuid + "\"}").c_str());
    json_t* reply = nullptr;
    EXPECT_EQ(Logics_JSONMessageReceived(stopped, &msg.m, body, &reply, Now()), -1);
    EXPECT_EQ(reply, nullptr);
    jansson_decref(body);

    StartEngine();
    EXPECT_EQ(engine->applications.count, 0); // the devices load 1000 ms after the model registers
    Advance(1000);
    Capture([&] { RunScheduler(); });
    ASSERT_NE(App(kDeviceA), nullptr) << log;
    ASSERT_NE(App(kDeviceB), nullptr) << log;
    EXPECT_EQ(engine->applications.count, 2);
    Cycle(kDeviceA);
    EXPECT_EQ(Dec(kDeviceA, 1), 4.5); // the stored value came back
    ASSERT_EQ(Receive(kDeviceA, "In", "DOUBLE(7)"), 0);
    Cycle(kDeviceA);
    EXPECT_EQ(Value(kDeviceA, "Out"), "DOUBLE(7.0000)");
}

// The App: registered once, started by the registry's task, unregistered
// by its dispose so that a second controller start finds one "Logics".
TEST_F(LogicsTest, AppRegistersStartsStopsAndUnregisters)
{
    StopEngine();
    Capture([&] { ASSERT_EQ(Apps_InitializeGlobal(), 0); });
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Capture([&] { ASSERT_EQ(LogicsVAPP_Initialize(), 0); });
        EXPECT_EQ(LogicsVAPP_Initialize(), 1);
        ::App* app = nullptr;
        ASSERT_EQ(Apps_Get(LOGICSVAPP_ID, &app), 0);
        EXPECT_STREQ(app->name, "Logics");
        EXPECT_STREQ(app->icon, "3132438");
        std::string out = Capture([&] { Apps_Work(g_Apps->task, Now()); });
        EXPECT_NE(out.find("LogicsVAPP_Start();"), std::string::npos) << out;
        ASSERT_NE(g_LogicsVAPP->engine, nullptr);
        EXPECT_EQ(Folder_Exists("Logics/storage"), 1);
        out = Capture([&] { LogicsVAPP_Dispose(); });
        EXPECT_NE(out.find("LogicsVAPP_Stop();"), std::string::npos) << out;
        EXPECT_EQ(g_LogicsVAPP, nullptr);
        EXPECT_EQ(Apps_Get(LOGICSVAPP_ID, nullptr), 1);
        EXPECT_EQ(VirtualManager_GetModel("LOGIC"), nullptr);
    }
    EXPECT_EQ(LogicsVAPP_Start(nullptr), -1);
    EXPECT_EQ(LogicsVAPP_Stop(nullptr, 0), -1);
    Capture([&] { Apps_DisposeGlobal(); });
}

} // namespace
