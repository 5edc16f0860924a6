/*
 * Reads a calendar item from parsed JSON, writes it back as indented text and works out when it is
 * active. Reading fills a zeroed record, and its findings decide whether the item needs saving.
 * The engine turns a time in epoch seconds into the running or next occurrence, by one search for
 * once rules and another for week rules, both using the exclude lists. The periodic work stores
 * that occurrence, searches again when it is over and logs state changes through the owning
 * schedule; the listing repeats the same search with a moving cursor. Exclude lookups named
 * Process return 0 on a hit, those named Get return 1.
 */
#include "services/wScheduleV2Item.h"

#include "Libs/JSON/JsonParser.h"
#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cmath>
#include <cstring>
#include <json-parser/json.h>

const char* const wScheduleV2Item_StateStr[4] = {"Calculating", "Unactive", "Active", "Ended"};
const char* const wScheduleV2Item_RepeatTypeStr[3] = {"unknown", "once", "week"};
// The index is the stored holidays value: reading searches this table and writing indexes it, so
// order and length must match the loops bounded by 4.
const char* const wScheduleV2Item_HolidaysStr[4] = {"ignore", "exclude", "include", "only"};
// Indexes 0 to 6 follow tm_wday, where Sunday is 0, because ProcessWeekDay tests bit tm_wday of
// the day mask. Index 7 is the bit that stands for the whole week.
const char* const wScheduleV2Item_DaysStr[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
// These spellings are both read and written. Changing one would make month ranges already saved
// with the old spelling fail to parse, and they would be dropped on load.
const char* const wScheduleV2Item_MonthStr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "okt", "nov", "dec"};

