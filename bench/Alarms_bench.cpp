// The alarm manager at the unit's scale: the point database of 500 devices
// of 20 test-model points (10,000 points) and 1,000 definitions of 10 leaves
// over them (OR of comparisons that never hold, so every leaf is read). One
// Alarms_TaskFunc pass with every definition due, against a loop that only
// looks up and reads the same 10,000 points in the same run. The closing
// lines give the ratio, the allocations per pass and the file writes per
// idle pass (both must be 0). The log goes to /dev/null, the figures to
// standard error.
#include "../tests/support/TempFolder.h"
#include "../tests/support/VirtualTestModel.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/File.h"
#include "foundation/LeakTracker.h"
#include "services/Alarms.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kDevices = 500;
constexpr int kPointsPerDevice = 20;
constexpr int kDefinitions = 1000;
constexpr int kLeaves = 10;

// CountWrites raises this only once main has installed it as the fault hook, which is after World
// is built, so the writes made during set-up are not in it.
long g_writes = 0;
// Simulated time handed to Alarms_TaskFunc. It is global because the library may call a benchmark
// function several times, and the time must go on rising from one call to the next.
uint64_t g_now = 1000000;
std::vector<std::string> g_addresses; // the leaves' points, in leaf order

int CountWrites(FileFault point, const char*)
{
    if (point == FILE_FAULT_OPEN_WRITE)
        g_writes++;
    return 0;
}

std::string DeviceId(int d)
{
    // 36 characters and the terminator. Device 1 gives 10000001-0000-4000-8000-000000001eef, as
    // 7919 is 1eef in hexadecimal; both varying parts depend on d alone, so an address can be
    // rebuilt from the device number.
    char text[37];
    snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", 0x10000000u + (unsigned)d, (unsigned)d * 7919u);
    return text;
}

std::string PointName(int i)
{
    char text[8];
    // Indexes 0 to 9 become O0 to O9 and 10 to 19 become I0 to I9, so 13 gives I3. The split at 10
    // must match the one that chooses the direction in World.
    snprintf(text, sizeof text, "%c%d", i < 10 ? 'O' : 'I', i % 10);
    return text;
}

struct World {
    TempFolder folder;
    VirtualTestModel model;

    World()
    {
        StateMachineWorker_Initialize();
        VirtualManager_Initialize();
        // The model has to be known before the loop below creates devices that name it.
        model.Register("TEST");
        for (int d = 0; d < kDevices; d++) {
            std::string points = "[";
            for (int i = 0; i < kPointsPerDevice; i++) {
                if (i > 0)
                    points += ",";
                points += "{\"name\":\"";
                points += PointName(i);
                points += i < 10 ? "\",\"type\":3,\"direction\":1}" : "\",\"type\":3,\"direction\":0}";
            }
            points += "]";
            std::string doc = "{\"id\":\"" + DeviceId(d) + "\",\"name\":\"Device " + std::to_string(d) +
                              "\",\"model\":\"TEST\",\"data\":{\"points\":" + points + "}}";
            json_t* j = jansson_loads(doc.c_str(), 0, nullptr);
            VirtualManager_CreateDevice("TEST", j, nullptr);
            jansson_decref(j);
        }
        Alarms_Initialize();
        for (int k = 0; k < kDefinitions; k++) {
            std::string leaves;
            for (int l = 0; l < kLeaves; l++) {
                // Spreads the leaves so that each of the 10,000 points is used exactly once: 997
                // ends in 7, so the ten leaves of a definition get ten different last digits, and
                // k * 10 runs through every point with that digit. For k = 1 and l = 2, 10 + 1994
                // = 2004, which is device 100, point O4. Changing the constants can break this
                // even coverage.
                int p = (k * kLeaves + l * 997) % (kDevices * kPointsPerDevice);
                std::string address = DeviceId(p / kPointsPerDevice) + "." + PointName(p % kPointsPerDevice);
                // Kept in the order the leaves are made, so the reference loop visits the same
                // points in the same order.
                g_addresses.push_back(address);
                if (l > 0)
                    leaves += ",";
                leaves += "{\"point\":\"";
                leaves += address;
                leaves += "\",\"operator\":\">\",\"value\":\"UI32(1000000)\"}";
            }
            // The interval of 100 is what BM_AlarmsPassAllDue adds to g_now before each pass;
            // change the two together, or some passes will find nothing due.
            std::string def = "{\"id\":\"d" + std::to_string(k) +
                              "\",\"eval_interval\":100,\"conditions\":{\"logic\":\"OR\",\"conditions\":[" + leaves + "]}}";
            json_t* j = jansson_loads(def.c_str(), 0, nullptr);
            Alarms_CreateDefinition(j);
            jansson_decref(j);
        }
        // The first pass arms every definition's evaluation time.
        Alarms_TaskFunc(g_Alarms->task, g_now);
    }
    // Takes things down in the reverse order of the constructor: the alarms before the points they
    // refer to, and the model's records only after the devices. The folder member outlives this
    // body.
    ~World()
    {
        Alarms_Dispose();
        VirtualManager_Dispose();
        model.FreeRecords();
        StateMachineWorker_Dispose();
    }
};

