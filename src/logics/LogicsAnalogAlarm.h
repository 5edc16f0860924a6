#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 1303: "Status" turns true when "Input" has been at or above
// (Type 0) or at or below (Type 1) the limit "Reference" + "ReferenceShift"
// for "DelayTime" seconds (at the earliest one cycle after it was first
// seen; "TimeToAlarm" counts down), and clears "Differential" past the
// limit. Other types never alarm. "Disable" resets it. Engine seconds.

// "Type" of AnalogAlarm; any other value never alarms.
enum LogicsAnalogAlarmType : uint32_t {
    LOGICS_ANALOGALARM_HIGH = 0,
    LOGICS_ANALOGALARM_LOW = 1,
};

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_AnalogAlarm_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_AnalogAlarm_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_AnalogAlarm_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_AnalogAlarm_Work(void* object, double now, int pulse);
void Logics_AnalogAlarm_Dispose(void* object);
