#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 611: "Time" adds up the seconds "Active" is true; "Reset" clears it; kept in the block storage as "time".

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_TimeCounter_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_TimeCounter_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_TimeCounter_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_TimeCounter_Work(void* object, double now, int pulse);
void Logics_TimeCounter_Dispose(void* object);
