#pragma once
#include "logics/LogicsBlock.h"

// Block type 311: the mode selector Hand / Off / Auto from overrides, an override value and mode inputs; "Value" 0, 1 or 2 (or the override number).

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Hand0Auto_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Hand0Auto_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Hand0Auto_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Hand0Auto_Work(void* object, double now, int pulse);
void Logics_Hand0Auto_Dispose(void* object);
