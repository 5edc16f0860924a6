#pragma once
#include "devices/ModbusDaemon.h"
#include "devices/ModbusMasterDevice.h"
#include "devices/ModbusPoint.h"

#include <cstdint>

// A point-database device of the model "MBS" with the kind "slave": the
// controller is itself a Modbus slave through its own engine. Input points
// are published into the engine's register map; an external master's
// writes come back into output points.

struct ModbusSlaveDevice {
    int32_t kind;            // ModbusDeviceKind_Slave
    VirtualDevice* device;
    ModbusDaemon daemon;     // owned
    uint8_t externalMaster;  // an external master is connected
    ModbusPoint points[MODBUSPOINT_MAX];
    int32_t pointCount;
};

// The model's create for "slave": 0; -1 no memory; -2 configuration or
// set-up failed (logged, nothing kept).
int ModbusSlaveDevice_Create(VirtualModel* model, void* user, json_t* data, VirtualDevice* device);
// Finds the device and releases its Modbus side: 0; -1 not found.
int ModbusSlaveDevice_Destroy(void* user, const char* id);
// Stops the engine, frees the record and clears the device's handle.
void ModbusSlaveDevice_Release(ModbusSlaveDevice* record);
// Publishes changed input points while the engine is ready.
void ModbusSlaveDevice_Work(ModbusSlaveDevice* record, uint64_t now);

void ModbusSlaveDevice_OnMessage(const ModbusDaemonHeader* header, const uint8_t* payload, void* user);
void ModbusSlaveDevice_OnReady(int ready, void* user);
