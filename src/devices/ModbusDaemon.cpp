/*
 * Supervises Modbus engines, each a child process that exchanges framed messages with its
 * ModbusDaemon over a Unix socket. An initializer checks the settings, derives the name and socket
 * path and creates a worker task; the task's turns then drive ModbusDaemon_Work through start,
 * connect and receive. Failures at run time end in ModbusDaemon_Dead, which tears down socket and
 * process and sets a growing delay before the next start. Received bytes gather in daemon->buffer
 * until ModbusDaemon_Cut can pass whole frames to onMessage. Killed children that have not been
 * collected yet wait in a static list shared by all daemons.
 */
#include "devices/ModbusDaemon.h"

#include "core/StateMachineWorker.h"
#include "foundation/Folder.h"
#include "foundation/Memory.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Engines still to be collected after their SIGKILL.
constexpr int MODBUSDAEMON_REAP_SLOTS = 32;
// Pids of every daemon share this list and nothing locks it, so the functions that touch it must
// run on one thread.
int32_t s_ModbusDaemon_Reap[MODBUSDAEMON_REAP_SLOTS];
int s_ModbusDaemon_ReapCount = 0;

// Reads at most this many times per step, so an engine that floods the
// socket cannot hold the loop.
constexpr int MODBUSDAEMON_READS_PER_STEP = 16;
// The wait after SIGTERM and after SIGKILL, in polls of 2 ms.
constexpr int MODBUSDAEMON_TERM_POLLS = 25;
// At 2 ms a poll the waits are at most about 50 ms after SIGTERM and 200 ms after SIGKILL, and the
// caller of ModbusDaemon_StopProcess is blocked for that time.
constexpr int MODBUSDAEMON_KILL_POLLS = 100;

bool ModbusDaemon_IsSlave(int32_t mode)
{
    return mode == ModbusDaemonMode_SlaveRTU || mode == ModbusDaemonMode_SlaveTCP;
}

bool ModbusDaemon_IsTCP(int32_t mode)
{
    return mode == ModbusDaemonMode_MasterTCP || mode == ModbusDaemonMode_SlaveTCP;
}

void ModbusDaemon_ReapAdd(int32_t pid)
{
    if (s_ModbusDaemon_ReapCount < MODBUSDAEMON_REAP_SLOTS) {
        s_ModbusDaemon_Reap[s_ModbusDaemon_ReapCount++] = pid;
        return;
    }
    // No slot left: the SIGKILL has been sent, so this wait ends.
    int status = 0;
    // Repeats only when a signal interrupts the wait; success, or an error such as ECHILD, ends
    // it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// 1 when the child is collected (or no longer ours), 0 while it runs.
int ModbusDaemon_TryReap(int32_t pid, int* status)
{
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid)
        return 1;
    // An error such as ECHILD means there is nothing left to wait for. An interrupted call counts
    // as still running, so the caller simply asks again.
    if (r < 0 && errno != EINTR)
        return 1;
    return 0;
}

// Asks with SIGTERM, insists with SIGKILL, and hands a child that still cannot be collected to the
// reap list. The socket file is removed in every case, even when no process was running.
void ModbusDaemon_StopProcess(ModbusDaemon* daemon)
{
    // The test matters because kill() with -1 would signal every process the controller may
    // signal, and with 0 its own process group.
    if (daemon->pid > 0) {
        int32_t pid = daemon->pid;
        int status = 0;
        kill(pid, SIGTERM);
        bool gone = false;
        for (int i = 0; i < MODBUSDAEMON_TERM_POLLS && !gone; i++) {
            gone = ModbusDaemon_TryReap(pid, &status) == 1;
            if (!gone)
                usleep(2000);
        }
        if (!gone) {
            kill(pid, SIGKILL);
            for (int i = 0; i < MODBUSDAEMON_KILL_POLLS && !gone; i++) {
                gone = ModbusDaemon_TryReap(pid, &status) == 1;
                if (!gone)
                    usleep(2000);
            }
        }
        // A killed child can linger, for example in an uninterruptible system call. The list keeps
        // its pid so that a later turn collects it and no zombie remains.
        if (!gone)
            ModbusDaemon_ReapAdd(pid);
        daemon->pid = -1;
    }
    // The path stays empty until ModbusDaemon_Finish has built it, so a daemon whose settings were
    // refused removes nothing.
    if (daemon->socketPath[0] != '\0')
        unlink(daemon->socketPath);
}

