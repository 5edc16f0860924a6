#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 603: "Time" = the wall clock in seconds since 1970 (with milliseconds), every pass. No inputs.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_SystemTime_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_SystemTime_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_SystemTime_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_SystemTime_Work(void* object, double now, int pulse);
void Logics_SystemTime_Dispose(void* object);
