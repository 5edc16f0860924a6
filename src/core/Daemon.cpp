/*
 * Keeps one worker process alive under a supervisor. Daemon_Init installs the signal handlers and
 * forks; the child runs Daemon_Supervise, whose loop forks workers through Daemon_StartWorker, and
 * each worker stays in Daemon_Work until it exits. After a fork every process has its own copy of
 * g_Daemon and of the static flags, so heartbeats and requests travel as signals. The handler only
 * sets flags, and the two loops act on them.
 */
#include "core/Daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

Daemon g_Daemon;

// Written only by Daemon_Signal, read and cleared by the loops.
static volatile sig_atomic_t s_health_kick = 0; // SIGUSR1
static volatile sig_atomic_t s_restart = 0;     // SIGRTMIN
static volatile sig_atomic_t s_stop_health = 0; // SIGRTMIN+1
static volatile sig_atomic_t s_stop_thread = 0; // SIGRTMIN+2

static pid_t s_worker = 0;     // supervisor: the current worker, 0 none
static pid_t s_supervisor = 0; // worker: the supervisor that forked it

static const int s_ignoredSignals[] = {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP,
                                       SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2};

const char* Daemon_Name(void)
{
    const char* name = g_Daemon.config.name;
    return (name != NULL && name[0] != '\0') ? name : "Daemon";
}

void Daemon_SetProcessName(const char* suffix)
{
    char name[16];
    // The kernel keeps 16 bytes including the NUL, so a 14-character daemon name leaves room for
    // only the "H" of "Health".
    snprintf(name, sizeof name, "%s%s", Daemon_Name(), suffix != NULL ? suffix : "");
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

int Daemon_InstallHandler(int signal, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Interrupted calls such as read resume by themselves. nanosleep does not, even with this
    // flag, which is why a handled signal can cut a sleep short.
    sa.sa_flags = SA_RESTART;
    return sigaction(signal, &sa, NULL) == 0 ? 0 : -1;
}

// Runs in signal context, so it does nothing but store flags; logging, waiting and forking are
// left to the loops. The if chain is needed because SIGRTMIN is not a compile-time constant in
// glibc.
void Daemon_Signal(int signal)
{
    if (signal == SIGUSR1)
        s_health_kick = 1;
    else if (signal == SIGRTMIN)
        s_restart = 1;
    else if (signal == SIGRTMIN + 1)
        s_stop_health = 1;
    else if (signal == SIGRTMIN + 2)
        s_stop_thread = 1;
}

// Deadlines are built on this clock because setting the wall clock does not move it.
uint64_t Daemon_MonotonicMS(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void Daemon_Log(const char* fmt, ...)
{
    if (g_Daemon.config.logPath == NULL)
        return;
    char message[4001];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);

    char stamp[32] = "";
    time_t seconds = time(NULL);
    struct tm utc;
    if (gmtime_r(&seconds, &utc) != NULL)
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);

    // Opened per line so that a rotated or removed log is picked up again.
    FILE* f = fopen(g_Daemon.config.logPath, "ae");
    if (f == NULL)
        return;
    fprintf(f, "%s - %s\r\n", stamp, message);
    fclose(f);
}

void Daemon_RestoreSignals(void)
{
    // SIGUSR1 is in the table, so this loop and the next cover all signals whose disposition
    // Daemon_Init or Daemon_Work changes.
    for (int sig : s_ignoredSignals)
        signal(sig, SIG_DFL);
    for (int i = 0; i <= 2; i++)
        signal(SIGRTMIN + i, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}

void Daemon_Dispose(void)
{
    if (!g_Daemon.startedWorker && g_Daemon.config.dispose != NULL)
        g_Daemon.config.dispose(g_Daemon.config.user);
}

static void Daemon_SleepMS(uint64_t ms)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000u);
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    nanosleep(&ts, NULL); // a signal ends it early
}

