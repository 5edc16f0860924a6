#pragma once
#include "foundation/LinkedList.h"
#include "foundation/uuid.h"

#include <cstddef>
#include <cstdint>

// The point database g_VirtualManager: device models registered by the
// modules, their devices (JSON documents in the folder "virtual") and typed
// points with connections. Its task "VirtualManager" pulls, pushes, ends
// pulses, saves device files and reports changed values to the cloud through
// a bounded queue of 256 entries with at most 4 messages in flight.

typedef struct json_t json_t;
struct ComMessage;
struct ComValue;
struct StateMachineWorkerTask;
struct wComSession;
struct VirtualDevice;
struct VirtualPoint;
struct VirtualModel;

constexpr const char* VIRTUALMANAGER_FOLDER = "virtual";
constexpr const char* VIRTUALMANAGER_UPDATE_SESSION_TYPE = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";
constexpr const char* VIRTUALMANAGER_COMMAND_SESSION_TYPE = "7374f867-4d7e-4414-8ac9-11c5ff4b213c";
constexpr int VIRTUALMANAGER_FIFO_SIZE = 256;
constexpr int VIRTUALMANAGER_IN_FLIGHT = 4;
constexpr size_t VIRTUALUPDATE_TEXT = 128;          // bytes of src and value, NUL included
constexpr uint64_t VIRTUALMANAGER_MODEL_LOAD_MS = 1000;
constexpr uint64_t VIRTUALMANAGER_HEARTBEAT_MS = 30000;
constexpr uint64_t VIRTUALMANAGER_FIFO_LOG_MS = 1000;
constexpr int VIRTUALMANAGER_FIFO_BUCKETS = 512;

typedef int (*VirtualModel_CreateFn)(VirtualModel* model, void* user, json_t* data, VirtualDevice* device);
typedef json_t* (*VirtualModel_GetFn)(void* user);
typedef int (*VirtualModel_DestroyFn)(void* user, const char* id);

// Made by VirtualManager_RegisterModel, owned by the manager. The registering
// module fills the callbacks; each may be NULL.
struct VirtualModel {
    void* user;
    char* type;        // "device" or "process"
    char* name;        // lookup key and file extension
    char* description;
    VirtualModel_CreateFn create;   // builds a device's points from "data"; 0 ok
    VirtualModel_GetFn get;         // model data for the "model" command; may give NULL
    VirtualModel_DestroyFn destroy; // releases a device's module side; 0 ok
};

// One queued cloud report.
struct VirtualUpdate {
    char src[VIRTUALUPDATE_TEXT];   // a VirtualPointAddress
    char value[VIRTUALUPDATE_TEXT]; // "TYPE(value)", cut to 127 characters
    int16_t indexNext;              // the source index's chain; -1 end
    VirtualPoint* point;            // the point it reports, NULL for a text queued by hand
};

// Handler of the command session (the point-database commands).
typedef int (*VirtualManager_CommandFn)(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now);

// The cloud side of the point database: the update session on the core
// cloud network's wCom device and the command session spawned from the core
// session. Until the cloud link fills in the real calls, the default record
// answers "no cloud link" (1) to open and spawn, and the manager runs without
// sessions: reports wait in the queue.
struct VirtualManagerSessions {
    void* context;
    // 0 opened (*out set); 1 no cloud link; negative failure.
    int (*openUpdate)(void* context, wComSession** out);
    void (*closeUpdate)(void* context, wComSession* session);
    // Creates the UnAck JSON message "value" with the body (borrowed), no
    // destination, and sends it with time-out 0, 1 try and the callback of
    // owner. 0 sent (*sent is the transport's message); -1 not created; any
    // other negative: the send's error (the message is destroyed).
    int (*sendValue)(void* context, wComSession* session, json_t* body, int (*callback)(void*, uint32_t, ComMessage*, ComMessage*, uint64_t),
                     void* owner, ComMessage** sent);
    // Frees the callback slots of owner on a message still in flight.
    void (*removeCallbacks)(void* context, ComMessage* message, void* owner);
    // 0 spawned (*out set); 1 no cloud link; negative failure.
    int (*spawnCommand)(void* context, VirtualManager_CommandFn handler, void* handlerContext, wComSession** out);
    void (*unspawnCommand)(void* context, wComSession* session);
};

