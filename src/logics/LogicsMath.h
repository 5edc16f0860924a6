#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 701: Output = Input1 (op) Input2 by "Type" (LogicsMathType); "Error" while Output is NaN. Unconnected inputs use their constants.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Math_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Math_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Math_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Math_Work(void* object, double now, int pulse);
void Logics_Math_Dispose(void* object);

// "Type" of Math; 5-9 use Input1 only.
enum LogicsMathType : uint32_t {
    LOGICS_MATH_ADD = 0,
    LOGICS_MATH_SUBTRACT = 1,
    LOGICS_MATH_MULTIPLY = 2,
    LOGICS_MATH_DIVIDE = 3,
    LOGICS_MATH_REMAINDER = 4,
    LOGICS_MATH_ABSOLUTE = 5,
    LOGICS_MATH_FLOOR = 6,
    LOGICS_MATH_CEILING = 7,
    LOGICS_MATH_SINE = 8,
    LOGICS_MATH_COSINE = 9,
};
