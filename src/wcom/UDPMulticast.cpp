/*
 * Gives the shared UDPLink engine its multicast form and runs it as a task of the state machine
 * worker. The group is checked before anything is allocated, and the task is created last, when
 * the record is ready to be stepped. The worker then enters through UDPMulticast_WorkTask, and the
 * other functions pass straight to the engine.
 */
#include "wcom/UDPMulticast.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

int UDPMulticast_Initialize(UDPMulticast* link, const char* group, uint16_t port)
{
    wrintf("UDPMulticast_Initialize(%s:%u);\r\n", group != nullptr ? group : "", (unsigned)port);
    if (UDPLink_Initialize(link, 0, group, port) != 0)
        return -1;
    link->task = StateMachineWorker_CreateTask(link, UDPMulticast_WorkTask, "UDPMulticast", "");
    if (link->task == nullptr) {
        // Releases the address string set by UDPLink_Initialize; the sockets were not opened yet.
        UDPLink_Dispose(link);
        return -1;
    }
    return 0;
}

int UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out)
{
    wrintf("UDPMulticast_Initialize(%s:%u);\r\n", group != nullptr ? group : "", (unsigned)port);
    if (out == nullptr)
        return -1;
    // The memory need not be zeroed, since initialising clears the whole record.
    UDPMulticast* link = (UDPMulticast*)WAllocator_Alloc(sizeof(UDPMulticast));
    if (link == nullptr)
        return -1;
    int r = UDPMulticast_Initialize(link, group, port);
    if (r != 0) {
        wrintf("UDPMulticast_Initialize: %i\r\n", r);
        WAllocator_Free(link);
        return -2;
    }
    *out = link;
    return 0;
}

int UDPMulticast_GetMaxSize(UDPMulticast* link, ComMessage* message)
{
    return UDPLink_GetMaxSize(link, message);
}

int UDPMulticast_GetMaxSizeFn(void* link, ComMessage* message)
{
    return UDPLink_GetMaxSize((UDPMulticast*)link, message);
}

void UDPMulticast_Work(UDPMulticast* link, uint64_t now)
{
    UDPLink_Work(link, now);
}

// The task's context is the link itself, so the record must not move while the task exists.
void UDPMulticast_WorkTask(StateMachineWorkerTask* task, uint64_t now)
{
    UDPLink_Work((UDPMulticast*)task->context, now);
}

void UDPMulticast_HandlePacket(UDPMulticast* link, const uint8_t* body, uint16_t length, uint64_t now)
{
    UDPLink_HandlePacket(link, body, length, now);
}

void UDPMulticast_Dispose(UDPMulticast* link)
{
    if (link == nullptr)
        return;
    wrintf("UDPMulticast_Dispose();\r\n");
    UDPLink_Dispose(link);
}

void UDPMulticast_DisposePtr(UDPMulticast** link)
{
    if (link == nullptr || *link == nullptr)
        return;
    // Deletes the task before the memory goes, so the worker holds no pointer to a freed link.
    UDPMulticast_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
