#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 103: drives a board digital output (type 3, "Channel", direction output)
// from "Input" (false while unconnected); "Feedback" is the board's answer.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_DigitalOutput_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_DigitalOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_DigitalOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_DigitalOutput_Work(void* object, double now, int pulse);
void Logics_DigitalOutput_Dispose(void* object);
