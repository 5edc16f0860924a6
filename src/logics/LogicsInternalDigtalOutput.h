#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 106: switches the board's internal 5 V output enable
// ("INT/A5V_OUT_ENABLE", "Channel" 1 only) from "Input".

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_InternalDigtalOutput_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_InternalDigtalOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_InternalDigtalOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_InternalDigtalOutput_Work(void* object, double now, int pulse);
void Logics_InternalDigtalOutput_Dispose(void* object);
