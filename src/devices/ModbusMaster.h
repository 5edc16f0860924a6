#pragma once
#include "devices/ModbusDaemon.h"

#include <cstdint>

// One Modbus master line (an RTU port or a TCP server) with its engine and
// the slave devices that share it. Made by the registry on demand, living
// until the Modbus App stops.

struct ModbusMasterDevice;

constexpr int MODBUSMASTER_SLAVES = 32;

struct ModbusMaster {
    char name[MODBUSDAEMON_NAME];   // port path, or "host:port"; the registry's key
    int32_t baud;
    char parity;
    int32_t dataBits;
    int32_t stopBits;
    char host[MODBUSDAEMON_TEXT];
    int32_t port;
    ModbusDaemon daemon;
    ModbusMasterDevice* slaves[MODBUSMASTER_SLAVES]; // not owned; empty slots NULL
    int32_t slaveCount;
};

// Fill the master and initialise its engine supervisor with the line's
// handlers: ModbusDaemon_Initialize's / _InitializeTCP's result.
int ModbusMaster_Initialize(ModbusMaster* master, const char* portPath, int32_t baud, char parity, int32_t dataBits,
                            int32_t stopBits, const char* daemonPath);
int ModbusMaster_InitializeTCP(ModbusMaster* master, const char* host, int32_t port, const char* daemonPath);
// Disposes the supervisor (the engine stops) and empties the slave slots.
void ModbusMaster_Dispose(ModbusMaster* master);

// 0; -1 all 32 slots taken (logged).
int ModbusMaster_AddSlave(ModbusMaster* master, ModbusMasterDevice* device);
// 0; 1 not there.
int ModbusMaster_RemoveSlave(ModbusMaster* master, ModbusMasterDevice* device);
ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* master, uint8_t slaveId);

int ModbusMaster_Subscribe(ModbusMaster* master, const ModbusDaemonSubscribe* subscribe);
int ModbusMaster_Unsubscribe(ModbusMaster* master, const ModbusDaemonSubscribe* subscribe);
int ModbusMaster_Write(ModbusMaster* master, const ModbusDaemonWrite* write);
int ModbusMaster_IsReady(const ModbusMaster* master);

// The line's handlers (installed by the initialisers).
void ModbusMaster_OnMessage(const ModbusDaemonHeader* header, const uint8_t* payload, void* user);
void ModbusMaster_OnReady(int ready, void* user);
