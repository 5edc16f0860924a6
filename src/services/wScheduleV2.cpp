/*
 * Keeps one schedule: a list of items, the outputs they switch on, and the JSON file that stores
 * both. Initialize fixes the file's path from the id and then loads it, writing a new file when
 * there is none. After that the caller drives Work, which runs the items about once a second,
 * derives output states and countdowns, and saves when something is marked. Changes pass through
 * needSave marks on the schedule and its items, and a successful save is what clears them. The
 * schedule owns its listed items, while the event sink and the log size limit are shared by all
 * schedules.
 */
#include "services/wScheduleV2.h"

#include "Libs/JSON/JsonParser.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "services/wScheduleV2Item.h"
#include "services/wSchedulesV2.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <json-parser/json.h>
#include <sys/stat.h>

// Indexed by event number, so the order must match the wScheduleV2_Event values. These texts go
// into the event log, where changing one would make old and new lines differ.
const char* const wScheduleV2_EventStr[wScheduleV2_Event_Count] = {
    "unknown", "itemAdded", "itemEdited", "itemActivated", "itemUnactivated", "itemEnded", "itemDeleted",
};

namespace {

// While a sink is set it takes the events in place of the log file: WriteEvent returns its result
// and writes nothing itself.
wScheduleV2_EventSink g_sink = nullptr;
void* g_sinkContext = nullptr;
// Size in bytes that an event log may reach before WriteEvent moves it aside.
size_t g_eventLogCap = wScheduleV2_EventLogCap;

// The folder for both the schedule file and the event log. The result points into the owner or at
// a constant, so callers must not free it.
const char* FolderOf(const wScheduleV2* schedule)
{
    if (schedule->owner != nullptr && schedule->owner->folder.text != nullptr)
        return schedule->owner->folder.text;
    return wSchedulesV2_Folder;
}

// Fills a buffer of wScheduleV2_OutputNameMax + 1 bytes. Clearing all of it first guarantees the
// terminator, since strncpy adds none when the text is cut at the limit. NULL gives an empty name,
// which Work treats as an unused output.
void CopyName(char* out, const char* text)
{
    memset(out, 0, wScheduleV2_OutputNameMax + 1);
    if (text != nullptr)
        strncpy(out, text, wScheduleV2_OutputNameMax);
}

// A JSON string with the standard escapes, so every written text reads back.
void AppendString(wString* out, const char* text)
{
    wString_Append(out, "\"", 1);
    // Read as unsigned so that bytes from 0x80 up do not turn negative and fall into the control
    // character branch; UTF-8 text passes through unchanged.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : ""); *p != '\0';
         p++) {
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
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", *p);
                wString_Append(out, esc, 6);
            } else {
                wString_Append(out, p, 1);
            }
        }
    }
    wString_Append(out, "\"", 1);
}

// Writes four decimals, so 21.5 becomes 21.5000 and finer digits are rounded away. JSON has no NaN
// or infinity, so those become 0. The buffer is large because %lf writes a double near 1e308 with
// over 300 digits.
void AppendNumber(wString* out, double value)
{
    char text[400];
    snprintf(text, sizeof text, "%2.4lf", std::isfinite(value) ? value : 0.0);
    wString_Put(out, text);
}

// A member of the wrong type counts as missing, so callers can use the union field of the type
// they asked for after a single NULL test.
const json_value* Member(const json_value* object, const char* name, json_type type)
{
    const json_value* node = nullptr;
    if (json_extend_getNodeByName(object, name, &node) != 0 || node == nullptr || node->type != type)
        return nullptr;
    return node;
}

// The text belongs to the parsed document and must be copied before the document is freed.
const char* StringMember(const json_value* object, const char* name)
{
    const json_value* node = Member(object, name, json_string);
    return node != nullptr ? node->u.string.ptr : nullptr;
}

// A missing or unreadable version gives 0. Read accepts that as an old file, while SetData wants
// the exact current version.
int Version(const json_value* object)
{
    int32_t version = 0;
    if (json_extend_getIntValueByName(object, "version", &version) != 0)
        version = 0;
    return version;
}

