// ctest-labels: native
// The libcurl pump against the project's own HTTP(S) peer on 127.0.0.1,
// stepped by the worker loop; certificates made at test time.
#include "net/CurlGlobal.h"

#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "HttpPeer.h"
#include "support/CaptureStdout.h"
#include "support/Processes.h"
#include "support/TestCerts.h"
#include "support/TextFile.h"

#include <chrono>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Steady time, so a change of the system clock can't stretch or cut a wait.
uint64_t NowMS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One transfer and what its callback has seen. Its address goes to libcurl and to the pump, so it
// must stay in place until the entry is disposed. A result of -1 means no completion has been
// reported.
struct Transfer {
    CurlGlobal_Handle* entry = nullptr;
    std::string body;
    int completions = 0;
    int timeouts = 0;
    int result = -1;
    int onTimeout = 0; // 1 stop, 2 dispose, from inside the callback
    bool disposeOnDone = false;
};

// libcurl may deliver a body in several calls, hence the append. Returning any other number than
// the bytes offered would make libcurl abort the transfer with a write error.
size_t Collect(char* data, size_t size, size_t n, void* user)
{
    ((Transfer*)user)->body.append(data, size * n);
    return size * n;
}

// The pump calls this both for time-outs and for completion. A time-out returns early and leaves
// result alone. With onTimeout at 0 it only counts, which lets a test watch the pump report again.
void OnTransfer(void* user, int timedOut)
{
    Transfer* t = (Transfer*)user;
    if (timedOut) {
        t->timeouts++;
        if (t->onTimeout == 1) {
            CurlGlobal_StopHandle(t->entry);
        } else if (t->onTimeout == 2) {
            CurlGlobal_DisposeHandle(t->entry);
            // Cleared after the disposal so that the test can tell it no longer has an entry to
            // free.
            t->entry = nullptr;
        }
        return;
    }
    t->completions++;
    // Copied before the disposal below, after which the entry must not be read.
    t->result = t->entry->result;
    if (t->disposeOnDone) {
        CurlGlobal_DisposeHandle(t->entry);
        t->entry = nullptr;
    }
}

bool IsSuspended(const StateMachineWorkerTask* task)
{
    return task->suspendedUntil != 0;
}

