#pragma once
#include "logics/LogicsBlock.h"

// Block type 1114: a UDP datagram link of the program's own on the LAN.
// "GroupIP" empty: broadcast, else multicast on that group; "Port" (47241).
// Output "Network" (NETWORK_LINE) for the layer above and "Error" (BOOL):
// the link could not be created (logged), the block stays idle.

int Logics_UDPDataLink_Initialize(LogicsBlock* block, void** object);
int Logics_UDPDataLink_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_UDPDataLink_GetInputPtr(void* object, const char* kind, const char* name, void** out);
// Passes the upper side down, publishes the lower side, steps the link once.
void Logics_UDPDataLink_Work(void* object, double now, int pulse);
void Logics_UDPDataLink_Dispose(void* object);
