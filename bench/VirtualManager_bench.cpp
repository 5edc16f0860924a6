// The point database at the unit's scale: 500 devices of 20 test-model
// points (10 outputs, 10 inputs), 5,000 output-to-input connections across
// devices, against plain std::unordered_map baselines in the same run:
//   - SetValue on every output plus the pass that pushes to every target,
//     vs the same copies through an unordered_map<std::string, ComValue*>;
//   - GetDeviceByID and VirtualManager_GetPoint vs unordered_map lookups of
//     the same texts, at 50 and 500 devices;
//   - loading all device files of 1,000 and 10,000 points, and the heap
//     bytes per point (mallinfo2 around a load);
//   - one idle pass, and one pass with the report queue full and every point
//     waiting for a place (no cloud link).
// Device saves are left out of the timed passes (file I/O with fsync). The
// log goes to /dev/null; the figures to the real standard output.
#include "../tests/support/TempFolder.h"
#include "../tests/support/VirtualTestModel.h"
#include "BenchSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComValue.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Builds a population of devices through the manager's own calls and times work on it beside hash
// maps holding the same texts. World creates the devices from JSON documents and can connect them
// in a ring, each device's outputs feeding the inputs of the next. Settle then clears pending work
// so that a timed pass holds only what its benchmark asks for. The manager is global state that
// World initialises and disposes, so only one World may exist at a time. main prepares the JSON
// library and the worker before any benchmark runs.
constexpr int kOutputs = 10;
constexpr int kInputs = 10;

// Gives distinct texts of 36 characters in UUID layout, which with the terminator fill the buffer
// of 37 exactly. Device 1 becomes 10000001-0000-4000-8000-000000001eef, as 7919 is 1eef in
// hexadecimal.
std::string DeviceId(int d)
{
    char text[37];
    snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", 0x10000000u + (unsigned)d, (unsigned)d * 7919u);
    return text;
}

std::string DeviceDocument(const std::string& id, int d)
{
    std::string points = "[";
    for (int i = 0; i < kOutputs; i++)
        points += std::string(i ? "," : "") + "{\"name\":\"O" + std::to_string(i) + "\",\"type\":3,\"direction\":1}";
    // Inputs carry no direction field, unlike the outputs above. Their comma is unconditional
    // because outputs come first, so the JSON is valid only while kOutputs is at least 1.
    for (int i = 0; i < kInputs; i++)
        points += ",{\"name\":\"I" + std::to_string(i) + "\",\"type\":3}";
    points += "]";
    return "{\"id\":\"" + id + "\",\"name\":\"Device " + std::to_string(d) + "\",\"model\":\"TEST\",\"data\":{\"points\":" +
           points + "}}";
}

struct World {
    // Declared first, so it exists before the manager starts and is destroyed last, after the
    // destructor's body has disposed of everything else.
    TempFolder folder;
    VirtualTestModel model;
    std::vector<std::string> ids;
    // Filled only when connect is true. The pointers are borrowed from the devices and end with
    // the manager.
    std::vector<VirtualPoint*> outputs;

    World(int devices, bool connect)
    {
        VirtualManager_Initialize();
        // The model is registered before the loop, which creates each device by that model name.
        model.Register("TEST");
        for (int d = 0; d < devices; d++) {
            ids.push_back(DeviceId(d));
            json_t* doc = jansson_loads(DeviceDocument(ids.back(), d).c_str(), 0, nullptr);
            VirtualManager_CreateDevice("TEST", doc, nullptr);
            // Drops this loop's own reference to the parsed document once the device has been
            // created from it.
            jansson_decref(doc);
        }
        // Connections need a second loop, because device d points at device d + 1, which would not
        // exist yet in the first. The last one wraps round: with 500 devices, 499 feeds 0. Each
        // input thus has exactly one source.
        for (int d = 0; connect && d < devices; d++) {
            VirtualDevice* device = nullptr;
            VirtualManager_GetDeviceByID(ids[d].c_str(), &device);
            for (int i = 0; i < kOutputs; i++) {
                VirtualPoint* out = nullptr;
                char name[8];
                char target[64];
                snprintf(name, sizeof name, "O%d", i);
                snprintf(target, sizeof target, "%s.I%d", ids[(d + 1) % devices].c_str(), i);
                VirtualDevice_GetPoint(device, name, &out);
                VirtualPoint_Connect(out, target);
                outputs.push_back(out);
            }
        }
    }
    // The manager goes first, while the model's records still exist; the records are freed after
    // it and the scheduler comes last.
    ~World()
    {
        VirtualManager_Dispose();
        model.model = nullptr;
        model.FreeRecords();
        Scheduler_Dispose();
    }
    // Every point reported, nothing to push, no save due.
    void Settle(uint64_t now)
    {
        for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next) {
            VirtualDevice* device = (VirtualDevice*)n->item;
            // Half the maximum lies far beyond the clock values used here, which start at
            // 10,000,000, and still leaves room to add an interval without wrapping.
            device->lastSave = UINT64_MAX / 2;
            for (LinkedListNode* p = device->points.head; p != nullptr; p = p->next) {
                VirtualPoint* point = (VirtualPoint*)p->item;
                point->lastReport = now;
                point->notify = 0;
                point->changed = 0;
            }
        }
    }
};

