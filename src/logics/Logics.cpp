/*
 * Starts, serves and tears down the logic engine. Starting builds the folders, model, settings,
 * session and task in that order, and a failure after the allocation goes through Logics_Dispose,
 * which must therefore cope with a half-built engine. Programs enter through the model's create
 * callback, are kept in the applications list, and leave through its destroy callback or with the
 * engine. Session messages reach Logics_JSONMessageReceived, which looks its context up in
 * s_running before using it as an engine.
 */
#include "logics/Logics.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClientNetwork.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "logics/LogicsApp.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// The engines that run now: the session's handler serves no other (a
// message still queued for an engine that stopped finds none). The program
// runs one; tests and fuzz targets a few.
static constexpr int kMaxRunning = 8;
// Holds borrowed pointers that are only compared, so looking up an engine that is already freed
// does not touch its memory.
static Logics* s_running[kMaxRunning];

static int Logics_IsRunning(const Logics* engine)
{
    for (Logics* running : s_running)
        if (engine != nullptr && running == engine)
            return 1;
    return 0;
}

// Starting takes the first empty slot, stopping clears the slot that holds the engine. With all
// slots taken nothing is stored, and the session handler then answers -1 for that engine. Stopping
// an engine that was never listed changes nothing, which Logics_Dispose relies on after a failed
// start.
static void Logics_SetRunning(Logics* engine, int running)
{
    for (Logics*& slot : s_running) {
        if (running ? slot == nullptr : slot == engine) {
            slot = running ? engine : nullptr;
            return;
        }
    }
}

int Logics_Initialize(Logics* engine, const char* storageFolder)
{
    if (engine == nullptr)
        return -1;
    const char* folder = storageFolder != nullptr ? storageFolder : LOGICS_STORAGE_FOLDER;
    size_t n = strlen(folder);
    // The buffer holds 256 bytes with the NUL, so 255 characters still fit and 256 are refused
    // before anything is copied.
    if (n >= sizeof engine->storageFolder)
        return -1;
    memcpy(engine->storageFolder, folder, n + 1);
    return 0;
}

// "<root>/<name>" into path. 0; -1 it does not fit.
static int Logics_Path(const Logics* engine, const char* name, char* path, size_t size)
{
    int n = snprintf(path, size, "%s/%s", engine->rootFolder, name);
    // snprintf returns the length the whole text needs, so a result equal to size already means a
    // cut path: 256 characters into a 256-byte buffer lose the last one to the NUL.
    return n > 0 && (size_t)n < size ? 0 : -1;
}

static int Logics_FileExists(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    struct stat st;
    // A path that cannot be resolved counts as missing. lstat reports on a link itself instead of
    // following it.
    return Folder_ResolvePath(path, resolved, sizeof resolved) == 0 && lstat(resolved, &st) == 0 ? 1 : 0;
}

int Logics_Load(Logics* engine)
{
    char path[LOGICS_FOLDER_MAX];
    if (engine == nullptr || engine->rootFolder == nullptr || Logics_Path(engine, "settings.json", path, sizeof path) != 0)
        return -1;
    json_error_t error;
    // Cleared first, so that an empty error.text after a failed load reliably means that no reason
    // was given, the case reported as -2.
    memset(&error, 0, sizeof error);
    json_t* document = jansson_load_file(path, 0, &error);
    if (document == nullptr) {
        if (error.text[0] == '\0') {
            wrintf("Failed to load \"%s\"! jansson_load_file returned NULL\r\n", path);
            return -2;
        }
        wrintf("Failed to load \"%s\"! Error %i in line: %i > %s\r\n", path, (int)jansson_error_code(&error), error.line,
               error.text);
        return -1;
    }
    // The old document is released only after the new one has parsed, so a failed load leaves the
    // earlier settings in place.
    jansson_decref(engine->settings);
    engine->settings = document;
    return 0;
}

int Logics_Read(Logics* engine)
{
    if (engine == nullptr || engine->settings == nullptr)
        return -1;
    json_t* version = jansson_object_get(engine->settings, "version");
    // The type is tested as well as the number: the text "5" gives -2 just as the integer 4 does.
    if (!jansson_is_integer(version) || jansson_integer_value(version) != LOGICS_SETTINGS_VERSION)
        return -2;
    return 0;
}

