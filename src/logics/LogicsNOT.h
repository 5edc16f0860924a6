#pragma once
#include "logics/LogicsBlock.h"

// Block type 204: Output 1 when "Input" is connected and not 1, else 0.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_NOT_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_NOT_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_NOT_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_NOT_Work(void* object, double now, int pulse);
void Logics_NOT_Dispose(void* object);