// More than a query: when the engine has ended, this collects its exit status and clears pid.
// ModbusDaemon_StopProcess then sends no signal to a number the system may have given to another
// process.
bool ModbusDaemon_IsAlive(ModbusDaemon* daemon)
{
    if (daemon->pid <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(daemon->pid, &status, WNOHANG);
    if (r == 0)
        return true;
    if (r == daemon->pid) {
        // Follows the shell's convention: an engine that exits with 1 gives 1, one killed by
        // signal 9 gives 128 + 9 = 137.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
        wrintf("ModbusDaemon(%s): Process pid=%d exited (code=%d)\n", daemon->name, daemon->pid, code);
    }
    daemon->pid = -1;
    return false;
}

// Also forgets any partial frame and pending skip: left in place, they would put the next
// connection's frames out of step.
void ModbusDaemon_CloseSocket(ModbusDaemon* daemon)
{
    if (daemon->socket >= 0)
        close(daemon->socket);
    daemon->socket = -1;
    daemon->count = 0;
    daemon->skip = 0;
}

// Without a task there is nothing to suspend, so the delay is dropped and the next
// ModbusDaemon_Work call goes straight on.
void ModbusDaemon_Sleep(ModbusDaemon* daemon, uint64_t ms)
{
    if (daemon->task != NULL)
        StateMachineWorker_SuspendTask(daemon->task, ms);
}

// The common end of every failure, from any state. It can run inside a send made by a message
// handler, so callers must treat the connection as gone when it returns. The daemon is still used
// after onReady, so that callback must not free it.
void ModbusDaemon_Dead(ModbusDaemon* daemon)
{
    int32_t previous = daemon->state;
    ModbusDaemon_CloseSocket(daemon);
    ModbusDaemon_StopProcess(daemon);
    // Set before the callback, so that a send attempted from onReady returns -1 instead of coming
    // back in here.
    daemon->state = ModbusDaemonState_Dead;
    // Only a daemon that had reported ready reports the loss; failed starts stay silent towards
    // the user.
    if (previous == ModbusDaemonState_Ready && daemon->onReady != NULL)
        daemon->onReady(0, daemon->user);
    ModbusDaemon_Sleep(daemon, daemon->restartDelay);
    wrintf("ModbusDaemon(%s): Dead. Restarting in %llums (attempt %d)\n", daemon->name,
           (unsigned long long)daemon->restartDelay, daemon->attempts + 1);
    // Doubles after the message has shown the current delay: with a first delay d the waits are d,
    // 2d, 4d and so on up to the maximum. A successful connect sets it back.
    daemon->restartDelay = daemon->restartDelay * 2 > MODBUSDAEMON_RESTART_MAX_MS ? MODBUSDAEMON_RESTART_MAX_MS
                                                                                  : daemon->restartDelay * 2;
    daemon->attempts++;
}

// The socket folder must be ours and closed to others, or anyone could
// plant a socket the supervisor would talk to.
bool ModbusDaemon_CheckFolder(const ModbusDaemon* daemon)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link in the folder's place is seen as a link and
    // refused below.
    if (lstat(MODBUSDAEMON_FOLDER, &st) != 0) {
        // After mkdir the folder is examined again, so the checks below judge what is really there
        // and not what was asked for.
        if (errno != ENOENT || mkdir(MODBUSDAEMON_FOLDER, 0700) != 0 || lstat(MODBUSDAEMON_FOLDER, &st) != 0) {
            wrintf("ModbusDaemon(%s): Socket folder %s not created: %s\n", daemon->name, MODBUSDAEMON_FOLDER, strerror(errno));
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        wrintf("ModbusDaemon(%s): Socket folder %s is no directory (a link?) — no engine\n", daemon->name, MODBUSDAEMON_FOLDER);
        return false;
    }
    if (st.st_uid != geteuid()) {
        wrintf("ModbusDaemon(%s): Socket folder %s belongs to uid %u — no engine\n", daemon->name, MODBUSDAEMON_FOLDER,
               (unsigned)st.st_uid);
        return false;
    }
    // The mask picks the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0 and
    // needs no chmod.
    if ((st.st_mode & 077) != 0 && chmod(MODBUSDAEMON_FOLDER, 0700) != 0) {
        wrintf("ModbusDaemon(%s): Socket folder %s not narrowed to 0700: %s — no engine\n", daemon->name,
               MODBUSDAEMON_FOLDER, strerror(errno));
        return false;
    }
    return true;
}

// In the child between fork and exec: nothing of the controller survives
// into the engine, neither ignored or blocked signals (SIGTERM must stop
// it) nor descriptors (cloud socket, listeners, serial ports).
[[noreturn]] void ModbusDaemon_Child(const char* path, const char* const* argv, pid_t parent)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // exec resets caught signals by itself but keeps ignored ones ignored, hence the loop. SIGKILL
    // and SIGSTOP cannot be changed; their errors are ignored.
    for (int s = 1; s < NSIG; s++)
        sigaction(s, &sa, NULL);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask also survives exec, and a blocked SIGTERM would force every stop to wait for
    // SIGKILL.
    sigprocmask(SIG_SETMASK, &none, NULL);
    // The engine goes with the controller, even when it is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the controller ended before prctl took effect, its death signal will not come. The child
    // then has a new parent, which this comparison detects.
    if (getppid() != parent)
        _exit(1);
#ifdef SYS_close_range
    // The block below runs when the system call fails, as on a kernel without it, or when the
    // headers do not define it. Descriptors 0 to 2 stay open.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        long max = sysconf(_SC_OPEN_MAX);
        // The limit may be unknown or huge; the cap keeps the loop short.
        if (max < 0 || max > 65536)
            max = 65536;
        for (long fd = 3; fd < max; fd++)
            close((int)fd);
    }
    execv(path, (char* const*)argv);
    char line[MODBUSDAEMON_PATH + 128];
    int n = snprintf(line, sizeof line, "ModbusDaemon: execl(%s) failed: %s\n", path, strerror(errno));
    if (n > 0) {
        // Writes directly to descriptor 2, past the stdio buffers copied from the parent. snprintf
        // returns the length it wanted, so a cut line is limited to what the array holds.
        ssize_t w = write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        (void)w;
    }
    // _exit skips the exit handlers and buffer flushing that belong to the parent.
    _exit(1);
}

