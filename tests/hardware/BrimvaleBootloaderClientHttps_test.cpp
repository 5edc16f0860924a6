// ctest-labels: native
// The board updater disposed in the middle of its work, with the real HTTPS
// client against tools/HttpPeer on 127.0.0.1 (a CA and a "localhost"
// certificate made at test time): mid-download, with its temporary file in
// "HW" and the rest of the answer still to come, and mid-programming. No
// callback reaches the freed client (the sanitizers would see it), no
// temporary file stays, and everything it allocated is freed.
#include "hardware/BrimvaleBootloaderClient.h"

#include "HttpPeer.h"
#include "OfwImage.h"
#include "com/ComMessage.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "foundation/LeakTracker.h"
#include "net/SimpleHTTPClient.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/Processes.h"
#include "support/TempFolder.h"
#include "support/TestCerts.h"
#include "support/TextFile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The balance of tracked allocations: calls to allocate less calls to free. Only the difference
// between two readings means something, as the process may already hold blocks when a test begins.
int64_t Outstanding()
{
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    return (int64_t)c->totalAllocCalls - (int64_t)c->totalFreeCalls;
}

// Lists a folder's entries without "." and "..", but with hidden files such as ".x". A folder that
// cannot be opened gives an empty list, just as an empty one does.
std::vector<std::string> Names(const char* folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Plays the board by hand: Board() hands the client a message as if it had come over the link,
// Next() takes what the client wants to send. The certificates are shared by the suite, while the
// folder, the clock setting and the client belong to one test.
class UpdaterHttps : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = procs::MakeTempDir();
        // A failure is only noted here; the SetUp of each test then reports it.
        ready_ = !dir_.empty() && certs_.Make(dir_);
    }
    static void TearDownTestSuite() { procs::RemoveTree(dir_); }
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(ready_);
        // This clock moves only when a test adds to it, so the client's time-outs cannot run out
        // by themselves. The waits for the peer use procs::NowMS instead.
        FakeClock::monoMS = 1000000;
        FakeClock::Install();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        // Written before Endpoints_Load, so that the CA which signed the peer's certificate is the
        // one in force when the client connects.
        textfile::Write("endpoints.json", "{\"cabundle\": \"" + certs_.caCert + "\"}");
        CaptureStdout quiet;
        ASSERT_EQ(Endpoints_Load(nullptr), 0);
        BrimvaleBootloader_HWInfo_Clear(&info_);
        info_.mode = 2;
        info_.modelId = 3;
        snprintf(info_.modelName, sizeof info_.modelName, "%s", "VCIO");
        snprintf(info_.fwRelease, sizeof info_.fwRelease, "%s", "develop");
        info_.fwVersion = 6;
        info_.fwTarget = 7;   // an exact version: no list is asked
    }
    void TearDown() override
    {
        CaptureStdout quiet;
        // A test that disposed the client itself has set client_ to null, so it is not freed
        // twice. The client goes before the HTTP clients and the worker that it runs on.
        BrimvaleBootloaderClient_Dispose(client_);
        SimpleHTTPClient_DisposeAll();
        StateMachineWorker_Dispose();
        FakeClock::Remove();
        Endpoints_Reset();
    }
    void Make(uint16_t port)
    {
        std::string base = "https://localhost:" + std::to_string(port) + "/VornController/firmware2";
        ASSERT_EQ(BrimvaleBootloaderClient_Initialize("HW", base.c_str(), nullptr, nullptr, &info_, &client_), 0);
    }
    void Board(const char* method, const std::vector<uint8_t>& body = {})
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
        ComMessage_SetMethodString(&m, method);
        ComValue_SetString(&m.function, "BRV-BTL", 0);
        if (!body.empty())
            Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        BrimvaleBootloaderClient_MessageReceived(client_, &m, FakeClock::monoMS);
        // The message stays the test's own; left undisposed, its body would upset the balance that
        // Outstanding() reads.
        ComMessage_Dispose(&m);
    }
    std::string Next()
    {
        ComMessage m;
        ComMessage_Clear(&m);
        // The body is lent this stack buffer, so there is nothing to dispose afterwards. An empty
        // result means that the client had nothing to send.
        uint8_t storage[500];
        Buffer_Set(&m.body, storage, sizeof storage);
        if (BrimvaleBootloaderClient_NextMessage(client_, &m, FakeClock::monoMS) != 1)
            return "";
        return m.method.data.string;
    }
    // The board's heartbeat in its firmware: version 6, target 7, "develop".
    void Heartbeat()
    {
        // Numbers go most significant byte first: 0, 0, 0, 7 is the target 7. Each text ends in a
        // zero byte, which the loop over the string does not supply, hence the extra push_back.
        std::vector<uint8_t> b = {1, 2, 3, 'V', 'C', 'I', 'O', 0, 1, 0, 0, 0, 0, 6, 0, 0, 0, 7};
        for (char c : std::string("develop"))
            b.push_back((uint8_t)c);
        b.push_back(0);
        Board("Heartbeat", b);
    }
    int State() const { return client_->state; }

    static inline std::string dir_;
    static inline TestCerts certs_;
    static inline bool ready_ = false;
    TempFolder folder_;
    BrimvaleBootloader_HWInfo info_{};
    BrimvaleBootloaderClient* client_ = nullptr;
};

