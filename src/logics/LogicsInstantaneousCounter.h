#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 712: "Output" integrates the rate "Value" given per "Timeframe" seconds (3600.0) times "Factor" (1.0) while "Enable" (true unconnected); "Reset" clears it; kept in the block storage as "output".

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_InstantaneousCounter_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_InstantaneousCounter_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_InstantaneousCounter_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_InstantaneousCounter_Work(void* object, double now, int pulse);
void Logics_InstantaneousCounter_Dispose(void* object);
