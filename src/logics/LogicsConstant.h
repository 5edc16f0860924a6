#pragma once
#include "logics/LogicsBlock.h"

// Block type 708: the constant "Value" text as "Boolean", "Decimal" and "String", fixed at creation (no Work is installed).

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Constant_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Constant_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Constant_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Constant_Work(void* object, double now, int pulse);
void Logics_Constant_Dispose(void* object);
