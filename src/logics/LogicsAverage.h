#pragma once
#include "logics/LogicsBlock.h"

// Block type 711: Output = w x Input1 + (1 - w) x Input2, w = "Percent" / 100 (50 by default; not limited).

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Average_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Average_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Average_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Average_Work(void* object, double now, int pulse);
void Logics_Average_Dispose(void* object);
