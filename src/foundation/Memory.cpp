#include "foundation/Memory.h"

#include <cmath>

int64_t Memory_DoubleToInt64(double value, int64_t min, int64_t max)
{
    if (std::isnan(value))
        return 0;
    // Compare in double before converting: (double)INT64_MAX rounds up to
    // 2^63, so ">=" is the test that keeps the cast in range.
    if (value <= (double)min)
        return min;
    if (value >= (double)max)
        return max;
    int64_t truncated = (int64_t)value;
    if (truncated < min)
        return min;
    if (truncated > max)
        return max;
    return truncated;
}

uint64_t Memory_DoubleToUInt64(double value, uint64_t max)
{
    if (std::isnan(value) || value <= 0.0)
        return 0;
    if (value >= (double)max)
        return max;
    uint64_t truncated = (uint64_t)value;
    return truncated > max ? max : truncated;
}
