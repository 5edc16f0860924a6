#pragma once
#include "foundation/LinkedList.h"
#include "foundation/uuid.h"
#include "foundation/wString.h"

#include <cstdint>

// One logic application: a root program (the "data" object of a "LOGIC"
// point-database device) or the nested program of an inline page. Its
// blocks run in document order once per pass of its worker task "LogicsApp"
// (label: the application uuid text), with pulses every pulse interval.

typedef struct json_t json_t;
struct Logics;
struct LogicsBlock;
struct VirtualDevice;
struct StateMachineWorkerTask;

// Far above real programs, so that building stays far inside the
// supervisor's 10 s; a document beyond them is refused.
constexpr int LOGICSAPP_MAX_BLOCKS = 4096;
constexpr int LOGICSAPP_MAX_WIRES = 16384;

struct LogicsApp {
    Logics* owner;
    VirtualDevice* device;    // the "LOGIC" device of a root application; NULL for a page
    LogicsApp* parent;        // NULL for a root application
    uuid id;                  // "file"/"uuid"; zero for a page
    json_t* document;         // one reference held
    int32_t pulseCounter;
    double pulseInterval;     // seconds
    double nextPulse;         // engine seconds
    double storageInterval;   // seconds
    uint8_t enabled;
    uint8_t templateImport;
    uint8_t displayRegistered;
    uint8_t displayTaken;     // the registry gave it to another application: not asked again
    uint8_t displayRefused;   // refused last time: asked again only on a pulse
    wString name;
    char* fullName;           // owned, built on first use
    StateMachineWorkerTask* task; // root only
    LinkedList blocks;        // of LogicsBlock, document order, owned
};

// 0; -1 memory exhausted; -3 the document was refused; -6 the task was not
// created. *out owned by the caller (LogicsApp_Dispose).
int LogicsApp_Initialize(Logics* engine, VirtualDevice* device, json_t* document, LogicsApp* parent, const char* name,
                         LogicsApp** out);
// 0 ready; 2 ready, a template import under way; -1 no document; -2
// "version" not 3 or 4; -3 no "file" and no parent; -4 enabled and no
// "block" array; -5 more blocks or wires than the caps.
int LogicsApp_Read(LogicsApp* app);
int LogicsApp_ReadBlocks(LogicsApp* app); // 0
void LogicsApp_ConnectBlocks(LogicsApp* app);
void LogicsApp_ConnectBlock(LogicsApp* app, LogicsBlock* block);
LogicsBlock* LogicsApp_GetBlock(LogicsApp* app, uint32_t id);
LogicsBlock* LogicsApp_GetBlockByUUID(LogicsApp* app, const char* uuidText);
void* LogicsApp_GetBlockByTypeAndName(LogicsApp* app, uint32_t type, const char* name);
json_t* LogicsApp_GetBlockSettings(LogicsApp* app, const char* uuidText);
// A new document for the caller, or NULL: no file, not an object (logged), or
// a uuid text that does not parse. The path comes from the parsed uuid.
json_t* LogicsApp_GetBlockStorage(LogicsApp* app, const char* uuidText);
// 0; -1 not written ("jansson_dump_file(%s): %i").
int LogicsApp_SetBlockStorage(LogicsApp* app, const char* uuidText, json_t* document);
const char* LogicsApp_GetFullName(LogicsApp* app);

// One cycle at engine time now (seconds): the pulse, the blocks, the display.
void LogicsApp_Cycle(LogicsApp* app, double now);
void LogicsApp_TaskWork(StateMachineWorkerTask* task, uint64_t now);
// Every block once, then the display registration.
void LogicsApp_Work(LogicsApp* app, double now, int pulse);
void LogicsApp_Dispose(LogicsApp** app);
