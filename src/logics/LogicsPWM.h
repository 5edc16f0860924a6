#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 606: a slow PWM of "Duty" percent over "Interval" seconds (240), each phase at least "MinWidth" seconds (1.0); "StartMode" true begins with an off phase.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_PWM_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_PWM_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_PWM_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_PWM_Work(void* object, double now, int pulse);
void Logics_PWM_Dispose(void* object);
