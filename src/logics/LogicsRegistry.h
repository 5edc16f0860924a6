#pragma once
#include "logics/LogicsBlock.h"

#include <cstddef>
#include <cstdint>

// The block type registry: the 76 type numbers with their names and their
// Initialize, which each block type fills in as it arrives (NULL until then:
// such a block fails to load like an unknown number).

struct LogicsBlockTypeEntry {
    uint32_t number;
    const char* name;
    LogicsBlock_InitializeFn initialize;
};

constexpr size_t LOGICS_BLOCK_TYPE_COUNT = 76;
extern const LogicsBlockTypeEntry g_LogicsBlockTypes[LOGICS_BLOCK_TYPE_COUNT];

// The entry of a number (an added or replacing one first), or NULL.
const LogicsBlockTypeEntry* LogicsRegistry_Find(uint32_t number);
// The Initialize of a number, or NULL.
LogicsBlock_InitializeFn LogicsRegistry_GetInitialize(uint32_t number);

// For tests, benchmarks and fuzz targets: adds an entry or replaces the one of
// the same number (initialize NULL removes the override). 0; -1 no room.
int LogicsRegistry_SetOverride(uint32_t number, const char* name, LogicsBlock_InitializeFn initialize);
void LogicsRegistry_ClearOverrides(void);
