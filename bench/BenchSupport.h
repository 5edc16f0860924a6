#pragma once
// Pieces the benchmark programs share: a scratch working folder that goes
// away at exit, standard output quiet while the code under test logs, the
// report kept on the terminal meanwhile, a call rate measured by hand, a
// peer program started with its port read back, and a pseudo-terminal whose slave end stays open and
// raw (tests/support/PtyPair.h underneath) for a line the code under test
// opens by its path.
#include "../tests/support/PtyPair.h"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// Makes a folder from the mkdtemp pattern (which lives as long as the
// program), works in it and removes it with everything in it at exit; a
// folder that cannot be made ends the program.
inline void Bench_EnterScratchFolder(char* pattern)
{
    static const char* folder = nullptr;
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0)
        exit(1);
    folder = pattern;
    atexit([] {
        if (chdir("/") == 0)
            nftw(folder, [](const char* path, const struct stat*, int, struct FTW*) { return remove(path), 0; }, 16,
                 FTW_DEPTH | FTW_PHYS);
    });
}

// Standard output to /dev/null while it lives (the code under test logs
// every step); back to where it was after.
class BenchQuiet {
public:
    BenchQuiet()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~BenchQuiet()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    BenchQuiet(const BenchQuiet&) = delete;
    BenchQuiet& operator=(const BenchQuiet&) = delete;

private:
    int saved_;
};

// Calls of fn per second, in batches of batch calls until at least ms
// milliseconds have passed.
template <typename Fn>
double Bench_PerSecond(Fn fn, int batch, int ms)
{
    using Clock = std::chrono::steady_clock;
    uint64_t calls = 0;
    Clock::time_point start = Clock::now(), end;
    do {
        for (int i = 0; i < batch; i++)
            fn();
        calls += (uint64_t)batch;
        end = Clock::now();
    } while (end - start < std::chrono::milliseconds(ms));
    return (double)calls / std::chrono::duration<double>(end - start).count();
}

// Starts the peer program at path with args (argv[0] its file name), its
// output a pipe and its errors /dev/null, and reads the port it listens on
// from its line "port N" (its log lines come first). Its pid, for the
// caller to wait for; -1 when it does not start. *port 0 when no such line
// came.
inline pid_t Bench_StartPeer(const std::string& path, const std::vector<std::string>& args, uint16_t* port)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::string name = path.substr(path.rfind('/') + 1);
    std::vector<char*> argv = {name.data()};
    std::vector<std::string> copies = args;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    char line[64] = {};
    FILE* in = fdopen(fds[0], "r");
    unsigned p = 0;
    while (fgets(line, sizeof(line), in) != nullptr)
        if (sscanf(line, "port %u", &p) == 1)
            break;
    fclose(in);
    *port = (uint16_t)p;
    return pid;
}

// Standard output to /dev/null (the code under test logs every step); the
// stream returned writes to the terminal standard output was, for the
// figures. Not open when standard output could not be moved.
inline std::ofstream Bench_FiguresStream()
{
    int saved = dup(STDOUT_FILENO);
    std::ofstream figures("/proc/self/fd/" + std::to_string(saved));
    if (freopen("/dev/null", "w", stdout) == nullptr)
        figures.close();
    return figures;
}

// Runs the registered benchmarks (flags from the command line) with
// reporter writing to figures.
template <typename Reporter>
void Bench_RunTo(int* argc, char** argv, Reporter& reporter, std::ostream& figures)
{
    benchmark::Initialize(argc, argv);
    reporter.SetOutputStream(&figures);
    reporter.SetErrorStream(&figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
}

// The master end (non-blocking) for the peer or simulator, the slave's
// path for the code under test, and the slave held open in raw mode, so
// that the line keeps its settings and the master reads no hang-up while
// the code under test opens and closes its own end.
struct BenchPty {
    PtyPair pair;
    int master = pair.master();
    int holder = pair.OpenSlave();
    std::string slave = pair.slavePath();
};

// Reads and writes on a non-blocking descriptor (a pty master) for the
// board simulator and the link: nothing there yet, an interrupted call or
// a pty whose slave is closed for the moment is 0, not an error.
inline int Bench_FdRead(void* c, uint8_t* b, uint32_t n)
{
    ssize_t r = read(*(int*)c, b, n);
    return r < 0 ? ((errno == EAGAIN || errno == EINTR || errno == EIO) ? 0 : -1) : (int)r;
}
inline int Bench_FdWrite(void* c, const uint8_t* b, uint32_t n)
{
    ssize_t r = write(*(int*)c, b, n);
    return r < 0 ? ((errno == EAGAIN || errno == EINTR) ? 0 : -1) : (int)r;
}
