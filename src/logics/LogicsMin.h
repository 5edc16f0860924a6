#pragma once
#include "logics/LogicsBlock.h"

// Block type 704: Output = the smaller of Factor1 x Input1 and Factor2 x Input2; "Selected" true when the second was chosen (ties and NaN too).

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Min_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Min_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Min_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Min_Work(void* object, double now, int pulse);
void Logics_Min_Dispose(void* object);
