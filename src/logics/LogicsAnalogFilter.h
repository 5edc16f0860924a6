#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 714: "Output" smooths "Input" with a strength of "Level", plus "Aggression" for changes below "Threshold" (10.0 each), after "StartupTime" (10.0 s) from creation; "Bypass" follows the input; kept in the block storage as "output".

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_AnalogFilter_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_AnalogFilter_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_AnalogFilter_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_AnalogFilter_Work(void* object, double now, int pulse);
void Logics_AnalogFilter_Dispose(void* object);
