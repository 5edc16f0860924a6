#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 104: drives a board analog output (type 6, "Channel", direction output)
// with "Input" as a FLOAT; "Feedback" is the board's answer.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_AnalogOutput_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_AnalogOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_AnalogOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_AnalogOutput_Work(void* object, double now, int pulse);
void Logics_AnalogOutput_Dispose(void* object);
