#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 607: drives a three-point actuator ("Increase", "Decrease") to the position "Input" by running it for its share of the full-stroke "Time" (120 s), after a closing run that sets the estimated "Position" to "Min"; "Disable" stops it.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_IncreaseDecrease_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_IncreaseDecrease_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_IncreaseDecrease_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_IncreaseDecrease_Work(void* object, double now, int pulse);
void Logics_IncreaseDecrease_Dispose(void* object);
