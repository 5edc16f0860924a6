// Lists the occurrences of one schedule item, as the schedule computes them,
// in the time zone of the environment (TZ).
// Usage: ScheduleEvents <item.json> <from> <to> [work]
//   item.json  one item object as it stands in a schedule file
//   from, to   local date-time texts: "2025-06-01", "2025-06-01 08:00" or
//              "2025-06-01 08:00:00"
//   work       list as the item is worked (moves applied, exclusions left
//              out) instead of showing exclusions and moves
// The item's own log lines come first; the last line is the listing,
// {"start":..,"end":..} objects separated by ','.
#include "Libs/JSON/JsonParser.h"
#include "foundation/wString.h"
#include "services/wScheduleV2Item.h"

#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5 || (argc == 5 && strcmp(argv[4], "work") != 0)) {
        fprintf(stderr, "usage: %s <item.json> <from> <to> [work]\n", argv[0]);
        return 2;
    }
    tzset();
    wString text;
    wString_Initialize(&text, 1024);
    if (wString_ReadFromFile(&text, argv[1], 5) != 0) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        wString_Dispose(&text);
        return 1;
    }
    char error[JSONPARSER_ERROR_MAX] = "";
    struct _json_value* doc = JsonParser_Parse(text.text, text.length, error);
    wString_Dispose(&text);
    if (doc == nullptr) {
        fprintf(stderr, "%s: %s is no JSON: %s\n", argv[0], argv[1], error);
        return 1;
    }
    wScheduleV2Item* item = nullptr;
    int r = wScheduleV2Item_Initialize(nullptr, doc, &item);
    JsonParser_Free(doc);
    if (r < 0) {
        fprintf(stderr, "%s: the item is refused (%d): it needs a \"startDate\"\n", argv[0], r);
        return 1;
    }
    wString out;
    wString_Initialize(&out, 1024);
    uint8_t mode = argc == 5 ? wScheduleV2Item_Mode_Work : wScheduleV2Item_Mode_List;
    r = wScheduleV2Item_GetEvents(item, argv[2], argv[3], 0, 0, &out, mode);
    if (r == -1)
        fprintf(stderr, "%s: a date does not read; use YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS\n", argv[0]);
    else if (r == -2)
        fprintf(stderr, "%s: the item has no usable repeat rule\n", argv[0]);
    else
        printf("%s\n", out.text);
    wString_Dispose(&out);
    wScheduleV2Item_Dispose(item);
    return r == 0 ? 0 : 1;
}
