#pragma once
#include "apps/App.h"
#include "foundation/LinkedList.h"

#include <cstdint>

struct json_t;
struct ComMessage;
struct wComSession;
struct StateMachineWorkerTask;

// The registry of every App, g_Apps: created by the core at start, disposed
// by it at stop. Its task "Apps" starts enabled Apps, works started ones and
// stops disabled ones, one turn over all Apps in registration order; its
// session "Services" lists, enables and disables them for the cloud.

// Session type of "Services" (channel STRING(Services)).
constexpr const char* APPS_SESSION_TYPE = "ad12608c-d1be-4e02-bdfc-3ba71151f3c6";

struct Apps {
    StateMachineWorkerTask* task; // "Apps", owned by the worker loop
    wComSession* session;         // "Services"; NULL while none could be spawned
    LinkedList apps;              // of App*, in registration order; owns the Apps
};

extern Apps* g_Apps;

// Creates the folder "apps", the list and the task "Apps", and the session
// "Services". 0 (also without a session); 1 the registry exists; -1 no
// memory; -2 the task was not created (nothing kept).
int Apps_InitializeGlobal(void);
// Initialises an App and lists it last; *out is the registry's App.
// 0; -1 no registry, the App failed ("Apps_Register: Failed to initialize
// App. Errorocode: %i") or no memory to list it.
int Apps_Register(const char* id, const char* name, const char* icon, uint8_t enabled, App** out);
// Looks the id text up among the registered Apps (never touches a path).
// 0 found (*out set when out is given), 1 not found.
int Apps_Get(const char* id, App** out);
// Unlists and disposes the App. 0; 1 it is not registered (left alone).
int Apps_Unregister(App* app);
// Disposes every App from the last registered to the first, deletes the
// task, frees the registry. Nothing without a registry.
void Apps_DisposeGlobal(void);

// The task "Apps": App_Work for every App in registration order. An App
// registered during the turn (the controller's start registers the modules)
// gets its turn in the same pass.
void Apps_Work(StateMachineWorkerTask* task, uint64_t now);

// The JSON handler of "Services", context = the registry. "Discover" gets {}
// in any case; "list", "enable" and "disable" act only on a message that
// arrived decrypted, as does every other method, and get -1 otherwise.
// A method that is no STRING value: 0 and no reply. *reply: new reference
// or NULL.
int Apps_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now);
