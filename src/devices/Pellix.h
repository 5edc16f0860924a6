#pragma once
#include "devices/Serial.h"
#include "foundation/LinkedList.h"
#include "foundation/wString.h"
#include "wcom/DataLink.h"
#include "wcom/wComNetwork.h"
#include "wcom/wComTransport.h"

#include <cstdint>

// The Pellix network: a wCom stack of its own on a serial line (Serial under
// a DataLink, network layer, transport, one device with the main session)
// and the PellixDevices loaded from the JSON files of its folder. New
// devices join with "Bind" while the bind window is open.

struct ComMessage;
struct ComID;
struct PellixDevice;
struct PellixDevice_Create;
struct PellixPeripheral;
struct StateMachineWorkerTask;
struct wComDevice;
struct wComSession;

constexpr const char* PELLIX_SESSION_TYPE = "4dadc5de-c799-4c85-bbbc-f03003ed7241";
constexpr uint32_t PELLIX_BAUD = 9600;

struct Pellix {
    wString folder;
    Serial serial;
    uint8_t hasPort;          // 0: no serial port configured, the network runs without a bus
    uint8_t outageLogged;     // a failed open was logged for the current outage
    DataLink link;
    wComNetwork network;
    wComTransport transport;
    wComDevice* device;
    wComSession* session;
    LinkedList devices;       // of PellixDevice, owned
    uint64_t bindUntil;       // monotonic ms, 0 = closed
    StateMachineWorkerTask* task;
};

// The stack on port ("" or NULL: none, logged), the device's address and
// network id from the core, the files of folder loaded, the bind window
// closed, the priority task "Pellix" when withTask. 0; -1 folder; -2 task;
// -3 stack.
int Pellix_Initialize(Pellix* network, const char* folder, const char* port, int withTask, uint64_t now);
// 0; -1 no memory; -2 failed (freed).
int Pellix_InitializePtr(const char* folder, const char* port, int withTask, uint64_t now, Pellix** out);
void Pellix_Work(Pellix* network, uint64_t now);
// Walks the folder and its sub-folders (links never entered). Files whose
// type or device id cannot be established, that do not load, or whose id is
// listed already are logged and left as they are. The number of devices made.
int Pellix_Load(Pellix* network, const char* folder, uint64_t now);
PellixDevice* Pellix_GetDevice(Pellix* network, const ComID* id);
// The listed device of that id, or a new one appended. NULL on failure.
PellixDevice* Pellix_CreateDevice(Pellix* network, const char* path, const PellixDevice_Create* record, uint64_t now);
PellixPeripheral* Pellix_GetPeripheral(Pellix* network, const ComID* deviceId, const ComID* id);
void Pellix_ListenForDevices(Pellix* network, uint64_t duration, uint64_t now);
void Pellix_StopListeningForDevices(Pellix* network);
// The main session's received callback; "Bind" handled (1), else 0.
int Pellix_MessageReceived(void* network, ComMessage* message, uint64_t now);
void Pellix_Dispose(Pellix* network);
void Pellix_DisposePtr(Pellix** network);
