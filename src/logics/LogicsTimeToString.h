#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 504: "String" = strftime of "Time" (the wall clock while unconnected) with "Format", in UTC or local time ("UTC"), on pulses.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_TimeToString_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_TimeToString_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_TimeToString_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_TimeToString_Work(void* object, double now, int pulse);
void Logics_TimeToString_Dispose(void* object);