World* g_world = nullptr;

void BM_AlarmsPassAllDue(benchmark::State& state)
{
    long writes = g_writes;
    // Both baselines are taken anew on each call, so earlier calls and the set-up stay out of the
    // averages.
    int32_t allocs = LeakTracker_GetCounters()->totalAllocCalls;
    for (auto _ : state) {
        g_now += 100;
        Alarms_TaskFunc(g_Alarms->task, g_now);
    }
    state.counters["allocations_per_pass"] =
        (double)(LeakTracker_GetCounters()->totalAllocCalls - allocs) / (double)state.iterations();
    state.counters["writes_per_pass"] = (double)(g_writes - writes) / (double)state.iterations();
}

void BM_LookUpAndReadThePoints(benchmark::State& state)
{
    for (auto _ : state) {
        uint32_t sum = 0;
        for (const std::string& address : g_addresses) {
            VirtualPoint* p = nullptr;
            // An address that is not found is skipped and adds nothing to the sum.
            if (VirtualManager_GetPoint(address.c_str(), &p) == 0 && p != nullptr) {
                ComValue v = p->current;
                sum += v.data.ui32;
            }
        }
        // Keeps the compiler from dropping the reads, whose sum nobody uses; a wrapping sum does
        // no harm.
        benchmark::DoNotOptimize(sum);
    }
}

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) {
                // A later run of the same function replaces the earlier figure. Counters are
                // stored by bare name, so two benchmarks must not use the same counter name.
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
                for (const auto& [name, counter] : run.counters)
                    counters[name] = counter.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> counters;
};

} // namespace

// The unit also sets what GetAdjustedRealTime returns, and main prints that number as "us".
BENCHMARK(BM_AlarmsPassAllDue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookUpAndReadThePoints)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // Must come before World is built, since creating the devices and definitions already logs.
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    g_world = new World();
    File_SetFaultHook(CountWrites);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark left out by a command line filter has no entry and reads as 0, which the ratio
    // below guards against.
    double pass = reporter.times["BM_AlarmsPassAllDue"];
    double reads = reporter.times["BM_LookUpAndReadThePoints"];
    fprintf(stderr, "Alarms_TaskFunc pass, all due: %.1f us; look up and read the same points: %.1f us; ratio %.2f\n",
            pass, reads, reads > 0 ? pass / reads : 0.0);
    fprintf(stderr, "per pass: %.0f allocations, %.0f file writes\n", reporter.counters["allocations_per_pass"],
            reporter.counters["writes_per_pass"]);
    File_SetFaultHook(nullptr);
    delete g_world;
    benchmark::Shutdown();
    return 0;
}
