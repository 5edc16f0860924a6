#pragma once
#include "foundation/LinkedList.h"

#include <cstdint>

// The logic engine: the folder "Logics" (with "apps", which stays empty,
// "storage", one block storage document per block uuid, and
// "settings.json", {"version": 5}), the point-database model "LOGIC" whose
// devices each carry one program in their "data" object, the root
// applications made from them, the cloud session "Logics" and the idle task
// "Logics".
//
// A bare engine (the block test rig, benchmarks, fuzz targets) holds only
// the storage folder: Logics_Initialize(engine, folder).

typedef struct json_t json_t;
struct ComMessage;
struct LogicsApp;
struct StateMachineWorkerTask;
struct VirtualDevice;
struct VirtualModel;
struct wComSession;

constexpr const char* LOGICS_ROOT_FOLDER = "Logics";
constexpr const char* LOGICS_STORAGE_FOLDER = "Logics/storage";
constexpr const char* LOGICS_MODEL_NAME = "LOGIC";
constexpr const char* LOGICS_MODEL_TYPE = "process";
constexpr const char* LOGICS_MODEL_DESCRIPTION = "Logic application";
constexpr const char* LOGICS_SESSION_CHANNEL = "Logics";
constexpr const char* LOGICS_SESSION_TYPE = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";
constexpr int LOGICS_SETTINGS_VERSION = 5;
constexpr unsigned LOGICS_FOLDER_MAX = 256; // bytes of a folder or file path, NUL included

struct Logics {
    const char* rootFolder;      // not copied; NULL for a bare engine
    char storageFolder[LOGICS_FOLDER_MAX]; // the block storage documents
    wComSession* session;        // "Logics", NULL without the core cloud network's device
    json_t* settings;            // the settings document, one reference, or NULL
    StateMachineWorkerTask* task; // "Logics"
    LinkedList applications;     // of LogicsApp (root), creation order, owned
    VirtualModel* model;         // "LOGIC", owned by the point database; NULL without one
};

// A bare engine: sets the storage folder (NULL: "Logics/storage") and
// nothing else. 0; -1 the text does not fit.
int Logics_Initialize(Logics* engine, const char* storageFolder);

// Starts the engine below rootFolder (the text is kept, not copied): the
// folders, the settings, the model "LOGIC" (its devices load 1000 ms later),
// the session when g_CloudNetwork has its device, the task. 0; -1 memory
// exhausted; -2 the root folder was not created; -3 "apps"; -4 "storage";
// -5 the session was not spawned; -6 the task was not created. Nothing is
// kept on failure. *out owned by the caller (Logics_Dispose).
int Logics_Initialize(const char* rootFolder, Logics** out);
// Unspawns the session, deletes the task, disposes every application, the
// settings and the model (its devices are dropped, files untouched), frees
// the engine and clears the pointer. Must run while the point database that
// holds the applications' devices still exists.
void Logics_Dispose(Logics** engine);

// The settings file "<root>/settings.json". 0 loaded; -1 missing or not JSON
// (logged); -2 nothing loaded without an error.
int Logics_Load(Logics* engine);
// 0 "version" is 5; -2 another version; -1 no document.
int Logics_Read(Logics* engine);
// Writes the document ({"version": 5} when there is none), indent 1, as an
// atomic rewrite. 0; -1 the default document was not made; 1 not written.
int Logics_Save(Logics* engine);

// A root application of the device's program (document borrowed; the
// application takes a reference on that very object). 0; -1 refused (logged
// "LogicsApp_Initialize: %i"). *out may be NULL.
int Logics_LoadApplication(Logics* engine, VirtualDevice* device, json_t* document, LogicsApp** out);
// The root application whose uuid text is equal, or NULL.
LogicsApp* Logics_GetApplication(Logics* engine, const char* uuidText);
// The root application made for the device of that id text, or NULL.
LogicsApp* Logics_GetApplicationByDevice(Logics* engine, const char* deviceId);
// Unlists it without disposing it.
void Logics_RemoveApplication(Logics* engine, LogicsApp* app);

// The model callbacks. create: 0, or -1 when the program is refused;
// get: a new {"version": 5}; destroy: 0 disposed, 1 the device has none.
int Logics_CreateHandle(VirtualModel* model, void* engine, json_t* data, VirtualDevice* device);
json_t* Logics_GetHandle(void* engine);
int Logics_DestroyHandle(void* engine, const char* deviceId);

// The session's handler, context = the engine. Only a message that passes
// the shared authentication check is served (else -1, no reply), and only
// while that engine runs (else -1). "Commit": -1 "Unknown request
// version!", -2 "No uuid in request!", -3 "Failed to find app!", -4 "Failed
// to commit .save file!" (programs are committed by the point database).
// Any other method: 0 and no reply. *reply: a new value or NULL.
int Logics_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now);

// The task "Logics": nothing to do.
void Logics_Work(StateMachineWorkerTask* task, uint64_t now);
