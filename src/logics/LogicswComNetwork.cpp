/*
 * Connects a wCom network layer to the lines of the neighbouring blocks by passing function tables
 * both ways. While the layer exists, a Work hands the layer's callbacks to the line below, takes
 * that line's context and size query in return, and copies the callbacks stored in the upper side
 * of the output line. Ports are found by offset into the object, so the struct and the port tables
 * must agree.
 */
#include "logics/LogicswComNetwork.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsLines.h"
#include "wcom/wComNetwork.h"

#include <cstddef>

struct LogicswComNetwork {
    LogicsBlock* block;
    LogicsNetworkLine* below;   // input slot
    LogicsNetworkLine above;
    uint8_t error;              // directly behind the line
    wComNetwork* network;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicswComNetwork, below)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicswComNetwork, above)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicswComNetwork, error)},
};

// A lower side that says nothing about its size lets nothing through.
static int LogicswComNetwork_NothingFits(void*, ComMessage*)
{
    return 0;
}

int Logics_wComNetwork_Initialize(LogicsBlock* block, void** object)
{
    LogicswComNetwork* self = Logics_NewObject<LogicswComNetwork>(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_wComNetwork_GetOutputPtr, Logics_wComNetwork_GetInputPtr, Logics_wComNetwork_Work,
                   Logics_wComNetwork_Dispose);
    *object = self;
    // The "UTC" switch is left off (wComNetwork_SetUTCService is never
    // called): nobody authenticates a peer on these lines.
    if (wComNetwork_InitializePtr(&self->network) != 0)
        self->error = 1;
    // A layer that could not be created still counts as an initialised block, so that its Error
    // output can be read; only a missing object gives -1.
    return 0;
}

int Logics_wComNetwork_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_wComNetwork_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_wComNetwork_Work(void* object, double, int)
{
    LogicswComNetwork* self = (LogicswComNetwork*)object;
    if (self->error)
        return;
    wComNetwork* network = self->network;
    if (self->below != nullptr) {
        self->below->upper.context = network;
        self->below->upper.next = wComNetwork_NextMessageFn;
        self->below->upper.received = wComNetwork_MessageReceivedFn;
        self->below->upper.spare = nullptr;
        network->funcIn.context = self->below->lower.context;
        // The substitute keeps the layer from being handed a null function.
        network->funcIn.getMaxSize = self->below->lower.getMaxSize != nullptr ? self->below->lower.getMaxSize
                                                                               : LogicswComNetwork_NothingFits;
    }
    // Copied outside the check above, so the upper side reaches the layer even with nothing wired
    // below.
    network->funcOut = self->above.upper;
    self->above.lower.context = network;
    self->above.lower.getMaxSize = wComNetwork_GetMaxSizeFn;
}

void Logics_wComNetwork_Dispose(void* object)
{
    LogicswComNetwork* self = (LogicswComNetwork*)object;
    // The layer goes first, since the object freed next holds the pointer to it.
    wComNetwork_DisposePtr(&self->network);
    WAllocator_Free(self);
}
