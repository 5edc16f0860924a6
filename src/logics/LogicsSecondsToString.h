#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 501: "Output" = the seconds of "Input" as "%ud %uh %um %us" (leading zero units left out), on pulses.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_SecondsToString_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_SecondsToString_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_SecondsToString_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_SecondsToString_Work(void* object, double now, int pulse);
void Logics_SecondsToString_Dispose(void* object);
