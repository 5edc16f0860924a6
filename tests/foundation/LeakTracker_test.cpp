/*
 * Checks how the leak tracker counts allocations per call stack, through real blocks from
 * WAllocator and through direct calls with addresses that serve as keys. An allocation finds or
 * opens the record of its stack and enters the block in a second table; a release looks the block
 * up there and takes it off the record, which becomes free when its last counted block goes. The
 * state is global, and LeakTracker_Init() clears it before each test. DistinctStacks supplies
 * several stacks, or one stack for several blocks. Reports are compared as text under the fake
 * clock.
 */
#include "foundation/LeakTracker.h"
#include "foundation/WAllocator.h"

#include "support/CaptureStdout.h"
#include "support/DistinctStacks.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* kPrefix = "2024-01-03 12:00:07: "; // FakeClock's wall time

// What one wrintf call prints for a format that does not end in "\r\n".
std::string Line(const std::string& text) { return kPrefix + text + "\r\n"; }

class LeakTrackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeClock::Install();
        CaptureStdout quiet;
        LeakTracker_Init();
    }
    void TearDown() override { FakeClock::Remove(); }

    static int ActiveRecords()
    {
        // A record is in use while its hash is not 0.
        int n = 0;
        for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
            n += LeakTracker_GetStacks()[i].hash != 0;
        return n;
    }
    static int RecordsWith(uint32_t hash)
    {
        // A count above 1 for a live hash would mean that one stack has been split over two
        // records.
        int n = 0;
        for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
            n += LeakTracker_GetStacks()[i].hash == hash;
        return n;
    }
    static const LeakTrackerCounters& Counters() { return *LeakTracker_GetCounters(); }
};

// The hash as the record defines it: FNV-1a over the low four bytes of each
// address, least significant first, independent of the host's byte order.
uint32_t Fnv1a(const uint32_t* addresses, int depth)
{
    uint32_t h = 2166136261u;
    for (int i = 0; i < depth; i++)
        for (int b = 0; b < 4; b++) {
            // The address 0x08001234 goes in as the bytes 34, 12, 00, 08.
            h ^= (addresses[i] >> (8 * b)) & 0xFF;
            h *= 16777619u;
        }
    // 0 is reserved for free records, so a computed 0 becomes 1.
    return h == 0 ? 1 : h;
}

// Blocks that a test needs on one record come through a chain this deep:
// every recorded frame lies inside it, so they share one stack whatever the
// compiler does with the test's own code (an unrolled loop or two inlined
// call sites give the test body distinct return addresses).
const int kOneStack = 14;

// Gives the first recorded frame a known place. It must not be inlined, or it would have no frame
// of its own to be recorded.
__attribute__((noinline)) void* AllocateHere(uint32_t* callerReturn)
{
    *callerReturn = (uint32_t)(uintptr_t)__builtin_return_address(0);
    void* block = WAllocator_Alloc(8);
    // Keeps the allocation from becoming a tail call, which would drop this function's frame
    // before the stack is recorded.
    asm volatile("" ::: "memory");
    return block;
}

TEST_F(LeakTrackerTest, FirstRecordedFrameIsTheAllocatingCaller)
{
    uint32_t callerReturn = 0;
    void* block = AllocateHere(&callerReturn);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(ActiveRecords(), 1);
    const LeakTrackerStack& s = LeakTracker_GetStacks()[0];
    ASSERT_GE(s.depth, 2);
    uint32_t fn = (uint32_t)(uintptr_t)&AllocateHere;
    // Unsigned arithmetic checks both ends at once: an address below the function wraps to a huge
    // value and fails as well.
    EXPECT_LT(s.returnAddresses[0] - fn, 4096u) << "first frame lies outside the allocating function";
    // The second frame is the place in the test that called AllocateHere().
    EXPECT_EQ(s.returnAddresses[1], callerReturn);
    EXPECT_EQ(Counters().backtraceFailures, 0);
    WAllocator_Free(block);
}

