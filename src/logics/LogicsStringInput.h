#pragma once
#include "logics/LogicsBlock.h"

// Block type 6, StringInput: brings a STRING into the program: from the enclosing page's port, from a linked StringOutput, or from a published point of the device.
int Logics_StringInput_Initialize(LogicsBlock* block, void** object);
int Logics_StringInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_StringInput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_StringInput_Work(void* object, double now, int pulse);
void Logics_StringInput_Dispose(void* object);