class Pump : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = procs::MakeTempDir();
        // Make is skipped when there is no folder. The flag carries either failure to SetUp, which
        // then fails each test.
        ready_ = !dir_.empty() && certs_.Make(dir_);
    }
    static void TearDownTestSuite() { procs::RemoveTree(dir_); }
    void SetUp() override
    {
        ASSERT_TRUE(ready_);
        // The worker comes up first because the pump's task runs in it, and TearDown goes in the
        // opposite order. The CA is loaded before the pump starts.
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        UseCA(certs_.caCert);
        ASSERT_EQ(CurlGlobal_Initialize(), 0);
    }
    void TearDown() override
    {
        CurlGlobal_Dispose();
        StateMachineWorker_Dispose();
        Endpoints_Reset();
    }
    // Writes endpoints.json and loads it. A test may call this again while the pump is up, and
    // transfers started afterwards are expected to use the new CA.
    void UseCA(const std::string& ca)
    {
        textfile::Write("endpoints.json", "{\"cabundle\": \"" + ca + "\"}");
        CaptureStdout quiet;
        ASSERT_EQ(Endpoints_Load(nullptr), 0);
    }
    void Start(Transfer* t, const std::string& url, uint64_t timeoutMs = 5000)
    {
        t->entry = CurlGlobal_NewHandle();
        ASSERT_NE(t->entry, nullptr);
        // libcurl copies the URL string, so the caller's temporary may go away once this returns.
        curl_easy_setopt((CURL*)t->entry->handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt((CURL*)t->entry->handle, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt((CURL*)t->entry->handle, CURLOPT_WRITEDATA, t);
        ASSERT_EQ(CurlGlobal_StartHandle(t->entry, timeoutMs, OnTransfer, t), 0);
    }
    // Steps peers and worker until done() or ms pass; the longest step.
    template <typename Done>
    uint64_t Run(std::initializer_list<HttpPeer*> peers, Done done, uint64_t ms = 5000)
    {
        uint64_t end = NowMS() + ms;
        uint64_t longest = 0;
        while (!done() && NowMS() < end) {
            for (HttpPeer* p : peers)
                p->Step();
            // Only the worker's pass is timed. The peers' steps and the sleep stay out of the
            // figure, so a large value means that the pass itself blocked.
            uint64_t before = NowMS();
            StateMachineWorker_Work(nullptr);
            longest = std::max(longest, NowMS() - before);
            usleep(100);
        }
        return longest;
    }
    static inline std::string dir_;
    static inline TestCerts certs_;
    static inline bool ready_ = false;
};

TEST_F(Pump, SuspendsAfterAnEmptyPass)
{
    ASSERT_NE(g_CurlGlobal.task, nullptr);
    EXPECT_FALSE(IsSuspended(g_CurlGlobal.task));
    // A new pump starts awake. With no transfers, three passes must be enough to put it to sleep.
    for (int i = 0; i < 3; i++)
        StateMachineWorker_Work(nullptr);
    EXPECT_TRUE(IsSuspended(g_CurlGlobal.task));
    EXPECT_STREQ(g_CurlGlobal.task->name.text, "CurlGlobal");
}

// The program starts other programs: none may inherit the pump's
// descriptors, nor those of a running transfer.
TEST_F(Pump, DescriptorsAreClosedOnExec)
{
    // SetUp has already started the pump. It is taken down so that the list of open descriptors is
    // made without it, and its own then show up as new ones.
    CurlGlobal_Dispose();
    std::vector<bool> before(1024);
    for (int fd = 3; fd < 1024; fd++)
        before[fd] = fcntl(fd, F_GETFD) >= 0;
    ASSERT_EQ(CurlGlobal_Initialize(), 0);
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    // The silent peer keeps the connection open, so the transfer still holds its socket while the
    // descriptors are looked at.
    peer.end = HttpPeer::Silent;
    Transfer t;
    Start(&t, "http://127.0.0.1:" + std::to_string(peer.port()) + "/held");
    Run({&peer}, [&] { return peer.accepted > 0; });
    ASSERT_EQ(peer.accepted, 1);
    for (int fd = 3; fd < 1024; fd++) {
        int flags = fcntl(fd, F_GETFD);
        // Only numbers that were free before are checked, and these include the peer's sockets as
        // well as the pump's. What the test runner had open already doesn't count.
        if (flags >= 0 && !before[fd]) {
            char link[256] = {};
            ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
            (void)n;
            EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " " << link;
        }
    }
    CurlGlobal_DisposeHandle(t.entry);
}

TEST_F(Pump, GetsOverHttpAndHttpsAndReportsAForeignCA)
{
    struct Case {
        const char* name;
        bool tls;
        bool foreign;
        int result;
    };
    const Case cases[] = {
        {"http", false, false, CURLE_OK},
        {"https", true, false, CURLE_OK},
        {"https, foreign CA", true, true, CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloaded for each case and before Start, because the third case needs a CA that didn't
        // sign the peer's certificate.
        UseCA(c.foreign ? certs_.otherCaCert : certs_.caCert);
        HttpPeer peer;
        ASSERT_TRUE(c.tls ? peer.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()) : peer.Start());
        peer.ServeBody("pumped body", false);
        Transfer t;
        // https goes by name because libcurl compares the host in the URL with the certificate.
        Start(&t, std::string(c.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(peer.port()) + "/f");
        uint64_t longest = Run({&peer}, [&] { return t.completions > 0; });
        ASSERT_EQ(t.completions, 1);
        EXPECT_EQ(t.result, c.result) << curl_easy_strerror((CURLcode)t.result);
        if (c.result == CURLE_OK) {
            EXPECT_EQ(t.body, "pumped body");
        }
        EXPECT_LT(longest, 50u) << "a pass never waits";
        CurlGlobal_DisposeHandle(t.entry);
        // The condition is never true, so this runs the worker for the full 20 ms and gives the
        // pump passes in which to go back to sleep.
        Run({}, [] { return false; }, 20);
        EXPECT_TRUE(IsSuspended(g_CurlGlobal.task));
    }
}

TEST_F(Pump, ASilentPeerTimesOutOnEveryPassUntilStopped)
{
    for (int how : {1, 2}) {
        SCOPED_TRACE(how == 1 ? "stopped in the callback" : "disposed in the callback");
        HttpPeer peer;
        ASSERT_TRUE(peer.Start());
        peer.pieces = {};
        peer.end = HttpPeer::Silent;
        Transfer t;
        Start(&t, "http://127.0.0.1:" + std::to_string(peer.port()) + "/silent", 200);
        // The callback takes no action at first. The deadline stays passed, and each further pass
        // must report it again.
        t.onTimeout = 0;
        Run({&peer}, [&] { return t.timeouts >= 3; });
        EXPECT_GE(t.timeouts, 3) << "again on every pass";
        EXPECT_EQ(t.completions, 0);
        t.onTimeout = how;
        // The next time-out makes the callback act. With 3 counted so far the total must become 4
        // and stay there through the extra 50 ms.
        int before = t.timeouts;
        Run({&peer}, [&] { return t.timeouts > before; });
        Run({&peer}, [] { return false; }, 50);
        EXPECT_EQ(t.timeouts, before + 1);
        EXPECT_EQ(g_CurlGlobal.handles.count, 0);
        // A stopped entry is out of the pump's list but still has to be disposed here. One
        // disposed in the callback has left a null pointer.
        if (t.entry != nullptr)
            CurlGlobal_DisposeHandle(t.entry);
    }
}

TEST_F(Pump, TwoDoneTogetherAreBothReported)
{
    HttpPeer a;
    HttpPeer b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    a.ServeBody("first", false);
    b.ServeBody("second", false);
    Transfer ta;
    Transfer tb;
    ta.disposeOnDone = true; // freed from its own callback
    tb.disposeOnDone = true;
    Start(&ta, "http://127.0.0.1:" + std::to_string(a.port()) + "/a");
    Start(&tb, "http://127.0.0.1:" + std::to_string(b.port()) + "/b");
    // Both peers answer before the pump looks at either.
    Run({&a, &b}, [&] { return ta.completions + tb.completions == 2; });
    EXPECT_EQ(ta.completions, 1);
    EXPECT_EQ(tb.completions, 1);
    EXPECT_EQ(ta.body, "first");
    EXPECT_EQ(tb.body, "second");
    EXPECT_EQ(g_CurlGlobal.handles.count, 0);
}

// Shut-down with a transfer still open must free the entry itself. From then on t.entry dangles,
// so this test doesn't dispose it.
TEST_F(Pump, DisposeFreesTransfersLeft)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start());
    peer.end = HttpPeer::Silent;
    Transfer t;
    Start(&t, "http://127.0.0.1:" + std::to_string(peer.port()) + "/left");
    Run({&peer}, [] { return false; }, 30);
    CaptureStdout out;
    CurlGlobal_Dispose();
    EXPECT_NE(out.Stop().find("CurlGlobal: 1 transfers left at shut-down, freed"), std::string::npos);
    ASSERT_EQ(CurlGlobal_Initialize(), 0); // for TearDown
}

} // namespace
