#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 709: "Output" follows "Input" at most "Span" / "Time" units per second (both 1.0); "Set" jumps to the input, "Pause" holds. Engine seconds.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Damper_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Damper_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Damper_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Damper_Work(void* object, double now, int pulse);
void Logics_Damper_Dispose(void* object);
