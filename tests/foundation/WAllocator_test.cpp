/*
 * Checks the allocation wrappers together with the leak tracker that counts their calls. The
 * fixture initialises the tracker before each test, and the tests then compare its counters and
 * active records after allocating, resizing and releasing. A balanced end means no active record,
 * no unmatched free, and equal totals of allocations and frees. Refused requests must return null
 * without being counted. wRealloc is the exception among the wrappers: its blocks bypass the
 * tracker and are released with free.
 */
#include "foundation/WAllocator.h"

#include "foundation/LeakTracker.h"

#include "support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Requests the platform cannot serve must come back as NULL here too, not as
// a sanitizer abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Kept out of the compiler's sight so it does not warn about the request.
volatile size_t g_huge = SIZE_MAX - 4095; // more than any address space

class WAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Captures whatever LeakTracker_Init prints, to keep it out of the test output.
        CaptureStdout quiet;
        LeakTracker_Init();
    }
    static const LeakTrackerCounters& Counters() { return *LeakTracker_GetCounters(); }
    static int ActiveRecords()
    {
        int n = 0;
        // A slot whose hash is 0 is unused, so counting the others gives the records still active.
        for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
            n += LeakTracker_GetStacks()[i].hash != 0;
        return n;
    }
    // Nothing left live, nothing released twice or unknown.
    static void ExpectBalanced()
    {
        EXPECT_EQ(ActiveRecords(), 0);
        EXPECT_EQ(Counters().unmatchedFrees, 0);
        EXPECT_EQ(Counters().totalAllocCalls, Counters().totalFreeCalls);
    }
};

bool AllZero(const void* block, size_t size)
{
    const unsigned char* p = (const unsigned char*)block;
    for (size_t i = 0; i < size; i++)
        if (p[i] != 0)
            return false;
    return true;
}

TEST_F(WAllocatorTest, ZeroFilledFormsAreTrackedAndCleared)
{
    // WAllocator_Calloc takes a single size, so a lambda multiplies count by size to fit the
    // shared signature. It captures nothing, which lets it convert to a plain function pointer.
    struct Case {
        const char* name;
        void* (*alloc)(size_t count, size_t size);
        void (*release)(void* block);
    };
    const Case cases[] = {
        {"WAllocator_Calloc", [](size_t c, size_t s) { return WAllocator_Calloc(c * s); }, WAllocator_Free},
        {"wCalloc", wCalloc, wFree},
        {"lt_calloc", lt_calloc, lt_free},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dirty the heap first so a missing clear shows.
        void* dirty = WAllocator_Alloc(48 * 8);
        memset(dirty, 0xA5, 48 * 8);
        WAllocator_Free(dirty);
        void* block = c.alloc(48, 8);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AllZero(block, 48 * 8));
        EXPECT_EQ(ActiveRecords(), 1);
        c.release(block);
        // The totals keep growing from one case to the next, which is why allocations are compared
        // with frees and not with a fixed number.
        ExpectBalanced();
    }
}

