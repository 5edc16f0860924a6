/*
 * Keeps the list of alarm definitions, loads them from a folder, evaluates them on a periodic task
 * and serves commands that arrive as JSON on a session. The functions share g_Alarms, which
 * Alarms_Initialize fills and Alarms_Dispose clears. Commands and evaluation only mark what
 * changed, on the definition and on the manager; the task later writes the marked definitions to
 * their files. Static definitions come from files and are changed by command, while dynamic ones
 * are registered, driven and removed by program code through Alarms_CreateDefinition,
 * Alarms_SetState and Alarms_RemoveDefinition.
 */
#include "services/Alarms.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/wComSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// NULL before Alarms_Initialize and after Alarms_Dispose; the public functions that need the
// manager test it first.
AlarmsManager* g_Alarms = nullptr;

namespace {

constexpr const char* kSuffix = ".alarm";
// Must equal the length of kSuffix, because EndsWithSuffix counts back by it.
constexpr size_t kSuffixLength = 6;

// Compares ids exactly, including case, and returns the first match. The entry stays owned by the
// list, so the pointer is good only until that entry is removed.
AlarmsEntry* FindEntry(const char* id)
{
    if (g_Alarms == nullptr || id == nullptr)
        return nullptr;
    for (LinkedListNode* node = g_Alarms->definitions.head; node != nullptr; node = node->next) {
        auto* entry = static_cast<AlarmsEntry*>(node->item);
        const char* own = AlarmDefinition_GetID(entry->definition);
        if (own != nullptr && strcmp(own, id) == 0)
            return entry;
    }
    return nullptr;
}

// The entry must already be out of the list, which would otherwise keep a pointer to freed memory.
void FreeEntry(AlarmsEntry* entry)
{
    if (entry == nullptr)
        return;
    AlarmDefinition_Dispose(entry->definition);
    WAllocator_Free(entry);
}

// 0 and the entry appended; -1 no memory (the definition stays the caller's).
int Append(AlarmDefinition* definition, const char* path)
{
    auto* entry = static_cast<AlarmsEntry*>(WAllocator_Calloc(sizeof(AlarmsEntry)));
    if (entry == nullptr)
        return -1;
    entry->definition = definition;
    snprintf(entry->path, sizeof entry->path, "%s", path);
    if (LinkedList_AddLast(&g_Alarms->definitions, entry) != 0) {
        // Only the entry is freed; the definition goes back to the caller, who disposes it.
        WAllocator_Free(entry);
        return -1;
    }
    return 0;
}

// "alarms/<name>" into out, refused (never cut) when it does not fit.
bool JoinPath(char* out, const char* name, const char* suffix)
{
    int n = snprintf(out, ALARMS_PATH_SIZE, "%s/%s%s", ALARMS_FOLDER, name, suffix);
    // snprintf returns the length the full text needs without its terminator, so a result equal to
    // the buffer size already means that a character was lost.
    return n >= 0 && (size_t)n < ALARMS_PATH_SIZE;
}

bool EndsWithSuffix(const char* name)
{
    size_t n = strlen(name);
    // For "pump.alarm" n is 10 and the comparison starts at index 4. A file named just ".alarm" is
    // refused because no name would be left before the suffix.
    return n > kSuffixLength && strcmp(name + n - kSuffixLength, kSuffix) == 0;
}

// One file of the folder: loaded and appended, or logged and left alone.
void LoadFile(const char* name)
{
    char path[ALARMS_PATH_SIZE];
    if (!JoinPath(path, name, "")) {
        wrintf("Alarms: Skipped %s: the path is too long\r\n", name);
        return;
    }
    json_error_t error;
    json_t* json = jansson_load_file(path, 0, &error);
    if (json == nullptr || !jansson_is_object(json)) {
        wrintf("Alarms: Skipped %s: not a JSON object\r\n", path);
        jansson_decref(json);
        return;
    }
    // Dynamic definitions exist only while program code has registered them. Their files are read
    // by Alarms_CreateDefinition, which merges the stored fields into the new registration.
    if (JSON_getBool(json, "dynamic", 0, nullptr)) {
        wrintf("Alarms: Skipped %s: dynamic definition\r\n", path);
        jansson_decref(json);
        return;
    }
    if (!jansson_is_string(jansson_object_get(json, "id"))) {
        // The file name without its last suffix stands in for the id.
        char id[256];
        snprintf(id, sizeof id, "%s", name);
        // "pump.alarm" becomes "pump", and "a.b.alarm" becomes "a.b".
        char* dot = strrchr(id, '.');
        if (dot != nullptr)
            *dot = '\0';
        if (jansson_object_set_new(json, "id", jansson_string(id)) != 0) {
            wrintf("Alarms: Skipped %s: no memory\r\n", path);
            jansson_decref(json);
            return;
        }
    }
    AlarmDefinition* definition = nullptr;
    int r = AlarmDefinition_Create(json, &definition);
    // The definition holds its own copies of the texts, so the JSON can go whether or not the
    // creation succeeded.
    jansson_decref(json);
    if (r != 0) {
        wrintf("Alarms: Skipped %s: the definition was not built (%i)\r\n", path, r);
        return;
    }
    // The entry keeps the path the file was found under, so later saves go back to that file even
    // when the "id" inside differs from its name.
    if (Append(definition, path) != 0) {
        wrintf("Alarms: Skipped %s: no memory\r\n", path);
        AlarmDefinition_Dispose(definition);
        return;
    }
    wrintf("Alarms: Loaded definition %s\r\n", AlarmDefinition_GetID(definition));
}

// 0 saved; -1 failed (logged once per run of failures).
int SaveEntry(AlarmsEntry* entry)
{
    json_t* form = AlarmDefinition_ToFileJSON(entry->definition);
    // The -3 only has to differ from the two results accepted below; it makes a form that could
    // not be built count as a failed save.
    int r = form != nullptr ? jansson_dump_file(form, entry->path, JSON_INDENT(1)) : -3;
    jansson_decref(form);
    // -6: the content is in place; only the folder's sync failed.
    if (r == 0 || r == -6) {
        AlarmDefinition_ClearDirty(entry->definition);
        entry->saveFailed = 0;
        return 0;
    }
    // The flag holds back the message until a save succeeds, so a disk that stays full does not
    // log at each retry.
    if (!entry->saveFailed)
        wrintf("Alarms: Failed to save definition %s\r\n", AlarmDefinition_GetID(entry->definition));
    entry->saveFailed = 1;
    return -1;
}

// 0 the file is gone (or was never there); -1 it stays.
int RemoveFile(const char* path)
{
    // lstat looks at the link itself, so a symbolic link whose target is gone still counts as a
    // file to remove.
    struct stat st;
    if (lstat(path, &st) != 0 && errno == ENOENT)
        return 0;
    int r = File_Remove(path);
    if (r == 0)
        return 0;
    // The file may have vanished between the first look and the removal, which is as good as
    // having removed it.
    if (r < 0 && lstat(path, &st) != 0 && errno == ENOENT)
        return 0;
    return -1;
}

// Sets the text as the reply and returns -1, so that a command handler can refuse in a single
// return statement.
int Failure(json_t** reply, const char* text)
{
    *reply = jansson_string(text);
    return -1;
}

json_t* Ok() { return jansson_pack("{s:b}", "ok", 1); }

} // namespace

