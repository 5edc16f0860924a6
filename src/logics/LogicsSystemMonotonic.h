#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 604: "Monotonic" = the engine's now (monotonic seconds), every pass. No inputs.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_SystemMonotonic_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_SystemMonotonic_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_SystemMonotonic_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_SystemMonotonic_Work(void* object, double now, int pulse);
void Logics_SystemMonotonic_Dispose(void* object);
