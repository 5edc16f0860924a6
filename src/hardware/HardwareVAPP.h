#pragma once
#include "devices/Serial.h"
#include "foundation/FileEEPROM.h"
#include "hardware/HWFS.h"
#include "hardware/HardwareMaster.h"
#include "hardware/HardwareMemory.h"
#include "wcom/wComLink.h"

#include <cstdint>

// The application "Hardware" (g_HardwareVAPP): its start opens the block
// store "hardware.dat", builds g_Hardware as Master on it and the serial
// link to the I/O board (the "board" endpoint; off: no port is opened),
// and starts the master's task; its stop takes all of it down again.

struct App;

constexpr const char* HARDWAREVAPP_ID = "0efaeefa-135f-487b-aea1-4067078e4d5f";
constexpr const char* HARDWAREVAPP_STORE = "hardware.dat";
constexpr uint32_t HARDWAREVAPP_STORE_SIZE = 32768;
constexpr uint32_t HARDWAREVAPP_BAUD = 115200;

struct HardwareVAPP {
    App* app;              // owned by the App registry
    Serial serial;
    wComLink link;
    FileEEPROM store;
    HardwareMaster master;
    HardwareMemory memory;
    HWFS fs;
    uint8_t started;
    uint8_t hasPort;       // a "board" endpoint is set
    uint8_t outageLogged;  // the failed open of this outage was logged
    uint8_t storeOpen;
    uint8_t mounted;
};

extern HardwareVAPP* g_HardwareVAPP;

// 0; 1 exists already; -1 no memory; -2 registration failed (logged).
int HardwareVAPP_Initialize(void);
// Unregisters the App while it is registered (which stops it), frees the
// record, clears the global.
void HardwareVAPP_Dispose(void);
int HardwareVAPP_Start(void* user);            // -1 no record; else 0
int HardwareVAPP_Stop(void* user, int reason); // -1 no record; else 0
