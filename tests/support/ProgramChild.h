#pragma once
// A program of the build (the controller, a peer of tools/) started as a
// child in a folder, its stdin on a pipe and its stdout and stderr in a log
// file: program tests send it line commands and wait for what it prints.
#include "support/Processes.h"

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

// A child with stdin on a pipe and stdout+stderr in a file. `append` keeps
// what an earlier run of the same log wrote (a program restarted in its
// folder); `ownNetwork` gives it a network namespace of its own with nothing
// but a down loopback (no default route).
struct ProgramChild {
    pid_t pid = 0;
    int input = -1;
    std::string log;

    bool Start(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
               const std::string& logFile, bool append = false, bool ownNetwork = false)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return false;
        log = logFile;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            int out = open(log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
            if (out < 0 || chdir(dir.c_str()) != 0)
                _exit(126);
            if (ownNetwork && unshare(CLONE_NEWNET) != 0)
                _exit(125);
            dup2(in[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            procs::CloseInheritedDescriptors();
            std::vector<char*> argv;
            argv.push_back((char*)program.c_str());
            for (const auto& a : args)
                argv.push_back((char*)a.c_str());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        input = in[1];
        return true;
    }
    std::string Output() const { return procs::ReadFile(log); }
    // True once text stands at least `times` times in the log.
    bool WaitFor(const std::string& text, uint64_t ms = 30000, size_t times = 1) const
    {
        return procs::WaitUntil(
            [&] {
                std::string out = Output();
                size_t n = 0;
                for (size_t at = out.find(text); at != std::string::npos && n < times; at = out.find(text, at + 1))
                    n++;
                return n >= times;
            },
            ms);
    }
    bool Send(const std::string& line) const { return write(input, line.data(), line.size()) == (ssize_t)line.size(); }
    // For tools/FakeCloud: starts it in folder with args (its log in
    // logFile) and gives the port of its line "listening PORT"; 0 when it
    // did not start or say so within ms.
    uint16_t StartFakeCloud(const std::string& folder, const std::vector<std::string>& args,
                            const std::string& logFile, uint64_t ms = 10000)
    {
        if (!Start(folder, procs::BuildDir() + "/FakeCloud", args, logFile) || !WaitFor("listening ", ms))
            return 0;
        std::string out = Output();
        return (uint16_t)atoi(out.c_str() + out.find("listening ") + 10);
    }
    // For tools/FakeCloud: sends a command that makes a request and waits
    // for its answer line ("answer I CRYPTO TEXT", I counting the requests
    // sent so far): "CRYPTO TEXT", "" when none came within ms.
    std::string Ask(const std::string& command, uint64_t ms = 20000)
    {
        std::string tag = "answer " + std::to_string(asked++) + " ";
        if (!Send(command + "\n") || !WaitFor(tag, ms))
            return "";
        std::string out = Output();
        size_t at = out.find(tag) + tag.size();
        return out.substr(at, out.find('\n', at) - at);
    }
    int asked = 0;
    void Kill()
    {
        if (pid > 0)
            procs::KillIfChildOf(pid, getpid());
        pid = 0;
        if (input >= 0)
            close(input);
        input = -1;
    }
};

