#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 713: "Output" = sin("Phase") x "Amplitude" + "Offset" (1.0 each), the phase advancing "Frequency" (1.0 Hz) turns per second; "Sync" restarts it, "Pause" holds, "Enable" false gives 0. Engine seconds.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_SineWave_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_SineWave_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_SineWave_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_SineWave_Work(void* object, double now, int pulse);
void Logics_SineWave_Dispose(void* object);
