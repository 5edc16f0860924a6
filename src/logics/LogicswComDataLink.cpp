/*
 * Runs a wComLink over a carrier line and offers it to the layer above as a network line. The link
 * starts in the first Work pass that finds a carrier connected. After that the work is split: Work
 * refreshes the wiring and the enable flags, while a separate worker task steps the link through
 * TaskWork. A failed start sets error, which nothing here clears, so it is final for this object.
 */
#include "logics/LogicswComDataLink.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsLines.h"
#include "wcom/wComLink.h"

#include <cstddef>

struct LogicswComDataLink {
    LogicsBlock* block;
    const LogicsCarrierLine* carrier;   // input slots
    const uint8_t* disableRX;
    const uint8_t* disableTX;
    LogicsNetworkLine network;
    uint8_t error;   // directly behind the line
    StateMachineWorkerTask* task;
    wComLink link;
    // Set last in the start, once link and task both exist; TaskWork and Dispose use the link only
    // when it is set.
    uint8_t started;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_CARRIER_LINE, "Carrier", offsetof(LogicswComDataLink, carrier)},
    {LOGICS_KIND_BOOL, "DisableRX", offsetof(LogicswComDataLink, disableRX)},
    {LOGICS_KIND_BOOL, "DisableTX", offsetof(LogicswComDataLink, disableTX)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicswComDataLink, network)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicswComDataLink, error)},
};

int Logics_wComDataLink_Initialize(LogicsBlock* block, void** object)
{
    LogicswComDataLink* self = Logics_NewObject<LogicswComDataLink>(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_wComDataLink_GetOutputPtr, Logics_wComDataLink_GetInputPtr,
                   Logics_wComDataLink_Work, Logics_wComDataLink_Dispose);
    *object = self;
    return 0;
}

int Logics_wComDataLink_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_wComDataLink_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

static void LogicswComDataLink_Start(LogicswComDataLink* self)
{
    const LogicsCarrierLine* c = self->carrier;
    // Only read and write are required here; open and close are handed on unchecked.
    if (c->read == nullptr || c->write == nullptr) {
        wrintf("LogicswComDataLink: The carrier line has no read or write, the link is not started\r\n");
        self->error = 1;
        return;
    }
    if (wComLink_Initialize(&self->link, c->context, c->open, c->read, c->write, c->close) != 0) {
        self->error = 1;
        return;
    }
    // The task carries self as its context, which TaskWork casts back.
    self->task = StateMachineWorker_CreatePrio(self, Logics_wComDataLink_TaskWork);
    if (self->task == nullptr) {
        self->error = 1;
        return;
    }
    self->started = 1;
}

void Logics_wComDataLink_Work(void* object, double, int)
{
    LogicswComDataLink* self = (LogicswComDataLink*)object;
    if (self->error)
        return;
    if (!self->started) {
        // No carrier yet is not an error; the next pass looks again.
        if (self->carrier == nullptr)
            return;
        LogicswComDataLink_Start(self);
        if (!self->started)
            return;
    }
    // Copied on each pass, so a change of the upper side reaches the running link.
    self->link.funcOut = self->network.upper;
    self->network.lower.context = &self->link;
    self->network.lower.getMaxSize = wComLink_GetMaxSizeFn;
    // The inputs disable, the flags enable: 0 gives 1 and any other value gives 0. An unconnected
    // input leaves the link's own setting alone.
    if (self->disableRX != nullptr)
        self->link.rxEnable = *self->disableRX == 0 ? 1 : 0;
    if (self->disableTX != nullptr)
        self->link.tx.enable = *self->disableTX == 0 ? 1 : 0;
}

void Logics_wComDataLink_TaskWork(StateMachineWorkerTask* task, uint64_t now)
{
    LogicswComDataLink* self = (LogicswComDataLink*)task->context;
    // The task exists slightly before started is set, and a step in between must not touch the
    // link.
    if (self != nullptr && self->started)
        wComLink_Work(&self->link, now);
}

void Logics_wComDataLink_Dispose(void* object)
{
    LogicswComDataLink* self = (LogicswComDataLink*)object;
    // The task goes first, because it steps the link that is disposed next and reads the object
    // that is freed last.
    if (self->task != nullptr)
        StateMachineWorker_DeleteTask(self->task);
    if (self->started)
        wComLink_Dispose(&self->link);
    WAllocator_Free(self);
}
