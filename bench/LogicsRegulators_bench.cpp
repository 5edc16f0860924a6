// The PIDRegulator's cost per pass, against a Math block (701, add) pass
// measured in the same run: 1000 blocks of a type, each reading one
// Constant block, run as one cycle of their application.
//   compute:  now advances by the sample time (1 s), so every pass runs
//             PID2_compute and the rate limiter;
//   damping:  a sample time too long to come due, so after the first pass
//             only the dead-zone check and the rate limiter run.
// Counters: ns per block pass, allocations per pass (0 expected); the
// ratios to the Math pass are printed at the end.
#include "../tests/support/TempFolder.h"
#include "BenchRatio.h"
#include "BenchSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/LeakTracker.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int kBlocks = 1000;

std::string Program(uint32_t type, const char* constant, const char* input)
{
    std::string blocks = "{\"id\": 1, \"type\": 708, \"uuid\": \"00000000-0000-4000-8000-000000000001\", "
                         "\"constant\": {\"Value\": 19.5}}";
    char text[384];
    for (int i = 2; i <= kBlocks + 1; i++) {
        snprintf(text, sizeof text,
                 ", {\"id\": %d, \"type\": %u, \"uuid\": \"00000000-0000-4000-8000-%012d\", \"constant\": %s, "
                 "\"input\": [{\"type\": \"DEC\", \"name\": \"%s\", \"output\": \"Decimal\", \"block\": 1}]}",
                 i, type, i, constant, input);
        blocks += text;
    }
    return "{\"version\": 4, \"file\": {\"name\": \"Bench\", \"block\": [" + blocks + "]}}";
}

void RunBlocks(benchmark::State& state, const std::string& program, double step)
{
    TempFolder folder;
    Logics engine;
    Logics_Initialize(&engine, nullptr);
    json_t* doc = jansson_loads(program.c_str(), 0, nullptr);
    LogicsApp* app = nullptr;
    if (LogicsApp_Initialize(&engine, nullptr, doc, nullptr, nullptr, &app) != 0) {
        state.SkipWithError("program not built");
        jansson_decref(doc);
        return;
    }
    double now = 1.0;
    LogicsApp_Work(app, now, -1); // the first Work computes at once
    int32_t before = LeakTracker_GetCounters()->totalAllocCalls;
    for (auto _ : state) {
        now += step;
        LogicsApp_Work(app, now, -1);
    }
    int32_t allocations = LeakTracker_GetCounters()->totalAllocCalls - before;
    void* out = nullptr;
    LogicsBlock_GetOutput(LogicsApp_GetBlock(app, kBlocks + 1), "DEC", "Output", &out);
    benchmark::DoNotOptimize(out);
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.counters["ns_per_block"] = benchmark::Counter((double)state.iterations() * kBlocks * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_pass"] = (double)allocations / (double)state.iterations();
    LogicsApp_Dispose(&app);
    jansson_decref(doc);
}

void BM_PIDRegulatorComputePass(benchmark::State& state)
{
    RunBlocks(state, Program(1003, "{}", "Temperature"), 1.0);
}

void BM_PIDRegulatorDampingPass(benchmark::State& state)
{
    RunBlocks(state, Program(1003, "{\"SampleTime\": 1e12}", "Temperature"), 0.01);
}

void BM_MathPass(benchmark::State& state)
{
    RunBlocks(state, Program(701, "{\"Type\": 0, \"Input2\": 1}", "Input1"), 0.01);
}

BENCHMARK(BM_PIDRegulatorComputePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PIDRegulatorDampingPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MathPass)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Every block load and every limit change is logged; the figures go to
    // the terminal.
    std::ofstream figures = Bench_FiguresStream();
    if (!figures.is_open())
        return 1;
    jansson_InitializeGlobal();
    StateMachineWorker_Initialize();
    RatioReporter reporter;
    Bench_RunTo(&argc, argv, reporter, figures);
    benchmark::Shutdown();
    // Rates are block passes per second: the ratio of times is the inverse.
    double math = reporter.rates["BM_MathPass"];
    char line[160];
    for (const char* name : {"BM_PIDRegulatorComputePass", "BM_PIDRegulatorDampingPass"}) {
        double rate = reporter.rates[name];
        snprintf(line, sizeof line, "%-30s %8.1f ns per pass, %8.1f ns per Math pass, ratio %.2f\n", name,
                 rate > 0 ? 1e9 / rate : 0.0, math > 0 ? 1e9 / math : 0.0, rate > 0 ? math / rate : 0.0);
        figures << line;
    }
    figures.flush();
    StateMachineWorker_Dispose();
    return 0;
}
