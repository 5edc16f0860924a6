#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 505: "Value" takes the input while "Store" is true (or unconnected) and keeps it in the block storage as "value".

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Memory_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Memory_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Memory_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Memory_Work(void* object, double now, int pulse);
void Logics_Memory_Dispose(void* object);
