#pragma once
// Driving tools/FakeModbusEngine from a test: its path, its record folder,
// what it received, and the frame bytes built by hand.
#include "devices/ModbusDaemon.h"
#include "support/Processes.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fakeengine {

using Bytes = std::vector<uint8_t>;

inline std::string Path() { return procs::BuildDir() + "/FakeModbusEngine"; }

// Records go to <folder>/rec; the script to every engine started from now.
inline std::string Prepare(const std::string& folder)
{
    std::string rec = folder + "/rec";
    mkdir(rec.c_str(), 0700);
    setenv("VORN_FAKE_ENGINE_RECORD", rec.c_str(), 1);
    unsetenv("VORN_FAKE_ENGINE");
    return rec;
}
inline void Script(const std::string& steps) { setenv("VORN_FAKE_ENGINE", steps.c_str(), 1); }
inline void Clear()
{
    unsetenv("VORN_FAKE_ENGINE");
    unsetenv("VORN_FAKE_ENGINE_RECORD");
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string Hex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}
inline std::string Hex(const std::string& s) { return Hex(Bytes(s.begin(), s.end())); }

inline Bytes Frame(uint8_t type, const Bytes& payload)
{
    Bytes f = {type, (uint8_t)(payload.size() >> 8), (uint8_t)(payload.size() & 0xFF)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The process state letter from /proc ('Z' zombie), or 0 when it is gone.
inline char ProcessState(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return 0;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Steps the supervisor in real time until it is ready (bounded).
inline bool BringUp(ModbusDaemon* daemon, int maxSteps = 400)
{
    for (int i = 0; i < maxSteps; i++) {
        ModbusDaemon_Work(daemon, 0);
        if (daemon->state == ModbusDaemonState_Ready)
            return true;
        usleep(10000);
    }
    return false;
}

// What the engine of pid received, once it holds at least n bytes (bounded wait).
inline std::string Received(const std::string& rec, int pid, size_t n)
{
    std::string in;
    for (int i = 0; i < 300; i++) {
        in = ReadFile(rec + "/" + std::to_string(pid) + ".in");
        if (in.size() >= n)
            break;
        usleep(10000);
    }
    return in;
}

} // namespace fakeengine
