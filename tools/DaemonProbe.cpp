// A program that runs the daemon supervisor with callbacks whose behaviour a
// test chooses, and records what happens in files of its working folder:
//   "events"      one line per event: "init <pid> <ppid>", "dispose <pid>",
//                 "result <Daemon_Init result> <pid>"
//   "daemon.log"  the supervisor's own log
// and prints "probe starting" before Daemon_Init, unflushed, so that a test
// whose standard output is a file sees whether it is written once.
// Usage: DaemonProbe <mode> <heartbeat time-out ms> [replaced]
//   with "replaced" the supervisor's hook for replaced workers records
//   "replaced <n> <pid>" and asks for a restart at the third
//   steady   work returns 0 every 20 ms
//   silent   work blocks until a signal arrives, so the kicks stop
//   quits    work returns 1 at once (the worker stops on its own)
//   restart  work returns 2 at once (a restart request)
//   stubborn work never returns, so a stop request is never seen
#include "core/Daemon.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static char s_events[4096];
static const char* s_mode = "steady";

__attribute__((format(printf, 1, 2))) static void Probe_Event(const char* fmt, ...)
{
    char line[128];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    int fd = open(s_events, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write per line: lines of several processes never mix.
    if (write(fd, line, (size_t)n) != n)
        perror("events");
    close(fd);
}

static void Probe_Init(void*) { Probe_Event("init %ld %ld\n", (long)getpid(), (long)getppid()); }

static int Probe_Work(void*)
{
    if (strcmp(s_mode, "silent") == 0) {
        sleep(3600); // a signal ends it
        return 0;
    }
    if (strcmp(s_mode, "quits") == 0)
        return 1;
    if (strcmp(s_mode, "restart") == 0)
        return 2;
    if (strcmp(s_mode, "stubborn") == 0)
        for (;;)
            pause(); // a handled signal returns here, and it waits again
    usleep(20000);
    return 0;
}

static void Probe_Dispose(void*) { Probe_Event("dispose %ld\n", (long)getpid()); }

static int Probe_Replaced(void*)
{
    static int count = 0;
    count++;
    Probe_Event("replaced %d %ld\n", count, (long)getpid());
    return count >= 3 ? 1 : 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s steady|silent|quits|restart|stubborn <timeout ms>\n", argv[0]);
        return 2;
    }
    s_mode = argv[1];
    char cwd[2048];
    if (getcwd(cwd, sizeof cwd) == NULL)
        return 2;
    snprintf(s_events, sizeof s_events, "%s/events", cwd);
    static char logPath[4096];
    snprintf(logPath, sizeof logPath, "%s/daemon.log", cwd);

    DaemonConfig config = {};
    config.name = "Probe";
    config.logPath = logPath;
    config.timeoutMS = strtoull(argv[2], NULL, 10);
    config.init = Probe_Init;
    config.work = Probe_Work;
    config.dispose = Probe_Dispose;
    if (argc > 3 && strcmp(argv[3], "replaced") == 0)
        config.replaced = Probe_Replaced;
    printf("probe starting\n");
    int r = Daemon_Init(config);
    Probe_Event("result %ld %ld\n", (long)r, (long)getpid());
    Daemon_Dispose();
    return r < 0 ? 1 : 0;
}