TEST_F(LeakTrackerTest, RecordHoldsHashDepthAndCountsOfItsStack)
{
    std::vector<void*> blocks;
    for (int i = 0; i < 3; i++)
        blocks.push_back(DistinctStacks::AllocFrom(0, kOneStack, WAllocator_Alloc, 100 + (size_t)i));
    // A block on a second stack shows that its 7 bytes do not reach the first record.
    void* other = DistinctStacks::AllocFrom(1, kOneStack, WAllocator_Alloc, 7);

    ASSERT_EQ(ActiveRecords(), 2);
    const LeakTrackerStack& s = LeakTracker_GetStacks()[0];
    EXPECT_GT(s.depth, 0);
    EXPECT_LE(s.depth, LEAKTRACKER_BT_DEPTH);
    EXPECT_EQ(s.hash, Fnv1a(s.returnAddresses, s.depth));
    EXPECT_EQ(s.totalAllocs, 3);
    EXPECT_EQ(s.outstanding, 3);
    // 100 + 101 + 102 = 303.
    EXPECT_EQ(s.outstandingBytes, 303u);
    EXPECT_EQ(s.peakBytes, 303u);
    for (int i = 0; i < LEAKTRACKER_BT_DEPTH; i++)
        EXPECT_EQ(s.secondary[i], 0u);
    EXPECT_STREQ(s.task, "");
    EXPECT_NE(LeakTracker_GetStacks()[1].hash, s.hash);
    EXPECT_EQ(LeakTracker_GetStacks()[1].outstandingBytes, 7u);

    // Takes 102 bytes off and leaves 201, while the peak keeps its highest value. s refers to the
    // record itself, so the new counts show through it.
    WAllocator_Free(blocks[2]);
    EXPECT_EQ(s.outstanding, 2);
    EXPECT_EQ(s.outstandingBytes, 201u);
    EXPECT_EQ(s.peakBytes, 303u);
    EXPECT_EQ(s.totalFrees, 1);
    WAllocator_Free(blocks[0]);
    WAllocator_Free(blocks[1]);
    WAllocator_Free(other);
    EXPECT_EQ(ActiveRecords(), 0);
    EXPECT_EQ(Counters().totalAllocCalls, 4);
    EXPECT_EQ(Counters().totalFreeCalls, 4);
    EXPECT_EQ(Counters().unmatchedFrees, 0);
}

TEST_F(LeakTrackerTest, DeepStackKeepsSixteenFrames)
{
    // A chain of 12 calls and the frames that lead to it are more than the sixteen recorded, so
    // the outermost ones are left out.
    void* block = DistinctStacks::AllocFrom(5, 12, WAllocator_Alloc, 4);
    ASSERT_EQ(ActiveRecords(), 1);
    EXPECT_EQ(LeakTracker_GetStacks()[0].depth, LEAKTRACKER_BT_DEPTH);
    WAllocator_Free(block);
}

TEST_F(LeakTrackerTest, AllocFreeFromOnePlaceRecyclesOneStackPerCycle)
{
    for (int i = 0; i < 10; i++) {
        void* block = WAllocator_Alloc(32);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(ActiveRecords(), 1);
        WAllocator_Free(block);
    }
    EXPECT_EQ(ActiveRecords(), 0);
    // The stack has no other live block, so each of the ten releases empties its record and
    // recycles it.
    EXPECT_EQ(Counters().stacksRecycled, 10);
    EXPECT_EQ(Counters().totalAllocCalls, 10);
    EXPECT_EQ(Counters().totalFreeCalls, 10);
    EXPECT_EQ(Counters().unmatchedFrees, 0);
}

TEST_F(LeakTrackerTest, KnownStackKeepsItsRecordWhenALowerOneIsFreed)
{
    // Stack A takes record 0, stack B record 1; once A is gone, B's next
    // allocation must still count on record 1, not open a second record.
    std::vector<void*> live[2];
    // 0 and 1 allocate from stack A or B; -1 releases A's block.
    for (int step : {0, 1, -1, 1}) {
        if (step < 0) {
            WAllocator_Free(live[0].back());
            live[0].pop_back();
            continue;
        }
        live[step].push_back(DistinctStacks::AllocFrom((unsigned)step, kOneStack, WAllocator_Alloc, 16));
    }
    const LeakTrackerStack& b = LeakTracker_GetStacks()[1];
    ASSERT_NE(b.hash, 0u);
    // The search for a known stack has to go past the free record 0. Stopping there would split B
    // over two records with one block each.
    EXPECT_EQ(RecordsWith(b.hash), 1);
    EXPECT_EQ(b.outstanding, 2);
    EXPECT_EQ(b.outstandingBytes, 32u);
    EXPECT_EQ(LeakTracker_GetStacks()[0].hash, 0u);
    for (void* block : live[1])
        WAllocator_Free(block);
    EXPECT_EQ(ActiveRecords(), 0);
}

