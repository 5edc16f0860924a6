#pragma once
#include "foundation/LinkedList.h"
#include "hardware/BrimvaleBootloaderClient.h"
#include "wcom/wComDevice.h"
#include "wcom/wComNetwork.h"
#include "wcom/wComTransport.h"

#include <cstdint>

// The I/O board link: one settings record kept equal on both ends
// ("Device" exchange), the numbered peripherals that follow its count (each
// synchronising its own record, "Peripheral" exchange), values both ways
// (value messages), the points of the device "IO" (Master). It runs a wCom
// stack of its own (network layer, transport, device, session) on a
// wComLink; the records live in an HWFS: "device" and "/PIO/<id>.pio".
//
// Both ends run this logic: role 1 Master is the controller, any other
// value Slave, the board (the board simulator in tools/ runs one).

struct Buffer;
struct ComMessage;
struct HWFS;
struct Peripheral;
struct VirtualDevice;
struct VirtualModel;
struct wComLink;
struct wComSession;
struct BrimvaleBootloaderClient;
typedef struct json_t json_t;

enum HardwareRole : int32_t {
    HardwareRole_Slave = 0,
    HardwareRole_Master = 1,
};

enum HardwareDeviceSyncCode : int8_t {
    HardwareDeviceSync_OK = 0,          // the asker's record was newer and was taken
    HardwareDeviceSync_NoChange = 1,    // equal SaveTimes
    HardwareDeviceSync_Newer = 2,       // the answerer's is newer; it follows
    HardwareDeviceSync_Count = 3,       // counts differ, the answerer is Slave; its record follows
    HardwareDeviceSync_SaveFailed = -1,
    HardwareDeviceSync_Unreadable = -2,
};

constexpr uint8_t HARDWARESETTINGS_VERSION = 4;
constexpr uint32_t HARDWARESETTINGS_SIZE = 32;
constexpr uint32_t HARDWARE_RELEASE_MAX = 16;
constexpr uint64_t HARDWARE_REQUEST_MS = 1000;
constexpr uint64_t HARDWARE_DEVICE_RETRY_MS = 6000;
constexpr uint64_t HARDWARE_DEVICE_TIMEOUT_MS = 5000;
constexpr const char* HARDWARE_SETTINGS_FILE = "device";
constexpr const char* HARDWARE_PERIPHERAL_FOLDER = "/PIO";
constexpr const char* HARDWARE_MODEL = "IO";
constexpr const char* HARDWARE_DEVICE_NAME = "I/O Controller";

struct HardwareSettings {
    uint64_t saveTime;        // wall-clock ms of the last change
    uint16_t peripheralCount;
    uint32_t fwTarget;        // 0 latest, 1 updates off, 2 and more an exact version
    char fwRelease[HARDWARE_RELEASE_MAX + 1];
};

struct Hardware {
    int32_t role;                 // HardwareRole
    HWFS* fs;                     // not owned
    HardwareSettings settings;
    int32_t requestTimerArmed;    // 1 after the first Hardware_Work
    uint8_t synced;               // the settings are equal on both ends
    uint64_t nextRequest;         // monotonic ms; Hardware_Work waits for it
    uint8_t identifier[16];       // of the "Discover" answer: zeros
    wComLink* link;               // not owned; may be NULL (no carrier)
    wComNetwork network;
    wComTransport transport;
    wComDevice* device;           // owned by the transport
    wComSession* session;
    Peripheral* inSync;           // the peripheral whose request is in flight
    LinkedList peripherals;       // of Peripheral, owned
    LinkedListNode* cursor;       // the value rotation's last node
    BrimvaleBootloader_HWInfo hwInfo;
    BrimvaleBootloaderClient* updater;   // owned; NULL until there is one
    VirtualDevice* virtualDevice; // the device "IO" (owned by the point database), Master only
    VirtualModel* model;          // the model "IO" it registered, Master only
    char deviceId[37];            // the text id of the device "IO"
    uint8_t rebind;               // the device "IO" went away: look it up again and bind the points
};

