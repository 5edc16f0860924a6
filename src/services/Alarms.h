#pragma once
#include "foundation/LinkedList.h"
#include "services/AlarmDefinition.h"

#include <cstddef>
#include <cstdint>

// The alarm manager g_Alarms: the one owner of the alarm definitions. It
// loads them from the folder "alarms" ("<id>.alarm" files) at start,
// evaluates each on its own period from the task "Alarms", writes changed
// ones back to the file they came from at most once per 5000 ms, and serves
// the cloud's alarm commands on a session spawned from the core session
// (channel "ALARMS"). The controller's start creates it, its stop disposes it.
typedef struct json_t json_t;
struct ComMessage;
struct StateMachineWorkerTask;
struct wComSession;

constexpr const char* ALARMS_FOLDER = "alarms";
constexpr const char* ALARMS_SESSION_CHANNEL = "ALARMS";
constexpr const char* ALARMS_SESSION_TYPE = "00000000-0000-0000-0000-000000000000";
constexpr size_t ALARMS_PATH_SIZE = 256; // "alarms/<name>" and its NUL
constexpr uint64_t ALARMS_PASS_MS = 100;
constexpr uint64_t ALARMS_SAVE_MS = 5000;

// One definition with the file it is saved to: the file it was loaded from
// (whatever its "id" says), or "alarms/<id>.alarm" for one registered at run time.
struct AlarmsEntry {
    AlarmDefinition* definition; // owned
    char path[ALARMS_PATH_SIZE];
    uint8_t saveFailed;          // the failure has been logged; quiet until a save succeeds
};

struct AlarmsManager {
    wComSession* session;         // NULL without a cloud link
    StateMachineWorkerTask* task;
    LinkedList definitions;       // AlarmsEntry*, owned, load order
    uint8_t dirty;                // some definition awaits saving
    uint64_t nextSave;            // monotonic ms
    uint64_t nextPass;            // monotonic ms
};

extern AlarmsManager* g_Alarms;

// 0 started; 1 already started; -1 no memory (or the task not created).
int Alarms_Initialize(void);
// Saves changed definitions, unspawns the session, frees everything.
void Alarms_Dispose(void);
// The first definition whose id equals the text byte for byte, or NULL.
AlarmDefinition* Alarms_FindDefinition(const char* id);
// 0; -1 the folder cannot be opened. Files that do not load are logged and left.
int Alarms_LoadFromDisk(void);
// Writes every dirty definition to its file; a failed write keeps the marks
// (logged once) so the next save slot tries again.
void Alarms_SaveDirtyDefinitions(void);
void Alarms_TaskFunc(StateMachineWorkerTask* task, uint64_t now);
// The one gate of the commands: 1 when the message may act, else 0.
int Alarms_IsAuthenticated(const ComMessage* message);
// The command handler of the session. 0 and *reply, -1 and a text reply (or
// none: no manager, a refused message, a non-STRING or unknown method).
int Alarms_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now);

// Definitions registered at run time by other modules. 0; -1 no manager;
// -2 no object; -3 no "id" string, or one that is no safe file name or does
// not fit the path; -4 the id exists; -5 not built (or a stored file that
// did not load could not be set aside as "<file>.bad").
int Alarms_CreateDefinition(json_t* object);
// 0; -1 no manager; -2 no id; -3 not found; -4 not a dynamic definition. The file stays.
int Alarms_RemoveDefinition(const char* id);
// 0; -1 no manager; -2 no id; -3 not found.
int Alarms_SetState(const char* id, uint8_t state);
