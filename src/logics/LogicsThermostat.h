#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 1001: a two-point controller. "Active" turns on at "SetPoint"
// minus "Hysteresis" and off at the setpoint plus it (mirrored with
// "Cooling"); in between it holds. A "Temperature" that is not a number
// sets "Error" and clears "Active". No time.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Thermostat_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Thermostat_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Thermostat_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Thermostat_Work(void* object, double now, int pulse);
void Logics_Thermostat_Dispose(void* object);