static void Daemon_SleepWholeMS(uint64_t ms)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000u);
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    // nanosleep writes the remaining time back into ts, so each repeat sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Both are called only with a pid this process forked and has not reaped, so
// the pid cannot belong to anyone else.
static void Daemon_KillWorker(void)
{
    Daemon_Log("%sHealth(%d): killing pid %i", Daemon_Name(), (int)getpid(), (int)s_worker);
    kill(s_worker, SIGKILL);
    // Until it is reaped the kernel keeps the pid reserved, so the kill above hits the right
    // process even if the worker had already died. s_worker may be cleared only afterwards.
    while (waitpid(s_worker, NULL, 0) < 0 && errno == EINTR) {
    }
    s_worker = 0;
}

static void Daemon_StopWorker(void)
{
    Daemon_Log("%sHealth(%d): shutting down pid %i", Daemon_Name(), (int)getpid(), (int)s_worker);
    // The worker sees this request between two calls of work, so the current call and dispose must
    // both fit into the grace period below.
    kill(s_worker, SIGRTMIN + 2);
    // Five whole seconds of grace, whatever signals arrive meanwhile.
    for (int wait = 0; wait < 5; wait++) {
        Daemon_SleepWholeMS(1000);
        pid_t r = waitpid(s_worker, NULL, WNOHANG);
        // waitpid gives 0 while the worker still runs; ECHILD means there is no such child left to
        // wait for.
        if (r == s_worker || (r < 0 && errno == ECHILD)) {
            s_worker = 0;
            return;
        }
    }
    Daemon_Log("%sHealth(%d): child %d did not exit gracefully, sending SIGKILL", Daemon_Name(),
               (int)getpid(), (int)s_worker);
    kill(s_worker, SIGKILL);
    while (waitpid(s_worker, NULL, 0) < 0 && errno == EINTR) {
    }
    s_worker = 0;
}

static void Daemon_TimeoutLine(uint64_t now)
{
    // Tells a silent worker from a healthy one that is being stopped on request, for which nothing
    // is logged here.
    if (now >= g_Daemon.deadline)
        Daemon_Log("%sHealth(%d): Child signal timeout!", Daemon_Name(), (int)getpid());
}

// Sends sig to the supervisor only while it is still our parent: once it is
// gone its pid may belong to an unrelated process. Gives 0 sent, -1 gone.
static int Daemon_SignalSupervisor(int sig)
{
    // When a parent dies the kernel hands its children to another process, so getppid() then
    // differs from the recorded pid.
    if (getppid() != s_supervisor)
        return -1;
    kill(s_supervisor, sig);
    return 0;
}