// The -1 in both countdowns means there is no current item, as opposed to 0, which Work uses for a
// moment already reached.
void ClearResults(wScheduleV2* schedule)
{
    schedule->hasCurrentItem = 0;
    schedule->currentItem = nullptr;
    schedule->active = 0;
    schedule->secondsToStart = -1;
    schedule->secondsToEnd = -1;
}

// Items must be cleared along with the schedule: Work copies an item's mark up to the schedule, so
// one left set would cause a save on each pass.
void ClearMarks(wScheduleV2* schedule)
{
    schedule->needSave = 0;
    for (LinkedListNode* node = schedule->items.head; node != nullptr; node = node->next)
        static_cast<wScheduleV2Item*>(node->item)->needSave = 0;
}

// Only these two states are taken to have an occurrence whose start and end can be compared with
// the clock.
bool Usable(const wScheduleV2Item* item)
{
    return item->state == wScheduleV2Item_State_Unactive || item->state == wScheduleV2Item_State_Active;
}

} // namespace

// ------------------------------------------------------------ life cycle

int wScheduleV2_Initialize(wSchedulesV2* owner, const char* uuidText, const char* name,
                           const char (*outputNames)[wScheduleV2_OutputNameMax + 1], wScheduleV2** out)
{
    // Returns 0 with the schedule in out, -1 for a NULL out or no memory, and -2 when the file
    // exists but cannot be used. In the failing cases nothing is left for the caller to free.
    if (out == nullptr)
        return -1;
    *out = nullptr;
    auto* s = static_cast<wScheduleV2*>(WAllocator_Calloc(sizeof(wScheduleV2)));
    if (s == nullptr)
        return -1;
    s->owner = owner;
    LinkedList_Initialize(&s->items);
    if (wString_Initialize(&s->path, 64) != 0 || wString_Initialize(&s->name, 16) != 0 ||
        wString_Initialize(&s->valueUnit, 8) != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    // A missing or malformed id gets a fresh one, which also leads to a fresh file name below.
    if (uuidText == nullptr || uuid_Parse(&s->id, uuidText) != 0)
        uuid_Generate(&s->id);
    if (wString_Set(&s->name, name != nullptr ? name : "") != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    // These names are defaults: an "outputs" array in the file replaces them during the load.
    for (int i = 0; i < wScheduleV2_Outputs; i++) {
        CopyName(s->outputs[i].name, outputNames != nullptr ? outputNames[i] : nullptr);
        wrintf("OUTPUT%i = \"%s\"\r\n", i, s->outputs[i].name);
    }
    ClearResults(s);
    // The path is set before loading and not rebuilt later, so a file holding another uuid changes
    // the id but is still saved under the name it was opened with.
    if (wString_sprintf(&s->path, "%s/%s.json", FolderOf(s), s->id.text) != 0) {
        wScheduleV2_Dispose(s);
        return -1;
    }

    // NoFile means a first start, and 1 means the file was read but needs rewriting, for instance
    // because it lacked a name. Any other nonzero result gives up without touching the file.
    int r = wScheduleV2_Load(s);
    wrintf("wScheduleV2_Load(%s): %i\r\n", s->path.text, r);
    if (r == wScheduleV2_Load_NoFile || r == 1) {
        // A failed save keeps the marks: the next pass writes the file.
        s->needSave = 1;
        wScheduleV2_Save(s);
    } else if (r != 0) {
        wScheduleV2_Dispose(s);
        return r == wScheduleV2_Load_NoMemory ? -1 : -2;
    }
    wrintf("wScheduleV2 initiated(%s): %s\r\n", s->id.text, s->name.text);
    *out = s;
    return 0;
}

// Frees the listed items too, so pointers obtained from GetItem or CreateItem end here. It does
// not save: changes still marked are lost unless Save is called first.
void wScheduleV2_Dispose(wScheduleV2* schedule)
{
    if (schedule == nullptr)
        return;
    while (schedule->items.count > 0)
        wScheduleV2Item_Dispose(static_cast<wScheduleV2Item*>(LinkedList_RemoveFirst(&schedule->items)));
    LinkedList_Dispose(&schedule->items);
    wString_Dispose(&schedule->path);
    wString_Dispose(&schedule->name);
    wString_Dispose(&schedule->valueUnit);
    WAllocator_Free(schedule);
}

// -------------------------------------------------------------- the file

int wScheduleV2_Load(wScheduleV2* schedule)
{
    wrintf("wScheduleV2_Load()\r\n");
    // Only a file that is missing or empty may be written afresh: anything
    // else in its place (a folder, a file that does not read) is someone's
    // data and stays as it is.
    struct stat st;
    // An empty result is treated as a path that could not be resolved, and stops the load before
    // stat.
    const char* resolved = Folder_GetFullPath(schedule->path.text);
    if (resolved[0] == '\0')
        return wScheduleV2_Load_Unreadable;
    // Only ENOENT proves that the file is absent. Another error, such as a denied folder, must not
    // lead Initialize to write over it.
    if (stat(resolved, &st) != 0)
        return errno == ENOENT ? wScheduleV2_Load_NoFile : wScheduleV2_Load_Unreadable;
    if (!S_ISREG(st.st_mode))
        return wScheduleV2_Load_Unreadable;
    if (st.st_size == 0)
        return wScheduleV2_Load_NoFile;

    wString text;
    if (wString_Initialize(&text, 1024) != 0)
        return wScheduleV2_Load_NoMemory;
    int r = wString_ReadFromFile(&text, schedule->path.text, 0);
    if (r != 0) {
        wString_Dispose(&text);
        return wScheduleV2_Load_Unreadable;
    }
    char error[JSONPARSER_ERROR_MAX];
    error[0] = '\0';
    json_value* doc = JsonParser_Parse(text.text, text.length, error);
    // The raw text is released before the document is read, so the parsed tree must not refer to
    // it.
    wString_Dispose(&text);
    if (doc == nullptr || doc->type != json_object) {
        wrintf("JSON error: %s\r\n", doc == nullptr ? error : "not an object");
        JsonParser_Free(doc);
        return wScheduleV2_Load_NotJSON;
    }
    r = wScheduleV2_Read(schedule, doc, 1);
    JsonParser_Free(doc);
    return r;
}

// Returns 0 when the content was taken as it stood, 1 when something had to be filled in or left
// out, -1 for no memory, or NewerVersion. The version is checked before any field changes, so a
// document from a newer program leaves the schedule untouched.
int wScheduleV2_Read(wScheduleV2* schedule, const struct _json_value* object, uint8_t withItems)
{
    wrintf("wScheduleV2_Read()\r\n");
    if (Version(object) > wScheduleV2_Version)
        return wScheduleV2_Load_NewerVersion;
    // Later findings overwrite earlier ones: a missing name (2) followed by a bad item (7) logs 7.
    // Only zero or nonzero affects the result; the number is just for the log.
    uint32_t finding = 0;

    const char* id = StringMember(object, "uuid");
    if (id == nullptr || uuid_Parse(&schedule->id, id) != 0) {
        // The path keeps the name the schedule was opened with.
        uuid_Generate(&schedule->id);
        finding = 1;
    }
    const char* name = StringMember(object, "name");
    if (name == nullptr) {
        name = "";
        finding = 2;
    }
    if (wString_Set(&schedule->name, name) != 0)
        return -1;

    const json_value* outputs = Member(object, "outputs", json_array);
    // Without an array the current names stay. With one, all names are cleared first, so a shorter
    // array leaves the remaining outputs unused. A non-string entry leaves its own slot empty
    // rather than shifting the following names, and entries beyond the last output are ignored.
    if (outputs != nullptr) {
        for (int i = 0; i < wScheduleV2_Outputs; i++)
            CopyName(schedule->outputs[i].name, nullptr);
        for (unsigned i = 0; i < outputs->u.array.length && i < (unsigned)wScheduleV2_Outputs; i++) {
            const json_value* v = outputs->u.array.values[i];
            if (v->type == json_string)
                CopyName(schedule->outputs[i].name, v->u.string.ptr);
        }
    }

    if (withItems) {
        const json_value* items = Member(object, "items", json_array);
        if (items == nullptr) {
            finding = 8;
        } else {
            bool errors = false;
            for (unsigned i = 0; i < items->u.array.length; i++) {
                wScheduleV2Item* item = nullptr;
                // Flag 1 keeps loaded items from being marked as changes. Lack of memory ends the
                // read, while an item that is invalid or repeats a listed id is passed over and
                // the rest still load; the next save then writes the list without it.
                int r = wScheduleV2_CreateItem(schedule, items->u.array.values[i], &item, 1);
                if (r == -2)
                    return -1;
                if (r != 0) {
                    errors = true;
                    continue;
                }
                if (item->needSave)
                    finding = 6;
            }
            if (errors) {
                wrintf("Warning! Found errors in wScheduleV2 \"%s\"!\r\n", schedule->id.text);
                finding = 7;
            }
        }
    }
    wrintf("wScheduleV2.needSave = %u\r\n", finding);
    if (finding != 0)
        schedule->needSave = 1;
    return finding != 0 ? 1 : 0;
}

// With withItems 0 the item list is left out; Save passes 1. On -1 out may hold partial text,
// which the caller has to discard.
int wScheduleV2_GetData(const wScheduleV2* schedule, uint8_t withItems, wString* out)
{
    uint32_t before = out->length;
    wString_sprintf(out, "{\"version\":%d,\"uuid\":", wScheduleV2_Version);
    AppendString(out, schedule->id.text);
    wString_Put(out, ",\"name\":");
    AppendString(out, schedule->name.text);
    wString_Put(out, ",\"value\":{\"enabled\":");
    wString_Put(out, schedule->valueEnabled ? "true" : "false");
    wString_Put(out, ",\"unit\":");
    AppendString(out, schedule->valueUnit.text);
    wString_Put(out, ",\"max\":");
    AppendNumber(out, schedule->valueMax);
    wString_Put(out, ",\"min\":");
    AppendNumber(out, schedule->valueMin);
    wString_Put(out, "},\"outputs\":[");
    for (int i = 0; i < wScheduleV2_Outputs; i++) {
        if (i > 0)
            wString_Put(out, ",");
        AppendString(out, schedule->outputs[i].name);
    }
    wString_Put(out, "]");
    if (withItems) {
        wString_Put(out, ",\"items\":[");
        for (LinkedListNode* node = schedule->items.head; node != nullptr; node = node->next) {
            if (wScheduleV2Item_Write(static_cast<wScheduleV2Item*>(node->item), out) != 0)
                return -1;
            if (node->next != nullptr)
                wString_Put(out, ",");
        }
        wString_Put(out, "]");
    }
    wString_Put(out, "}");
    // wString reports no memory per call; a short text tells it all at once.
    return out->length > before && out->text[out->length - 1] == '}' ? 0 : -1;
}

// Returns 0, -1 for no memory, -2 when the text could not be built, or -3 when the file was not
// written.
int wScheduleV2_Save(wScheduleV2* schedule)
{
    wrintf("wScheduleV2_Save(%s): \r\n", schedule->id.text);
    wString text;
    if (wString_Initialize(&text, 1024) != 0)
        return -1;
    if (wScheduleV2_GetData(schedule, 1, &text) != 0) {
        wString_Dispose(&text);
        return -2;
    }
    int r = wString_SaveToFile(&text, schedule->path.text, 0);
    wString_Dispose(&text);
    if (r != 0) {
        wrintf("wScheduleV2_Save(%s): not written (%i)\r\n", schedule->path.text, r);
        return -3;
    }
    // Reached only after the write succeeded. On the earlier returns the marks survive, and Work
    // tries again on a later pass.
    ClearMarks(schedule);
    return 0;
}

// ------------------------------------------------------------------ work

void wScheduleV2_Work(wScheduleV2* schedule, uint64_t now)
{
    // 0 means not yet timed: the first call only sets the time. With a first call at 5000 ms,
    // calls before 6000 return at once, and one at 6020 runs and sets 7020. Counting from now
    // rather than from the planned time means a late call causes no burst of catch-up passes.
    if (schedule->nextRunTime == 0) {
        schedule->nextRunTime = now + 1000;
        return;
    }
    if (now < schedule->nextRunTime)
        return;
    // nextRunTime is left in the past here, so a schedule that is enabled again runs on the very
    // next call.
    if (schedule->disabled) {
        ClearResults(schedule);
        return;
    }
    schedule->nextRunTime = now + 1000;
    // Occurrences are held in epoch seconds and need the wall clock; now, in milliseconds, only
    // paces the passes.
    uint64_t wall = SystemTimeMS(nullptr) / 1000;
    // Outputs start each pass off and are switched on by any active item that names them, so one
    // goes off once its last active item stops.
    for (int i = 0; i < wScheduleV2_Outputs; i++)
        schedule->outputs[i].active = 0;

    LinkedListNode* next = nullptr;
    for (LinkedListNode* node = schedule->items.head; node != nullptr; node = next) {
        next = node->next; // the item may be removed below
        auto* item = static_cast<wScheduleV2Item*>(node->item);
        wScheduleV2Item_Work(item, wall, now);
        if (item->state == wScheduleV2Item_State_Active) {
            for (LinkedListNode* o = item->outputs.head; o != nullptr; o = o->next)
                for (int i = 0; i < wScheduleV2_Outputs; i++)
                    if (schedule->outputs[i].name[0] != '\0' &&
                        strcmp(schedule->outputs[i].name, static_cast<const char*>(o->item)) == 0)
                        schedule->outputs[i].active = 1;
        }
        if (item->state == wScheduleV2Item_State_Ended) {
            // RemoveItem only unlinks the item and marks the schedule for saving, so the item has
            // to be disposed here, after it has left the list.
            wScheduleV2_RemoveItem(schedule, item, 0);
            wScheduleV2Item_Dispose(item);
        } else if (item->needSave) {
            schedule->needSave = 1;
        }
    }

    // Bit i stands for output i: outputs 0 and 2 on give 1 + 4 = 5. One byte has room for eight
    // outputs.
    uint8_t bits = 0;
    for (int i = 0; i < wScheduleV2_Outputs; i++)
        if (schedule->outputs[i].active)
            bits = (uint8_t)(bits | (1u << i));
    schedule->outputBits = bits;

    // Picked once the walk is over, among items that have an occurrence:
    // one still calculating (no usable rule, epoch 0) would otherwise stay
    // current for good, and removals during the walk would hide items.
    wScheduleV2Item* current = nullptr;
    for (LinkedListNode* node = schedule->items.head; node != nullptr; node = node->next) {
        auto* item = static_cast<wScheduleV2Item*>(node->item);
        // The earliest start wins, and the strict comparison keeps the item listed first when two
        // start together.
        if (Usable(item) && (current == nullptr || (uint64_t)item->occurrenceStart.epoch <
                                                       (uint64_t)current->occurrenceStart.epoch))
            current = item;
    }
    schedule->currentItem = current;
    if (current != nullptr) {
        uint64_t start = (uint64_t)current->occurrenceStart.epoch;
        uint64_t end = (uint64_t)current->occurrenceEnd.epoch;
        schedule->hasCurrentItem = 1;
        // The start counts as inside the occurrence and the end as outside. With start 1000 and
        // end 1600, time 900 gives 100 s to start, 700 s to end, not active; 1000 gives 0 and 600,
        // active; 1600 gives 0 and 0, not active.
        if (wall < start) {
            schedule->secondsToStart = (int64_t)(start - wall);
            schedule->active = 0;
        } else {
            schedule->active = 1;
            schedule->secondsToStart = 0;
        }
        // Must follow the start test, because it takes back the active flag set there once the end
        // is reached.
        if (wall < end) {
            schedule->secondsToEnd = (int64_t)(end - wall);
        } else {
            schedule->active = 0;
            schedule->secondsToEnd = 0;
        }
    } else {
        ClearResults(schedule);
    }
    // Comes last so that one write covers all changes of the pass. If the write fails, the mark
    // stays and the next pass repeats it.
    if (schedule->needSave)
        wScheduleV2_Save(schedule);
}

// ---------------------------------------------------------------- events

void wScheduleV2_SetEventSink(wScheduleV2_EventSink sink, void* context)
{
    // A NULL sink brings back the log file, and its context is dropped with it.
    g_sink = sink;
    g_sinkContext = sink != nullptr ? context : nullptr;
}

// 0 restores the default limit instead of meaning no limit.
void wScheduleV2_SetEventLogCap(size_t bytes) { g_eventLogCap = bytes != 0 ? bytes : wScheduleV2_EventLogCap; }

// Returns the sink's own result when one is set, otherwise 0 once the line is appended and nonzero
// when it is not. It does not touch the schedule, so a caller may ignore a failure without losing
// state.
int wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int event)
{
    // Comes before the NULL test, so a sink can also receive events that have no schedule.
    if (g_sink != nullptr)
        return g_sink(g_sinkContext, schedule, item, event);
    const char* name = event >= 0 && event < wScheduleV2_Event_Count ? wScheduleV2_EventStr[event] : "unknown";
    if (schedule == nullptr) {
        wrintf("wScheduleV2_WriteEvent(%s): no event log, event not written\r\n", name);
        return -1;
    }
    wString line;
    wString path;
    if (wString_Initialize(&line, 96) != 0 || wString_Initialize(&path, 64) != 0) {
        // Only line is disposed: if its own setup failed, path was never initialized, and
        // otherwise it is path's setup that failed.
        wString_Dispose(&line);
        return -1;
    }
    int r = -1;
    // A line looks like "1,1700000000,itemAdded," followed by the item's id, or NULL without an
    // item. The time is in epoch seconds.
    if (wString_sprintf(&line, "%i,%u,%s,%s\r\n", 1, (uint32_t)(SystemTimeMS(nullptr) / 1000), name,
                        item != nullptr ? item->id.text : "NULL") == 0 &&
        wString_sprintf(&path, "%s/%s.events", FolderOf(schedule), schedule->id.text) == 0) {
        struct stat st;
        const char* resolved = Folder_GetFullPath(path.text);
        // The new line is counted before it is written. With a limit of 1000 bytes, a log of 950
        // and a line of 61 would reach 1011, so the log is renamed with ".1" first; exactly 1000
        // would still be appended. With no log yet, stat fails and the append goes ahead directly.
        if (resolved[0] != '\0' && stat(resolved, &st) == 0 && S_ISREG(st.st_mode) &&
            (uint64_t)st.st_size + line.length > g_eventLogCap) {
            char older[FOLDER_PATH_SIZE];
            int n = snprintf(older, sizeof older, "%s.1", path.text);
            // A failed rotation must not lose the event: it is appended anyway.
            if (n < 0 || (size_t)n >= sizeof older || File_Rename(path.text, older) != 0)
                wrintf("wScheduleV2_WriteEvent(%s): the event log was not rotated\r\n", path.text);
        }
        r = wString_AppendToFile(&line, path.text, 0);
        if (r != 0)
            wrintf("wScheduleV2_WriteEvent(%s): not appended (%i)\r\n", path.text, r);
    }
    wString_Dispose(&line);
    wString_Dispose(&path);
    return r;
}

// ----------------------------------------------------------------- items

int wScheduleV2_CreateItem(wScheduleV2* schedule, const struct _json_value* object, wScheduleV2Item** out, uint8_t flag)
{
    wScheduleV2Item* item = nullptr;
    if (out != nullptr)
        *out = nullptr;
    if (wScheduleV2Item_Initialize(schedule, object, &item) < 0)
        return -1;
    // The item must be built before this search because its id is known only then. On a match the
    // new one is discarded and the listed one stays as it was, so this call cannot be used to edit
    // an item.
    for (LinkedListNode* node = schedule->items.head; node != nullptr; node = node->next) {
        auto* listed = static_cast<wScheduleV2Item*>(node->item);
        if (uuid_Compare(&listed->id, &item->id) == 0) {
            wScheduleV2Item_Dispose(item);
            if (out != nullptr)
                *out = listed;
            return 1;
        }
    }
    if (wScheduleV2_AppendItem(schedule, item, flag) != 0) {
        wScheduleV2Item_Dispose(item);
        return -2;
    }
    if (out != nullptr)
        *out = item;
    return 0;
}

// Takes ownership only on success; on -1 the caller still has to dispose of the item. It does not
// look for duplicate ids, which CreateItem does beforehand. Flag 0 marks the item and schedule for
// saving, and other values suit items that come from the file.
int wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t flag)
{
    if (LinkedList_AddLast(&schedule->items, item) != 0)
        return -1;
    item->owner = schedule;
    if (flag == 0) {
        item->needSave = 1;
        schedule->needSave = 1;
    }
    return 0;
}

