#pragma once
#include "logics/LogicsBlock.h"

// Block type 3, BooleanOutput: takes a BOOL out of the program: to the enclosing page's port, or to a published point of the device.
int Logics_BooleanOutput_Initialize(LogicsBlock* block, void** object);
int Logics_BooleanOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_BooleanOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_BooleanOutput_Work(void* object, double now, int pulse);
void Logics_BooleanOutput_Dispose(void* object);
