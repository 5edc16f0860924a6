// The hardware I/O blocks' cost per Work, as their application runs them,
// against a hand-coded read of the same received value through a pointer
// kept from the start (what a block could do if the link never freed a
// peripheral). Each block fetches its peripheral again by id every Work, so
// the runs list 1 and 120 peripherals with the block's own at the end of the
// list. Counters: ns per Work, allocations per pass (0 expected); the ratios
// to the reference are printed at the end.
#include "../tests/support/TempFolder.h"
#include "BenchRatio.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "foundation/FileEEPROM.h"
#include "foundation/LeakTracker.h"
#include "hardware/HWFS.h"
#include "hardware/Hardware.h"
#include "hardware/HardwareMemory.h"
#include "hardware/Peripheral.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "virtual/VirtualManager.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

struct Kind {
    uint32_t blockType;
    uint8_t type, channel, direction;
    const char* name;
    const char* constants;
};

constexpr Kind kKinds[] = {
    {101, PeripheralType_DigitalInput, 1, PeripheralDirection_Input, "DI1", R"({"Channel": 1})"},
    {102, PeripheralType_AnalogInput, 1, PeripheralDirection_Input, "AI1", R"({"Channel": 1, "SensorType": 3})"},
    {103, PeripheralType_DigitalOutput, 1, PeripheralDirection_Output, "DO1", R"({"Channel": 1})"},
    {104, PeripheralType_AnalogOutput, 1, PeripheralDirection_Output, "AO1", R"({"Channel": 1})"},
    {105, PeripheralType_RGB, 1, PeripheralDirection_Output, "INT/Logo", R"({"Channel": 0, "Color_LED1": "#FF8000"})"},
    {106, PeripheralType_Bool, 0, PeripheralDirection_Output, "INT/A5V_OUT_ENABLE", "{}"},
};

// A Master without a carrier whose list holds count peripherals, the kind's
// own last; it is the one returned.
struct Board {
    TempFolder folder;
    FileEEPROM store{};
    HardwareMemory memory{};
    HWFS fs{};
    Peripheral* own = nullptr;

    Board(const Kind& kind, uint16_t count)
    {
        jansson_InitializeGlobal();
        StateMachineWorker_Initialize();
        VirtualManager_Initialize();
        uint8_t mac[6] = {0x02, 0x00, 0x00, 0x0b, 0x0e, 0x0c};
        VornCore_MakeIdentity(mac, &g_VornCore.id, g_VornCore.idText);
        FileEEPROM_Initialize(&store, "hardware.dat");
        HardwareMemory_Initialize(&memory, &store, 65536, _FileEEPROM_Read, _FileEEPROM_Write);
        HWFS_Initialize(&fs, &memory);
        Hardware_InitializeGlobal(HardwareRole_Master, nullptr, &fs);
        g_Hardware->settings.peripheralCount = count;
        Hardware_ConfigurePeripherals(g_Hardware);
        int i = 0;
        for (LinkedListNode* n = g_Hardware->peripherals.head; n != nullptr; n = n->next, i++) {
            Peripheral* p = (Peripheral*)n->item;
            char name[16];
            snprintf(name, sizeof name, "Pad%d", i);
            if (n->next == nullptr) {
                Peripheral_Setup(p, kind.channel, kind.type, kind.direction, kind.name);
                own = p;
            } else {
                Peripheral_Setup(p, (uint8_t)(100 + i % 100), PeripheralType_Float, PeripheralDirection_Input, name);
            }
        }
        // What the board last sent: the reading, or the output's feedback.
        ComValue v;
        ComValue_Clear(&v);
        if (kind.type == PeripheralType_AnalogInput || kind.type == PeripheralType_AnalogOutput)
            ComValue_SetFloat(&v, 1097.35f, 1);
        else
            ComValue_SetBool(&v, 1);
        own->received = v;
    }
    ~Board()
    {
        Hardware_DisposeGlobal();
        HWFS_Dispose(&fs);
        FileEEPROM_Dispose(&store);
        VirtualManager_Dispose();
        StateMachineWorker_Dispose();
    }
};

void BM_Block(benchmark::State& state)
{
    const Kind& kind = kKinds[state.range(0)];
    Board board(kind, (uint16_t)state.range(1));
    Logics engine;
    Logics_Initialize(&engine, nullptr);
    std::string program = "{\"version\": 4, \"file\": {\"name\": \"Bench\", \"block\": [{\"id\": 1, \"type\": " +
                          std::to_string(kind.blockType) +
                          ", \"uuid\": \"00000000-0000-4000-8000-000000000001\", \"constant\": " + kind.constants +
                          "}]}}";
    json_t* doc = jansson_loads(program.c_str(), 0, nullptr);
    LogicsApp* app = nullptr;
    if (doc == nullptr || LogicsApp_Initialize(&engine, nullptr, doc, nullptr, nullptr, &app) != 0) {
        state.SkipWithError("program not built");
        jansson_decref(doc);
        return;
    }
    double now = 1.0;
    LogicsApp_Work(app, now, -1); // finds and owns the peripheral
    if (board.own->owner == nullptr)
        state.SkipWithError("the block did not take its peripheral");
    int32_t before = LeakTracker_GetCounters()->totalAllocCalls;
    for (auto _ : state) {
        now += 0.1;
        LogicsApp_Work(app, now, -1);
    }
    int32_t allocations = LeakTracker_GetCounters()->totalAllocCalls - before;
    state.SetItemsProcessed(state.iterations());
    state.counters["ns_per_work"] =
        benchmark::Counter((double)state.iterations() * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_pass"] = (double)allocations / (double)state.iterations();
    LogicsApp_Dispose(&app);
    jansson_decref(doc);
}

// The same received value read through a pointer kept from the start.
void BM_KeptPointerRead(benchmark::State& state)
{
    const Kind& kind = kKinds[state.range(0)];
    Board board(kind, (uint16_t)state.range(1));
    Peripheral* volatile kept = board.own;
    double sum = 0;
    for (auto _ : state) {
        Peripheral* p = kept;
        sum += p->received.type == ComValue_Type_FLOAT ? (double)p->received.data.f32 : (double)p->received.data.boolean;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}

void Args(benchmark::internal::Benchmark* b)
{
    for (int k = 0; k < 6; k++)
        for (int n : {1, 120})
            b->Args({k, n});
}

BENCHMARK(BM_Block)->Apply(Args);
BENCHMARK(BM_KeptPointerRead)->Args({1, 1});

void Ratios(RatioReporter& r)
{
    const double reference = r.rates["BM_KeptPointerRead"];
    for (int k = 0; k < 6; k++) {
        for (int n : {1, 120}) {
            std::string key = "BM_Block/" + std::to_string(k) + "/" + std::to_string(n);
            char what[96];
            snprintf(what, sizeof what, "%s Work, %d peripherals, vs kept-pointer read", kKinds[k].name, n);
            PrintRatio(what, r.rates[key], reference, "/s");
            printf("%-52s allocations per pass %.3f\n", "", r.counters[key + "/allocs_per_pass"]);
        }
    }
}

} // namespace

VORN_BENCH_MAIN_WITH_RATIOS(Ratios)
