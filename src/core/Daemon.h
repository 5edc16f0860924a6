#pragma once
#include <cstdint>

// The daemon supervisor. Daemon_Init turns the calling process into three
// roles: a starter that forks and exits, a supervisor (named after the daemon
// with "Health" behind it) that detaches from the terminal, and one worker
// process at a time that runs the three callbacks with its standard streams
// on "/dev/null". The worker kicks the supervisor with SIGUSR1 every 1000 ms;
// a worker silent for the heartbeat time-out is killed (SIGKILL) and replaced.
//
// Signals to the supervisor: SIGRTMIN restart (Daemon_Init gives 1),
// SIGRTMIN+1 stop (Daemon_Init gives 2), SIGRTMIN+2 replace the worker.
// SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU and SIGUSR2
// are ignored by every role.

struct DaemonConfig {
    const char* name;     // process name; NULL or "": "Daemon"
    void* user;           // passed to every callback
    const char* logPath;  // NULL: no daemon log
    uint64_t timeoutMS;   // heartbeat time-out; 0 means 10000
    void (*init)(void* user);
    int (*work)(void* user); // 0 go on, 1 stop, 2 restart
    void (*dispose)(void* user);
    // In the supervisor, each time it replaces a worker that died or went
    // silent (not for the first worker, nor one stopped on request): 1 makes
    // the supervisor restart the program (Daemon_Init gives 1). NULL: none.
    int (*replaced)(void* user);
};

struct Daemon {
    uint8_t workerStop;
    uint8_t workerRunning;
    uint8_t startedWorker;   // set in the supervisor once it forked a worker; clear in a worker
    uint8_t stopSupervisor;
    uint8_t restart;
    uint64_t deadline;       // monotonic ms by which the next kick must arrive
    DaemonConfig config;     // copy of the caller's; the texts stay the caller's
};

extern Daemon g_Daemon;

// Starter: never returns (exit code 0), or -1 when the first fork failed.
// Worker: never returns (exit code 0 after dispose).
// Supervisor: -1 detaching from the terminal failed, 1 restart requested,
// 2 stop requested. The worker has been stopped before 1 or 2 is given.
int Daemon_Init(DaemonConfig config);
// Calls dispose(user) in a process that has not started a worker; in the
// supervisor after it started one it does nothing.
void Daemon_Dispose(void);
const char* Daemon_Name(void);
// Kernel name of the calling process: daemon name + suffix, cut to 15 characters.
void Daemon_SetProcessName(const char* suffix);
// handler or SIG_IGN, with an empty mask and SA_RESTART; 0 ok, -1 refused.
int Daemon_InstallHandler(int signal, void (*handler)(int));
void Daemon_Signal(int signal);
uint64_t Daemon_MonotonicMS(void);
// Appends "%Y-%m-%d %H:%M:%S - message\r\n" (UTC) to the log file, when one
// is configured; the message is cut to 4000 characters.
void Daemon_Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Default dispositions for every signal the daemon ignores or handles and an
// empty signal mask: called before the program executes itself again, since
// ignored signals and the mask survive exec.
void Daemon_RestoreSignals(void);
