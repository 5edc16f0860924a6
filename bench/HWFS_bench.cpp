// The block store on a real "hardware.dat" in a temporary folder, as the I/O
// board link uses it: record updates ('w' of 32 and 80 bytes, then close)
// and reads per second, the store writes and syncs one update costs, the
// store bytes written per record byte, and the mount time of a store with
// 123 records. The reference is FileEEPROM_Write of the same bytes with one
// flush and sync per update: what keeping the record as plain bytes in the
// file would cost; "write_ratio" is the record update rate over it.
#include "foundation/FileEEPROM.h"
#include "hardware/HWFS.h"
#include "hardware/HardwareMemory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Counts {
    uint64_t writes = 0;
    uint64_t syncs = 0;
    uint64_t bytes = 0;
};
Counts g_counts;

int CountedRead(void* c, uint32_t a, void* b, uint32_t n)
{
    return _FileEEPROM_Read(c, a, b, n);
}
int CountedWrite(void* c, uint32_t a, const void* d, uint32_t n)
{
    g_counts.writes++;
    g_counts.bytes += n;
    return _FileEEPROM_Write(c, a, d, n);
}
int CountedSync(void* c)
{
    g_counts.syncs++;
    return _FileEEPROM_Sync(c);
}

// A scratch folder with "hardware.dat", a mounted file system on it and
// "/PIO"; removed again by the destructor.
class Store {
public:
    Store()
    {
        const char* base = getenv("TMPDIR");
        folder_ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vorn-bench-XXXXXX";
        if (mkdtemp(folder_.data()) == nullptr)
            abort();
        path_ = folder_ + "/hardware.dat";
        if (FileEEPROM_Initialize(&file_, path_.c_str()) < 0)
            abort();
        HardwareMemory_Initialize(&memory_, &file_, 32768, CountedRead, CountedWrite);
        HardwareMemory_SetSync(&memory_, CountedSync);
        if (HWFS_Initialize(&fs_, &memory_) != 0 || HWFS_MakeDir(&fs_, "/PIO") != 0)
            abort();
    }
    ~Store()
    {
        HWFS_Dispose(&fs_);
        FileEEPROM_Dispose(&file_);
        nftw(folder_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }, 8,
             FTW_DEPTH | FTW_PHYS);
    }
    HWFS* fs() { return &fs_; }
    HardwareMemory* memory() { return &memory_; }
    FileEEPROM* file() { return &file_; }

private:
    std::string folder_, path_;
    FileEEPROM file_ = {};
    HardwareMemory memory_ = {};
    HWFS fs_ = {};
};

std::vector<uint8_t> Payload(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 13 + seed);
    return v;
}

bool Update(HWFS* fs, const char* path, const std::vector<uint8_t>& data)
{
    int h = HWFS_Open(fs, path, "w");
    if (h < 0)
        return false;
    bool ok = HWFS_Write(fs, h, data.data(), (uint32_t)data.size()) == 0;
    return HWFS_Close(fs, h) == 0 && ok;
}

void BM_HWFS_RecordUpdate(benchmark::State& state)
{
    Store store;
    const size_t n = (size_t)state.range(0);
    std::vector<uint8_t> a = Payload(n, 1), b = Payload(n, 2);
    Update(store.fs(), "device", a);
    Update(store.fs(), "/PIO/1.pio", a);
    g_counts = Counts();
    bool flip = false;
    for (auto _ : state) {
        if (!Update(store.fs(), "/PIO/1.pio", flip ? a : b))
            state.SkipWithError("update failed");
        flip = !flip;
    }
    double updates = (double)state.iterations();
    state.SetItemsProcessed(state.iterations());
    state.counters["store_writes"] = (double)g_counts.writes / updates;
    state.counters["syncs"] = (double)g_counts.syncs / updates;
    state.counters["bytes_per_payload"] = (double)g_counts.bytes / updates / (double)n;
}

void BM_HWFS_RecordRead(benchmark::State& state)
{
    Store store;
    const size_t n = (size_t)state.range(0);
    Update(store.fs(), "/PIO/1.pio", Payload(n, 3));
    std::vector<uint8_t> back(n);
    for (auto _ : state) {
        int h = HWFS_Open(store.fs(), "/PIO/1.pio", "r");
        if (HWFS_Read(store.fs(), h, back.data(), (uint32_t)n) != (int)n)
            state.SkipWithError("read failed");
        HWFS_Close(store.fs(), h);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FileEEPROM_Reference(benchmark::State& state)
{
    Store store;
    const size_t n = (size_t)state.range(0);
    std::vector<uint8_t> a = Payload(n, 1);
    for (auto _ : state) {
        if (FileEEPROM_Write(store.file(), 43 * 64, a.data(), (uint32_t)n) != (int64_t)n ||
            FileEEPROM_Flush(store.file()) != 0)
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// Both in one run, alternating, so that the disk's mood is the same for
// both: the record update rate over the reference rate.
void BM_HWFS_WriteRatio(benchmark::State& state)
{
    Store store;
    const size_t n = (size_t)state.range(0);
    std::vector<uint8_t> a = Payload(n, 1);
    Update(store.fs(), "/PIO/1.pio", a);
    using Clock = std::chrono::steady_clock;
    Clock::duration hwfs{}, reference{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        Update(store.fs(), "/PIO/1.pio", a);
        auto t1 = Clock::now();
        FileEEPROM_Write(store.file(), 511 * 64, a.data(), (uint32_t)n);
        FileEEPROM_Flush(store.file());
        auto t2 = Clock::now();
        hwfs += t1 - t0;
        reference += t2 - t1;
    }
    double it = (double)state.iterations();
    double hwfsRate = it / std::chrono::duration<double>(hwfs).count();
    double referenceRate = it / std::chrono::duration<double>(reference).count();
    state.counters["hwfs_per_s"] = hwfsRate;
    state.counters["reference_per_s"] = referenceRate;
    state.counters["write_ratio"] = hwfsRate / referenceRate;
}

void BM_HWFS_Mount123Records(benchmark::State& state)
{
    Store store;
    Update(store.fs(), "device", Payload(32, 9));
    for (int i = 0; i < 122; i++) {
        std::string path = "/PIO/" + std::to_string(i) + ".pio";
        if (!Update(store.fs(), path.c_str(), Payload(80, (uint8_t)i)))
            state.SkipWithError("setup failed");
    }
    for (auto _ : state) {
        HWFS fs;
        if (HWFS_Initialize(&fs, store.memory()) != 0)
            state.SkipWithError("mount failed");
        HWFS_Dispose(&fs);
    }
}

} // namespace

BENCHMARK(BM_HWFS_RecordUpdate)->Arg(32)->Arg(80)->UseRealTime();
BENCHMARK(BM_HWFS_RecordRead)->Arg(32)->Arg(80);
BENCHMARK(BM_FileEEPROM_Reference)->Arg(32)->Arg(80)->UseRealTime();
BENCHMARK(BM_HWFS_WriteRatio)->Arg(32)->Arg(80)->UseRealTime();
BENCHMARK(BM_HWFS_Mount123Records)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
