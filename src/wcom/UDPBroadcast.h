#pragma once
#include "wcom/UDPLink.h"

// The broadcast datagram link: bound to and sending to 255.255.255.255:port.
// After a failure it waits 1000 ms before it reopens.
typedef UDPLink UDPBroadcast;

// 0; -1 memory is short. The text is kept but not used.
int UDPBroadcast_Initialize(UDPBroadcast* link, const char* text, uint16_t port);
// 0; -1 no memory; -2 initialising failed (logged, nothing left allocated).
int UDPBroadcast_InitializePtr(const char* text, uint16_t port, UDPBroadcast** out);
int UDPBroadcast_GetMaxSize(UDPBroadcast* link, ComMessage* message);
int UDPBroadcast_GetMaxSizeFn(void* link, ComMessage* message);
void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now);
void UDPBroadcast_WorkTask(StateMachineWorkerTask* task, uint64_t now);
void UDPBroadcast_HandlePacket(UDPBroadcast* link, const uint8_t* body, uint16_t length, uint64_t now);
void UDPBroadcast_Dispose(UDPBroadcast* link);
void UDPBroadcast_DisposePtr(UDPBroadcast** link);
