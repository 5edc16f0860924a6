#pragma once

// The display registry as logic applications reach it: register and
// unregister an application's display description, and the text of the
// core cloud network's id that the description carries. Nothing installs
// it until the display registry and the cloud link exist; until then
// applications wait for it silently.

typedef struct json_t json_t;

struct LogicsDisplayRegistry {
    void* context;
    // 0 registered; 1 taken by another application; other values: refused.
    int (*registerDisplay)(void* context, json_t* display);
    void (*unregisterDisplay)(void* context, json_t* display);
    // The network id text of the core cloud network's device, NULL while
    // there is none.
    const char* (*networkText)(void* context);
};

// NULL removes it.
void LogicsDisplay_Install(const LogicsDisplayRegistry* registry);
const LogicsDisplayRegistry* LogicsDisplay_Get(void); // NULL when none is installed
