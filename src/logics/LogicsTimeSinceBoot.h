#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 612: "Time" = the engine's now (monotonic seconds), every pass. No inputs.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_TimeSinceBoot_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_TimeSinceBoot_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_TimeSinceBoot_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_TimeSinceBoot_Work(void* object, double now, int pulse);
void Logics_TimeSinceBoot_Dispose(void* object);