void BM_SetValueAndPush(benchmark::State& state)
{
    World world(500, true);
    uint64_t now = 10000000;
    world.Settle(now);
    uint32_t counter = 0;
    ComValue value;
    for (auto _ : state) {
        // A new number each round makes every SetValue a real change; repeating the old one could
        // leave nothing to push.
        counter++;
        ComValue_SetUInt32(&value, counter);
        for (VirtualPoint* out : world.outputs)
            VirtualPoint_SetValue(out, &value);
        // Time moves on by a full push interval, so the pass that follows finds the new values
        // due.
        now += VIRTUALPOINT_PUSH_MS;
        VirtualManager_Work(now);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)world.outputs.size());
}

void BM_SetValueAndPush_UnorderedMap(benchmark::State& state)
{
    // Sized once and never resized, so the pointers the map keeps into it stay valid.
    std::vector<ComValue> cells(5000);
    std::unordered_map<std::string, ComValue*> map;
    std::vector<std::string> targets;
    for (int d = 0; d < 500; d++)
        for (int i = 0; i < kOutputs; i++) {
            targets.push_back(DeviceId((d + 1) % 500) + ".I" + std::to_string(i));
            // Since C++17 the right side of an assignment is evaluated before the left, so
            // map.size() is the count before this insertion: the first target gets cell 0 and the
            // last one cell 4999.
            map[targets.back()] = &cells[map.size()];
        }
    std::vector<ComValue> sources(targets.size());
    uint32_t counter = 0;
    for (auto _ : state) {
        counter++;
        for (ComValue& s : sources)
            ComValue_SetUInt32(&s, counter);
        for (size_t i = 0; i < targets.size(); i++)
            *map.find(targets[i])->second = sources[i];
        // Makes the compiler treat the copied values as read, so the stores are not optimised
        // away.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)targets.size());
}

void BM_GetDeviceByID(benchmark::State& state)
{
    World world((int)state.range(0), false);
    VirtualDevice* device = nullptr;
    // One iteration looks up every device once, and the item count is scaled to match, so the
    // reported rate is per lookup at 50 devices as at 500.
    for (auto _ : state)
        for (const std::string& id : world.ids) {
            VirtualManager_GetDeviceByID(id.c_str(), &device);
            benchmark::DoNotOptimize(device);
        }
    state.SetItemsProcessed(state.iterations() * (int64_t)world.ids.size());
}

void BM_GetDeviceByID_UnorderedMap(benchmark::State& state)
{
    std::vector<std::string> ids;
    std::unordered_map<std::string, void*> map;
    for (int d = 0; d < state.range(0); d++) {
        ids.push_back(DeviceId(d));
        // The stored pointer only has to be something to return; it is never followed.
        map[ids.back()] = &ids;
    }
    for (auto _ : state)
        for (const std::string& id : ids)
            benchmark::DoNotOptimize(map.find(id)->second);
    state.SetItemsProcessed(state.iterations() * (int64_t)ids.size());
}

// Picks the sixth input of each device, the 16th of its 20 points in document order. Both GetPoint
// benchmarks use this function, so they search for identical texts.
std::vector<std::string> Addresses(const std::vector<std::string>& ids)
{
    std::vector<std::string> addresses;
    for (const std::string& id : ids)
        addresses.push_back(id + ".I5");
    return addresses;
}

void BM_GetPoint(benchmark::State& state)
{
    World world((int)state.range(0), false);
    std::vector<std::string> addresses = Addresses(world.ids);
    VirtualPoint* point = nullptr;
    for (auto _ : state)
        for (const std::string& a : addresses) {
            VirtualManager_GetPoint(a.c_str(), &point);
            benchmark::DoNotOptimize(point);
        }
    state.SetItemsProcessed(state.iterations() * (int64_t)addresses.size());
}

void BM_GetPoint_UnorderedMap(benchmark::State& state)
{
    std::vector<std::string> ids;
    for (int d = 0; d < state.range(0); d++)
        ids.push_back(DeviceId(d));
    std::vector<std::string> addresses = Addresses(ids);
    std::unordered_map<std::string, void*> map;
    for (const std::string& a : addresses)
        map[a] = &ids;
    for (auto _ : state)
        for (const std::string& a : addresses)
            benchmark::DoNotOptimize(map.find(a)->second);
    state.SetItemsProcessed(state.iterations() * (int64_t)addresses.size());
}

// range(0) devices of 20 points: 50 -> 1,000 points, 500 -> 10,000.
void BM_LoadDevices(benchmark::State& state)
{
    World world((int)state.range(0), false);
    double bytesPerPoint = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // With the clock paused, the model is taken out and registered afresh, so each timed load
        // starts from a new registration and not from the result of the load before.
        world.model.Unregister();
        world.model.Register("TEST");
        // Takes the model out of the scheduler, so the load that is measured is the direct call
        // below.
        Scheduler_Remove(world.model.model);
        // Read after the registration, so the difference covers the load alone.
        struct mallinfo2 before = mallinfo2();
        state.ResumeTiming();
        VirtualManager_LoadDevices(world.model.model);
        state.PauseTiming();
        struct mallinfo2 after = mallinfo2();
        // Bytes in use after less those before, over the number of points: growth of 400,000 bytes
        // with 50 devices is 400 per point. The value of the last round is the one reported. The
        // 20 stands for kOutputs + kInputs and must change with them.
        bytesPerPoint = (double)(after.uordblks - before.uordblks) / (double)(state.range(0) * 20);
        state.ResumeTiming();
    }
    state.counters["points"] = (double)(state.range(0) * 20);
    state.counters["heap_bytes_per_point"] = bytesPerPoint;
    state.SetItemsProcessed(state.iterations() * state.range(0) * 20);
}