namespace {

// Gives the epoch in the unsigned type of the engine's time arguments, so comparisons do not mix
// signed and unsigned. It suits epochs of 0 and later.
uint64_t At(const ScheduleDateTime* dt) { return (uint64_t)dt->epoch; }

// ---------------------------------------------------------------- reading

// The local date of a parsed text at 00:00:00.
int ParseDate(const char* text, ScheduleDateTime* out)
{
    ScheduleDateTime parsed;
    if (DateTime_Parse(&parsed, text) != 0)
        return -1;
    // The -1 arguments keep year, month and day; only the time of day is cleared. The engine
    // compares start and end dates as midnights, so a time written in the text must not survive
    // here.
    if (DateTime_Set(&parsed, -1, -1, -1, 0, 0, 0) != 0)
        return -1;
    *out = parsed;
    return 0;
}

const json_value* Member(const json_value* object, const char* name, json_type type)
{
    const json_value* node = nullptr;
    // A member of the wrong type is treated like a missing one, so callers have a single failure
    // case and may read the union field of the requested type without checking again.
    if (json_extend_getNodeByName(object, name, &node) != 0 || node == nullptr || node->type != type)
        return nullptr;
    return node;
}

const char* StringMember(const json_value* object, const char* name)
{
    const json_value* node = Member(object, name, json_string);
    // The text belongs to the parsed tree and is valid only as long as that tree is.
    return node != nullptr ? node->u.string.ptr : nullptr;
}

// A whole number held to the int range (a real is truncated); false when
// the member is missing or not a number.
bool IntMember(const json_value* object, const char* name, int64_t min, int64_t max, int64_t* out)
{
    const json_value* node = nullptr;
    if (json_extend_getNodeByName(object, name, &node) != 0 || node == nullptr)
        return false;
    if (node->type == json_integer) {
        // Out-of-range numbers are held at the nearest limit, not refused. A priority of
        // 5000000000 read with the 32-bit limits becomes 2147483647 and still counts as present.
        int64_t v = node->u.integer;
        *out = v < min ? min : v > max ? max : v;
        return true;
    }
    if (node->type == json_double && std::isfinite(node->u.dbl)) {
        *out = Memory_DoubleToInt64(node->u.dbl, min, max);
        return true;
    }
    return false;
}

bool BoolMember(const json_value* object, const char* name, uint8_t* out)
{
    // On failure the target is left untouched, so callers set their default first, as is done for
    // external and valueEnabled.
    const json_value* node = Member(object, name, json_boolean);
    if (node == nullptr)
        return false;
    *out = node->u.boolean ? 1 : 0;
    return true;
}

bool NumberMember(const json_value* object, const char* name, double* out)
{
    const json_value* node = nullptr;
    if (json_extend_getNodeByName(object, name, &node) != 0 || node == nullptr)
        return false;
    double v;
    if (node->type == json_integer)
        v = (double)node->u.integer;
    else if (node->type == json_double)
        v = node->u.dbl;
    else
        return false;
    // A value that prints as "inf" or "nan" would not read back.
    if (!std::isfinite(v))
        return false;
    *out = v;
    return true;
}

struct Reader {
    wScheduleV2Item* item;
    unsigned code; // the last marking finding, 0 none
    // A later finding overwrites an earlier one. The number is only logged; what matters to the
    // result is whether it is still 0 at the end of the read.
    void Mark(unsigned c) { code = c; }
};

// Callers depend on the memory being zeroed: ReadWeek ORs bits into days without clearing it, and
// disposal tests the once and week pointers of items that were only partly read.
template <typename T> T* NewRecord() { return static_cast<T*>(WAllocator_Calloc(sizeof(T))); }

void FreeList(LinkedList* list)
{
    // Entries are freed as plain blocks, so this suits only lists whose entries own no further
    // memory. The loop ends at the first NULL returned.
    void* entry;
    while ((entry = LinkedList_RemoveFirst(list)) != nullptr)
        WAllocator_Free(entry);
    LinkedList_Dispose(list);
}

void FreeWeek(wScheduleV2Item_Week* week)
{
    // Items with a once rule, or with no readable rule, have no week record.
    if (week == nullptr)
        return;
    FreeList(&week->times);
    FreeList(&week->ranges);
    WAllocator_Free(week);
}

void ReadExcludes(Reader* r, const json_value* object)
{
    wScheduleV2Item* item = r->item;
    const json_value* excludes = Member(object, "excludes", json_object);
    if (excludes == nullptr) {
        r->Mark(20);
        return;
    }
    const json_value* ranges = Member(excludes, "range", json_array);
    for (unsigned i = 0; ranges != nullptr && i < ranges->u.array.length; i++) {
        const json_value* entry = ranges->u.array.values[i];
        const char* start = StringMember(entry, "start");
        const char* end = StringMember(entry, "end");
        if (start == nullptr || end == nullptr) {
            // A bad entry is skipped and the rest are kept. The mark makes the item need saving,
            // and since the entry never reached the list, the next save drops it from the file.
            r->Mark(16);
            continue;
        }
        ScheduleDateTime s;
        ScheduleDateTime e;
        if (DateTime_Parse(&s, start) != 0 || DateTime_Parse(&e, end) != 0) {
            r->Mark(15);
            continue;
        }
        auto* range = NewRecord<wScheduleV2Item_ExcludeRange>();
        if (range == nullptr || LinkedList_AddLast(&item->excludeRanges, range) != 0) {
            WAllocator_Free(range);
            r->Mark(14);
            continue;
        }
        // Filling the record after it was added is fine because the list holds the pointer. Adding
        // first keeps a single failure branch, where the record is in no list and can be freed.
        range->start = s;
        range->end = e;
    }
    const json_value* events = Member(excludes, "event", json_array);
    for (unsigned i = 0; events != nullptr && i < events->u.array.length; i++) {
        const json_value* entry = events->u.array.values[i];
        const char* start = StringMember(entry, "start");
        if (start == nullptr) {
            r->Mark(19);
            continue;
        }
        ScheduleDateTime s;
        if (DateTime_Parse(&s, start) != 0) {
            r->Mark(18);
            continue;
        }
        const char* move = StringMember(entry, "move");
        const char* end = StringMember(entry, "end");
        // A move needs both its new start and its new end. With only one of them, or with an empty
        // text, the entry is read as a plain exclusion that cancels the occurrence.
        bool moved = move != nullptr && end != nullptr && move[0] != '\0' && end[0] != '\0';
        ScheduleDateTime m;
        ScheduleDateTime e;
        // Epoch 0 in move and end is the mark of a plain exclusion. The writer, the week search
        // and GetFirstMovedEvent all test for it, so both must be set even when nothing was moved.
        DateTime_SetEpoch(&m, 0);
        DateTime_SetEpoch(&e, 0);
        if (moved && (DateTime_Parse(&m, move) != 0 || DateTime_Parse(&e, end) != 0)) {
            r->Mark(17);
            continue;
        }
        auto* event = NewRecord<wScheduleV2Item_ExcludeEvent>();
        if (event == nullptr || LinkedList_AddLast(&item->excludeEvents, event) != 0) {
            WAllocator_Free(event);
            continue;
        }
        event->start = s;
        event->move = m;
        event->end = e;
        if (moved)
            wrintf("A move is append to list: %s > %s - %s\r\n", s.localText, m.localText, e.localText);
        else
            wrintf("A exclude is append to list: %s\r\n", s.localText);
    }
}

void ReadOnce(Reader* r, const json_value* repeat)
{
    wScheduleV2Item* item = r->item;
    const json_value* time = Member(repeat, "time", json_object);
    ScheduleDateTime s;
    ScheduleDateTime e;
    if (time == nullptr || DateTime_Parse(&s, StringMember(time, "start")) != 0 ||
        DateTime_Parse(&e, StringMember(time, "end")) != 0) {
        // Without its times the rule means nothing: the item is kept, never
        // active and never ended, and saved in full form next time.
        r->Mark(29);
        return;
    }
    auto* once = NewRecord<wScheduleV2Item_Once>();
    if (once == nullptr) {
        r->Mark(29);
        return;
    }
    once->start = s;
    once->end = e;
    // The type is set only together with its record. On the earlier returns repeatType keeps its
    // zero value, and wScheduleV2Item_Process then leaves the state at Calculating.
    item->once = once;
    item->repeatType = wScheduleV2Item_RepeatType_Once;
    wrintf("Once time read OK > %s > %s\r\n", s.localTime, e.localTime);
}

void ReadWeek(Reader* r, const json_value* repeat)
{
    wScheduleV2Item* item = r->item;
    auto* week = NewRecord<wScheduleV2Item_Week>();
    if (week == nullptr) {
        r->Mark(29);
        return;
    }
    LinkedList_Initialize(&week->times);
    LinkedList_Initialize(&week->ranges);
    int64_t every = 1;
    // The full 64-bit limits are passed so that an unsuitable number is seen as such and not
    // clamped: 300 gives 1 here, whereas limits of 1 and 255 would have turned it into 255. The
    // result must fit the byte below.
    if (!IntMember(repeat, "every", INT64_MIN, INT64_MAX, &every) || every < 1 || every > 255)
        every = 1;
    week->every = (uint8_t)every;

    const json_value* days = Member(repeat, "days", json_array);
    if (days == nullptr)
        r->Mark(22);
    for (unsigned i = 0; days != nullptr && i < days->u.array.length; i++) {
        const json_value* v = days->u.array.values[i];
        int d = v->type == json_string ? wScheduleV2Item_DaysGetIntFromStr(v->u.string.ptr) : -1;
        if (d < 0) {
            r->Mark(21);
            continue;
        }
        // One bit per table index: "mon" and "wed" have indexes 1 and 3, giving 0x02 | 0x08 =
        // 0x0A. Repeated names change nothing, and "all" sets 0x80.
        week->days |= (uint8_t)(1u << d);
    }

    const json_value* times = Member(repeat, "time", json_array);
    if (times == nullptr)
        r->Mark(25);
    for (unsigned i = 0; times != nullptr && i < times->u.array.length; i++) {
        const json_value* entry = times->u.array.values[i];
        const char* start = StringMember(entry, "start");
        const char* end = StringMember(entry, "end");
        if (start == nullptr || end == nullptr) {
            r->Mark(24);
            continue;
        }
        ScheduleDateTime s;
        ScheduleDateTime e;
        if (DateTime_Parse(&s, start) != 0 || DateTime_Parse(&e, end) != 0) {
            r->Mark(23);
            continue;
        }
        auto* window = NewRecord<wScheduleV2Item_TimeWindow>();
        if (window == nullptr || LinkedList_AddLast(&week->times, window) != 0) {
            WAllocator_Free(window);
            continue;
        }
        window->start = s;
        window->end = e;
    }

    const json_value* ranges = Member(repeat, "range", json_array);
    if (ranges == nullptr)
        r->Mark(28);
    for (unsigned i = 0; ranges != nullptr && i < ranges->u.array.length; i++) {
        const json_value* entry = ranges->u.array.values[i];
        const char* start = StringMember(entry, "start");
        const char* end = StringMember(entry, "end");
        if (start == nullptr || end == nullptr) {
            r->Mark(27);
            continue;
        }
        // The pair is parsed into a local first, so a failed parse leaves no record to undo. It
        // also ensures that listed ranges hold months 1 to 12, which WriteRepeat needs when it
        // indexes the month table with month - 1.
        wScheduleV2Item_MonthDayRange md;
        if (wScheduleV2Item_ParseMonthDay(start, &md.startMonth, &md.startDay) != 0 ||
            wScheduleV2Item_ParseMonthDay(end, &md.endMonth, &md.endDay) != 0) {
            r->Mark(26);
            continue;
        }
        auto* range = NewRecord<wScheduleV2Item_MonthDayRange>();
        if (range == nullptr || LinkedList_AddLast(&week->ranges, range) != 0) {
            WAllocator_Free(range);
            continue;
        }
        *range = md;
    }
    // The week is attached even when days, times or ranges were missing or partly bad. With no
    // days the rule matches no date, while an empty range list means the whole year.
    item->week = week;
    item->repeatType = wScheduleV2Item_RepeatType_Week;
}

void ReadRepeat(Reader* r, const json_value* object)
{
    const json_value* repeat = Member(object, "repeat", json_object);
    if (repeat == nullptr) {
        r->Mark(31);
        return;
    }
    const char* type = StringMember(repeat, "type");
    if (type == nullptr)
        r->Mark(30);
    else if (strcmp(type, "once") == 0)
        ReadOnce(r, repeat);
    else if (strcmp(type, "week") == 0)
        ReadWeek(r, repeat);
    else
        r->Mark(29);
}

// ---------------------------------------------------------------- writing

void Indent(wString* out, int level)
{
    for (int i = 0; i < level; i++)
        wString_Append(out, "\t", 1);
}

// A JSON string with the standard escapes, so every written text reads back.
void AppendString(wString* out, const char* text)
{
    wString_Append(out, "\"", 1);
    // The bytes are walked as unsigned. As signed values the bytes of UTF-8 text above 0x7F could
    // be negative, pass the test for control characters below and be escaped wrongly; this way
    // they are copied as they are.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        char esc[8];
        switch (*p) {
        case '"': wString_Append(out, "\\\"", 2); break;
        case '\\': wString_Append(out, "\\\\", 2); break;
        case '\b': wString_Append(out, "\\b", 2); break;
        case '\f': wString_Append(out, "\\f", 2); break;
        case '\n': wString_Append(out, "\\n", 2); break;
        case '\r': wString_Append(out, "\\r", 2); break;
        case '\t': wString_Append(out, "\\t", 2); break;
        default:
            if (*p < 0x20) {
                snprintf(esc, sizeof esc, "\\u%04x", *p);
                wString_Append(out, esc, 6);
            } else {
                wString_Append(out, p, 1);
            }
        }
    }
    wString_Append(out, "\"", 1);
}

