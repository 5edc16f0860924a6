#pragma once
#include "logics/LogicsBlock.h"

// Block type 302: Output = Input2 when the "Select" byte is not 0, else Input1; Select unconnected: Output kept.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_DecimalSelector_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_DecimalSelector_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_DecimalSelector_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_DecimalSelector_Work(void* object, double now, int pulse);
void Logics_DecimalSelector_Dispose(void* object);
