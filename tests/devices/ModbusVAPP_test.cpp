// ctest-labels: native
#include "Libs/JSON/JSON.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "devices/MBS.h"
#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterDevice.h"
#include "devices/ModbusMasterRegistry.h"
#include "devices/ModbusVAPP.h"
#include "support/CaptureStdout.h"
#include "support/FakeModbusEngine.h"
#include "support/VirtualFixture.h"

#include <sys/wait.h>

namespace {

// Sets up the app list and the Modbus app for each test without starting the app, so a test
// chooses when the start happens.
class ModbusVAPPTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        rec = fakeengine::Prepare(folder.path());
        engine = fakeengine::Path();
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
        CaptureStdout out;
        ASSERT_EQ(ModbusVAPP_Initialize(), 0);
        // A second call is harmless and says so with 1 instead of 0.
        EXPECT_EQ(ModbusVAPP_Initialize(), 1);
        app = g_ModbusVAPP->app;
        EXPECT_STREQ(app->name, "Modbus");
        EXPECT_STREQ(app->id.text, MODBUSVAPP_ID);
        EXPECT_STREQ(g_ModbusVAPP->daemonPath, "/usr/bin/ModbusDaemon");
    }
    void TearDown() override
    {
        CaptureStdout out;
        // The Modbus app goes before the app list it was registered in.
        ModbusVAPP_Dispose();
        Apps_DisposeGlobal();
        out.Stop();
        fakeengine::Clear();
        VirtualFixture::TearDown();
        int status = 0;
        // With WNOHANG, waitpid gives a pid for a dead child nobody collected, 0 if children are
        // still running and -1 if there are none. A positive result therefore means an engine was
        // left as a zombie.
        EXPECT_LE(waitpid(-1, &status, WNOHANG), 0) << "no engine left unreaped";
    }
    // One pass of the app task, which is where enabled and disabled apps are seen to start and
    // stop.
    void Turn() { Apps_Work(g_Apps->task, Now()); }
    // Counts instead of looking up, because a lookup by name would not show a model registered
    // twice.
    int CountModels(const char* name)
    {
        int n = 0;
        for (LinkedListNode* node = g_VirtualManager->models.head; node != nullptr; node = node->next)
            n += strcmp(((VirtualModel*)node->item)->name, name) == 0 ? 1 : 0;
        return n;
    }
    std::string rec;
    std::string engine;
    App* app = nullptr;
};

TEST_F(ModbusVAPPTest, DaemonPathIsCheckedBeforeItIsUsed)
{
    struct Case {
        std::string path;
        bool taken;
    };
    // A path is taken if it is absolute and names an executable regular file; /bin/sh passes, so
    // what the program does is not examined. The long name has 300 characters, over the 255 Linux
    // allows for a file name.
    const Case cases[] = {
        {engine, true},
        {"relative/ModbusDaemon", false},
        {"/etc/passwd", false},     // not executable
        {"/tmp", false},            // not a regular file
        {"/" + std::string(300, 'a'), false},
        {"/bin/sh", true},
    };
    for (const Case& c : cases) {
        // Copied before the call, since a refused path must leave the previous one in force. Rows
        // build on each other: the four refusals keep the engine path from the first row.
        std::string before = g_ModbusVAPP->daemonPath;
        json_t* config = jansson_object();
        jansson_object_set_new(config, "daemon_path", jansson_string(c.path.c_str()));
        CaptureStdout out;
        // The returned object describes the settings in force, not those asked for, and the caller
        // has to release it.
        json_t* inForce = ModbusVAPP_Configure(g_ModbusVAPP, config);
        std::string log = out.Stop();
        jansson_decref(config);
        ASSERT_NE(inForce, nullptr);
        std::string expected = c.taken ? c.path : before;
        EXPECT_STREQ(g_ModbusVAPP->daemonPath, expected.c_str()) << c.path;
        EXPECT_STREQ(JSON_getString(inForce, "daemon_path", "", nullptr), expected.c_str());
        EXPECT_NE(log.find("ModbusVAPP: Configure daemon_path=" + expected), std::string::npos);
        if (!c.taken) {
            EXPECT_NE(log.find("daemon_path refused"), std::string::npos) << c.path;
        }
        jansson_decref(inForce);
    }
}

