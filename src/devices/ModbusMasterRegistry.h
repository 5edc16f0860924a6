#pragma once
#include "devices/ModbusDaemon.h"

#include <cstdint>

// The Modbus App's master lines, g_ModbusMasterRegistry: at most 8, looked
// up by name, each made on the first device that names it.

struct ModbusMaster;

constexpr int MODBUSMASTERREGISTRY_MASTERS = 8;

struct ModbusMasterRegistry {
    ModbusMaster* masters[MODBUSMASTERREGISTRY_MASTERS]; // owned; empty slots NULL
    int32_t count;
    char daemonPath[MODBUSDAEMON_PATH];                   // given to every engine it starts
};

extern ModbusMasterRegistry* g_ModbusMasterRegistry;

// 0; 1 exists already; -1 no memory (or a path that does not fit).
int ModbusMasterRegistry_InitializeGlobal(const char* daemonPath);
int ModbusMasterRegistry_Initialize(ModbusMasterRegistry* registry, const char* daemonPath); // 0, -1 path too long
// Disposes and frees every master (their engines stop).
void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* registry);
void ModbusMasterRegistry_DisposeGlobal(void);

// The master with exactly that name, or NULL.
ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* registry, const char* name);
// The line of that port (reused with the settings it was made with) or a
// new one; NULL when 8 are registered or it could not be made (logged).
ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* registry, const char* portPath, int32_t baud,
                                               char parity, int32_t dataBits, int32_t stopBits);
ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* registry, const char* host, int32_t port);
