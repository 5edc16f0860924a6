/*
 * Checks the random number helpers: one-time seeding, ranges, buffer filling and unique IDs. The
 * generator keeps its seed state between calls, so the seeding test compares the recorded seed
 * time before and after the fake clock moves. The other tests draw repeatedly and check bounds,
 * not exact values.
 */
#include "foundation/Random.h"

#include "support/FakeClock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <vector>

TEST(Random, SeedsOnceFromTheMonotonicClock)
{
    FakeClock::Install();
    getRandomUInt8(0, 10);
    uint64_t seeded = Random_SeededAt();
    EXPECT_NE(seeded, 0u);
    FakeClock::monoMS += 12345;
    getRandomUInt16(0, 10);
    EXPECT_EQ(Random_SeededAt(), seeded);
    FakeClock::Remove();
}

TEST(Random, IntegersStayBelowMax)
{
    // The range is half-open: max is never drawn, except that equal bounds return that bound. So
    // {0, 1} can give only 0.
    struct Case {
        uint16_t min, max;
        bool wide;
    } cases[] = {{5, 5, false}, {0, 1, false}, {10, 20, false}, {0, 255, false}, {1000, 1003, true}, {0, 65535, true}};
    for (const Case& c : cases) {
        std::set<int> seen;
        for (int i = 0; i < 2000; i++) {
            int v = c.wide ? getRandomUInt16(c.min, c.max) : getRandomUInt8((uint8_t)c.min, (uint8_t)c.max);
            if (c.min == c.max) {
                ASSERT_EQ(v, c.min);
            } else {
                ASSERT_TRUE(v >= c.min && v < c.max) << v << " in [" << c.min << ", " << c.max << ")";
            }
            seen.insert(v);
        }
        // 2000 draws are plenty to hit every value of a small range such as 10 to 19, but could
        // not cover 0 to 65534.
        if (c.max - c.min > 1 && c.max - c.min < 100) {
            EXPECT_EQ(seen.size(), (size_t)(c.max - c.min)) << "every value in range is drawn";
        }
    }
}

TEST(Random, Float)
{
    EXPECT_EQ(getRandomFloat(60, 60), 60);
    // Reversed bounds give 0, even though 0 lies outside both.
    EXPECT_EQ(getRandomFloat(120, 60), 0.0);
    for (int i = 0; i < 1000; i++) {
        double v = getRandomFloat(60, 120);
        ASSERT_TRUE(v >= 60 && v < 120) << v;
    }
}

TEST(Random, BuffersFillExactlyN)
{
    for (size_t n : {0, 1, 14, 15, 16, 30, 31, 100}) {
        std::vector<uint8_t> a(n + 8, 0xEE), b(n + 8, 0xEE);
        EXPECT_EQ(generateRandom(a.data(), n), 0);
        EXPECT_EQ(generateRandom(b.data(), n), 0);
        for (size_t i = n; i < n + 8; i++)
            ASSERT_EQ(a[i], 0xEE) << "generateRandom wrote past " << n;
        // Two short buffers may well match by chance, and empty ones always do; from eight bytes
        // up a match is practically impossible.
        if (n >= 8) {
            EXPECT_NE(memcmp(a.data(), b.data(), n), 0) << n;
        }

        std::vector<uint8_t> c(n + 8, 0xEE);
        EXPECT_EQ(Random_Buffer(c.data(), n), 0);
        for (size_t i = n; i < n + 8; i++)
            ASSERT_EQ(c[i], 0xEE) << "Random_Buffer wrote past " << n;
    }
}

TEST(Random, UniqueIDsAreNeitherZeroNorRepeated)
{
    FakeClock::Install(); // a young uptime: the clock's high word is 0
    std::set<std::vector<uint8_t>> seen;
    for (int i = 0; i < 500; i++) {
        uint8_t id[8];
        GenerateUniqueID(id);
        std::vector<uint8_t> v(id, id + 8);
        ASSERT_NE(v, std::vector<uint8_t>(8, 0));
        ASSERT_TRUE(seen.insert(v).second) << "repeated id";
    }
    FakeClock::Remove();
}
