#pragma once
#include "foundation/uuid.h"

#include <cstddef>
#include <cstdint>

struct json_t;
struct ComMessage;
struct wComSession;

// One application module (the controller, the I/O board link, the logic
// engine, ...) as the registry sees it: its id, its settings file
// "apps/<id>/config.json" ({"version": 1, "enabled": bool, "app": object},
// indentation 1), its cloud session and five operations the module fills in
// after registering. The registry (Apps) owns every App and crosses between
// stopped and started only on its task "Apps" and at disposal.

constexpr size_t APP_NAME_MAX = 64; // characters; longer names are cut
constexpr size_t APP_ICON_MAX = 16;

// Session type of every App's own cloud session; its channel is the App's id.
constexpr const char* APP_SESSION_TYPE = "2e52ee94-b3e4-409e-9985-c25f4537de63";

enum : int {
    App_StopReason_Disposal = 0,
    App_StopReason_Disabled = 1,
};

// Every operation gets the App's user pointer first; any may be NULL.
typedef int (*App_StartFn)(void* user); // 0 started
// config is the App's "app" object, borrowed. Gives the configuration in
// force as a new reference that the registry takes over (returning config
// itself needs a jansson_incref), or NULL to refuse it.
typedef json_t* (*App_ConfigureFn)(void* user, json_t* config);
// The App session's methods other than "read_config" and "write_config".
// body is borrowed; *reply, when set, is a new reference the session sends
// and releases.
typedef int (*App_MessageFn)(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
typedef void (*App_WorkFn)(void* user, uint64_t now);  // now: monotonic ms
typedef int (*App_StopFn)(void* user, int reason);     // 0 stopped; reason App_StopReason_*
// Called once as the record goes away, after its stop (whether or not the App
// had been started): frees what the module keeps for the App's whole life. An
// App disabled at exit is never stopped, so its module is freed only here.
typedef void (*App_ReleaseFn)(void* user);

struct App {
    uuid id;                      // its text is the App's key and its folder name
    char name[APP_NAME_MAX + 1];
    char icon[APP_ICON_MAX + 1];  // an icon code text such as "5881095"
    json_t* config;               // the settings document, one reference owned
    wComSession* session;         // NULL while no session could be spawned
    uint8_t enabled;
    uint8_t started;
    // The settings hold a secret in the "app" member "token": the file is
    // written 0600 and no log line shows the member's value.
    uint8_t secret;
    void* user;
    App_StartFn start;
    App_ConfigureFn configure;
    App_MessageFn message;
    App_WorkFn work;
    App_StopFn stop;
    App_ReleaseFn release;
};

// Checks and parses the id (it becomes a folder name only as a uuid's own
// text), creates "apps/<id>", loads the settings file and writes a fresh one
// when it is missing, unreadable, of another version or has no "enabled"
// (an existing unusable file is first kept as "config.json.bad").
// 0; -1 id is no UUID; -2 the settings file was not written.
int App_Initialize(App* app, const char* id, const char* name, const char* icon, uint8_t enabled);
// Allocates and initialises an App for the caller (App_DisposePtr).
// 0; -1 no memory; -2 App_Initialize failed (nothing kept).
int App_InitializePtr(const char* id, const char* name, const char* icon, uint8_t enabled, App** out);

// Replaces the held document by the file's. 0; 1 "enabled" missing or not a
// boolean (the document is held); -1 not loadable or not an object; -2
// another "version" (nothing held).
int App_LoadConfig(App* app);
// Writes the document atomically. fresh 1 (or no document) first replaces it
// by {"version": 1, "enabled": <current flag>, "app": {}}. 0; -1 no App or
// no memory for the fresh document; -2 not written.
int App_SaveConfig(App* app, int fresh);
// The "app" object as a new reference (caller releases), or NULL when there
// is none or it is not an object.
json_t* App_GetConfig(App* app);
// Offers a configuration (borrowed; NULL: an empty object) to the configure
// operation and stores what it gives as "app".
// 0 changed and saved; 1 no change; -1 no configure operation (or no App);
// -2 configure refused; -3 not saved (the document keeps the configuration
// in force, so the next save writes it).
int App_SetConfig(App* app, json_t* config);
// Merges the update (borrowed) into a copy of the current "app" object, so
// members it does not name are kept, and offers the result to App_SetConfig.
// Its results; -1 also for a NULL update or one that is not an object.
int App_UpdateConfig(App* app, json_t* update);

// Offers the "app" object to App_SetConfig (result not examined), then calls
// start. 0 started; 1 already started; -1 start failed (stays stopped).
int App_Start(App* app);
// Calls stop with reason. 0 stopped; 1 not started; -1 stop failed (stays started).
int App_Stop(App* app, int reason);
// Persist the flag; the start or stop follows on the next turn of "Apps".
// 0 (also when already so, and then nothing is written); -1 no App;
// -2 settings not saved (the flag and the document keep their old value).
int App_Enable(App* app);
int App_Disable(App* app);
// One registry turn for the App: start when enabled and stopped, work when
// enabled and started, stop (reason 1) when disabled and started.
void App_Work(App* app, uint64_t now);

// The JSON handler of the App's session, context = the App. Acts only on a
// message that arrived decrypted, else -1. "read_config" replies the "app"
// object; "write_config" merges the body and replies the "app" object in
// force (any result but 0, "no change" included, is -1); other methods go
// to the message operation (0 without one). *reply: new reference or NULL.
int App_MessageReceived(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now);

// Stops the App (reason 0) and releases the document; when the stop fails
// the document is kept so that a later dispose can try again.
void App_Dispose(App* app);
// Disposes, releases whatever is still held, frees the record and clears
// the pointer. NULL and *app NULL are ignored.
void App_DisposePtr(App** app);