int Alarms_Initialize(void)
{
    if (g_Alarms != nullptr)
        return 1;
    // The manager must be in place before loading, because Append adds to the list through
    // g_Alarms.
    g_Alarms = static_cast<AlarmsManager*>(WAllocator_Calloc(sizeof(AlarmsManager)));
    if (g_Alarms == nullptr)
        return -1;
    LinkedList_Initialize(&g_Alarms->definitions);
    Folder_Create(ALARMS_FOLDER);
    Alarms_LoadFromDisk();

    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_SetString(&channel, ALARMS_SESSION_CHANNEL, 0);
    wComSession* session = nullptr;
    // A session that cannot be spawned does not stop the start: alarms are still loaded and
    // evaluated, only commands cannot arrive.
    if (VornCore_SpawnSession(&channel, ALARMS_SESSION_TYPE, &session) == 0 && session != nullptr) {
        g_Alarms->session = session;
        // The handler compares this context with g_Alarms and refuses a message meant for another
        // manager.
        session->owner.context = g_Alarms;
        session->owner.next = nullptr;
        session->owner.received = nullptr;
        session->owner.json = Alarms_JSONMessageReceived;
    }

    // Created last, when the list is filled and the session is set up.
    g_Alarms->task = StateMachineWorker_CreateTask(g_Alarms, Alarms_TaskFunc, "Alarms", nullptr);
    if (g_Alarms->task == nullptr) {
        Alarms_Dispose();
        return -1;
    }
    return 0;
}

