#pragma once
#include "logics/LogicsBlock.h"

// Block type 703: maps "Input" from X1..X2 linearly onto Y1..Y2, clamped to Y1/Y2 outside unless "Y1Clamp"/"Y2Clamp" are false.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Span_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Span_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Span_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Span_Work(void* object, double now, int pulse);
void Logics_Span_Dispose(void* object);
