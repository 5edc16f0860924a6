#pragma once
#include "com/ComID.h"
#include "com/ComValue.h"
#include "foundation/LinkedList.h"
#include "foundation/wString.h"

#include <cstdint>

// One Pellix field device: kept in one JSON file of the folder "Pellix",
// talked to through a session of its own spawned from the network's main
// session (remote = the device's address, so only the device itself reaches
// it), with one PellixPeripheral per switchable point and a point-database
// device that shows them.
//
// File: {"version": 1, "type": "master"|"slave", a Master's "function",
// "channel" ("TYPE(value)") and "power" (integer), a Slave's "network",
// "remote", "peripherals": [{"id", "local", "remote"}] in learned order},
// written with indent 1 through the atomic rewrite.

struct ComMessage;
struct Pellix;
struct PellixPeripheral;
struct VirtualDevice;
struct wComSession;
typedef struct json_t json_t;

enum PellixDevice_Type : uint32_t {
    PellixDevice_Type_Unknown = 0,
    PellixDevice_Type_Master = 1,
    PellixDevice_Type_Slave = 2,
};
enum PellixDevice_Power : uint32_t {
    PellixDevice_Power_Unknown = 0,
    PellixDevice_Power_Constant = 1,
    PellixDevice_Power_Battery = 2,
};

constexpr const char* PELLIXDEVICE_SESSION_TYPE = "be998d87-ef5d-47d9-a71a-c85b1ea96bd8";
constexpr uint64_t PELLIXDEVICE_SAVE_MS = 60000;       // monotonic spacing of file saves
constexpr uint64_t PELLIXDEVICE_HEARTBEAT_MS = 10000;
constexpr uint32_t PELLIXDEVICE_MAX_PERIPHERALS = 32;

const char* PellixDevice_Type_String(uint32_t type);     // "Unknown" outside 0-2
const char* PellixDevice_Power_String(uint32_t power);

struct PellixDevice_Create {
    uint32_t type;
    ComID id;
    ComValue network;
    ComValue function;
    ComValue channel;
    ComValue remote;
    uint32_t power;
    // 1 (a "Bind"): a file that does not load is written from this record,
    // an unreadable one first kept as "<file>.bad". 0 (the loader): such a
    // file fails the device and stays as it is.
    uint8_t writeOnFailure;
};

struct PellixDevice {
    Pellix* network;
    wComSession* parent;      // the network's main session
    wString path;
    uint32_t type;
    ComID id;
    ComValue networkId;
    ComValue function;
    ComValue channel;
    ComValue remote;
    uint32_t power;
    wComSession* session;
    VirtualDevice* virtualDevice;
    LinkedList peripherals;   // of PellixPeripheral, owned; rotated as they are served
    uint32_t learned;         // peripherals learned so far (the next one's order - 1)
    uint8_t bindPending;
    uint8_t saveRequested;
    uint8_t saveNow;
    uint8_t limitLogged;      // the 32-peripheral limit was logged
    uint64_t lastSave;        // monotonic ms
    uint64_t nextHeartbeat;   // monotonic ms
    uint64_t lastHeartbeat;   // monotonic ms of the last "Heartbeat" from the remote
};

// 0; -1 NULL; -2 the file was neither loaded nor written; -3 peripherals
// failed; -4 the session was not spawned. network may be NULL (no stack:
// tests of files alone).
int PellixDevice_Initialize(PellixDevice* device, Pellix* network, wComSession* parent, const char* path,
                            const PellixDevice_Create* record, uint64_t now);
// A negative result frees it and gives -2.
int PellixDevice_InitializePtr(Pellix* network, wComSession* parent, const char* path,
                               const PellixDevice_Create* record, uint64_t now, PellixDevice** out);
// Reads the file into the device: 0 and *document (the caller's); -1
// unreadable, -3 function, -4 channel, -5 network, -6 type unknown, -7 remote.
int PellixDevice_Load(PellixDevice* device, json_t** document);
// 0 written; 1 postponed (save requested); -2 the write failed.
int PellixDevice_Save(PellixDevice* device, int force, uint64_t now);
void PellixDevice_Print(PellixDevice* device);
// 0; -1 NULL.
int PellixDevice_LoadPeripherals(PellixDevice* device, json_t* document);
PellixPeripheral* PellixDevice_GetPeripheral(PellixDevice* device, const ComID* id);
// 1 when present; 0 linked and appended; -1 failed.
int PellixDevice_RegisterPeripheral(PellixDevice* device, PellixPeripheral* peripheral);
void PellixDevice_UnregisterPeripheral(PellixDevice* device, PellixPeripheral* peripheral);
void PellixDevice_ResetPeripherals(PellixDevice* device);
void PellixDevice_RequestSave(PellixDevice* device);
void PellixDevice_Work(PellixDevice* device, uint64_t now);
// 1 handled, 0 not.
int PellixDevice_MessageReceived(PellixDevice* device, ComMessage* message, uint64_t now);
int PellixDevice_MessageReceivedFn(void* device, ComMessage* message, uint64_t now);
// -1 a Master; 1 pending or no message; -2 refused; 0 sent.
int PellixDevice_Bind(PellixDevice* device);
int PellixDevice_BindCallback(void* owner, uint32_t event, ComMessage* message, ComMessage* other, uint64_t now);
int PellixDevice_NextMessage(void* device, ComMessage* message, uint64_t now);   // 0
int PellixDevice_HeartCallback(void* owner, uint32_t event, ComMessage* message, ComMessage* other, uint64_t now);
// Removes its callbacks from queued messages, unspawns the session, frees
// the peripherals and the path. The point-database device stays (its points
// are reused when the device comes back).
void PellixDevice_Dispose(PellixDevice* device);
void PellixDevice_DisposePtr(PellixDevice** device);
