#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 601: the seven-mode timer ("Type", LogicsTimerType) on trigger "Enabled" (true while unconnected), with "Reset", "Toggle" and the duration "Time" (seconds, 1.0); outputs "Active" and the remaining "Time". Engine seconds.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Timer_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Timer_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Timer_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Timer_Work(void* object, double now, int pulse);
void Logics_Timer_Dispose(void* object);

// "Type" of Timer; any other value leaves the outputs alone.
enum LogicsTimerType : uint32_t {
    LOGICS_TIMER_RETRIG_PULSE = 1,
    LOGICS_TIMER_ON_DELAY = 2,
    LOGICS_TIMER_ON_DELAY_LATCHED = 3, // keeps timing after the trigger drops, on until "Reset"
    LOGICS_TIMER_OFF_DELAY = 4,
    LOGICS_TIMER_MIN_ON = 5,
    LOGICS_TIMER_MIN_OFF = 6,
    LOGICS_TIMER_MAX_ON = 7,
};
