/*
 * Builds one logic program from its JSON document, runs its blocks pass by pass and tears it down
 * again. Initialization reads the document, ends a template import, creates the blocks and then
 * connects them; a wire can only be resolved once both of its blocks exist. For a root program a
 * worker task then leads through LogicsApp_TaskWork and LogicsApp_Cycle to LogicsApp_Work, while a
 * nested program gets no task here. Blocks exchange values through pointers set while connecting,
 * so a pass copies nothing between them. Settings and storage are looked up by block uuid, the
 * settings in the root's document and the storage in one file per uuid.
 */
#include "logics/LogicsApp.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "foundation/Folder.h"
#include "foundation/StringUtils.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "logics/Logics.h"
#include "logics/LogicsBlock.h"
#include "logics/LogicsConnection.h"
#include "logics/LogicsDisplay.h"
#include "logics/LogicsTemplate.h"
#include "virtual/VirtualDevice.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// The object that holds "block", "enabled" and "name": "file" of a root
// program, the document itself for a page.
static json_t* LogicsApp_Source(const LogicsApp* app)
{
    if (app->parent != nullptr)
        return app->document;
    json_t* file = jansson_object_get(app->document, "file");
    return jansson_is_object(file) ? file : nullptr;
}

// The array is borrowed from the document: callers must not release it, and it lives no longer
// than the document does.
static json_t* LogicsApp_BlockArray(const LogicsApp* app)
{
    json_t* blocks = jansson_object_get(LogicsApp_Source(app), "block");
    return jansson_is_array(blocks) ? blocks : nullptr;
}

// Only a JSON number counts; a number written as a string gives the default. The range is not
// checked here.
static double LogicsApp_Number(json_t* object, const char* key, double def)
{
    json_t* value = jansson_object_get(object, key);
    return jansson_is_number(value) ? jansson_number_value(value) : def;
}

// Counts against the caps: 0 within them, -5 beyond.
static int LogicsApp_CheckCaps(json_t* blocks)
{
    // A missing array is within the caps; whether it may be missing is decided in LogicsApp_Read,
    // which knows if the program is enabled.
    if (blocks == nullptr)
        return 0;
    if (jansson_array_size(blocks) > (size_t)LOGICSAPP_MAX_BLOCKS)
        return -5;
    size_t wires = 0;
    size_t i;
    json_t* block;
    jansson_array_foreach(blocks, i, block)
    {
        json_t* input = jansson_object_get(block, "input");
        if (jansson_is_array(input))
            wires += jansson_array_size(input);
        // Tested after each block, so counting stops soon after the cap is passed: 16384 wires are
        // accepted, 16385 are not.
        if (wires > (size_t)LOGICSAPP_MAX_WIRES)
            return -5;
    }
    return 0;
}

// Fills the fields from the document but creates no block. A template import also changes the
// document itself, so the new uuids are what the blocks read later. LogicsApp_Initialize goes on
// with 0 and 2 and gives up on a negative result.
int LogicsApp_Read(LogicsApp* app)
{
    if (app == nullptr || app->document == nullptr)
        return -1;
    json_t* version = jansson_object_get(app->document, "version");
    // A missing version, or one that is not an integer, becomes 0 and is refused below.
    json_int_t v = jansson_is_integer(version) ? jansson_integer_value(version) : 0;
    if (v != 3 && v != 4)
        return -2;
    // LogicsApp_Initialize clears the parent's flag before it creates the parent's blocks, so a
    // page built from one of them inherits 0 and is not renewed a second time.
    if (app->parent != nullptr)
        app->templateImport = app->parent->templateImport;
    json_t* templ = jansson_object_get(app->document, "template");
    if (jansson_is_object(templ) && jansson_is_true(jansson_object_get(templ, "active"))) {
        app->templateImport = 1;
        wrintf("Found logic template. Importing from \"%s\"...", JSON_getString(templ, "uuid", "", nullptr));
    }
    json_t* file = jansson_object_get(app->document, "file");
    if (jansson_is_object(file)) {
        if (app->templateImport) {
            uuid_Generate(&app->id);
            // The new uuid goes into the document as well as into app->id, so that a saved
            // document and the running program agree.
            jansson_object_set_new(file, "uuid", jansson_string(app->id.text));
            // Every block, nested pages included, gets its new uuid here in one
            // walk that also rewrites the links and settings naming it.
            if (LogicsTemplate_Renew(app->document) != 0)
                wrintf("LogicsTemplate_Renew: no memory, blocks may keep the template's uuids");
        } else {
            const char* text = jansson_string_value(jansson_object_get(file, "uuid"));
            // A missing or unreadable uuid is replaced in app->id only; the document is left as it
            // is.
            if (text == nullptr || uuid_Parse(&app->id, text) != 0)
                uuid_Generate(&app->id);
        }
        app->pulseInterval = LogicsApp_Number(file, "pulseInterval", 1.0);
        app->storageInterval = LogicsApp_Number(file, "storageInterval", 60.0);
    } else if (app->parent == nullptr) {
        // Only a page can do without "file": it takes over the intervals of its parent, and its id
        // stays cleared.
        return -3;
    } else {
        app->pulseInterval = app->parent->pulseInterval;
        app->storageInterval = app->parent->storageInterval;
    }
    json_t* source = LogicsApp_Source(app);
    json_t* enabled = jansson_object_get(source, "enabled");
    // A missing or non-boolean "enabled" counts as enabled.
    app->enabled = jansson_is_boolean(enabled) ? (jansson_is_true(enabled) ? 1 : 0) : 1;
    wString_Set(&app->name, JSON_getString(source, "name", "NoName!", nullptr));
    json_t* blocks = LogicsApp_BlockArray(app);
    if (LogicsApp_CheckCaps(blocks) != 0)
        return -5;
    // A disabled program may lack the array; LogicsApp_ReadBlocks then logs that and leaves the
    // block list empty.
    if (app->enabled && blocks == nullptr)
        return -4;
    // The blocks were renewed above; LogicsApp_Initialize ends the import
    // before it creates them, so they take the renewed uuids as they stand.
    return app->templateImport ? 2 : 0;
}

