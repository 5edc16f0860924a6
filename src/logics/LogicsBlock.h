#pragma once
#include "foundation/uuid.h"

#include <cstdint>

// The header of every logic block and its four operations. A block's own
// object (made by its type's Initialize) begins with the back reference to
// this header, then its input slots (each the address of the connected
// output value, NULL while unconnected), its outputs, then its state.
//
// Port kinds are texts compared exactly: "BOOL" (a uint8_t, 1 true), "DEC"
// (a double), "STRING" (a wString), "CARRIER_LINE", "NETWORK_LINE".

typedef struct json_t json_t;
struct LogicsApp;

constexpr const char* LOGICS_KIND_BOOL = "BOOL";
constexpr const char* LOGICS_KIND_DEC = "DEC";
constexpr const char* LOGICS_KIND_STRING = "STRING";

// (object, kind, port name, out address) -> 1 the block has the port, else 0.
typedef int (*LogicsBlock_PortFn)(void* object, const char* kind, const char* name, void** out);
typedef void (*LogicsBlock_WorkFn)(void* object, double now, int pulse);
typedef void (*LogicsBlock_DisposeFn)(void* object);

struct LogicsBlock {
    uint8_t dirty;        // the storage document changed since it was written
    uint8_t saveNow;      // write it at the next Work whatever the interval
    LogicsApp* application;
    json_t* json;         // the block's object in the program (borrowed)
    json_t* input;        // its "input" array, or NULL
    json_t* constant;     // its "constant" object, or NULL
    json_t* persistent;   // its "persistent" object, or NULL
    json_t* settings;     // its entry of "settings"/"block", or NULL
    json_t* storage;      // the storage document (owned), loaded on first use
    double nextSave;      // engine seconds; 0 at creation
    uuid blockUuid;       // parsed from "uuid"; its text names the storage file
    uint32_t id;
    uint32_t type;
    int32_t divider;      // 0: Work on every call; N: on pulses divisible by N
    void* object;
    LogicsBlock_PortFn GetOutputPtr;
    LogicsBlock_PortFn GetInputPtr;
    LogicsBlock_WorkFn Work;
    LogicsBlock_DisposeFn Dispose;
};

// A block type's Initialize: makes *object (and installs the operations on
// block); 0, or -1 when memory is exhausted.
typedef int (*LogicsBlock_InitializeFn)(LogicsBlock* block, void** object);

// 0; -1 memory exhausted; -2 a required key missing or unusable ("id",
// "type", "uuid"), the type not registered or its Initialize failed.
int LogicsBlock_Initialize(LogicsApp* application, json_t* json, LogicsBlock** out);
// Writes a due storage document, then runs Work unless the divider skips it.
void LogicsBlock_Work(LogicsBlock* block, double now, int pulse);
// The operations; 0 when the operation or the object is missing.
int LogicsBlock_GetOutput(LogicsBlock* block, const char* kind, const char* name, void** out);
int LogicsBlock_GetInput(LogicsBlock* block, const char* kind, const char* name, void** out);
// A dirty storage document is written first (best effort, a failure logged),
// then the type's Dispose, the storage document and the header. *block cleared.
void LogicsBlock_Dispose(LogicsBlock** block);

// The level at which the constant was found: 3 user value of a persistent
// constant, 2 persistent default, 1 plain constant, 0 not found. *out is
// borrowed from the document.
int LogicsBlock_GetConstant(LogicsBlock* block, const char* name, json_t** out);
// The typed readers: the level, with the converted value written; 0 with
// the destination untouched when missing or not convertible.
// double: integer, real, or a text that is wholly a number.
int LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* name, double* out);
// true/false, an integer (true above 0), a real (true above 0.0).
int LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* name, uint8_t* out);
// a text only; owned by the document.
int LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* name, const char** out);
// an integer or a real (truncated), saturated to 0 .. UINT32_MAX.
int LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* name, uint32_t* out);

// 0 found (*out borrowed from the storage document); -1 no storage file;
// -2 the key is not in it.
int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** out);
// Stores value (reference taken over) under key; dirty 1, save now as given.
// 0; -1 refused.
int LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, uint8_t saveNow);
