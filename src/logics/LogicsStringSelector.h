#pragma once
#include "logics/LogicsBlock.h"

// Block type 303: Output = Input2 when "Select" is 1, else Input1 (unconnected inputs use their constant texts).

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_StringSelector_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_StringSelector_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_StringSelector_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_StringSelector_Work(void* object, double now, int pulse);
void Logics_StringSelector_Dispose(void* object);