// Ends a template import: the program is no template any more, on the
// enabled and the disabled path alike, and the device file is saved with
// the new uuids (else a disabled import would renew them at every load).
static void LogicsApp_EndImport(LogicsApp* app)
{
    if (!app->templateImport)
        return;
    // Cleared before the parent test, so a page drops its flag too; the "template" object and the
    // device's dirty mark are handled for the root alone.
    app->templateImport = 0;
    if (app->parent != nullptr)
        return;
    json_t* templ = jansson_object_get(app->document, "template");
    if (jansson_is_object(templ))
        jansson_object_set_new(templ, "active", jansson_false());
    wrintf("needSave: %i", 2);
    if (app->device != nullptr)
        app->device->dirty = 1;
}

// Creates the blocks in document order, which is also the order in which LogicsApp_Work runs them.
// A block that cannot be created is skipped and the others still load; wires that name it find no
// source later and are left out.
int LogicsApp_ReadBlocks(LogicsApp* app)
{
    json_t* blocks = app != nullptr ? LogicsApp_BlockArray(app) : nullptr;
    if (blocks == nullptr) {
        wrintf("LogicsApp_ReadBlocks(%s) no blocks", app != nullptr ? app->id.text : "");
        return 0;
    }
    size_t i;
    json_t* element;
    jansson_array_foreach(blocks, i, element)
    {
        LogicsBlock* block = nullptr;
        if (LogicsBlock_Initialize(app, element, &block) != 0)
            continue;
        // The list owns the block only once it was added, so after a failure it has to be disposed
        // of here.
        if (LinkedList_AddLast(&app->blocks, block) != 0)
            LogicsBlock_Dispose(&block);
    }
    return 0;
}

// Resolves each wire at both ends: the slot is the pointer member of this block's input, the value
// is the address of the source block's output. Storing that address in the slot is the whole
// connection, so the source must live as long as this block still reads it. A wire that fails does
// not stop the rest.
void LogicsApp_ConnectBlock(LogicsApp* app, LogicsBlock* block)
{
    if (app == nullptr || block == nullptr || block->input == nullptr)
        return;
    size_t i;
    json_t* element;
    jansson_array_foreach(block->input, i, element)
    {
        LogicsConnection wire;
        if (LogicsConnection_Read(element, &wire) != 0)
            continue;
        // Only blocks of the same application are searched, so a wire cannot name a block of the
        // parent or of a page.
        LogicsBlock* source = LogicsApp_GetBlock(app, wire.block);
        if (source == nullptr)
            continue;
        void* slot = nullptr;
        if (LogicsBlock_GetInput(block, wire.type, wire.name, &slot) != 1 || slot == nullptr) {
            wrintf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned "
                   "False)\r\n",
                   wire.output, wire.block, wire.name, block->id);
            continue;
        }
        void* value = nullptr;
        if (LogicsBlock_GetOutput(source, wire.type, wire.output, &value) != 1) {
            wrintf("Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned "
                   "False)\r\n",
                   wire.output, wire.block, wire.name, block->id);
            // The null is still stored below and replaces what an earlier wire put into this slot.
            // When several wires name the same input, the last one that reaches the store wins.
            value = nullptr;
        }
        // The slot is a typed pointer member of the block's object.
        memcpy(slot, &value, sizeof value);
    }
}

