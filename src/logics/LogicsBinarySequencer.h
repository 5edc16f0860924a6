#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 306: maps "Input" (percent) onto up to four binary-weighted
// stages ("Stage1".."Stage4", bit 0 to 3 of the step count) for
// "StageNumber" stages (input, else the constant; 1 or less: all off).
// "Type" 1 rounds up (steps of 100 / (2^n - 1)), others down (100 / 2^n);
// "Effective" is the percentage the stages give, "Remaining" its distance
// to the input. "Disable" is accepted and read by nothing. No time.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_BinarySequencer_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_BinarySequencer_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_BinarySequencer_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_BinarySequencer_Work(void* object, double now, int pulse);
void Logics_BinarySequencer_Dispose(void* object);