// Unlinks without freeing, so the item belongs to the caller afterwards. Returns 1 and changes
// nothing when it is not in the list.
int wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t flag)
{
    if (LinkedList_Remove(&schedule->items, item) == nullptr)
        return 1;
    // currentItem may point at the removed item, which the caller is free to dispose. The results
    // stay empty until a Work pass picks again.
    ClearResults(schedule);
    if (flag == 0)
        schedule->needSave = 1;
    return 0;
}

// Compares the id as text, so letter case must match the stored form. Returns 1 when nothing
// matches or uuidText is NULL. The item found stays owned by the schedule.
int wScheduleV2_GetItem(const wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out)
{
    for (LinkedListNode* node = schedule->items.head; node != nullptr && uuidText != nullptr; node = node->next) {
        auto* item = static_cast<wScheduleV2Item*>(node->item);
        if (strcmp(item->id.text, uuidText) == 0) {
            if (out != nullptr)
                *out = item;
            return 0;
        }
    }
    return 1;
}

// Sets the active state of outputs with this name, not the name itself; NULL addresses all of
// them. outputBits is not updated here, and the next full Work pass works the states out again
// from the items.
void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t flag)
{
    for (int i = 0; i < wScheduleV2_Outputs; i++)
        if (name == nullptr || strcmp(schedule->outputs[i].name, name) == 0)
            schedule->outputs[i].active = flag;
}

