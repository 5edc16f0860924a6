#pragma once
#include "logics/LogicsBlock.h"

// Block type 1401: one spot-price statistic (the "Type" table: current,
// forward, today or month minimum, midpoint, average, maximum; with a span
// of "StartTime".."EndTime", cut to whole local hours, types 0-4 over that
// span) as "Price" with its slot's "Time" and "TimeToPrice". A statistic
// without prices gives Error true and Price 0. Attaches to g_Spotprice.

// 0; -1 no memory or the service cannot be attached (logged).
int Logics_Spotprice_Initialize(LogicsBlock* block, void** object);
int Logics_Spotprice_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Spotprice_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Spotprice_Work(void* object, double now, int pulse);
void Logics_Spotprice_ClearOutputs(void* object);
void Logics_Spotprice_Dispose(void* object);
