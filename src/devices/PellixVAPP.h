#pragma once
#include "foundation/wString.h"

#include <cstdint>

// The Pellix application g_PellixVAPP: an App ("Pellix") whose start builds
// the Pellix network on its serial port and loads the devices of "Pellix",
// and whose stop disposes it.

struct App;
struct Pellix;

constexpr const char* PELLIXVAPP_ID = "6d6f90ce-ba4c-4431-8d40-97641758cfe9";
constexpr const char* PELLIXVAPP_FOLDER = "Pellix";

struct PellixVAPP {
    App* app;          // owned by the App registry
    wString port;      // the serial device; "" = no bus
    Pellix* network;   // while started
};

extern PellixVAPP* g_PellixVAPP;

// The port: the argument "port" when given, else the one passed (the build
// setting). 0; 1 exists already; -1 no memory; -2 the App was not registered.
int PellixVAPP_Initialize(const char* port);
// Unregisters the App when it is still registered (which stops it), frees
// the record.
void PellixVAPP_Dispose(void);

int PellixVAPP_Start(void* user);   // 0; -1 no record; -2 the network failed
void PellixVAPP_Work(void* user, uint64_t now);
int PellixVAPP_Stop(void* user, int reason);
