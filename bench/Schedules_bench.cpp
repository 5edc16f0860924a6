// The schedule set's one-second pass over 100 schedules of 4 week items
// each, in a steady second (no item recalculates) and in one where every
// item recalculates, each against the same 400 items' wScheduleV2Item_Work
// in a bare loop in the same run. The closing lines give the ratios and the
// file writes (saves and event-log appends) of the steady passes, which
// must be 0. Runs in a scratch folder with injected clocks.
#include "BenchSupport.h"
#include "core/StateMachineWorker.h"
#include "foundation/File.h"
#include "foundation/SystemTime.h"
#include "services/wScheduleV2.h"
#include "services/wScheduleV2Item.h"
#include "services/wSchedulesV2.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <ftw.h>
#include <iostream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Times the schedule set's pass against direct work calls on the very same item objects. Build
// writes the schedule files, opens them through the set and collects their items; the four cases
// then share that set and the injected clocks. Each pass moves the monotonic clock on by one
// second while the wall clock stands still, so no item reaches a start or an end. The
// recalculating cases differ from the steady ones only in resetting the items' state before each
// pass. A custom reporter keeps the times from which main prints the ratios.
uint64_t g_wallMS = 1748844000000ull; // 2025-06-02 08:00 local (CEST), a Monday
uint64_t g_monoMS = 1000000ull;
long g_saves = 0;
wSchedulesV2* g_set = nullptr;
// Borrowed pointers to the 400 items (100 schedules of 4), valid only until main disposes g_set.
std::vector<wScheduleV2Item*> g_items;

// Splits milliseconds into seconds and nanoseconds: 1748844000123 gives 1748844000 s and 123000000
// ns.
void ReadWall(struct timespec* ts)
{
    ts->tv_sec = (time_t)(g_wallMS / 1000);
    ts->tv_nsec = (long)(g_wallMS % 1000) * 1000000L;
}
void ReadMono(struct timespec* ts)
{
    ts->tv_sec = (time_t)(g_monoMS / 1000);
    ts->tv_nsec = (long)(g_monoMS % 1000) * 1000000L;
}
// Reports failure, so a request to set the time leaves the injected wall clock as it is.
int SetWall(const struct timeval*) { return -1; }

// Counts only openings for writing; the result 0 lets the file operation go on as usual.
int CountSaves(FileFault point, const char*)
{
    if (point == FILE_FAULT_OPEN_WRITE)
        g_saves++;
    return 0;
}

// Adds up the sizes of the event logs, so the difference of two calls is the number of bytes
// appended in between. A folder that cannot be opened counts as 0.
long EventBytes()
{
    long total = 0;
    DIR* dir = opendir("wSchedules");
    if (dir == nullptr)
        return 0;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        struct stat st;
        // The suffix has 7 characters; a name must be longer, so a file called just ".events" is
        // left out.
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".events") == 0 &&
            stat(("wSchedules/" + name).c_str(), &st) == 0)
            total += (long)st.st_size;
    }
    closedir(dir);
    return total;
}

// The four items of a schedule do not overlap: i = 0 runs from 10:00 to 10:30 and i = 3 from 16:00
// to 16:30, each on its own output. All lie after the injected time of 08:00.
std::string Item(int s, int i)
{
    char text[1024];
    snprintf(text, sizeof text,
             R"({"uuid":"%08x-0000-4000-8000-%012x","title":"t","description":"","startDate":"2025-01-01",)"
             R"("holidays":"ignore","priority":0,"outputs":["Output%d"],"value":{"enabled":false,"value":0},)"
             R"("excludes":{"range":[],"event":[]},"repeat":{"type":"week","every":1,"days":["mon","tue","wed","thu","fri"],)"
             R"("time":[{"start":"%02d:00:00","end":"%02d:30:00"}],"range":[{"start":"jan,1","end":"dec,31"}]}})",
             s, i, i + 1, 10 + i * 2, 10 + i * 2);
    return text;
}

void Build()
{
    static char folder[] = "/tmp/vorn-schedules-bench-XXXXXX";
    Bench_EnterScratchFolder(folder);
    // Static, because the hooks are used by pointer long after Build has returned. They are set
    // before the worker and the set start, so that both see injected time from the beginning.
    static const SystemTimeHooks hooks = {ReadWall, ReadMono, SetWall};
    SystemTime_SetHooks(&hooks);
    if (StateMachineWorker_Initialize() != 0 || wSchedulesV2_Initialize("wSchedules", &g_set) != 0)
        exit(1);
    char names[wScheduleV2_Outputs][wScheduleV2_OutputNameMax + 1] = {"Output1", "Output2", "Output3", "Output4"};
    for (int s = 0; s < 100; s++) {
        char id[40];
        snprintf(id, sizeof id, "%08x-1111-4111-8111-111111111111", s);
        std::string text = std::string("{\"version\":2,\"uuid\":\"") + id + "\",\"name\":\"s\",\"outputs\":[],\"items\":[";
        for (int i = 0; i < 4; i++) {
            if (i > 0)
                text += ",";
            text += Item(s, i);
        }
        text += "]}";
        // The file must be there before OpenOrCreate, or the set would create a schedule without
        // these items.
        FILE* f = fopen((std::string("wSchedules/") + id + ".json").c_str(), "w");
        if (f == nullptr)
            exit(1);
        fputs(text.c_str(), f);
        fclose(f);
        wScheduleV2* schedule = nullptr;
        if (wSchedulesV2_OpenOrCreate(g_set, id, "s", names, &schedule) != 0)
            exit(1);
        for (LinkedListNode* n = schedule->items.head; n != nullptr; n = n->next)
            g_items.push_back(static_cast<wScheduleV2Item*>(n->item));
    }
    // Arm, then one work so every item knows its occurrence.
    wSchedulesV2_WorkSet(g_set, g_monoMS);
    g_monoMS += 1000;
    wSchedulesV2_WorkSet(g_set, g_monoMS);
}

