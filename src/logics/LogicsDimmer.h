#pragma once
#include "logics/LogicsBlock.h"

#include <cstdint>

// Block type 307: push-button and command inputs to a light level
// ("Output"). "Push" toggles on a short press (half a "Delay" after the
// release), fades while held past "Delay" and reverses after waiting one
// "Delay" at an end; a second press within the window flips the direction.
// "Toogle" toggles on its rising edge, "Up"/"Down" fade while true,
// "SetMax", "SetMin", "SetLast", "SetOff" set the level while true,
// "SetInput", "HoldInput" and "TempInput" take "Input". "MaxValue",
// "MinValue", "Speed" inputs replace the constants for the cycle. Outputs
// "Active", "AtMax", "AtMin" and "Delay" (time left of a button wait).
// The level lives in memory only. Engine seconds.

// 0, or -1 when memory is exhausted; installs the other four on block.
int Logics_Dimmer_Initialize(LogicsBlock* block, void** object);
// 1 with the address for a port of the block's table (kind and name exact), else 0.
int Logics_Dimmer_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_Dimmer_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Dimmer_Work(void* object, double now, int pulse);
void Logics_Dimmer_Dispose(void* object);

// The handlers Work runs in this order (a later one wins), and the fade.
struct LogicsDimmer;
void Logics_Dimmer_WorkPush(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkToggle(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkUp(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkDown(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkSetMax(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkSetMin(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkSetLast(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkSetOff(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkSetInput(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkHoldInput(LogicsDimmer* self, double now);
void Logics_Dimmer_WorkTempInput(LogicsDimmer* self, double now);
// Down (down 1) or up by the range over speed per second since the last
// fade; the first call after a reset of the fade time only starts the clock.
void Logics_Dimmer_Fade(LogicsDimmer* self, int down, double now);