// Takes name and value settings only; members that are missing or of the wrong type leave the
// current setting alone. Returns 0 when changed and saved, 1 when nothing differs, -2 for another
// version, and -3 for no memory or a failed save.
int wScheduleV2_SetData(wScheduleV2* schedule, const struct _json_value* object)
{
    if (Version(object) != wScheduleV2_Version)
        return -2;
    bool changed = false;
    const char* name = StringMember(object, "name");
    if (name != nullptr && wString_Compare(&schedule->name, name) != 0) {
        if (wString_Set(&schedule->name, name) != 0)
            return -3;
        changed = true;
    }
    const json_value* value = Member(object, "value", json_object);
    if (value != nullptr) {
        const json_value* enabled = Member(value, "enabled", json_boolean);
        // Both sides are reduced to true or false first, so two different nonzero values do not
        // count as a change.
        if (enabled != nullptr && (enabled->u.boolean != 0) != (schedule->valueEnabled != 0)) {
            schedule->valueEnabled = enabled->u.boolean != 0 ? 1 : 0;
            changed = true;
        }
        const char* unit = StringMember(value, "unit");
        if (unit != nullptr && wString_Compare(&schedule->valueUnit, unit) != 0) {
            if (wString_Set(&schedule->valueUnit, unit) != 0)
                return -3;
            changed = true;
        }
        double number = 0;
        if (json_extend_getDblValueByName(value, "max", &number) == 0 && number != schedule->valueMax) {
            schedule->valueMax = number;
            changed = true;
        }
        if (json_extend_getDblValueByName(value, "min", &number) == 0 && number != schedule->valueMin) {
            schedule->valueMin = number;
            changed = true;
        }
    }
    // Sending the same data again causes no file write.
    if (!changed)
        return 1;
    // Set before saving so that, if the write fails, the new values stay in memory and Work tries
    // again.
    schedule->needSave = 1;
    return wScheduleV2_Save(schedule) == 0 ? 0 : -3;
}

int wScheduleV2_ArchiveItem(wScheduleV2*, wScheduleV2Item*) { return 0; }

void wScheduleV2_Announce(wScheduleV2*) {}