extern Hardware* g_Hardware;

// The settings record, exactly 32 bytes: version 4, u64 SaveTime, u16
// count, u32 target, 17 bytes release (cut to 16 without a NUL). 0; -1
// version unreadable; -2 version not 4; -3 SaveTime; -4 count; -5 target;
// -6 fewer than 17 release bytes. Logged on success.
int Hardware_ReadBuffer(Buffer* buffer, HardwareSettings* settings);
// Appends the record (version 4); 0, -1 no room. Logged.
int Hardware_WriteBuffer(Buffer* buffer, const HardwareSettings* settings);

// 1 when g_Hardware exists; 0 made; -1 failed ("Hardware_InitializePtr: %i").
int Hardware_InitializeGlobal(int32_t role, wComLink* link, HWFS* fs);
// 0; -1 no memory; -2 initialising failed.
int Hardware_InitializePtr(int32_t role, wComLink* link, HWFS* fs, Hardware** out);
// 0; -1 the defaults could not be saved (the object is then disposed).
int Hardware_Initialize(Hardware* hardware, int32_t role, wComLink* link, HWFS* fs);
void Hardware_Dispose(Hardware* hardware);   // peripherals, stack, model "IO"
void Hardware_DisposePtr(Hardware** hardware);
void Hardware_DisposeGlobal(void);

// One cycle (after the link's own work).
void Hardware_Work(Hardware* hardware, uint64_t now);
// The transport's upper next: 1 when it filled a value message.
int Hardware_NextMessage(Hardware* hardware, ComMessage* message, uint64_t now);
int Hardware_NextMessageFn(void* hardware, ComMessage* message, uint64_t now);
// Every message the stack does not take itself: 1 a value message taken, else 0.
int Hardware_MessageReceived(Hardware* hardware, ComMessage* message, uint64_t now);
int Hardware_MessageReceivedFn(void* hardware, ComMessage* message, uint64_t now);
// The answer to the own "Device" request (ComMessage_Callback form).
int Hardware_Sync_Device_Callback(void* hardware, uint32_t event, ComMessage* request, ComMessage* answer,
                                  uint64_t now);

int Hardware_Load(Hardware* hardware);   // 0; -1 open; -2 read; -3 parse
// 0; -2 open; -3 build or write. stamp 1: SaveTime = the wall clock first.
int Hardware_Save(Hardware* hardware, const char* tag, int stamp);
// Master: peripherals made or removed until their count is the settings'
// (ids 0..count-1; the highest id goes first); Slave: the settings take
// the list's count. 0; -1 not created / not saved; -2 not listed.
int Hardware_ConfigurePeripherals(Hardware* hardware);

// Lookups for other modules; NULL when nothing matches (or no hardware).
Peripheral* Hardware_GetPeripheral(Hardware* hardware, uint16_t id);
Peripheral* Hardware_SearchPeripheral(Hardware* hardware, uint8_t type, uint8_t channel, uint8_t direction);
Peripheral* Hardware_SearchPeripheralByName(Hardware* hardware, const char* name);
// 0 appended; 1 one with its id is listed; -1 failed.
int Hardware_RegisterPeripheral(Hardware* hardware, Peripheral* peripheral);
// 0 removed; 1 not listed. The rotation's cursor is cleared.
int Hardware_UnregisterPeripheral(Hardware* hardware, Peripheral* peripheral);

// Model "IO" callbacks.
int Hardware_CreateHandle(VirtualModel* model, void* user, json_t* data, VirtualDevice* device);
json_t* Hardware_GetHandle(void* user);
// The device "IO" is going (deleted) or being remade (commit): the link
// forgets it and every point, and binds them again from the device of its
// id at its next cycle. 0.
int Hardware_DestroyHandle(void* user, const char* id);
