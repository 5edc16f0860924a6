#pragma once
// Small file and process checks shared by program tests: the files a test
// places in the program's folder and reads back, whether the host has the
// default-route interface the program takes its identity from, and how many
// descriptors a child holds open.
#include "core/VornController.h"
#include "support/Processes.h"

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace programfiles {

inline bool HostHasDefaultRoute()
{
    uint8_t mac[6];
    return get_mac_default_route(mac) == 0;
}

// The file's bytes, or "<missing>" when it does not open.
inline std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// mode, when given, is set after writing (an executable copy, a 0600 key).
inline void Write(const std::string& path, const std::string& bytes, int mode = -1)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (mode >= 0)
        chmod(path.c_str(), (mode_t)mode);
}

// Also true for a dangling link: the name is taken.
inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The public record tools/FakeCloud wrote for its signer (--signer ID) in
// "certs" of its folder, copied into "certs" of the unit's folder, so that
// the unit trusts what the signer sends. The fake saves it with the atomic
// rewrite: once the name stands, the record is whole. False when it did
// not appear within ms.
inline bool TrustFakeSigner(const std::string& fakeFolder, const std::string& unitFolder, const std::string& signer,
                            uint64_t ms = 5000)
{
    const std::string key = "/certs/" + signer + ".public";
    if (!procs::WaitUntil([&] { return Exists(fakeFolder + key); }, ms))
        return false;
    mkdir((unitFolder + "/certs").c_str(), 0700);
    Write(unitFolder + key, Read(fakeFolder + key));
    return true;
}

// Open descriptors of a process, -1 when it is gone.
inline int DescriptorsOf(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

} // namespace programfiles
