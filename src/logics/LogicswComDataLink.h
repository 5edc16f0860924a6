#pragma once
#include "core/StateMachineWorker.h"
#include "logics/LogicsBlock.h"

// Block type 1112: a framed wCom link on the carrier line wired to
// "Carrier" (CARRIER_LINE), offering "Network" (NETWORK_LINE) to the layer
// above and "Error" (BOOL). The link starts on the first Work that finds its
// carrier connected and is then stepped by a priority task of its own on
// every pass of the worker loop. "DisableRX" / "DisableTX" (BOOL), when
// wired, switch receiving / transmitting off; both off closes the carrier,
// and the link opens it again once one is back on. A carrier line without
// read or write (a carrier that failed) is refused: "Error", no link, no
// task.

int Logics_wComDataLink_Initialize(LogicsBlock* block, void** object);
int Logics_wComDataLink_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_wComDataLink_GetInputPtr(void* object, const char* kind, const char* name, void** out);
// Starts the link, passes the upper side down, publishes the lower side and
// copies the enable switches.
void Logics_wComDataLink_Work(void* object, double now, int pulse);
// The priority task: one link cycle at the worker's now (ms).
void Logics_wComDataLink_TaskWork(StateMachineWorkerTask* task, uint64_t now);
// Deletes the task; the carrier block closes its own line.
void Logics_wComDataLink_Dispose(void* object);