// "name": "text" on its own line; comma says whether another member follows.
void StringLine(wString* out, int level, const char* name, const char* text, bool comma)
{
    Indent(out, level);
    wString_sprintf(out, "\"%s\": ", name);
    AppendString(out, text);
    wString_Put(out, comma ? ",\r\n" : "\r\n");
}

void RawLine(wString* out, int level, const char* name, const char* value, bool comma)
{
    // The value goes out without quotes or escaping, so it must already be valid JSON such as a
    // number, true, [] or {}. Free text belongs in StringLine.
    Indent(out, level);
    wString_sprintf(out, "\"%s\": %s%s\r\n", name, value, comma ? "," : "");
}

void Open(wString* out, int level, const char* name, const char* bracket)
{
    Indent(out, level);
    if (name != nullptr)
        wString_sprintf(out, "\"%s\": %s\r\n", name, bracket);
    else
        wString_sprintf(out, "%s\r\n", bracket);
}

void Close(wString* out, int level, const char* bracket, bool comma)
{
    Indent(out, level);
    wString_sprintf(out, "%s%s\r\n", bracket, comma ? "," : "");
}

void PairObject(wString* out, int level, const char* start, const char* end, bool comma)
{
    Open(out, level, nullptr, "{");
    StringLine(out, level + 1, "start", start, end != nullptr);
    if (end != nullptr)
        StringLine(out, level + 1, "end", end, false);
    Close(out, level, "}", comma);
}

void WriteRepeat(const wScheduleV2Item* item, wString* out, int level)
{
    if (item->repeatType == wScheduleV2Item_RepeatType_Once && item->once != nullptr) {
        Open(out, level, "repeat", "{");
        StringLine(out, level + 1, "type", "once", true);
        Open(out, level + 1, "time", "{");
        StringLine(out, level + 2, "start", item->once->start.localTime, true);
        StringLine(out, level + 2, "end", item->once->end.localTime, false);
        Close(out, level + 1, "}", false);
        Close(out, level, "}", false);
        return;
    }
    if (item->repeatType != wScheduleV2Item_RepeatType_Week || item->week == nullptr) {
        // The member is written even without a usable rule, because it is the last one in the item
        // and the member before it already ended with a comma.
        RawLine(out, level, "repeat", "{}", false);
        return;
    }
    const wScheduleV2Item_Week* week = item->week;
    Open(out, level, "repeat", "{");
    StringLine(out, level + 1, "type", "week", true);
    char number[16];
    snprintf(number, sizeof number, "%u", (unsigned)week->every);
    RawLine(out, level + 1, "every", number, true);

    const char* days[8];
    int n = 0;
    // Bit 7 covers the other bits, so a mask such as 0x8A is written as "all" alone. Reading that
    // back gives 0x80, which matches the same days.
    if (week->days & 0x80) {
        days[n++] = wScheduleV2Item_DaysStr[7];
    } else {
        for (int d = 0; d < 7; d++)
            if (week->days & (1u << d))
                days[n++] = wScheduleV2Item_DaysStr[d];
    }
    if (n == 0) {
        RawLine(out, level + 1, "days", "[]", true);
    } else {
        Open(out, level + 1, "days", "[");
        for (int i = 0; i < n; i++) {
            Indent(out, level + 2);
            AppendString(out, days[i]);
            wString_Put(out, i + 1 < n ? ",\r\n" : "\r\n");
        }
        Close(out, level + 1, "]", true);
    }

    if (week->times.count == 0) {
        RawLine(out, level + 1, "time", "[]", true);
    } else {
        Open(out, level + 1, "time", "[");
        for (LinkedListNode* node = week->times.head; node != nullptr; node = node->next) {
            auto* w = static_cast<const wScheduleV2Item_TimeWindow*>(node->item);
            PairObject(out, level + 2, w->start.localTime, w->end.localTime, node->next != nullptr);
        }
        Close(out, level + 1, "]", true);
    }

    if (week->ranges.count == 0) {
        RawLine(out, level + 1, "range", "[]", false);
    } else {
        Open(out, level + 1, "range", "[");
        for (LinkedListNode* node = week->ranges.head; node != nullptr; node = node->next) {
            auto* md = static_cast<const wScheduleV2Item_MonthDayRange*>(node->item);
            char start[32];
            char end[32];
            // Months are stored from 1 and the table starts at 0, so month 3, day 15 is written as
            // "mar,15", the form that wScheduleV2Item_ParseMonthDay accepts.
            snprintf(start, sizeof start, "%s,%u", wScheduleV2Item_MonthStr[md->startMonth - 1], (unsigned)md->startDay);
            snprintf(end, sizeof end, "%s,%u", wScheduleV2Item_MonthStr[md->endMonth - 1], (unsigned)md->endDay);
            PairObject(out, level + 2, start, end, node->next != nullptr);
        }
        Close(out, level + 1, "]", false);
    }
    Close(out, level, "}", false);
}

} // namespace

// ------------------------------------------------------------------ names

int wScheduleV2Item_DaysGetIntFromStr(const char* text)
{
    // The comparison is exact and case-sensitive. A NULL text skips the loop and gives -1, like an
    // unknown name.
    for (int i = 0; text != nullptr && i < 8; i++)
        if (strcmp(text, wScheduleV2Item_DaysStr[i]) == 0)
            return i;
    return -1;
}

int wScheduleV2Item_MonthGetIntFromStr(const char* text)
{
    for (int i = 0; text != nullptr && i < 12; i++)
        if (strcmp(text, wScheduleV2Item_MonthStr[i]) == 0)
            return i + 1;
    return -1;
}

