// A stand-in for the Modbus engine program, for the supervisor's tests and
// for trying the supervisor by hand. It records how it was started (its
// arguments, signal dispositions, blocked signals and open descriptors) and
// then follows a script of steps, both from the environment:
//
//   VORN_FAKE_ENGINE_RECORD  folder for "<pid>.rec" (start record) and
//                            "<pid>.in" (the bytes it received)
//   VORN_FAKE_ENGINE         steps separated by ';' (default
//                            "listen;accept;recv"):
//     exit:N          end with exit code N
//     sleep:MS        wait
//     ignore-term     ignore SIGTERM from here on
//     listen          listen on the socket path (the last argument)
//     accept          accept one connection
//     send:HEX        send these bytes on the connection
//     recv            append everything received to "<pid>.in" until the
//                     peer closes, then end with code 0
//     fork-listen     a child process listens, accepts and receives; this
//                     one waits
//     pause           wait for a signal for ever
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string g_record;
int g_listen = -1;
int g_conn = -1;

std::string RecordPath(const char* ext)
{
    return g_record + "/" + std::to_string(getpid()) + ext;
}

void WriteRecord(int argc, char** argv)
{
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir != nullptr) {
        int own = dirfd(dir);
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            int fd = atoi(e->d_name);
            if (fd != own)
                fds.push_back(fd);
        }
        closedir(dir);
    }
    std::string text = "argv";
    for (int i = 0; i < argc; i++)
        text += std::string("\t") + argv[i];
    text += "\nignored";
    for (int s = 1; s < 32; s++) {
        struct sigaction sa;
        if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            text += "\t" + std::to_string(s);
    }
    text += "\nhandled";
    for (int s = 1; s < 32; s++) {
        struct sigaction sa;
        if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)
            text += "\t" + std::to_string(s);
    }
    text += "\nblocked";
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int s = 1; s < 32; s++)
        if (sigismember(&mask, s))
            text += "\t" + std::to_string(s);
    text += "\nfds";
    for (int fd : fds)
        text += "\t" + std::to_string(fd);
    text += "\n";
    if (g_record.empty())
        return;
    std::string path = RecordPath(".rec");
    FILE* f = fopen(path.c_str(), "w");
    if (f != nullptr) {
        fputs(text.c_str(), f);
        fclose(f);
    }
}

void Listen(const char* path)
{
    g_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    unlink(path);
    if (bind(g_listen, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(g_listen, 1) != 0) {
        fprintf(stderr, "FakeModbusEngine: listen %s: %s\n", path, strerror(errno));
        _exit(2);
    }
}

void Accept()
{
    g_conn = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (g_conn < 0)
        _exit(3);
}

void Send(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((unsigned char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    if (!bytes.empty() && send(g_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size())
        _exit(4);
}

[[noreturn]] void Receive()
{
    FILE* f = g_record.empty() ? nullptr : fopen(RecordPath(".in").c_str(), "ab");
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = recv(g_conn, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        if (f != nullptr) {
            fwrite(buf, 1, (size_t)n, f);
            fflush(f);
        }
    }
    if (f != nullptr)
        fclose(f);
    _exit(0);
}

void OnTerm(int) { _exit(0); }

} // namespace

int main(int argc, char** argv)
{
    const char* record = getenv("VORN_FAKE_ENGINE_RECORD");
    g_record = record != nullptr ? record : "";
    WriteRecord(argc, argv);
    const char* sockPath = argc > 1 ? argv[argc - 1] : "engine.sock";
    const char* s = getenv("VORN_FAKE_ENGINE");
    std::string script = s != nullptr && s[0] != '\0' ? s : "listen;accept;recv";
    signal(SIGTERM, OnTerm);
    size_t start = 0;
    while (start <= script.size()) {
        size_t end = script.find(';', start);
        if (end == std::string::npos)
            end = script.size();
        std::string step = script.substr(start, end - start);
        start = end + 1;
        std::string arg;
        size_t colon = step.find(':');
        if (colon != std::string::npos) {
            arg = step.substr(colon + 1);
            step = step.substr(0, colon);
        }
        if (step == "exit")
            _exit(atoi(arg.c_str()));
        else if (step == "sleep")
            usleep((useconds_t)atoi(arg.c_str()) * 1000u);
        else if (step == "ignore-term")
            signal(SIGTERM, SIG_IGN);
        else if (step == "listen")
            Listen(sockPath);
        else if (step == "accept")
            Accept();
        else if (step == "send")
            Send(arg);
        else if (step == "recv")
            Receive();
        else if (step == "fork-listen") {
            pid_t child = fork();
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                Listen(sockPath);
                Accept();
                Receive();
            }
            for (;;)
                pause();
        } else if (step == "pause") {
            for (;;)
                pause();
        }
    }
    // Stays until the supervisor stops it.
    for (;;)
        pause();
}
