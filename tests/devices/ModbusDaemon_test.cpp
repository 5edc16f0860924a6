// ctest-labels: native
#include "core/StateMachineWorker.h"
#include "devices/ModbusDaemon.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/Processes.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Holds its own copy of the payload, so tests can compare frames after the receive buffer has
// moved on.
struct Received {
    uint8_t type;
    Bytes payload;
};

// The user pointer of both callbacks. The daemon pointer is needed when sendInHandler is set,
// because the handler then sends from inside the receive loop.
struct Recorder {
    std::vector<Received> frames;
    std::vector<int> ready;
    ModbusDaemon* daemon = nullptr;
    bool sendInHandler = false;
};

void OnMessage(const ModbusDaemonHeader* header, const uint8_t* payload, void* user)
{
    Recorder* r = static_cast<Recorder*>(user);
    // The frame is recorded before the send, so it counts as delivered even when that send ends
    // the connection.
    r->frames.push_back({header->type, Bytes(payload, payload + header->length)});
    if (r->sendInHandler) {
        ModbusDaemonSubscribe s{1, 3, 0, 1, 0};
        ModbusDaemon_SendSubscribe(r->daemon, &s);
    }
}

void OnReady(int ready, void* user)
{
    // The sequence is kept, not just the last value: {1, 0} means ready once and then lost.
    static_cast<Recorder*>(user)->ready.push_back(ready);
}