TEST_F(LeakTrackerTest, DoubleFreeCountsOneUnmatchedAndChangesNoRecord)
{
    void* blocks[2];
    // Two blocks share the record, so it survives the first release and a second, wrong decrement
    // would show.
    for (void*& b : blocks)
        b = DistinctStacks::AllocFrom(0, kOneStack, WAllocator_Alloc, 24);
    WAllocator_Free(blocks[0]);

    // A copy of the whole table, so the comparison also notices a change in a record that this
    // test does not use.
    std::vector<LeakTrackerStack> before(LeakTracker_GetStacks(), LeakTracker_GetStacks() + LEAKTRACKER_MAX_STACKS);
    LeakTracker_OnFree(blocks[0]); // the platform block is gone; the tracker sees it again
    EXPECT_EQ(Counters().unmatchedFrees, 1);
    // The unmatched release still counts as a call.
    EXPECT_EQ(Counters().totalFreeCalls, 2);
    EXPECT_EQ(memcmp(before.data(), LeakTracker_GetStacks(), sizeof(LeakTrackerStack) * LEAKTRACKER_MAX_STACKS), 0);
    EXPECT_EQ(LeakTracker_GetStacks()[0].outstanding, 1);
    WAllocator_Free(blocks[1]);
    EXPECT_EQ(ActiveRecords(), 0);
}

// Addresses with a chosen home slot in the live-block table. The tracker
// only uses them as keys; the pool keeps them apart from any real block.
alignas(8) char g_pool[8 * LEAKTRACKER_PTR_TABLE * 4];

// Has to give the same slot as the tracker's own table, or the chosen addresses would not share a
// chain. The factor is odd, so the multiplication permutes the low 14 bits, and the 65536
// addresses of the pool give each of the 16384 homes exactly four.
uint32_t HomeOf(uintptr_t address) { return ((uint32_t)(address / 8) * 0x9E3779B1u) % LEAKTRACKER_PTR_TABLE; }

// The n-th address of the pool (n from 0) whose home slot is `home`.
void* AddressWithHome(uint32_t home, int n)
{
    uintptr_t base = ((uintptr_t)g_pool + 7) & ~(uintptr_t)7;
    // n counts down only at addresses whose home matches, so the loop returns the match that
    // follows n others. Null means that the pool holds too few.
    for (uintptr_t a = base; a < (uintptr_t)g_pool + sizeof(g_pool); a += 8)
        if (HomeOf(a) == home && n-- == 0)
            return (void*)a;
    return nullptr;
}