// Needs the complete block list, because a wire may name a block that comes later in the document,
// as in a feedback loop.
void LogicsApp_ConnectBlocks(LogicsApp* app)
{
    if (app == nullptr)
        return;
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next)
        LogicsApp_ConnectBlock(app, (LogicsBlock*)n->item);
}

int LogicsApp_Initialize(Logics* engine, VirtualDevice* device, json_t* document, LogicsApp* parent, const char* name,
                         LogicsApp** out)
{
    if (out == nullptr)
        return -1;
    LogicsApp* app = (LogicsApp*)WAllocator_Calloc(sizeof(LogicsApp));
    if (app == nullptr)
        return -1;
    app->owner = engine;
    app->device = device;
    app->parent = parent;
    // The application holds a reference of its own; the caller keeps the one it came with.
    app->document = jansson_incref(document);
    app->pulseInterval = 1.0;
    app->storageInterval = 60.0;
    app->enabled = parent != nullptr ? 1 : 0;
    LinkedList_Initialize(&app->blocks);
    uuid_Clear(&app->id);
    // This name is provisional: a successful LogicsApp_Read replaces it with the one from the
    // document.
    if (wString_Initialize(&app->name, 16) != 0 || wString_Set(&app->name, name != nullptr ? name : "NotSetYet") != 0) {
        wString_Dispose(&app->name);
        jansson_decref(app->document);
        WAllocator_Free(app);
        return -1;
    }

    int r = LogicsApp_Read(app);
    // No block and no task exist yet, so releasing the fields is enough. The caller gets -3 for
    // every refusal; the exact code is only in the log.
    if (r < 0) {
        wrintf("Failed to read Logics application! Errorcode: %i", r);
        LinkedList_Dispose(&app->blocks);
        jansson_decref(app->document);
        wString_Dispose(&app->name);
        WAllocator_Free(app);
        return -3;
    }
    // Has to come before the blocks are created: a page built from one of them copies the import
    // flag from its parent.
    LogicsApp_EndImport(app);
    LogicsApp_ReadBlocks(app);
    LogicsApp_ConnectBlocks(app);
    // The task comes last, so that its first pass finds all blocks created and connected.
    if (parent == nullptr) {
        app->task = StateMachineWorker_CreateTask(app, LogicsApp_TaskWork, "LogicsApp", app->id.text);
        if (app->task == nullptr) {
            // Blocks exist by now, so the full teardown is needed; *out is not written on failure.
            LogicsApp_Dispose(&app);
            return -6;
        }
    }
    *out = app;
    return 0;
}

// Linear search; with duplicate ids the first block in document order wins. It runs once per
// readable wire while connecting, at the caps at most 16384 x 4096 = 67108864 comparisons.
LogicsBlock* LogicsApp_GetBlock(LogicsApp* app, uint32_t id)
{
    if (app == nullptr)
        return nullptr;
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next)
        if (((LogicsBlock*)n->item)->id == id)
            return (LogicsBlock*)n->item;
    return nullptr;
}

// Compares the texts exactly and parses nothing, so a uuid in another letter case does not match.
LogicsBlock* LogicsApp_GetBlockByUUID(LogicsApp* app, const char* uuidText)
{
    if (app == nullptr || uuidText == nullptr)
        return nullptr;
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next)
        if (strcmp(((LogicsBlock*)n->item)->blockUuid.text, uuidText) == 0)
            return (LogicsBlock*)n->item;
    return nullptr;
}

// Returns the object behind the block, not the block itself, so the caller must know which struct
// belongs to the type it asks for. The first match in document order wins.
void* LogicsApp_GetBlockByTypeAndName(LogicsApp* app, uint32_t type, const char* name)
{
    if (app == nullptr || name == nullptr)
        return nullptr;
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next) {
        LogicsBlock* block = (LogicsBlock*)n->item;
        const char* text = nullptr;
        // The order matters: text is compared only after the lookup has reported a "Name".
        if (block->type == type && LogicsBlock_GetConstant_STRING(block, "Name", &text) != 0 && strcmp(text, name) == 0)
            return block->object;
    }
    return nullptr;
}

