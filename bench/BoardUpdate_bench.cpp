// The board firmware update's throughput over a pseudo-terminal: a 256 KB
// image in 255-byte lines programmed from "Erase" to "Verified" against the
// board simulator's bootloader side, both ends in one loop without sleeping,
// in payload bytes per second. The reference, in the same run on the same
// kind of pty, is Serial_Write of the same bytes in 255-byte writes with the
// far side draining. Also printed: the frame bytes each way, what they take
// at 115200 baud (10 bits a byte), and the peak RSS.
#include "BenchRatio.h"
#include "BenchBoardUnit.h"
#include "BenchSupport.h"
#include "BoardSimEngine.h"
#include "OfwImage.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "devices/Serial.h"
#include "foundation/SystemTime.h"
#include "hardware/BrimvaleBootloaderClient.h"
#include "hardware/HWFS.h"
#include "hardware/Hardware.h"
#include "hardware/HardwareMemory.h"
#include "virtual/VirtualManager.h"
#include "wcom/wComLink.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The context given to the link's callbacks in place of a bare Serial. Counting here, below
// wComLink, takes in the framing as well as the payload.
struct Counted {
    Serial serial{};
    uint64_t written = 0, read = 0;
};
int CountedOpen(void* c) { return Serial_Open(&((Counted*)c)->serial) == 0 ? 0 : 1; }
int CountedRead(void* c, uint8_t* b, uint32_t n)
{
    // Only a positive result is a byte count; zero and negative results go back to the link
    // unchanged and leave the total alone.
    int r = Serial_Read(&((Counted*)c)->serial, b, n);
    if (r > 0)
        ((Counted*)c)->read += (uint64_t)r;
    return r;
}
int CountedWrite(void* c, const uint8_t* b, uint32_t n)
{
    int r = Serial_Write(&((Counted*)c)->serial, b, n);
    if (r > 0)
        ((Counted*)c)->written += (uint64_t)r;
    return r;
}
void CountedClose(void* c) { Serial_Close(&((Counted*)c)->serial); }

void Prepare()
{
    // Static because mkdtemp writes the real name into it and the exit handler still needs it.
    // Both benchmarks call Prepare, but only the first call does the work.
    static char folder[] = "/tmp/vorn-boardupdate-bench-XXXXXX";
    const uint8_t mac[6] = {0x02, 0, 0, 0x0b, 0x0e, 0x0d};
    Bench_PrepareBoardUnit(folder, mac);
}

constexpr size_t kImage = 256 * 1024;
// Overwritten by each iteration, so Ratios prints the last update's bytes and not a sum.
uint64_t g_toBoard = 0, g_fromBoard = 0;