// The process state letter from /proc ('Z' zombie), or 0 when it is gone.
char ProcessState(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return 0;
    // The program name stands in parentheses and may itself hold blanks or a closing parenthesis,
    // so the search runs from the end. In "12 (a) b) S 1" the last one is followed by a blank and
    // then the state S.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Waits (bounded) until the child has ended and waits to be collected.
bool WaitEnded(int pid)
{
    // At most 500 turns of 10 ms, about five seconds. The child is watched through /proc and not
    // with waitpid, because collecting it is the supervisor's task under test.
    for (int i = 0; i < 500; i++) {
        char s = ProcessState(pid);
        if (s == 'Z' || s == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// A file that does not exist yet reads as an empty string, which lets the callers poll for it.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Finds the first line whose first tab-separated field is the key and returns the fields after it:
// "fds", "0", "1", "2" gives {"0", "1", "2"}. A missing key and a key without values both give an
// empty list.
std::vector<std::string> Fields(const std::string& record, const std::string& key)
{
    std::istringstream in(record);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> parts;
        std::stringstream ls(line);
        std::string p;
        while (std::getline(ls, p, '\t'))
            parts.push_back(p);
        if (!parts.empty() && parts[0] == key)
            return std::vector<std::string>(parts.begin() + 1, parts.end());
    }
    return {};
}

// Two lower-case digits for each byte, used both for the send steps of the engine's script and for
// readable failure texts.
std::string Hex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Builds a frame as it goes over the socket: type, payload length with the high byte first,
// payload. Frame(6, {1, 1}) gives 06 00 02 01 01.
Bytes Frame(uint8_t type, const Bytes& payload)
{
    Bytes f = {type, (uint8_t)(payload.size() >> 8), (uint8_t)(payload.size() & 0xFF)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Runs the supervisor against a scripted engine that is a real child process. Two times are at
// work: the supervisor is handed the fake clock, which moves just when a test adds to it, while
// the engine runs in real time and is waited for with usleep.
class ModbusDaemonTest : public ::testing::Test {
protected:
    static void NoSleep(uint32_t) {}
    void SetUp() override
    {
        ASSERT_TRUE(folder.ok());
        FakeClock::monoMS = 1000000ull;
        FakeClock::Install();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        record = folder.path() + "/rec";
        ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
        // The record folder and the script reach the engine through the environment, so both must
        // be set before the step that starts it.
        setenv("VORN_FAKE_ENGINE_RECORD", record.c_str(), 1);
        // A script left over from the calling shell would otherwise steer tests that set none.
        unsetenv("VORN_FAKE_ENGINE");
        engine = procs::BuildDir() + "/FakeModbusEngine";
        ASSERT_EQ(access(engine.c_str(), X_OK), 0) << engine;
        memset(&daemon, 0, sizeof daemon);
        // Some tests leave this daemon uninitialized, yet TearDown disposes of it. Zero would not
        // do for "none": 0 is a valid descriptor, and as a pid it means the whole process group to
        // kill.
        daemon.pid = -1;
        daemon.socket = -1;
        rec.daemon = &daemon;
    }
    void TearDown() override
    {
        // The daemon goes first, while the state machine worker and the fake clock it was set up
        // with still exist.
        ModbusDaemon_Dispose(&daemon);
        StateMachineWorker_Dispose();
        FakeClock::Remove();
        unsetenv("VORN_FAKE_ENGINE");
        unsetenv("VORN_FAKE_ENGINE_RECORD");
        // Every engine was collected: no zombie is left to this process.
        int status = 0;
        // With WNOHANG this gives the pid of an ended child not yet collected, 0 while children
        // are still running and -1 when there are none. Just the first case fails.
        pid_t left = waitpid(-1, &status, WNOHANG);
        EXPECT_LE(left, 0) << "an engine was left unreaped: " << left;
    }

    // The steps are separated by semicolons and run in order. A script set after the engine has
    // started does not reach that engine.
    void Script(const char* steps) { setenv("VORN_FAKE_ENGINE", steps, 1); }
    void InitMasterTCP()
    {
        ASSERT_EQ(ModbusDaemon_InitializeTCP(&daemon, "127.0.0.1", 15020, engine.c_str(), OnMessage, OnReady, &rec), 0);
    }
    // Calls the work function directly, so a suspension of the task does not hold the step back;
    // tests read it through Suspended instead.
    void Step() { ModbusDaemon_Work(&daemon, FakeClock::monoMS); }
    // The remaining suspension in ms of fake time, 0 for none: a deadline of 1000500 at clock
    // 1000000 gives 500. A deadline already past would wrap to a huge number, so ask right after
    // the step that set it.
    uint64_t Suspended() const
    {
        uint64_t until = daemon.task->suspendedUntil;
        return until == 0 ? 0 : until - FakeClock::monoMS;
    }
    // Drives the supervisor in real time until it is ready (bounded).
    bool BringUp(int maxSteps = 400)
    {
        // 400 steps of 10 ms are about four seconds. Falling into the dead state ends the wait at
        // once, so a crashed engine fails the test early.
        for (int i = 0; i < maxSteps; i++) {
            Step();
            if (daemon.state == ModbusDaemonState_Ready)
                return true;
            if (daemon.state == ModbusDaemonState_Dead)
                return false;
            usleep(10000);
        }
        return false;
    }
    // The engine's files are named by its pid: .rec holds its start record, .in the bytes it
    // received.
    std::string Record(int pid) { return ReadFile(record + "/" + std::to_string(pid) + ".rec"); }
    std::string Input(int pid) { return ReadFile(record + "/" + std::to_string(pid) + ".in"); }
    // Waits for the engine's start record.
    std::string WaitRecord(int pid)
    {
        for (int i = 0; i < 300; i++) {
            std::string r = Record(pid);
            // The file may be caught half written. It counts as complete once the fds line is
            // there and the text ends with a line break; the search comes first, so back() is not
            // called on an empty string.
            if (r.find("\nfds") != std::string::npos && r.back() == '\n')
                return r;
            usleep(10000);
        }
        return "";
    }

    TempFolder folder;
    std::string record;
    std::string engine;
    ModbusDaemon daemon;
    Recorder rec;
};

// Checks how settings turn into names and arguments without starting an engine. A serial port
// gives its last path part to the socket name, so /dev/ttyS1 becomes ttyS1; TCP joins host and
// port with an underscore.
TEST_F(ModbusDaemonTest, CommandLinesAndSocketPathsOfTheFourModes)
{
    struct Case {
        int mode;
        std::vector<std::string> args;
        const char* name;
        const char* socket;
    };
    const std::string e = engine;
    const Case cases[] = {
        {0, {e, "--master", "/dev/ttyS1", "19200", "E", "8", "1", "tmp/modbus_master_ttyS1.sock"}, "/dev/ttyS1",
         "tmp/modbus_master_ttyS1.sock"},
        {1, {e, "--master", "--tcp", "10.0.0.5", "502", "tmp/modbus_master_10.0.0.5_502.sock"}, "10.0.0.5:502",
         "tmp/modbus_master_10.0.0.5_502.sock"},
        {2, {e, "--slave", "/dev/ttyUSB2", "9600", "N", "7", "2", "8", "16", "100", "4", "tmp/modbus_slave_ttyUSB2.sock"},
         "/dev/ttyUSB2", "tmp/modbus_slave_ttyUSB2.sock"},
        {3, {e, "--slave", "--tcp", "0.0.0.0", "1502", "0", "0", "100", "0", "tmp/modbus_slave_0.0.0.0_1502.sock"},
         "slave:0.0.0.0:1502", "tmp/modbus_slave_0.0.0.0_1502.sock"},
    };
    for (const Case& c : cases) {
        ModbusDaemon d;
        // No call is expected to return -9, so it stands for "not run".
        int r = -9;
        switch (c.mode) {
        case 0: r = ModbusDaemon_Initialize(&d, "/dev/ttyS1", 19200, 'E', 8, 1, e.c_str(), OnMessage, OnReady, &rec); break;
        case 1: r = ModbusDaemon_InitializeTCP(&d, "10.0.0.5", 502, e.c_str(), OnMessage, OnReady, &rec); break;
        case 2:
            r = ModbusDaemon_InitializeSlaveRTU(&d, "/dev/ttyUSB2", 9600, 'N', 7, 2, 8, 16, 100, 4, e.c_str(), OnMessage,
                                                OnReady, &rec);
            break;
        default:
            r = ModbusDaemon_InitializeSlaveTCP(&d, "0.0.0.0", 1502, 0, 0, 100, 0, e.c_str(), OnMessage, OnReady, &rec);
            break;
        }
        ASSERT_EQ(r, 0) << c.name;
        EXPECT_STREQ(d.name, c.name);
        EXPECT_STREQ(d.socketPath, c.socket);
        EXPECT_EQ(d.state, ModbusDaemonState_Start);
        EXPECT_EQ(d.pid, -1);
        // The first restart delay, from which the back-off test below starts doubling.
        EXPECT_EQ(d.restartDelay, 2000u);
        EXPECT_EQ(std::string((const char*)d.task->name.data), std::string(c.mode >= 2 ? "ModbusDaemon[slave]/" : "ModbusDaemon/") + c.name);
        char text[16][MODBUSDAEMON_TEXT];
        const char* argv[18];
        int argc = ModbusDaemon_BuildArguments(&d, text, argv, 18);
        ASSERT_EQ(argc, (int)c.args.size());
        for (int i = 0; i < argc; i++)
            EXPECT_EQ(argv[i], c.args[i]) << c.name << " argument " << i;
        // The exec functions find the end of the arguments by this null pointer.
        EXPECT_EQ(argv[argc], nullptr);
        ModbusDaemon_Dispose(&d);
    }
}

// A setting that does not fit is refused with -2 instead of being shortened, since a cut path or
// host would name something else. The cases sit on both sides of the limit: a port path of 63
// characters passes, one of 64 does not.
TEST_F(ModbusDaemonTest, SettingsFromOutsideAreCheckedNeverCut)
{
    const std::string e = engine;
    std::string long63(63, 'a');
    struct Case {
        const char* what;
        std::string text;
        bool port; // port path, else host
        int result;
    };
    const Case cases[] = {
        {"plain port", "/dev/ttyS1", true, 0},
        {"relative port", "dev/ttyS1", true, -2},
        {"port with a blank", "/dev/tty S1", true, -2},
        {"port with a control character", "/dev/tty\x01", true, -2},
        {"port ending in ..", "/dev/..", true, -2},
        {"port of 64 characters", "/" + long63, true, -2},
        {"port of 63 characters", "/" + std::string(62, 'b'), true, 0},
        {"host", "plc-1.local", false, 0},
        {"host of 63 characters", long63, false, 0},
        {"host of 64 characters", long63 + "a", false, -2},
        {"host with a slash", "../../etc", false, -2},
        {"host that reads as an option", "-x", false, -2},
        {"empty host", "", false, -2},
        {"host with a blank", "a b", false, -2},
    };
    for (const Case& c : cases) {
        ModbusDaemon d;
        CaptureStdout out;
        int r = c.port ? ModbusDaemon_Initialize(&d, c.text.c_str(), 9600, 'N', 8, 1, e.c_str(), OnMessage, OnReady, &rec)
                       : ModbusDaemon_InitializeSlaveTCP(&d, c.text.c_str(), 65535, 0, 0, 100, 0, e.c_str(), OnMessage,
                                                         OnReady, &rec);
        std::string log = out.Stop();
        EXPECT_EQ(r, c.result) << c.what;
        if (r == 0) {
            // The longest name and socket path are whole.
            if (!c.port) {
                EXPECT_EQ(std::string(d.socketPath), "tmp/modbus_slave_" + c.text + "_65535.sock") << c.what;
            }
            ModbusDaemon_Dispose(&d);
        } else {
            EXPECT_NE(log.find("ModbusDaemon"), std::string::npos) << c.what;
        }
    }
    // Each row after the first spoils one value of the good first row, so a refusal can be put
    // down to that value.
    struct Numbers {
        int32_t baud, data, stop, port, coils;
        char parity;
        int result;
    };
    const Numbers numbers[] = {
        {9600, 8, 1, 502, 0, 'N', 0},    {0, 8, 1, 502, 0, 'N', -2},    {9600, 9, 1, 502, 0, 'N', -2},
        {9600, 8, 3, 502, 0, 'N', -2},   {9600, 8, 1, 502, 0, 'X', -2}, {9600, 8, 1, 0, 0, 'N', -2},
        {9600, 8, 1, 65536, 0, 'N', -2}, {9600, 8, 1, 502, -1, 'N', -2},
    };
    for (const Numbers& n : numbers) {
        ModbusDaemon a, b;
        CaptureStdout out;
        int ra = ModbusDaemon_InitializeSlaveRTU(&a, "/dev/ttyS3", n.baud, n.parity, n.data, n.stop, n.coils, 0, 0, 0,
                                                 e.c_str(), OnMessage, OnReady, &rec);
        int rb = ModbusDaemon_InitializeTCP(&b, "127.0.0.1", n.port, e.c_str(), OnMessage, OnReady, &rec);
        out.Stop();
        // The port matters just to the TCP call and the other values just to the serial one. With
        // port 65536 the serial call gives 0 and the TCP call -2; with 9 data bits it is the other
        // way round.
        bool tcpBad = n.port < 1 || n.port > 65535;
        EXPECT_EQ(ra, tcpBad ? 0 : n.result);
        EXPECT_EQ(rb, tcpBad ? -2 : 0);
        // A refused daemon is not disposed of, as it was not set up.
        if (ra == 0)
            ModbusDaemon_Dispose(&a);
        if (rb == 0)
            ModbusDaemon_Dispose(&b);
    }
    // The program must be an absolute path to an executable file. A relative name, two directories
    // and a path of 256 characters are turned down.
    EXPECT_EQ(ModbusDaemon_IsValidProgram(engine.c_str()), 1);
    EXPECT_EQ(ModbusDaemon_IsValidProgram("FakeModbusEngine"), 0);
    EXPECT_EQ(ModbusDaemon_IsValidProgram("/"), 0);
    EXPECT_EQ(ModbusDaemon_IsValidProgram((folder.path() + "/rec").c_str()), 0);
    EXPECT_EQ(ModbusDaemon_IsValidProgram(("/" + std::string(255, 'a')).c_str()), 0);
}

// The engine starts with default dispositions, nothing blocked and only the
// standard descriptors, whatever the controller had.
TEST_F(ModbusDaemonTest, EngineInheritsNoSignalStateAndNoDescriptor)
{
    int leaked = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    // Ignored signals and the signal mask survive exec, so without a reset in the child the engine
    // would start with SIGTERM ignored and could not be stopped politely.
    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    struct sigaction oldTerm, oldPipe, oldHup;
    sigaction(SIGTERM, &ign, &oldTerm);
    sigaction(SIGPIPE, &ign, &oldPipe);
    sigaction(SIGHUP, &ign, &oldHup);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, &oldMask);

    ASSERT_EQ(ModbusDaemon_Initialize(&daemon, "/dev/ttyS1", 19200, 'E', 8, 1, engine.c_str(), OnMessage, OnReady, &rec), 0);
    // The engine just stays alive, which leaves time to read its record.
    Script("pause");
    CaptureStdout out;
    Step();
    std::string log = out.Stop();
    int pid = daemon.pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(log.find("ModbusDaemon(/dev/ttyS1): Started pid=" + std::to_string(pid)), std::string::npos);
    EXPECT_EQ(daemon.state, ModbusDaemonState_Started);
    EXPECT_EQ(Suspended(), 500u);
    std::string r = WaitRecord(pid);
    // The test process gets its own signal state back before the record is checked, because a
    // failing ASSERT returns at once and would leave later tests with the changed state.
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    close(leaked);

    ASSERT_FALSE(r.empty());
    std::vector<std::string> argv = Fields(r, "argv");
    std::vector<std::string> expected = {engine, "--master", "/dev/ttyS1", "19200", "E", "8", "1", "tmp/modbus_master_ttyS1.sock"};
    EXPECT_EQ(argv, expected);
    // SIGTERM, SIGPIPE and SIGHUP would be listed here if the ignored state had been passed on,
    // and SIGUSR1 and SIGUSR2 under "blocked".
    EXPECT_TRUE(Fields(r, "ignored").empty()) << r;
    EXPECT_TRUE(Fields(r, "blocked").empty()) << r;
    EXPECT_EQ(Fields(r, "fds"), (std::vector<std::string>{"0", "1", "2"})) << r;
    // The socket folder is ours alone.
    struct stat st;
    ASSERT_EQ(lstat("tmp", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // SIGTERM now ends it at once: stopping takes no SIGKILL wait.
    ModbusDaemon_Dispose(&daemon);
    EXPECT_EQ(daemon.pid, -1);
    // 0 means gone from /proc altogether; a mere 'Z' would mean that nobody had collected it.
    EXPECT_EQ(ProcessState(pid), 0);
}

TEST_F(ModbusDaemonTest, SocketFolderMustBeOurs)
{
    InitMasterTCP();
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    // The link leads to a real directory, so a check that follows links would accept it. The
    // supervisor must look at the link itself and start no engine.
    ASSERT_EQ(symlink("elsewhere", "tmp"), 0);
    CaptureStdout out;
    Step();
    std::string log = out.Stop();
    EXPECT_EQ(daemon.pid, -1);
    EXPECT_EQ(daemon.state, ModbusDaemonState_Dead);
    EXPECT_NE(log.find("Socket folder tmp is no directory"), std::string::npos) << log;
    // A folder open to others is narrowed.
    ASSERT_EQ(unlink("tmp"), 0);
    ASSERT_EQ(mkdir("tmp", 0777), 0);
    // mkdir applies the umask, so chmod is needed to get the full 0777.
    ASSERT_EQ(chmod("tmp", 0777), 0);
    Script("pause");
    Step(); // dead -> start
    Step();
    EXPECT_GT(daemon.pid, 0);
    struct stat st;
    ASSERT_EQ(lstat("tmp", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ModbusDaemonTest, CrashAtOnceBacksOffAndReadyResetsTheDelay)
{
    InitMasterTCP();
    Script("exit:3");
    // The delay doubles from 2000 up to a ceiling: after 32000 the next would be 64000 and is held
    // at 60000, where it stays.
    const uint64_t delays[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    int attempt = 0;
    for (uint64_t delay : delays) {
        attempt++;
        Step(); // start
        ASSERT_EQ(daemon.state, ModbusDaemonState_Started);
        int pid = daemon.pid;
        // The engine must have ended before the next step, or the supervisor would find it alive
        // and go on to connect.
        ASSERT_TRUE(WaitEnded(pid));
        // Passes the 500 ms that the supervisor suspends itself for after a start.
        FakeClock::monoMS += 500;
        CaptureStdout out;
        Step(); // started: dead
        std::string log = out.Stop();
        EXPECT_EQ(daemon.state, ModbusDaemonState_Dead);
        EXPECT_EQ(Suspended(), delay) << "attempt " << attempt;
        EXPECT_NE(log.find("Process pid=" + std::to_string(pid) + " exited (code=3)"), std::string::npos) << log;
        EXPECT_NE(log.find("Died during startup"), std::string::npos);
        EXPECT_NE(log.find("Dead. Restarting in " + std::to_string(delay) + "ms (attempt " + std::to_string(attempt) + ")"),
                  std::string::npos)
            << log;
        EXPECT_EQ(ProcessState(pid), 0) << "collected";
        // Passes the back-off, after which one step leads from dead to start and the next round
        // launches a new engine.
        FakeClock::monoMS += delay;
        Step(); // dead: start next turn
        EXPECT_EQ(daemon.state, ModbusDaemonState_Start);
    }
    // An engine that dies before it is ready causes no callback, not even one with 0.
    EXPECT_TRUE(rec.ready.empty());
    Script("listen;accept;recv");
    ASSERT_TRUE(BringUp());
    EXPECT_EQ(daemon.attempts, 0);
    EXPECT_EQ(rec.ready, std::vector<int>{1});
    int pid = daemon.pid;
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitEnded(pid));
    CaptureStdout out;
    Step();
    std::string log = out.Stop();
    EXPECT_NE(log.find("Process died unexpectedly"), std::string::npos) << log;
    // Back at the first delay and not at 60000, because becoming ready has cleared the count of
    // attempts.
    EXPECT_EQ(Suspended(), 2000u);
    EXPECT_EQ(rec.ready, (std::vector<int>{1, 0}));
}

TEST_F(ModbusDaemonTest, UnexecutableProgramEndsTheChildWithItsLine)
{
    // Initializing accepts a program that does not exist. The failure shows in the child, whose
    // exec fails and which ends with code 1, and is then handled like any crash at startup.
    ASSERT_EQ(ModbusDaemon_InitializeTCP(&daemon, "127.0.0.1", 502, "/nonexistent/ModbusDaemon", OnMessage, OnReady, &rec), 0);
    Step();
    int pid = daemon.pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitEnded(pid));
    CaptureStdout out;
    Step();
    EXPECT_NE(out.Stop().find("exited (code=1)"), std::string::npos);
    EXPECT_EQ(daemon.state, ModbusDaemonState_Dead);
}

TEST_F(ModbusDaemonTest, SlowStartIsNoRestart)
{
    InitMasterTCP();
    // The engine listens after 1.5 seconds, so some 150 steps of 10 ms find nothing to connect to.
    // None of them may count as a death.
    Script("sleep:1500;listen;accept;recv");
    CaptureStdout out;
    ASSERT_TRUE(BringUp(600));
    std::string log = out.Stop();
    EXPECT_EQ(log.find("Dead."), std::string::npos) << log;
    EXPECT_EQ(daemon.attempts, 0);
    EXPECT_EQ(rec.ready, std::vector<int>{1});
}

// An engine that ignores SIGTERM and never reads: the send that fills the
// socket ends it, by SIGKILL, and it is collected.
TEST_F(ModbusDaemonTest, HungEngineIsKilled)
{
    InitMasterTCP();
    Script("ignore-term;listen;accept;pause");
    ASSERT_TRUE(BringUp());
    int pid = daemon.pid;
    ModbusDaemonWrite w;
    memset(&w, 0, sizeof w);
    w.slaveId = 1;
    w.function = 16;
    // The largest write frame fills the socket soonest; the loop bound just keeps a supervisor
    // that never fails from hanging the test.
    w.count = MODBUSDAEMON_VALUES_MAX;
    int r = 0;
    CaptureStdout out;
    for (int i = 0; i < 100000 && r == 0; i++)
        r = ModbusDaemon_SendWrite(&daemon, &w);
    std::string log = out.Stop();
    // Where in a frame the socket runs full is not fixed, so both error codes are accepted.
    EXPECT_TRUE(r == -2 || r == -3) << r;
    EXPECT_EQ(daemon.state, ModbusDaemonState_Dead);
    // No step was run since the failing send, so the kill and the collecting happened inside that
    // call.
    EXPECT_EQ(daemon.pid, -1);
    EXPECT_EQ(ProcessState(pid), 0) << "killed and collected";
    EXPECT_NE(log.find("send "), std::string::npos);
    EXPECT_EQ(rec.ready, (std::vector<int>{1, 0}));
    // Once dead, a send is turned down with -1 and does not touch a socket.
    EXPECT_EQ(ModbusDaemon_SendWrite(&daemon, &w), -1);
}

TEST_F(ModbusDaemonTest, SocketOfAGrandchildIsRefused)
{
    InitMasterTCP();
    Script("fork-listen");
    CaptureStdout out;
    // For about a second the supervisor meets a listener at the right path but with another pid
    // than the engine it started. It must neither accept it nor give the engine up.
    for (int i = 0; i < 100; i++) {
        Step();
        ASSERT_NE(daemon.state, ModbusDaemonState_Ready);
        ASSERT_NE(daemon.state, ModbusDaemonState_Dead);
        usleep(10000);
    }
    std::string log = out.Stop();
    EXPECT_EQ(daemon.state, ModbusDaemonState_Connecting);
    size_t first = log.find("is not the engine pid=" + std::to_string(daemon.pid) + " — refused");
    EXPECT_NE(first, std::string::npos) << log;
    // Searching on from just behind the first match shows that the repeated attempts add no second
    // line.
    EXPECT_EQ(log.find("is not the engine", first + 1), std::string::npos) << "logged once";
    EXPECT_TRUE(rec.ready.empty());
}

// Frames the supervisor sends, byte for byte as built from the frame table.
TEST_F(ModbusDaemonTest, FramesToTheEngine)
{
    InitMasterTCP();
    ASSERT_TRUE(BringUp());
    int pid = daemon.pid;
    // Becomes a payload of ten bytes: 07, 03, 1234, 0001 and the interval 1000 as the four bytes
    // 000003E8. Unsubscribing sends the same fields without the interval, hence length 6.
    ModbusDaemonSubscribe s{7, 3, 0x1234, 1, 1000};
    ASSERT_EQ(ModbusDaemon_SendSubscribe(&daemon, &s), 0);
    ASSERT_EQ(ModbusDaemon_SendUnsubscribe(&daemon, &s), 0);
    ModbusDaemonWrite w;
    memset(&w, 0, sizeof w);
    w.slaveId = 7;
    w.function = 16;
    w.address = 0x0102;
    w.count = 2;
    w.values[0] = 0xABCD;
    w.values[1] = 0x0001;
    ASSERT_EQ(ModbusDaemon_SendWrite(&daemon, &w), 0);
    ModbusDaemonSetRegister sr;
    memset(&sr, 0, sizeof sr);
    sr.function = 3;
    sr.address = 0x0010;
    sr.count = 1;
    sr.values[0] = 0xFFFE;
    ASSERT_EQ(ModbusDaemon_SendSetRegister(&daemon, &sr), 0);
    // A write without values is refused before anything is sent, so it adds nothing to the
    // expected bytes.
    w.count = 0;
    EXPECT_EQ(ModbusDaemon_SendWrite(&daemon, &w), -4);
    const Bytes expected = {
        0x01, 0x00, 0x0A, 0x07, 0x03, 0x12, 0x34, 0x00, 0x01, 0x00, 0x00, 0x03, 0xE8,             // subscribe
        0x02, 0x00, 0x06, 0x07, 0x03, 0x12, 0x34, 0x00, 0x01,                                     // unsubscribe
        0x03, 0x00, 0x0A, 0x07, 0x10, 0x01, 0x02, 0x00, 0x02, 0xAB, 0xCD, 0x00, 0x01,             // write
        0x07, 0x00, 0x07, 0x03, 0x00, 0x10, 0x00, 0x01, 0xFF, 0xFE,                               // set register
    };
    std::string in;
    // The engine records what it receives in its own time, so the file is polled for up to three
    // seconds.
    for (int i = 0; i < 300 && in.size() < expected.size(); i++) {
        usleep(10000);
        in = Input(pid);
    }
    EXPECT_EQ(Hex(Bytes(in.begin(), in.end())), Hex(expected));
}

// Frames from the engine over the real socket: split over reads, two in
// one, an oversize frame skipped exactly, short payloads dropped.
TEST_F(ModbusDaemonTest, FramesFromTheEngine)
{
    InitMasterTCP();
    Bytes value = Frame(4, {1, 3, 0, 16, 0, 1, 0x12, 0x34});
    Bytes status = Frame(6, {1, 1});
    // The length is patched by hand to 0x1388, which is 5000, and the matching bytes follow
    // separately as filler.
    Bytes oversize = Frame(4, {});
    oversize[1] = 0x13; // 5000 bytes
    oversize[2] = 0x88;
    // 0x04 is also a valid frame type. A skip that ends a few bytes early would therefore read a
    // header 04 04 04 and wait for 1028 bytes, losing the status frame behind it.
    Bytes filler(5000, 0x04);
    // The first cut falls after four bytes, so the header and one payload byte arrive alone and
    // the rest 100 ms later.
    std::string script = "listen;accept;send:" + Hex(Bytes(value.begin(), value.begin() + 4)) + ";sleep:100;send:" +
                         Hex(Bytes(value.begin() + 4, value.end())) + ";send:" + Hex(status) + Hex(value) + ";send:" +
                         Hex(oversize) + Hex(filler) + Hex(status) + ";send:" + Hex(Frame(4, {1, 3, 0, 16, 0})) +
                         Hex(Frame(5, {1, 3, 0, 16, 0, 0, 0})) + Hex(Frame(6, {1})) + Hex(Frame(8, {3, 0, 1, 0})) +
                         Hex(Frame(0x99, {})) + ";recv";
    Script(script.c_str());
    ASSERT_TRUE(BringUp());
    CaptureStdout out;
    // Five frames are due: value, status, value, the status after the oversize one, and type 0x99.
    // The last is sent behind the short frames, so their log lines exist once it has arrived.
    for (int i = 0; i < 100 && rec.frames.size() < 5; i++) {
        Step();
        usleep(10000);
    }
    std::string log = out.Stop();
    ASSERT_EQ(rec.frames.size(), 5u) << log;
    EXPECT_EQ(rec.frames[0].type, 4);
    EXPECT_EQ(Hex(rec.frames[0].payload), "010300100001" "1234");
    EXPECT_EQ(rec.frames[1].type, 6);
    EXPECT_EQ(rec.frames[2].type, 4);
    EXPECT_EQ(rec.frames[3].type, 6) << "the frame after the skipped one";
    // A type without a known layout is passed on as it is, even with an empty payload.
    EXPECT_EQ(rec.frames[4].type, 0x99);
    EXPECT_NE(log.find("Frame type 4 of 5000 bytes exceeds the receive buffer — skipped"), std::string::npos);
    for (int t : {4, 5, 6, 8})
        EXPECT_NE(log.find("Frame type " + std::to_string(t) + " with a payload"), std::string::npos) << t;
    // Bad frames are dropped one by one and do not cost the connection.
    EXPECT_EQ(daemon.state, ModbusDaemonState_Ready);
}

// The receive path on its own, fed in chunks of every size.
TEST_F(ModbusDaemonTest, CutInChunksOfEverySize)
{
    // No engine is started; the bytes go straight into ModbusDaemon_Receive.
    InitMasterTCP();
    Bytes stream;
    for (const Bytes& f : {Frame(6, {1, 1}), Frame(4, {2, 3, 0, 1, 0, 2, 0, 5, 0, 6}), Frame(8, {3, 0, 0, 0, 1, 0, 9})})
        stream.insert(stream.end(), f.begin(), f.end());
    Bytes big = Frame(5, {});
    big[1] = 0x0F; // 4094: one past the largest that fits
    big[2] = 0xFE;
    stream.insert(stream.end(), big.begin(), big.end());
    stream.insert(stream.end(), 4094, 0xEE);
    // 4093 payload bytes and 3 of header make 4096, the largest frame that is delivered. It
    // follows the skipped one directly, so a wrong skip count would spoil it.
    Bytes fits = Frame(5, Bytes(4093, 0x01));
    stream.insert(stream.end(), fits.begin(), fits.end());
    // Chunks of one byte cut the stream inside headers and payloads alike; the last size hands
    // over the whole stream of 8221 bytes at once.
    for (size_t chunk : {1ul, 2ul, 3ul, 7ul, 100ul, 4096ul, 100000ul}) {
        rec.frames.clear();
        CaptureStdout out;
        for (size_t pos = 0; pos < stream.size(); pos += chunk)
            ASSERT_EQ(ModbusDaemon_Receive(&daemon, stream.data() + pos, std::min(chunk, stream.size() - pos)), 0);
        out.Stop();
        ASSERT_EQ(rec.frames.size(), 4u) << "chunk " << chunk;
        EXPECT_EQ(rec.frames[0].type, 6);
        EXPECT_EQ(rec.frames[1].payload.size(), 10u);
        EXPECT_EQ(rec.frames[2].type, 8);
        EXPECT_EQ(rec.frames[3].payload.size(), 4093u);
        // Nothing may be left over, neither buffered bytes nor a pending skip, because the next
        // chunk size goes on with the same daemon.
        EXPECT_EQ(daemon.count, 0);
        EXPECT_EQ(daemon.skip, 0u);
    }
}

// A handler whose send ends in the dead transition ends the cut loop: the
// frames after it are not delivered from the emptied buffer.
TEST_F(ModbusDaemonTest, DeadTransitionInAHandlerEndsTheCut)
{
    InitMasterTCP();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // With the other end closed, the first send on this socket fails.
    close(pair[1]);
    // The ready state is set up by hand. From here the daemon owns the descriptor and closes it on
    // its way to dead.
    daemon.socket = pair[0];
    daemon.state = ModbusDaemonState_Ready;
    rec.sendInHandler = true;
    Bytes two = Frame(6, {1, 1});
    Bytes second = Frame(6, {1, 0});
    two.insert(two.end(), second.begin(), second.end());
    CaptureStdout out;
    // 1 tells that the connection ended during the call; the tests above get 0 for bytes taken in
    // normally.
    EXPECT_EQ(ModbusDaemon_Receive(&daemon, two.data(), two.size()), 1);
    std::string log = out.Stop();
    EXPECT_EQ(rec.frames.size(), 1u);
    EXPECT_EQ(daemon.state, ModbusDaemonState_Dead);
    EXPECT_EQ(daemon.socket, -1);
    EXPECT_EQ(daemon.count, 0);
    EXPECT_NE(log.find("send header failed"), std::string::npos) << log;
}

} // namespace

namespace {

// A controller killed outright takes its engine with it (parent-death
// signal), so no engine outlives the program.
TEST_F(ModbusDaemonTest, EngineGoesWithAKilledController)
{
    int fds[2];
    // The pipe brings the engine's pid back from the forked controller. O_CLOEXEC keeps the engine
    // from inheriting it.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Script("listen;accept;recv");
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    pid_t controller = fork();
    ASSERT_GE(controller, 0);
    if (controller == 0) {
        close(fds[0]);
        // The controller uses a daemon of its own, so the fixture's stays untouched in the test
        // process.
        ModbusDaemon d;
        int32_t pid = -1;
        if (ModbusDaemon_InitializeTCP(&d, "127.0.0.1", 15099, engine.c_str(), OnMessage, OnReady, &rec) == 0) {
            for (int i = 0; i < 400 && d.state != ModbusDaemonState_Ready; i++) {
                ModbusDaemon_Work(&d, 0);
                usleep(10000);
            }
            if (d.state == ModbusDaemonState_Ready)
                pid = d.pid;
        }
        // Written on failure too, then as -1, so the parent's read returns in either case.
        ssize_t w = write(fds[1], &pid, sizeof pid);
        (void)w;
        // The controller must not return into the test framework. It waits here to be killed,
        // which gives it no chance to stop its engine itself.
        for (;;)
            pause();
    }
    // With its own write end closed, the parent reads end of file if the controller dies before
    // writing, instead of waiting forever.
    close(fds[1]);
    int32_t enginePid = -1;
    ssize_t n = read(fds[0], &enginePid, sizeof enginePid);
    close(fds[0]);
    // Killed and collected before the checks below, so that a failing ASSERT leaves no controller
    // behind.
    kill(controller, SIGKILL);
    int status = 0;
    waitpid(controller, &status, 0);
    ASSERT_EQ(n, (ssize_t)sizeof enginePid);
    ASSERT_GT(enginePid, 0);
    char state = 'R';
    for (int i = 0; i < 300; i++) {
        state = ProcessState(enginePid);
        // The engine is no child of this process, so it cannot be collected here. A zombie waiting
        // for its new parent counts as ended just like one that is gone.
        if (state == 0 || state == 'Z')
            break;
        usleep(10000);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "engine still running: " << state;
}

} // namespace
