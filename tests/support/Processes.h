#pragma once
// Helpers for tests that start programs which fork on their own (starter,
// supervisor, worker). The test process becomes a child subreaper, so an
// orphaned descendant becomes its child and can be waited for; a process is
// signalled only when it is verifiably a child of a process that has not been
// reaped (its pid cannot have been reused then).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace procs {

inline std::string BuildDir()
{
    const char* d = getenv("VORN_BUILD_DIR");
    if (d != nullptr)
        return d;
    // Run by hand: test programs live in <build>/tests/.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return ".";
    std::string path = self;
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/'));
}

// In a forked child before exec: the program under test starts with the
// standard three descriptors only, whatever the test's runner left open.
inline void CloseInheritedDescriptors()
{
    for (int fd = 3; fd < 4096; fd++)
        close(fd);
}

inline void BecomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Parent pid from /proc/PID/stat, -1 when there is no such process.
inline pid_t ParentOf(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state = 0;
    int ppid = -1;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return -1;
    return ppid;
}

inline char StateOf(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    sscanf(stat.c_str() + close + 1, " %c", &state);
    return state;
}

inline std::string CommOf(pid_t pid)
{
    std::string c = ReadFile("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

inline std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0')
            continue;
        if (ParentOf((pid_t)pid) == parent)
            out.push_back((pid_t)pid);
    }
    closedir(d);
    return out;
}

inline uint64_t NowMS()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Polls cond every 20 ms until it holds or ms have passed; gives cond().
inline bool WaitUntil(const std::function<bool()>& cond, uint64_t ms)
{
    uint64_t end = NowMS() + ms;
    while (!cond()) {
        if (NowMS() >= end)
            return cond();
        usleep(20000);
    }
    return true;
}

// Waits up to ms for an own child to end; its wait status, or -1 when it
// did not end in time.
inline int WaitExit(pid_t pid, uint64_t ms)
{
    int status = -1;
    bool done = WaitUntil(
        [&] {
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid;
        },
        ms);
    return done ? status : -1;
}

// Kills pid when it is a child of expectedParent (this process or one of its
// unreaped descendants); reaps it when it is our own child.
inline void KillIfChildOf(pid_t pid, pid_t expectedParent)
{
    if (pid <= 0 || ParentOf(pid) != expectedParent)
        return;
    kill(pid, SIGKILL);
    if (expectedParent == getpid())
        waitpid(pid, nullptr, 0);
}

// Reaps every descendant that has become our child and already ended.
inline void ReapEnded()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

inline std::string MakeTempDir()
{
    char tmpl[] = "/tmp/vorn-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "";
}

inline void RemoveTree(const std::string& dir)
{
    if (dir.size() < 15 || dir.compare(0, 15, "/tmp/vorn-test-") != 0)
        return;
    nftw(
        dir.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

} // namespace procs
