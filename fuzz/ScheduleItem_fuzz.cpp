// Schedule items as a schedule file holds them: any text is parsed, read as
// an item, written, read again and written again, and the two written texts
// must be equal (every written file reads back as it was). The item is then
// calculated at a few times, and the raw bytes are read as a date-time text.
// The zone is pinned, with summer time, so the calendar paths are the same
// on every host.
#include "FuzzSupport.h"
#include "Libs/JSON/JsonParser.h"
#include "services/wScheduleV2Item.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void Setup()
{
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
}

wScheduleV2Item* ReadItem(const std::string& text, int* result)
{
    char error[JSONPARSER_ERROR_MAX];
    struct _json_value* doc = JsonParser_Parse(text.data(), text.size(), error);
    if (doc == nullptr) {
        *result = -100;
        return nullptr;
    }
    wScheduleV2Item* item = nullptr;
    *result = wScheduleV2Item_Initialize(nullptr, doc, &item);
    JsonParser_Free(doc);
    Fuzz_Check((*result >= 0) == (item != nullptr));
    return item;
}

std::string Written(const wScheduleV2Item* item)
{
    wString out;
    Fuzz_Check(wString_Initialize(&out, 256) == 0);
    Fuzz_Check(wScheduleV2Item_Write(item, &out) == 0);
    std::string text(out.text, out.length);
    wString_Dispose(&out);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);

    ScheduleDateTime dt;
    int parsed = DateTime_Parse(&dt, text.c_str());
    Fuzz_Check(parsed <= 0 && parsed >= -5);
    if (parsed == 0)
        Fuzz_Check(strlen(dt.localText) == 19 && strlen(dt.utcText) == 19);
    uint8_t month = 0;
    uint8_t day = 0;
    if (wScheduleV2Item_ParseMonthDay(text.c_str(), &month, &day) == 0)
        Fuzz_Check(month >= 1 && month <= 12 && day >= 1 && day <= 31);

    int r = 0;
    wScheduleV2Item* item = ReadItem(text, &r);
    if (item == nullptr)
        return 0;
    std::string first = Written(item);
    int r2 = 0;
    wScheduleV2Item* again = ReadItem(first, &r2);
    Fuzz_Check(again != nullptr);
    Fuzz_Check(Written(again) == first);
    wScheduleV2Item_Dispose(again);

    const uint64_t times[] = {0, 1748764800ull, 1743296400ull, 1761440400ull, 4294967295ull, (uint64_t)-3600};
    for (uint64_t now : times) {
        wScheduleV2Item_Process_Result result;
        wScheduleV2Item_Process(item, now, &result, wScheduleV2Item_Mode_Work);
        Fuzz_Check(result.state >= wScheduleV2Item_State_Calculating && result.state <= wScheduleV2Item_State_Ended);
        wScheduleV2Item_Process(item, now, &result, wScheduleV2Item_Mode_List);
    }
    uint64_t mono = 1000;
    for (uint64_t now : times) {
        wScheduleV2Item_Work(item, now, mono);
        mono += 1000;
    }
    wString out;
    Fuzz_Check(wString_Initialize(&out, 64) == 0);
    wScheduleV2Item_GetEvents(item, "2025-03-01", "2025-04-15", 3, 1, &out, wScheduleV2Item_Mode_List);
    wString_Dispose(&out);
    wScheduleV2Item_Dispose(item);
    return 0;
}