// The entry is borrowed from the root's document and must not be released by the caller. The first
// entry with the uuid wins.
json_t* LogicsApp_GetBlockSettings(LogicsApp* app, const char* uuidText)
{
    // The user settings live in the root program's document.
    while (app != nullptr && app->parent != nullptr)
        app = app->parent;
    if (app == nullptr || uuidText == nullptr)
        return nullptr;
    json_t* settings = jansson_object_get(app->document, "settings");
    json_t* entries = jansson_is_object(settings) ? jansson_object_get(settings, "block") : nullptr;
    if (!jansson_is_array(entries))
        return nullptr;
    size_t i;
    json_t* entry;
    jansson_array_foreach(entries, i, entry)
    {
        const char* text = jansson_string_value(jansson_object_get(entry, "uuid"));
        if (jansson_is_object(entry) && text != nullptr && strcmp(text, uuidText) == 0)
            return entry;
    }
    return nullptr;
}

// "<folder>/<uuid>.json" from the parsed uuid's own text. 0; -1 refused.
static int LogicsApp_StoragePath(LogicsApp* app, const char* uuidText, char* path, size_t size)
{
    uuid parsed;
    if (app == nullptr || app->owner == nullptr || uuidText == nullptr || uuid_Parse(&parsed, uuidText) != 0)
        return -1;
    int n = snprintf(path, size, "%s/%s.json", app->owner->storageFolder, parsed.text);
    // snprintf returns the length it needed, without the final zero. For a 256-byte buffer 255
    // still fits, while 256 means the path was cut, and a cut path would name another file.
    return n > 0 && (size_t)n < size ? 0 : -1;
}

