#pragma once

// The Logics App g_LogicsVAPP ("Logics"): its start runs the logic engine
// (Logics_Initialize("Logics")), its stop disposes it, so a stop and start
// builds every program of the "LOGIC" devices anew.

struct App;
struct Logics;

constexpr const char* LOGICSVAPP_ID = "b999e320-d113-4907-9ba5-3da944334b15";
constexpr const char* LOGICSVAPP_NAME = "Logics";
constexpr const char* LOGICSVAPP_ICON = "3132438";

struct LogicsVAPP {
    App* app;        // owned by the App registry
    Logics* engine;  // while started
};

extern LogicsVAPP* g_LogicsVAPP;

// Registers the App (enabled by default). 0; 1 exists already; -1 no
// memory; -2 the App was not registered ("Apps_Register: Failed to
// initialize App for %s. Errorocode: %i").
int LogicsVAPP_Initialize(void);
// Unregisters the App when it is still registered (which stops it), stops
// the engine if one still runs, frees the record and clears the global.
void LogicsVAPP_Dispose(void);

int LogicsVAPP_Start(void* user);          // 0; -1 no record or the engine failed
int LogicsVAPP_Stop(void* user, int reason); // 0; -1 no record