int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day)
{
    if (text == nullptr)
        return -1;
    // Three letters, a comma, then 1 or 2 digits and nothing else: the day
    // is stored in a byte, so a longer number must not be read.
    char name[4] = {0, 0, 0, 0};
    // Stops at the end of a short text, so text[3] is read only once three characters are known to
    // be there.
    for (int i = 0; i < 3; i++) {
        if (text[i] == '\0')
            return -1;
        name[i] = text[i];
    }
    if (text[3] != ',')
        return -1;
    int m = wScheduleV2Item_MonthGetIntFromStr(name);
    if (m < 0)
        return -1;
    const char* p = text + 4;
    int d = 0;
    int digits = 0;
    // At most three digits are taken, which keeps d below 1000. A longer run leaves a digit at p
    // and fails the end test below, while "jan,255" is read whole and fails the limit of 31. The
    // day is not checked against the length of its month.
    while (*p >= '0' && *p <= '9' && digits < 3) {
        d = d * 10 + (*p - '0');
        p++;
        digits++;
    }
    if (digits == 0 || *p != '\0' || d < 1 || d > 31)
        return -1;
    *month = (uint8_t)m;
    *day = (uint8_t)d;
    return 0;
}

// ------------------------------------------------------------ life cycle

int wScheduleV2Item_Read(wScheduleV2Item* item, const struct _json_value* object)
{
    // Expects a freshly initialized item: the lists are appended to and the once and week pointers
    // are assigned without freeing what they held. Returns 0 or 1 for needs saving, -2 when the
    // start date is unusable and -1 when an output name cannot be stored; after a negative result
    // the item is only partly filled and must be disposed.
    Reader r{item, 0};

    const char* id = StringMember(object, "uuid");
    if (id == nullptr) {
        // The mark matters here: without a save the next load would generate yet another uuid, and
        // the item could not be found again by the one it had.
        uuid_Generate(&item->id);
        r.Mark(2);
    } else if (uuid_Parse(&item->id, id) != 0) {
        uuid_Generate(&item->id);
        r.Mark(1);
    }
    const char* title = StringMember(object, "title");
    if (title == nullptr) {
        title = "No title";
        r.Mark(3);
    }
    wString_Set(&item->title, title);
    const char* description = StringMember(object, "description");
    if (description == nullptr) {
        description = "";
        r.Mark(4);
    }
    wString_Set(&item->description, description);
    item->external = 0;
    BoolMember(object, "external", &item->external);

    // The start date is the one member whose absence refuses the whole item. The others fall back
    // to a default or are left out.
    if (ParseDate(StringMember(object, "startDate"), &item->startDate) != 0)
        return -2;
    // An item without end date writes the local date of epoch 0, which is
    // 1969-12-31 west of UTC: both mean no end date, so a change of zone
    // never turns them into an end in the past.
    DateTime_SetEpoch(&item->endDate, 0);
    ScheduleDateTime end;
    if (ParseDate(StringMember(object, "endDate"), &end) == 0 && strcmp(end.localDate, "1970-01-01") != 0 &&
        strcmp(end.localDate, "1969-12-31") != 0)
        item->endDate = end;

    item->holidays = wScheduleV2Item_Holidays_Ignore;
    const char* holidays = StringMember(object, "holidays");
    if (holidays == nullptr) {
        r.Mark(6);
    } else {
        // The default set above stays when the text matches no entry, so holidays is a valid table
        // index after reading.
        int found = -1;
        for (int i = 0; i < 4; i++)
            if (strcmp(holidays, wScheduleV2Item_HolidaysStr[i]) == 0)
                found = i;
        if (found < 0)
            r.Mark(5);
        else
            item->holidays = found;
    }

    const json_value* outputs = Member(object, "outputs", json_array);
    if (outputs == nullptr)
        r.Mark(9);
    for (unsigned i = 0; outputs != nullptr && i < outputs->u.array.length; i++) {
        const json_value* v = outputs->u.array.values[i];
        // Entries that are not texts, and empty names, are passed over without a mark, so they
        // alone do not make the item need saving.
        if (v->type != json_string || v->u.string.ptr[0] == '\0')
            continue;
        char* name = static_cast<char*>(WAllocator_Calloc(wScheduleV2Item_OutputMax + 1));
        if (name == nullptr)
            return -1;
        // The block is one byte larger than the copy limit and zeroed, so a name cut at
        // wScheduleV2Item_OutputMax characters still ends with a terminator.
        strncpy(name, v->u.string.ptr, wScheduleV2Item_OutputMax);
        if (LinkedList_AddLast(&item->outputs, name) != 0) {
            WAllocator_Free(name);
            return -1;
        }
    }

    int64_t priority = 0;
    if (!IntMember(object, "priority", INT32_MIN, INT32_MAX, &priority))
        r.Mark(10);
    item->priority = (int)priority;

    item->valueEnabled = 0;
    item->value = 0;
    const json_value* value = Member(object, "value", json_object);
    if (value == nullptr) {
        r.Mark(13);
    } else {
        if (!BoolMember(value, "enabled", &item->valueEnabled))
            r.Mark(12);
        if (!NumberMember(value, "value", &item->value))
            r.Mark(11);
    }

    ReadExcludes(&r, object);
    ReadRepeat(&r, object);

    wrintf("wScheduleV2Item.needSave: %u\r\n", r.code);
    return r.code != 0 ? 1 : 0;
}

// Returns 0 or 1 with a new item in *out that the caller then owns, and does not add it to the
// schedule's list. -1 means no memory or no out pointer; -2 means the item could not be read,
// whatever the reason was.
int wScheduleV2Item_Initialize(wScheduleV2* owner, const struct _json_value* object, wScheduleV2Item** out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    auto* item = NewRecord<wScheduleV2Item>();
    if (item == nullptr)
        return -1;
    item->owner = owner;
    if (wString_Initialize(&item->title, 32) != 0 || wString_Initialize(&item->description, 32) != 0) {
        wString_Dispose(&item->title);
        WAllocator_Free(item);
        return -1;
    }
    // The lists have to be ready before reading, because a failed read goes straight to
    // wScheduleV2Item_Dispose, which empties all three.
    LinkedList_Initialize(&item->outputs);
    LinkedList_Initialize(&item->excludeRanges);
    LinkedList_Initialize(&item->excludeEvents);
    DateTime_SetEpoch(&item->startDate, 0);
    DateTime_SetEpoch(&item->endDate, 0);
    DateTime_SetEpoch(&item->occurrenceStart, 0);
    DateTime_SetEpoch(&item->occurrenceEnd, 0);
    item->state = wScheduleV2Item_State_Calculating;

    int r = wScheduleV2Item_Read(item, object);
    if (r < 0) {
        wScheduleV2Item_Dispose(item);
        return -2;
    }
    if (r == 1)
        item->needSave = 1;
    wrintf("wScheduleV2Item_Initialize(%s)\r\n>\"%s\" %s > %s\r\n", item->id.text, item->title.text,
           item->startDate.localText, item->endDate.localText);
    *out = item;
    return r;
}

void wScheduleV2Item_Dispose(wScheduleV2Item* item)
{
    // The item is not taken out of its schedule here. An item that is listed must first be
    // unlinked with wScheduleV2_RemoveItem, or the schedule would keep pointers to freed memory.
    if (item == nullptr)
        return;
    if (item->once != nullptr)
        WAllocator_Free(item->once);
    FreeWeek(item->week);
    FreeList(&item->excludeRanges);
    FreeList(&item->excludeEvents);
    FreeList(&item->outputs);
    wString_Dispose(&item->title);
    wString_Dispose(&item->description);
    WAllocator_Free(item);
}