TEST_F(LeakTrackerTest, BlocksSharingAProbeChainAreFoundInAnyFreeOrder)
{
    // Two blocks at one home, one at the next slot and one more at the first
    // home: removing any of them must leave the others reachable, also where
    // the chain wraps past the end of the table.
    for (uint32_t home : {100u, (uint32_t)LEAKTRACKER_PTR_TABLE - 1}) {
        // For the last slot, 16383, the next one is 0.
        uint32_t next = (home + 1) % LEAKTRACKER_PTR_TABLE;
        std::vector<void*> blocks = {AddressWithHome(home, 0), AddressWithHome(home, 1), AddressWithHome(next, 0),
            AddressWithHome(home, 2)};
        for (void* b : blocks)
            ASSERT_NE(b, nullptr);
        // next_permutation() ends after the highest order, so the list has to start sorted to
        // cover the 24 orders.
        std::vector<int> order = {0, 1, 2, 3};
        do {
            {
                CaptureStdout quiet;
                // Gives each order empty tables and counters.
                LeakTracker_Init();
            }
            for (void* b : blocks)
                LeakTracker_OnAlloc(b, 10);
            for (int i : order)
                LeakTracker_OnFree(blocks[(size_t)i]);
            SCOPED_TRACE(::testing::Message() << "home " << home << " order " << order[0] << order[1] << order[2]
                                              << order[3]);
            // A block that became unreachable would show here as an unmatched release and leave
            // its record in use.
            EXPECT_EQ(Counters().unmatchedFrees, 0);
            EXPECT_EQ(ActiveRecords(), 0);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST_F(LeakTrackerTest, FullStackTableCountsOverflowAndStillAllocates)
{
    std::vector<void*> blocks;
    // One stack more than there are records, so the last one finds none.
    for (unsigned k = 0; k < LEAKTRACKER_MAX_STACKS + 1; k++) {
        void* b = DistinctStacks::AllocFrom(k, 12, WAllocator_Alloc, 16);
        ASSERT_NE(b, nullptr);
        blocks.push_back(b);
    }
    EXPECT_EQ(ActiveRecords(), LEAKTRACKER_MAX_STACKS);
    EXPECT_EQ(Counters().stackTableOverflows, 1);
    EXPECT_EQ(Counters().totalAllocCalls, LEAKTRACKER_MAX_STACKS + 1);
    for (void* b : blocks)
        WAllocator_Free(b);
    EXPECT_EQ(ActiveRecords(), 0);
    // The block of the stack without a record is still in the block table, so its release is
    // matched. Recycling leaves it out: 2048 records for 2049 releases.
    EXPECT_EQ(Counters().unmatchedFrees, 0);
    EXPECT_EQ(Counters().stacksRecycled, LEAKTRACKER_MAX_STACKS);

    // Freed records are taken again by new stacks.
    void* again = DistinctStacks::AllocFrom(LEAKTRACKER_MAX_STACKS, 12, WAllocator_Alloc, 16);
    EXPECT_EQ(ActiveRecords(), 1);
    WAllocator_Free(again);
}

TEST_F(LeakTrackerTest, ReleaseOfMoreBytesThanTheStackHoldsStopsAtZero)
{
    // A block of a stack that found no record while the table was full is
    // still live when that stack later gets a record: its release takes
    // more bytes off the record than the record ever counted.
    const unsigned late = LEAKTRACKER_MAX_STACKS;
    std::vector<void*> others;
    for (unsigned k = 0; k < LEAKTRACKER_MAX_STACKS; k++)
        others.push_back(DistinctStacks::AllocFrom(k, kOneStack, WAllocator_Alloc, 16));
    // Enters the block table but gets no record, because the other stacks hold them all.
    void* big = DistinctStacks::AllocFrom(late, kOneStack, WAllocator_Alloc, 1000);
    ASSERT_EQ(Counters().stackTableOverflows, 1);
    WAllocator_Free(others[0]); // record 0 is free again
    void* small[2];
    for (void*& b : small)
        b = DistinctStacks::AllocFrom(late, kOneStack, WAllocator_Alloc, 10);
    const LeakTrackerStack& s = LeakTracker_GetStacks()[0];
    ASSERT_EQ(s.outstanding, 2);
    // Just the two small blocks are counted, 2 * 10 bytes.
    ASSERT_EQ(s.outstandingBytes, 20u);

    // The stack of this block has a record by now, so the release is taken off it. 20 - 1000 stops
    // at 0 instead of wrapping to a huge unsigned number, and the count goes from 2 to 1.
    WAllocator_Free(big);
    EXPECT_EQ(s.outstanding, 1);
    EXPECT_EQ(s.outstandingBytes, 0u);
    EXPECT_EQ(s.peakBytes, 20u);
    EXPECT_EQ(s.totalFrees, 1);
    EXPECT_NE(s.hash, 0u) << "a stack with a live block lost its record";

    // The first of these brings the count to 0 and frees the record. The second is still known as
    // a block but has no record left, which does not count as unmatched.
    for (void* b : small)
        WAllocator_Free(b);
    for (size_t i = 1; i < others.size(); i++)
        WAllocator_Free(others[i]);
    EXPECT_EQ(ActiveRecords(), 0);
    EXPECT_EQ(Counters().unmatchedFrees, 0);
}

TEST_F(LeakTrackerTest, FullBlockTableCountsOverflowAndStillAllocates)
{
    std::vector<void*> blocks;
    // 16385 blocks for a table of 16384, so the last one finds no slot.
    for (int i = 0; i < LEAKTRACKER_PTR_TABLE + 1; i++) {
        void* b = WAllocator_Alloc(4);
        ASSERT_NE(b, nullptr);
        blocks.push_back(b);
    }
    EXPECT_EQ(Counters().ptrTableOverflows, 1);
    for (void* b : blocks)
        WAllocator_Free(b);
    // The block that found no slot is unknown at its release.
    EXPECT_EQ(Counters().unmatchedFrees, 1);
    EXPECT_EQ(Counters().totalFreeCalls, LEAKTRACKER_PTR_TABLE + 1);
}

// Reads the record at the time of the call, so call it before the stack gains or loses another
// block, or the text no longer matches what was dumped.
std::string ExpectedEntry(int rank, const LeakTrackerStack& s)
{
    char buf[128];
    std::string out;
    snprintf(buf, sizeof buf, "\n── Leak #%d ─────────────────────────────────\n", rank);
    out += Line(buf);
    snprintf(buf, sizeof buf, "  Hash:         0x%08x\n", s.hash);
    out += Line(buf);
    snprintf(buf, sizeof buf, "  Outstanding:  %d allocations, %u bytes\n", s.outstanding, s.outstandingBytes);
    out += Line(buf);
    snprintf(buf, sizeof buf, "  Peak bytes:   %u\n", s.peakBytes);
    out += Line(buf);
    snprintf(buf, sizeof buf, "  Total alloc:  %d    Total free: %d\n", s.totalAllocs, s.totalFrees);
    out += Line(buf);
    out += Line("  Backtrace:");
    for (int i = 0; i < s.depth; i++) {
        snprintf(buf, sizeof buf, " 0x%08x", s.returnAddresses[i]);
        out += Line(buf);
    }
    // The entry ends with the time prefix and a bare line feed, so Line() with its \r\n does not
    // fit here.
    out += std::string(kPrefix) + "\n";
    return out;
}

TEST_F(LeakTrackerTest, DumpTopListsLeakingStacksByOutstandingCount)
{
    {
        CaptureStdout out;
        // A limit of 0 or below prints nothing, not even the heading.
        LeakTracker_DumpTop(0);
        LeakTracker_DumpTop(-1);
        EXPECT_EQ(out.Stop(), "");
    }
    // Record 0 leaks one block, record 1 three, record 2 nothing any more.
    void* blocks[5];
    for (int i = 0; i < 5; i++)
        blocks[i] = DistinctStacks::AllocFrom(i == 0 ? 0u : i < 4 ? 1u : 2u, kOneStack, WAllocator_Alloc, 10 + (size_t)i);
    WAllocator_Free(blocks[4]);
    const LeakTrackerStack* s = LeakTracker_GetStacks();
    ASSERT_EQ(s[0].outstanding, 1);
    ASSERT_EQ(s[1].outstanding, 3);

    CaptureStdout out;
    LeakTracker_DumpTop(5);
    // The heading names the requested 5 although two records qualify. Record 1 with three blocks
    // comes before record 0 with one.
    std::string expected = Line("\n[LeakTracker] ── Top 5 leak candidates (by outstanding count) ──\n");
    expected += ExpectedEntry(1, s[1]);
    expected += ExpectedEntry(2, s[0]);
    EXPECT_EQ(out.Stop(), expected);
    for (int i = 0; i < 4; i++)
        WAllocator_Free(blocks[i]);
}

TEST_F(LeakTrackerTest, DumpTopBreaksTiesByRecordOrderAndStopsAtN)
{
    // Three stacks with one block each tie, and a limit of 2 leaves out the third.
    void* blocks[3];
    for (unsigned k = 0; k < 3; k++)
        blocks[k] = DistinctStacks::AllocFrom(k, 2, WAllocator_Alloc, 1);
    CaptureStdout out;
    LeakTracker_DumpTop(2);
    const LeakTrackerStack* s = LeakTracker_GetStacks();
    EXPECT_EQ(out.Stop(), Line("\n[LeakTracker] ── Top 2 leak candidates (by outstanding count) ──\n") +
                              ExpectedEntry(1, s[0]) + ExpectedEntry(2, s[1]));
    for (void* b : blocks)
        WAllocator_Free(b);
}

// Fits only runs in which each released block was the last one of its stack, because the recycled
// count is taken from frees. The error counters are expected to be 0.
std::string ExpectedStats(int allocs, int frees, int active, unsigned leaked)
{
    char buf[96];
    std::string out = Line("\n[LeakTracker] ── Statistics ──\n");
    snprintf(buf, sizeof buf, "  Total alloc calls:    %d\n", allocs);
    out += Line(buf);
    snprintf(buf, sizeof buf, "  Total free calls:     %d\n", frees);
    out += Line(buf);
    out += Line("  Unmatched frees:      0\n");
    out += Line("  Stack table overflows: 0 / 2048\n");
    out += Line("  Ptr table overflows:  0 / 16384\n");
    out += Line("  Backtrace failures:   0\n");
    snprintf(buf, sizeof buf, "  Stacks recycled:      %d\n", frees);
    out += Line(buf);
    snprintf(buf, sizeof buf, "  Active stack entries: %d / 2048\n", active);
    out += Line(buf);
    snprintf(buf, sizeof buf, "  Estimated leaked:     %u bytes\n", leaked);
    out += Line(buf);
    return out;
}

const char* kBanner = "\n[LeakTracker] ═══════════════════════════════════\n";

TEST_F(LeakTrackerTest, InitAndDisposeWithoutModulesReportNothingOutstanding)
{
    CaptureStdout out;
    // SetUp() has initialised the tracker already; calling this again logs the line once more and
    // starts from zero.
    LeakTracker_Init();
    LeakTracker_Dispose();
    std::string expected = Line("[LeakTracker] Initialized (stacks=2048, ptr_table=16384, bt_depth=16, static)\n");
    expected += Line(kBanner);
    expected += Line("[LeakTracker] FINAL LEAK REPORT\n");
    // Skips the line break that begins the banner.
    expected += Line(kBanner + 1);
    expected += ExpectedStats(0, 0, 0, 0);
    expected += Line("\n[LeakTracker] ── Top 20 leak candidates (by outstanding count) ──\n");
    expected += Line(kBanner);
    EXPECT_EQ(out.Stop(), expected);
    EXPECT_EQ(LeakTracker_IsInitialized(), 0);
}

TEST_F(LeakTrackerTest, FinalReportShowsWhatIsStillLiveAndEndsTracking)
{
    // Two calls at different places make two stacks, so releasing the second block frees its
    // record. That gives 2 allocations, 1 release, 1 recycled record and 40 bytes still live.
    void* leak = WAllocator_Alloc(40);
    void* gone = WAllocator_Alloc(8);
    WAllocator_Free(gone);
    const LeakTrackerStack& s = LeakTracker_GetStacks()[0];

    CaptureStdout out;
    LeakTracker_DumpStats();
    LeakTracker_Dispose();
    // The same statistics appear twice, from the direct call and inside the final report.
    std::string stats = ExpectedStats(2, 1, 1, 40);
    std::string expected = stats + Line(kBanner) + Line("[LeakTracker] FINAL LEAK REPORT\n") + Line(kBanner + 1) +
                           stats + Line("\n[LeakTracker] ── Top 20 leak candidates (by outstanding count) ──\n") +
                           ExpectedEntry(1, s) + Line(kBanner);
    // ExpectedEntry() has read the record after the tracker was disposed, so disposing has to
    // leave the contents in place.
    EXPECT_EQ(out.Stop(), expected);

    // Uninitialised: releases are ignored, the next allocation starts afresh.
    EXPECT_EQ(LeakTracker_IsInitialized(), 0);
    WAllocator_Free(leak);
    EXPECT_EQ(Counters().totalFreeCalls, 1);
    EXPECT_EQ(s.outstanding, 1);
    {
        CaptureStdout quiet;
        void* fresh = WAllocator_Alloc(3);
        // The allocation initialised the tracker by itself and so cleared the tables: the old leak
        // is gone from them and the count restarts at 1. The capture hides the line that this
        // logs.
        EXPECT_EQ(LeakTracker_IsInitialized(), 1);
        EXPECT_EQ(Counters().totalAllocCalls, 1);
        EXPECT_EQ(ActiveRecords(), 1);
        WAllocator_Free(fresh);
    }
    EXPECT_EQ(ActiveRecords(), 0);
}

} // namespace
