#pragma once
#include "logics/LogicsBlock.h"

// Block type 203: Output = the raw bytes of Input1 and Input2 differ (1 and 2 give true), with the inversions of AND.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_XOR_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_XOR_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_XOR_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_XOR_Work(void* object, double now, int pulse);
void Logics_XOR_Dispose(void* object);
