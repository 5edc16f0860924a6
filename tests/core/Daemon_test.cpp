// ctest-labels: native
// The supervisor as a real process tree: tools/DaemonProbe runs Daemon_Init
// with callbacks chosen per test and a short heartbeat time-out, and records
// its events in its working folder.
#include "support/Processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// 0 asks for the default heartbeat time-out of 10000 ms: far beyond any stall
// of a loaded machine, for tests in which no worker should time out.
constexpr int kDefaultTimeout = 0;

struct Event {
    std::string kind;
    long a = 0;
    long b = 0;
};

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        procs::BecomeSubreaper();
        dir_ = procs::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
    }

    void TearDown() override
    {
        // Workers first (children of the supervisor or, once orphaned, ours),
        // then the supervisor, each only while its parent still holds it.
        for (pid_t w : Workers())
            if (supervisor_ > 0)
                procs::KillIfChildOf(w, supervisor_);
        procs::KillIfChildOf(supervisor_, getpid());
        for (pid_t w : Workers())
            procs::KillIfChildOf(w, getpid());
        procs::ReapEnded();
        procs::RemoveTree(dir_);
    }

    // Runs the probe as the starter; the starter exits at once with 0 and the
    // supervisor becomes our child.
    void Start(const char* mode, int timeoutMS, const char* extra = nullptr)
    {
        std::string tool = procs::BuildDir() + "/DaemonProbe";
        std::string timeout = std::to_string(timeoutMS);
        pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            if (chdir(dir_.c_str()) != 0)
                _exit(126);
            int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
                _exit(126);
            procs::CloseInheritedDescriptors();
            execl(tool.c_str(), "DaemonProbe", mode, timeout.c_str(), extra, (char*)nullptr);
            _exit(127);
        }
        int status = procs::WaitExit(starter, 10000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ASSERT_TRUE(procs::WaitUntil([&] { return Count("init") >= 1; }, 10000)) << Log();
        supervisor_ = (pid_t)Events("init")[0].b;
        ASSERT_EQ(procs::ParentOf(supervisor_), getpid());
    }

    std::vector<Event> Events(const std::string& kind = "")
    {
        std::vector<Event> out;
        std::istringstream in(procs::ReadFile(dir_ + "/events"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            Event ev;
            l >> ev.kind >> ev.a >> ev.b;
            if (kind.empty() || ev.kind == kind)
                out.push_back(ev);
        }
        return out;
    }
    size_t Count(const std::string& kind) { return Events(kind).size(); }
    std::vector<pid_t> Workers()
    {
        std::vector<pid_t> out;
        for (const Event& e : Events("init"))
            out.push_back((pid_t)e.a);
        return out;
    }
    bool Disposed(pid_t pid)
    {
        for (const Event& e : Events("dispose"))
            if (e.a == pid)
                return true;
        return false;
    }
    std::string Log() { return procs::ReadFile(dir_ + "/daemon.log"); }

    // Waits for the supervisor to end; gives the result Daemon_Init gave it.
    long SupervisorResult()
    {
        int status = procs::WaitExit(supervisor_, 15000);
        EXPECT_TRUE(WIFEXITED(status)) << "supervisor status " << status << "\n" << Log();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        supervisor_ = 0;
        // Buffered before the first fork, the line must reach the file once:
        // not once more when the supervisor's copy of the buffer is flushed.
        EXPECT_EQ(procs::ReadFile(dir_ + "/stdout"), "probe starting\n");
        std::vector<Event> r = Events("result");
        return r.size() == 1 ? r[0].a : -100;
    }

    std::string dir_;
    pid_t supervisor_ = 0;
};

struct SilentCase {
    const char* mode;
    bool firstDisposed; // a silent worker is killed; one that quits disposes first
};

