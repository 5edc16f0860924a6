#pragma once
#include "com/ComValue.h"
#include "foundation/LinkedList.h"

#include <cstdint>

// The owner of the unit's message buses, run by the worker task
// "BridgeHandler". In this system there is one bus, "MainBus".

struct Bridge;
struct StateMachineWorkerTask;

struct BridgeHandler {
    ComValue name;                  // STRING "MainBus"
    StateMachineWorkerTask* task;
    LinkedList buses;               // of Bridge, owned
    Bridge* mainBus;
};

extern BridgeHandler* g_BusHandler;

// 0; 1 exists already; -1 no memory (or the main bus not made).
int BridgeHandler_Initialize(void);
// 0 found, 1 none.
int BridgeHandler_GetBus(const ComValue* name, Bridge** out);
// 0 created; 1 existed; -1 not created; -2 not listed.
int BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out);
void BridgeHandler_Work(uint64_t now);
// Every bus, the task and the handler. 0; 1 when there was none.
int BridgeHandler_Dispose(void);
void BridgeHandler_DestroyBus(Bridge* bus);
LinkedList* BridgeHandler_GetList(void);
