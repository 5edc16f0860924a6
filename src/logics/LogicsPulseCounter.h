#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 706: "Output" += "Factor" (1.0) on each rising edge of "Input", back to 0 at "AutoResetAt" (0 off) or while "Reset" is true; kept in the block storage as "output".

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_PulseCounter_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_PulseCounter_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_PulseCounter_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_PulseCounter_Work(void* object, double now, int pulse);
void Logics_PulseCounter_Dispose(void* object);
