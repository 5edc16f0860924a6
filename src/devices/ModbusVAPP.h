#pragma once
#include "devices/ModbusDaemon.h"

// The Modbus application g_ModbusVAPP: an App ("Modbus") whose start makes
// the master-line registry and registers the model "MBS", whose work turns
// every MBS device, and whose stop releases every device's Modbus side,
// unregisters the model (devices disposed, files untouched) and disposes
// the lines. Its one setting is "daemon_path", the engine program.

typedef struct json_t json_t;
struct App;
struct VirtualModel;

constexpr const char* MODBUSVAPP_ID = "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17";

struct ModbusVAPP {
    App* app;                              // owned by the App registry
    VirtualModel* model;                   // "MBS" while started
    char daemonPath[MODBUSDAEMON_PATH];
};

extern ModbusVAPP* g_ModbusVAPP;

// 0; 1 exists already; -1 no memory; -2 the App was not registered.
int ModbusVAPP_Initialize(void);
// Unregisters the App when it is still registered (which stops it), frees
// the record.
void ModbusVAPP_Dispose(void);

// The App's operations.
json_t* ModbusVAPP_Configure(void* user, json_t* config);
int ModbusVAPP_Start(void* user);
void ModbusVAPP_Work(void* user, uint64_t now);
int ModbusVAPP_Stop(void* user, int reason);