void Alarms_Dispose(void)
{
    if (g_Alarms == nullptr)
        return;
    // Comes first, while the definitions and their paths still exist; changes made since the last
    // save slot would otherwise be lost.
    Alarms_SaveDirtyDefinitions();
    // No command may reach the manager once it is gone.
    VornCore_UnspawnSession(&g_Alarms->session);
    while (g_Alarms->definitions.count > 0)
        FreeEntry(static_cast<AlarmsEntry*>(LinkedList_RemoveFirst(&g_Alarms->definitions)));
    LinkedList_Dispose(&g_Alarms->definitions);
    if (g_Alarms->task != nullptr)
        StateMachineWorker_DeleteTask(g_Alarms->task);
    WAllocator_Free(g_Alarms);
    g_Alarms = nullptr;
}

AlarmDefinition* Alarms_FindDefinition(const char* id)
{
    AlarmsEntry* entry = FindEntry(id);
    return entry != nullptr ? entry->definition : nullptr;
}

int Alarms_LoadFromDisk(void)
{
    if (g_Alarms == nullptr)
        return -1;
    FolderIterator it;
    if (Folder_Open(&it, ALARMS_FOLDER) != 0)
        return -1;
    while (Folder_HasNext(&it)) {
        FolderItem item;
        // The suffix test also passes over files that Alarms_CreateDefinition has set aside, since
        // "pump.alarm.bad" does not end in ".alarm".
        if (Folder_ReadItem(&it, &item) == 0 && !item.isDirectory && item.isRegularFile && EndsWithSuffix(item.name))
            LoadFile(item.name);
        // Runs for skipped items too; otherwise the loop would stay on the same one.
        Folder_Next(&it);
    }
    Folder_Close(&it);
    return 0;
}

void Alarms_SaveDirtyDefinitions(void)
{
    if (g_Alarms == nullptr)
        return;
    bool failed = false;
    // Dynamic definitions are written as well. Their files carry fields such as the counter over
    // to the next registration.
    for (LinkedListNode* node = g_Alarms->definitions.head; node != nullptr; node = node->next) {
        auto* entry = static_cast<AlarmsEntry*>(node->item);
        if (AlarmDefinition_IsDirty(entry->definition) && SaveEntry(entry) != 0)
            failed = true;
    }
    // A failed write stays marked, so the next slot tries it again.
    g_Alarms->dirty = failed ? 1 : 0;
}

void Alarms_TaskFunc(StateMachineWorkerTask* task, uint64_t now)
{
    // Called without a task, it works on the current manager; a task whose context is no longer
    // that manager does nothing.
    AlarmsManager* m = task != nullptr ? static_cast<AlarmsManager*>(task->context) : g_Alarms;
    if (m == nullptr || m != g_Alarms)
        return;
    // Limits the work to one pass per ALARMS_PASS_MS, so an alarm with a shorter interval is still
    // evaluated only once per pass.
    if (now < m->nextPass)
        return;
    m->nextPass = now + ALARMS_PASS_MS;
    for (LinkedListNode* node = m->definitions.head; node != nullptr; node = node->next) {
        AlarmDefinition* d = static_cast<AlarmsEntry*>(node->item)->definition;
        if (AlarmDefinition_GetNextEvalTime(d) > now)
            continue;
        AlarmDefinition_Evaluate(d, now);
        // Sums up the definitions' own marks, so the save test below need not walk the list again.
        if (AlarmDefinition_IsDirty(d))
            m->dirty = 1;
    }
    // nextSave starts at 0, so the first change is written at once and later ones at most once per
    // ALARMS_SAVE_MS. A failed save waits for the same slot.
    if (m->dirty && now >= m->nextSave) {
        Alarms_SaveDirtyDefinitions();
        m->nextSave = now + ALARMS_SAVE_MS;
    }
}

