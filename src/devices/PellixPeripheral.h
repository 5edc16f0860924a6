#pragma once
#include "com/ComID.h"
#include "com/ComValue.h"

#include <cstdint>

// One switchable point of a Pellix field device: a boolean that the
// controller (local) and the device (remote) keep equal by exchanging
// "Peripheral" messages, shown as one BOOL point of the device's point-
// database device. Owned by its PellixDevice.

struct ComMessage;
struct PellixDevice;
struct VirtualPoint;

constexpr uint64_t PELLIXPERIPHERAL_MIN_RESEND_MS = 1000;
constexpr uint64_t PELLIXPERIPHERAL_FORCED_RESEND_MS = 60000;

struct PellixPeripheral {
    ComID id;
    VirtualPoint* point;      // the device's point, or none
    ComValue local;           // the controller's value
    ComValue remote;          // the device's value
    uint64_t minInterval;     // ms between resends while they differ
    uint64_t forcedInterval;  // ms between sends while they agree
    uint64_t lastSent;        // monotonic ms
    uint8_t resend;
    uint32_t order;           // 1-based place in the order the device learned it: names its point
    PellixDevice* device;
};

// Values NONE, intervals 1000 and 60000 ms, resend 1. 0; -1 NULL.
int PellixPeripheral_Initialize(PellixPeripheral* peripheral, const ComID* id);
// 0; -1 no memory; -2 failed.
int PellixPeripheral_InitializePtr(const ComID* id, PellixPeripheral** out);
// Links the peripheral and, when the device has a point-database device and
// the peripheral no point, gives it one: the point named after its order
// ("Output", "Output2", ...) that no other peripheral holds, made when the
// device has none of that name. 0; -1 NULL; -2 the point was not made (logged).
int PellixPeripheral_SetDevice(PellixPeripheral* peripheral, PellixDevice* device);
// "Output" for order 1, else "Output<order>".
void PellixPeripheral_PointName(const PellixPeripheral* peripheral, char* out, uint32_t size);
// 1 when equal; else stores it, asks the device to save (not forced); 0.
int PellixPeripheral_SetLocalValue(PellixPeripheral* peripheral, const ComValue* value);
int PellixPeripheral_SetRemoteValue(PellixPeripheral* peripheral, const ComValue* value);
// The body behind the packed id (read position at the two marker bytes).
// 0 taken; -1 markers not 1 and 1; -2 / -3 a value that does not read.
int PellixPeripheral_MessageReceived(PellixPeripheral* peripheral, ComMessage* message, uint64_t now);
// One step: resend when the values differ or one is NONE; a writable point
// hands its BOOL value to local, a read-only point shows the remote value.
// 1 when a send is due now, else 0.
int PellixPeripheral_Work(PellixPeripheral* peripheral, uint64_t now);
void PellixPeripheral_Dispose(PellixPeripheral* peripheral);
void PellixPeripheral_DisposePtr(PellixPeripheral** peripheral);
