#pragma once
#include "logics/LogicsBlock.h"

// Block type 4, DecimalInput: brings a DEC into the program: from the enclosing page's port, from a linked DecimalOutput, or from a published point of the device (with "Unit").
int Logics_DecimalInput_Initialize(LogicsBlock* block, void** object);
int Logics_DecimalInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_DecimalInput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_DecimalInput_Work(void* object, double now, int pulse);
void Logics_DecimalInput_Dispose(void* object);
