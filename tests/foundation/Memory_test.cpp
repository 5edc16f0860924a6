#include "foundation/Memory.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

TEST(MemorySaturate, DoubleToInteger)
{
    struct Case {
        double value;
        int64_t min, max, expected;
    } cases[] = {
        {std::nan(""), -10, 10, 0},
        {3.99, -10, 10, 3},
        {-3.99, -10, 10, -3},
        {1e300, -10, 10, 10},
        {-1e300, -10, 10, -10},
        {std::numeric_limits<double>::infinity(), INT64_MIN, INT64_MAX, INT64_MAX},
        {-std::numeric_limits<double>::infinity(), INT64_MIN, INT64_MAX, INT64_MIN},
        {9.3e18, INT64_MIN, INT64_MAX, INT64_MAX},
        {255.5, 0, 255, 255},
        {-0.5, 0, 255, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Memory_DoubleToInt64(c.value, c.min, c.max), c.expected) << c.value;
    EXPECT_EQ(Memory_DoubleToUInt64(std::nan(""), UINT64_MAX), 0u);
    EXPECT_EQ(Memory_DoubleToUInt64(-5.0, UINT64_MAX), 0u);
    EXPECT_EQ(Memory_DoubleToUInt64(2e19, UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(Memory_DoubleToUInt64(4294967296.7, UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(Memory_DoubleToUInt64(12.9, UINT32_MAX), 12u);
}
