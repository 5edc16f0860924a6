// The time-series store as the spot-price service uses it: one 15-minute
// FLOAT series in a temporary folder, log quiet. Each rate is set beside
// plain stdio doing the same file work in the same run, and the summary
// prints the ratios and the bytes a year of values takes per type.
#include "BenchSupport.h"
#include "foundation/Memory.h"
#include "services/ChronoDB.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Compares the time-series store with plain stdio on appends and range reads, then reports how
// large a year's file gets per value type. Append runs write to a fresh store or to reference.bin,
// while both read benchmarks share one month-long store that is built on first use. RateReporter
// keeps each rate by benchmark name, and main looks the pairs up by those names to print ratios.
// All paths are relative, so main must enter its temporary folder before anything else runs and
// leave it only after the shared store is gone.
constexpr uint64_t kQuarter = 900000;
constexpr uint64_t kJan2025 = 1735689600000ull; // 2025-01-01 00:00:00 UTC
// 96 quarter hours a day, so 35040 slots; the month below has 2976.
constexpr uint64_t kYearSlots = 365 * 96;
constexpr uint64_t kMonthSlots = 31 * 96;
// Eight 4-byte floats followed by two flag bytes.
constexpr uint32_t kFloatBlock = 34;

// The store logs every write: its calls run under BenchQuiet. The
// benchmark's own report still reaches the terminal, since it prints
// between the timed loops.

// The output of fn as text.
template <typename Fn>
std::string Captured(Fn fn)
{
    // Text already buffered belongs to the real output; without this flush it would end up in the
    // capture file.
    fflush(stdout);
    FILE* file = tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    fn();
    // Pushes out what fn printed while descriptor 1 still points at the file; after the switch
    // back it would go to the terminal.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with this stream, so after fn's writes the
    // position is at the end.
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, n);
    fclose(file);
    return text;
}

// A writable array, because mkdtemp replaces the X characters in place.
char g_folder[] = "/tmp/vorn-chronodb-bench-XXXXXX";
int g_stores = 0;

std::string NextId()
{
    char id[37];
    // The prefix has 24 characters and the padded counter 12, which with the terminator fills the
    // 37 bytes. The first id ends in 000000000001, and counting up gives each store in the run its
    // own file.
    snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++g_stores);
    return id;
}

ComValue Float(float f)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetFloat(&v, f, 1);
    return v;
}

