#pragma once
#include "com/ComValue.h"

#include <cstdint>

// One numbered input or output of the I/O board: a digital or analog
// channel, an RGB light, the board's clock, an internal switch. The board
// link (Hardware) owns one per id below its settings' peripheral count. Each
// keeps a record (type, channel, direction, name, SaveTime) and a parameter
// block of its type in "/PIO/<id>.pio" of the link's HWFS, synchronises that
// record with the other end ("Peripheral" exchange), carries one value each
// way, mirrors it into a point of the device "IO" (Master only) and is driven
// by at most one owner at a time.

struct Hardware;
struct Buffer;
struct ComMessage;
struct VirtualPoint;

enum PeripheralType : uint8_t {
    PeripheralType_None = 0,
    PeripheralType_Buffer = 1,
    PeripheralType_DigitalInput = 2,
    PeripheralType_DigitalOutput = 3,
    PeripheralType_Bool = 4,
    PeripheralType_AnalogInput = 5,
    PeripheralType_AnalogOutput = 6,
    PeripheralType_Float = 7,
    PeripheralType_Data = 8,
    PeripheralType_RGB = 9,
    PeripheralType_RTC = 10,
};
constexpr uint32_t PERIPHERAL_TYPE_COUNT = 11;   // 11 and above are invalid

enum PeripheralDirection : uint8_t {
    PeripheralDirection_Input = 1,    // the board measures
    PeripheralDirection_Output = 2,   // the board drives
};

enum PeripheralSyncState : int32_t {
    PeripheralSync_Needed = 0,
    PeripheralSync_InFlight = 1,
    PeripheralSync_Done = 2,
};

constexpr uint8_t PERIPHERAL_RECORD_VERSION = 2;
constexpr uint32_t PERIPHERAL_NAME_MAX = 32;
constexpr uint32_t PERIPHERAL_RECORD_HEAD_MAX = 46;   // version .. name with its NUL
constexpr uint32_t PERIPHERAL_RECORD_MAX = 80;        // with the largest parameter block
constexpr uint64_t PERIPHERAL_RESEND_MS = 10000;
constexpr uint64_t PERIPHERAL_SYNC_TIMEOUT_MS = 1000;

struct PeripheralRecord {
    uint64_t saveTime;   // wall-clock ms of the last change
    uint8_t type;        // PeripheralType
    uint8_t channel;
    uint8_t direction;   // PeripheralDirection
    uint8_t extra;       // the board's; stored and synchronised, never interpreted
    char name[PERIPHERAL_NAME_MAX + 1];
};

struct Peripheral {
    Hardware* hardware;
    uint16_t id;
    int32_t syncState;     // PeripheralSyncState
    ComValue value;        // what this end holds and sends
    ComValue received;     // the last value from the other end; NONE once taken with clearing
    uint64_t nextSend;     // monotonic ms; 0 due at once
    PeripheralRecord record;
    void* parameters;      // the type's parameter object (owned), or NULL
    uint8_t parametersType; // the type that made it: its dispose operation frees it
    void* owner;           // the module driving it, or NULL
    VirtualPoint* point;   // on the device "IO" (owned by the point database), or NULL
    ComMessage* request;   // its "Peripheral" request while in flight (owned by the transport)
};

// The tables indexed by type (valid below PERIPHERAL_TYPE_COUNT).
extern const uint8_t Peripheral_ComValueType[PERIPHERAL_TYPE_COUNT];
extern const uint8_t Peripheral_Type_ComValue[PERIPHERAL_TYPE_COUNT];   // the same, for older callers
extern const uint8_t Peripheral_Function_FileSize[PERIPHERAL_TYPE_COUNT];
int Peripheral_IsValidType(uint32_t type);   // 1 below 11

// Allocates and initialises. 0 record loaded; 1 record created with
// defaults; -1 no memory; -2 initialising failed ("Hardware: PIO Init: %i",
// nothing kept).
int Peripheral_InitializePtr(Hardware* hardware, uint16_t id, Peripheral** out);
// Loads or creates the record, binds the point (Master), joins the
// hardware's list. 0 loaded; 1 defaults written; -3 defaults not written.
int Peripheral_Initialize(Peripheral* peripheral, Hardware* hardware, uint16_t id);
// Removes its callbacks from a request still in flight and clears the
// link's in-sync slot when it holds this peripheral, frees the parameter
// object; the point stays in the point database.
void Peripheral_Dispose(Peripheral* peripheral);
void Peripheral_DisposePtr(Peripheral** peripheral);

// The record format: version 2, u64 SaveTime, type, channel, direction,
// extra, the NUL-terminated name (longer than 32 read cut to 32). 0; -1
// version missing, -2 not 2, -3 SaveTime, -4 type, -5 channel, -6
// direction, -7 extra, -8 name without NUL. The parameter block stays unread.
int Peripheral_ReadBuffer(Buffer* buffer, PeripheralRecord* record);
// Version, record and the parameter block (when there is a parameter
// object). 0; -1 the block was not written; -2 the record did not fit.
int Peripheral_BuildBuffer(Peripheral* peripheral, Buffer* buffer);

int Peripheral_Load(Peripheral* peripheral);   // 0; -1 open; -2 read; -3 parse; -4 invalid type
int Peripheral_Save(Peripheral* peripheral);   // 0; -1 open or write; -2 build

// Defines the record (the side owning the definitions): type, channel,
// direction and name (NULL keeps it), a fresh parameter object, SaveTime
// now, saved. 0; -1 parameter object not created; -2 save failed; -3 type
// not below 11.
int Peripheral_Setup(Peripheral* peripheral, uint8_t channel, uint8_t type, uint8_t direction, const char* name);
// Readies the parameter object for newType: an object of another type is
// freed, a zeroed one made, the block read from buffer (may be NULL).
// The record's type is not changed here. 0; -1 init failed; -2 read failed;
// -3 type not below 11.
int Peripheral_SetupType(Peripheral* peripheral, uint8_t newType, Buffer* buffer);

// One cycle: 1 its request is in flight; 2 the type's work failed; else 0.
int Peripheral_Work(Peripheral* peripheral, uint64_t now, int maySync);
// A "Peripheral" request of the other end, the u16 id already read. 1.
int Peripheral_MessageReceived(Peripheral* peripheral, ComMessage* message);
// The answer to its own request (ComMessage_Callback form).
int Peripheral_Sync_Callback(void* peripheral, uint32_t event, ComMessage* request, ComMessage* answer, uint64_t now);

// 1 equal to the current value; else stored, due at once, 0.
int Peripheral_SetValue(Peripheral* peripheral, const ComValue* value);
// The last received value: -1 not of that type; else copied (out may be
// NULL) and, with clear 1, cleared; 0.
int Peripheral_GetValue(Peripheral* peripheral, uint8_t type, ComValue* out, int clear);
// 1 the owner holds it already (out untouched); -1 another owner holds it;
// else taken, out = the parameter object; 0. A type change by a later sync
// replaces the parameter object: owners read it through the peripheral.
int Peripheral_TakeOwnership(Peripheral* peripheral, void** parameters, void* owner);
// -1 the caller is not the owner; else released, out = NULL; 0.
int Peripheral_ReleaseOwnership(Peripheral* peripheral, void** parameters, void* owner);

// Master: binds the point of the record's name on the device "IO": the
// point of that name is reused when its type and direction fit, replaced
// when not, created when missing; none for an empty name, a name another
// live peripheral holds, or no device. The point held before stays in the
// point database.
void Peripheral_BindPoint(Peripheral* peripheral);
