#pragma once
#include "logics/LogicsBlock.h"

// Block type 1101: a serial port offered as a carrier line ("Carrier",
// CARRIER_LINE) to the link above it. Constants "Port" (device path, empty
// by default), "Baud" (115200), "Parity" (false), "StopBits" (1),
// "DataBits" (8). The port is opened and closed by the link through the
// line, never here. The first failed open of a streak is logged with the
// path, the result and the system's error text, and the open that ends the
// streak again.

int Logics_SerialCarrier_Initialize(LogicsBlock* block, void** object);
int Logics_SerialCarrier_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_SerialCarrier_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_SerialCarrier_Work(void* object, double now, int pulse);   // nothing: the link drives the port
void Logics_SerialCarrier_Dispose(void* object);                       // closes the port when open
