#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 1304: accumulates a mold risk figure over time from
// "Temperature" and "Humidity" (both must be connected) at "Speed", and
// switches its alarm (every BOOL output name gives it) on above
// "TrigThreshold" and off below it minus "TrigHysteresis", logging
// "ALARM ON" / "ALARM OFF". "Risk" and "Cumulative" show the figures.
// "Reset" clears the outputs; the accumulated figure stays. The risk model
// itself gives 0.0, so the figure does not grow yet. Engine seconds.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_MoldRisk_Initialize(LogicsBlock* block, void** object);
// BOOL: the alarm whatever the name; DEC: "Risk", "Cumulative". 1 found, else 0.
int Logics_MoldRisk_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_MoldRisk_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_MoldRisk_Work(void* object, double now, int pulse);
void Logics_MoldRisk_Dispose(void* object);

// The risk per unit of time at these conditions: 0.0 (no model yet).
double Logics_MoldRisk_CalculateRisk(double temperature, double humidity, double tempThreshold, double humidThreshold);
