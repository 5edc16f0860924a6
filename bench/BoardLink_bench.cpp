// The I/O board link's latency over a pseudo-terminal, both ends in one
// loop without sleeping: a simulator input until the point of the device
// "IO" shows it, and a point set until the simulator's output takes it, in
// loop passes (one pass: the Master's link and stack, the board's, the
// point database) and in time. The reference, in the same run over the same
// kind of pty, is a bare wComLink frame there and back. The program runs
// about one pass every 10 ms, so passes x 10 ms is the latency a unit sees.
#include "BenchRatio.h"
#include "BenchBoardUnit.h"
#include "BenchSupport.h"
#include "BoardSimEngine.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "devices/Serial.h"
#include "foundation/SystemTime.h"
#include "hardware/HWFS.h"
#include "hardware/Hardware.h"
#include "hardware/HardwareMemory.h"
#include "hardware/Peripheral.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"
#include "wcom/wComLink.h"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

int SerialOpen(void* c) { return Serial_Open((Serial*)c) == 0 ? 0 : 1; }
int SerialRead(void* c, uint8_t* b, uint32_t n) { return Serial_Read((Serial*)c, b, n); }
int SerialWrite(void* c, const uint8_t* b, uint32_t n) { return Serial_Write((Serial*)c, b, n); }
void SerialClose(void* c) { Serial_Close((Serial*)c); }

void Prepare()
{
    static char folder[] = "/tmp/vorn-boardlink-bench-XXXXXX";
    const uint8_t mac[6] = {0x02, 0, 0, 0x0b, 0x0e, 0x0c};
    Bench_PrepareBoardUnit(folder, mac);
}

// The Master on the pty's slave (a Serial port, as the App opens it) and
// the simulator's engine on its master end, synchronised. The set-up and
// the synchronisation log every step (under BenchQuiet); the measured loops
// log nothing.
struct Link {
    BenchPty pty;
    Serial serial{};
    FileEEPROM store{};
    HardwareMemory memory{};
    HWFS fs{};
    wComLink link{};
    BoardSimEngine board{"bench-board.dat"};
    uint64_t passes = 0;

    Link()
    {
        BenchQuiet quiet;
        Prepare();
        remove("bench-board.dat");
        remove("hardware.dat");
        Serial_Initialize(&serial, pty.slave.c_str(), 115200, 'n', 8, 1);
        board.Start(&pty.master, Bench_FdRead, Bench_FdWrite);
        FileEEPROM_Initialize(&store, "hardware.dat");
        HardwareMemory_Initialize(&memory, &store, 32768, _FileEEPROM_Read, _FileEEPROM_Write);
        HWFS_Initialize(&fs, &memory);
        wComLink_Initialize(&link, &serial, SerialOpen, SerialRead, SerialWrite, SerialClose);
        Hardware_InitializeGlobal(HardwareRole_Master, &link, &fs);
        for (int i = 0; i < 2000000 && !Synced(); i++)
            Pass();
    }
    ~Link()
    {
        BenchQuiet quiet;
        Hardware_DisposeGlobal();
        HWFS_Dispose(&fs);
        FileEEPROM_Dispose(&store);
        board.Stop();
        Serial_Dispose(&serial);
    }
    void Pass()
    {
        uint64_t now = SystemMonotonicMS(nullptr);
        wComLink_Work(&link, now);
        Hardware_Work(g_Hardware, now);
        board.Work(now);
        VirtualManager_Work(now);
        passes++;
    }
    bool Synced()
    {
        if (g_Hardware == nullptr || !g_Hardware->synced || !board.AllSynced() || g_Hardware->peripherals.count == 0)
            return false;
        for (LinkedListNode* n = g_Hardware->peripherals.head; n != nullptr; n = n->next)
            if (((Peripheral*)n->item)->syncState != PeripheralSync_Done)
                return false;
        return true;
    }
    VirtualPoint* Point(const char* name)
    {
        VirtualDevice* d = nullptr;
        VirtualPoint* p = nullptr;
        if (VirtualManager_GetDeviceByID(g_VornCore.idText, &d) != 0 || VirtualDevice_GetPoint(d, name, &p) != 0)
            return nullptr;
        return p;
    }
};

ComValue Bool(int b)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetBool(&v, b);
    return v;
}

