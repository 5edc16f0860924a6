// BoardSim: a simulated I/O board on a pseudo-terminal, for running the
// controller's board link by hand and in tests.
//
//   BoardSim [--store board.dat] [--link PATH] [--bootloader]
//
// Prints "BoardSim: slave <path>"; with --link, PATH becomes a symbolic link
// to that slave (replaced on every start), so "endpoints.json" can name one
// path across restarts of the simulator: {"board": "PATH"}. The records live
// in the block store (default "board.dat" in the working folder): on a new
// store every peripheral type and the names "INT/RTC", "INT/Logo",
// "INT/Knob" and "INT/A5V_OUT_ENABLE"; later starts keep what it holds.
// "INT/RTC" reads this machine's clock. Definitions made while a controller
// runs reach it through the board's own requests. --bootloader: the board
// comes up in its bootloader with an empty flash, as after a power cut in
// the middle of an update.
//
// Commands on stdin, one a line:
//   list                         every record and value
//   define ID TYPE CH DIR NAME   defines a record (ID = count adds one; DIR 1 input, 2 output)
//   set ID VALUE                 an input takes a value, e.g. set 2 BOOL(1), set 5 FLOAT(21.5)
//   get ID                       the value of a peripheral
//   silence MS                   no byte in or out for MS
//   garbage N                    N bytes of garbage
//   badheader N, badbody N       the next N data frames with a damaged check
//   reset                        the board restarts at the next "Peripheral" request
//   type11 ID                    the record of ID gets the invalid type 11 (pushed)
//   count N                      the settings claim N peripherals (pushed)
//   utc [MS]                     sends "UTC" (this machine's clock when MS is not given)
//   firmware                     the bootloader side: mode, running version, flash bytes
//   next V                       the version a "Reboot" after programming brings up (default 7)
//   bootloader                   restarts in the bootloader with the flash as it is
//   drop N, repeat N             the bootloader's answer number N (from 0) is lost / sent twice
//   die N                        the power goes at bootloader command N (from 0: Erase, the
//                                lines, Verify, Reboot): "POWERCUT", the link is removed and
//                                the program ends at once
//   hangup N                     the line goes at command N: "HANGUP", the pty is closed (and
//                                the link removed); the board keeps its state
//   reopen                       a new pty (and link) after a hangup
//   flash PATH                   writes the flash's bytes to PATH
//   quit
// Its heartbeat (every second) reports model "VCIO", model id 3, firmware 6
// in mode 2 with the target and release of its settings, so a controller
// with a "firmware" endpoint updates it ("FIRMWARE <version>" when a reboot
// left the bootloader for the new firmware).
// stdout reports events (the log lines go to stderr): "OUTPUT <id> <name> <value>" when the controller
// changes an output, "SYNCED" when every record is in step, "RESET".
#include "BoardSimEngine.h"

#include "foundation/SystemTime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Events and answers; the log lines of the engine go to standard error.
FILE* g_out = stdout;

int FdRead(void* context, uint8_t* buffer, uint32_t capacity)
{
    ssize_t n = read(*(int*)context, buffer, capacity);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO) ? 0 : -1;
    return (int)n;
}

int FdWrite(void* context, const uint8_t* bytes, uint32_t count)
{
    ssize_t n = write(*(int*)context, bytes, count);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO) ? 0 : -1;
    return (int)n;
}

const char* Text(const ComValue& v) { return ComValue_ToString(&v); }

void List(BoardSimEngine& e)
{
    Hardware* h = e.hardware();
    if (h == nullptr)
        return;
    fprintf(g_out, "settings: SaveTime %llu, %u peripherals, target %u, release %s, %s\n",
           (unsigned long long)h->settings.saveTime, (unsigned)h->settings.peripheralCount,
           (unsigned)h->settings.fwTarget, h->settings.fwRelease, h->synced ? "synced" : "not synced");
    for (uint16_t id = 0; id < (uint16_t)h->peripherals.count + 1; id++) {
        Peripheral* p = e.Get(id);
        if (p == nullptr)
            continue;
        fprintf(g_out, "%u: type %u channel %u direction %u \"%s\" value %s", (unsigned)p->id, (unsigned)p->record.type,
               (unsigned)p->record.channel, (unsigned)p->record.direction, p->record.name, Text(p->value));
        fprintf(g_out, " received %s\n", Text(p->received));
    }
}

// The pseudo-terminal the board speaks on and the link that names it.
struct Line {
    int master = -1;
    int holder = -1;
    std::string linkPath;
    std::string slave;
    int cutKind = 0; // what the cut command does: 1 die, 2 hangup
};