void BM_Update(benchmark::State& state)
{
    Prepare();
    OfwImage image = OfwImage::Sample(kImage, 255);
    uint64_t bytes = 0;
    for (auto _ : state) {
        // The timer stays off during set-up and until the updater reaches Erase, so the rate
        // covers the programming alone.
        state.PauseTiming();
        BenchPty pty;
        Counted c;
        FileEEPROM store{};
        HardwareMemory memory{};
        HWFS fs{};
        wComLink link{};
        BoardSimEngine board("bench-board.dat");
        BrimvaleBootloaderClient* u = nullptr;
        {
            BenchQuiet quiet;
            // Files left by the previous iteration would carry the stored state over; each update
            // starts without them.
            remove("bench-board.dat");
            remove("hardware.dat");
            Serial_Initialize(&c.serial, pty.slave.c_str(), 115200, 'n', 8, 1);
            board.Start(&pty.master, Bench_FdRead, Bench_FdWrite);
            // Built from the bottom up: the store under the memory, the memory under the file
            // system, and the link and file system before the Hardware that is given both.
            FileEEPROM_Initialize(&store, "hardware.dat");
            HardwareMemory_Initialize(&memory, &store, 32768, _FileEEPROM_Read, _FileEEPROM_Write);
            HWFS_Initialize(&fs, &memory);
            wComLink_Initialize(&link, &c, CountedOpen, CountedRead, CountedWrite, CountedClose);
            Hardware_InitializeGlobal(HardwareRole_Master, &link, &fs);
            // The updater belongs to g_Hardware, so this pointer exists only after the call above
            // and must not be used after Hardware_DisposeGlobal.
            u = g_Hardware->updater;
            BrimvaleBootloader_HWInfo* info = &g_Hardware->hwInfo;
            info->mode = 2;
            info->modelId = 3;
            strcpy(info->modelName, "VCIO");
            strcpy(info->fwRelease, "develop");
            u->targetVersion = 7;
            std::vector<uint8_t> file = image.Build();
            // The image must be complete and closed on disk before the state is set to Parse.
            FILE* f = fopen(BrimvaleBootloaderClient_GetOWFPath(u), "wb");
            fwrite(file.data(), 1, file.size(), f);
            fclose(f);
            u->now = SystemMonotonicMS(nullptr);
            BrimvaleBootloaderClient_SetState(u, BrimvaleBootloaderClient_State_Parse);
        }
        BenchQuiet quiet;
        bool timing = false;
        uint64_t written = 0, read = 0;
        // Verified: "Restart", and "Reboot" goes out in the same pass.
        auto verified = [&] {
            return u->state == BrimvaleBootloaderClient_State_Restart || u->state == BrimvaleBootloaderClient_State_Restarting;
        };
        // Ends on success, on ERROR, on a return to Idle once timing has begun, or after
        // 20,000,000 passes so that a stuck update cannot hang the program. Idle before Erase does
        // not end it.
        for (uint64_t pass = 0; pass < 20000000 && !verified() && u->state != BrimvaleBootloaderClient_State_ERROR &&
                                (u->state != BrimvaleBootloaderClient_State_Idle || !timing);
             pass++) {
            // Seen at the top of the pass after the one that entered Erase. The byte counts are
            // noted at the same moment, so what was exchanged earlier is left out of the totals.
            if (!timing && u->state == BrimvaleBootloaderClient_State_Erase) {
                timing = true;
                written = c.written;
                read = c.read;
                state.ResumeTiming();
            }
            uint64_t now = SystemMonotonicMS(nullptr);
            wComLink_Work(&link, now);
            Hardware_Work(g_Hardware, now);
            board.Work(now);
        }
        // If Erase never came the timer is still stopped, and PauseTiming expects a running one.
        if (!timing)
            state.ResumeTiming();
        state.PauseTiming();
        // Reaching the final state is not enough: the simulator's flash must also equal the
        // payload byte for byte.
        if (!verified() || board.boot.flash != image.Payload()) {
            fprintf(stderr, "state %d, flash %zu of %zu bytes\n", (int)u->state, board.boot.flash.size(), kImage);
            state.SkipWithError("the board was not programmed");
        }
        g_toBoard = c.written - written;
        g_fromBoard = c.read - read;
        bytes += kImage;
        // Hardware goes first because it uses the link and the file system; the pty, declared
        // first, closes last at the end of the iteration.
        Hardware_DisposeGlobal();
        HWFS_Dispose(&fs);
        FileEEPROM_Dispose(&store);
        board.Stop();
        Serial_Dispose(&c.serial);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)bytes);
}

void BM_SerialWrite(benchmark::State& state)
{
    Prepare();
    OfwImage image = OfwImage::Sample(kImage, 255);
    std::vector<uint8_t> payload = image.Payload();
    BenchPty pty;
    Serial serial{};
    Serial_Initialize(&serial, pty.slave.c_str(), 115200, 'n', 8, 1);
    Serial_Open(&serial);
    uint8_t sink[4096];
    uint64_t bytes = 0;
    for (auto _ : state) {
        size_t done = 0;
        while (done < payload.size()) {
            // 262,144 bytes make 1,028 full writes of 255 and a last one of 4, if each write is
            // taken whole. A short write only moves done by what was accepted, and a failed one is
            // tried again.
            size_t n = payload.size() - done < 255 ? payload.size() - done : 255;
            int w = Serial_Write(&serial, payload.data() + done, (uint32_t)n);
            if (w > 0)
                done += (size_t)w;
            // Empties the far side so that the pty's buffer does not fill up. The master is
            // non-blocking, so read fails when nothing is left and the loop ends.
            while (read(pty.master, sink, sizeof sink) > 0) {
            }
        }
        bytes += payload.size();
    }
    state.SetBytesProcessed((int64_t)bytes);
    Serial_Dispose(&serial);
}

// A fixed count of three updates. The rate is still found under "BM_Update", since RatioReporter
// stores it by function name without the iterations suffix.
BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SerialWrite)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void Ratios(RatioReporter& r)
{
    PrintRatio("update payload / Serial_Write of the same bytes", r.rates["BM_Update"], r.rates["BM_SerialWrite"],
               "B/s");
    // The peak covers the whole process, both benchmarks included. At 10 bits a byte, 11,520 frame
    // bytes take one second.
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("frame bytes to the board %llu (%.1f s at 115200 baud), from the board %llu (%.1f s), payload %zu; "
           "peak RSS %ld KiB\n",
           (unsigned long long)g_toBoard, (double)g_toBoard * 10 / 115200, (unsigned long long)g_fromBoard,
           (double)g_fromBoard * 10 / 115200, kImage, usage.ru_maxrss);
}

} // namespace

VORN_BENCH_MAIN_WITH_RATIOS(Ratios)