int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event)
{
    // A NULL item leads to a NULL schedule, which the event writer answers with -1, so the failure
    // reaches the caller.
    return wScheduleV2_WriteEvent(item != nullptr ? item->owner : nullptr, item, event);
}

int wScheduleV2Item_Write(const wScheduleV2Item* item, wString* out)
{
    // The text is appended to what out already holds, so the starting length is kept to tell at
    // the end whether anything was added.
    uint32_t before = out->length;
    // Each call below states by its comma flag whether another member follows. "repeat" must stay
    // last; a new member goes before it and needs a comma.
    Open(out, 0, nullptr, "{");
    StringLine(out, 1, "uuid", item->id.text, true);
    StringLine(out, 1, "title", item->title.text != nullptr ? item->title.text : "", true);
    StringLine(out, 1, "description", item->description.text != nullptr ? item->description.text : "", true);
    // Written only when set. Reading starts from 0, so leaving it out means the same as false.
    if (item->external)
        RawLine(out, 1, "external", "true", true);
    StringLine(out, 1, "startDate", item->startDate.localDate, true);
    StringLine(out, 1, "endDate", item->endDate.localDate, true);
    int holidays = item->holidays >= 0 && item->holidays < 4 ? item->holidays : 0;
    StringLine(out, 1, "holidays", wScheduleV2Item_HolidaysStr[holidays], true);
    char number[64];
    snprintf(number, sizeof number, "%d", item->priority);
    RawLine(out, 1, "priority", number, true);

    if (item->outputs.count == 0) {
        RawLine(out, 1, "outputs", "[]", true);
    } else {
        Open(out, 1, "outputs", "[");
        for (LinkedListNode* node = item->outputs.head; node != nullptr; node = node->next) {
            Indent(out, 2);
            AppendString(out, static_cast<const char*>(node->item));
            wString_Put(out, node->next != nullptr ? ",\r\n" : "\r\n");
        }
        Close(out, 1, "]", true);
    }

    Open(out, 1, "value", "{");
    RawLine(out, 2, "enabled", item->valueEnabled ? "true" : "false", true);
    // Sized for the longest double: the largest has 309 digits before the point, and with sign,
    // point and four decimals that makes 315 characters. A value of 21.5 is written as 21.5000,
    // and a value that is not finite as 0.0000, since "inf" and "nan" are not JSON.
    char value[400];
    snprintf(value, sizeof value, "%2.4lf", std::isfinite(item->value) ? item->value : 0.0);
    RawLine(out, 2, "value", value, false);
    Close(out, 1, "}", true);

    Open(out, 1, "excludes", "{");
    if (item->excludeRanges.count == 0) {
        RawLine(out, 2, "range", "[]", true);
    } else {
        Open(out, 2, "range", "[");
        for (LinkedListNode* node = item->excludeRanges.head; node != nullptr; node = node->next) {
            auto* range = static_cast<const wScheduleV2Item_ExcludeRange*>(node->item);
            PairObject(out, 3, range->start.localDate, range->end.localDate, node->next != nullptr);
        }
        Close(out, 2, "]", true);
    }
    if (item->excludeEvents.count == 0) {
        RawLine(out, 2, "event", "[]", false);
    } else {
        Open(out, 2, "event", "[");
        for (LinkedListNode* node = item->excludeEvents.head; node != nullptr; node = node->next) {
            auto* event = static_cast<const wScheduleV2Item_ExcludeEvent*>(node->item);
            // Uses the same test as the engine, so "move" and "end" are written together or not at
            // all. The flag also decides the comma after "start".
            bool moved = event->move.epoch != 0 && event->end.epoch != 0;
            Open(out, 3, nullptr, "{");
            StringLine(out, 4, "start", event->start.localText, moved);
            if (moved) {
                StringLine(out, 4, "move", event->move.localText, true);
                StringLine(out, 4, "end", event->end.localText, false);
            }
            Close(out, 3, "}", node->next != nullptr);
        }
        Close(out, 2, "]", false);
    }
    Close(out, 1, "}", true);

    WriteRepeat(item, out, 1);
    Close(out, 0, "}", false);
    // wString reports no memory per call; a short text tells it all at once.
    return out->length > before && out->text[out->length - 1] == '\n' ? 0 : -1;
}

// ------------------------------------------------------------------ engine