bool OpenLine(Line* line)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("BoardSim: pty");
        return false;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    char slavePath[128];
    if (ptsname_r(master, slavePath, sizeof slavePath) != 0) {
        perror("BoardSim: ptsname");
        close(master);
        return false;
    }
    // Held open (raw) for the whole run: the controller closes its end on
    // every link time-out, and without another holder the pty would hang up.
    int holder = open(slavePath, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (holder >= 0 && tcgetattr(holder, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(holder, TCSANOW, &t);
    }
    if (!line->linkPath.empty()) {
        // Made beside the target and renamed over it: the path never
        // points nowhere while a controller may be opening it.
        std::string temporary = line->linkPath + ".new";
        unlink(temporary.c_str());
        if (symlink(slavePath, temporary.c_str()) != 0 || rename(temporary.c_str(), line->linkPath.c_str()) != 0) {
            perror("BoardSim: link");
            close(master);
            if (holder >= 0)
                close(holder);
            return false;
        }
    }
    line->master = master;
    line->holder = holder;
    line->slave = slavePath;
    return true;
}

void CloseLine(Line* line)
{
    if (!line->linkPath.empty())
        unlink(line->linkPath.c_str());
    if (line->holder >= 0)
        close(line->holder);
    if (line->master >= 0)
        close(line->master);
    line->holder = -1;
    line->master = -1;
}

void Command(BoardSimEngine& e, Line& pty, const std::string& line, uint64_t now, bool* quit)
{
    char word[32] = {0}, arg[160] = {0};
    unsigned id = 0, type = 0, channel = 0, direction = 0;
    unsigned long long number = 0;
    if (sscanf(line.c_str(), "%31s", word) != 1)
        return;
    std::string w = word;
    if (w == "quit") {
        *quit = true;
    } else if (w == "list") {
        List(e);
    } else if (w == "define" && sscanf(line.c_str(), "%*s %u %u %u %u %159s", &id, &type, &channel, &direction, arg) == 5) {
        BoardSimEngine::Definition d = {(uint8_t)type, (uint8_t)channel, (uint8_t)direction, arg};
        fprintf(g_out, "define %u: %i\n", id, e.Define((uint16_t)id, d));
    } else if (w == "set" && sscanf(line.c_str(), "%*s %u %159s", &id, arg) == 2) {
        fprintf(g_out, "set %u: %s\n", id, e.SetInputText((uint16_t)id, arg) ? "ok" : "refused");
    } else if (w == "get" && sscanf(line.c_str(), "%*s %u", &id) == 1) {
        Peripheral* p = e.Get((uint16_t)id);
        fprintf(g_out, "%u: %s\n", id, p != nullptr ? Text(p->value) : "no such peripheral");
    } else if (w == "silence" && sscanf(line.c_str(), "%*s %llu", &number) == 1) {
        e.Silence(now, number);
        fprintf(g_out, "silent for %llu ms\n", number);
    } else if (w == "garbage" && sscanf(line.c_str(), "%*s %llu", &number) == 1) {
        fprintf(g_out, "garbage: %s\n", e.Garbage((uint32_t)number, (uint32_t)now) ? "sent" : "not sent");
    } else if (w == "badheader" && sscanf(line.c_str(), "%*s %llu", &number) == 1) {
        e.CorruptHeaders((uint32_t)number);
    } else if (w == "badbody" && sscanf(line.c_str(), "%*s %llu", &number) == 1) {
        e.CorruptBodies((uint32_t)number);
    } else if (w == "reset") {
        e.ResetAtNextPeripheral();
    } else if (w == "type11" && sscanf(line.c_str(), "%*s %u", &id) == 1) {
        fprintf(g_out, "type11 %u: %s\n", id, e.CraftType11((uint16_t)id) ? "ok" : "no such peripheral");
    } else if (w == "count" && sscanf(line.c_str(), "%*s %u", &id) == 1) {
        e.CraftCount((uint16_t)id);
    } else if (w == "utc") {
        uint64_t ms = sscanf(line.c_str(), "%*s %llu", &number) == 1 ? number : SystemTimeMS(nullptr);
        fprintf(g_out, "utc: %s\n", e.SendUTC(ms) ? "sent" : "not sent");
    } else if (w == "firmware") {
        fprintf(g_out, "firmware: mode %u, version %u, flash %zu bytes, erases %u, lines %u, verified %u\n",
                (unsigned)e.boot.mode, (unsigned)e.boot.version, e.boot.flash.size(), e.boot.erases,
                e.boot.programs, e.boot.verified);
    } else if (w == "next" && sscanf(line.c_str(), "%*s %llu", &number) == 1) {
        e.boot.nextVersion = (uint32_t)number;
    } else if (w == "bootloader") {
        fprintf(g_out, "bootloader: %s\n", e.RestartInBootloader() ? "restarted" : "failed");
    } else if (w == "drop" && sscanf(line.c_str(), "%*s %llu", &number) == 1) {
        e.boot.dropAnswer = (int64_t)number;
    } else if (w == "repeat" && sscanf(line.c_str(), "%*s %llu", &number) == 1) {
        e.boot.repeatAnswer = (int64_t)number;
    } else if ((w == "die" || w == "hangup") && sscanf(line.c_str(), "%*s %llu", &number) == 1) {
        e.boot.cutAt = (int64_t)number;
        pty.cutKind = w == "die" ? 1 : 2;
        fprintf(g_out, "%s at command %llu\n", word, number);
    } else if (w == "reopen") {
        if (pty.master >= 0 || !OpenLine(&pty)) {
            fprintf(g_out, "reopen: %s\n", pty.master >= 0 ? "the line is open" : "failed");
        } else {
            e.boot.cut = false;
            e.boot.cutAt = -1;
            e.Silence(now, 0);
            fprintf(g_out, "BoardSim: slave %s\n", pty.slave.c_str());
        }
    } else if (w == "flash" && sscanf(line.c_str(), "%*s %159s", arg) == 1) {
        FILE* f = fopen(arg, "wbe");
        bool ok = f != nullptr && fwrite(e.boot.flash.data(), 1, e.boot.flash.size(), f) == e.boot.flash.size();
        if (f != nullptr && fclose(f) != 0)
            ok = false;
        fprintf(g_out, "flash: %zu bytes %s %s\n", e.boot.flash.size(), ok ? "written to" : "not written to", arg);
    } else {
        fprintf(g_out, "commands: list, define ID TYPE CH DIR NAME, set ID VALUE, get ID, silence MS, garbage N, "
               "badheader N, badbody N, reset, type11 ID, count N, utc [MS], firmware, next V, bootloader, drop N, "
                       "repeat N, die N, hangup N, reopen, flash PATH, quit\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string store = "board.dat";
    Line pty;
    bool bootloader = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
            store = argv[++i];
        } else if (strcmp(argv[i], "--link") == 0 && i + 1 < argc) {
            pty.linkPath = argv[++i];
        } else if (strcmp(argv[i], "--bootloader") == 0) {
            bootloader = true;
        } else {
            fprintf(stderr, "usage: BoardSim [--store FILE] [--link PATH] [--bootloader]\n");
            return 2;
        }
    }
    // The engine logs every step with wrintf on standard output: that goes
    // to standard error, so standard output carries only what a user or a
    // test reads (BoardSim 2>/dev/null shows the events alone).
    int events = dup(STDOUT_FILENO);
    if (events < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || (g_out = fdopen(events, "w")) == nullptr) {
        perror("BoardSim: stdout");
        return 1;
    }
    fcntl(events, F_SETFD, FD_CLOEXEC);
    setvbuf(g_out, nullptr, _IOLBF, 0);
    if (!OpenLine(&pty))
        return 1;
    BoardSimEngine engine(store);
    engine.onOutput = [](Peripheral* p, const ComValue& v) {
        fprintf(g_out, "OUTPUT %u %s %s\n", (unsigned)p->id, p->record.name, ComValue_ToString(&v));
    };
    engine.boot.heartbeatMs = 1000;
    if (bootloader)
        engine.boot.mode = 1;
    // The engine reads and writes through the descriptor in pty.master,
    // which a reopen replaces.
    if (!engine.Start(&pty.master, FdRead, FdWrite)) {
        fprintf(stderr, "BoardSim: the store %s does not open\n", store.c_str());
        return 1;
    }
    fprintf(g_out, "BoardSim: slave %s\n", pty.slave.c_str());

    std::string line;
    bool quit = false, synced = false, input = true;
    uint32_t resets = 0, boots = 0;
    while (!quit) {
        uint64_t now = SystemMonotonicMS(nullptr);
        engine.Work(now);
        if (engine.boot.cut && pty.master >= 0) {
            if (pty.cutKind == 1) {
                // As a power cut: nothing is cleaned up, the pty goes with
                // the process. The link goes too, as a board's serial
                // adapter does without power: left behind it would name a
                // pty number the next program to open one may get.
                if (!pty.linkPath.empty())
                    unlink(pty.linkPath.c_str());
                fprintf(g_out, "POWERCUT\n");
                fflush(g_out);
                _exit(0);
            }
            CloseLine(&pty);
            engine.Silence(now, UINT64_MAX / 2);
            fprintf(g_out, "HANGUP\n");
        }
        if (engine.boot.boots != boots) {
            boots = engine.boot.boots;
            fprintf(g_out, "FIRMWARE %u\n", (unsigned)engine.boot.version);
        }
        if (engine.resets != resets) {
            resets = engine.resets;
            fprintf(g_out, "RESET\n");
        }
        bool all = engine.AllSynced();
        if (all && !synced)
            fprintf(g_out, "SYNCED\n");
        synced = all;
        // A negative descriptor is left out: after the end of input only the pty wakes the loop.
        pollfd fds[2] = {{input ? 0 : -1, POLLIN, 0}, {pty.master, POLLIN, 0}};
        if (poll(fds, 2, 2) <= 0 || (fds[0].revents & (POLLIN | POLLHUP)) == 0)
            continue;
        char c;
        ssize_t n = read(0, &c, 1);
        if (n <= 0) {
            // End of input: keep simulating until killed.
            input = false;
            continue;
        }
        if (c == '\n') {
            Command(engine, pty, line, now, &quit);
            line.clear();
        } else {
            line += c;
        }
    }
    engine.Stop();
    if (pty.holder >= 0)
        close(pty.holder);
    if (pty.master >= 0)
        close(pty.master);
    return 0;
}
