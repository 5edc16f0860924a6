#pragma once
#include "logics/LogicsBlock.h"

// Block type 1402: today's price position as a shift of -100..+100
// ("Value"; 100 at the lowest price, -100 at the highest), split into
// "Lower" and "Higher". Without today's prices: Error true, all 0.

int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* block, void** object); // 0; -1
int Logics_SpotpriceDisplacement_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_SpotpriceDisplacement_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_SpotpriceDisplacement_Work(void* object, double now, int pulse);
void Logics_SpotpriceDisplacement_Dispose(void* object);
