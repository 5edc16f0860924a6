#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 614: Output follows "Input" but stays at least "MinOn" / "MinOff" seconds (60 each) after each change; the blocking end is kept on the wall clock in storage ("currentOutput", "nextTime") so it survives a restart.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_MinOnMinOff_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_MinOnMinOff_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_MinOnMinOff_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_MinOnMinOff_Work(void* object, double now, int pulse);
void Logics_MinOnMinOff_Dispose(void* object);
