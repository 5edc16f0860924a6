#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 503: the first connected of "Boolean", "Decimal", "String" is given on all three outputs, converted; on every pass.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Converter_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Converter_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Converter_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Converter_Work(void* object, double now, int pulse);
void Logics_Converter_Dispose(void* object);
