#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 101: a board digital input (type 2, "Channel", direction input) as "Output";
// "Error" while there is no link, no such input or no BOOL from the board.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_DigitalInput_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_DigitalInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_DigitalInput_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_DigitalInput_Work(void* object, double now, int pulse);
void Logics_DigitalInput_Dispose(void* object);
