#pragma once
#include <cstddef>
#include <cstdint>

// Leak tracking of every block that WAllocator hands out: one record per
// distinct allocating call stack and one per live block, in fixed static
// tables. Nothing here allocates, so the tracker can sit under the allocator.
// One thread; an allocation made from inside the tracker passes untracked.

enum {
    LEAKTRACKER_MAX_STACKS = 2048,
    LEAKTRACKER_PTR_TABLE = 16384, // power of two: slots are indexed with a mask
    LEAKTRACKER_BT_DEPTH = 16,     // return addresses kept per stack
    LEAKTRACKER_SKIP_FRAMES = 3,   // the walk itself, LeakTracker_OnAlloc, the allocator
};

// One allocating call stack; all zero while the record is free.
struct LeakTrackerStack {
    uint32_t hash;             // FNV-1a of the return addresses; 0 = free record
    int32_t totalAllocs;
    int32_t totalFrees;
    int32_t outstanding;       // blocks still live
    uint32_t outstandingBytes; // bytes still live, never below 0
    uint32_t peakBytes;
    uint32_t returnAddresses[LEAKTRACKER_BT_DEPTH]; // innermost first, low 32 bits
    uint32_t secondary[LEAKTRACKER_BT_DEPTH];       // a second word per frame, 0
    int32_t depth;                                  // valid return addresses, 0-16
    char task[16];                                  // NUL-terminated, empty
};

struct LeakTrackerCounters {
    int32_t totalAllocCalls;
    int32_t totalFreeCalls;
    int32_t unmatchedFrees;      // releases of blocks the tracker does not hold
    int32_t stackTableOverflows; // allocations of a new stack with all records taken
    int32_t ptrTableOverflows;   // allocations with all live-block slots taken
    int32_t backtraceFailures;   // allocations whose walk gave no address
    int32_t stacksRecycled;      // records freed when their last block went
};

// Zeroes both tables and the counters and logs the limits. The first
// LeakTracker_OnAlloc calls it; tests call it to start from a clean state.
void LeakTracker_Init(void);
// Records a block of size bytes for the calling stack. A full table is
// counted, never refused. NULL is ignored.
void LeakTracker_OnAlloc(void* block, size_t size);
// Records the release of a block; unknown blocks count as unmatched frees.
// Ignored before the first allocation and for NULL.
void LeakTracker_OnFree(void* block);
void LeakTracker_DumpStats(void);
// Logs the n stacks with most outstanding blocks; nothing for n <= 0.
void LeakTracker_DumpTop(int n);
// When initialised: logs the final report and becomes uninitialised. The
// tables keep their contents until the next LeakTracker_Init.
void LeakTracker_Dispose(void);

const LeakTrackerStack* LeakTracker_GetStacks(void); // LEAKTRACKER_MAX_STACKS records
const LeakTrackerCounters* LeakTracker_GetCounters(void);
int LeakTracker_IsInitialized(void); // 1 initialised, else 0
// The tracker runs on one thread; kept for callers that bracket a read.
void LeakTracker_Lock(void);
void LeakTracker_Unlock(void);