struct VirtualManager {
    char* folder;                // "virtual", owned
    wComSession* updateSession;  // NULL without a cloud link
    wComSession* commandSession; // NULL without a cloud link
    StateMachineWorkerTask* task;
    LinkedList models;           // of VirtualModel, owned, registration order
    LinkedList devices;          // of VirtualDevice, owned, creation order
    uint64_t viewerHeartbeat;    // monotonic ms, 0 = no viewer
    VirtualUpdate fifo[VIRTUALMANAGER_FIFO_SIZE];
    int32_t head;                // next to send
    int32_t tail;                // next free
    int32_t count;               // queued
    int32_t inFlight;
    uint64_t lastFifoLog;        // monotonic ms
    ComMessage* flight[VIRTUALMANAGER_IN_FLIGHT]; // messages whose REMOVED is awaited
    // Index of the queued sources (bucket heads, entry numbers, -1 empty):
    // a refreshed or refused point costs no scan of the queue.
    int16_t fifoBuckets[VIRTUALMANAGER_FIFO_BUCKETS];
    // Index of the devices by id: push and pull resolve every target by it.
    VirtualDevice** buckets;
    uint32_t bucketCount;        // a power of two
    uint32_t indexed;
    uint32_t seed;               // ids come from outside: the hash is seeded
};

extern VirtualManager* g_VirtualManager;

// Installs the cloud side (NULL: the default "no cloud link"); takes effect
// at the next VirtualManager_Initialize.
void VirtualManager_SetSessions(const VirtualManagerSessions* sessions);

// 0; 1 exists already; -1 no memory or the update session not created;
// -2 command session not spawned; -3 folder name not copied; -4 folder
// "virtual" not created.
int VirtualManager_Initialize(void);
// Frees every device (files untouched, no model callback) and model, removes
// pending load jobs and the callbacks of messages in flight, closes the
// sessions, deletes the task and frees the manager.
void VirtualManager_Dispose(void);

// A new model (callbacks empty) or NULL; its device files load 1000 ms later.
VirtualModel* VirtualManager_RegisterModel(void* user, const char* type, const char* name, const char* description);
// Removes the model's pending load job and disposes its devices (files
// untouched, no callbacks), then frees it.
void VirtualManager_UnregisterModel(VirtualModel* model);
VirtualModel* VirtualManager_GetModel(const char* name);

int VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out);     // 0 found, 1 not found
int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out); // 0 found, 1 not found
// The document is borrowed (the device takes its own reference). 0 created;
// 1 a device with that id (or, for a new id, that name) exists and is given;
// -1 no such model; -2 no id and an empty name; -3 the device failed to
// initialise.
int VirtualManager_CreateDevice(const char* model, json_t* document, VirtualDevice** out);
// 0; -1 file not loadable; -4 model without create; -5 no "data" object;
// -2 creation failed.
int VirtualManager_LoadDevice(VirtualModel* model, const char* id);
int VirtualManager_LoadDevices(VirtualModel* model); // 0
// 0 (unlisted, freed, *device cleared); -1 no device; -2 file removal failed
// (device kept).
int VirtualManager_DestroyDevice(VirtualDevice** device, int removeFile);
// 0; -1 no text; -4 no '.'; -5 the text does not begin with a UUID followed
// by '.'. *name points into the address.
int VirtualManager_ParseDestination(const char* address, uuid* id, const char** name);
// 0; -1 bad address; -3 no such device; -2 no such point.
int VirtualManager_GetPoint(const char* address, VirtualPoint** out);

// 0 (also when the target answers 1 or 2, and for an empty address); -1 bad
// address; -4 no such device; -2 no such point; -3 the target refused.
int VirtualManager_TransmitPoint(VirtualPoint* point, const char* address, const ComValue* value);
// 0; -1 no out value or bad address; 1 no such device; -2 no such point.
int VirtualManager_ReceivePoint(const char* address, ComValue* value);
// Queues a report of the point and pumps. 0; -1 or -2 from the queue.
int VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value);
// 0 queued or refreshed in place; -1 a text missing; -2 queue full.
int VirtualManager_EnqueueUpdate(const char* src, const char* value);
int VirtualManager_PumpUpdates(void); // 0
int VirtualManager_PointUpdateCallback(void* owner, uint32_t event, ComMessage* message, ComMessage* other, uint64_t now);
// A point going away: its queued report, if any, stays as text only.
void VirtualManager_ForgetPoint(VirtualPoint* point);
// The "heartbeat" command: a viewer is present from now on.
void VirtualManager_SetViewerHeartbeat(uint64_t now);

// The command session's handler (context: the manager). Acts only on a
// STRING method (else 0) of a message that passes the shared authentication
// check (else -1, logged); the reply is a new value or NULL for no data.
int VirtualManager_JSON_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now);

// One pass: heartbeat time-out, every device's cycle, pump, FIFO line. 0.
int VirtualManager_Work(uint64_t now);
void VirtualManager_TaskWork(StateMachineWorkerTask* task, uint64_t now);