// Begins one attempt to run the engine. Every failure goes through ModbusDaemon_Dead, so the next
// attempt is already scheduled when this returns.
void ModbusDaemon_Start(ModbusDaemon* daemon)
{
    if (!ModbusDaemon_CheckFolder(daemon)) {
        ModbusDaemon_Dead(daemon);
        return;
    }
    // A socket file left by an earlier run would make a new bind on this path fail.
    unlink(daemon->socketPath);
    // Everything the child needs is made before the fork.
    char text[16][MODBUSDAEMON_TEXT];
    // The longest list, a serial slave, has 12 arguments plus the closing NULL, 13 of 18 places;
    // its numbers and parity letter use 8 of the 16 text rows.
    const char* argv[18];
    if (ModbusDaemon_BuildArguments(daemon, text, argv, 18) < 0) {
        ModbusDaemon_Dead(daemon);
        return;
    }
    // Output still buffered here would be copied into the child by fork.
    fflush(stdout);
    // Taken before the fork, so the child can tell whether its parent is still the controller.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        wrintf("ModbusDaemon(%s): fork() failed: %s\n", daemon->name, strerror(errno));
        ModbusDaemon_Dead(daemon);
        return;
    }
    // Only the parent gets past this line: the child either becomes the engine or exits.
    if (pid == 0)
        ModbusDaemon_Child(daemon->daemonPath, argv, parent);
    daemon->pid = pid;
    daemon->peerRefused = 0;
    wrintf("ModbusDaemon(%s): Started pid=%d\n", daemon->name, (int)pid);
    daemon->state = ModbusDaemonState_Started;
    // Leaves the engine time to open its socket before the first connection attempt.
    ModbusDaemon_Sleep(daemon, MODBUSDAEMON_START_WAIT_MS);
}

// Makes one connection attempt per turn. A failed attempt leaves the state at Connecting and
// sleeps, so attempts go on for as long as the engine lives.
void ModbusDaemon_Connect(ModbusDaemon* daemon)
{
    if (!ModbusDaemon_IsAlive(daemon)) {
        wrintf("ModbusDaemon(%s): Died while connecting\n", daemon->name);
        ModbusDaemon_Dead(daemon);
        return;
    }
    // Non-blocking from the start: a full listen backlog gives EAGAIN
    // instead of stalling the loop.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ModbusDaemon_Sleep(daemon, MODBUSDAEMON_CONNECT_RETRY_MS);
        return;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // There is no length test here: socketPath must not be declared larger than sun_path.
    memcpy(addr.sun_path, daemon->socketPath, strlen(daemon->socketPath) + 1);
    // Failure is normal while the engine is not listening yet, so it is neither logged nor
    // counted.
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        ModbusDaemon_Sleep(daemon, MODBUSDAEMON_CONNECT_RETRY_MS);
        return;
    }
    // Only the engine we started may answer on the socket.
    struct ucred cred;
    memset(&cred, 0, sizeof cred);
    socklen_t length = sizeof cred;
    // For a connecting client, SO_PEERCRED gives the process that called listen. The engine must
    // therefore listen under the pid that fork returned, not from a child of its own.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid != daemon->pid ||
        cred.uid != geteuid()) {
        // Logged once per started engine; ModbusDaemon_Start clears the flag.
        if (!daemon->peerRefused)
            wrintf("ModbusDaemon(%s): Socket peer pid=%d uid=%u is not the engine pid=%d — refused\n", daemon->name,
                   (int)cred.pid, (unsigned)cred.uid, daemon->pid);
        daemon->peerRefused = 1;
        close(fd);
        ModbusDaemon_Sleep(daemon, MODBUSDAEMON_CONNECT_RETRY_MS);
        return;
    }
    daemon->socket = fd;
    daemon->count = 0;
    daemon->skip = 0;
    wrintf("ModbusDaemon(%s): Socket connected\n", daemon->name);
    daemon->state = ModbusDaemonState_Ready;
    daemon->restartDelay = MODBUSDAEMON_RESTART_MS;
    daemon->attempts = 0;
    wrintf("ModbusDaemon(%s): Ready\n", daemon->name);
    // Comes last, when state and socket are both set, so the callback may send at once.
    if (daemon->onReady != NULL)
        daemon->onReady(1, daemon->user);
}