TEST_F(WAllocatorTest, CountTimesSizeOverflowGivesNull)
{
    struct Case {
        size_t count;
        size_t size;
    };
    // With a 64-bit size_t the last two products, 2^63 * 2 and 2^32 * 2^32, wrap to exactly 0. An
    // unchecked multiplication would request no bytes and could hand back a block far too small
    // for its caller.
    const Case cases[] = {
        {SIZE_MAX, 2},
        {2, SIZE_MAX},
        {SIZE_MAX / 2 + 1, 2},
        {(size_t)1 << (sizeof(size_t) * 4), (size_t)1 << (sizeof(size_t) * 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " x " << c.size);
        EXPECT_EQ(wCalloc(c.count, c.size), nullptr);
        EXPECT_EQ(lt_calloc(c.count, c.size), nullptr);
    }
    EXPECT_EQ(Counters().totalAllocCalls, 0);
    // Zero of either is no overflow.
    void* blocks[2] = {wCalloc(0, SIZE_MAX), wCalloc(SIZE_MAX, 0)};
    // The platform may answer a zero-size request with null or with a block. wFree takes both, and
    // the totals have to balance either way.
    for (void* b : blocks)
        wFree(b);
    ExpectBalanced();
}

TEST_F(WAllocatorTest, FailedAllocationIsNotReported)
{
    EXPECT_EQ(WAllocator_Alloc(g_huge), nullptr);
    EXPECT_EQ(WAllocator_Calloc(g_huge), nullptr);
    EXPECT_EQ(lt_malloc(g_huge), nullptr);
    EXPECT_EQ(Counters().totalAllocCalls, 0);
    WAllocator_Free(nullptr);
    wFree(nullptr);
    lt_free(nullptr);
    // Releasing null is allowed and does not count as a free.
    EXPECT_EQ(Counters().totalFreeCalls, 0);
}

TEST_F(WAllocatorTest, ReallocGrowsCopiesOrLeavesTheBlock)
{
    // moved tells whether the block's address must change. SIZE_MAX as newLen is only a marker,
    // replaced below by g_huge.
    struct Case {
        size_t oldLen;
        size_t newLen;
        bool startEmpty;
        int result;
        bool moved;
    };
    const Case cases[] = {
        {16, 16, false, 0, false}, // not larger: unchanged
        {16, 8, false, 0, false},
        {16, 64, false, 0, true}, // grown, the old bytes copied
        {0, 32, true, 0, true},   // no block yet
        {16, SIZE_MAX, false, -1, false}, // no memory: block unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.oldLen << " -> " << c.newLen);
        void* block = c.startEmpty ? nullptr : WAllocator_Alloc(c.oldLen);
        if (block != nullptr)
            memcpy(block, "0123456789abcdef", c.oldLen);
        void* before = block;
        size_t newLen = c.newLen == SIZE_MAX ? g_huge : c.newLen;
        // The caller states the old length, which tells how many bytes to copy. The block is
        // passed by address and the outcome returned separately, so after -1 the caller still
        // holds its old pointer.
        EXPECT_EQ(WAllocator_Realloc(&block, c.oldLen, newLen), c.result);
        EXPECT_EQ(block != before, c.moved);
        ASSERT_TRUE(block != nullptr);
        if (!c.startEmpty) {
            EXPECT_EQ(memcmp(block, "0123456789abcdef", c.oldLen), 0);
        }
        // One record must remain whether the block was kept, replaced or newly made, since a grown
        // block takes the place of the old one.
        EXPECT_EQ(ActiveRecords(), 1);
        WAllocator_Free(block);
        ExpectBalanced();
    }
}

TEST_F(WAllocatorTest, LtReallocFollowsTheBlockAndKeepsItOnFailure)
{
    char* block = (char*)lt_realloc(nullptr, 8);
    ASSERT_NE(block, nullptr);
    // Eight bytes are seven letters and the terminator, so the text can be compared as a string
    // after the resize.
    memcpy(block, "abcdefg", 8);
    EXPECT_EQ(Counters().totalAllocCalls, 1);

    block = (char*)lt_realloc(block, 4096);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abcdefg");
    // A resize counts as one allocation and one free: the totals go from 1 and 0 to 2 and 1.
    EXPECT_EQ(Counters().totalAllocCalls, 2);
    EXPECT_EQ(Counters().totalFreeCalls, 1);
    EXPECT_EQ(Counters().unmatchedFrees, 0);

    // A refused resize leaves the block live: its later release still matches.
    EXPECT_EQ(lt_realloc(block, g_huge), nullptr);
    EXPECT_EQ(Counters().totalFreeCalls, 1);
    lt_free(block);
    ExpectBalanced();
}

TEST_F(WAllocatorTest, WReallocStaysWithThePlatform)
{
    void* block = wRealloc(nullptr, 32);
    ASSERT_NE(block, nullptr);
    block = wRealloc(block, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Counters().totalAllocCalls, 0);
    // The tracker counted no allocation for this block, so it goes back through free and not
    // through wFree, whose releases are counted.
    free(block);
}

} // namespace