void BM_IdlePass(benchmark::State& state)
{
    World world(500, true);
    uint64_t now = 10000000;
    world.Settle(now);
    for (auto _ : state)
        VirtualManager_Work(++now);
    // An inverted rate turns passes into time per pass, and the factor 1e-6 makes it microseconds:
    // 2,000 passes in 0.5 s give 0.004, inverted 250.
    state.counters["us_per_pass"] =
        benchmark::Counter((double)state.iterations() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PassQueueFullEveryPointWaiting(benchmark::State& state)
{
    World world(500, true);
    uint64_t now = 10000000;
    world.Settle(now);
    // Undoes part of Settle: all 10,000 points now ask to be reported and have a last report time
    // of 0.
    for (LinkedListNode* n = g_VirtualManager->devices.head; n != nullptr; n = n->next)
        for (LinkedListNode* p = ((VirtualDevice*)n->item)->points.head; p != nullptr; p = p->next) {
            ((VirtualPoint*)p->item)->notify = 1;
            ((VirtualPoint*)p->item)->lastReport = 0;
        }
    // This first pass is left untimed, so the loop measures only passes that meet a queue already
    // filled.
    VirtualManager_Work(++now); // fills the queue: no cloud link drains it
    for (auto _ : state)
        VirtualManager_Work(++now);
    // Reported beside the time so that a reader can check how many entries the queue really held.
    state.counters["queued"] = g_VirtualManager->count;
    state.counters["us_per_pass"] =
        benchmark::Counter((double)state.iterations() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SetValueAndPush)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetValueAndPush_UnorderedMap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetDeviceByID)->Arg(50)->Arg(500);
BENCHMARK(BM_GetDeviceByID_UnorderedMap)->Arg(50)->Arg(500);
BENCHMARK(BM_GetPoint)->Arg(50)->Arg(500);
BENCHMARK(BM_GetPoint_UnorderedMap)->Arg(50)->Arg(500);
BENCHMARK(BM_LoadDevices)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassQueueFullEveryPointWaiting)->Unit(benchmark::kMicrosecond);

} // namespace

// The stream for the figures is opened before anything else is set up, so a failure there can
// return at once with nothing to undo. The worker is disposed only after the last benchmark has
// finished.
int main(int argc, char** argv)
{
    // The point database logs every step; the figures go to the terminal.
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