json_t* LogicsApp_GetBlockStorage(LogicsApp* app, const char* uuidText)
{
    char path[FOLDER_PATH_SIZE];
    if (LogicsApp_StoragePath(app, uuidText, path, sizeof path) != 0)
        return nullptr;
    // No file yet is the usual case and needs no log line; a folder or a
    // FIFO in its place reads as none too (opening a FIFO would wait).
    char resolved[FOLDER_PATH_SIZE];
    struct stat st;
    // stat works on the resolved path, so the resolving has to come first; anything but a regular
    // file ends here, before it is opened.
    if (Folder_ResolvePath(path, resolved, sizeof resolved) != 0 || stat(resolved, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    json_error_t error;
    json_t* doc = jansson_load_file(path, 0, &error);
    // A file that does not load gives null without a log line here; only valid JSON of the wrong
    // type is logged, and released because nobody else will take it.
    if (doc != nullptr && !jansson_is_object(doc)) {
        wrintf("LogicsApp_GetBlockStorage(%s): not a JSON object, read as no file", path);
        jansson_decref(doc);
        return nullptr;
    }
    return doc;
}

// Writes the document to the file that LogicsApp_GetBlockStorage reads for the same uuid. The
// reference stays with the caller.
int LogicsApp_SetBlockStorage(LogicsApp* app, const char* uuidText, json_t* document)
{
    char path[FOLDER_PATH_SIZE];
    if (document == nullptr || LogicsApp_StoragePath(app, uuidText, path, sizeof path) != 0)
        return -1;
    int r = jansson_dump_file(document, path, JSON_INDENT(1));
    if (r != 0 && r != -6) { // -6: the content is in place, only the folder was not synced
        wrintf("jansson_dump_file(%s): %i", path, r);
        return -1;
    }
    return 0;
}

// Joins the names from the root down: page "Boiler" in root "Plant" gives "Plant/Boiler". The
// result is kept, so a name changed after the first call no longer shows. The text belongs to the
// application and is valid until it is disposed of.
const char* LogicsApp_GetFullName(LogicsApp* app)
{
    if (app == nullptr)
        return "";
    if (app->fullName == nullptr) {
        const char* own = app->name.text != nullptr ? app->name.text : "";
        if (app->parent == nullptr) {
            app->fullName = strdup_(own);
        } else {
            const char* outer = LogicsApp_GetFullName(app->parent);
            // Both names, the slash and the final zero: 5 + 1 + 6 + 1 = 13 bytes for
            // "Plant/Boiler".
            size_t n = strlen(outer) + 1 + strlen(own) + 1;
            app->fullName = (char*)WAllocator_Alloc(n);
            if (app->fullName != nullptr)
                snprintf(app->fullName, n, "%s/%s", outer, own);
        }
    }
    // After a failed allocation fullName is still null, so the next call tries again.
    return app->fullName != nullptr ? app->fullName : "";
}

// Runs at the end of every pass and returns early until all conditions are met. Registered and
// taken are final states; a refusal is not.
static void LogicsApp_RegisterDisplay(LogicsApp* app, int pulse)
{
    if (app->document == nullptr || app->displayRegistered || app->displayTaken)
        return;
    json_t* display = jansson_object_get(LogicsApp_Source(app), "display");
    if (!jansson_is_object(display))
        return;
    json_t* list = jansson_object_get(display, "list");
    if (!jansson_is_array(list) || jansson_array_size(list) == 0)
        return;
    // No registry or no core cloud network device yet: wait without a word.
    const LogicsDisplayRegistry* registry = LogicsDisplay_Get();
    if (registry == nullptr || registry->registerDisplay == nullptr || registry->networkText == nullptr)
        return;
    const char* network = registry->networkText(registry->context);
    if (network == nullptr)
        return;
    // After a refusal it is asked again once per pulse, not on every cycle.
    if (app->displayRefused && pulse < 0)
        return;
    // These members are written into the document's own "display" object before it is handed over;
    // LogicsApp_Dispose later passes the same object to unregister it.
    jansson_object_set_new(display, "uuid", jansson_string(app->id.text));
    jansson_object_set_new(display, "device", jansson_string(JSON_getString(g_VornCore.config, "name", "", nullptr)));
    jansson_object_set_new(display, "path", jansson_string(LogicsApp_GetFullName(app)));
    jansson_object_set_new(display, "network", jansson_string(network));
    jansson_object_set_new(display, "editable", jansson_false());
    int r = registry->registerDisplay(registry->context, display);
    if (r == 0) {
        app->displayRegistered = 1;
        app->displayRefused = 0;
    } else if (r == 1) {
        wrintf("Displays_RegisterDisplay: %i (taken by another application)", r);
        app->displayTaken = 1;
    } else {
        wrintf("Displays_RegisterDisplay: %i", r);
        app->displayRefused = 1;
    }
}

// A wire from an earlier block carries the value of this pass, one from a later block that of the
// pass before. Reordering the list therefore changes results. A pulse below 0 means that no pulse
// is due.
void LogicsApp_Work(LogicsApp* app, double now, int pulse)
{
    if (app == nullptr)
        return;
    for (LinkedListNode* n = app->blocks.head; n != nullptr; n = n->next)
        LogicsBlock_Work((LogicsBlock*)n->item, now, pulse);
    LogicsApp_RegisterDisplay(app, pulse);
}

void LogicsApp_Cycle(LogicsApp* app, double now)
{
    if (app == nullptr)
        return;
    int pulse = -1;
    // nextPulse starts at 0, so the first cycle is already a pulse. With an interval of 1 s, a
    // pulse at 10.0 sets the next to 11.0; if the next cycle only comes at 14.3, it gives one
    // pulse and sets 15.3.
    if (app->nextPulse <= now) {
        // No catching up after a stall: one pulse, the next an interval later.
        app->nextPulse = now + app->pulseInterval;
        // Wraps to 1 rather than overflowing, so a pulse number is always positive and cannot be
        // mistaken for the -1 of a cycle without a pulse.
        app->pulseCounter = app->pulseCounter == INT32_MAX ? 1 : app->pulseCounter + 1;
        pulse = app->pulseCounter;
    }
    LogicsApp_Work(app, now, pulse);
}

void LogicsApp_TaskWork(StateMachineWorkerTask* task, uint64_t now)
{
    if (task == nullptr || task->context == nullptr)
        return;
    // The task counts in milliseconds, the engine in seconds: 1500 becomes 1.5.
    LogicsApp_Cycle((LogicsApp*)task->context, (double)now / 1000.0);
}

void LogicsApp_Dispose(LogicsApp** appPtr)
{
    if (appPtr == nullptr || *appPtr == nullptr)
        return;
    LogicsApp* app = *appPtr;
    const LogicsDisplayRegistry* registry = LogicsDisplay_Get();
    // Comes first because the "display" object lives in the document, which is released further
    // down.
    if (app->displayRegistered && registry != nullptr && registry->unregisterDisplay != nullptr)
        registry->unregisterDisplay(registry->context, jansson_object_get(LogicsApp_Source(app), "display"));
    LogicsBlock* block;
    while ((block = (LogicsBlock*)LinkedList_RemoveFirst(&app->blocks)) != nullptr)
        LogicsBlock_Dispose(&block);
    LinkedList_Dispose(&app->blocks);
    jansson_decrefp(&app->document);
    if (app->task != nullptr)
        StateMachineWorker_DeleteTask(app->task);
    wString_Dispose(&app->name);
    WAllocator_Free(app->fullName);
    WAllocator_Free(app);
    *appPtr = nullptr;
}