void BM_InputToPoint(benchmark::State& state)
{
    Link l;
    Peripheral* di = l.board.ByName("DI1");
    VirtualPoint* point = l.Point("DI1");
    if (di == nullptr || point == nullptr) {
        state.SkipWithError("not synchronised");
        return;
    }
    int b = 0;
    uint64_t start = l.passes;
    for (auto _ : state) {
        b ^= 1;
        l.board.SetInput(di->id, Bool(b));
        while (!(point->current.type == ComValue_Type_BOOL && point->current.data.boolean == b))
            l.Pass();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["passes"] = benchmark::Counter((double)(l.passes - start) / (double)state.iterations());
}

void BM_PointToOutput(benchmark::State& state)
{
    Link l;
    Peripheral* out = l.board.ByName("DO1");
    VirtualPoint* point = l.Point("DO1");
    if (out == nullptr || point == nullptr) {
        state.SkipWithError("not synchronised");
        return;
    }
    int b = 0;
    uint64_t start = l.passes;
    for (auto _ : state) {
        b ^= 1;
        ComValue v = Bool(b);
        VirtualPoint_ReceivedValue(point, &v);
        while (!(out->value.type == ComValue_Type_BOOL && out->value.data.boolean == b))
            l.Pass();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["passes"] = benchmark::Counter((double)(l.passes - start) / (double)state.iterations());
}

// Two bare links: A sends one frame of the value message's size, B sends it back.
struct Echo {
    wComLink* self;
    int armed = 0;      // a frame to send
    int received = 0;
    static int Next(void* c, ComMessage* m, uint64_t)
    {
        Echo* e = (Echo*)c;
        if (!e->armed)
            return 0;
        e->armed = 0;
        uint8_t body[24] = {1, 0x3F, 0, 0, 0, 0, 2, 0, 9, 1};
        Buffer_AddBuffer(&m->body, body, sizeof body);
        return 1;
    }
    static int Received(void* c, ComMessage*, uint64_t)
    {
        ((Echo*)c)->received++;
        return 1;
    }
};

void BM_FrameRoundTrip(benchmark::State& state)
{
    Prepare();
    BenchPty pty;
    Serial serial{};
    Serial_Initialize(&serial, pty.slave.c_str(), 115200, 'n', 8, 1);
    wComLink a{}, b{};
    wComLink_Initialize(&a, &serial, SerialOpen, SerialRead, SerialWrite, SerialClose);
    wComLink_Initialize(&b, &pty.master, nullptr, Bench_FdRead, Bench_FdWrite, nullptr);
    Echo ea{&a}, eb{&b};
    a.funcOut = {0, &ea, Echo::Next, Echo::Received, nullptr};
    b.funcOut = {0, &eb, Echo::Next, Echo::Received, nullptr};
    uint64_t passes = 0;
    for (auto _ : state) {
        ea.armed = 1;
        int got = ea.received;
        while (ea.received == got) {
            uint64_t now = SystemMonotonicMS(nullptr);
            wComLink_Work(&a, now);
            wComLink_Work(&b, now);
            if (eb.received > 0) {
                eb.received = 0;
                eb.armed = 1;
            }
            passes++;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["passes"] = benchmark::Counter((double)passes / (double)state.iterations());
    Serial_Dispose(&serial);
}

BENCHMARK(BM_InputToPoint)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PointToOutput)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FrameRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(1.0);

double Us(double rate) { return rate > 0 ? 1e6 / rate : 0.0; }

// Each value trip against the frame round trip: in time and in loop passes.
void Ratios(RatioReporter& r)
{
    double frame = Us(r.rates["BM_FrameRoundTrip"]);
    double framePasses = r.counters["BM_FrameRoundTrip/passes"];
    PrintRatio("input to point / frame round trip: time", Us(r.rates["BM_InputToPoint"]), frame, "us");
    PrintRatio("input to point / frame round trip: loop passes", r.counters["BM_InputToPoint/passes"], framePasses,
               "passes");
    PrintRatio("point to output / frame round trip: time", Us(r.rates["BM_PointToOutput"]), frame, "us");
    PrintRatio("point to output / frame round trip: loop passes", r.counters["BM_PointToOutput/passes"], framePasses,
               "passes");
    printf("at about 10 ms a pass in the program: input to point %.0f ms, point to output %.0f ms\n",
           r.counters["BM_InputToPoint/passes"] * 10, r.counters["BM_PointToOutput/passes"] * 10);
}

} // namespace

VORN_BENCH_MAIN_WITH_RATIOS(Ratios)
