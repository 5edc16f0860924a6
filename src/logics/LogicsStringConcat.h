#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 506: "Output" = "Input1" followed by "Input2" (the constants of those names while unconnected), on pulses.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_StringConcat_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_StringConcat_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_StringConcat_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_StringConcat_Work(void* object, double now, int pulse);
void Logics_StringConcat_Dispose(void* object);
