// ctest-labels: native
// The App "Hardware" in-process: registry, point database and a cloud link
// (to a loopback port nothing listens on; no byte leaves the machine), the
// master's task stepped at the fake now.
#include "hardware/HardwareVAPP.h"

#include "apps/Apps.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudClientNetwork.h"
#include "core/Endpoints.h"
#include "core/VornCore.h"
#include "foundation/LeakTracker.h"
#include "hardware/Hardware.h"
#include "support/CaptureStdout.h"
#include "support/TextFile.h"
#include "support/VirtualFixture.h"
#include "wcom/BridgeHandler.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included. The
// surplus is the same in each call, which makes the result good for comparing two moments but not
// as an absolute number.
int Descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// Blocks allocated and not yet freed, counted in calls and not in bytes.
int32_t Outstanding()
{
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    return (int32_t)(c->totalAllocCalls - c->totalFreeCalls);
}

// Brings up the registry and the cloud link's globals, but no App: a test calls Register and then
// starts it through Apps_Work or HardwareVAPP_Start. After that, Cycles steps the master by hand,
// while WorkerPass and the inherited RunScheduler let deferred frees happen.
class HardwareVAPPTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        uint8_t mac[6] = {0x02, 0x00, 0x00, 0x0b, 0x0a, 0x0e};
        // The identity must exist before the cloud client is set up, because the client's address
        // is made from it below.
        VornCore_MakeIdentity(mac, &g_VornCore.id, g_VornCore.idText);
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
        ComValue address, network;
        ComValue_Clear(&address);
        ComValue_Clear(&network);
        ComID_ToComValue(&g_VornCore.id, &address);
        ComValue_Parse("UUID(3f2a4be0-9c1d-4e61-8f5e-6b3f8a1c2d4e)", &network);
        ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 9, &address), 0);
        ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&network), 0);
        // The link itself stays idle: only its network and sessions are used.
        StateMachineWorker_DeleteTask(g_CloudClient->task);
        // Cleared so that nothing reaches the deleted task through g_CloudClient. The worker frees
        // the task itself in the pass that follows.
        g_CloudClient->task = nullptr;
        WorkerPass();
    }
    void WorkerPass()
    {
        uint64_t now = Now();
        StateMachineWorker_Work(&now);
    }
    void TearDown() override
    {
        // The App goes first, while the cloud network that holds its session and the registry that
        // lists it still exist. Endpoints_Reset keeps a "board" path set by one test out of the
        // next.
        HardwareVAPP_Dispose();
        CloudClient_DisposeGlobal();
        Apps_DisposeGlobal();
        Endpoints_Reset();
        VirtualFixture::TearDown();
    }
    void Register()
    {
        ASSERT_EQ(HardwareVAPP_Initialize(), 0);
        // A repeated call reports 1, already registered, and leaves the first registration in
        // place.
        EXPECT_EQ(HardwareVAPP_Initialize(), 1);
        EXPECT_STREQ(g_HardwareVAPP->app->name, "Hardware");
        EXPECT_STREQ(g_HardwareVAPP->app->id.text, HARDWAREVAPP_ID);
        EXPECT_STREQ(g_HardwareVAPP->app->icon, "5807222");
    }
    // Moves the clock before each master step, so 8000 ms at the default step makes 800 calls. A
    // time that is no multiple of the step is rounded up: 25 ms by 10 runs to 30.
    void Cycles(uint64_t ms, uint64_t step = 10)
    {
        for (uint64_t t = 0; t < ms; t += step) {
            Advance(step);
            HardwareMaster_Work(&g_HardwareVAPP->master, Now());
        }
    }
    // -1 tells a missing cloud network apart from one without sessions.
    int Sessions() { return g_CloudNetwork != nullptr ? (int)g_CloudNetwork->sessions.count : -1; }
    void Board(const char* path)
    {
        // The path goes into the JSON unescaped, so it must hold no quotes or backslashes.
        textfile::Write("endpoints.json", std::string("{\"board\": \"") + path + "\"}");
        ASSERT_EQ(Endpoints_Load("endpoints.json"), 0);
    }
};

