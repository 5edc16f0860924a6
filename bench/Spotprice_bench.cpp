// The spot-price service over a year of stored prices (a store in /dev/shm,
// log quiet): ms per Spotprice_Update (current price and the today,
// forward and month spans), and the selector's choice of the N = 5 and 48
// cheapest of a day's 96 records beside a plain std::sort of the same
// (price, slot) pairs marking the first N, in the same run, as ratios.
#include "BenchRatio.h"
#include "BenchSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/VornCore.h"
#include "foundation/SystemTime.h"
#include "logics/LogicsSpotpriceSelector.h"
#include "services/Spotprice.h"
#include "../tests/support/FakeClock.h"
#include "../tests/support/TempFolder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Two independent measurements share this program. For the service, a single Year loads 365 days
// of generated prices through Spotprice_ApplyFile under a fake clock, and BM_SpotpriceUpdate then
// runs against that one store. For the selector, DayValues supplies the same 96 records to the
// selector and to the plain sort, each of which restores its working copy inside the timed loop.
// Ratios finds the results by registered benchmark name, so a renamed benchmark must be renamed
// there too.
constexpr const char* kZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";

struct Year {
    Spotprice service;
    // Set as the last step of the constructor, so each early return leaves it false and the
    // benchmark reports an error instead of timing a half-built store.
    bool ready = false;
    std::string folder;
    // Zero-filled, so if getcwd fails the destructor's chdir gets an empty path, fails, and the
    // removal of the folder is skipped.
    char saved[4096] = {};
    Year()
    {
        BenchQuiet quiet;
        if (getcwd(saved, sizeof saved) == nullptr)
            return;
        folder = "/dev/shm/vorn-spotprice-bench-XXXXXX";
        if (mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0)
            return;
        jansson_InitializeGlobal();
        VornCore_SetTimezone(kZone, strlen(kZone));
        FakeClock::wallMS = SPOTPRICE_STORE_START_MS + 3600000;
        FakeClock::Install();
        memset(&service, 0, sizeof service);
        Spotprice_CreateDatabase(&service);
        if (service.db == nullptr)
            return;
        uint64_t day = 0, end = 0;
        // Loading starts with the local day that holds the instant 24 hours after the store's
        // start; day is its first millisecond and end is where the next day begins.
        Spotprice_LocalDay(SPOTPRICE_STORE_START_MS + 86400000, &day, &end);
        for (int d = 0; d < 365; d++) {
            std::string file = "[";
            int i = 0;
            // The range is half open and follows the local day, so a day that loses or gains an
            // hour at a clock change gets an hour's fewer or more records.
            for (uint64_t t = day; t < end; t += SPOTPRICE_INTERVAL_MS, i++) {
                char element[128];
                time_t s = (time_t)(t / 1000);
                struct tm tm;
                gmtime_r(&s, &tm);
                char stamp[32];
                strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
                // Prices run from 0.00 to 2.99: day 10, slot 0 gives 370 % 300 = 70, so 0.70. As
                // 11 and 300 share no factor, the slots of one day all differ in price.
                snprintf(element, sizeof element, "%s{\"SEK_per_kWh\": %.4f, \"time_start\": \"%s\"}", i ? "," : "",
                         (double)((d * 37 + i * 11) % 300) / 100.0, stamp);
                file += element;
            }
            file += "]";
            Spotprice_ApplyFile(&service, file.data(), file.size(), day, end);
            // The old end becomes the new start before the next end is looked up, so the days join
            // without gap or overlap even where one is not 24 hours long.
            day = end;
            Spotprice_LocalDay(day, nullptr, &end);
        }
        // After the loop day is the end of the last loaded day. Going back 20 days lands on day
        // index 345 of 0 to 364, which leaves stored prices on both sides of the current time.
        FakeClock::wallMS = day - 86400000ull * 20 + 13 * 3600000ull; // mid-month, 13:00
        ready = true;
    }
    ~Year()
    {
        BenchQuiet quiet;
        Spotprice_Dispose(&service);
        // The working directory is restored first, and the folder is removed only if that worked.
        if (chdir(saved) == 0 && !folder.empty())
            (void)!system(("rm -rf " + folder).c_str());
    }
};