int Alarms_IsAuthenticated(const ComMessage* message)
{
    return wComSession_IsAuthenticated(message);
}

// Returns 0 when the command was carried out and -1 when not. A refusal before the id is looked at
// leaves the reply NULL; most later ones carry a text.
int Alarms_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now)
{
    (void)now;
    json_t* ignored = nullptr;
    if (reply == nullptr)
        reply = &ignored;
    *reply = nullptr;
    if (g_Alarms == nullptr || (context != nullptr && context != g_Alarms))
        return -1;
    // Tested before the method is read, so without authentication even "list" gets no answer.
    if (!Alarms_IsAuthenticated(message))
        return -1;
    if (message->method.type != ComValue_Type_STRING)
        return -1;
    const char* method = message->method.data.string;

    if (strcmp(method, "list") == 0) {
        json_t* list = jansson_array();
        if (list == nullptr)
            return -1;
        for (LinkedListNode* node = g_Alarms->definitions.head; node != nullptr; node = node->next)
            jansson_array_append_new(list, AlarmDefinition_ToListJSON(static_cast<AlarmsEntry*>(node->item)->definition));
        *reply = list;
        return 0;
    }

    // Sorts out unknown methods before the id is read, so they are refused without a reply instead
    // of with "Missing id". The final else below relies on this list: a name added here without
    // its own branch would unblock the alarm.
    static const char* const named[] = {"read", "write", "delete", "sign", "unsign", "block", "unblock"};
    bool known = false;
    for (const char* m : named)
        known = known || strcmp(method, m) == 0;
    if (!known)
        return -1;

    JSONStatus status;
    const char* id = JSON_getString(json, "id", nullptr, &status);
    if (status != JSONStatus_Found || id == nullptr)
        return Failure(reply, "Missing id");
    AlarmsEntry* entry = FindEntry(id);
    if (entry == nullptr)
        return Failure(reply, "Definition not found");
    AlarmDefinition* d = entry->definition;

    if (strcmp(method, "read") == 0) {
        *reply = AlarmDefinition_ToJSON(d);
        return *reply != nullptr ? 0 : -1;
    }
    if (strcmp(method, "write") == 0) {
        // AlarmDefinition_UpdateFromJSON refuses dynamic definitions too; testing here gives the
        // sender the precise reason.
        if (AlarmDefinition_IsDynamic(d))
            return Failure(reply, "Dynamic definitions are read-only");
        if (AlarmDefinition_UpdateFromJSON(d, json) != 0)
            return Failure(reply, "Update failed");
        g_Alarms->dirty = 1;
        *reply = AlarmDefinition_ToJSON(d);
        return *reply != nullptr ? 0 : -1;
    }
    if (strcmp(method, "delete") == 0) {
        if (AlarmDefinition_IsDynamic(d))
            return Failure(reply, "Dynamic definitions cannot be deleted");
        // The definition goes only with its file: one that stays (protected,
        // an I/O error) would bring it back at the next start.
        if (RemoveFile(entry->path) != 0)
            return Failure(reply, "Delete failed");
        // Unlinked before it is freed, so the task's walk never meets a freed entry.
        LinkedList_Remove(&g_Alarms->definitions, entry);
        FreeEntry(entry);
        *reply = Ok();
        return 0;
    }
    if (strcmp(method, "sign") == 0) {
        // The definition is known to exist, so the one failure left is an alarm that is not
        // raised.
        if (AlarmDefinition_Sign(d) != 0)
            return Failure(reply, "Cannot sign: alarm is not active");
    } else if (strcmp(method, "unsign") == 0) {
        AlarmDefinition_Unsign(d);
    } else if (strcmp(method, "block") == 0) {
        AlarmDefinition_Block(d);
    } else {
        AlarmDefinition_Unblock(d);
    }
    // The definition carries its own mark; this one makes the task look for it. The reply
    // therefore goes out before the change is on disk.
    g_Alarms->dirty = 1;
    *reply = Ok();
    return 0;
}