int Logics_Save(Logics* engine)
{
    char path[LOGICS_FOLDER_MAX];
    if (engine == nullptr || engine->rootFolder == nullptr || Logics_Path(engine, "settings.json", path, sizeof path) != 0)
        return 1;
    if (engine->settings == nullptr) {
        // The default is stored in the engine, not just written, so the settings stay available
        // even when the write below fails.
        engine->settings = jansson_pack("{s:i}", "version", LOGICS_SETTINGS_VERSION);
        if (engine->settings == nullptr)
            return -1;
    }
    int r = jansson_dump_file(engine->settings, path, JSON_INDENT(1));
    if (r != 0 && r != -6) // -6: the content is in place, only the folder was not synced
        return 1;
    wrintf("Logics settings saved to \"%s\"", path);
    return 0;
}

// Start-up step 5: a missing file gets the default; a damaged one is first
// kept as "settings.json.bad" (it may be a hand edit worth mending) and is
// never overwritten when it cannot be set aside; another version is
// written back as it is.
static void Logics_Settings(Logics* engine)
{
    int r = Logics_Load(engine);
    if (r != 0) {
        wrintf("Failed to load Logics settings, standard settings is used!");
        char path[LOGICS_FOLDER_MAX];
        char kept[LOGICS_FOLDER_MAX];
        // A file that is simply missing fails the last test and goes straight on to the save, with
        // nothing to set aside.
        if (Logics_Path(engine, "settings.json", path, sizeof path) == 0 &&
            Logics_Path(engine, "settings.json.bad", kept, sizeof kept) == 0 && Logics_FileExists(path)) {
            if (File_Rename(path, kept) != 0) {
                wrintf("Logics settings file %s could not be kept as %s; left as it is\r\n", path, kept);
                // Leaves before the save, since saving would replace the very file that could not
                // be moved. The start goes on with settings still NULL.
                return;
            }
            wrintf("Logics settings file %s unusable, kept as %s\r\n", path, kept);
        }
    } else {
        r = Logics_Read(engine);
        if (r == 0)
            return;
        wrintf("Error %i when reading Logics settings, standard settings is used!", r);
    }
    // Reached with no document, where Logics_Save makes the default, or with a document of another
    // version, which it writes as held.
    r = Logics_Save(engine);
    if (r != 0)
        wrintf("Failed to save Logics settings! Errorcode: %i", r);
}

// Any result from 0 up counts as success; only a negative one stops the start.
static int Logics_MakeFolder(const char* path) { return Folder_Create(path) >= 0 ? 0 : -1; }

int Logics_Initialize(const char* rootFolder, Logics** out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (rootFolder == nullptr)
        return -2;
    // Zeroed memory makes every pointer NULL, which lets Logics_Dispose tell what was built and
    // what was not.
    Logics* engine = (Logics*)WAllocator_Calloc(sizeof(Logics));
    if (engine == nullptr)
        return -1;
    // The engine and each path built from it use this pointer, so the caller's text must outlive
    // the engine.
    engine->rootFolder = rootFolder;
    // Must come before the first failure exit, because Logics_Dispose drains this list.
    LinkedList_Initialize(&engine->applications);
    if (Logics_MakeFolder(rootFolder) != 0) {
        Logics_Dispose(&engine);
        return -2;
    }

    engine->model = VirtualManager_RegisterModel(engine, LOGICS_MODEL_TYPE, LOGICS_MODEL_NAME, LOGICS_MODEL_DESCRIPTION);
    // The engine also starts without a model. The callbacks must be set before devices are loaded,
    // since create is what turns a device's data into a program.
    if (engine->model != nullptr) {
        engine->model->create = Logics_CreateHandle;
        engine->model->get = Logics_GetHandle;
        engine->model->destroy = Logics_DestroyHandle;
    } else {
        wrintf("Logics_Initialize: model %s not registered (no point database)\r\n", LOGICS_MODEL_NAME);
    }

    char path[LOGICS_FOLDER_MAX];
    if (Logics_Path(engine, "apps", path, sizeof path) != 0 || Logics_MakeFolder(path) != 0) {
        Logics_Dispose(&engine);
        return -3;
    }
    // The last call is the other overload, chosen by its Logics* argument. It copies path into the
    // engine, so the local buffer may go away afterwards.
    if (Logics_Path(engine, "storage", path, sizeof path) != 0 || Logics_MakeFolder(path) != 0 ||
        Logics_Initialize(engine, path) != 0) {
        Logics_Dispose(&engine);
        return -4;
    }

    // Returns nothing: unreadable or unsaved settings are logged and never stop the start.
    Logics_Settings(engine);

    if (g_CloudNetwork != nullptr && g_CloudNetwork->device != nullptr) {
        ComValue channel;
        ComValue_Clear(&channel);
        ComValue_SetString(&channel, LOGICS_SESSION_CHANNEL, 0);
        wComSession* session = nullptr;
        // A zero result without a session is treated as a failure too, as the pointer is written
        // through just below.
        if (VornCore_SpawnSession(&channel, LOGICS_SESSION_TYPE, &session) != 0 || session == nullptr) {
            wrintf("Failed to initialize session for Logics!\r\n");
            Logics_Dispose(&engine);
            return -5;
        }
        // This raw pointer comes back as the handler's context and is what gets checked against
        // s_running.
        session->owner.context = engine;
        session->owner.next = nullptr;
        session->owner.received = nullptr;
        session->owner.json = Logics_JSONMessageReceived;
        engine->session = session;
    }

    engine->task = StateMachineWorker_CreateTask(engine, Logics_Work, "Logics", rootFolder);
    if (engine->task == nullptr) {
        Logics_Dispose(&engine);
        return -6;
    }
    // Listed only after the last step that can fail. A message that arrives between the spawning
    // of the session and this point is answered with -1.
    if (!Logics_IsRunning(engine))
        Logics_SetRunning(engine, 1);
    *out = engine;
    return 0;
}

