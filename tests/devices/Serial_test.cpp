// ctest-labels: native
#include "devices/Serial.h"

#include "support/CaptureStdout.h"
#include "support/PtyPair.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Counts the entries of /proc/self/fd, or gives -1 if it can't be opened. The directory's own
// descriptor is counted too, so the number is useful only for comparing two calls, where that
// extra one cancels out.
int OpenDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }
    // Also runs after tests that have already disposed of the port themselves, so Serial_Dispose
    // must accept a second call.
    void TearDown() override { Serial_Dispose(&serial); }
    // A null path stands for the slave end of the pseudo-terminal. An unsupported rate still gives
    // 0 here; it is refused only by Serial_Open.
    void Init(uint32_t baud, const char* path = nullptr)
    {
        ASSERT_EQ(Serial_Initialize(&serial, path != nullptr ? path : pty.slavePath().c_str(), baud, 'n', 8, 1), 0);
    }
    PtyPair pty;
    // Zeroed, because TearDown passes it to Serial_Dispose even when a test has not called Init.
    Serial serial = {};
};

TEST_F(SerialTest, EveryTableRateOpensRawAndReadsBack)
{
    struct Case {
        uint32_t baud;
        speed_t speed;
    };
    const Case cases[] = {{1200, B1200},     {2400, B2400},     {9600, B9600},
                          {19200, B19200},   {38400, B38400},   {115200, B115200},
                          {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        Init(c.baud);
        ASSERT_EQ(Serial_Open(&serial), 0);
        EXPECT_EQ(serial.open, 1);
        EXPECT_EQ(Serial_GetBaudRate(&serial), c.baud);
        EXPECT_NE(fcntl(serial.descriptor, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(serial.descriptor, F_GETFL) & O_NONBLOCK, 0);

        // Read back through a second descriptor of the same terminal.
        int other = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        termios t;
        // Settings belong to the terminal and not to a descriptor, so the second one sees what
        // Serial_Open has set.
        ASSERT_EQ(tcgetattr(other, &t), 0);
        close(other);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // On Linux the speed bits are part of c_cflag and are masked out here. The rest must match
        // exactly, which rules out parity, a second stop bit and hardware flow control.
        EXPECT_EQ(t.c_cflag & ~(tcflag_t)(CBAUD | CIBAUD), (tcflag_t)(CS8 | CREAD | CLOCAL));
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_iflag & (tcflag_t)(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | IXON | IXANY | IXOFF), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 1);
        Serial_Dispose(&serial);
    }
}

TEST_F(SerialTest, RateOutsideTheTableIsRefusedOnceWithoutOpening)
{
    // termios knows 4800 and 57600, but they are not in the table and are refused just like 0. The
    // result is -3 on both calls, while the message is logged on one only.
    for (uint32_t baud : {0u, 4800u, 57600u}) {
        SCOPED_TRACE(baud);
        Init(baud);
        int before = OpenDescriptors();
        CaptureStdout out;
        EXPECT_EQ(Serial_Open(&serial), -3);
        EXPECT_EQ(Serial_Open(&serial), -3); // a link reconnecting every cycle
        std::string log = out.Stop();
        EXPECT_EQ(serial.descriptor, -1);
        EXPECT_EQ(serial.open, 0);
        EXPECT_EQ(OpenDescriptors(), before);
        std::string line = "Serial: baud rate " + std::to_string(baud) + " is not supported, \"" +
                           pty.slavePath() + "\" not opened";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice: " << log;
        char byte = 0;
        EXPECT_EQ(Serial_Read(&serial, &byte, 1), -1);
        Serial_Dispose(&serial);
    }
}

TEST_F(SerialTest, MissingDeviceAndRegularFileFailAndLeaveNothingOpen)
{
    TempFolder tmp;
    ASSERT_TRUE(tmp.ok());
    // The relative name relies on TempFolder making its folder the working directory, since the
    // second row looks for the same file under tmp.path(). The "e" in the mode sets close-on-exec.
    FILE* f = fopen("plain.txt", "we");
    ASSERT_NE(f, nullptr);
    fputs("not a terminal", f);
    fclose(f);
    struct Case {
        std::string path;
        int result;
    };
    // -1 is for a path that can't be opened, -2 for one that opens but is no terminal. In the
    // latter case the descriptor has to be closed again, which the count below checks.
    const Case cases[] = {{tmp.path() + "/missing", -1}, {tmp.path() + "/plain.txt", -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Init(115200, c.path.c_str());
        int before = OpenDescriptors();
        CaptureStdout out;
        EXPECT_EQ(Serial_Open(&serial), c.result);
        std::string log = out.Stop();
        EXPECT_EQ(serial.descriptor, -1);
        EXPECT_EQ(serial.open, 0);
        EXPECT_EQ(OpenDescriptors(), before);
        if (c.result == -1) {
            EXPECT_NE(log.find("Opening of the serialport \"" + c.path + "\" failed!"), std::string::npos) << log;
        }
        Serial_Dispose(&serial);
    }
}

TEST_F(SerialTest, BytesMoveBothWaysUntranslated)
{
    Init(115200);
    ASSERT_EQ(Serial_Open(&serial), 0);
    uint8_t buf[64];
    EXPECT_EQ(Serial_Read(&serial, buf, sizeof buf), 0); // idle

    // Line ends, interrupt, flow-control and erase characters pass as data.
    const std::vector<uint8_t> in = {0x00, 0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x1A, 0xFF, 'V', 'C'};
    ASSERT_TRUE(PtyPair::WriteAll(pty.master(), in));
    std::vector<uint8_t> got;
    // The bytes may arrive in pieces, so reads are collected until the length is reached, with at
    // most 100 waits of 50 ms, about 5 s.
    for (int i = 0; i < 100 && got.size() < in.size(); i++) {
        PtyPair::Readable(serial.descriptor, 50);
        int n = Serial_Read(&serial, buf, sizeof buf);
        ASSERT_GE(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, in);

    // Output processing would show here: 0A could leave as 0D 0A, and the tab 09 as spaces.
    const std::vector<uint8_t> outBytes = {0x0A, 0x0D, 0x09, 0x00, 0x80, 0xFF};
    EXPECT_EQ(Serial_Write(&serial, outBytes.data(), (uint32_t)outBytes.size()), (int)outBytes.size());
    EXPECT_EQ(Serial_WriteByte(&serial, 0x55), 1);
    std::vector<uint8_t> expect = outBytes;
    expect.push_back(0x55);
    EXPECT_EQ(PtyPair::ReadFor(pty.master(), expect.size()), expect);
}

TEST_F(SerialTest, FlushRXLeavesNothingToRead)
{
    Init(9600);
    ASSERT_EQ(Serial_Open(&serial), 0);
    ASSERT_TRUE(PtyPair::WriteAll(pty.master(), std::vector<uint8_t>(200, 0xA5)));
    // Waits until data has reached the slave end. A flush before that could find nothing, and the
    // bytes would then turn up in the read below.
    ASSERT_TRUE(PtyPair::Readable(serial.descriptor, 1000));
    EXPECT_EQ(Serial_FlushRX(&serial), 0);
    uint8_t buf[16];
    // 0 and not -1: the queue is empty, but the port is still open.
    EXPECT_EQ(Serial_Read(&serial, buf, sizeof buf), 0);
    EXPECT_EQ(Serial_FlushTX(&serial), 0);
}

TEST_F(SerialTest, ClosedPortFailsEveryOperationAndReopens)
{
    Init(19200);
    ASSERT_EQ(Serial_Open(&serial), 0);
    EXPECT_EQ(Serial_Close(&serial), 1);
    // Closing a closed port counts as success and returns 1 again.
    EXPECT_EQ(Serial_Close(&serial), 1);
    uint8_t b = 1;
    EXPECT_EQ(serial.descriptor, -1);
    EXPECT_EQ(Serial_Read(&serial, &b, 1), -1);
    EXPECT_EQ(Serial_Write(&serial, &b, 1), -1);
    EXPECT_EQ(Serial_WriteByte(&serial, b), -1);
    EXPECT_EQ(Serial_FlushRX(&serial), -1);
    EXPECT_EQ(Serial_FlushTX(&serial), -1);

    ASSERT_EQ(Serial_Open(&serial), 0);
    EXPECT_EQ(Serial_WriteByte(&serial, 0x42), 1);
    EXPECT_EQ(PtyPair::ReadFor(pty.master(), 1), std::vector<uint8_t>{0x42});

    // Open while open replaces the descriptor instead of leaking one.
    int before = OpenDescriptors();
    ASSERT_EQ(Serial_Open(&serial), 0);
    EXPECT_EQ(OpenDescriptors(), before);

    // An open port whose descriptor went negative writes nothing.
    int fd = serial.descriptor;
    // The port still counts as open here, so the write gives 0, where a closed port gives -1. The
    // saved descriptor is put back afterwards so that TearDown can close it.
    serial.descriptor = -1;
    EXPECT_EQ(Serial_Write(&serial, &b, 1), 0);
    serial.descriptor = fd;
}

TEST_F(SerialTest, VanishedPeerGivesFailureAndTheProcessLives)
{
    Init(115200);
    ASSERT_EQ(Serial_Open(&serial), 0);
    pty.CloseMaster();
    uint8_t buf[8] = {1, 2, 3};
    // -1 and not 0, the result for an idle line, so a lost peer can be told from silence.
    EXPECT_EQ(Serial_Read(&serial, buf, sizeof buf), -1);
    EXPECT_EQ(Serial_Write(&serial, buf, 3), -1);
    EXPECT_EQ(Serial_Close(&serial), 1);
}

TEST_F(SerialTest, OpeningGivesNoControllingTerminal)
{
    // Runs in a child, because setsid changes the session of the whole process. Exit code 0 means
    // no controlling terminal, 1 that one was taken, 2 that the port did not open.
    std::string path = pty.slavePath();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid(); // no controlling terminal; a plain open of a tty would take one
        Serial s;
        if (Serial_Initialize(&s, path.c_str(), 115200, 'n', 8, 1) != 0 || Serial_Open(&s) != 0)
            _exit(2);
        // /dev/tty stands for the controlling terminal of the process, so opening it fails if
        // there is none. _exit skips the exit handlers copied from the test process.
        int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
        _exit(tty < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a child with SIGPIPE at its default (terminate): a write to a pipe
// without reader fails instead of ending the process, the mask comes back
// as it was, and a SIGPIPE that was already pending stays pending.
TEST(SerialSafeWriteTest, PipeWithoutReaderFailsWithoutEndingTheProcess)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An ignored SIGPIPE is inherited through fork and would hide the effect under test, so
        // the default is restored first.
        signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (pipe(fds) != 0)
            _exit(10);
        // With no reading end left, a write raises SIGPIPE and fails with EPIPE. Exit codes 10 to
        // 16 tell which step went wrong.
        close(fds[0]);
        sigset_t before, after, pending;
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        errno = 0;
        if (Serial_safe_write(fds[1], "x", 1) != -1 || errno != EPIPE)
            _exit(11);
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        if (sigismember(&after, SIGPIPE) != sigismember(&before, SIGPIPE))
            _exit(12);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE))
            _exit(13);

        // A SIGPIPE the caller already holds blocked and pending stays.
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
        // SIGPIPE is blocked at this point, so raise only marks it pending. The next write must
        // neither use up this signal nor unblock it.
        raise(SIGPIPE);
        if (Serial_safe_write(fds[1], "y", 1) != -1)
            _exit(14);
        sigpending(&pending);
        if (!sigismember(&pending, SIGPIPE))
            _exit(15);
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        if (!sigismember(&after, SIGPIPE))
            _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code, so this is checked first and the message gives
    // the signal number.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
