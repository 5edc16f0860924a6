#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 609: today's and the next sunset and sunrise of the UTC date of "Time" (the wall clock while unconnected) at "Latitude", "Longitude" (degrees, constants 0.0) as epoch seconds, the seconds until the next ones (-1.0 on a day without), and "IsNight" / "IsDay" with their own offsets (seconds); on pulses.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Solar_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Solar_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Solar_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Solar_Work(void* object, double now, int pulse);
void Logics_Solar_Dispose(void* object);