TEST_F(UpdaterHttps, DisposedMidDownloadNoCallbackNoFileNothingAllocated)
{
    OfwImage image = OfwImage::Sample(60000);
    std::vector<uint8_t> bytes = image.Build();
    std::string body(bytes.begin(), bytes.end());
    // Read before Make, so that all the client allocates from here on is counted.
    const int64_t before = Outstanding();
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
    // Part of the body at once, the rest a little later.
    peer.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                        body.substr(0, 20000),
                    0},
                   {body.substr(20000), 300}};
    CaptureStdout out;
    Make(peer.port());
    // The heartbeat shows version 6 with target 7, which gives the updater its reason to start.
    // The four turns are a bound: an updater that gets stuck fails the assertion below and does
    // not hang the test.
    Heartbeat();
    for (int i = 0; i < 4 && State() != BrimvaleBootloaderClient_State_DownloadingFirmware; i++)
        BrimvaleBootloaderClient_Work(client_, FakeClock::monoMS);
    ASSERT_EQ(State(), BrimvaleBootloaderClient_State_DownloadingFirmware) << out.Stop();
    // Peer and client share this thread, so each turn must step both. Content-Length announces the
    // whole body but only 20000 bytes come at first, which leaves the ".part" file in place long
    // enough to be seen.
    bool partial = false;
    for (uint64_t end = procs::NowMS() + 5000; procs::NowMS() < end && !partial; usleep(100)) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
        for (const std::string& n : Names("HW"))
            partial = partial || n.find(".part") != std::string::npos;
    }
    ASSERT_TRUE(partial) << out.Stop();
    EXPECT_TRUE(peer.Step()) << "the answer is not whole yet";

    BrimvaleBootloaderClient_Dispose(client_);
    client_ = nullptr;
    // The rest of the answer arrives; nothing reads it.
    for (uint64_t end = procs::NowMS() + 600; procs::NowMS() < end; usleep(200)) {
        // Both ends keep running for 600 ms, past the second piece's delay of 300, so a callback
        // still registered would get its chance to fire.
        peer.Step();
        StateMachineWorker_Work(nullptr);
    }
    std::string log = out.Stop();
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    peer.Stop();
    // The message is evaluated only on failure, when the list has a first element.
    EXPECT_TRUE(Names("HW").empty()) << Names("HW")[0];
    // Neither ending may show in the log: a disposed download has not succeeded, and it reports no
    // error either.
    EXPECT_EQ(log.find("Firmware downloaded!"), std::string::npos);
    EXPECT_EQ(log.find("SimpleHTTPClient_Event_Error"), std::string::npos);
    EXPECT_EQ(Outstanding(), before) << log;
}

TEST_F(UpdaterHttps, DisposedMidProgrammingNothingAllocatedAndOnlyTheImageKept)
{
    CaptureStdout out;
    const int64_t before = Outstanding();
    Make(9);   // nothing is asked: the checked image is in "HW"
    OfwImage image = OfwImage::Sample(3000);
    image.release = "develop";
    std::vector<uint8_t> bytes = image.Build();
    // Must be in place before the heartbeat sets the updater looking. The name carries the release
    // and target of that heartbeat, "develop" and 7.
    textfile::Write("HW/VCIO_v3_stable_develop_7.ofw", std::string(bytes.begin(), bytes.end()));
    Heartbeat();
    for (int i = 0; i < 4 && State() != BrimvaleBootloaderClient_State_Erase; i++)
        BrimvaleBootloaderClient_Work(client_, FakeClock::monoMS);
    ASSERT_EQ(State(), BrimvaleBootloaderClient_State_Erase) << out.Stop();
    EXPECT_EQ(Next(), "Erase");
    Board("Erased");
    int lines = 0;
    // Each "Program" is answered at once with "Programmed", which lets the next line go out. A
    // turn without a message only moves the clock on by 10 ms, and 20 turns are the limit for
    // three lines.
    for (int step = 0; step < 20 && lines < 3; step++) {
        BrimvaleBootloaderClient_Work(client_, FakeClock::monoMS);
        if (Next() == "Program") {
            lines++;
            Board("Programmed");
        }
        FakeClock::monoMS += 10;
    }
    ASSERT_EQ(lines, 3);
    // The fourth line is taken but left unanswered, so the disposal finds the client waiting for
    // the board.
    BrimvaleBootloaderClient_Work(client_, FakeClock::monoMS);
    ASSERT_EQ(Next(), "Program");
    ASSERT_EQ(State(), BrimvaleBootloaderClient_State_Programing);
    BrimvaleBootloaderClient_Dispose(client_);
    client_ = nullptr;
    for (int i = 0; i < 10; i++)
        StateMachineWorker_Work(nullptr);
    std::string log = out.Stop();
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    std::vector<std::string> names = Names("HW");
    // An assertion that stops the test, since names[0] is read next.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "VCIO_v3_stable_develop_7.ofw");
    EXPECT_EQ(Outstanding(), before) << log;
}

} // namespace
