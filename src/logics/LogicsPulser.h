#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 602: a free-running pulse train of "OnPeriod" and "OffPeriod" seconds (1.0 each, at least 0.001); switch times advance on their own grid, so the period does not drift with the pass rate.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Pulser_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Pulser_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Pulser_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Pulser_Work(void* object, double now, int pulse);
void Logics_Pulser_Dispose(void* object);
