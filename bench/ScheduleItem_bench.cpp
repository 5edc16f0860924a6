// The worst one-second cost of a schedule item: a week item whose days
// never match, so its calculation makes all 365 passes before it ends,
// against 365 bare mktime + localtime_r pairs (the calendar steps that
// every pass needs at least) in the same run. The closing line gives the
// ratio: how many such libc pairs one pass costs.
#include "Libs/JSON/JsonParser.h"
#include "services/wScheduleV2Item.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace {

wScheduleV2Item* NeverItem()
{
    const char* text = R"({"startDate": "2025-01-01", "repeat": {"type": "week", "days": [],
        "time": [{"start": "08:00:00", "end": "17:00:00"}], "range": []}})";
    struct _json_value* doc = JsonParser_Parse(text, strlen(text), nullptr);
    wScheduleV2Item* item = nullptr;
    wScheduleV2Item_Initialize(nullptr, doc, &item);
    JsonParser_Free(doc);
    return item;
}

void BM_WeekItemNeverMatches(benchmark::State& state)
{
    wScheduleV2Item* item = NeverItem();
    wScheduleV2Item_Process_Result result;
    for (auto _ : state) {
        wScheduleV2Item_Process(item, 1748772000ull, &result, wScheduleV2Item_Mode_Work);
        benchmark::DoNotOptimize(result.state);
    }
    if (result.state != wScheduleV2Item_State_Ended)
        state.SkipWithError("the item did not end");
    wScheduleV2Item_Dispose(item);
}

void BM_Libc365Pairs(benchmark::State& state)
{
    for (auto _ : state) {
        struct tm t = {};
        t.tm_year = 125;
        t.tm_mon = 5;
        t.tm_mday = 1;
        for (int i = 0; i < 365; i++) {
            t.tm_mday++;
            t.tm_hour = 0;
            t.tm_isdst = -1;
            time_t e = mktime(&t);
            struct tm local;
            localtime_r(&e, &local);
            benchmark::DoNotOptimize(local);
        }
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

BENCHMARK(BM_WeekItemNeverMatches)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libc365Pairs)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto item = reporter.times.find("BM_WeekItemNeverMatches");
    auto libc = reporter.times.find("BM_Libc365Pairs");
    if (item != reporter.times.end() && libc != reporter.times.end() && libc->second > 0)
        fprintf(stderr, "worst-case calculation: %.1f us, 365 libc pairs: %.1f us, ratio %.2f libc pairs per pass\n",
                item->second, libc->second, item->second / libc->second);
    benchmark::Shutdown();
    return 0;
}