TEST_F(HardwareVAPPTest, BoardOffOpensNoPortAndStillWritesTheRecords)
{
    Register();
    CaptureStdout out;
    // This pass of the registry's task starts the enabled App; Cycles then does the master's work.
    Apps_Work(g_Apps->task, Now());
    Cycles(8000);
    std::string log = out.Stop();
    EXPECT_NE(log.find("Hardware: no \"board\" endpoint, the I/O board link is off"), std::string::npos);
    ASSERT_NE(g_Hardware, nullptr);
    EXPECT_LT(g_HardwareVAPP->serial.descriptor, 0) << "no port opened";
    EXPECT_EQ(log.find("does not open"), std::string::npos);
    struct stat st;
    EXPECT_EQ(stat("hardware.dat", &st), 0);
    EXPECT_EQ(stat((std::string("virtual/") + g_VornCore.idText + ".IO").c_str(), &st), 0);
    // Handles count from 0, so a negative number is the failure. Each one is closed again before
    // the next open.
    int h = HWFS_Open(&g_HardwareVAPP->fs, "device", "r");
    EXPECT_GE(h, 0);
    HWFS_Close(&g_HardwareVAPP->fs, h);
    h = HWFS_Open(&g_HardwareVAPP->fs, "/PIO", "d");
    EXPECT_GE(h, 0);
    HWFS_Close(&g_HardwareVAPP->fs, h);
    EXPECT_EQ(Sessions(), 1) << "the master's session \"Hardware\"";
}

TEST_F(HardwareVAPPTest, AMissingPortIsRetriedEverySixSecondsAndLoggedOnce)
{
    Board("/nonexistent/ttyBoard");
    Register();
    CaptureStdout out;
    Apps_Work(g_Apps->task, Now());
    Cycles(20000);
    std::string log = out.Stop();
    const std::string line = "serial port /nonexistent/ttyBoard does not open";
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    // The second search begins behind the first hit; 20 simulated seconds leave time for several
    // attempts that could have logged again.
    EXPECT_EQ(log.find(line, first + line.size()), std::string::npos) << "once per outage";
    EXPECT_NE(g_Hardware, nullptr) << "the rest runs";
}

TEST_F(HardwareVAPPTest, AnUnusableStoreLeavesTheAppWithoutAHardwareObject)
{
    // A directory under the store's name cannot be opened as a file for writing, which makes the
    // store fail without touching permissions.
    ASSERT_EQ(mkdir("hardware.dat", 0700), 0);
    Register();
    CaptureStdout out;
    Apps_Work(g_Apps->task, Now());
    Cycles(3000);
    out.Stop();
    EXPECT_EQ(g_Hardware, nullptr);
    // g_Hardware is null here: callers may search without testing it first and get null back.
    EXPECT_EQ(Hardware_SearchPeripheralByName(g_Hardware, "INT/RTC"), nullptr);
    EXPECT_EQ(HardwareVAPP_Stop(g_HardwareVAPP, 1), 0);
}

TEST_F(HardwareVAPPTest, StopAndStartTwiceWithARequestInFlightLeaveNothingBehind)
{
    Register();
    // Started and stopped by hand here: the registry's task, run for its
    // frees below, must not start it on its own.
    g_HardwareVAPP->app->enabled = 0;
    CaptureStdout out;
    // A first round makes the one-time allocations (key library, buffers).
    ASSERT_EQ(HardwareVAPP_Start(g_HardwareVAPP), 0);
    Cycles(1500);
    ASSERT_EQ(HardwareVAPP_Stop(g_HardwareVAPP, 1), 0);
    // Frees still pending from the first round must happen before the baseline is taken, or the
    // block count would include them and the comparison at the end would not hold.
    RunScheduler();
    WorkerPass();
    const int sessions = Sessions();
    const int descriptors = Descriptors();
    const int32_t blocks = Outstanding();
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(HardwareVAPP_Start(g_HardwareVAPP), 0);
        EXPECT_EQ(HardwareVAPP_Start(g_HardwareVAPP), 0) << "a second start changes nothing";
        EXPECT_EQ(Sessions(), sessions + 1);
        Cycles(1500);
        ASSERT_NE(g_Hardware, nullptr);
        // No board is configured, so nothing answers and the request is still queued when the stop
        // below comes. That is the case in which a stop has to release a pending message.
        EXPECT_GT(g_Hardware->transport.queue.count, 0) << "the \"Device\" request waits for its answer";
        ASSERT_EQ(HardwareVAPP_Stop(g_HardwareVAPP, 1), 0);
        EXPECT_EQ(g_Hardware, nullptr);
        EXPECT_EQ(Sessions(), sessions) << "stop closes the master's session";
        EXPECT_EQ(Descriptors(), descriptors) << "stop closes the store";
    }
    // Removed jobs and deleted tasks are freed by their loops' next passes.
    RunScheduler();
    WorkerPass();
    out.Stop();
    EXPECT_EQ(Outstanding(), blocks);
}

} // namespace