TEST_F(ModbusVAPPTest, DisableAndEnableReleaseAndReloadTheDevices)
{
    json_t* update = jansson_object();
    jansson_object_set_new(update, "daemon_path", jansson_string(engine.c_str()));
    CaptureStdout out;
    EXPECT_EQ(App_UpdateConfig(app, update), 0);
    jansson_decref(update);
    // Set before the app starts, so the script is in place when the device's engine comes up.
    fakeengine::Script("listen;accept;recv");
    Turn();
    ASSERT_EQ(app->started, 1);
    ASSERT_NE(g_ModbusMasterRegistry, nullptr);
    EXPECT_EQ(CountModels("MBS"), 1);
    json_t* doc = jsontext::Parse(R"J({"name": "Meter", "model": "MBS", "data": {"type": "master",
        "tcp_host": "127.0.0.1", "tcp_port": 15030, "points": [{"name": "V", "type": 2, "direction": 1}]}})J");
    VirtualDevice* device = nullptr;
    ASSERT_EQ(VirtualManager_CreateDevice("MBS", doc, &device), 0);
    jansson_decref(doc);
    // The id and, below, the pid are copied out because the device and its line are released when
    // the app stops.
    std::string id = device->id.text;
    ModbusMaster* line = g_ModbusMasterRegistry->masters[0];
    ASSERT_TRUE(fakeengine::BringUp(&line->daemon));
    int pid = line->daemon.pid;
    Turn(); // work pass over the device

    EXPECT_EQ(App_Disable(app), 0);
    Turn();
    EXPECT_EQ(app->started, 0);
    EXPECT_EQ(g_ModbusMasterRegistry, nullptr);
    EXPECT_EQ(VirtualManager_GetModel("MBS"), nullptr);
    VirtualDevice* gone = nullptr;
    // Here 1 means that no device has this id; the lookup after the reload expects 0.
    EXPECT_EQ(VirtualManager_GetDeviceByID(id.c_str(), &gone), 1);
    // State 0 means there is no such process any more, not even a zombie.
    EXPECT_EQ(fakeengine::ProcessState(pid), 0) << "the engine was stopped and collected";
    // The file must survive, because the device is loaded from it when the app is enabled again.
    EXPECT_EQ(access(("virtual/" + id + ".MBS").c_str(), F_OK), 0) << "the device file stays";
    EXPECT_EQ(access("tmp/modbus_master_127.0.0.1_15030.sock", F_OK), -1) << "no socket file left";

    EXPECT_EQ(App_Enable(app), 0);
    Turn();
    EXPECT_EQ(app->started, 1);
    EXPECT_EQ(CountModels("MBS"), 1);
    // Devices of a returning model are loaded after a delay, so the test clock has to move past it
    // before the scheduler runs.
    Advance(VIRTUALMANAGER_MODEL_LOAD_MS);
    RunScheduler();
    // The device and line are fetched afresh; the earlier pointers belong to released objects.
    VirtualDevice* again = nullptr;
    ASSERT_EQ(VirtualManager_GetDeviceByID(id.c_str(), &again), 0);
    ASSERT_NE(again->handle, nullptr);
    EXPECT_EQ(((ModbusMasterDevice*)again->handle)->kind, ModbusDeviceKind_Master);
    ASSERT_NE(g_ModbusMasterRegistry, nullptr);
    EXPECT_EQ(g_ModbusMasterRegistry->count, 1);
    ModbusMaster* line2 = g_ModbusMasterRegistry->masters[0];
    ASSERT_TRUE(fakeengine::BringUp(&line2->daemon));
    // The reloaded device has to be attached to its line once, not added beside a leftover from
    // before.
    EXPECT_EQ(line2->slaveCount, 1);
    std::string log = out.Stop();
    EXPECT_NE(log.find("ModbusVAPP: Stopping"), std::string::npos);
    EXPECT_NE(log.find("ModbusVAPP: Stopped"), std::string::npos);
    EXPECT_NE(log.find("ModbusVAPP: Starting (daemon_path=" + engine + ")"), std::string::npos);
}

// The record's kind decides what is released, even after "data" changed.
TEST_F(ModbusVAPPTest, DestroyUsesTheKindTheRecordWasMadeAs)
{
    CaptureStdout out;
    ASSERT_EQ(App_Start(app), 0);
    fakeengine::Script("pause");
    json_t* doc = jsontext::Parse(R"J({"name": "S", "model": "MBS", "data": {"type": "slave",
        "tcp_bind": "127.0.0.1", "tcp_port": 15031, "points": []}})J");
    VirtualDevice* device = nullptr;
    ASSERT_EQ(VirtualManager_CreateDevice("MBS", doc, &device), 0);
    jansson_decref(doc);
    ModbusVAPP_Work(g_ModbusVAPP, Now());
    // This is a borrowed reference into the device's own document, so the change below is seen by
    // the destroy call and nothing is released here.
    json_t* data = jansson_object_get(device->document, "data");
    // The document now says master while the record was built as a slave; going by the document
    // would treat the record as the wrong type.
    jansson_object_set_new(data, "type", jansson_string("master"));
    EXPECT_EQ(MBS_Destroy(nullptr, device->id.text), 0);
    EXPECT_EQ(device->handle, nullptr);
    // An unknown id is answered with -1 and a log line.
    EXPECT_EQ(MBS_Destroy(nullptr, "00000000-0000-0000-0000-000000000001"), -1);
    std::string log = out.Stop();
    EXPECT_NE(log.find("MBS_Destroy: Device 00000000-0000-0000-0000-000000000001 not found"), std::string::npos);
}

} // namespace
