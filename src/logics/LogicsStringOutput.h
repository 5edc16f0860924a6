#pragma once
#include "logics/LogicsBlock.h"

// Block type 7, StringOutput: takes a STRING out of the program: to the enclosing page's port, or to a published point of the device.
int Logics_StringOutput_Initialize(LogicsBlock* block, void** object);
int Logics_StringOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_StringOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_StringOutput_Work(void* object, double now, int pulse);
void Logics_StringOutput_Dispose(void* object);