namespace {

void SetEnded(wScheduleV2Item_Process_Result* result)
{
    // Start and end get the same marker time. An ended item therefore has a nonzero end, which
    // tells it apart from a result that was not calculated, where both stay 0.
    DateTime_SetEpoch(&result->start, wScheduleV2Item_EndedEpoch);
    DateTime_SetEpoch(&result->end, wScheduleV2Item_EndedEpoch);
    result->state = wScheduleV2Item_State_Ended;
}

void ClearEvent(wScheduleV2Item_Process_Result* result)
{
    DateTime_SetEpoch(&result->eventStart, 0);
    DateTime_SetEpoch(&result->eventMove, 0);
    DateTime_SetEpoch(&result->eventEnd, 0);
}

// The local date of date at the local time of day of timeOfDay.
void PlaceOn(ScheduleDateTime* out, const ScheduleDateTime* date, const ScheduleDateTime* timeOfDay)
{
    *out = *date;
    // Works on local clock fields and not on added seconds, so a window at 08:30 stays at 08:30 on
    // days when the clock changes. The date 5 March 14:20 with time 08:30:00 gives 5 March
    // 08:30:00.
    DateTime_Set(out, -1, -1, -1, timeOfDay->local.tm_hour, timeOfDay->local.tm_min, timeOfDay->local.tm_sec);
}

// Steps by the calendar day because a local day is not 86400 seconds long when the clock changes.
// At the end of a month it passes a day past the last one, such as 32, and depends on DateTime_Set
// carrying that into the next month.
void NextMidnight(ScheduleDateTime* day) { DateTime_Set(day, -1, -1, day->local.tm_mday + 1, 0, 0, 0); }

void StateAt(wScheduleV2Item_Process_Result* result, uint64_t now)
{
    // An occurrence includes its start and excludes its end. When now is at or past the end
    // neither branch applies and the state set by wScheduleV2Item_Process, Calculating, remains,
    // so the item's work searches again on a later pass.
    if (now < At(&result->start))
        result->state = wScheduleV2Item_State_Unactive;
    else if (now < At(&result->end))
        result->state = wScheduleV2Item_State_Active;
}

// The end of the run of overlapping exclude ranges that holds time, or
// time itself when none does.
uint64_t SkipExcluded(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeRange** last)
{
    // With ranges [10, 20) and [15, 30) and time 12, the first step moves to 20, which lies in the
    // second range, and the next step moves to 30, the result. *last is written only when
    // something was skipped, so callers set it to NULL beforehand.
    wScheduleV2Item_ExcludeRange* range = nullptr;
    while (wScheduleV2Item_ProcessExcludeRange(item, time, &range) == 0) {
        // Of all ranges holding time take the one reaching furthest, so each
        // step moves strictly forward.
        for (LinkedListNode* node = item->excludeRanges.head; node != nullptr; node = node->next) {
            auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(node->item);
            if (At(&r->start) <= time && time < At(&r->end) && At(&r->end) > At(&range->end))
                range = r;
        }
        time = At(&range->end);
        *last = range;
    }
    return time;
}

// The earliest exclude range starting after from and before limit: the
// occurrence that runs at from ends there.
wScheduleV2Item_ExcludeRange* FirstRangeStartingIn(wScheduleV2Item* item, uint64_t from, uint64_t limit)
{
    wScheduleV2Item_ExcludeRange* best = nullptr;
    for (LinkedListNode* node = item->excludeRanges.head; node != nullptr; node = node->next) {
        auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(node->item);
        if (At(&r->start) > from && At(&r->start) < limit && (best == nullptr || At(&r->start) < At(&best->start)))
            best = r;
    }
    return best;
}

void LogRange(const wScheduleV2Item_ExcludeRange* range)
{
    wrintf("Found next excluded range: %s > %s\r\n", range->start.localText, range->end.localText);
}

// A once item is active over [S, E) less its exclude ranges: S is the first
// day at the start time, E the end date (the first day when there is none)
// at the end time.
void ProcessOnce(wScheduleV2Item* item, uint64_t now, wScheduleV2Item_Process_Result* result)
{
    ScheduleDateTime s;
    ScheduleDateTime e;
    PlaceOn(&s, &item->startDate, &item->once->start);
    // Example: days 1 to 3 May, 08:00 to 18:00, with 2 May 00:00 to 3 May 00:00 excluded. At 1 May
    // 12:00 the item is active from 1 May 08:00 until 2 May 00:00. At 2 May 10:00 the next
    // occurrence is 3 May 00:00 to 18:00. From 3 May 18:00 on it has ended.
    PlaceOn(&e, item->endDate.epoch != 0 ? &item->endDate : &item->startDate, &item->once->end);
    uint64_t end = At(&e);
    if (now >= end) {
        SetEnded(result);
        return;
    }
    // The search never starts before the first start time, so exclude ranges over by then have no
    // influence on a future occurrence.
    uint64_t from = now > At(&s) ? now : At(&s);
    wScheduleV2Item_ExcludeRange* skipped = nullptr;
    uint64_t start = SkipExcluded(item, from, &skipped);
    if (skipped != nullptr)
        LogRange(skipped);
    if (start >= end) {
        // The rest of the span is excluded: nothing is left to come.
        SetEnded(result);
        return;
    }
    if (start == now && now > At(&s)) {
        // Active: the occurrence began at the later of S and the end of the
        // last range before now.
        wScheduleV2Item_ExcludeRange* lastRange = nullptr;
        // GetLastExcludeRange wants an end strictly before its time. Passing now + 1 lets a range
        // that ends exactly at now count, so the new occurrence begins there and not at S.
        if (wScheduleV2Item_GetLastExcludeRange(item, now + 1, &lastRange) == 1 && At(&lastRange->end) > At(&s))
            DateTime_SetEpoch(&result->start, lastRange->end.epoch);
        else
            result->start = s;
    } else if (start == At(&s)) {
        result->start = s;
    } else {
        DateTime_SetEpoch(&result->start, (int64_t)start);
    }
    result->end = e;
    // Only the part up to the next exclusion is reported. The part after it is found by a later
    // search, once now has reached this end.
    wScheduleV2Item_ExcludeRange* next = FirstRangeStartingIn(item, start, end);
    if (next != nullptr) {
        LogRange(next);
        result->end = next->start;
    }
    StateAt(result, now);
}

void ProcessWeek(wScheduleV2Item* item, uint64_t now, wScheduleV2Item_Process_Result* result, uint8_t mode)
{
    // The real clock is needed beside now, because the event listing passes its cursor as now. Old
    // exclusions must be removed by real time, not because a listing looked far ahead.
    uint64_t wall = SystemTimeMS(nullptr) / 1000;
    bool hasEnd = item->endDate.epoch != 0;
    // The end date is held at 00:00, so a week item is over as that day begins: with an end date
    // of 10 June, 9 June is the last day searched. A once item differs, as it runs to its end time
    // on the end date.
    if (hasEnd && now >= At(&item->endDate)) {
        SetEnded(result);
        return;
    }
    // Never before the first day.
    ScheduleDateTime day;
    // From here on day may carry a time of day. On the current date this keeps windows that are
    // already over from being found again.
    if (now < At(&item->startDate))
        day = item->startDate;
    else
        DateTime_SetEpoch(&day, (int64_t)now);
    ScheduleDateTime limitDate;
    if (hasEnd) {
        limitDate = item->endDate;
    } else {
        DateTime_SetEpoch(&limitDate, (int64_t)now);
        DateTime_AddDays(&limitDate, 1460);
    }
    uint64_t limit = At(&limitDate);
    // Where the search stands after an exclude range that ended during a
    // day: a window of that day counts from there on.
    uint64_t floor = 0;

    for (int counter = 366;;) {
        // Counting down before the test allows 365 rounds. A step to the next day and a skip over
        // an exclude range both use one round, so the search ends even without an end date.
        counter--;
        if (counter <= 0 || At(&day) >= limit) {
            SetEnded(result);
            return;
        }
        wScheduleV2Item_ExcludeRange* range = nullptr;
        if (wScheduleV2Item_ProcessExcludeRange(item, At(&day), &range) == 0) {
            // Continue at the range's end itself: going back to its midnight
            // would find the same range again and again.
            day = range->end;
            floor = At(&range->end);
            continue;
        }
        // Both checks answer 1 for a match, unlike the exclude lookup above, which answers 0.
        if (wScheduleV2Item_ProcessWeekDay(item, &day) != 1 || wScheduleV2Item_ProcessWeekRange(item, &day) != 1) {
            NextMidnight(&day);
            // A new day is searched from its midnight, so the end of a range from an earlier day
            // must not shift its windows.
            floor = 0;
            continue;
        }
        // t moves through the windows of a single date while day stays put for the step to the
        // next midnight.
        ScheduleDateTime t = day;
        ScheduleDateTime ws;
        ScheduleDateTime we;
        while (wScheduleV2Item_ProcessWeekDayTime(item, &t, &ws, &we) == 1) {
            wScheduleV2Item_ExcludeEvent* event = nullptr;
            // The match is on the exact start of the window, so it has to come before ws is raised
            // to the floor below. An exclusion saved for 08:00 would no longer be found once ws
            // had become 10:30.
            bool excluded = wScheduleV2Item_ProcessExcludeEvent(item, At(&ws), &event) == 0;
            // A skipped window earlier in this loop may have left its exclusion in the result, and
            // it must not be reported with the next one.
            ClearEvent(result);
            if (excluded) {
                bool plain = event->move.epoch == 0 || event->end.epoch == 0;
                // A moved occurrence is kept until its new end has passed as well. If 08:00 to
                // 10:00 was moved to 15:00 to 16:00 the same day, the record stays until 16:00,
                // because GetFirstMovedEvent still needs it.
                if (wall >= At(&we) && (plain || At(&event->end) <= wall)) {
                    // Passed for good: the exclusion has nothing left to do.
                    LinkedList_Remove(&item->excludeEvents, event);
                    WAllocator_Free(event);
                    // The record is freed now, so event must not be used below. The excluded flag
                    // stays set, so a work pass still skips this window.
                    item->needSave = 1;
                } else {
                    result->eventStart = event->start;
                    result->eventMove = event->move;
                    result->eventEnd = event->end;
                }
            }
            // The next window of this date starts its search here.
            ScheduleDateTime after = we;
            // Working skips an excluded window; other modes keep it so that the listing can show
            // it as excluded or moved. With windows 08:00 to 10:00 and 14:00 to 16:00 and the
            // first excluded, t becomes 10:00 and the second is found next.
            if (now >= At(&we) || (excluded && mode == wScheduleV2Item_Mode_Work)) {
                if (At(&after) <= At(&t))
                    break;
                t = after;
                continue;
            }
            // After a range that ended at 10:30, a window of 09:00 to 12:00 is still found because
            // its end lies ahead, and it then counts from 10:30.
            if (floor > At(&ws))
                DateTime_SetEpoch(&ws, (int64_t)floor);
            // An exclude range that begins inside the window ends it there.
            wScheduleV2Item_ExcludeRange* cut = FirstRangeStartingIn(item, At(&ws), At(&we));
            // The cut comes after the exclusion handling, which needs the window's full end to
            // tell whether the window has passed.
            if (cut != nullptr)
                we = cut->start;
            wrintf("foundFirst: %s > %s\r\n", ws.localText, we.localText);
            result->start = ws;
            result->end = we;
            // A moved occurrence replaces the regular one only if it starts earlier. With the next
            // window on Thursday 08:00 and one moved to Wednesday 15:00, Wednesday is taken; when
            // it is over, the next search finds Thursday. The listing reports moves with their
            // original window instead.
            if (mode == wScheduleV2Item_Mode_Work) {
                wScheduleV2Item_ExcludeEvent* moved = nullptr;
                if (wScheduleV2Item_GetFirstMovedEvent(item, now, &moved) == 1 && At(&moved->move) < At(&result->start)) {
                    result->start = moved->move;
                    result->end = moved->end;
                }
            }
            StateAt(result, now);
            return;
        }
        NextMidnight(&day);
        floor = 0;
    }
}

} // namespace