void ChronoDB_Append(benchmark::State& state)
{
    BenchQuiet quiet;
    ChronoDB db;
    std::string id = NextId();
    // For an id that has no file yet Initialize is expected to return 1, and Create then makes the
    // store; MonthStore expects 0 when it reopens a file that exists.
    if (ChronoDB_Initialize(&db, "cdb", id.c_str()) != 1 || ChronoDB_Create(&db, kJan2025, kQuarter, 10) != 0) {
        state.SkipWithError("store not created");
        return;
    }
    uint64_t n = 0;
    for (auto _ : state) {
        // Each round moves one slot on, so no append overwrites an earlier value: n = 3 is 00:45
        // on the first day.
        uint64_t t = kJan2025 + n * kQuarter;
        ComValue v = Float((float)n);
        if (ChronoDB_SetValue(&db, &t, &v, 1) != 0) {
            state.SkipWithError("append failed");
            break;
        }
        n++;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    ChronoDB_Delete(&db);
    ChronoDB_Dispose(&db);
}

// The same value and flag bytes at the same offsets, with the same flushes
// and the one sync between them.
void Fwrite_Append(benchmark::State& state)
{
    FILE* f = fopen("reference.bin", "w+be");
    uint8_t header[52] = {};
    // Zeros stand where the store keeps its header, so that the blocks start at offset 52 in both
    // files.
    if (f == NULL || fwrite(header, 1, sizeof header, f) != sizeof header) {
        state.SkipWithError("reference not created");
        return;
    }
    uint64_t n = 0;
    for (auto _ : state) {
        // For n = 10 this is block 1, slot 2: the block starts at 52 + 34 = 86, the value goes to
        // 94 and the flags to 118. The flag byte is (2 << 2) - 1 = 7, marking slots 0 to 2; at
        // slot 7 it reaches 255.
        uint64_t block = n / 8;
        uint64_t slot = n % 8;
        uint64_t blockOffset = 52 + block * kFloatBlock;
        uint8_t value[4] = {0x41, 0x20, 0, (uint8_t)n};
        uint8_t flags[2] = {(uint8_t)((2u << slot) - 1), 0};
        fseeko(f, (off_t)(blockOffset + slot * 4), SEEK_SET);
        fwrite(value, 1, sizeof value, f);
        fflush(f);
        // The value is forced out before the flag that marks it is written, so an interruption
        // between the two leaves an unmarked slot, not a marked one without its value.
        fsync(fileno(f));
        fseeko(f, (off_t)(blockOffset + 32), SEEK_SET);
        fwrite(flags, 1, sizeof flags, f);
        fflush(f);
        n++;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    fclose(f);
    remove("reference.bin");
}

// A store holding every slot of the first month, written as whole blocks.
struct MonthStore {
    ChronoDB db;
    bool ok = false;
    MonthStore()
    {
        BenchQuiet quiet;
        std::string id = NextId();
        if (ChronoDB_Initialize(&db, "cdb", id.c_str()) != 1 || ChronoDB_Create(&db, kJan2025, kQuarter, 10) != 0)
            return;
        // The store is closed before its file is written behind its back, and opened again below
        // once the blocks are in place.
        ChronoDB_Dispose(&db);
        std::string path = "cdb/" + id + ".cdb";
        FILE* f = fopen(path.c_str(), "r+be");
        if (f == NULL || fseeko(f, 52, SEEK_SET) != 0)
            return;
        // 2976 slots make 372 whole blocks, with none left partly filled.
        for (uint64_t b = 0; b < kMonthSlots / 8; b++) {
            uint8_t block[kFloatBlock] = {};
            for (uint64_t s = 0; s < 8; s++) {
                // Quarter steps are exact in a float: block 1, slot 2 is slot 10 and holds 2.5.
                float price = (float)(b * 8 + s) / 4;
                Memory_Float32ToBuffer(&price, block + s * 4);
            }
            // One bit per slot, all eight present; the second flag byte stays zero.
            block[32] = 0xFF;
            fwrite(block, 1, sizeof block, f);
        }
        fclose(f);
        ok = ChronoDB_Initialize(&db, "cdb", id.c_str()) == 0;
    }
    ~MonthStore()
    {
        BenchQuiet quiet;
        ChronoDB_Delete(&db);
        ChronoDB_Dispose(&db);
    }
};

MonthStore* g_month = nullptr;

// Filling happens at the first call, outside any timed loop, and only once however often the
// library reruns the read benchmarks. main deletes the object.
MonthStore& Month()
{
    if (g_month == nullptr)
        g_month = new MonthStore();
    return *g_month;
}

void ChronoDB_ReadRange(benchmark::State& state)
{
    MonthStore& store = Month();
    if (!store.ok) {
        state.SkipWithError("store not filled");
        return;
    }
    const uint64_t slots = (uint64_t)state.range(0);
    double sum = 0;
    for (auto _ : state) {
        for (uint64_t n = 0; n < slots; n++) {
            uint64_t t = kJan2025 + n * kQuarter;
            ComValue v;
            if (ChronoDB_GetValue(&store.db, &t, &v, 0) == 0)
                sum += v.data.f32;
        }
        benchmark::DoNotOptimize(sum);
    }
    // One item is a whole range, not a slot, which makes the rate comparable with the single fread
    // of the same range.
    state.SetItemsProcessed((int64_t)state.iterations());
}

// One read of the same blocks.
void Fread_ReadRange(benchmark::State& state)
{
    MonthStore& store = Month();
    if (!store.ok) {
        state.SkipWithError("store not filled");
        return;
    }
    std::string path = std::string("cdb/") + store.db.id.text + ".cdb";
    FILE* f = fopen(path.c_str(), "rbe");
    // 96 slots are 12 blocks or 408 bytes, and 2976 slots are 12648 bytes. The division relies on
    // slot counts that are multiples of 8.
    const size_t bytes = (size_t)state.range(0) / 8 * kFloatBlock;
    std::vector<uint8_t> buf(bytes);
    for (auto _ : state) {
        fseeko(f, 52, SEEK_SET);
        if (fread(buf.data(), 1, bytes, f) != bytes) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    fclose(f);
}

// Records each benchmark's rate for the summary.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            // Leaves out aggregate rows such as means. With repetitions, the last run's rate is
            // the one kept.
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

void PrintRatio(RateReporter& r, const char* what, const std::string& ours, const std::string& reference)
{
    // A benchmark filtered out on the command line has no rate, so its line is dropped instead of
    // dividing by zero.
    if (r.rates.count(ours) == 0 || r.rates.count(reference) == 0 || r.rates[reference] == 0)
        return;
    printf("%-28s %12.1f/s  stdio %12.1f/s  ratio %.4f\n", what, r.rates[ours], r.rates[reference],
           r.rates[ours] / r.rates[reference]);
}

void PrintYearSizes()
{
    printf("\nBytes per year per series at 15 minutes (the file after writing the year's last slot):\n");
    const struct {
        uint8_t type;
        const char* name;
    } types[] = {{10, "FLOAT"}, {11, "DOUBLE"}, {9, "BOOL"}, {1, "UI8"}};
    for (const auto& t : types) {
        ChronoDB db;
        std::string id = NextId();
        std::string printed;
        // Stays -1 in the printed table if the file cannot be examined.
        int64_t size = -1;
        {
            // This scope ends before ChronoDB_Print is captured, because its text has to reach
            // standard output.
            BenchQuiet quiet;
            if (ChronoDB_Initialize(&db, "cdb", id.c_str()) != 1 || ChronoDB_Create(&db, kJan2025, kQuarter, t.type) != 0)
                continue;
            ComValue v;
            ComValue_Clear(&v);
            v.type = t.type;
            ComValue_GetSize(&v);
            // Slot 35039 of the year, 2025-12-31 23:45 UTC.
            uint64_t last = kJan2025 + (kYearSlots - 1) * kQuarter;
            ChronoDB_SetValue(&db, &last, &v, 1);
            ChronoDB_Sync(&db);
            struct stat st;
            if (stat(("cdb/" + id + ".cdb").c_str(), &st) == 0)
                size = (int64_t)st.st_size;
        }
        std::string log = Captured([&] { ChronoDB_Print(&db); });
        // Takes the first "Accumulates" after "/month", up to the carriage return. If "/month" is
        // absent, the outer search starts at npos and finds nothing, so the text stays empty.
        size_t at = log.find("Accumulates ", log.find("/month"));
        if (at != std::string::npos) {
            size_t end = log.find('\r', at);
            printed = log.substr(at, end - at);
        }
        printf("%-7s %9lld bytes   ChronoDB_Print: \"%s\"\n", t.name, (long long)size, printed.c_str());
        BenchQuiet quiet;
        ChronoDB_Delete(&db);
        ChronoDB_Dispose(&db);
    }
}

} // namespace

BENCHMARK(ChronoDB_Append)->Name("ChronoDB_SetValue/append");
BENCHMARK(Fwrite_Append)->Name("stdio/append");
// The library appends the argument to the name, giving "ChronoDB_GetValue/day/96". main looks up
// exactly these strings, so a changed name or argument must be changed there too, or the ratio
// silently disappears.
BENCHMARK(ChronoDB_ReadRange)->Name("ChronoDB_GetValue/day")->Arg(96);
BENCHMARK(Fread_ReadRange)->Name("stdio/day")->Arg(96);
BENCHMARK(ChronoDB_ReadRange)->Name("ChronoDB_GetValue/month")->Arg((int64_t)kMonthSlots);
BENCHMARK(Fread_ReadRange)->Name("stdio/month")->Arg((int64_t)kMonthSlots);

int main(int argc, char** argv)
{
    if (mkdtemp(g_folder) == NULL || chdir(g_folder) != 0) {
        perror("scratch folder");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n");
    PrintRatio(reporter, "appends (forced, new slots)", "ChronoDB_SetValue/append", "stdio/append");
    PrintRatio(reporter, "range reads, a day (96)", "ChronoDB_GetValue/day/96", "stdio/day/96");
    PrintRatio(reporter, "range reads, a month (2976)", "ChronoDB_GetValue/month/2976", "stdio/month/2976");
    PrintYearSizes();
    // Its destructor deletes the store through a relative path, so this has to happen while the
    // scratch folder is still the working directory.
    delete g_month;
    benchmark::Shutdown();
    // FTW_DEPTH visits contents before their folder, so each folder is empty when removed, and
    // FTW_PHYS keeps the walk from following symbolic links. The callback returns 0 even if a
    // removal fails, so the walk goes on.
    if (chdir("/") == 0)
        nftw(g_folder, [](const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }, 16,
             FTW_DEPTH | FTW_PHYS);
    return 0;
}