class DaemonSilentTest : public DaemonTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(DaemonSilentTest, WorkerThatStopsKickingIsReplaced)
{
    const uint64_t started = procs::NowMS();
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().mode, 1500));
    ASSERT_TRUE(procs::WaitUntil([&] { return Count("init") >= 2; }, 10000)) << Log();
    const uint64_t replacedAfter = procs::NowMS() - started;
    std::vector<Event> inits = Events("init");
    pid_t first = (pid_t)inits[0].a, second = (pid_t)inits[1].a;
    EXPECT_NE(first, second);
    EXPECT_EQ(inits[1].b, supervisor_);
    EXPECT_GE(replacedAfter, 1400u);
    EXPECT_NE(procs::ParentOf(first), supervisor_) << "the old worker was reaped";
    EXPECT_EQ(Disposed(first), GetParam().firstDisposed);
    std::string log = Log();
    EXPECT_NE(log.find("ProbeHealth(" + std::to_string(supervisor_) + "): Child signal timeout!"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("killing pid " + std::to_string(first)), std::string::npos) << log;

    kill(supervisor_, SIGRTMIN + 1);
    EXPECT_EQ(SupervisorResult(), 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, DaemonSilentTest,
                         ::testing::Values(SilentCase{"silent", false}, SilentCase{"quits", true}),
                         [](const ::testing::TestParamInfo<SilentCase>& i) { return std::string(i.param.mode); });

TEST_F(DaemonTest, TheReplacedWorkerHookCanAskForARestart)
{
    // Workers that end at once are replaced after each time-out; the hook
    // sees each replacement and asks for the restart at the third.
    ASSERT_NO_FATAL_FAILURE(Start("quits", 500, "replaced"));
    EXPECT_EQ(SupervisorResult(), 1) << Log();
    std::vector<Event> replaced = Events("replaced");
    ASSERT_EQ(replaced.size(), 3u);
    for (size_t i = 0; i < replaced.size(); i++) {
        EXPECT_EQ(replaced[i].a, (long)i + 1);
        EXPECT_EQ(replaced[i].b, 0 + (long)Events("init")[0].b) << "called in the supervisor";
    }
    EXPECT_EQ(Count("init"), 3u) << "no fourth worker";
    EXPECT_NE(Log().find("Restarting for the replaced worker"), std::string::npos) << Log();
}

TEST_F(DaemonTest, RestartRequestFromWorkReturnsOne)
{
    ASSERT_NO_FATAL_FAILURE(Start("restart", kDefaultTimeout));
    EXPECT_EQ(SupervisorResult(), 1);
    pid_t worker = Workers()[0];
    EXPECT_TRUE(Disposed(worker));
    EXPECT_EQ(Count("init"), 1u) << "no new worker after the request";
    std::string log = Log();
    EXPECT_NE(log.find("Probe(" + std::to_string(worker) + "): Work requested restart"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Restart health requested"), std::string::npos) << log;
    EXPECT_NE(log.find("Restarting health process"), std::string::npos) << log;
}

TEST_F(DaemonTest, StopSignalEndsBothAndTermIsIgnored)
{
    ASSERT_NO_FATAL_FAILURE(Start("steady", kDefaultTimeout));
    pid_t worker = Workers()[0];
    EXPECT_EQ(procs::CommOf(supervisor_), "ProbeHealth");
    EXPECT_EQ(procs::CommOf(worker), "Probe");
    char target[256] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(worker) + "/fd/1").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");

    // An ignored signal is dropped when it is sent, so once kill() returned
    // a process that did not ignore it would already be on its way out.
    ASSERT_EQ(kill(worker, SIGTERM), 0);
    ASSERT_EQ(kill(supervisor_, SIGTERM), 0);
    ASSERT_EQ(kill(supervisor_, SIGRTMIN + 1), 0);
    EXPECT_EQ(SupervisorResult(), 2);
    EXPECT_TRUE(Disposed(worker)) << "the worker was stopped, not killed";
    std::string log = Log();
    EXPECT_NE(log.find("Stop health requested"), std::string::npos) << log;
    EXPECT_NE(log.find("shutting down pid " + std::to_string(worker)), std::string::npos) << log;
    EXPECT_EQ(log.find("did not exit gracefully"), std::string::npos) << log;
}

TEST_F(DaemonTest, WorkerThatIgnoresTheStopIsKilledAfterItsGrace)
{
    ASSERT_NO_FATAL_FAILURE(Start("stubborn", kDefaultTimeout));
    pid_t worker = Workers()[0];
    const uint64_t asked = procs::NowMS();
    ASSERT_EQ(kill(supervisor_, SIGRTMIN + 1), 0);
    EXPECT_EQ(SupervisorResult(), 2);
    EXPECT_GE(procs::NowMS() - asked, 5000u) << "five seconds of grace before the kill";
    EXPECT_FALSE(Disposed(worker));
    std::string log = Log();
    EXPECT_NE(log.find("shutting down pid " + std::to_string(worker)), std::string::npos) << log;
    EXPECT_NE(log.find("child " + std::to_string(worker) + " did not exit gracefully, sending SIGKILL"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Kill/shutdown detected! Exiting application"), std::string::npos) << log;
}

TEST_F(DaemonTest, ReplaceSignalStartsANewWorker)
{
    ASSERT_NO_FATAL_FAILURE(Start("steady", kDefaultTimeout));
    pid_t first = Workers()[0];
    ASSERT_EQ(kill(supervisor_, SIGRTMIN + 2), 0);
    ASSERT_TRUE(procs::WaitUntil([&] { return Count("init") >= 2; }, 5000)) << Log();
    EXPECT_NE(Workers()[1], first);
    EXPECT_NE(procs::ParentOf(first), supervisor_);
    EXPECT_NE(Log().find("Stop thread requested"), std::string::npos);
    kill(supervisor_, SIGRTMIN + 1);
    EXPECT_EQ(SupervisorResult(), 2);
}

TEST_F(DaemonTest, WorkerStopsWhenItsSupervisorIsGone)
{
    ASSERT_NO_FATAL_FAILURE(Start("steady", kDefaultTimeout));
    pid_t worker = Workers()[0];
    ASSERT_EQ(kill(supervisor_, SIGKILL), 0);
    int status = procs::WaitExit(supervisor_, 5000);
    ASSERT_TRUE(WIFSIGNALED(status));
    supervisor_ = 0;
    // Orphaned, the worker is now our child; it must neither signal the
    // supervisor's old pid nor go on unsupervised.
    ASSERT_TRUE(procs::WaitUntil([&] { return procs::ParentOf(worker) == getpid(); }, 5000));
    status = procs::WaitExit(worker, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(Disposed(worker));
    EXPECT_NE(Log().find("is gone, stopping"), std::string::npos) << Log();
}

} // namespace
