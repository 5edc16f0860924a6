#pragma once
#include <cstdint>

// The one conversion from floating point to integer. NaN gives 0; other
// values are truncated toward zero and clamped to [min, max], so the result
// is the same on every platform (a plain cast of an out-of-range double is
// undefined and differs between x86 and MIPS).
int64_t Memory_DoubleToInt64(double value, int64_t min, int64_t max);
uint64_t Memory_DoubleToUInt64(double value, uint64_t max);