// Cuts complete frames from the front of the buffer. 1 when a handler
// ended in the dead transition (the buffer is already empty then).
int ModbusDaemon_Cut(ModbusDaemon* daemon)
{
    // Counts the bytes consumed. The buffer is moved only once, after the loop, however many
    // frames were cut.
    int32_t pos = 0;
    for (;;) {
        // An oversized frame is thrown away as it arrives: with skip 25 and 10 bytes in the
        // buffer, all 10 go and 15 remain for the next call.
        if (daemon->skip > 0) {
            uint32_t take = (uint32_t)(daemon->count - pos) < daemon->skip ? (uint32_t)(daemon->count - pos) : daemon->skip;
            pos += (int32_t)take;
            daemon->skip -= take;
            if (daemon->skip > 0)
                break;
            continue;
        }
        if (daemon->count - pos < MODBUSDAEMON_HEADER)
            break;
        ModbusDaemonHeader header;
        header.type = daemon->buffer[pos];
        Memory_ParseUInt16(daemon->buffer + pos + 1, &header.length);
        if (header.length > MODBUSDAEMON_PAYLOAD_MAX) {
            wrintf("ModbusDaemon(%s): Frame type %d of %u bytes exceeds the receive buffer — skipped\n", daemon->name,
                   header.type, (unsigned)header.length);
            // pos still stands on the header, so the header's bytes are part of what must be
            // skipped.
            daemon->skip = (uint32_t)MODBUSDAEMON_HEADER + header.length;
            continue;
        }
        // The frame is incomplete; pos stays on its header, which is read again once more bytes
        // have come.
        if (daemon->count - pos < MODBUSDAEMON_HEADER + (int32_t)header.length)
            break;
        // Points into the receive buffer, so a handler must copy what it wants to keep after it
        // returns.
        const uint8_t* payload = daemon->buffer + pos + MODBUSDAEMON_HEADER;
        // Moves on before the length check and the handler, so a dropped frame is passed over like
        // a delivered one.
        pos += MODBUSDAEMON_HEADER + header.length;
        if ((int)header.length < ModbusDaemon_PayloadMinimum(header.type)) {
            wrintf("ModbusDaemon(%s): Frame type %d with a payload of %u bytes is too short — dropped\n", daemon->name,
                   header.type, (unsigned)header.length);
            continue;
        }
        if (daemon->onMessage != NULL) {
            // A handler may send, and a failed send ends in ModbusDaemon_Dead, which sets count to
            // 0. Going on would make count - pos negative and give memmove a huge size. Comparing
            // with the state before the call lets ModbusDaemon_Receive also work on a daemon that
            // was not ready.
            bool wasReady = ModbusDaemon_IsReady(daemon) == 1;
            daemon->onMessage(&header, payload, daemon->user);
            if (wasReady && ModbusDaemon_IsReady(daemon) == 0) {
                daemon->count = 0;
                daemon->skip = 0;
                return 1;
            }
        }
    }
    if (pos > 0) {
        // Brings the unfinished rest to the front; the two ranges may overlap, hence memmove.
        memmove(daemon->buffer, daemon->buffer + pos, (size_t)(daemon->count - pos));
        daemon->count -= pos;
    }
    return 0;
}

// Drains the socket until it is empty, the read limit is reached or the daemon dies. Whatever is
// left waits for the next turn.
void ModbusDaemon_ReceiveStep(ModbusDaemon* daemon)
{
    for (int i = 0; i < MODBUSDAEMON_READS_PER_STEP; i++) {
        // recv must be offered some room: with a length of 0 it would return 0, which the next
        // test takes for a closed socket.
        if (daemon->count >= MODBUSDAEMON_BUFFER) {
            wrintf("ModbusDaemon(%s): Receive buffer full — discarding\n", daemon->name);
            daemon->count = 0;
        }
        ssize_t n = recv(daemon->socket, daemon->buffer + daemon->count, (size_t)(MODBUSDAEMON_BUFFER - daemon->count), 0);
        if (n == 0) {
            wrintf("ModbusDaemon(%s): Daemon closed socket\n", daemon->name);
            ModbusDaemon_Dead(daemon);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Nothing more to read for now, the normal end of a step.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            wrintf("ModbusDaemon(%s): recv() error: %s\n", daemon->name, strerror(errno));
            ModbusDaemon_Dead(daemon);
            return;
        }
        daemon->count += (int32_t)n;
        // A handler has brought the daemon down; its socket is closed and must not be read again.
        if (ModbusDaemon_Cut(daemon) != 0)
            return;
    }
}

bool ModbusDaemon_NumberIn(int32_t value, int32_t low, int32_t high)
{
    return value >= low && value <= high;
}

bool ModbusDaemon_CheckLine(const char* portPath, int32_t baud, char parity, int32_t dataBits, int32_t stopBits)
{
    // The text is left out of this message because it may be null or hold control characters.
    // Later messages can print it.
    if (!ModbusDaemon_IsValidPort(portPath)) {
        wrintf("ModbusDaemon: Invalid port path\n");
        return false;
    }
    if (!ModbusDaemon_NumberIn(baud, 1, 4000000) || (parity != 'N' && parity != 'E' && parity != 'O') ||
        !ModbusDaemon_NumberIn(dataBits, 5, 8) || !ModbusDaemon_NumberIn(stopBits, 1, 2)) {
        wrintf("ModbusDaemon(%s): Invalid line settings baud=%d parity=%d data_bits=%d stop_bits=%d\n", portPath, baud,
               (int)parity, dataBits, stopBits);
        return false;
    }
    return true;
}

bool ModbusDaemon_CheckMap(const char* name, int32_t coils, int32_t discreteInputs, int32_t holdingRegisters,
                           int32_t inputRegisters)
{
    // A size of 0 leaves a table out, and 65536 covers every 16-bit address from 0 to 65535.
    if (!ModbusDaemon_NumberIn(coils, 0, 65536) || !ModbusDaemon_NumberIn(discreteInputs, 0, 65536) ||
        !ModbusDaemon_NumberIn(holdingRegisters, 0, 65536) || !ModbusDaemon_NumberIn(inputRegisters, 0, 65536)) {
        wrintf("ModbusDaemon(%s): Invalid map sizes %d %d %d %d\n", name, coils, discreteInputs, holdingRegisters,
               inputRegisters);
        return false;
    }
    return true;
}

bool ModbusDaemon_CheckTCP(const char* host, int32_t port)
{
    if (!ModbusDaemon_IsValidHost(host)) {
        wrintf("ModbusDaemon: Invalid host or bind address\n");
        return false;
    }
    // Port 0 is refused because it names no fixed port that both ends could use.
    if (!ModbusDaemon_NumberIn(port, 1, 65535)) {
        wrintf("ModbusDaemon(%s): Invalid TCP port %d\n", host, port);
        return false;
    }
    return true;
}

