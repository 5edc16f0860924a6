#pragma once
#include "foundation/DateTimeMS.h"
#include "logics/LogicsBlock.h"
#include "services/Spotprice.h"

#include <cstddef>

// Block type 1403: "Output" on during the "Quarters" (0..96) cheapest
// quarter-hours of each local day, with the next switch times and the
// day's selection as maps ("1" selected, "0" priced, "?" no price; one
// character per quarter of the local day: 92, 96 or 100).

int Logics_SpotpriceSelector_Initialize(LogicsBlock* block, void** object); // 0; -1
int Logics_SpotpriceSelector_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_SpotpriceSelector_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_SpotpriceSelector_Work(void* object, double now, int pulse);
void Logics_SpotpriceSelector_ClearOutputs(void* object);
void Logics_SpotpriceSelector_Dispose(void* object);
// Marks bit 6 on the n cheapest priced records (ties: the earlier slot),
// leaves them in time order and writes the map (count characters and a NUL).
void Logics_SpotpriceSelector_SortSetOutput(SpotpriceValue* records, size_t count, int n, char* map);
