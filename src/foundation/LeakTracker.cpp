#include "foundation/LeakTracker.h"

#include "foundation/wrintf.h"

#include <climits>
#include <cstring>
#include <unwind.h>

namespace {

struct LiveBlock {
    uintptr_t address; // 0 = free slot
    uint32_t hash;
    uint32_t size;
};

// Index from stack hash to stack record, so an allocation finds its record
// without scanning all 2048. Twice as many slots as records keeps the probe
// sequences short; an entry holds the record index + 1, 0 = empty.
enum { STACK_INDEX_SIZE = 2 * LEAKTRACKER_MAX_STACKS, STACK_INDEX_BITS = 12 };
static_assert((1 << STACK_INDEX_BITS) == STACK_INDEX_SIZE);
static_assert((LEAKTRACKER_PTR_TABLE & (LEAKTRACKER_PTR_TABLE - 1)) == 0);

LeakTrackerStack s_stacks[LEAKTRACKER_MAX_STACKS];
LiveBlock s_blocks[LEAKTRACKER_PTR_TABLE];
uint16_t s_stackIndex[STACK_INDEX_SIZE];
// One bit per stack record in use, so a new stack takes the lowest free
// record without a scan of the records themselves.
uint32_t s_stackUsed[LEAKTRACKER_MAX_STACKS / 32];
LeakTrackerCounters s_counters;
bool s_initialized;
bool s_busy; // re-entry guard

// Counters of a process that runs for months: they stop at the top instead
// of wrapping into negative numbers.
void CountUp(int32_t* counter)
{
    if (*counter < INT32_MAX)
        (*counter)++;
}

uint32_t AddBytes(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

uint32_t BlockHome(uintptr_t address)
{
    uint32_t x = (uint32_t)(address / 8) * 0x9E3779B1u;
    return x & (LEAKTRACKER_PTR_TABLE - 1);
}

uint32_t IndexHome(uint32_t hash) { return (hash * 0x9E3779B1u) >> (32 - STACK_INDEX_BITS); }

// Whether slot `home` lies cyclically in (hole, slot]: such an entry may not
// move back into the hole, its probe sequence would no longer reach it.
bool HomeBetween(uint32_t hole, uint32_t home, uint32_t slot)
{
    if (hole <= slot)
        return hole < home && home <= slot;
    return hole < home || home <= slot;
}

struct Walk {
    uint32_t* out;
    int skip;
    int depth;
};

_Unwind_Reason_Code WalkFrame(struct _Unwind_Context* context, void* arg)
{
    Walk* walk = (Walk*)arg;
    if (walk->skip > 0) {
        walk->skip--;
        return _URC_NO_REASON;
    }
    uintptr_t ip = (uintptr_t)_Unwind_GetIP(context);
    if (ip == 0)
        return _URC_END_OF_STACK;
    // The record holds 32-bit words; a 64-bit host keeps the low half.
    walk->out[walk->depth++] = (uint32_t)ip;
    return walk->depth < LEAKTRACKER_BT_DEPTH ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Its own frame is the first of the three skipped, so it must stay a call.
__attribute__((noinline)) int CaptureStack(uint32_t* out)
{
    Walk walk = {out, LEAKTRACKER_SKIP_FRAMES, 0};
    _Unwind_Backtrace(WalkFrame, &walk);
    return walk.depth;
}

uint32_t HashStack(const uint32_t* addresses, int depth)
{
    uint32_t hash = 2166136261u;
    for (int i = 0; i < depth; i++)
        for (int b = 0; b < 4; b++) {
            hash ^= (addresses[i] >> (8 * b)) & 0xFFu;
            hash *= 16777619u;
        }
    return hash == 0 ? 1 : hash;
}

int FindStack(uint32_t hash)
{
    uint32_t slot = IndexHome(hash);
    for (int n = 0; n < STACK_INDEX_SIZE; n++) {
        uint16_t entry = s_stackIndex[slot];
        if (entry == 0)
            return -1;
        if (s_stacks[entry - 1].hash == hash)
            return entry - 1;
        slot = (slot + 1) & (STACK_INDEX_SIZE - 1);
    }
    return -1;
}

void IndexInsert(int record)
{
    uint32_t slot = IndexHome(s_stacks[record].hash);
    while (s_stackIndex[slot] != 0) // never full: twice the records
        slot = (slot + 1) & (STACK_INDEX_SIZE - 1);
    s_stackIndex[slot] = (uint16_t)(record + 1);
}

void IndexRemove(int record)
{
    uint32_t hole = IndexHome(s_stacks[record].hash);
    while (s_stackIndex[hole] != record + 1)
        hole = (hole + 1) & (STACK_INDEX_SIZE - 1);
    uint32_t slot = hole;
    for (;;) {
        slot = (slot + 1) & (STACK_INDEX_SIZE - 1);
        uint16_t entry = s_stackIndex[slot];
        if (entry == 0)
            break;
        if (HomeBetween(hole, IndexHome(s_stacks[entry - 1].hash), slot))
            continue;
        s_stackIndex[hole] = entry;
        hole = slot;
    }
    s_stackIndex[hole] = 0;
}

int TakeFreeRecord(void)
{
    for (int w = 0; w < LEAKTRACKER_MAX_STACKS / 32; w++)
        if (s_stackUsed[w] != UINT32_MAX) {
            int bit = __builtin_ctz(~s_stackUsed[w]);
            s_stackUsed[w] |= 1u << bit;
            return w * 32 + bit;
        }
    return -1;
}

void RecycleRecord(int record)
{
    IndexRemove(record);
    s_stackUsed[record / 32] &= ~(1u << (record % 32));
    memset(&s_stacks[record], 0, sizeof(s_stacks[record]));
    CountUp(&s_counters.stacksRecycled);
}

// Takes the block out of the table and moves later blocks of its probe
// chain back, so no gap is left that would end a later lookup early.
void RemoveBlockAt(uint32_t hole)
{
    uint32_t slot = hole;
    for (int n = 1; n < LEAKTRACKER_PTR_TABLE; n++) {
        slot = (slot + 1) & (LEAKTRACKER_PTR_TABLE - 1);
        if (s_blocks[slot].address == 0)
            break;
        if (HomeBetween(hole, BlockHome(s_blocks[slot].address), slot))
            continue;
        s_blocks[hole] = s_blocks[slot];
        hole = slot;
    }
    s_blocks[hole] = LiveBlock{0, 0, 0};
}

void LogStats(void)
{
    int active = 0;
    uint64_t leaked = 0;
    for (const LeakTrackerStack& s : s_stacks) {
        if (s.hash != 0)
            active++;
        if (s.outstanding > 0)
            leaked += s.outstandingBytes;
    }
    wrintf("\n[LeakTracker] ── Statistics ──\n");
    wrintf("  Total alloc calls:    %d\n", s_counters.totalAllocCalls);
    wrintf("  Total free calls:     %d\n", s_counters.totalFreeCalls);
    wrintf("  Unmatched frees:      %d\n", s_counters.unmatchedFrees);
    wrintf("  Stack table overflows: %d / %d\n", s_counters.stackTableOverflows, LEAKTRACKER_MAX_STACKS);
    wrintf("  Ptr table overflows:  %d / %d\n", s_counters.ptrTableOverflows, LEAKTRACKER_PTR_TABLE);
    wrintf("  Backtrace failures:   %d\n", s_counters.backtraceFailures);
    wrintf("  Stacks recycled:      %d\n", s_counters.stacksRecycled);
    wrintf("  Active stack entries: %d / %d\n", active, LEAKTRACKER_MAX_STACKS);
    wrintf("  Estimated leaked:     %u bytes\n", leaked > UINT32_MAX ? UINT32_MAX : (uint32_t)leaked);
}

void LogStack(int rank, const LeakTrackerStack& s)
{
    wrintf("\n── Leak #%d ─────────────────────────────────\n", rank);
    wrintf("  Hash:         0x%08x\n", s.hash);
    wrintf("  Outstanding:  %d allocations, %u bytes\n", s.outstanding, s.outstandingBytes);
    wrintf("  Peak bytes:   %u\n", s.peakBytes);
    wrintf("  Total alloc:  %d    Total free: %d\n", s.totalAllocs, s.totalFrees);
    if (s.task[0] != '\0')
        wrintf("  Task:         %s\n", s.task);
    if (s.depth > 0) {
        wrintf("  Backtrace:");
        for (int i = 0; i < s.depth && i < LEAKTRACKER_BT_DEPTH; i++)
            wrintf(" 0x%08x", s.returnAddresses[i]);
        wrintf("\n");
    } else {
        wrintf("  Backtrace:    (not available)\n");
    }
}

} // namespace

void LeakTracker_Init(void)
{
    memset(s_stacks, 0, sizeof(s_stacks));
    memset(s_blocks, 0, sizeof(s_blocks));
    memset(s_stackIndex, 0, sizeof(s_stackIndex));
    memset(s_stackUsed, 0, sizeof(s_stackUsed));
    memset(&s_counters, 0, sizeof(s_counters));
    s_initialized = true;
    wrintf("[LeakTracker] Initialized (stacks=%d, ptr_table=%d, bt_depth=%d, %s)\n", LEAKTRACKER_MAX_STACKS,
        LEAKTRACKER_PTR_TABLE, LEAKTRACKER_BT_DEPTH, "static");
}

// Not inlined into the allocator: its frame is one of the three skipped.
__attribute__((noinline)) void LeakTracker_OnAlloc(void* block, size_t size)
{
    if (block == NULL || s_busy)
        return;
    s_busy = true;
    if (!s_initialized)
        LeakTracker_Init();

    uint32_t addresses[LEAKTRACKER_BT_DEPTH];
    int depth = CaptureStack(addresses);
    if (depth == 0)
        CountUp(&s_counters.backtraceFailures);
    uint32_t hash = HashStack(addresses, depth);
    uint32_t bytes = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
    CountUp(&s_counters.totalAllocCalls);

    // One record per stack: a known stack keeps its record even when a
    // lower record has been freed since.
    int record = FindStack(hash);
    if (record < 0) {
        record = TakeFreeRecord();
        if (record >= 0) {
            LeakTrackerStack* s = &s_stacks[record];
            s->hash = hash;
            s->depth = depth;
            memcpy(s->returnAddresses, addresses, sizeof(uint32_t) * (size_t)depth);
            IndexInsert(record);
        } else {
            CountUp(&s_counters.stackTableOverflows);
        }
    }
    if (record >= 0) {
        LeakTrackerStack* s = &s_stacks[record];
        CountUp(&s->totalAllocs);
        CountUp(&s->outstanding);
        s->outstandingBytes = AddBytes(s->outstandingBytes, bytes);
        if (s->outstandingBytes > s->peakBytes)
            s->peakBytes = s->outstandingBytes;
    }

    uintptr_t address = (uintptr_t)block;
    uint32_t slot = BlockHome(address);
    int n = 0;
    for (; n < LEAKTRACKER_PTR_TABLE; n++) {
        if (s_blocks[slot].address == 0) {
            s_blocks[slot] = LiveBlock{address, hash, bytes};
            break;
        }
        slot = (slot + 1) & (LEAKTRACKER_PTR_TABLE - 1);
    }
    if (n == LEAKTRACKER_PTR_TABLE)
        CountUp(&s_counters.ptrTableOverflows);
    s_busy = false;
}

void LeakTracker_OnFree(void* block)
{
    if (block == NULL || s_busy)
        return;
    s_busy = true;
    if (!s_initialized) {
        s_busy = false;
        return;
    }
    CountUp(&s_counters.totalFreeCalls);

    uintptr_t address = (uintptr_t)block;
    uint32_t slot = BlockHome(address);
    int n = 0;
    for (; n < LEAKTRACKER_PTR_TABLE; n++) {
        if (s_blocks[slot].address == address || s_blocks[slot].address == 0)
            break;
        slot = (slot + 1) & (LEAKTRACKER_PTR_TABLE - 1);
    }
    if (n == LEAKTRACKER_PTR_TABLE || s_blocks[slot].address == 0) {
        CountUp(&s_counters.unmatchedFrees);
        s_busy = false;
        return;
    }
    uint32_t hash = s_blocks[slot].hash;
    uint32_t bytes = s_blocks[slot].size;
    RemoveBlockAt(slot);

    int record = FindStack(hash);
    if (record >= 0) {
        LeakTrackerStack* s = &s_stacks[record];
        CountUp(&s->totalFrees);
        if (s->outstanding > INT32_MIN)
            s->outstanding--;
        s->outstandingBytes = bytes > s->outstandingBytes ? 0 : s->outstandingBytes - bytes;
        if (s->outstanding <= 0 && s->outstandingBytes == 0)
            RecycleRecord(record);
    }
    s_busy = false;
}

void LeakTracker_DumpStats(void) { LogStats(); }

void LeakTracker_DumpTop(int n)
{
    if (n <= 0)
        return;
    wrintf("\n[LeakTracker] ── Top %d leak candidates (by outstanding count) ──\n", n);
    // Picks in order of outstanding count, ties by record index: each pick is
    // the best record ranked after the previous pick.
    int lastCount = INT32_MAX;
    int lastIndex = -1;
    for (int rank = 1; rank <= n; rank++) {
        int best = -1;
        for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++) {
            const LeakTrackerStack& s = s_stacks[i];
            if (s.hash == 0 || s.outstanding <= 0)
                continue;
            bool afterLast = s.outstanding < lastCount || (s.outstanding == lastCount && i > lastIndex);
            if (afterLast && (best < 0 || s.outstanding > s_stacks[best].outstanding))
                best = i;
        }
        if (best < 0)
            break;
        LogStack(rank, s_stacks[best]);
        lastCount = s_stacks[best].outstanding;
        lastIndex = best;
    }
}

void LeakTracker_Dispose(void)
{
    if (!s_initialized)
        return;
    wrintf("\n[LeakTracker] ═══════════════════════════════════\n");
    wrintf("[LeakTracker] FINAL LEAK REPORT\n");
    wrintf("[LeakTracker] ═══════════════════════════════════\n");
    LogStats();
    LeakTracker_DumpTop(20);
    wrintf("\n[LeakTracker] ═══════════════════════════════════\n");
    s_initialized = false;
}

const LeakTrackerStack* LeakTracker_GetStacks(void) { return s_stacks; }

const LeakTrackerCounters* LeakTracker_GetCounters(void) { return &s_counters; }

int LeakTracker_IsInitialized(void) { return s_initialized ? 1 : 0; }

void LeakTracker_Lock(void) {}

void LeakTracker_Unlock(void) {}
