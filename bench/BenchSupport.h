#pragma once
// Pieces the benchmark programs share: a scratch working folder that goes
// away at exit, and a pseudo-terminal whose slave end stays open and raw
// (tests/support/PtyPair.h underneath) for a line the code under test opens
// by its path.
#include "../tests/support/PtyPair.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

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
