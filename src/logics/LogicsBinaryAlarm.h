#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 305: latches ("Latch", "Status") when "Input" rises
// "LatchCount" times within a window of "LatchTime" seconds (0 or below: no
// window, edges count without a time limit); until then "Status" follows
// the input. "LatchTimer" shows the whole seconds left in the window,
// "LatchCounter" the edges. A latch holds until "Reset". Engine seconds.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_BinaryAlarm_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_BinaryAlarm_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_BinaryAlarm_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_BinaryAlarm_Work(void* object, double now, int pulse);
void Logics_BinaryAlarm_Dispose(void* object);
