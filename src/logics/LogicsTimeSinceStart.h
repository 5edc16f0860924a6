#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 613: "Time" = the engine's now less the monotonic seconds at the block's creation. No inputs.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_TimeSinceStart_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_TimeSinceStart_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_TimeSinceStart_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_TimeSinceStart_Work(void* object, double now, int pulse);
void Logics_TimeSinceStart_Dispose(void* object);
