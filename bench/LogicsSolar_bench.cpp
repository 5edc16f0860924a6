// The cost of the shaping and sun blocks against the arithmetic block:
// chains of 1000 blocks of one type, each run as one cycle of its
// application, and one sunTime call alone. Counters: ns per block (or per
// call) and the allocations per pass (Work allocates nothing: 0 expected);
// printed after the runs as ratios to the Math (701) block's pass.
//   AnalogFilter (714): every pass, without a pulse (no storage write).
//   Solar (609): a pulse pass (its divider runs it on pulses only).
#include "../tests/support/TempFolder.h"
#include "BenchSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/LeakTracker.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "logics/support/solar.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

constexpr int kBlocks = 1000;

// A constant (id 1) and kBlocks blocks of a type; input: the name of the DEC
// input wired to the previous block's output (or to the constant), NULL none.
std::string Program(uint32_t type, const char* constant, const char* input, const char* output)
{
    std::string blocks = "{\"id\": 1, \"type\": 708, \"uuid\": \"00000000-0000-4000-8000-000000000001\", "
                         "\"constant\": {\"Value\": \"21.5\"}}";
    char text[256];
    for (int i = 2; i <= kBlocks + 1; i++) {
        snprintf(text, sizeof text, ", {\"id\": %d, \"type\": %u, \"uuid\": \"00000000-0000-4000-8000-%012d\", \"constant\": %s",
                 i, type, i, constant);
        blocks += text;
        if (input != nullptr) {
            snprintf(text, sizeof text, ", \"input\": [{\"type\": \"DEC\", \"name\": \"%s\", \"output\": \"%s\", \"block\": %d}]",
                     input, i == 2 ? "Decimal" : output, i - 1);
            blocks += text;
        }
        blocks += "}";
    }
    return "{\"version\": 4, \"file\": {\"name\": \"Bench\", \"block\": [" + blocks + "]}}";
}

void RunChain(benchmark::State& state, const std::string& program, bool pulses)
{
    TempFolder folder;
    Logics engine;
    Logics_Initialize(&engine, nullptr);
    json_t* doc = jansson_loads(program.c_str(), 0, nullptr);
    LogicsApp* app = nullptr;
    if (LogicsApp_Initialize(&engine, nullptr, doc, nullptr, nullptr, &app) != 0 || app->blocks.count != kBlocks + 1) {
        state.SkipWithError("program not built");
        jansson_decref(doc);
        return;
    }
    double now = 1.0;
    int pulse = 0;
    LogicsApp_Work(app, now, pulses ? ++pulse : -1); // first passes set up their state
    LogicsApp_Work(app, now += 0.01, pulses ? ++pulse : -1);
    int32_t before = LeakTracker_GetCounters()->totalAllocCalls;
    for (auto _ : state) {
        now += 0.01;
        LogicsApp_Work(app, now, pulses ? ++pulse : -1);
    }
    int32_t allocations = LeakTracker_GetCounters()->totalAllocCalls - before;
    state.counters["ns_per_block"] = benchmark::Counter((double)state.iterations() * kBlocks * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_pass"] = (double)allocations / (double)state.iterations();
    LogicsApp_Dispose(&app);
    jansson_decref(doc);
}

void BM_MathPass(benchmark::State& state)
{
    RunChain(state, Program(701, "{\"Type\": 0, \"Input2\": 1}", "Input1", "Output"), false);
}

void BM_AnalogFilterPass(benchmark::State& state)
{
    RunChain(state, Program(714, "{\"StartupTime\": 0, \"Level\": 2, \"Threshold\": 1, \"Aggression\": 3}", "Input", "Output"),
             false);
}

void BM_SolarPulsePass(benchmark::State& state)
{
    RunChain(state, Program(609, "{\"Latitude\": 59.33, \"Longitude\": 18.07, \"IsNightOffset\": 600}", nullptr, nullptr),
             true);
}

void BM_sunTime(benchmark::State& state)
{
    int day = 0;
    int32_t before = LeakTracker_GetCounters()->totalAllocCalls;
    for (auto _ : state) {
        int h, m, s;
        day = day % 28 + 1;
        benchmark::DoNotOptimize(sunTime(2024, 6, day, 59.33, 18.07, day & 1, &h, &m, &s));
        benchmark::DoNotOptimize(h + m + s);
    }
    int32_t allocations = LeakTracker_GetCounters()->totalAllocCalls - before;
    state.counters["ns_per_block"] = benchmark::Counter((double)state.iterations() * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_pass"] = (double)allocations / (double)state.iterations();
}

BENCHMARK(BM_MathPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalogFilterPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolarPulsePass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sunTime)->Unit(benchmark::kNanosecond);

// Keeps each run's ns per block beside the console output.
class NsReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            auto c = r.counters.find("ns_per_block");
            if (c != r.counters.end())
                ns[r.run_name.function_name] = c->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Every block load is logged; the figures go to the terminal.
    std::ofstream figures = Bench_FiguresStream();
    if (!figures.is_open())
        return 1;
    // The sun module converts dates through mktime: one fixed zone.
    setenv("TZ", "UTC0", 1);
    tzset();
    jansson_InitializeGlobal();
    StateMachineWorker_Initialize();
    NsReporter reporter;
    Bench_RunTo(&argc, argv, reporter, figures);
    double math = reporter.ns["BM_MathPass"];
    for (const char* name : {"BM_AnalogFilterPass", "BM_SolarPulsePass", "BM_sunTime"}) {
        char line[160];
        snprintf(line, sizeof line, "%-24s %12.1f ns, ratio to a Math block pass (%.1f ns) %.2f\n", name,
                 reporter.ns[name], math, math > 0 ? reporter.ns[name] / math : 0.0);
        figures << line;
    }
    benchmark::Shutdown();
    StateMachineWorker_Dispose();
    return 0;
}