void Logics_Dispose(Logics** enginePtr)
{
    if (enginePtr == nullptr || *enginePtr == nullptr)
        return;
    Logics* engine = *enginePtr;
    // Unlisted first, so a message handled from here on is refused even though the session still
    // exists.
    Logics_SetRunning(engine, 0);
    // No Commit may reach the engine once it is gone.
    VornCore_UnspawnSession(&engine->session);
    if (engine->task != nullptr)
        StateMachineWorker_DeleteTask(engine->task);
    engine->task = nullptr;
    LogicsApp* app;
    // Each program is taken off the list before it is disposed, so the list never holds a freed
    // one.
    while ((app = (LogicsApp*)LinkedList_RemoveFirst(&engine->applications)) != nullptr) {
        // The handle is cleared only while it still names this program; one that was set to
        // something else is left alone.
        if (app->device != nullptr && app->device->handle == app)
            app->device->handle = nullptr;
        LogicsApp_Dispose(&app);
    }
    LinkedList_Dispose(&engine->applications);
    jansson_decrefp(&engine->settings);
    // The model's devices go with it (files untouched, no callbacks), so a
    // new start registers it afresh and its load builds every program again.
    if (engine->model != nullptr)
        VirtualManager_UnregisterModel(engine->model);
    engine->model = nullptr;
    // rootFolder is not freed, as it belongs to the caller of the start.
    WAllocator_Free(engine);
    *enginePtr = nullptr;
}

// Builds the program first and lists it second. The causes of refusal are folded into -1, and *out
// is set only once the engine's list owns the program.
int Logics_LoadApplication(Logics* engine, VirtualDevice* device, json_t* document, LogicsApp** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (engine == nullptr)
        return -1;
    LogicsApp* app = nullptr;
    int r = LogicsApp_Initialize(engine, device, document, nullptr, nullptr, &app);
    if (r != 0) {
        wrintf("LogicsApp_Initialize: %i", r);
        return -1;
    }
    // A program that cannot be listed would have no owner, so it is disposed here.
    if (LinkedList_AddLast(&engine->applications, app) != 0) {
        LogicsApp_Dispose(&app);
        wrintf("LogicsApp_Initialize: %i", -1);
        return -1;
    }
    if (out != nullptr)
        *out = app;
    return 0;
}

LogicsApp* Logics_GetApplication(Logics* engine, const char* uuidText)
{
    if (engine == nullptr || uuidText == nullptr)
        return nullptr;
    // The match is exact and case-sensitive. If two programs carried the same uuid, the one
    // earlier in the list would be returned.
    for (LinkedListNode* n = engine->applications.head; n != nullptr; n = n->next)
        if (strcmp(((LogicsApp*)n->item)->id.text, uuidText) == 0)
            return (LogicsApp*)n->item;
    return nullptr;
}

