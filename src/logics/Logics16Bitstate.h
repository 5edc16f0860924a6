#pragma once
#include "logics/LogicsBlock.h"

// Block type 309: "Bit1" .. "Bit16" shown as one text of sixteen "0"/"1" digits joined by ",", Bit1 first.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_16Bitstate_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_16Bitstate_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_16Bitstate_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_16Bitstate_Work(void* object, double now, int pulse);
void Logics_16Bitstate_Dispose(void* object);