// Built on the first call and destroyed at program exit. The library may call a benchmark function
// several times while it settles the iteration count, and the static keeps the year from being
// loaded again each time.
Year& TheYear()
{
    static Year year;
    return year;
}

void BM_SpotpriceUpdate(benchmark::State& state)
{
    Year& y = TheYear();
    if (!y.ready) {
        state.SkipWithError("no store");
        return;
    }
    BenchQuiet quiet;
    for (auto _ : state)
        benchmark::DoNotOptimize(Spotprice_Update(&y.service));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpotpriceUpdate)->Unit(benchmark::kMillisecond);

std::vector<SpotpriceValue> DayValues()
{
    std::vector<SpotpriceValue> v(96);
    for (int i = 0; i < 96; i++) {
        memset(&v[(size_t)i], 0, sizeof(SpotpriceValue));
        // 37 and 50 share no factor, so slots 0 to 49 have different prices and slots 50 to 95
        // repeat those of 0 to 45. Slots 1 and 51 both cost 37, for instance, so the choice has to
        // deal with ties.
        v[(size_t)i].price = (float)((i * 37) % 50);
        v[(size_t)i].start.epoch = SPOTPRICE_STORE_START_MS + (uint64_t)i * SPOTPRICE_INTERVAL_MS;
        v[(size_t)i].flags = SPOTPRICE_FLAG_PRICE;
    }
    return v;
}

template <int N>
void BM_SelectorSortSetOutput(benchmark::State& state)
{
    const std::vector<SpotpriceValue> day = DayValues();
    std::vector<SpotpriceValue> work = day;
    char map[SPOTPRICE_DAY_MAX + 1];
    for (auto _ : state) {
        // Each round starts from the unsorted day, since the call gets a writable array. The copy
        // is timed here and in the plain sort alike.
        std::copy(day.begin(), day.end(), work.begin());
        Logics_SpotpriceSelector_SortSetOutput(work.data(), work.size(), N, map);
        benchmark::DoNotOptimize(map);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectorSortSetOutput<5>)->Name("BM_Select5");
BENCHMARK(BM_SelectorSortSetOutput<48>)->Name("BM_Select48");

// The same choice with a plain sort of (price, slot) pairs, marking the first N.
template <int N>
void BM_PlainSortPairs(benchmark::State& state)
{
    std::vector<std::pair<float, uint64_t>> day;
    for (const SpotpriceValue& v : DayValues())
        day.push_back({v.price, v.start.epoch});
    std::vector<std::pair<float, uint64_t>> work = day;
    std::vector<uint8_t> marked(day.size());
    for (auto _ : state) {
        std::copy(day.begin(), day.end(), work.begin());
        // Pairs compare by price and then by start time, so the earlier slot wins a tie. For N = 5
        // the order begins with slots 0 and 50 (price 0), 23 and 73 (price 1) and 46 (price 2).
        std::sort(work.begin(), work.end());
        // Every slot is written, with 1 or 0, so no mark survives from the round before.
        for (size_t i = 0; i < work.size(); i++)
            marked[(size_t)((work[i].second - SPOTPRICE_STORE_START_MS) / SPOTPRICE_INTERVAL_MS)] = i < (size_t)N;
        benchmark::DoNotOptimize(marked.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSortPairs<5>)->Name("BM_Plain5");
BENCHMARK(BM_PlainSortPairs<48>)->Name("BM_Plain48");

void Ratios(RatioReporter& r)
{
    for (const char* n : {"5", "48"}) {
        double ours = r.rates[std::string("BM_Select") + n];
        double plain = r.rates[std::string("BM_Plain") + n];
        // Rates are items per second, so 1e9 / rate is nanoseconds each: 2,000,000 per second is
        // 500 ns. A pair without two positive rates prints nothing.
        if (ours > 0 && plain > 0)
            PrintRatio((std::string("selection of ") + n + " of 96, ns each (ours / std::sort)").c_str(), 1e9 / ours,
                       1e9 / plain, "ns");
    }
    double update = r.rates["BM_SpotpriceUpdate"];
    if (update > 0)
        printf("Spotprice_Update over a year of prices: %.3f ms\n", 1000.0 / update);
}

} // namespace

VORN_BENCH_MAIN_WITH_RATIOS(Ratios)
