#pragma once
#include "logics/LogicsBlock.h"

// Block type 707: the dew point (Magnus formula) of "Temperature" in degrees C and relative "Humidity" in %.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Dewpoint_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Dewpoint_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Dewpoint_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Dewpoint_Work(void* object, double now, int pulse);
void Logics_Dewpoint_Dispose(void* object);