// Returns 0 when registered, -1 without a manager, -2 when the argument is not an object, -3 for
// an id that is missing or unusable as a file name, -4 for an id already in the list, and -5 when
// a later step fails. The object stays the caller's.
int Alarms_CreateDefinition(json_t* object)
{
    if (g_Alarms == nullptr)
        return -1;
    if (object == nullptr || !jansson_is_object(object))
        return -2;
    json_t* idValue = jansson_object_get(object, "id");
    if (!jansson_is_string(idValue))
        return -3;
    const char* id = jansson_string_value(idValue);
    char path[ALARMS_PATH_SIZE];
    // The id becomes part of a file name, so it has to pass as a single path component and the
    // whole path has to fit.
    if (!Folder_IsSafeComponentEx(id, jansson_string_length(idValue)) || !JoinPath(path, id, kSuffix))
        return -3;
    if (FindEntry(id) != nullptr)
        return -4;

    json_t* merged = nullptr;
    struct stat st;
    if (lstat(path, &st) == 0) {
        json_error_t error;
        json_t* stored = jansson_load_file(path, 0, &error);
        if (stored == nullptr || !jansson_is_object(stored)) {
            // Never replaced in silence: the damaged file is kept beside.
            char bad[ALARMS_PATH_SIZE + 4];
            // The path has at most ALARMS_PATH_SIZE - 1 characters, so the four extra bytes hold
            // ".bad" and the terminator still fits.
            snprintf(bad, sizeof bad, "%s.bad", path);
            jansson_decref(stored);
            if (File_Rename(path, bad) != 0) {
                wrintf("Alarms: %s did not load and could not be set aside\r\n", path);
                return -5;
            }
            wrintf("Alarms: %s did not load; kept as %s\r\n", path, bad);
        } else if (JSON_getBool(object, "dynamic", 0, nullptr)) {
            // Stored fields such as "signed" and "counter" survive a new registration.
            merged = stored;
            if (JSON_update(object, merged) != 0) {
                jansson_decref(merged);
                return -5;
            }
        } else {
            // For a static definition the stored content is not merged; the new object counts
            // alone.
            jansson_decref(stored);
        }
    }
    AlarmDefinition* definition = nullptr;
    int r = AlarmDefinition_Create(merged != nullptr ? merged : object, &definition);
    jansson_decref(merged);
    if (r != 0)
        return -5;
    // A new definition is not marked dirty, so registering it writes no file until something about
    // it changes.
    if (Append(definition, path) != 0) {
        AlarmDefinition_Dispose(definition);
        return -5;
    }
    return 0;
}

int Alarms_RemoveDefinition(const char* id)
{
    if (g_Alarms == nullptr)
        return -1;
    if (id == nullptr)
        return -2;
    AlarmsEntry* entry = FindEntry(id);
    if (entry == nullptr)
        return -3;
    // Static definitions leave only through the "delete" command, which also removes the file.
    if (!AlarmDefinition_IsDynamic(entry->definition))
        return -4;
    // The file stays on disk, so registering the same id again picks up its stored fields.
    LinkedList_Remove(&g_Alarms->definitions, entry);
    FreeEntry(entry);
    return 0;
}

int Alarms_SetState(const char* id, uint8_t state)
{
    if (g_Alarms == nullptr)
        return -1;
    if (id == nullptr)
        return -2;
    AlarmDefinition* d = Alarms_FindDefinition(id);
    if (d == nullptr)
        return -3;
    // Nothing rises here: the new state is acted on at the next evaluation. A static definition
    // with a tree has it overwritten by the tree's result at that point.
    AlarmDefinition_SetState(d, state);
    return 0;
}