LogicsApp* Logics_GetApplicationByDevice(Logics* engine, const char* deviceId)
{
    uuid id;
    // The parsed id's text is compared, not the argument itself, so a malformed id finds nothing.
    if (engine == nullptr || deviceId == nullptr || uuid_Parse(&id, deviceId) != 0)
        return nullptr;
    for (LinkedListNode* n = engine->applications.head; n != nullptr; n = n->next) {
        LogicsApp* app = (LogicsApp*)n->item;
        if (app->device != nullptr && strcmp(app->device->id.text, id.text) == 0)
            return app;
    }
    return nullptr;
}

// Ownership passes to the caller, because Logics_Dispose no longer sees the program.
void Logics_RemoveApplication(Logics* engine, LogicsApp* app)
{
    if (engine != nullptr && app != nullptr)
        LinkedList_Remove(&engine->applications, app);
}

int Logics_CreateHandle(VirtualModel*, void* user, json_t* data, VirtualDevice* device)
{
    Logics* engine = (Logics*)user;
    if (engine == nullptr || device == nullptr)
        return -1;
    // A device runs one program: one left from an earlier create would keep
    // points the point database is about to replace.
    Logics_DestroyHandle(engine, device->id.text);
    LogicsApp* app = nullptr;
    // The previous program is already gone here, so a refused replacement leaves the device with
    // none.
    int r = Logics_LoadApplication(engine, device, data, &app);
    if (r != 0) {
        wrintf("Logics_CreateHandle: Logics_LoadApplication result: %i", r);
        return -1;
    }
    device->handle = app;
    return 0;
}

// Each call makes a new document that belongs to the caller; the engine's own settings are not
// read.
json_t* Logics_GetHandle(void*) { return jansson_pack("{s:i}", "version", LOGICS_SETTINGS_VERSION); }

int Logics_DestroyHandle(void* user, const char* deviceId)
{
    Logics* engine = (Logics*)user;
    // By the device, never by "file"/"uuid": a program's own uuid may
    // differ from its device's id.
    LogicsApp* app = Logics_GetApplicationByDevice(engine, deviceId);
    // Also the result for a NULL engine or a malformed device id, as the lookup returns NULL for
    // both.
    if (app == nullptr)
        return 1;
    LinkedList_Remove(&engine->applications, app);
    if (app->device != nullptr && app->device->handle == app)
        app->device->handle = nullptr;
    LogicsApp_Dispose(&app);
    return 0;
}

int Logics_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t)
{
    json_t* unused = nullptr;
    if (reply == nullptr)
        reply = &unused;
    *reply = nullptr;
    Logics* engine = (Logics*)context;
    // The answer tells which programs exist: signed by a trusted key only.
    if (message == nullptr)
        return -1;
    if (!wComSession_IsAuthenticated(message)) {
        ComMessage_Print("Logics_JSONMessageReceived: Message not decrypted and signed by a trusted key!", message);
        return -1;
    }
    // Until this check passes, the context is only compared and never dereferenced, since its
    // engine may have been freed.
    if (!Logics_IsRunning(engine))
        return -1;
    // The type is tested before data.string is read, because the value may hold another type.
    if (message->method.type != ComValue_Type_STRING || strcmp(message->method.data.string, "Commit") != 0)
        return 0;
    // The version of the request format, 1, which is separate from LOGICS_SETTINGS_VERSION.
    json_t* version = jansson_object_get(json, "version");
    if (!jansson_is_integer(version) || jansson_integer_value(version) != 1) {
        *reply = jansson_string("Unknown request version!");
        return -1;
    }
    const char* uuidText = jansson_string_value(jansson_object_get(json, "uuid"));
    if (uuidText == nullptr) {
        *reply = jansson_string("No uuid in request!");
        return -2;
    }
    if (Logics_GetApplication(engine, uuidText) == nullptr) {
        *reply = jansson_string("Failed to find app!");
        return -3;
    }
    wrintf("LogicsApp_Commit: %i", -1);
    *reply = jansson_string("Failed to commit .save file!");
    return -4;
}

void Logics_Work(StateMachineWorkerTask*, uint64_t) {}
