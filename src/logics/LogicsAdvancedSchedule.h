#pragma once
#include "logics/LogicsBlock.h"

// Block type 801: owns one calendar schedule of the schedule set (opened or
// made in "wSchedules" under the "UUID" constant, else the block's own
// uuid, so the same file serves every load of the program) and publishes
// its state on pulse passes: "Active", "TimeToNext", "TimeToEnd",
// "NextStart", "NextEnd", "NextTitle" and "Output1".."Output8" (the
// current item's output bits); "Value" and "NextOutput" stay 0. A wired
// "Disabled" is copied into the schedule's disabled flag. A schedule that
// is already open (another block on the same uuid) or cannot be opened is
// logged once and the block stays at its initial outputs.

int Logics_AdvancedSchedule_Initialize(LogicsBlock* block, void** object);
int Logics_AdvancedSchedule_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_AdvancedSchedule_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_AdvancedSchedule_Work(void* object, double now, int pulse);
// Removes its own schedule from the set (the files stay).
void Logics_AdvancedSchedule_Dispose(void* object);
