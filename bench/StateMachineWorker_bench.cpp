// Cost of one step of the worker loop (priority tasks, one named task, the
// throttle's bookkeeping, both clock reads) with 1, 20 and 200 named tasks,
// the sleep itself left out. With statistics collected a step also reads the
// processor clock twice and, once per second, builds the text.
#include "core/StateMachineWorker.h"

#include <benchmark/benchmark.h>
#include <cstdint>

namespace {

uint64_t g_sink = 0;

void Task(StateMachineWorkerTask*, uint64_t now) { g_sink += now; }
void NoSleep(uint32_t) {}
void NoClear() {}

void Step(benchmark::State& state, bool stats)
{
    static const StateMachineWorkerHooks hooks = {NoSleep, nullptr, NoClear};
    StateMachineWorker_SetHooks(&hooks);
    StateMachineWorker_Initialize();
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    for (int64_t i = 0; i < state.range(0); i++)
        StateMachineWorker_CreateTask(nullptr, Task, "Bench", "task");
    if (stats) {
        g_StateMachineWorker.collect = 1; // collected, not printed
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(StateMachineWorker_Work(nullptr));
    state.SetItemsProcessed(state.iterations());
    StateMachineWorker_Dispose();
    StateMachineWorker_SetHooks(nullptr);
}

void BM_WorkerStep(benchmark::State& state) { Step(state, false); }
void BM_WorkerStepWithStats(benchmark::State& state) { Step(state, true); }

BENCHMARK(BM_WorkerStep)->Arg(1)->Arg(20)->Arg(200);
BENCHMARK(BM_WorkerStepWithStats)->Arg(1)->Arg(20)->Arg(200);

} // namespace

BENCHMARK_MAIN();
