#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 1003: a PID regulator over PID2 with a dead zone, a pilot mode
// ("Pilot" true forces "Position", bumpless) and a rate limiter ("Damping",
// seconds for a full swing) whose "Output" carries two decimals. Inputs
// "Temperature", "SetPoint", the gains and limits, "Pilot", "Position";
// outputs "Output", "Undamped", "Raw", "Error", "IntegralActive". Engine
// seconds. "Direction" is read and kept but never applied: PID2's reverse
// mode negates the integral time too, which switches its trapezoid step off.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_PIDRegulator_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_PIDRegulator_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_PIDRegulator_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_PIDRegulator_Work(void* object, double now, int pulse);
void Logics_PIDRegulator_Dispose(void* object);
