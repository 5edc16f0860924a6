// The replies of the weather service and of the booking service come from
// outside. The first byte picks the block (even: Weather, odd: QZBBokning),
// the rest is the reply body as the block takes it after a 2xx status. A
// refused reply leaves every output as it was (Weather: but Error, set); a
// taken one makes them all from that reply, and every number stays finite.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/Folder.h"
#include "foundation/wString.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "logics/LogicsQZBBokning.h"
#include "logics/LogicsWeather.h"
#include "support/FakeClock.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Feeds one reply body to a block of a small Logics app and compares the block's outputs from
// before and after. The engine and the app are built once and serve every input, so a block may
// still hold what an earlier accepted reply gave it; a refusal is therefore measured against a
// fresh snapshot, not against fixed values. Weather and Booking both take their snapshots through
// Read.
static char s_folder[] = "/tmp/vorn-reply-fuzz-XXXXXX";
static Logics s_engine;
static LogicsApp* s_app = nullptr;

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    Fuzz_Check(freopen("/dev/null", "w", stdout) != NULL);
    FakeClock::Install();   // a still clock: no poll or fetch falls due
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(Folder_CreateRecursive("Logics/storage") == 0);
    Fuzz_Check(Logics_Initialize(&s_engine, "Logics/storage") == 0);
    json_error_t error;
    // The ids are the ones the checks look up: 1 is the block Weather uses, 2 the one Booking
    // uses.
    json_t* doc = jansson_loads(
        "{\"version\": 4, \"file\": {\"block\": ["
        "{\"id\": 1, \"type\": 1601, \"uuid\": \"00000000-0000-4000-8000-000000000001\"},"
        "{\"id\": 2, \"type\": 608, \"uuid\": \"00000000-0000-4000-8000-000000000002\", \"constant\": "
        "{\"Address\": \"127.0.0.1\", \"Port\": 9, \"UUID\": \"3f2c1b0a-9d8e-4f7a-8b6c-5d4e3f2a1b0c\"}}]}}",
        0, &error);
    Fuzz_Check(doc != NULL);
    Fuzz_Check(LogicsApp_Initialize(&s_engine, NULL, doc, NULL, NULL, &s_app) == 0);
    jansson_decref(doc);
}

// Output values copied out of a block, grouped by type and in the order of the names given to
// Read. Equality is exact, also for the doubles; a NaN would never equal itself, but Read has
// already refused it.
struct Outputs {
    std::vector<double> dec;
    std::vector<uint8_t> flags;
    std::vector<std::string> texts;
    bool operator==(const Outputs& o) const { return dec == o.dec && flags == o.flags && texts == o.texts; }
};

static Outputs Read(LogicsBlock* block, const std::vector<const char*>& decs, const std::vector<const char*>& bools,
                    const std::vector<const char*>& strings)
{
    Outputs out;
    void* p = nullptr;
    for (const char* name : decs) {
        Fuzz_Check(LogicsBlock_GetOutput(block, "DEC", name, &p) == 1);
        Fuzz_Check(std::isfinite(*(double*)p));
        out.dec.push_back(*(double*)p);
    }
    for (const char* name : bools) {
        Fuzz_Check(LogicsBlock_GetOutput(block, "BOOL", name, &p) == 1);
        out.flags.push_back(*(uint8_t*)p);
    }
    for (const char* name : strings) {
        Fuzz_Check(LogicsBlock_GetOutput(block, "STRING", name, &p) == 1);
        out.texts.push_back(((wString*)p)->text);
    }
    return out;
}

static void Weather(const char* body, size_t length)
{
    LogicsBlock* block = LogicsApp_GetBlock(s_app, 1);
    // The order matters: the checks below use dec[0] as Output, dec[1] as Time and dec[2] as
    // Interval.
    const std::vector<const char*> decs = {"Output", "Time", "Interval", "Probability"};
    Outputs before = Read(block, decs, {"Valid"}, {});
    int r = Logics_Weather_TakeReply(block->object, body, length);
    Outputs after = Read(block, decs, {"Valid"}, {});
    // Error is read apart from the snapshot because a refusal sets it, which would make before and
    // after differ.
    void* error = nullptr;
    Fuzz_Check(LogicsBlock_GetOutput(block, "BOOL", "Error", &error) == 1);
    if (r != 0) {
        Fuzz_Check(after == before);
        Fuzz_Check(*(uint8_t*)error == 1);
        return;
    }
    Fuzz_Check(r == 0 && *(uint8_t*)error == 0 && after.flags[0] == 1);
    // The floor comparison demands a whole number for Time: 1200.0 passes, 1200.5 fails.
    Fuzz_Check(after.dec[0] > -100.0 && after.dec[2] >= 60.0 && after.dec[1] == std::floor(after.dec[1]));
    // All from this reply: its temperature is the output.
    json_error_t jerr;
    // The body has no closing NUL, so it is parsed by length.
    json_t* doc = jansson_loadb(body, length, 0, &jerr);
    Fuzz_Check(doc != NULL);
    // A missing "current" gives NULL, which the outer lookup passes on to the check below. The
    // value found is borrowed from doc, so only doc is released.
    json_t* t = jansson_object_get(jansson_object_get(doc, "current"), "temperature_2m");
    Fuzz_Check(t != NULL && jansson_is_number(t) && jansson_number_value(t) == after.dec[0]);
    jansson_decref(doc);
}

static void Booking(const char* body, size_t length)
{
    LogicsBlock* block = LogicsApp_GetBlock(s_app, 2);
    const std::vector<const char*> decs = {"TimeToStart", "TimeToEnd", "NextSetpoint"};
    const std::vector<const char*> bools = {"HasBooking", "Active"};
    const std::vector<const char*> texts = {"NextTitle", "InfoText"};
    // The block runs before each snapshot, so the first one already shows what an earlier reply
    // left behind and a refused reply isn't blamed for it. The clock stands still, so the times to
    // start and end don't drift between the two runs.
    LogicsBlock_Work(block, 1.0, 0);
    Outputs before = Read(block, decs, bools, texts);
    int r = Logics_QZBBokning_TakeReply(block->object, body, length);
    LogicsBlock_Work(block, 1.0, 0);
    Outputs after = Read(block, decs, bools, texts);
    if (r != 0)
        Fuzz_Check(after == before);
    else
        Fuzz_Check(after.flags[0] == 1 || after.texts[0] == "Ingen bokning");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        Setup();
        ready = true;
    }
    // One byte is enough: it picks the block, and the body is then empty with length 0.
    if (size < 1)
        return 0;
    const char* body = reinterpret_cast<const char*>(data + 1);
    if ((data[0] & 1) == 0)
        Weather(body, size - 1);
    else
        Booking(body, size - 1);
    return 0;
}
