#pragma once
// What the board benchmarks (the link, the updater) run on, made once per
// benchmark program: the JSON library, a scratch working folder (from the
// mkdtemp pattern, removed at exit), the unit's identity from a MAC, the
// task worker and the point database.
#include "BenchSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "virtual/VirtualManager.h"

#include <cstdint>

inline void Bench_PrepareBoardUnit(char* folderPattern, const uint8_t mac[6])
{
    static bool done = false;
    if (done)
        return;
    done = true;
    jansson_InitializeGlobal();
    Bench_EnterScratchFolder(folderPattern);
    VornCore_MakeIdentity(mac, &g_VornCore.id, g_VornCore.idText);
    StateMachineWorker_Initialize();
    VirtualManager_Initialize();
}
