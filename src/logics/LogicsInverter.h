#pragma once
#include "logics/LogicsBlock.h"

// Block type 304: Output 1 unless "Input" is 1; unconnected it keeps its last value.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Inverter_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Inverter_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Inverter_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Inverter_Work(void* object, double now, int pulse);
void Logics_Inverter_Dispose(void* object);
