#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 702: Output = Input1 (comparison) Input2 by "Type" (LogicsCompareType); NaN compares false.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_If_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_If_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_If_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_If_Work(void* object, double now, int pulse);
void Logics_If_Dispose(void* object);

// "Type" of If: Input1 compared with Input2.
enum LogicsCompareType : uint32_t {
    LOGICS_COMPARE_EQUAL = 0,
    LOGICS_COMPARE_GREATER = 1,
    LOGICS_COMPARE_LESS = 2,
    LOGICS_COMPARE_GREATER_OR_EQUAL = 3,
    LOGICS_COMPARE_LESS_OR_EQUAL = 4,
};
