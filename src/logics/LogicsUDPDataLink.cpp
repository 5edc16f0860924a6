/*
 * Gives a logic program a UDP link by joining a broadcast or multicast client to a network line.
 * Initialize picks the client from the constants and creates it; from then on each Work pass wires
 * the line's two sides together and steps the client. A failed creation sets error, which nothing
 * here clears, so Work then returns at once for the rest of the object's life.
 */
#include "logics/LogicsUDPDataLink.h"

#include "foundation/Memory.h"
#include "logics/LogicsBlockKit.h"
#include "logics/LogicsLines.h"
#include "wcom/UDPBroadcast.h"
#include "wcom/UDPMulticast.h"

#include <cstddef>

struct LogicsUDPDataLink {
    LogicsBlock* block;
    LogicsNetworkLine network;
    uint8_t error;   // directly behind the line
    wString group;
    double port;
    // At most one of these two is created, and Work tells the mode from which pointer is set.
    UDPBroadcast* broadcast;
    UDPMulticast* multicast;
};

static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicsUDPDataLink, network)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsUDPDataLink, error)},
};

int Logics_UDPDataLink_Initialize(LogicsBlock* block, void** object)
{
    LogicsUDPDataLink* self = Logics_NewObject<LogicsUDPDataLink>(block);
    if (self == nullptr)
        return -1;
    if (wString_Initialize(&self->group, 8) != 0) {
        WAllocator_Free(self);
        return -1;
    }
    // Installed before the client is created, so a block whose link fails still has its ports and
    // can show Error; that is why the function returns 0 even then.
    Logics_Install(block, Logics_UDPDataLink_GetOutputPtr, Logics_UDPDataLink_GetInputPtr, Logics_UDPDataLink_Work,
                   Logics_UDPDataLink_Dispose);
    *object = self;
    const char* group = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "GroupIP", &group) == 1 && group != nullptr)
        wString_Set(&self->group, group);
    self->port = Logics_ConstantDec(block, "Port", 47241.0);
    // Only the low 16 bits are kept: 47241 passes unchanged, while 70000 would become 4464.
    uint16_t port = (uint16_t)(Memory_DoubleToUInt64(self->port, UINT64_MAX) & 0xFFFF);
    int r;
    const char* kind;
    if (self->group.length > 0) {
        kind = "UDPMulticast";
        r = UDPMulticast_InitializePtr(self->group.text, port, &self->multicast);
    } else {
        kind = "UDPBroadcast";
        r = UDPBroadcast_InitializePtr(self->group.text, port, &self->broadcast);
    }
    if (r != 0) {
        wrintf("LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i\r\n", kind, r);
        self->error = 1;
    }
    return 0;
}

int Logics_UDPDataLink_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_UDPDataLink_GetInputPtr(void*, const char*, const char*, void**)
{
    return 0;
}

void Logics_UDPDataLink_Work(void* object, double now, int)
{
    LogicsUDPDataLink* self = (LogicsUDPDataLink*)object;
    if (self->error)
        return;
    UDPLink* link = self->broadcast != nullptr ? self->broadcast : self->multicast;
    if (link == nullptr)
        return;
    // Copied again on each pass before the step, so a change of the upper side reaches the link
    // without a restart.
    link->funcOut = self->network.upper;
    self->network.lower.context = link;
    self->network.lower.getMaxSize = self->broadcast != nullptr ? UDPBroadcast_GetMaxSizeFn : UDPMulticast_GetMaxSizeFn;
    // The link counts in milliseconds: engine time 12.5 becomes 12500.
    UDPLink_Work(link, Memory_DoubleToUInt64(now * 1000.0, UINT64_MAX));
}

void Logics_UDPDataLink_Dispose(void* object)
{
    LogicsUDPDataLink* self = (LogicsUDPDataLink*)object;
    UDPBroadcast_DisposePtr(&self->broadcast);
    // The group text is released only after the clients that were created from it.
    UDPMulticast_DisposePtr(&self->multicast);
    wString_Dispose(&self->group);
    WAllocator_Free(self);
}
