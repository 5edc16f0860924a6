// A schedule file as the set opens it: any bytes stand in the file, the
// schedule is opened, worked for a few seconds and saved, then opened again
// from that save and saved once more; the two saves must be equal. A file
// that does not open must stay byte for byte as it was. The zone is pinned,
// with summer time, so the calendar paths are the same on every host.
#include "FuzzSupport.h"
#include "core/StateMachineWorker.h"
#include "services/wScheduleV2.h"
#include "services/wSchedulesV2.h"
#include "support/FakeClock.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kId = "0b6f7d3e-5a41-4c2b-9d8e-1f2a3b4c5d6e";
constexpr const char* kPath = "wSchedules/0b6f7d3e-5a41-4c2b-9d8e-1f2a3b4c5d6e.json";
char g_pattern[] = "/tmp/vorn-schedulefile-XXXXXX";
wSchedulesV2* g_set = nullptr;

void Setup()
{
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Fuzz_EnterScratchFolder(g_pattern);
    FakeClock::Install();
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(wSchedulesV2_Initialize("wSchedules", &g_set) == 0);
}

std::string ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const char* path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

wScheduleV2* Open()
{
    char names[wScheduleV2_Outputs][wScheduleV2_OutputNameMax + 1] = {"Output1", "Output2"};
    wScheduleV2* s = nullptr;
    int r = wSchedulesV2_OpenOrCreate(g_set, kId, "Name", names, &s);
    Fuzz_Check((r == 0) == (s != nullptr));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);
    remove("wSchedules/0b6f7d3e-5a41-4c2b-9d8e-1f2a3b4c5d6e.events");
    WriteFile(kPath, text);
    FakeClock::wallMS = 1743289200000ull; // 2025-03-30 00:00 local: a summer-time change
    FakeClock::monoMS = 1000000ull;

    wScheduleV2* s = Open();
    if (s == nullptr) {
        Fuzz_Check(ReadFile(kPath) == text);
        return 0;
    }
    for (int i = 0; i < 4; i++) {
        wSchedulesV2_WorkSet(g_set, FakeClock::monoMS);
        FakeClock::monoMS += 1000;
        FakeClock::wallMS += 3600 * 1000;
    }
    s->needSave = 1;
    Fuzz_Check(wScheduleV2_Save(s) == 0);
    std::string first = ReadFile(kPath);
    wSchedulesV2_RemoveSchedule(g_set, s);

    s = Open();
    Fuzz_Check(s != nullptr);
    s->needSave = 1;
    Fuzz_Check(wScheduleV2_Save(s) == 0);
    Fuzz_Check(ReadFile(kPath) == first);
    wSchedulesV2_RemoveSchedule(g_set, s);
    return 0;
}