// Turns "/dev/ttyS0" into "ttyS0", which can be part of the socket's file name; a text without a
// slash comes back whole.
const char* ModbusDaemon_PortName(const char* portPath)
{
    const char* slash = strrchr(portPath, '/');
    return slash != NULL ? slash + 1 : portPath;
}

// Names and paths; 0, or -2 when one would not fit (never cut).
int ModbusDaemon_Finish(ModbusDaemon* daemon, const char* daemonPath, ModbusDaemon_MessageFn onMessage,
                        ModbusDaemon_ReadyFn onReady, void* user)
{
    // The comparison includes equality because the closing zero needs a place too.
    if (daemonPath == NULL || strlen(daemonPath) >= sizeof daemon->daemonPath) {
        wrintf("ModbusDaemon: Invalid daemon path\n");
        return -2;
    }
    memcpy(daemon->daemonPath, daemonPath, strlen(daemonPath) + 1);
    int n = 0, s = 0;
    // The mode decides both texts. A TCP master for host "plc" and port 502 becomes "plc:502" with
    // the file modbus_master_plc_502.sock; slaves have a prefix of their own, so both roles can
    // share a host and port without sharing a socket file.
    switch (daemon->mode) {
    case ModbusDaemonMode_MasterRTU:
        n = snprintf(daemon->name, sizeof daemon->name, "%s", daemon->host);
        s = snprintf(daemon->socketPath, sizeof daemon->socketPath, "%s/modbus_master_%s.sock", MODBUSDAEMON_FOLDER,
                     ModbusDaemon_PortName(daemon->host));
        break;
    case ModbusDaemonMode_MasterTCP:
        n = snprintf(daemon->name, sizeof daemon->name, "%s:%d", daemon->host, daemon->port);
        s = snprintf(daemon->socketPath, sizeof daemon->socketPath, "%s/modbus_master_%s_%d.sock", MODBUSDAEMON_FOLDER,
                     daemon->host, daemon->port);
        break;
    case ModbusDaemonMode_SlaveRTU:
        n = snprintf(daemon->name, sizeof daemon->name, "%s", daemon->host);
        s = snprintf(daemon->socketPath, sizeof daemon->socketPath, "%s/modbus_slave_%s.sock", MODBUSDAEMON_FOLDER,
                     ModbusDaemon_PortName(daemon->host));
        break;
    default:
        n = snprintf(daemon->name, sizeof daemon->name, "slave:%s:%d", daemon->host, daemon->port);
        s = snprintf(daemon->socketPath, sizeof daemon->socketPath, "%s/modbus_slave_%s_%d.sock", MODBUSDAEMON_FOLDER,
                     daemon->host, daemon->port);
        break;
    }
    // snprintf returns the length it needed, so a result equal to the size already means the text
    // was cut. A cut path could match another daemon's.
    if (n < 0 || (size_t)n >= sizeof daemon->name || s < 0 || (size_t)s >= sizeof daemon->socketPath) {
        wrintf("ModbusDaemon: Name or socket path does not fit\n");
        return -2;
    }
    daemon->onMessage = onMessage;
    daemon->onReady = onReady;
    daemon->user = user;
    // Created last, so a refused setup leaves no task behind. The engine itself is not started
    // here but by the task's turns. The task holds the daemon's address, so the daemon must not
    // move or be freed before ModbusDaemon_Dispose.
    daemon->task = StateMachineWorker_CreateTask(daemon, ModbusDaemon_TaskWork,
                                                 ModbusDaemon_IsSlave(daemon->mode) ? "ModbusDaemon[slave]" : "ModbusDaemon",
                                                 daemon->name);
    if (daemon->task == NULL) {
        wrintf("ModbusDaemon(%s): Failed to create StateMachineWorker task\n", daemon->name);
        return -1;
    }
    return 0;
}

// Overwrites everything without releasing it, so a running daemon must be disposed of before it is
// initialized again.
void ModbusDaemon_Clear(ModbusDaemon* daemon, int32_t mode)
{
    memset(daemon, 0, sizeof *daemon);
    daemon->mode = mode;
    daemon->pid = -1;
    // 0 is a valid descriptor, so "no socket" has to be -1.
    daemon->socket = -1;
    daemon->restartDelay = MODBUSDAEMON_RESTART_MS;
    daemon->state = ModbusDaemonState_Start;
}

// The line's text into host (the port path for RTU); it is known to fit.
void ModbusDaemon_StoreText(ModbusDaemon* daemon, const char* text)
{
    // Both validators limit the text to MODBUSDAEMON_TEXT - 1 characters; host must have room for
    // that and the closing zero.
    memcpy(daemon->host, text, strlen(text) + 1);
}

// Returns the bytes written, two for each value, so out must hold 2 * count bytes.
int ModbusDaemon_EncodeValues(uint8_t* out, const uint16_t* values, uint16_t count)
{
    int n = 0;
    for (uint16_t i = 0; i < count; i++)
        n += Memory_UInt16ToBuffer(&values[i], out + n);
    return n;
}

} // namespace

int ModbusDaemon_IsValidPort(const char* path)
{
    if (path == NULL || path[0] != '/')
        return 0;
    size_t n = strlen(path);
    if (n > MODBUSDAEMON_TEXT - 1)
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)path[i];
        // Refuses spaces and control characters. As unsigned char, bytes from 0x80 up pass; as
        // negative values they would fail the first comparison.
        if (c <= ' ' || c == 0x7F)
            return 0;
    }
    // The last component becomes part of the socket's file name, so it has to meet the rules for
    // one.
    return Folder_IsSafeComponent(ModbusDaemon_PortName(path)) ? 1 : 0;
}

