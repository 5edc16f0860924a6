#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 610: steps through up to eight stages ("Stage1".."Stage8") in
// turn, each for its own time ("Stage%iTime", 10 s; a stage of time 0 is
// skipped), with a dead time "Delay" (1 s) between stages. "Enabled" false
// returns it to the start; "Pause" or "Inhibit" stop the clock (Inhibit
// also shows nothing); "NextStage" advances on its rising edge;
// "ForceStage" 1..8 shows that stage. Outputs "Active", "CurrentStage",
// "TimeToNext". Engine seconds.

constexpr int LOGICS_MULTISTAGE_STAGES = 8;

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_MultiStage_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_MultiStage_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_MultiStage_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_MultiStage_Work(void* object, double now, int pulse);
void Logics_MultiStage_Dispose(void* object);
