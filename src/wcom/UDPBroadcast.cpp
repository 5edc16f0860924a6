/*
 * Gives the shared UDPLink engine its broadcast form and runs it as a task of the state machine
 * worker. Initialising sets up the link record first and creates the task last; from then on the
 * worker drives the link through UDPBroadcast_WorkTask. The remaining functions hand their
 * arguments on to the engine.
 */
#include "wcom/UDPBroadcast.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

int UDPBroadcast_Initialize(UDPBroadcast* link, const char* text, uint16_t port)
{
    wrintf("UDPBroadcast_Initialize(%s:%u);\r\n", text != nullptr ? text : "", (unsigned)port);
    if (UDPLink_Initialize(link, 1, text, port) != 0)
        return -1;
    link->task = StateMachineWorker_CreateTask(link, UDPBroadcast_WorkTask, "UDPBroadcast", "");
    if (link->task == nullptr) {
        // No socket is open and no task exists yet, so this mainly gives back the address string.
        UDPLink_Dispose(link);
        return -1;
    }
    return 0;
}

int UDPBroadcast_InitializePtr(const char* text, uint16_t port, UDPBroadcast** out)
{
    wrintf("UDPBroadcast_Initialize(%s:%u);\r\n", text != nullptr ? text : "", (unsigned)port);
    if (out == nullptr)
        return -1;
    UDPBroadcast* link = (UDPBroadcast*)WAllocator_Alloc(sizeof(UDPBroadcast));
    if (link == nullptr)
        return -1;
    int r = UDPBroadcast_Initialize(link, text, port);
    if (r != 0) {
        wrintf("UDPBroadcast_Initialize: %i\r\n", r);
        // The failed initialise has already released what it held, so only the record itself is
        // left to free.
        WAllocator_Free(link);
        return -2;
    }
    *out = link;
    return 0;
}

int UDPBroadcast_GetMaxSize(UDPBroadcast* link, ComMessage* message)
{
    return UDPLink_GetMaxSize(link, message);
}

int UDPBroadcast_GetMaxSizeFn(void* link, ComMessage* message)
{
    return UDPLink_GetMaxSize((UDPBroadcast*)link, message);
}

void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now)
{
    UDPLink_Work(link, now);
}

void UDPBroadcast_WorkTask(StateMachineWorkerTask* task, uint64_t now)
{
    UDPLink_Work((UDPBroadcast*)task->context, now);
}

void UDPBroadcast_HandlePacket(UDPBroadcast* link, const uint8_t* body, uint16_t length, uint64_t now)
{
    UDPLink_HandlePacket(link, body, length, now);
}

void UDPBroadcast_Dispose(UDPBroadcast* link)
{
    if (link == nullptr)
        return;
    wrintf("UDPBroadcast_Dispose();\r\n");
    UDPLink_Dispose(link);
}

void UDPBroadcast_DisposePtr(UDPBroadcast** link)
{
    if (link == nullptr || *link == nullptr)
        return;
    // Must come before the free: it deletes the task, which would otherwise keep stepping a freed
    // link.
    UDPBroadcast_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
