#pragma once
#include "wcom/UDPLink.h"

// The multicast datagram link: joins the group on any interface and sends to
// group:port. After a failure it waits 4000 ms before it reopens.
typedef UDPLink UDPMulticast;

// 0; -1 the group is no dotted IPv4 multicast address (a unicast or broadcast
// address could never be joined) or memory is short: nothing kept.
int UDPMulticast_Initialize(UDPMulticast* link, const char* group, uint16_t port);
// 0; -1 no memory; -2 initialising failed (logged, nothing left allocated).
int UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out);
// The funcIn getMaxSize result when one is set, else 200.
int UDPMulticast_GetMaxSize(UDPMulticast* link, ComMessage* message);
int UDPMulticast_GetMaxSizeFn(void* link, ComMessage* message);   // funcIn form
void UDPMulticast_Work(UDPMulticast* link, uint64_t now);          // one state step
void UDPMulticast_WorkTask(StateMachineWorkerTask* task, uint64_t now);
void UDPMulticast_HandlePacket(UDPMulticast* link, const uint8_t* body, uint16_t length, uint64_t now);
void UDPMulticast_Dispose(UDPMulticast* link);      // sockets closed, task deleted, text freed
void UDPMulticast_DisposePtr(UDPMulticast** link);  // disposes, frees, clears the pointer