[[noreturn]] static void Daemon_Work(void)
{
    // The fork copied the supervisor's state. From the second worker on, this flag arrives as 1
    // and would make Daemon_Dispose skip the callback in the worker.
    g_Daemon.startedWorker = 0;
    // Flags the supervisor had pending when it forked are its own.
    s_health_kick = 0;
    s_restart = 0;
    s_stop_health = 0;
    s_stop_thread = 0;
    Daemon_SetProcessName("");
    Daemon_Log("%s(%d): Started. ppid %d", Daemon_Name(), (int)getpid(), (int)getppid());

    fflush(stdout);
    fflush(stderr);
    if (freopen("/dev/null", "a", stdout) == NULL || freopen("/dev/null", "a", stderr) == NULL ||
        freopen("/dev/null", "r", stdin) == NULL)
        Daemon_Log("%s(%d): Failed to reopen the standard streams", Daemon_Name(), (int)getpid());

    // Handlers survive a fork, so the supervisor's are replaced here. The worker ignores kicks,
    // restart and stop-supervisor requests and listens only for its own stop signal.
    for (int sig : s_ignoredSignals)
        Daemon_InstallHandler(sig, SIG_IGN);
    Daemon_InstallHandler(SIGRTMIN, SIG_IGN);
    Daemon_InstallHandler(SIGRTMIN + 1, SIG_IGN);
    Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);

    const DaemonConfig* c = &g_Daemon.config;
    // The heartbeat deadline was set before the fork and no kick goes out until init returns, so
    // init must finish within timeoutMS.
    if (c->init != NULL)
        c->init(c->user);
    g_Daemon.workerRunning = 1;
    uint64_t nextKick = 0;

    for (;;) {
        if (g_Daemon.workerStop)
            break;
        if (s_stop_thread) {
            g_Daemon.workerStop = 1;
            s_stop_thread = 0;
            Daemon_Log("%s(%d): Stop signal received", Daemon_Name(), (int)getpid());
            break;
        }
        uint64_t now = Daemon_MonotonicMS();
        if (now >= nextKick) {
            // Kicks are sent only between calls of work. With calls of 300 ms and a kick at 0, the
            // next goes out at 1200, the first round at or after 1000. A single call longer than
            // timeoutMS gets the worker killed.
            nextKick = now + 1000;
            if (Daemon_SignalSupervisor(SIGUSR1) != 0) {
                // Nobody would restart or replace this worker any more; a
                // new start of the program would run a second one beside it.
                Daemon_Log("%s(%d): Supervisor %d is gone, stopping", Daemon_Name(), (int)getpid(),
                           (int)s_supervisor);
                g_Daemon.workerStop = 1;
                break;
            }
        }
        // The loop has no sleep of its own; its pace is set by how long work takes.
        if (c->work != NULL) {
            int r = c->work(c->user);
            if (r == 1) {
                Daemon_Log("%s(%d): Work requested stop", Daemon_Name(), (int)getpid());
                g_Daemon.workerStop = 1;
            } else if (r == 2) {
                Daemon_Log("%s(%d): Work requested restart", Daemon_Name(), (int)getpid());
                Daemon_SignalSupervisor(SIGRTMIN);
                // Gives the supervisor time to take up the request. Its SIGRTMIN+2 ends the pause
                // early, and in both cases the worker leaves through dispose.
                Daemon_SleepMS(1000);
                g_Daemon.workerStop = 1;
            }
        }
    }

    g_Daemon.workerRunning = 0;
    if (c->dispose != NULL)
        c->dispose(c->user);
    Daemon_Log("%s(%d): Exiting", Daemon_Name(), (int)getpid());
    exit(0);
}

static void Daemon_StartWorker(void)
{
    g_Daemon.deadline = Daemon_MonotonicMS() + g_Daemon.config.timeoutMS;
    // Recorded before the fork, so the child has the right pid even if the supervisor dies before
    // the child first runs.
    s_supervisor = getpid();
    // Text still buffered here would be copied into the child and could be written twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        Daemon_Log("%sHealth(%d): Failed to fork a new daemon!", Daemon_Name(), (int)getpid());
        // s_worker is still 0, so the loop tries again: in its next round while workerRunning is
        // 0, otherwise when the deadline set above runs out.
        return;
    }
    // Does not return, so the lines below run only in the supervisor.
    if (pid == 0)
        Daemon_Work();
    s_worker = pid;
    g_Daemon.workerRunning = 1;
    g_Daemon.startedWorker = 1;
    Daemon_Log("%sHealth(%d): Started a new child process %d", Daemon_Name(), (int)getpid(), (int)pid);
}

