#pragma once
#include "logics/LogicsBlock.h"

// Block type 301: each press of "Input" held for "MinTime" seconds (0.1) inverts Output once; Output is stored under "output".

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_ToggleSwitch_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_ToggleSwitch_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_ToggleSwitch_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_ToggleSwitch_Work(void* object, double now, int pulse);
void Logics_ToggleSwitch_Dispose(void* object);