int ModbusDaemon_IsValidHost(const char* host)
{
    // A leading '-' could be read as an option on the engine's command line.
    if (host == NULL || host[0] == '\0' || host[0] == '-')
        return 0;
    size_t n = strlen(host);
    if (n > MODBUSDAEMON_TEXT - 1)
        return 0;
    for (size_t i = 0; i < n; i++) {
        char c = host[i];
        // Letters, digits, dots and hyphens only: a slash would change the socket path, and a
        // colon is refused too, so IPv6 literals do not pass.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok)
            return 0;
    }
    return 1;
}

int ModbusDaemon_IsValidProgram(const char* path)
{
    if (path == NULL || path[0] != '/' || strlen(path) > MODBUSDAEMON_PATH - 1)
        return 0;
    struct stat st;
    // stat follows links, so a link to a regular file is accepted while a directory is not.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return access(path, X_OK) == 0 ? 1 : 0;
}

int ModbusDaemon_Initialize(ModbusDaemon* daemon, const char* portPath, int32_t baud, char parity, int32_t dataBits,
                            int32_t stopBits, const char* daemonPath, ModbusDaemon_MessageFn onMessage,
                            ModbusDaemon_ReadyFn onReady, void* user)
{
    if (daemon == NULL)
        return -2;
    // Runs before the checks, so that even after a refusal the daemon holds no pid, socket, path
    // or task and can be passed to ModbusDaemon_Dispose.
    ModbusDaemon_Clear(daemon, ModbusDaemonMode_MasterRTU);
    if (!ModbusDaemon_CheckLine(portPath, baud, parity, dataBits, stopBits))
        return -2;
    ModbusDaemon_StoreText(daemon, portPath);
    daemon->baud = baud;
    daemon->parity = parity;
    daemon->dataBits = dataBits;
    daemon->stopBits = stopBits;
    return ModbusDaemon_Finish(daemon, daemonPath, onMessage, onReady, user);
}

int ModbusDaemon_InitializeTCP(ModbusDaemon* daemon, const char* host, int32_t port, const char* daemonPath,
                               ModbusDaemon_MessageFn onMessage, ModbusDaemon_ReadyFn onReady, void* user)
{
    if (daemon == NULL)
        return -2;
    ModbusDaemon_Clear(daemon, ModbusDaemonMode_MasterTCP);
    if (!ModbusDaemon_CheckTCP(host, port))
        return -2;
    // Must come before ModbusDaemon_Finish, which builds the name and the socket path from host.
    // The serial settings stay 0 and are not read in TCP mode.
    ModbusDaemon_StoreText(daemon, host);
    daemon->port = port;
    return ModbusDaemon_Finish(daemon, daemonPath, onMessage, onReady, user);
}

int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* daemon, const char* portPath, int32_t baud, char parity,
                                    int32_t dataBits, int32_t stopBits, int32_t coils, int32_t discreteInputs,
                                    int32_t holdingRegisters, int32_t inputRegisters, const char* daemonPath,
                                    ModbusDaemon_MessageFn onMessage, ModbusDaemon_ReadyFn onReady, void* user)
{
    if (daemon == NULL)
        return -2;
    ModbusDaemon_Clear(daemon, ModbusDaemonMode_SlaveRTU);
    // The line is checked first because the map check prints portPath, which by then is known not
    // to be null.
    if (!ModbusDaemon_CheckLine(portPath, baud, parity, dataBits, stopBits) ||
        !ModbusDaemon_CheckMap(portPath, coils, discreteInputs, holdingRegisters, inputRegisters))
        return -2;
    ModbusDaemon_StoreText(daemon, portPath);
    daemon->baud = baud;
    daemon->parity = parity;
    daemon->dataBits = dataBits;
    daemon->stopBits = stopBits;
    daemon->coils = coils;
    daemon->discreteInputs = discreteInputs;
    daemon->holdingRegisters = holdingRegisters;
    daemon->inputRegisters = inputRegisters;
    return ModbusDaemon_Finish(daemon, daemonPath, onMessage, onReady, user);
}

int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* daemon, const char* bindAddress, int32_t port, int32_t coils,
                                    int32_t discreteInputs, int32_t holdingRegisters, int32_t inputRegisters,
                                    const char* daemonPath, ModbusDaemon_MessageFn onMessage,
                                    ModbusDaemon_ReadyFn onReady, void* user)
{
    if (daemon == NULL)
        return -2;
    ModbusDaemon_Clear(daemon, ModbusDaemonMode_SlaveTCP);
    if (!ModbusDaemon_CheckTCP(bindAddress, port) ||
        !ModbusDaemon_CheckMap(bindAddress, coils, discreteInputs, holdingRegisters, inputRegisters))
        return -2;
    // The bind address takes the place of the remote host, so both TCP modes share the same code
    // from here on.
    ModbusDaemon_StoreText(daemon, bindAddress);
    daemon->port = port;
    daemon->coils = coils;
    daemon->discreteInputs = discreteInputs;
    daemon->holdingRegisters = holdingRegisters;
    daemon->inputRegisters = inputRegisters;
    return ModbusDaemon_Finish(daemon, daemonPath, onMessage, onReady, user);
}

