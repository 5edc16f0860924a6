#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 615: reserves the ports "IndoorTemp", "Setpoint", "OutdoorTemp", "LeadTime", "Active", "TimeToOn" and its store file "PH/<block uuid>.ph"; computes nothing yet.

// 0; -1 memory exhausted; -2 the store does not open (logged); installs the other four on block.
int Logics_PreheatPlanner_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_PreheatPlanner_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_PreheatPlanner_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_PreheatPlanner_Work(void* object, double now, int pulse);
void Logics_PreheatPlanner_Dispose(void* object);
