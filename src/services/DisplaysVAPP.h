#pragma once
#include <cstdint>

// The App "Displays": its start creates the display registry and offers it
// to the logic applications; its stop disposes the registry unless
// descriptors are still registered (then registry and session stay). At
// the program's exit (reason 0) whatever is still registered is dropped.

struct App;

struct DisplaysVAPP {
    App* app;
};

extern DisplaysVAPP* g_DisplaysVAPP;

// 0; 1 registered already (no second App); -1 no memory; -2 Apps_Register failed.
int DisplaysVAPP_Initialize(void);
int DisplaysVAPP_Start(void* user);
int DisplaysVAPP_Stop(void* user, int reason);
// Stops and frees the module record.
void DisplaysVAPP_Dispose(void);