// Fills out with pointers into daemon and text, so both must outlive the list. A TCP master gives
// path, --master, --tcp, host, port and socket path: it returns 6 and out[6] is NULL. The text
// rows are not counted against a limit; a serial slave needs 8.
int ModbusDaemon_BuildArguments(const ModbusDaemon* daemon, char text[][MODBUSDAEMON_TEXT], const char** out, int max)
{
    int argc = 0, t = 0;
    bool fits = true;
    auto add = [&](const char* s) {
        // One place is kept back for the NULL that execv needs at the end.
        if (argc < max - 1)
            out[argc++] = s;
        else
            fits = false;
    };
    auto number = [&](int32_t v) {
        snprintf(text[t], MODBUSDAEMON_TEXT, "%d", v);
        add(text[t++]);
    };
    auto letter = [&](char c) {
        text[t][0] = c;
        text[t][1] = '\0';
        add(text[t++]);
    };
    add(daemon->daemonPath);
    bool slave = ModbusDaemon_IsSlave(daemon->mode);
    add(slave ? "--slave" : "--master");
    if (ModbusDaemon_IsTCP(daemon->mode)) {
        add("--tcp");
        add(daemon->host);
        number(daemon->port);
    } else {
        add(daemon->host);
        number(daemon->baud);
        letter(daemon->parity);
        number(daemon->dataBits);
        number(daemon->stopBits);
    }
    if (slave) {
        number(daemon->coils);
        number(daemon->discreteInputs);
        number(daemon->holdingRegisters);
        number(daemon->inputRegisters);
    }
    add(daemon->socketPath);
    if (!fits)
        return -1;
    out[argc] = NULL;
    return argc;
}

void ModbusDaemon_Work(ModbusDaemon* daemon, uint64_t)
{
    // Comes before the null test, so even a call without a daemon collects killed engines.
    ModbusDaemon_ReapPending();
    if (daemon == NULL)
        return;
    switch (daemon->state) {
    case ModbusDaemonState_Start: ModbusDaemon_Start(daemon); break;
    // Reached after the start wait. An engine that failed at once, for example in exec, is noticed
    // here before a connection is tried.
    case ModbusDaemonState_Started:
        if (ModbusDaemon_IsAlive(daemon)) {
            daemon->state = ModbusDaemonState_Connecting;
        } else {
            wrintf("ModbusDaemon(%s): Died during startup\n", daemon->name);
            ModbusDaemon_Dead(daemon);
        }
        break;
    case ModbusDaemonState_Connecting: ModbusDaemon_Connect(daemon); break;
    case ModbusDaemonState_Ready:
        if (!ModbusDaemon_IsAlive(daemon)) {
            wrintf("ModbusDaemon(%s): Process died unexpectedly\n", daemon->name);
            ModbusDaemon_Dead(daemon);
        } else if (daemon->socket < 0) {
            wrintf("ModbusDaemon(%s): Socket lost\n", daemon->name);
            ModbusDaemon_Dead(daemon);
        } else {
            ModbusDaemon_ReceiveStep(daemon);
        }
        break;
    // Dead arrives here once its sleep is over. This turn only changes the state; the next one
    // starts the engine.
    default: daemon->state = ModbusDaemonState_Start; break;
    }
}

void ModbusDaemon_TaskWork(StateMachineWorkerTask* task, uint64_t now)
{
    ModbusDaemon_Work((ModbusDaemon*)task->context, now);
}

int ModbusDaemon_IsReady(const ModbusDaemon* daemon)
{
    return daemon != NULL && daemon->state == ModbusDaemonState_Ready && daemon->socket >= 0 ? 1 : 0;
}

// Writes the header and the payload in two sends. After -2 or -3 the daemon is already dead and a
// ready user has had its onReady(0).
int ModbusDaemon_Send(ModbusDaemon* daemon, const ModbusDaemonHeader* header, const uint8_t* payload)
{
    if (!ModbusDaemon_IsReady(daemon) || header == NULL)
        return -1;
    uint8_t head[MODBUSDAEMON_HEADER];
    head[0] = header->type;
    Memory_UInt16ToBuffer(&header->length, head + 1);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which would by default
    // end the controller.
    ssize_t n = send(daemon->socket, head, sizeof head, MSG_NOSIGNAL);
    // A partly written frame would leave the engine reading out of step, so a short write is as
    // final as an error. The socket is non-blocking, so a full send buffer ends here too.
    if (n != (ssize_t)sizeof head) {
        wrintf("ModbusDaemon(%s): send header failed: %s\n", daemon->name, n < 0 ? strerror(errno) : "short write");
        ModbusDaemon_Dead(daemon);
        return -2;
    }
    if (header->length > 0) {
        n = payload != NULL ? send(daemon->socket, payload, header->length, MSG_NOSIGNAL) : -1;
        if (n != (ssize_t)header->length) {
            wrintf("ModbusDaemon(%s): send payload failed: %s\n", daemon->name, n < 0 ? strerror(errno) : "short write");
            ModbusDaemon_Dead(daemon);
            return -3;
        }
    }
    return 0;
}

int ModbusDaemon_SendSubscribe(ModbusDaemon* daemon, const ModbusDaemonSubscribe* subscribe)
{
    if (subscribe == NULL)
        return -4;
    // One byte each for slave and function, two each for address and count, four for the interval:
    // 10 in all.
    uint8_t p[10];
    p[0] = subscribe->slaveId;
    p[1] = subscribe->function;
    Memory_UInt16ToBuffer(&subscribe->address, p + 2);
    Memory_UInt16ToBuffer(&subscribe->count, p + 4);
    Memory_UInt32ToBuffer(&subscribe->interval, p + 6);
    ModbusDaemonHeader h = {ModbusDaemonType_Subscribe, 10};
    return ModbusDaemon_Send(daemon, &h, p);
}

