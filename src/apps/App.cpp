/*
 * Runs one App from initialisation to disposal, with its settings in a JSON document that is
 * mirrored in config.json in a folder named by its id. App_Initialize must come first: it fills
 * the record, loads or creates that file and connects a session whose messages arrive at
 * App_MessageReceived. App_Enable and App_Disable change a saved flag, and App_Work acts on it by
 * starting, working or stopping the module through its callbacks. New settings pass from
 * App_UpdateConfig through App_SetConfig, where the module's configure callback decides what is
 * stored, to App_SaveConfig.
 */
#include "apps/App.h"

#include "Libs/JSON/jansson_api.h"
#include "Libs/JSON/jansson_extend.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "core/VornCore.h"
#include "wcom/wComSession.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// "apps/" + 36 + "/config.json.bad" and a NUL fit easily.
constexpr size_t APP_PATH_SIZE = 80;

// Needs app->id parsed already, because its text is the folder name.
static void App_Path(const App* app, const char* file, char out[APP_PATH_SIZE])
{
    snprintf(out, APP_PATH_SIZE, "apps/%s/%s", app->id.text, file);
}

// dst must hold max + 1 bytes: with max 4, "abcdef" becomes "abcd" plus the NUL. strnlen stops at
// max, so src is not read beyond that, and NULL gives an empty text.
static void App_CopyCut(char* dst, size_t max, const char* src)
{
    if (src == NULL)
        src = "";
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// lstat does not follow a final symbolic link, so even a dangling link counts as present. A path
// that cannot be resolved counts as absent.
static int App_FileExists(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    struct stat st;
    return Folder_ResolvePath(path, resolved, sizeof(resolved)) == 0 && resolved[0] != '\0' &&
           lstat(resolved, &st) == 0;
}

// The method text of a message whose method is a STRING value, else NULL.
static const char* App_Method(const ComMessage* message)
{
    return message->method.type == ComValue_Type_STRING ? message->method.data.string : NULL;
}

// A compact text of value for the log and the change check; the caller frees it.
static char* App_Compact(const json_t* value)
{
    // JSON_ENCODE_ANY is needed because jansson otherwise dumps only objects and arrays, and a
    // stored or returned value may be of another kind.
    return value != NULL ? jansson_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : NULL;
}

// The text of value for a log line: the secret member of an App that has
// one is shown as "(hidden)". The caller frees it.
static char* App_LogText(const App* app, const json_t* value)
{
    if (app == NULL || !app->secret || !jansson_is_object(value) || jansson_object_get(value, "token") == NULL)
        return App_Compact(value);
    // A shallow copy is enough: replacing the top-level token in it leaves the real value's own
    // member alone.
    json_t* copy = jansson_copy((json_t*)value);
    if (copy == NULL || jansson_object_set_new(copy, "token", jansson_string("(hidden)")) != 0) {
        // With no masked copy the result is NULL, which callers log as "null", rather than falling
        // back to the unmasked text.
        jansson_decref(copy);
        return NULL;
    }
    char* text = App_Compact(copy);
    jansson_decref(copy);
    return text;
}

// Builds {"version":1,"enabled":true or false,"app":{}}. The set_new calls take over the new
// member even when they fail and refuse a NULL one, so a failed member allocation also ends in the
// cleanup branch and doc is all there is to release.
static json_t* App_FreshDocument(uint8_t enabled)
{
    json_t* doc = jansson_object();
    if (doc == NULL)
        return NULL;
    if (jansson_object_set_new(doc, "version", jansson_integer(1)) != 0 ||
        jansson_object_set_new(doc, "enabled", jansson_boolean(enabled != 0)) != 0 ||
        jansson_object_set_new(doc, "app", jansson_object()) != 0) {
        jansson_decref(doc);
        return NULL;
    }
    return doc;
}

// Returns 0, -1 for a NULL app or bad id, or -2 when the settings could not be written. The
// callbacks, user and secret have to be set after this call, since the record is cleared here.
// Clearing releases nothing, so a record still in use must not be passed in.
int App_Initialize(App* app, const char* id, const char* name, const char* icon, uint8_t enabled)
{
    if (app == NULL)
        return -1;
    memset(app, 0, sizeof(*app));
    // The id becomes a folder name: only as the text of a parsed uuid.
    if (id == NULL || !Folder_IsSafeComponent(id) || !uuid_Validate(id) || uuid_Parse(&app->id, id) != 0) {
        wrintf("App_Initialize(%.64s): not a UUID\r\n", id != NULL ? id : "(null)");
        return -1;
    }
    App_CopyCut(app->name, APP_NAME_MAX, name);
    App_CopyCut(app->icon, APP_ICON_MAX, icon);

    char folder[APP_PATH_SIZE];
    snprintf(folder, sizeof(folder), "apps/%s", app->id.text);
    Folder_CreateRecursive(folder);

    app->enabled = enabled != 0 ? 1 : 0;
    app->started = 0;

    // Any nonzero result counts as unusable, including 1, where the document was loaded but has no
    // boolean "enabled".
    int loaded = App_LoadConfig(app);
    if (loaded != 0) {
        char path[APP_PATH_SIZE];
        char kept[APP_PATH_SIZE];
        App_Path(app, "config.json", path);
        App_Path(app, "config.json.bad", kept);
        // An unusable file is set aside, not thrown away: it may be a newer
        // firmware's settings or a hand edit worth mending.
        int aside = 0;
        // Tells a first start, where no file exists and a fresh one is simply written, from a file
        // that is there but cannot be used.
        int exists = App_FileExists(path);
        if (exists)
            aside = File_Rename(path, kept) == 0;
        app->enabled = enabled != 0 ? 1 : 0;
        int saved = 0;
        if (exists && !aside) {
            // Overwriting it would lose the only copy: the App runs on fresh
            // settings held in memory until it is configured again.
            wrintf("App_Initialize(%s): settings file %s unusable (%i), could not be kept; left as it is and not "
                   "rewritten\r\n",
                   app->id.text, path, loaded);
            // After result 1 App_LoadConfig has left its document in app->config, so it is
            // released before being replaced. saved stays 0 here, so initialisation carries on.
            jansson_decrefp(&app->config);
            app->config = App_FreshDocument(app->enabled);
        } else {
            if (exists)
                wrintf("App_Initialize(%s): settings file %s unusable (%i), kept as config.json.bad; writing a fresh "
                       "one\r\n",
                       app->id.text, path, loaded);
            saved = App_SaveConfig(app, 1);
        }
        if (saved != 0) {
            // Puts the old file back under its own name, so the next start finds it again instead
            // of no settings at all.
            if (aside)
                File_Rename(kept, path);
            wrintf("App_Initialize(%s): Failed to save config.json > Errorcode = %i\r\n", app->id.text, saved);
            jansson_decrefp(&app->config);
            return -2;
        }
    }

    // The App's own cloud session, below the core session. Without a core
    // session the spawn fails and the App works without a session.
    ComValue channel;
    memset(&channel, 0, sizeof channel);
    ComValue_SetUUID(&channel, app->id.bytes);
    app->session = NULL;
    int spawned = VornCore_SpawnSession(&channel, APP_SESSION_TYPE, &app->session);
    if (spawned != 0) {
        app->session = NULL;
        wrintf("wComSession_Spawn(%s): %i\r\n", app->id.text, spawned);
    } else {
        // The session keeps the plain address of the record, so the App must not move or be freed
        // before App_Dispose unspawns the session.
        app->session->owner.context = app;
        app->session->owner.json = App_MessageReceived;
        wrintf("wComSession_Spawn(%s): Success\r\n", app->id.text);
    }

    wrintf("App_Initialize(%s): %s (started: %s)\r\n", app->id.text, app->name, app->started ? "True" : "False");
    return 0;
}

// Returns -1 when memory runs out and -2 for a NULL out or a failed App_Initialize; *out is
// written only on success. A failed App_Initialize holds neither document nor session, so freeing
// the record is enough.
int App_InitializePtr(const char* id, const char* name, const char* icon, uint8_t enabled, App** out)
{
    if (out == NULL)
        return -2;
    App* app = (App*)WAllocator_Alloc(sizeof(App));
    if (app == NULL)
        return -1;
    if (App_Initialize(app, id, name, icon, enabled) != 0) {
        WAllocator_Free(app);
        return -2;
    }
    *out = app;
    return 0;
}

// Returns 0 when loaded, 1 when loaded without a boolean "enabled" (app->enabled is then
// unchanged), -1 when unreadable or not an object, -2 for another version. The previous document
// is dropped first, so after a negative result app->config is NULL.
int App_LoadConfig(App* app)
{
    if (app == NULL)
        return -1;
    jansson_decrefp(&app->config);
    char path[APP_PATH_SIZE];
    App_Path(app, "config.json", path);
    json_error_t error;
    json_t* doc = jansson_load_file(path, 0, &error);
    if (doc == NULL) {
        wrintf("App_LoadConfig(%s): Failed to load config.json > %s\r\n", app->id.text, error.text);
        return -1;
    }
    if (!jansson_is_object(doc)) {
        wrintf("App_LoadConfig(%s): Failed to load config.json > %s\r\n", app->id.text, "not an object");
        jansson_decref(doc);
        return -1;
    }
    json_t* version = jansson_object_get(doc, "version");
    // A missing version is accepted like 1; 2 or "1" as a string is refused. The log shows -1 for
    // a version that is no integer.
    if (version != NULL && (!jansson_is_integer(version) || jansson_integer_value(version) != 1)) {
        json_int_t v = jansson_is_integer(version) ? jansson_integer_value(version) : -1;
        wrintf("App_LoadConfig(%s): Unknown version > %lld\r\n", app->id.text, (long long)v);
        jansson_decref(doc);
        return -2;
    }
    app->config = doc;
    json_t* enabled = jansson_object_get(doc, "enabled");
    if (!jansson_is_boolean(enabled))
        return 1;
    app->enabled = jansson_is_true(enabled) ? 1 : 0;
    return 0;
}

// Returns 0, -1 when there is no App or no memory, -2 when writing failed. A nonzero fresh, or
// having no document, first replaces the settings with an empty "app" while keeping the current
// enabled flag.
int App_SaveConfig(App* app, int fresh)
{
    if (app == NULL)
        return -1;
    if (fresh != 0 || app->config == NULL) {
        json_t* doc = App_FreshDocument(app->enabled);
        if (doc == NULL)
            return -1;
        // The old document is released only once its replacement exists, so running out of memory
        // leaves the settings as they were.
        jansson_decref(app->config);
        app->config = doc;
    }
    char path[APP_PATH_SIZE];
    App_Path(app, "config.json", path);
    return jansson_dump_file_ex(app->config, path, JSON_INDENT(1), app->secret ? FILE_ATOMIC_SECRET : 0) == 0 ? 0 : -2;
}

// The caller gets its own reference and must release it, but the object is the live one, not a
// copy: changing it changes app->config. NULL when there is no document or "app" is not an object.
json_t* App_GetConfig(App* app)
{
    if (app == NULL || app->config == NULL)
        return NULL;
    json_t* config = jansson_object_get(app->config, "app");
    return jansson_is_object(config) ? jansson_incref(config) : NULL;
}

// Returns 0 when stored and saved, 1 when nothing changed, -1 without an App or configure
// callback, -2 when configure refused, -3 when storing or saving failed.
int App_SetConfig(App* app, json_t* config)
{
    if (app == NULL || app->configure == NULL)
        return -1;
    if (app->config == NULL) {
        app->config = App_FreshDocument(app->enabled);
        if (app->config == NULL)
            return -3;
    }
    json_t* current = jansson_object_get(app->config, "app");
    // The text is taken before configure runs, because App_Start offers this very object: if
    // configure edited it in place, a later comparison would see no difference.
    char* old = App_Compact(current);
    char* shown = App_LogText(app, current);
    wrintf("old_config: %s\r\n", shown != NULL ? shown : "null");
    WAllocator_Free(shown);

    // A NULL config is offered as an empty object. The reference held here ends right after the
    // call, so configure must return one of its own, even when it hands back the offered object.
    json_t* offered = config != NULL ? jansson_incref(config) : jansson_object();
    json_t* result = offered != NULL ? app->configure(app->user, offered) : NULL;
    jansson_decref(offered);
    if (result == NULL) {
        wrintf("Failed to configure app %s!\r\n", app->name);
        WAllocator_Free(old);
        return -2;
    }
    char* now = App_Compact(result);
    shown = App_LogText(app, result);
    wrintf("new_config: %s\r\n", shown != NULL ? shown : "null");
    WAllocator_Free(shown);
    // If either text could not be made the settings count as changed, so they are stored rather
    // than dropped.
    int same = old != NULL && now != NULL && strcmp(old, now) == 0;
    WAllocator_Free(old);
    WAllocator_Free(now);
    if (same) {
        wrintf("no change in config!\r\n");
        jansson_decref(result);
        return 1;
    }
    // Takes over result even on failure, so it must not be released afterwards.
    if (jansson_object_set_new(app->config, "app", result) != 0) {
        wrintf("Failed to save app config! Errorcode: %i\r\n", -1);
        return -3;
    }
    int saved = App_SaveConfig(app, 0);
    if (saved != 0) {
        wrintf("Failed to save app config! Errorcode: %i\r\n", saved);
        return -3;
    }
    return 0;
}

// Merges rather than replaces: {"a":1,"b":{"c":2}} updated with {"b":{"d":3}} offers
// {"a":1,"b":{"c":2,"d":3}}. A null member is stored as null and does not delete. Otherwise
// returns what App_SetConfig returns.
int App_UpdateConfig(App* app, json_t* update)
{
    if (update == NULL) {
        wrintf("App_UpdateConfig: _Config is NULL\r\n");
        return -1;
    }
    if (app == NULL || !jansson_is_object(update)) {
        wrintf("App_UpdateConfig: the update is not an object\r\n");
        return -1;
    }
    json_t* current = App_GetConfig(app);
    // Merging into a deep copy keeps the live settings untouched until configure has accepted the
    // result.
    json_t* merged = current != NULL ? jansson_deep_copy(current) : jansson_object();
    jansson_decref(current);
    // jansson_update shares the source's members with the target, so the update is copied too; the
    // caller's object then never becomes part of the settings.
    json_t* copy = jansson_deep_copy(update);
    if (merged == NULL || copy == NULL) {
        jansson_decref(merged);
        jansson_decref(copy);
        return -1;
    }
    char* text = App_LogText(app, merged);
    wrintf("Original: %s\r\n", text != NULL ? text : "null");
    WAllocator_Free(text);
    text = App_LogText(app, copy);
    wrintf("Update: %s\r\n", text != NULL ? text : "null");
    WAllocator_Free(text);
    // Members the update does not name are kept: a sender that writes one
    // setting must not wipe the others.
    if (jansson_update(copy, merged) != 0) {
        jansson_decref(merged);
        jansson_decref(copy);
        return -1;
    }
    text = App_LogText(app, merged);
    wrintf("New: %s\r\n", text != NULL ? text : "null");
    WAllocator_Free(text);
    int result = App_SetConfig(app, merged);
    jansson_decref(merged);
    jansson_decref(copy);
    return result;
}

// Returns 0 when started, 1 when already running, -1 on failure. A failed start leaves started at
// 0, so the next App_Work tries again.
int App_Start(App* app)
{
    if (app == NULL)
        return -1;
    if (app->started)
        return 1;
    json_t* config = App_GetConfig(app);
    // The result is not checked: an App without a configure callback gives -1 and unchanged
    // settings give 1, and both still go on to start.
    App_SetConfig(app, config);
    jansson_decref(config);
    int result = app->start != NULL ? app->start(app->user) : 0;
    if (result != 0) {
        wrintf("App_Work(%s): Failed to start > Errorcode = %i\r\n", app->id.text, result);
        return -1;
    }
    app->started = 1;
    return 0;
}

// Returns 0 when stopped, 1 when it was not running, -1 on failure. started is cleared only after
// the callback succeeds, so a disabled App that failed to stop is tried again by App_Work.
int App_Stop(App* app, int reason)
{
    if (app == NULL)
        return -1;
    if (!app->started)
        return 1;
    int result = app->stop != NULL ? app->stop(app->user, reason) : 0;
    if (result != 0) {
        wrintf("App_Work(%s): Failed to stop > Errorcode = %i\r\n", app->id.text, result);
        return -1;
    }
    app->started = 0;
    return 0;
}

// Neither starts nor stops the module; the next App_Work does that. An unchanged flag writes no
// file. enabled must be exactly 0 or 1, because it is compared directly with app->enabled.
static int App_SetEnabled(App* app, uint8_t enabled, const char* caller)
{
    if (app == NULL)
        return -1;
    if (app->enabled != enabled) {
        if (app->config == NULL) {
            app->config = App_FreshDocument(app->enabled);
            if (app->config == NULL)
                return -2;
        }
        app->enabled = enabled;
        jansson_object_set_new(app->config, "enabled", jansson_boolean(enabled != 0));
        int saved = App_SaveConfig(app, 0);
        if (saved != 0) {
            // The file still holds the old flag: so must the App, or it would
            // start (or stop) now and do the opposite after the next restart.
            app->enabled = enabled ? 0 : 1;
            jansson_object_set_new(app->config, "enabled", jansson_boolean(app->enabled != 0));
            wrintf("%s(%s): Failed to save config.json > Errorcode = %i\r\n", caller, app->id.text, saved);
            return -2;
        }
    }
    wrintf("%s(%s): %s\r\n", caller, app->id.text, app->name);
    return 0;
}

int App_Enable(App* app)
{
    return App_SetEnabled(app, 1, "App_Enable");
}

int App_Disable(App* app)
{
    return App_SetEnabled(app, 0, "App_Disable");
}

// An enabled App that is not running is started and gets its work callback in the same call; if
// the start fails, work is skipped this time.
void App_Work(App* app, uint64_t now)
{
    if (app == NULL)
        return;
    if (app->enabled) {
        if (!app->started && App_Start(app) != 0)
            return;
        if (app->work != NULL)
            app->work(app->user, now);
    } else if (app->started) {
        App_Stop(app, App_StopReason_Disabled);
    }
}

int App_MessageReceived(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    App* app = (App*)context;
    if (app == NULL || message == NULL)
        return -1;
    // Comes before the method is looked at, so an unauthenticated message reaches neither the
    // settings nor the module.
    if (!wComSession_IsAuthenticated(message)) {
        ComMessage_Print("App_MessageReceived: Message not decrypted!", message);
        return -1;
    }
    const char* method = App_Method(message);
    if (method != NULL && strcmp(method, "read_config") == 0) {
        // *reply receives a reference the receiver must release, or NULL when there are no
        // settings.
        if (reply != NULL)
            *reply = App_GetConfig(app);
        return 0;
    }
    if (method != NULL && strcmp(method, "write_config") == 0) {
        int result = App_UpdateConfig(app, body);
        if (result != 0) {
            wrintf("App_UpdateConfig: %i\r\n", result);
            return -1;
        }
        if (reply != NULL)
            *reply = App_GetConfig(app);
        return 0;
    }
    // Messages with another method, or with none, go to the module; read_config and write_config
    // are answered above and do not reach it.
    if (app->message != NULL)
        return app->message(app->user, message, body, reply, now);
    return 0;
}

void App_Dispose(App* app)
{
    if (app == NULL)
        return;
    wrintf("App_Dispose(%s): %s\r\n", app->id.text, app->name);
    // The session goes first, so that it no longer delivers messages to a module being stopped and
    // released.
    VornCore_UnspawnSession(&app->session);
    // Only a negative result is a failure: 1 means the App was not running, and release still has
    // to happen.
    if (App_Stop(app, App_StopReason_Disposal) < 0) {
        wrintf("App_Dispose(%s): Failed to stop app!\r\n", app->id.text);
        return; // a module that failed to stop may still be busy: not released
    }
    // Cleared before the call, so release runs at most once even if App_Dispose is called again.
    App_ReleaseFn release = app->release;
    app->release = NULL;
    if (release != NULL)
        release(app->user);
    jansson_decrefp(&app->config);
}

// Counterpart of App_InitializePtr. The pointer is set to NULL at the end, so calling it again
// with the same variable does nothing.
void App_DisposePtr(App** app)
{
    if (app == NULL || *app == NULL)
        return;
    App_Dispose(*app);
    // The record goes away; nothing could reach a document kept by a failed stop.
    jansson_decrefp(&(*app)->config);
    WAllocator_Free(*app);
    *app = NULL;
}
