// ctest-labels: native
// The default-route interface and its MAC address, and the program itself:
// in the foreground on a pseudo-terminal, and in daemon mode restarting
// itself, each in a temporary working folder.
#include "core/VornController.h"
#include "core/VornCore.h"
#include "support/Processes.h"

#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <fstream>
#include <sys/stat.h>
#include <termios.h>
#include <string>
#include <vector>

namespace {

class RouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = procs::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { procs::RemoveTree(dir_); }
    std::string Write(const std::string& text)
    {
        std::string path = dir_ + "/route";
        FILE* f = fopen(path.c_str(), "we");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
    std::string dir_;
};

const char* const kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(RouteTest, FirstRouteToDestinationZero)
{
    struct Case {
        const char* what;
        std::string body; // after the header line
        int result;
        const char* name;
    };
    const std::string longName = "abcdefghijklmno0"; // 16 characters
    const Case cases[] = {
        {"default route after a subnet route",
         "eth1\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
         "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         0, "eth0"},
        {"the first of two default routes",
         "wwan0\t00000000\t01000A0A\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
         "br-lan\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         0, "wwan0"},
        {"no default route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, ""},
        {"empty table", "", -1, ""},
        {"lines that do not parse are skipped",
         "\n"
         "garbage\n"
         "eth9\tzz\n"
         "eth2 00000000\n",
         0, "eth2"},
        {"a 15-character name", "abcdefghijklmno\t00000000\t0\n", 0, "abcdefghijklmno"},
        // Its 16th character must not be read as the destination.
        {"a longer name is no interface", longName + "\t00000001\t0\n", -1, ""},
        {"a longer name before the real one", longName + " 1\neth3\t00000000\n", 0, "eth3"},
        // The read buffer ends right before "eth5": what follows is still
        // the same line.
        {"an overlong line is one line",
         "eth4\t00000001\t" + std::string(241, 'x') + "eth5\t00000000\n" + "eth6\t00000000\n", 0, "eth6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Write(kHeader + c.body);
        char name[16] = "unchanged";
        EXPECT_EQ(VornController_DefaultRouteInterface(path.c_str(), name), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(name, c.name);
        }
    }
    char name[16];
    std::string headerOnlyZero = Write("eth7 00000000\n");
    EXPECT_EQ(VornController_DefaultRouteInterface(headerOnlyZero.c_str(), name), -1) << "the first line is the header";
    EXPECT_EQ(VornController_DefaultRouteInterface((dir_ + "/missing").c_str(), name), -1);
}

TEST(MacAddressTest, OfAnInterface)
{
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(get_mac_address("lo", mac), 0);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(get_mac_address("vorn-none0", mac), -1);
    // A name beyond the kernel's 15 characters is cut, never overflows.
    EXPECT_EQ(get_mac_address("lo-and-a-very-long-interface-name", mac), -1);
}

bool HostHasDefaultRoute()
{
    uint8_t mac[6];
    return get_mac_default_route(mac) == 0;
}

std::string Program() { return procs::BuildDir() + "/VornController"; }

// The program on a pseudo-terminal, as a user at a console sees it.
class ForegroundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = procs::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        BeforeStart();
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        std::string slave = ptsname(master_);
        std::string program = Program();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setsid();
            int fd = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
            if (fd < 0 || chdir(dir_.c_str()) != 0)
                _exit(126);
            // Line ends exactly as written: no "\n" to "\r\n" mapping.
            termios t;
            tcgetattr(fd, &t);
            t.c_oflag &= ~(tcflag_t)OPOST;
            tcsetattr(fd, TCSANOW, &t);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            procs::CloseInheritedDescriptors();
            setenv("TERM", "xterm", 1);
            execl(program.c_str(), "VornController", (char*)nullptr);
            _exit(127);
        }
    }
    void TearDown() override
    {
        procs::KillIfChildOf(pid_, getpid());
        if (master_ >= 0)
            close(master_);
        procs::RemoveTree(dir_);
    }
    // Reads until text appears (true) or the time is up or the terminal
    // closed (false).
    bool ReadUntil(const std::string& text, int ms = 20000)
    {
        uint64_t end = procs::NowMS() + (uint64_t)ms;
        while (out_.find(text, from_) == std::string::npos) {
            if (!ReadSome(end))
                return false;
        }
        from_ = out_.find(text, from_) + text.size();
        return true;
    }
    bool ReadSome(uint64_t end)
    {
        uint64_t now = procs::NowMS();
        if (now >= end)
            return false;
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, (int)(end - now)) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            return false; // EIO once the program closed the terminal
        out_.append(buf, (size_t)n);
        return true;
    }
    // Files a test puts in the working folder before the program starts.
    virtual void BeforeStart() {}
    void Key(char c) { ASSERT_EQ(write(master_, &c, 1), 1); }
    int Exit()
    {
        int status = procs::WaitExit(pid_, 10000);
        if (status != -1)
            pid_ = 0;
        return status;
    }

    std::string dir_;
    int master_ = -1;
    pid_t pid_ = 0;
    std::string out_;
    size_t from_ = 0;
};

bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(ForegroundTest, KeysAndQuit)
{
    if (!HostHasDefaultRoute()) {
        // Without an address the program must not start at all.
        ASSERT_TRUE(ReadUntil("Failed to get MAC from default route interface.\r\n")) << out_;
        int status = Exit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        GTEST_SKIP() << "this host has no default route";
    }
    ASSERT_TRUE(ReadUntil("VornController_Init\r\n")) << out_;

    // Every descriptor the program holds beyond the standard three is
    // closed on exec: it executes itself and other programs.
    DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd <= 2)
            continue;
        std::string info = procs::ReadFile("/proc/" + std::to_string(pid_) + "/fdinfo/" + e->d_name);
        unsigned long flags = 0;
        size_t at = info.find("flags:");
        // The loop opens files and folders for a moment (the log, the point
        // database's folder listing): one closed since the listing is gone.
        if (info.empty())
            continue;
        ASSERT_NE(at, std::string::npos);
        flags = strtoul(info.c_str() + at + 6, nullptr, 8);
        EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << fd << " " << info;
    }
    closedir(d);

    // The controller's start brings up the alarm manager, then the point
    // database: its folder, its task and the queue's status line once a second.
    ASSERT_TRUE(ReadUntil("Alarms_Initialize: 0\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("VirtualManager_Initialize: 0\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("VirtualManager FIFO: queued=0/256 inFlight=0/4 head=0 tail=0\n")) << out_;
    const size_t firstFifo = from_;
    ASSERT_TRUE(ReadUntil("VirtualManager FIFO: queued=0/256 inFlight=0/4 head=0 tail=0\n")) << out_;
    EXPECT_NE(from_, firstFifo);
    EXPECT_TRUE(IsFolder(dir_ + "/virtual"));

    Key('s');
    ASSERT_TRUE(ReadUntil("StateMachineWorker stats enabled!\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("---------------- Tasks (")) << out_;
    ASSERT_TRUE(ReadUntil("\t\tVirtualManager\r\n")) << out_;
    EXPECT_NE(out_.find("\t\tAlarms\r\n"), std::string::npos) << out_;
    Key('s');
    ASSERT_TRUE(ReadUntil("StateMachineWorker stats disabled!\r\n")) << out_;
    Key('t');
    ASSERT_TRUE(ReadUntil("Total alloc calls:")) << out_;
    Key('l');
    ASSERT_TRUE(ReadUntil("[LeakMonitor] Not active")) << out_; // the core object starts it
    Key('x'); // ignored
    Key('c');
    Key('q');
    ASSERT_TRUE(ReadUntil("VornController_Dispose\r\n")) << out_;
    // Shut-down gives back everything the modules took.
    ASSERT_TRUE(ReadUntil("[LeakTracker] FINAL LEAK REPORT")) << out_;
    ASSERT_TRUE(ReadUntil("Unmatched frees:      0\n")) << out_;
    ASSERT_TRUE(ReadUntil("Active stack entries: 0 / 2048\n")) << out_;
    ASSERT_TRUE(ReadUntil("Estimated leaked:     0 bytes\n")) << out_;
    int status = Exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A first start counts down to its restart; 'q' ends the program first.
    EXPECT_EQ(out_.find("Rebooting now"), std::string::npos);
}

// A definition placed before the first start is loaded by the controller's
// start and saved back on the way out; nothing leaks.
class AlarmsAtStartTest : public ForegroundTest {
protected:
    void BeforeStart() override
    {
        mkdir((dir_ + "/alarms").c_str(), 0755);
        std::ofstream(dir_ + "/alarms/a.alarm") << R"({"title": "A", "conditions": {"logic": "AND", "conditions": []}})";
    }
};

TEST_F(AlarmsAtStartTest, LoadedAtStartAndListedAsATask)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "this host has no default route";
    ASSERT_TRUE(ReadUntil("Alarms: Loaded definition a\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("Alarms_Initialize: 0\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("VirtualManager_Initialize: 0\r\n")) << out_;
    Key('s');
    ASSERT_TRUE(ReadUntil("\t\tAlarms\r\n")) << out_;
    Key('s');
    Key('q');
    ASSERT_TRUE(ReadUntil("VornController_Dispose\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("Active stack entries: 0 / 2048\n")) << out_;
    ASSERT_TRUE(ReadUntil("Estimated leaked:     0 bytes\n")) << out_;
    EXPECT_EQ(Exit(), 0);
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A new user in an empty folder: the start-up log, the files of a first
// start, one restart of the program after 30 s, then it keeps running.
TEST_F(ForegroundTest, FirstStartRestartsOnceThenKeepsRunning)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "this host has no default route";
    ASSERT_TRUE(ReadUntil("Initializing VornCore v2.4.208 (132304)\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("VornController_Init\r\n")) << out_;
    ASSERT_TRUE(ReadUntil(" ms (reason: 2)...\r\n")) << out_;

    uint8_t mac[6];
    ASSERT_EQ(get_mac_default_route(mac), 0);
    ComID id;
    char idText[37];
    VornCore_MakeIdentity(mac, &id, idText);
    EXPECT_TRUE(IsFolder(dir_ + "/tmp"));
    EXPECT_TRUE(IsFolder(dir_ + "/certs"));
    const std::string config = procs::ReadFile(dir_ + "/config.json");
    EXPECT_EQ(config.rfind(std::string("{\n \"version\": 1,\n \"id\": \"") + idText + "\",\n \"network\": \"UUID(", 0),
              0u)
        << config;
    EXPECT_NE(config.find("\",\n \"name\": \"KPX01\",\n \"location\": null,\n \"area\": 4,\n \"rights\": "
                          "\"00000000-0000-0000-0000-000000000000#LRWCD;\"\n}"),
              std::string::npos)
        << config;
    EXPECT_EQ(CountOf(procs::ReadFile(dir_ + "/vorn.log"), " - Initializing VornCore v2.4.208 (132304)\r\n"), 1u);

    // The countdown, then the program executes itself in the same process.
    ASSERT_TRUE(ReadUntil("Rebooting...\r\n", 60000)) << out_;
    ASSERT_TRUE(ReadUntil("VornController_Dispose\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("Rebooting now...\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("Initializing VornCore v2.4.208 (132304)\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("VornController_Init\r\n")) << out_;
    const size_t second = from_;
    EXPECT_EQ(procs::ParentOf(pid_), getpid());

    // No first start any more: the same configuration, no countdown, the
    // leak monitor runs.
    uint64_t end = procs::NowMS() + 3000;
    while (ReadSome(end)) {
    }
    EXPECT_EQ(out_.find("Rebooting", second), std::string::npos) << out_.substr(second);
    EXPECT_EQ(procs::ReadFile(dir_ + "/config.json"), config);
    EXPECT_EQ(CountOf(procs::ReadFile(dir_ + "/vorn.log"), " - Initializing VornCore"), 2u);
    Key('l');
    ASSERT_TRUE(ReadUntil("[LeakMonitor] ")) << out_;
    EXPECT_EQ(out_.find("[LeakMonitor] Not active", second), std::string::npos);
    Key('q');
    ASSERT_TRUE(ReadUntil("VornController_Dispose\r\n")) << out_;
    // Shut-down gives back everything the modules took.
    ASSERT_TRUE(ReadUntil("[LeakTracker] FINAL LEAK REPORT")) << out_;
    ASSERT_TRUE(ReadUntil("Unmatched frees:      0\n")) << out_;
    ASSERT_TRUE(ReadUntil("Active stack entries: 0 / 2048\n")) << out_;
    ASSERT_TRUE(ReadUntil("Estimated leaked:     0 bytes\n")) << out_;
    int status = Exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(CountOf(out_, "Rebooting now..."), 1u);
}

TEST_F(ForegroundTest, ControllerIsTheFirstAppAndKeepsItsSettingsFile)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "this host has no default route";
    ASSERT_TRUE(ReadUntil("VornController_Init\r\n")) << out_;
    const std::string registered =
        "App_Initialize(b3c99a29-8a48-4cd1-8236-475447509b44): VornController (started: False)\r\n";
    ASSERT_TRUE(ReadUntil(registered)) << out_;
    EXPECT_EQ(out_.find("App_Initialize("), out_.find(registered)) << "another App came first:\n" << out_;
    const std::string settings = dir_ + "/apps/b3c99a29-8a48-4cd1-8236-475447509b44/config.json";
    EXPECT_EQ(procs::ReadFile(settings), "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}");
    Key('q');
    ASSERT_TRUE(ReadUntil("VornController_Dispose\r\n")) << out_;
    ASSERT_TRUE(ReadUntil("App_Dispose(b3c99a29-8a48-4cd1-8236-475447509b44): VornController\r\n")) << out_;
    int status = Exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(procs::ReadFile(settings), "{\n \"version\": 1,\n \"enabled\": true,\n \"app\": {}\n}");
}

// The program with its output on a pipe, as a service manager or
// "scripts/run | tee log" runs it; its keys come through a second pipe.
class PipedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = procs::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        int out[2], in[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        out_ = out[0];
        keys_ = in[1];
        std::string program = Program();
        started_ = procs::NowMS();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0)
                _exit(126);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            procs::CloseInheritedDescriptors();
            execl(program.c_str(), "VornController", (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
    }
    void TearDown() override
    {
        procs::KillIfChildOf(pid_, getpid());
        close(out_);
        close(keys_);
        procs::RemoveTree(dir_);
    }
    // Reads until text has arrived (true), ms have passed or the pipe ended.
    bool ReadUntil(const std::string& text, uint64_t ms)
    {
        uint64_t end = procs::NowMS() + ms;
        while (out_text_.find(text) == std::string::npos) {
            uint64_t now = procs::NowMS();
            pollfd p = {out_, POLLIN, 0};
            if (now >= end || poll(&p, 1, (int)(end - now)) <= 0 || !ReadOnce())
                return false;
        }
        return true;
    }
    bool ReadOnce()
    {
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        out_text_.append(buf, (size_t)n);
        return true;
    }
    void Key(char c) { ASSERT_EQ(write(keys_, &c, 1), 1); }

    std::string dir_;
    int out_ = -1;
    int keys_ = -1;
    pid_t pid_ = 0;
    uint64_t started_ = 0;
    std::string out_text_;
};

// Fully buffered, a pipe would see the start-up lines only once 4 KB had
// gathered, and a key's answer long after the key.
TEST_F(PipedTest, LinesReachThePipeWhenTheyEnd)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "this host has no default route";
    ASSERT_TRUE(ReadUntil("Initializing VornCore v2.4.208 (132304)\r\n", 1000))
        << "after " << procs::NowMS() - started_ << " ms:\n" << out_text_;
    ASSERT_TRUE(ReadUntil("VornController_Init\r\n", 20000)) << out_text_;
    Key('t');
    uint64_t asked = procs::NowMS();
    ASSERT_TRUE(ReadUntil("Estimated leaked:", 1000))
        << "after " << procs::NowMS() - asked << " ms:\n" << out_text_;
    Key('q');
    ASSERT_TRUE(ReadUntil("VornController_Dispose\r\n", 1000)) << out_text_;
    int status = procs::WaitExit(pid_, 10000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    pid_ = 0;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A process killed outright loses what its buffer still holds: exactly the
// last lines, which tell why it was killed.
TEST_F(PipedTest, KilledProgramHasWrittenEveryLineItLogged)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "this host has no default route";
    // The pipe stays unread until the kill. The controller's App settings
    // file is written after these lines were logged, so once it exists they
    // are either on the pipe or lost in a buffer.
    const std::string settings = dir_ + "/apps/b3c99a29-8a48-4cd1-8236-475447509b44/config.json";
    ASSERT_TRUE(procs::WaitUntil([&] { return access(settings.c_str(), F_OK) == 0; }, 20000));
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    int status = procs::WaitExit(pid_, 10000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    pid_ = 0;
    while (ReadOnce()) {
    }
    for (const char* line : {"Initializing VornCore v2.4.208 (132304)\r\n", "VornController_Init\r\n"})
        EXPECT_NE(out_text_.find(line), std::string::npos) << line << " is missing:\n" << out_text_;
    ASSERT_FALSE(out_text_.empty());
    EXPECT_EQ(out_text_.back(), '\n') << "a line was cut:\n" << out_text_;
}

// The program in daemon mode; the test is a subreaper, so the detached
// supervisor becomes its child.
class DaemonModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        procs::BecomeSubreaper();
        dir_ = procs::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override
    {
        for (pid_t s : supervisors_) {
            for (pid_t w : procs::ChildrenOf(s))
                procs::KillIfChildOf(w, s);
            procs::KillIfChildOf(s, getpid());
        }
        for (pid_t c : procs::ChildrenOf(getpid()))
            if (procs::CommOf(c) == "VornCore")
                procs::KillIfChildOf(c, getpid()); // orphaned workers
        procs::ReapEnded();
        if (out_ >= 0)
            close(out_);
        procs::RemoveTree(dir_);
    }

    // Starts the program as the starter with the given argv (argv[0] looked
    // up in PATH as a shell would) and waits for the supervisor and its
    // worker.
    void Start(const std::vector<std::string>& args, const std::string& path)
    {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        out_ = p[0];
        pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            if (chdir(dir_.c_str()) != 0)
                _exit(126);
            dup2(p[1], 1);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            procs::CloseInheritedDescriptors();
            setenv("PATH", path.c_str(), 1);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        starter_ = starter;
        int status = procs::WaitExit(starter, 10000);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ASSERT_NO_FATAL_FAILURE(FindSupervisor(starter));
    }

    void FindSupervisor(pid_t notThis)
    {
        pid_t found = 0;
        ASSERT_TRUE(procs::WaitUntil(
            [&] {
                for (pid_t c : procs::ChildrenOf(getpid()))
                    if (c != notThis && procs::CommOf(c) == "VornCoreHealth")
                        found = c;
                return found != 0;
            },
            10000));
        supervisor_ = found;
        supervisors_.push_back(found);
        ASSERT_TRUE(procs::WaitUntil(
            [&] {
                for (pid_t w : procs::ChildrenOf(supervisor_))
                    if (procs::CommOf(w) == "VornCore")
                        return true;
                return false;
            },
            10000));
    }

    std::string Output()
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0)
            text.append(buf, (size_t)n);
        return text;
    }

    std::string dir_;
    int out_ = -1;
    pid_t starter_ = 0;
    pid_t supervisor_ = 0;
    std::vector<pid_t> supervisors_;
};

TEST_F(DaemonModeTest, RestartRunsTheSameFileWithTheSameArguments)
{
    char real[PATH_MAX];
    ASSERT_NE(realpath(Program().c_str(), real), nullptr);
    std::string folder = std::string(real).substr(0, std::string(real).rfind('/'));
    // Found through PATH and started from a folder of its own, argv[0] is
    // no path to the program.
    const std::vector<std::string> args = {"VornController", "daemon", "port=/dev/null:x", "a:b=c"};
    ASSERT_NO_FATAL_FAILURE(Start(args, folder + ":/usr/bin:/bin"));
    pid_t first = supervisor_;

    ASSERT_EQ(kill(first, SIGRTMIN), 0);
    // The supervisor executes the program again: the same pid becomes the
    // new image's starter, which forks a new supervisor and exits with 0.
    int status = procs::WaitExit(first, 15000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_NO_FATAL_FAILURE(FindSupervisor(first));
    pid_t second = supervisor_;

    std::string cmdline = procs::ReadFile("/proc/" + std::to_string(second) + "/cmdline");
    std::string expect;
    for (const std::string& a : args)
        expect += a + '\0';
    EXPECT_EQ(cmdline, expect);
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(second) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_STREQ(exe, real);

    ASSERT_EQ(kill(second, SIGRTMIN + 1), 0);
    status = procs::WaitExit(second, 15000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    supervisors_.clear();
    std::string out = Output();
    EXPECT_NE(out.find("Daemon requested a clean shutdown, exiting\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("execv failed"), std::string::npos) << out;
}

TEST_F(DaemonModeTest, FailedRestartExitsWithAnError)
{
    // A copy of the program that is gone by the time it restarts.
    std::string copy = dir_ + "/VornController";
    std::string bytes = procs::ReadFile(Program());
    ASSERT_FALSE(bytes.empty());
    FILE* f = fopen(copy.c_str(), "we");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(Start({"./VornController", "daemon"}, "/usr/bin:/bin"));
    ASSERT_EQ(unlink(copy.c_str()), 0);

    ASSERT_EQ(kill(supervisor_, SIGRTMIN), 0);
    int status = procs::WaitExit(supervisor_, 15000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 0);
    supervisors_.clear();
    std::string out = Output();
    EXPECT_NE(out.find("execv failed, falling back to exit\r\n"), std::string::npos) << out;
}

} // namespace
