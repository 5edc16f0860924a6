#pragma once
#include "logics/LogicsBlock.h"

// Block type 1102: a TCP client offered as a carrier line ("Carrier",
// CARRIER_LINE) to the link above it, and "Error" (BOOL): the client could
// not be created, the line stays empty and the block idle. Constants
// "Address" (host or dotted address, empty by default) and "Port" (80). The
// link connects and disconnects through the line. The first failed connect
// of a streak (refused, reset or not resolved) is logged with host, port,
// the result and the system's error text, and the connect that ends the
// streak again.

int Logics_TCPCarrier_Initialize(LogicsBlock* block, void** object);
int Logics_TCPCarrier_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_TCPCarrier_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_TCPCarrier_Work(void* object, double now, int pulse);   // nothing: the link drives the client
void Logics_TCPCarrier_Dispose(void* object);                       // disconnects and frees the client
