#pragma once
// Two network namespaces "vorn-<pid>-a" and "vorn-<pid>-b" joined by a veth
// pair with private addresses, links up with multicast on and routes for
// 255.255.255.255 and 224.0.0.0/4 on the veth: broadcast and multicast
// datagrams of a test stay between them. The calling thread enters a side
// while that side's sockets are made (a socket stays in the namespace it was
// made in) and returns to its own. A leftover of a dead test run is removed
// at the next start. Without root, `ip` or namespaces the caller skips.
// Single (below) is one namespace of loopback only, entered for its life.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace netns {

constexpr const char* kSkip = "needs root and network namespaces";

// Runs `ip` with the arguments, output silenced; true on exit status 0.
inline bool Ip(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> argv;
        argv.push_back((char*)"ip");
        for (const std::string& a : args)
            argv.push_back((char*)a.c_str());
        argv.push_back(nullptr);
        execvp("ip", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline ino_t NamespaceInode(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

// Deletes namespaces "vorn-<pid>-*" whose pid is no longer alive.
inline void RemoveLeftovers()
{
    DIR* d = opendir("/run/netns");
    if (d == nullptr)
        return;
    std::vector<std::string> dead;
    while (dirent* e = readdir(d)) {
        int pid = 0;
        char side = 0;
        if (sscanf(e->d_name, "vorn-%d-%c", &pid, &side) == 2 && pid > 0 && pid != getpid() &&
            kill(pid, 0) != 0 && errno == ESRCH)
            dead.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : dead)
        Ip({"netns", "del", name});
}

class Pair {
public:
    // Builds both sides; Ready() tells whether it worked.
    Pair()
    {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        homeInode_ = NamespaceInode("/proc/thread-self/ns/net");
        if (geteuid() != 0 || home_ < 0 || !Ip({"-V"}))
            return;
        RemoveLeftovers();
        std::string base = "vorn-" + std::to_string(getpid());
        a_ = base + "-a";
        b_ = base + "-b";
        Ip({"netns", "del", a_});
        Ip({"netns", "del", b_});
        if (!Ip({"netns", "add", a_}))
            return;
        made_ = true;
        if (!Ip({"netns", "add", b_}))
            return;
        ready_ = Ip({"-n", a_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b_}) &&
                 Side(a_, "va", "10.201.7.1/24") && Side(b_, "vb", "10.201.7.2/24");
    }
    ~Pair()
    {
        Leave();
        if (made_) {
            Ip({"netns", "del", a_});
            Ip({"netns", "del", b_});
        }
        if (home_ >= 0)
            close(home_);
    }
    bool Ready() const { return ready_; }
    // Enters side 0 (a) or 1 (b) on this thread; true only when the thread is
    // then outside its own namespace.
    bool Enter(int side)
    {
        std::string path = "/run/netns/" + (side == 0 ? a_ : b_);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int r = setns(fd, CLONE_NEWNET);
        close(fd);
        return r == 0 && Outside();
    }
    void Leave()
    {
        if (home_ >= 0)
            (void)setns(home_, CLONE_NEWNET);
    }
    // The thread's namespace is not the one the test started in.
    bool Outside() const
    {
        ino_t now = NamespaceInode("/proc/thread-self/ns/net");
        return now != 0 && now != homeInode_;
    }
    const std::string& Name(int side) const { return side == 0 ? a_ : b_; }

private:
    bool Side(const std::string& ns, const char* dev, const char* address)
    {
        return Ip({"-n", ns, "link", "set", "lo", "up"}) && Ip({"-n", ns, "addr", "add", address, "dev", dev}) &&
               Ip({"-n", ns, "link", "set", dev, "up", "multicast", "on"}) &&
               Ip({"-n", ns, "route", "add", "255.255.255.255/32", "dev", dev}) &&
               Ip({"-n", ns, "route", "add", "224.0.0.0/4", "dev", dev});
    }

    int home_ = -1;
    ino_t homeInode_ = 0;
    std::string a_, b_;
    bool made_ = false;
    bool ready_ = false;
};

// One namespace "vorn-<pid>-s" with only its loopback up: a test that needs
// a fixed port (a peer on 127.0.0.1:80) has it to itself there. The calling
// thread enters it for as long as the guard lives, so every socket made
// meanwhile is made inside; Ready() is false when it could not be made or
// entered (the caller skips).
class Single {
public:
    Single()
    {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        homeInode_ = NamespaceInode("/proc/thread-self/ns/net");
        if (geteuid() != 0 || home_ < 0 || !Ip({"-V"}))
            return;
        RemoveLeftovers();
        name_ = "vorn-" + std::to_string(getpid()) + "-s";
        Ip({"netns", "del", name_});
        if (!Ip({"netns", "add", name_}))
            return;
        made_ = true;
        if (!Ip({"-n", name_, "link", "set", "lo", "up"}))
            return;
        std::string path = "/run/netns/" + name_;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        int r = setns(fd, CLONE_NEWNET);
        close(fd);
        ino_t now = NamespaceInode("/proc/thread-self/ns/net");
        ready_ = r == 0 && now != 0 && now != homeInode_;
    }
    ~Single()
    {
        if (home_ >= 0) {
            (void)setns(home_, CLONE_NEWNET);
            close(home_);
        }
        if (made_)
            Ip({"netns", "del", name_});
    }
    Single(const Single&) = delete;
    Single& operator=(const Single&) = delete;
    bool Ready() const { return ready_; }
    const std::string& Name() const { return name_; }

private:
    int home_ = -1;
    ino_t homeInode_ = 0;
    std::string name_;
    bool made_ = false;
    bool ready_ = false;
};

// Enters a side for the scope of the guard.
class InSide {
public:
    InSide(Pair& pair, int side) : pair_(pair) { ok_ = pair.Enter(side); }
    ~InSide() { pair_.Leave(); }
    bool ok() const { return ok_; }

private:
    Pair& pair_;
    bool ok_ = false;
};

} // namespace netns
