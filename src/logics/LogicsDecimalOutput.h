#pragma once
#include "logics/LogicsBlock.h"

// Block type 5, DecimalOutput: takes a DEC out of the program: to the enclosing page's port, or to a published point of the device (with "Unit").
int Logics_DecimalOutput_Initialize(LogicsBlock* block, void** object);
int Logics_DecimalOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_DecimalOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_DecimalOutput_Work(void* object, double now, int pulse);
void Logics_DecimalOutput_Dispose(void* object);
