#pragma once
#include "logics/LogicsBlock.h"

// Block type 2, BooleanInput: brings a BOOL into the program: from the enclosing page's port, from a linked BooleanOutput, or from a published point of the device.
int Logics_BooleanInput_Initialize(LogicsBlock* block, void** object);
int Logics_BooleanInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_BooleanInput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_BooleanInput_Work(void* object, double now, int pulse);
void Logics_BooleanInput_Dispose(void* object);