int wScheduleV2Item_ProcessExcludeRange(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeRange** out)
{
    // Returns the first hit in list order, which with overlapping ranges need not be the one
    // reaching furthest; SkipExcluded looks further for that reason. *out is set only on a hit.
    for (LinkedListNode* node = item->excludeRanges.head; node != nullptr; node = node->next) {
        auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(node->item);
        if (At(&r->start) <= time && time < At(&r->end)) {
            *out = r;
            return 0;
        }
    }
    return 1;
}

int wScheduleV2Item_GetNextExcludeRange(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeRange** out)
{
    wScheduleV2Item_ExcludeRange* best = nullptr;
    for (LinkedListNode* node = item->excludeRanges.head; node != nullptr; node = node->next) {
        auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(node->item);
        // A range that is already running counts too, since only its end has to lie after time.
        // Among the candidates the earliest start wins.
        if (At(&r->end) > time && (best == nullptr || At(&r->start) < At(&best->start)))
            best = r;
    }
    if (best == nullptr)
        return 0;
    *out = best;
    return 1;
}

int wScheduleV2Item_GetLastExcludeRange(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeRange** out)
{
    wScheduleV2Item_ExcludeRange* best = nullptr;
    for (LinkedListNode* node = item->excludeRanges.head; node != nullptr; node = node->next) {
        auto* r = static_cast<wScheduleV2Item_ExcludeRange*>(node->item);
        // Picks the range that ended most recently, strictly before time; one ending exactly at
        // time does not count.
        if (At(&r->end) < time && (best == nullptr || At(&r->end) > At(&best->end)))
            best = r;
    }
    if (best == nullptr)
        return 0;
    *out = best;
    return 1;
}

int wScheduleV2Item_ProcessExcludeEvent(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeEvent** out)
{
    for (LinkedListNode* node = item->excludeEvents.head; node != nullptr; node = node->next) {
        auto* e = static_cast<wScheduleV2Item_ExcludeEvent*>(node->item);
        if (At(&e->start) == time) {
            *out = e;
            return 0;
        }
    }
    return 1;
}

int wScheduleV2Item_GetFirstMovedEvent(wScheduleV2Item* item, uint64_t time, wScheduleV2Item_ExcludeEvent** out)
{
    wScheduleV2Item_ExcludeEvent* best = nullptr;
    for (LinkedListNode* node = item->excludeEvents.head; node != nullptr; node = node->next) {
        auto* e = static_cast<wScheduleV2Item_ExcludeEvent*>(node->item);
        // Plain exclusions have epoch 0 here and are passed over. A moved occurrence that is
        // running, or ends exactly at time, is still a candidate, and the earliest new start wins.
        if (e->move.epoch == 0 || e->end.epoch == 0 || At(&e->end) < time)
            continue;
        if (best == nullptr || At(&e->move) < At(&best->move))
            best = e;
    }
    if (best == nullptr)
        return 0;
    *out = best;
    return 1;
}

int wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item* item, const ScheduleDateTime* day)
{
    if (item->week == nullptr)
        return 0;
    uint8_t days = item->week->days;
    int wday = day->local.tm_wday;
    // Bit 7 accepts any day. Otherwise the weekday's own bit decides: with days 0x0A a Wednesday,
    // tm_wday 3, tests 0x08 and matches. The bounds keep the shift within the seven day bits.
    return (days & 0x80) != 0 || (wday >= 0 && wday < 7 && (days & (1u << wday)) != 0) ? 1 : 0;
}

int wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item* item, const ScheduleDateTime* day)
{
    if (item->week == nullptr)
        return 0;
    // No ranges means no restriction, so the rule holds all year.
    if (item->week->ranges.count == 0)
        return 1;
    // Ranges carry no year. Both ends are placed in the year of the tested day, so the same range
    // applies again every year.
    int year = day->local.tm_year + 1900;
    for (LinkedListNode* node = item->week->ranges.head; node != nullptr; node = node->next) {
        auto* md = static_cast<const wScheduleV2Item_MonthDayRange*>(node->item);
        ScheduleDateTime s;
        ScheduleDateTime e;
        DateTime_New(&s, year, md->startMonth, md->startDay, 0, 0, 0);
        DateTime_New(&e, year, md->endMonth, md->endDay, 0, 0, 0);
        // The end day itself is outside the range: "mar,1" to "mar,15" covers 1 to 14 March.
        if (At(&s) <= At(day) && At(day) < At(&e))
            return 1;
    }
    return 0;
}

int wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item* item, const ScheduleDateTime* t, ScheduleDateTime* start,
                                       ScheduleDateTime* end)
{
    if (item->week == nullptr)
        return 0;
    bool found = false;
    for (LinkedListNode* node = item->week->times.head; node != nullptr; node = node->next) {
        auto* w = static_cast<const wScheduleV2Item_TimeWindow*>(node->item);
        ScheduleDateTime s;
        ScheduleDateTime e;
        PlaceOn(&s, t, &w->start);
        PlaceOn(&e, t, &w->end);
        // Only windows that are over at t are passed over. One that is already running is returned
        // with its full start, so the caller can see that it is active.
        if (At(&e) <= At(t))
            continue;
        // The times may be stored in any order, so the whole list is compared to find the earliest
        // start. The outputs are written only when a window qualifies.
        if (!found || At(&s) < At(start)) {
            *start = s;
            *end = e;
            found = true;
        }
    }
    return found ? 1 : 0;
}

