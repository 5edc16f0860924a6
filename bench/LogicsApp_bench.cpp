// The logic engine's cost per block: a generated program of 1000 add
// blocks (the test block type shaped like a real one), each reading the
// previous block's output, run as one cycle of its application, against the
// same arithmetic hand-coded in C++ (a loop over 1000 records through
// pointers) in the same run. Counters: ns per block per pass and the
// allocations per pass (Work allocates nothing: 0 expected). The same chain
// of real Math blocks (type 701, add) shows a block type of the library at
// the same cost.
#include "../tests/support/LogicsTestBlocks.h"
#include "../tests/support/TempFolder.h"
#include "BenchSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/LeakTracker.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBlocks = 1000;

// A chain of kBlocks blocks of a type, each adding 1 to the previous one's output.
std::string Program(uint32_t type, const char* constant, const char* input, const char* output)
{
    std::string blocks;
    char text[256];
    for (int i = 1; i <= kBlocks; i++) {
        snprintf(text, sizeof text, "%s{\"id\": %d, \"type\": %u, \"uuid\": \"00000000-0000-4000-8000-%012d\", \"constant\": %s",
                 i > 1 ? ", " : "", i, type, i, constant);
        blocks += text;
        if (i > 1) {
            snprintf(text, sizeof text, ", \"input\": [{\"type\": \"DEC\", \"name\": \"%s\", \"output\": \"%s\", \"block\": %d}]",
                     input, output, i - 1);
            blocks += text;
        }
        blocks += "}";
    }
    return "{\"version\": 4, \"file\": {\"name\": \"Bench\", \"block\": [" + blocks + "]}}";
}

void RunChain(benchmark::State& state, const std::string& program, const char* output)
{
    TempFolder folder;
    Logics engine;
    Logics_Initialize(&engine, nullptr);
    LogicsTestBlocks_Register();
    json_t* doc = jansson_loads(program.c_str(), 0, nullptr);
    LogicsApp* app = nullptr;
    if (LogicsApp_Initialize(&engine, nullptr, doc, nullptr, nullptr, &app) != 0) {
        state.SkipWithError("program not built");
        return;
    }
    double now = 1.0;
    int32_t before = LeakTracker_GetCounters()->totalAllocCalls;
    for (auto _ : state) {
        now += 0.01;
        LogicsApp_Work(app, now, -1);
    }
    int32_t allocations = LeakTracker_GetCounters()->totalAllocCalls - before;
    void* out = nullptr;
    LogicsBlock_GetOutput(LogicsApp_GetBlock(app, kBlocks), "DEC", output, &out);
    benchmark::DoNotOptimize(out);
    state.counters["ns_per_block"] = benchmark::Counter((double)state.iterations() * kBlocks * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_pass"] = (double)allocations / (double)state.iterations();
    LogicsApp_Dispose(&app);
    jansson_decref(doc);
    LogicsRegistry_ClearOverrides();
}

void BM_LogicsAppPass(benchmark::State& state)
{
    RunChain(state, Program(LOGICS_TEST_ADD, "{\"B\": 1}", "A", "Out"), "Out");
}

void BM_LogicsAppMathPass(benchmark::State& state)
{
    RunChain(state, Program(701, "{\"Type\": 0, \"Input2\": 1}", "Input1", "Output"), "Output");
}

struct Record {
    const double* a;
    double b;
    double out;
};

void BM_HandCodedLoop(benchmark::State& state)
{
    std::vector<Record> records(kBlocks);
    double zero = 0;
    for (int i = 0; i < kBlocks; i++)
        records[i] = Record{i > 0 ? &records[i - 1].out : &zero, 1.0, 0.0};
    std::vector<Record*> order;
    for (Record& r : records)
        order.push_back(&r);
    for (auto _ : state) {
        for (Record* r : order)
            r->out = (r->a != nullptr ? *r->a : 0.0) + r->b;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(records.back().out);
    state.counters["ns_per_block"] = benchmark::Counter((double)state.iterations() * kBlocks * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_LogicsAppPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogicsAppMathPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandCodedLoop)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Every block load is logged; the figures go to the terminal.
    std::ofstream figures = Bench_FiguresStream();
    if (!figures.is_open())
        return 1;
    jansson_InitializeGlobal();
    StateMachineWorker_Initialize();
    benchmark::ConsoleReporter reporter;
    Bench_RunTo(&argc, argv, reporter, figures);
    benchmark::Shutdown();
    StateMachineWorker_Dispose();
    return 0;
}
