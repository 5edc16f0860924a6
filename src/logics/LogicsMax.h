#pragma once
#include "logics/LogicsBlock.h"

// Block type 705: Output = the larger of Factor1 x Input1 and Factor2 x Input2; "Selected" true when the second was chosen (ties and NaN too).

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Max_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Max_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Max_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Max_Work(void* object, double now, int pulse);
void Logics_Max_Dispose(void* object);
