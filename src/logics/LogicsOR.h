#pragma once
#include "logics/LogicsBlock.h"

// Block type 202: Output = Input1 or Input2, with the inversions of AND.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_OR_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_OR_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_OR_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_OR_Work(void* object, double now, int pulse);
void Logics_OR_Dispose(void* object);
