#pragma once
#include "logics/LogicsBlock.h"

// Block type 1121: a wCom network layer on the line below ("Network" input,
// NETWORK_LINE), offering its own line above ("Network" output) and "Error"
// (the layer could not be created). No peer on such a line is trusted with
// the unit's clock: its "UTC" service stays off, a "UTC" message is consumed
// and changes nothing.

int Logics_wComNetwork_Initialize(LogicsBlock* block, void** object);
int Logics_wComNetwork_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_wComNetwork_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_wComNetwork_Work(void* object, double now, int pulse);
void Logics_wComNetwork_Dispose(void* object);