void wScheduleV2Item_Process(wScheduleV2Item* item, uint64_t now, wScheduleV2Item_Process_Result* result, uint8_t mode)
{
    // Every field gets a defined value first. An item without a usable rule keeps Calculating and
    // an end of 0, and wScheduleV2Item_GetEvents stops on that end.
    result->state = wScheduleV2Item_State_Calculating;
    DateTime_SetEpoch(&result->start, 0);
    DateTime_SetEpoch(&result->end, 0);
    ClearEvent(result);
    if (item->repeatType == wScheduleV2Item_RepeatType_Once && item->once != nullptr)
        ProcessOnce(item, now, result);
    else if (item->repeatType == wScheduleV2Item_RepeatType_Week && item->week != nullptr)
        ProcessWeek(item, now, result, mode);
}

void wScheduleV2Item_Work(wScheduleV2Item* item, uint64_t now, uint64_t monotonicMS)
{
    // The pace uses the monotonic clock while occurrences are compared with now, so setting the
    // wall clock cannot stall the work. A new item has nextWorkTime 0 and is worked at the first
    // call.
    if (monotonicMS < item->nextWorkTime)
        return;
    item->nextWorkTime = monotonicMS + 1000;
    int old = item->state;
    // Ended matches neither this test nor the one below, so an ended item is not searched again
    // and keeps its state.
    if (old == wScheduleV2Item_State_Unactive || old == wScheduleV2Item_State_Active) {
        // While the stored occurrence lasts, two comparisons replace the whole search. If now
        // moves back before the start, an active item becomes unactive again.
        if (now < At(&item->occurrenceEnd))
            item->state = now < At(&item->occurrenceStart) ? wScheduleV2Item_State_Unactive : wScheduleV2Item_State_Active;
        else
            item->state = wScheduleV2Item_State_Calculating;
    }
    // Runs in the same pass that found the occurrence over, so Calculating is normally left again
    // before the state is compared with the old one.
    if (item->state == wScheduleV2Item_State_Calculating) {
        wScheduleV2Item_Process_Result result;
        wScheduleV2Item_Process(item, now, &result, wScheduleV2Item_Mode_Work);
        item->occurrenceStart = result.start;
        item->occurrenceEnd = result.end;
        item->state = result.state;
    }
    // Only the states before and after the whole pass are compared. Two occurrences that follow
    // each other without a gap stay Active and log nothing.
    if (item->state == old)
        return;
    // Going from Calculating to Active or Unactive, as on the first pass after loading, logs
    // nothing; only Ended is logged from any earlier state.
    if (old == wScheduleV2Item_State_Unactive && item->state == wScheduleV2Item_State_Active)
        wScheduleV2Item_SetEvent(item, wScheduleV2_Event_ItemActivated);
    else if (old == wScheduleV2Item_State_Active && item->state == wScheduleV2Item_State_Unactive)
        wScheduleV2Item_SetEvent(item, wScheduleV2_Event_ItemUnactivated);
    else if (item->state == wScheduleV2Item_State_Ended)
        wScheduleV2Item_SetEvent(item, wScheduleV2_Event_ItemEnded);
}

int wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, int count, int page, wString* out,
                              uint8_t mode)
{
    ScheduleDateTime f;
    ScheduleDateTime t;
    // The result is -1 for a time that cannot be read, -2 for an item without a usable rule and 0
    // otherwise, even when nothing was listed. The objects are appended separated by commas,
    // without enclosing brackets.
    if (DateTime_Parse(&f, from) != 0 || DateTime_Parse(&t, to) != 0)
        return -1;
    if (item->repeatType == wScheduleV2Item_RepeatType_Once) {
        if (item->once == nullptr)
            return -2;
    } else if (item->repeatType == wScheduleV2Item_RepeatType_Week) {
        if (item->week == nullptr)
            return -2;
        // Trimming the span to the item's dates starts the cursor at the first possible day and
        // ends the loop at the end date.
        if (At(&f) < At(&item->startDate))
            f = item->startDate;
        if (item->endDate.epoch != 0 && At(&t) > At(&item->endDate))
            t = item->endDate;
    } else {
        return -2;
    }
    wrintf("wScheduleV2Item_GetEvents(%s > %s)\r\n", f.localText, t.localText);
    wrintf("GetEvent: %s > %s\r\n", f.localText, t.localText);

    uint64_t cursor = At(&f);
    int written = 0;
    int index = 0;
    // Each pass handles one occurrence and moves the cursor to its end, so at most 365 are looked
    // at, including those on earlier pages.
    for (int pass = 0; pass < 365 && cursor < At(&t); pass++) {
        wScheduleV2Item_Process_Result r;
        wScheduleV2Item_Process(item, cursor, &r, mode);
        if (r.state == wScheduleV2Item_State_Ended) {
            wrintf("currentProcess.m_State == wScheduleV2Item_State_Ended\r\n");
            break;
        }
        // An occurrence that starts at or after the end of the span does not belong to the list.
        // One that started before the span but still runs in it is listed with its full start.
        if ((r.state == wScheduleV2Item_State_Unactive || r.state == wScheduleV2Item_State_Active) && At(&r.start) >= At(&t))
            break;
        // Pages count from 0: with count 10 and page 2, indexes 20 to 29 are written and index 30
        // ends the loop. A count below 1 puts everything on one page.
        int pageOf = count > 0 ? index / count : 0;
        if (count > 0 && pageOf > page)
            break;
        if (r.state != wScheduleV2Item_State_Calculating || r.end.epoch != 0) {
            if (count < 1 || pageOf == page) {
                // The separator depends on what was written, not on index, so a later page does
                // not begin with a comma.
                const char* sep = written > 0 ? "," : "";
                // An exclusion without a complete move marks the window as excluded. With one, the
                // original window is listed and the new times are added under "moved".
                if (r.eventStart.epoch != 0 && (r.eventMove.epoch == 0 || r.eventEnd.epoch == 0))
                    wString_sprintf(out, "%s{\"start\":\"%s\",\"end\":\"%s\",\"excluded\":true}", sep, r.start.localText,
                                    r.end.localText);
                else if (r.eventStart.epoch != 0)
                    wString_sprintf(out, "%s{\"start\":\"%s\",\"end\":\"%s\",\"moved\":{\"start\":\"%s\",\"end\":\"%s\"}}", sep,
                                    r.start.localText, r.end.localText, r.eventMove.localText, r.eventEnd.localText);
                else
                    wString_sprintf(out, "%s{\"start\":\"%s\",\"end\":\"%s\"}", sep, r.start.localText, r.end.localText);
                written++;
            }
            // Occurrences on earlier pages are counted too, although they are not written; this is
            // what brings the count to the requested page.
            index++;
        }
        if (r.end.epoch == 0) {
            wrintf("currentProcess.m_End.epoch == 0!\r\n");
            break;
        }
        if (At(&r.end) <= cursor)
            break; // no progress: an end before its start
        cursor = At(&r.end);
    }
    return 0;
}
