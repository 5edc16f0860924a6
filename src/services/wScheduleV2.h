#pragma once
#include "foundation/LinkedList.h"
#include "foundation/uuid.h"
#include "foundation/wString.h"

#include <cstddef>
#include <cstdint>

// A calendar schedule: a named list of items (wScheduleV2Item) with up to 8
// named outputs. Once a second its set works it: the items run their
// occurrence engine, the outputs named by active items switch on, and the
// current item with its seconds to start and end is picked. One JSON file
// "<folder>/<uuid>.json" holds it; item events are appended to
// "<folder>/<uuid>.events". The schedule block reads the results in place.
struct wSchedulesV2;
struct wScheduleV2Item;
struct _json_value;

enum wScheduleV2_Event : int {
    wScheduleV2_Event_Unknown = 0,
    wScheduleV2_Event_ItemAdded = 1,
    wScheduleV2_Event_ItemEdited = 2,
    wScheduleV2_Event_ItemActivated = 3,
    wScheduleV2_Event_ItemUnactivated = 4,
    wScheduleV2_Event_ItemEnded = 5,
    wScheduleV2_Event_ItemDeleted = 6,
};
constexpr int wScheduleV2_Event_Count = 7;
// Names written to the event log, index = event.
extern const char* const wScheduleV2_EventStr[wScheduleV2_Event_Count];

constexpr int wScheduleV2_Outputs = 8;
constexpr int wScheduleV2_OutputNameMax = 32; // characters of an output name
constexpr int wScheduleV2_Version = 2;
// An event log that an append would take past this many bytes is first
// renamed "<uuid>.events.1" (replacing the older one), so logs stay bounded.
constexpr size_t wScheduleV2_EventLogCap = 65536;

struct wScheduleV2_Output {
    uint8_t active;
    char name[wScheduleV2_OutputNameMax + 1];
};

struct wScheduleV2 {
    wSchedulesV2* owner;
    uuid id;
    wString path;              // "<folder>/<uuid>.json"
    wString name;
    uint8_t valueEnabled;      // stored and written only
    wString valueUnit;
    double valueMax;
    double valueMin;
    LinkedList items;          // wScheduleV2Item*, owned, file order
    uint8_t needSave;
    uint8_t disabled;          // set by the schedule block: no work
    uint64_t nextRunTime;      // monotonic ms; 0 before the first pass
    uint8_t hasCurrentItem;
    uint8_t active;            // the current item's occurrence is running
    wScheduleV2Item* currentItem; // borrowed from items
    int64_t secondsToStart;    // -1 without a current item
    int64_t secondsToEnd;      // -1 without a current item
    uint8_t outputBits;        // bit i: output i is on
    wScheduleV2_Output outputs[wScheduleV2_Outputs];
};

// Load results besides 0 and 1.
constexpr int wScheduleV2_Load_NoMemory = -1;
constexpr int wScheduleV2_Load_NoFile = -2;     // missing or empty: a new file may be made
constexpr int wScheduleV2_Load_NotJSON = -3;
constexpr int wScheduleV2_Load_Unreadable = -4; // there, but not a readable file (a folder, a read error)
constexpr int wScheduleV2_Load_NewerVersion = -5;

// outputNames: 8 names of up to 32 characters (NULL: none). 0 and a new
// schedule (not yet in the set); -1 no memory; -2 its file exists but did
// not load (the file is left as it was). A missing or empty file is written
// at once, as is one that loaded but needs saving.
int wScheduleV2_Initialize(wSchedulesV2* owner, const char* uuidText, const char* name,
                           const char (*outputNames)[wScheduleV2_OutputNameMax + 1], wScheduleV2** out);
// 0 clean or 1 needs saving (wScheduleV2_Read); else a wScheduleV2_Load_ code.
int wScheduleV2_Load(wScheduleV2* schedule);
// Reads a parsed file; withItems 1 also makes its items. 0 clean; 1 needs
// saving; wScheduleV2_Load_NewerVersion for a file of a later version (never
// overwritten); -1 no memory.
int wScheduleV2_Read(wScheduleV2* schedule, const struct _json_value* object, uint8_t withItems);
// 0 (marks cleared on the schedule and its items); -1 no memory; -2 the text
// cannot be built; -3 the file cannot be written (marks kept).
int wScheduleV2_Save(wScheduleV2* schedule);
// Appends the file text; the items only when withItems is 1. 0; -1 no memory.
int wScheduleV2_GetData(const wScheduleV2* schedule, uint8_t withItems, wString* out);
// One pass at the monotonic now (ms); works the items once per 1000 ms.
void wScheduleV2_Work(wScheduleV2* schedule, uint64_t now);

// The event writer: the result is handed back to the item unchanged.
using wScheduleV2_EventSink = int (*)(void* context, wScheduleV2* schedule, wScheduleV2Item* item, int event);
// A sink that takes every event in place of the logs (tests that record
// them); NULL puts the logs back.
void wScheduleV2_SetEventSink(wScheduleV2_EventSink sink, void* context);
// Appends "1,<wall seconds>,<event>,<item uuid or NULL>\r\n" to the
// schedule's event log. 0; -1 no schedule (logged, never success); the
// append's failure otherwise (nothing else changes).
int wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int event);
// The rotation threshold for tests; 0 restores wScheduleV2_EventLogCap.
void wScheduleV2_SetEventLogCap(size_t bytes);

// Makes an item of a parsed object and appends it (flag 1: no save marks).
// 1 an item with its uuid is listed already (*out = that one, the new one is
// dropped); 0 created and appended; -1 refused; -2 not appended (no memory).
int wScheduleV2_CreateItem(wScheduleV2* schedule, const struct _json_value* object, wScheduleV2Item** out, uint8_t flag);
// 0; -1 no memory. With flag 0 the item and the schedule are marked for saving.
int wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t flag);
// Unlinks the item (the caller disposes it) and clears the current-item
// results. 0; 1 not listed. With flag 0 the schedule is marked.
int wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t flag);
int wScheduleV2_GetItem(const wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out); // 0 found; 1 none
// Sets the active flag of every output named name (of all when NULL) to flag.
void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t flag);
// "name" and "value" {"enabled", "unit", "max", "min"} from a parsed object.
// 0 changed and saved; 1 nothing changed; -2 "version" is not 2; -3 the save failed.
int wScheduleV2_SetData(wScheduleV2* schedule, const struct _json_value* object);
int wScheduleV2_ArchiveItem(wScheduleV2* schedule, wScheduleV2Item* item); // 0; changes nothing
void wScheduleV2_Announce(wScheduleV2* schedule);                          // changes nothing
// Disposes the items, list and texts and frees the schedule, without saving; NULL ignored.
void wScheduleV2_Dispose(wScheduleV2* schedule);