// Sets the state directly, so the next work call has to find the occurrence again. Both
// recalculating cases pay for this loop inside their timing.
void ForceRecalculation()
{
    for (wScheduleV2Item* item : g_items)
        item->state = wScheduleV2Item_State_Calculating;
}

void BM_SetSteadySecond(benchmark::State& state)
{
    // Both figures keep growing through the whole process and the library may call this function
    // several times, so only the differences count.
    long saves = g_saves;
    long events = EventBytes();
    for (auto _ : state) {
        g_monoMS += 1000;
        wSchedulesV2_WorkSet(g_set, g_monoMS);
    }
    state.counters["saves_per_pass"] = (double)(g_saves - saves) / (double)state.iterations();
    state.counters["append_bytes_per_pass"] = (double)(EventBytes() - events) / (double)state.iterations();
}

void BM_BareItemsSteadySecond(benchmark::State& state)
{
    // Work takes the wall time in seconds but the monotonic time in milliseconds. One reading is
    // enough, as the wall clock does not move.
    uint64_t wall = g_wallMS / 1000;
    for (auto _ : state) {
        g_monoMS += 1000;
        for (wScheduleV2Item* item : g_items)
            wScheduleV2Item_Work(item, wall, g_monoMS);
    }
}

void BM_SetRecalculatingSecond(benchmark::State& state)
{
    for (auto _ : state) {
        ForceRecalculation();
        g_monoMS += 1000;
        wSchedulesV2_WorkSet(g_set, g_monoMS);
    }
}

void BM_BareItemsRecalculatingSecond(benchmark::State& state)
{
    uint64_t wall = g_wallMS / 1000;
    for (auto _ : state) {
        ForceRecalculation();
        g_monoMS += 1000;
        for (wScheduleV2Item* item : g_items)
            wScheduleV2Item_Work(item, wall, g_monoMS);
    }
}

// Keeps each case's time and counters for main while still printing the usual console table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Summary rows such as mean or deviation are skipped; with repetitions, the last single
        // run stays.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
                // Counters are stored without the case name, which works because only
                // BM_SetSteadySecond sets some.
                for (const auto& [name, counter] : run.counters)
                    counters[name] = counter.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> counters;
};

// Both cases must use the same time unit: 30 us against 20 us gives 1.5. A case that did not run,
// for instance because of a filter, gives 0.
double Ratio(const RatioReporter& r, const char* a, const char* b)
{
    auto x = r.times.find(a);
    auto y = r.times.find(b);
    return x != r.times.end() && y != r.times.end() && y->second > 0 ? x->second / y->second : 0;
}

} // namespace

// The function names are also the keys that main passes to Ratio, so renaming one here without
// changing main turns its ratio into 0.
BENCHMARK(BM_SetSteadySecond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareItemsSteadySecond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetRecalculatingSecond)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareItemsRecalculatingSecond)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // Set before Build, since the items' hours are local time and must not depend on the machine's
    // zone.
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    // The set and the items log their calculations; the figures go to stderr.
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Build();
    // Installed after Build, so the files written during setup are not counted.
    File_SetFaultHook(CountSaves);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Standard output already goes to /dev/null, so the table would be lost there.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fprintf(stderr, "steady second: set pass / bare item work = %.2f\n",
            Ratio(reporter, "BM_SetSteadySecond", "BM_BareItemsSteadySecond"));
    fprintf(stderr, "recalculating second: set pass / bare item work = %.2f\n",
            Ratio(reporter, "BM_SetRecalculatingSecond", "BM_BareItemsRecalculatingSecond"));
    fprintf(stderr, "steady passes: %.0f saves and %.0f appended bytes per pass\n",
            reporter.counters["saves_per_pass"], reporter.counters["append_bytes_per_pass"]);
    File_SetFaultHook(nullptr);
    wSchedulesV2_Dispose(g_set);
    StateMachineWorker_Dispose();
    // The real clock returns only after the set and the worker have been disposed under the
    // injected one.
    SystemTime_SetHooks(nullptr);
    benchmark::Shutdown();
    return 0;
}
