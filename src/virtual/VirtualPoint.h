#pragma once
#include "com/ComValue.h"

#include <cstdint>

// One typed point of a point-database device: the value it shows and
// pushes (current), the last value handed in from outside or pulled
// (received), an optional pulse and default value, and up to 16 connections
// to points of other devices, each a VirtualPointAddress text
// ("<device uuid>.<point name>"). Owned by its device.

typedef struct json_t json_t;
struct VirtualDevice;

constexpr int VIRTUALPOINT_TARGETS = 16;
constexpr const char* VIRTUALPOINT_DEFAULT_NAME = "No name!";

constexpr uint64_t VIRTUALPOINT_PULL_MS = 1000;   // pull period of an input point
constexpr uint64_t VIRTUALPOINT_PUSH_MS = 50;     // minimum spacing of pushes
constexpr uint64_t VIRTUALPOINT_PULSE_MS = 250;   // pulse length
constexpr uint64_t VIRTUALPOINT_REPORT_VIEWER_MS = 1000;
constexpr uint64_t VIRTUALPOINT_REFRESH_VIEWER_MS = 4000;
constexpr uint64_t VIRTUALPOINT_REPORT_IDLE_MS = 600000;

enum VirtualPointDirection : int32_t {
    VirtualPointDirection_Input = 0,
    VirtualPointDirection_Output = 1,
};

struct VirtualPoint {
    VirtualDevice* device;
    int32_t direction;     // VirtualPointDirection
    char* name;            // owned
    char* unit;            // owned
    char* targets[VIRTUALPOINT_TARGETS]; // owned address texts or NULL
    ComValue current;
    ComValue received;
    ComValue pulse;        // type NONE: not a pulse point
    ComValue def;          // the value a pulse point returns to
    uint8_t dirty;         // the device file must be saved
    uint8_t changed;       // current must be pushed to the targets
    uint8_t notify;        // current must be reported to the cloud
    uint8_t connected;     // a target slot is filled
    uint8_t firstRead;     // 1 until the owner first reads the value
    uint8_t queueRefused;  // the report queue refused it and said so; quiet until it gets a place
    int16_t queued;        // its entry in the report queue, -1 none
    uint64_t lastPull;     // monotonic ms
    uint64_t lastPush;
    uint64_t lastReport;
    // Monotonic ms, 0 = no pulse running. The wall clock can be stepped by
    // hours (a "UTC" message, the board's clock check), which would hold a
    // pulse that long.
    uint64_t pulseEnd;
};

// Fills the point from a definition ("name", "unit", "direction", "type",
// "value", "default", "pulse"; borrowed here) and the stored value text
// (NULL: none), which wins over "value". 0.
int VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* definition, const char* stored);
// Allocates and initialises; 0, -1 no memory (or a name not copied).
int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* definition, const char* stored, VirtualPoint** out);
void VirtualPoint_Dispose(VirtualPoint* point);      // frees name, unit and targets
void VirtualPoint_DisposePtr(VirtualPoint** point);  // and the record; clears the pointer

// New JSON object {"name", "direction", "type", "isPulse", "value", "unit",
// "connections"} for the caller; NULL when memory is short.
json_t* VirtualPoint_GetData(const VirtualPoint* point);
// 1 when a target slot equals the address (NULL: when any slot is filled), else 0.
int VirtualPoint_IsConnected(const VirtualPoint* point, const char* address);
// 0 added; 1 already present; -1 all 16 slots filled (or no memory / no address).
int VirtualPoint_Connect(VirtualPoint* point, const char* address);
// 0 removed; 1 not present. connected is recomputed in both cases.
int VirtualPoint_Disconnect(VirtualPoint* point, const char* address);

// The owner publishes a value: 0 set (changed and notify set); 1 equal to
// current; -1 no value or another type than current's.
int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);
// The owner reads the point, taking over a received value: 0 current was
// replaced by received (always on the first call), 1 unchanged. value (may
// be NULL) gets current.
int VirtualPoint_GetValue(VirtualPoint* point, ComValue* value);
// A value from outside: 0 taken; 1 equal to received; 2 refused, an input
// point with connections; -1 NULL for a non-pulse point, or type mismatch.
int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);
// One cycle: pulse end, pull, push, report. now: monotonic ms. 0.
int VirtualPoint_Work(VirtualPoint* point, uint64_t now);
