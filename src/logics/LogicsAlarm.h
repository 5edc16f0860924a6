#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 502: carries the description of an alarm ("Title",
// "Description", "Delay"). Its inputs "State", "Sign", "Block" and "Delay"
// take part in wiring only and raise nothing; its outputs "Active",
// "Signed", "Blocked", "Counter" keep their initial values and "Delay" is
// 0.0.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Alarm_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Alarm_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Alarm_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Alarm_Work(void* object, double now, int pulse);
void Logics_Alarm_Dispose(void* object);
// The texts read from the constants (owned by the block; "" when none).
const char* Logics_Alarm_GetTitle(void* object);
const char* Logics_Alarm_GetDescription(void* object);
