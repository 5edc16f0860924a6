#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 310: up to six stages ("Stage1".."Stage6") switched by
// thresholds on "Input" ("Stage%i_ON", "Stage%i_OFF"; on above off rises,
// below falls, equal leaves the stage unused), each held at least "MinOn" /
// "MinOff" after a switch, with "StageDelayOn" / "StageDelayOff" between
// any two switches. Runs while "Input" is connected and "Enable" (when
// connected) is not 0; "Enabled" and "StageCount" show it. Engine seconds.

constexpr int LOGICS_SEQUENCER_STAGES = 6;

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Sequencer_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Sequencer_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Sequencer_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Sequencer_Work(void* object, double now, int pulse);
void Logics_Sequencer_Dispose(void* object);

// The mode of a stage from its thresholds: 1 rising (on > off), 2 falling
// (on < off), else 0 (never switched).
uint8_t Logics_Sequencer_GetMode(double on, double off);
struct LogicsSequencer;
// One stage step (index 0..5) with the input value x.
void Logics_Sequencer_SetState(LogicsSequencer* self, int stage, double x, double now);
