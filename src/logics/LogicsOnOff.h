#pragma once
#include "logics/LogicsBlock.h"

// Block type 308: "On" sets, "Off" clears, a rising "Trigger" inverts Output (On wins over Off, both over Trigger); Output is stored under "output".

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_OnOff_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_OnOff_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_OnOff_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_OnOff_Work(void* object, double now, int pulse);
void Logics_OnOff_Dispose(void* object);
