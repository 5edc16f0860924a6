// A spot-price file as the price server may send it, for the local day
// 2025-11-02: the input is the body, checked and applied to a store in a
// scratch folder as the fetch callback does. A refused answer leaves the
// store byte for byte; an accepted one writes only slots of that day, and
// every stored price is a finite number. Never a crash, a leak or a hang.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/VornCore.h"
#include "services/ChronoDB.h"
#include "services/Spotprice.h"
#include "support/FakeClock.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
constexpr const char* kPath = "cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb";
char g_pattern[] = "/dev/shm/vorn-spotprice-fuzz-XXXXXX";
Spotprice g_service;
uint64_t g_dayStart = 0, g_dayEnd = 0;

std::string ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Setup()
{
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Fuzz_EnterScratchFolder(g_pattern);
    jansson_InitializeGlobal();
    Fuzz_Check(VornCore_SetTimezone(kZone, strlen(kZone)) == 0);
    FakeClock::wallMS = 1762090000000ull; // 2025-11-02 13:26:40 UTC
    FakeClock::Install();
    memset(&g_service, 0, sizeof g_service);
    Spotprice_CreateDatabase(&g_service);
    Fuzz_Check(g_service.db != nullptr);
    Fuzz_Check(Spotprice_LocalDay(FakeClock::wallMS, &g_dayStart, &g_dayEnd) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (Setup(), true);
    (void)ready;
    std::string before = ReadFile(kPath);
    int r = Spotprice_ApplyFile(&g_service, reinterpret_cast<const char*>(data), size, g_dayStart, g_dayEnd);
    if (r < 0) {
        Fuzz_Check(ReadFile(kPath) == before);
        return 0;
    }
    ChronoDB* db = g_service.db;
    for (uint64_t t = db->header.start; t < g_dayEnd + 8 * SPOTPRICE_INTERVAL_MS; t += SPOTPRICE_INTERVAL_MS) {
        ComValue v;
        ComValue_Clear(&v);
        uint64_t at = t;
        int got = ChronoDB_GetValue(db, &at, &v, 0);
        if (t < g_dayStart || t >= g_dayEnd)
            Fuzz_Check(got != 0);
        else if (got == 0)
            Fuzz_Check(std::isfinite(ComValue_ToFloat(&v)));
    }
    // Nothing grows the file past the block that holds the day's last slot.
    Fuzz_Check(ChronoDB_GetEndTime(db) <= g_dayEnd + 8 * SPOTPRICE_INTERVAL_MS);
    return 0;
}
