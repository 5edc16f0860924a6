// The Logics service's cost over the bare runtime: a program of a published
// DecimalInput (scope 3), 998 Math blocks (701, each multiplying the one
// before by 1) and a published DecimalOutput (scope 3), run as the "data" of
// a LOGIC device of the point database through the worker loop (one full
// pass over its tasks, the program's "LogicsApp" among them), against
// LogicsApp_Work of the same document without a device in the same run.
// Counters: ns per block per pass for both, allocations per pass (0
// expected); the ratio of the two is printed at the end (expect near 1).
#include "../tests/support/TempFolder.h"
#include "BenchRatio.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/LeakTracker.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsPortBlock.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int kBlocks = 1000;
constexpr const char* kDevice = "6c0f1d2e-0000-4000-8000-00000000b001";

std::string Program()
{
    std::string blocks;
    char text[320];
    for (int i = 1; i <= kBlocks; i++) {
        uint32_t type = i == 1 ? 4 : (i == kBlocks ? 5 : 701);
        const char* constant = i == 1            ? "{\"Scope\": 3, \"Name\": \"In\"}"
                               : i == kBlocks    ? "{\"Scope\": 3, \"Name\": \"Out\"}"
                                                 : "{\"Type\": 2, \"Input2\": 1}";
        snprintf(text, sizeof text, "%s{\"id\": %d, \"type\": %u, \"uuid\": \"00000000-0000-4000-8000-%012d\", \"constant\": %s",
                 i > 1 ? ", " : "", i, type, i, constant);
        blocks += text;
        if (i > 1) {
            snprintf(text, sizeof text, ", \"input\": [{\"type\": \"DEC\", \"name\": \"%s\", \"output\": \"%s\", \"block\": %d}]",
                     i == kBlocks ? "Value" : "Input1", i == 2 ? "Value" : "Output", i - 1);
            blocks += text;
        }
        blocks += "}";
    }
    return "{\"version\": 4, \"file\": {\"uuid\": \"6c0f1d2e-0000-4000-8000-00000000b0aa\", \"name\": \"Bench\", "
           "\"block\": [" + blocks + "]}}";
}

void Finish(benchmark::State& state, int32_t allocations)
{
    state.SetItemsProcessed(state.iterations() * kBlocks);
    state.counters["ns_per_block"] = benchmark::Counter((double)state.iterations() * kBlocks * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_pass"] = (double)allocations / (double)state.iterations();
}

void NoSleep(uint32_t) {}

// The program as a LOGIC device: one worker pass per iteration. The loop's
// throttle sleep is no work of the program and is left out.
void BM_LogicsServicePass(benchmark::State& state)
{
    TempFolder folder;
    StateMachineWorker_Initialize();
    StateMachineWorkerHooks hooks{};
    hooks.sleepMicroseconds = NoSleep;
    StateMachineWorker_SetHooks(&hooks);
    VirtualManager_Initialize();
    Logics* engine = nullptr;
    if (Logics_Initialize(LOGICS_ROOT_FOLDER, &engine) != 0) {
        state.SkipWithError("engine not started");
        return;
    }
    std::string text = std::string("{\"id\": \"") + kDevice + "\", \"name\": \"Bench\", \"model\": \"LOGIC\", \"data\": " +
                       Program() + "}";
    json_t* doc = jansson_loads(text.c_str(), 0, nullptr);
    VirtualDevice* device = nullptr;
    if (VirtualManager_CreateDevice(LOGICS_MODEL_NAME, doc, &device) != 0) {
        state.SkipWithError("device not created");
        return;
    }
    jansson_decref(doc);
    VirtualPoint* in = nullptr;
    VirtualDevice_GetPoint(device, "In", &in);
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetDouble(&value, 2.5, 1);
    ComValue_GetSize(&value);
    VirtualPoint_ReceivedValue(in, &value);
    // Into steady state: the value has gone through and been reported.
    for (int i = 0; i < 200; i++)
        StateMachineWorker_Work(nullptr);
    int32_t before = LeakTracker_GetCounters()->totalAllocCalls;
    for (auto _ : state) {
        for (int32_t i = g_StateMachineWorker.tasks.count; i > 0; i--)
            StateMachineWorker_Work(nullptr);
    }
    Finish(state, LeakTracker_GetCounters()->totalAllocCalls - before);
    VirtualPoint* out = nullptr;
    VirtualDevice_GetPoint(device, "Out", &out);
    if (out == nullptr || ComValue_ToDouble(&out->current) != 2.5)
        state.SkipWithError("\"Out\" did not follow \"In\"");
    Logics_Dispose(&engine);
    VirtualManager_Dispose();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetHooks(nullptr);
}

// The same document on a bare engine (no device, no points), its input fed
// through the input block's page-port slot.
void BM_RuntimeWork(benchmark::State& state)
{
    TempFolder folder;
    StateMachineWorker_Initialize();
    Logics engine{};
    Logics_Initialize(&engine, nullptr);
    json_t* doc = jansson_loads(Program().c_str(), 0, nullptr);
    LogicsApp* app = nullptr;
    if (LogicsApp_Initialize(&engine, nullptr, doc, nullptr, nullptr, &app) != 0) {
        state.SkipWithError("program not built");
        return;
    }
    double cell = 2.5;
    LogicsBlock* first = LogicsApp_GetBlock(app, 1);
    *(const double**)LogicsInputPort_PageSlot<LogicsPortDec>(first->object) = &cell;
    double now = 1.0;
    LogicsApp_Work(app, now, 1);
    int32_t before = LeakTracker_GetCounters()->totalAllocCalls;
    for (auto _ : state) {
        now += 0.01;
        LogicsApp_Work(app, now, -1);
    }
    Finish(state, LeakTracker_GetCounters()->totalAllocCalls - before);
    void* out = nullptr;
    LogicsBlock_GetOutput(LogicsApp_GetBlock(app, kBlocks), "DEC", "Value", &out);
    if (out == nullptr || *(double*)out != 2.5)
        state.SkipWithError("the output did not follow the input");
    LogicsApp_Dispose(&app);
    jansson_decref(doc);
    StateMachineWorker_Dispose();
}

BENCHMARK(BM_LogicsServicePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuntimeWork)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Every block load is logged; the figures go to the terminal.
    int saved = dup(STDOUT_FILENO);
    FILE* figuresFile = fdopen(saved, "w");
    std::ofstream figures("/proc/self/fd/" + std::to_string(saved));
    if (figuresFile == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    jansson_InitializeGlobal();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    reporter.SetOutputStream(&figures);
    reporter.SetErrorStream(&figures);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    figures.flush();
    double ours = reporter.counters["BM_LogicsServicePass/ns_per_block"];
    double reference = reporter.counters["BM_RuntimeWork/ns_per_block"];
    fprintf(figuresFile, "%-52s ours %12.2f  reference %12.2f %-8s ratio %.3f\n",
            "LOGIC device pass through the worker vs LogicsApp_Work", ours, reference, "ns/block",
            reference > 0 ? ours / reference : 0.0);
    fprintf(figuresFile, "allocations per pass: device %.3f, runtime %.3f\n",
            reporter.counters["BM_LogicsServicePass/allocs_per_pass"], reporter.counters["BM_RuntimeWork/allocs_per_pass"]);
    fclose(figuresFile);
    benchmark::Shutdown();
    return 0;
}
