// One tracked allocation and release against the platform's pair, with 1,
// 100 and 1000 distinct call stacks holding live blocks. Both pairs go the
// same way down to the allocation (DistinctStacks), so the difference is the
// allocator and its tracker alone; the tracked pair must not grow with the
// number of stacks.
#include "foundation/LeakTracker.h"
#include "foundation/WAllocator.h"

#include "../tests/support/DistinctStacks.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

enum { LEVELS = 10, BLOCK = 64 };

void ResetTracker()
{
    // The tracker logs its start; keep the benchmark's table readable.
    fflush(stdout);
    FILE* saved = stdout;
    stdout = fopen("/dev/null", "w");
    LeakTracker_Init();
    fclose(stdout);
    stdout = saved;
}

void FreeWith(void (*release)(void*), std::vector<void*>& blocks)
{
    for (void* b : blocks)
        release(b);
    blocks.clear();
}

template <void* (*Alloc)(size_t), void (*Release)(void*)> void BM_Pair(benchmark::State& state)
{
    ResetTracker();
    unsigned stacks = (unsigned)state.range(0);
    std::vector<void*> live;
    for (unsigned k = 0; k < stacks; k++)
        live.push_back(DistinctStacks::AllocFrom(k, LEVELS, Alloc, BLOCK));
    unsigned k = 0;
    for (auto _ : state) {
        void* block = DistinctStacks::AllocFrom(k, LEVELS, Alloc, BLOCK);
        benchmark::DoNotOptimize(block);
        Release(block);
        if (++k == stacks)
            k = 0;
    }
    int active = 0;
    for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
        active += LeakTracker_GetStacks()[i].hash != 0;
    state.counters["live_stacks"] = active;
    FreeWith(Release, live);
}

void PlatformFree(void* block) { free(block); }

void BM_MallocFree(benchmark::State& state) { BM_Pair<malloc, PlatformFree>(state); }
void BM_WAllocatorAllocFree(benchmark::State& state) { BM_Pair<WAllocator_Alloc, WAllocator_Free>(state); }

} // namespace

BENCHMARK(BM_MallocFree)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_WAllocatorAllocFree)->Arg(1)->Arg(100)->Arg(1000);

BENCHMARK_MAIN();