int ModbusDaemon_SendUnsubscribe(ModbusDaemon* daemon, const ModbusDaemonSubscribe* subscribe)
{
    if (subscribe == NULL)
        return -4;
    // The subscribe layout without the interval, 6 bytes.
    uint8_t p[6];
    p[0] = subscribe->slaveId;
    p[1] = subscribe->function;
    Memory_UInt16ToBuffer(&subscribe->address, p + 2);
    Memory_UInt16ToBuffer(&subscribe->count, p + 4);
    ModbusDaemonHeader h = {ModbusDaemonType_Unsubscribe, 6};
    return ModbusDaemon_Send(daemon, &h, p);
}

int ModbusDaemon_SendWrite(ModbusDaemon* daemon, const ModbusDaemonWrite* write)
{
    // Also protects p below, which has room for exactly MODBUSDAEMON_VALUES_MAX values.
    if (write == NULL || write->count == 0 || write->count > MODBUSDAEMON_VALUES_MAX)
        return -4;
    uint8_t p[6 + 2 * MODBUSDAEMON_VALUES_MAX];
    p[0] = write->slaveId;
    p[1] = write->function;
    Memory_UInt16ToBuffer(&write->address, p + 2);
    Memory_UInt16ToBuffer(&write->count, p + 4);
    // Three values give a payload of 6 + 3 * 2 = 12 bytes.
    int n = 6 + ModbusDaemon_EncodeValues(p + 6, write->values, write->count);
    ModbusDaemonHeader h = {ModbusDaemonType_Write, (uint16_t)n};
    return ModbusDaemon_Send(daemon, &h, p);
}

int ModbusDaemon_SendSetRegister(ModbusDaemon* daemon, const ModbusDaemonSetRegister* record)
{
    if (record == NULL || record->count == 0 || record->count > MODBUSDAEMON_VALUES_MAX)
        return -4;
    // One byte shorter than a write because this record carries no slave id: three values give 5 +
    // 6 = 11 bytes.
    uint8_t p[5 + 2 * MODBUSDAEMON_VALUES_MAX];
    p[0] = record->function;
    Memory_UInt16ToBuffer(&record->address, p + 1);
    Memory_UInt16ToBuffer(&record->count, p + 3);
    int n = 5 + ModbusDaemon_EncodeValues(p + 5, record->values, record->count);
    ModbusDaemonHeader h = {ModbusDaemonType_SetRegister, (uint16_t)n};
    return ModbusDaemon_Send(daemon, &h, p);
}

// Feeds bytes from memory through the same cutting as the socket. Input may be split anywhere,
// even inside a header. Returns 1 when a handler brought the daemon down; the remaining bytes are
// then ignored.
int ModbusDaemon_Receive(ModbusDaemon* daemon, const uint8_t* bytes, size_t n)
{
    if (daemon == NULL || bytes == NULL)
        return 0;
    size_t pos = 0;
    while (pos < n) {
        // With no room left, take would be 0 and the loop would not end.
        if (daemon->count >= MODBUSDAEMON_BUFFER) {
            wrintf("ModbusDaemon(%s): Receive buffer full — discarding\n", daemon->name);
            daemon->count = 0;
        }
        size_t room = (size_t)(MODBUSDAEMON_BUFFER - daemon->count);
        size_t take = n - pos < room ? n - pos : room;
        memcpy(daemon->buffer + daemon->count, bytes + pos, take);
        daemon->count += (int32_t)take;
        pos += take;
        if (ModbusDaemon_Cut(daemon) != 0)
            return 1;
    }
    return 0;
}

// A lower bound that ModbusDaemon_Cut applies before calling the handler. A handler that reads a
// count from the payload must still compare it with header.length.
int ModbusDaemon_PayloadMinimum(uint8_t type)
{
    switch (type) {
    case ModbusDaemonType_Value: return 6;
    case ModbusDaemonType_Error: return 8;
    case ModbusDaemonType_Status: return 2;
    case ModbusDaemonType_ExternalWrite: return 5;
    // Unknown types pass with any length and are left to the handler.
    default: return 0;
    }
}

// Stops everything without calling onReady. It may block while the engine is being stopped, and a
// second call finds nothing left to release.
void ModbusDaemon_Dispose(ModbusDaemon* daemon)
{
    if (daemon == NULL)
        return;
    ModbusDaemon_CloseSocket(daemon);
    ModbusDaemon_StopProcess(daemon);
    if (daemon->task != NULL)
        StateMachineWorker_DeleteTask(daemon->task);
    daemon->task = NULL;
    daemon->state = ModbusDaemonState_Start;
    ModbusDaemon_ReapPending();
}

// Asks once for each pid, without waiting, and closes the gaps in place: of 10, 11 and 12 with 11
// gone, 10 and 12 stay and 2 is returned. kept never passes i, so no entry is overwritten before
// it is read.
int ModbusDaemon_ReapPending(void)
{
    int kept = 0;
    for (int i = 0; i < s_ModbusDaemon_ReapCount; i++) {
        int status = 0;
        if (ModbusDaemon_TryReap(s_ModbusDaemon_Reap[i], &status) == 0)
            s_ModbusDaemon_Reap[kept++] = s_ModbusDaemon_Reap[i];
    }
    s_ModbusDaemon_ReapCount = kept;
    return kept;
}