static int Daemon_Supervise(void)
{
    // setsid fails for a process group leader. The fork in Daemon_Init ensures that this process
    // is not one.
    if (setsid() < 0) {
        Daemon_Log("%sHealth(%d): setsid() failed!", Daemon_Name(), (int)getpid());
        return -1;
    }
    Daemon_SetProcessName("Health");
    Daemon_Log("%sHealth(%d): Started", Daemon_Name(), (int)getpid());
    s_worker = 0;

    for (;;) {
        uint64_t now = Daemon_MonotonicMS();
        if (s_health_kick) {
            s_health_kick = 0;
            // Several kicks since the last round count as one. The new deadline lies after the now
            // taken above, so the time-out check below cannot fire in this round.
            g_Daemon.deadline = Daemon_MonotonicMS() + g_Daemon.config.timeoutMS;
        }
        if (s_stop_health) {
            s_stop_health = 0;
            g_Daemon.stopSupervisor = 1;
            Daemon_Log("Stop health requested");
        }
        if (s_stop_thread) {
            s_stop_thread = 0;
            g_Daemon.workerRunning = 0;
            Daemon_Log("Stop thread requested");
        }
        if (s_restart) {
            s_restart = 0;
            g_Daemon.restart = 1;
            Daemon_Log("Restart health requested");
        }

        // Tested before the stop flag, so when both requests are pending the restart wins.
        if (g_Daemon.restart) {
            if (s_worker > 0) {
                Daemon_TimeoutLine(now);
                Daemon_StopWorker();
            }
            g_Daemon.restart = 0;
            Daemon_Log("%sHealth(%d): Restarting health process", Daemon_Name(), (int)getpid());
            return 1;
        }
        if (g_Daemon.stopSupervisor) {
            if (s_worker > 0) {
                Daemon_TimeoutLine(now);
                Daemon_StopWorker();
            }
            Daemon_Log("%sHealth(%d): Kill/shutdown detected! Exiting application", Daemon_Name(),
                       (int)getpid());
            return 2;
        }
        // A worker that has exited is noticed here too, by its missing kicks. With a time-out of
        // 10000 and the last kick taken up at 5000, the first round at or after 15000 reaps and
        // replaces it.
        if (now >= g_Daemon.deadline) {
            if (s_worker > 0) {
                Daemon_TimeoutLine(now);
                Daemon_KillWorker();
                // Asked when the old worker is reaped and before a new one exists, so returning 1
                // leaves no worker behind.
                if (g_Daemon.config.replaced != NULL && g_Daemon.config.replaced(g_Daemon.config.user) == 1) {
                    Daemon_Log("%sHealth(%d): Restarting for the replaced worker", Daemon_Name(), (int)getpid());
                    return 1;
                }
            }
            Daemon_StartWorker();
        } else if (!g_Daemon.workerRunning) {
            // This is the path of a replacement requested by SIGRTMIN+2: the worker gets SIGKILL
            // at once, without the grace period, and the replaced callback is not asked.
            if (s_worker > 0)
                Daemon_KillWorker();
            Daemon_StartWorker();
        }
        // Kicks and requests end this sleep early, so they are usually handled well before the
        // second is over.
        Daemon_SleepMS(1000);
    }
}

int Daemon_Init(DaemonConfig config)
{
    g_Daemon.config = config;
    if (g_Daemon.config.timeoutMS == 0)
        g_Daemon.config.timeoutMS = 10000;

    for (int sig : s_ignoredSignals)
        Daemon_InstallHandler(sig, SIG_IGN);
    // Must come after the loop above, which has just set SIGUSR1 to ignored; in the other order
    // each heartbeat would be lost.
    Daemon_InstallHandler(SIGUSR1, Daemon_Signal);
    Daemon_InstallHandler(SIGRTMIN, Daemon_Signal);
    Daemon_InstallHandler(SIGRTMIN + 1, Daemon_Signal);
    Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);

    // A deadline of 0 has already passed, so the supervisor's first round starts the first worker.
    // s_worker is 0 then, which skips the kill and the replaced callback.
    g_Daemon.deadline = 0;
    g_Daemon.workerStop = 0;
    g_Daemon.workerRunning = 0;
    g_Daemon.startedWorker = 0;
    g_Daemon.stopSupervisor = 0;
    g_Daemon.restart = 0;
    Daemon_Log("Starting %s in daemon mode...", Daemon_Name());

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        Daemon_Log("%s starter process: Failed to fork!", Daemon_Name());
        return -1;
    }
    if (pid > 0) {
        Daemon_Log("%s starter process: A child pid is forked, shutting down", Daemon_Name());
        exit(0);
    }
    return Daemon_Supervise();
}
