#pragma once
#include "logics/LogicsBlock.h"

// Block type 201: Output = Input1 and Input2, each input and the output optionally inverted ("InvertInput1", "InvertInput2", "InvertOutput"); an unconnected input reads 0 before inversion.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_AND_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_AND_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_AND_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_AND_Work(void* object, double now, int pulse);
void Logics_AND_Dispose(void* object);
