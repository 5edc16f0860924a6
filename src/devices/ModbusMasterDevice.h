#pragma once
#include "devices/ModbusPoint.h"

#include <cstdint>

// A point-database device of the model "MBS" with the kind "master": one
// remote slave on a shared master line. Output points are polled through
// the line's engine; input points are written to the slave when they change.

typedef struct json_t json_t;
struct ModbusMaster;
struct VirtualDevice;
struct VirtualModel;

// The first field of both kinds' records: the kind the record was made as,
// whatever the device's "data" says later.
enum ModbusDeviceKind : int32_t {
    ModbusDeviceKind_Master = 1,
    ModbusDeviceKind_Slave = 2,
};


struct ModbusMasterDevice {
    int32_t kind;           // ModbusDeviceKind_Master
    VirtualDevice* device;
    uint8_t slaveId;
    ModbusMaster* line;     // not owned; NULL once the line is gone
    ModbusPoint points[MODBUSPOINT_MAX];
    int32_t pointCount;
    uint8_t online;
};

// The model's create for "master": 0; -1 no memory; -2 configuration or
// set-up failed (logged, nothing kept).
int ModbusMasterDevice_Create(VirtualModel* model, void* user, json_t* data, VirtualDevice* device);
// Finds the device and releases its Modbus side: 0; -1 not found.
int ModbusMasterDevice_Destroy(void* user, const char* id);
// The Modbus side of one record: unsubscribes, leaves the line, frees the
// record and clears the device's handle.
void ModbusMasterDevice_Release(ModbusMasterDevice* record);

// Writes changed input points while the line is ready.
void ModbusMasterDevice_Work(ModbusMasterDevice* record, uint64_t now);
// Marks every input point as owed to the slave (a new engine knows nothing).
void ModbusMasterDevice_MarkPending(ModbusMasterDevice* record);
void ModbusMasterDevice_Subscribe(ModbusMasterDevice* record);
// Frames from the line; the payload is length bytes, at least the type's
// minimum.
void ModbusMasterDevice_OnValue(ModbusMasterDevice* record, const uint8_t* payload, uint16_t length);
void ModbusMasterDevice_OnStatus(ModbusMasterDevice* record, const uint8_t* payload, uint16_t length);
void ModbusMasterDevice_OnError(ModbusMasterDevice* record, const uint8_t* payload, uint16_t length);
