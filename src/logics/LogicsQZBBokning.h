#pragma once
#include "logics/LogicsBlock.h"

struct wHTTPClient;

// Block type 608: the next booking of a room from a booking service, asked
// with a plain-HTTP JSON POST {"method":"getNext","uuid":"<UUID>"} to the
// block's "Address", "Port" (80) and path "URL" every "UpdateInterval"
// seconds (300; the first 2 s after creation, 10 s after a request that did
// not start or was still running). Outputs "HasBooking", "Active",
// "TimeToStart", "TimeToEnd", "NextTitle", "NextSetpoint" (chosen from the
// setpoint inputs by the booking's "heat") and "InfoText". A reply changes
// the booking only when it is whole: a 2xx status, JSON, "success" 1 (no
// booking) or 0 with both "start" and "end".

int Logics_QZBBokning_Initialize(LogicsBlock* block, void** object);
int Logics_QZBBokning_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
int Logics_QZBBokning_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_QZBBokning_Work(void* object, double now, int pulse);
// The request's event callback (user: the block object); gives 0.
int Logics_QZBBokning_PostStatus(wHTTPClient* client, int event, void* user);
// Releases a request in flight first: no event reaches the freed block.
void Logics_QZBBokning_Dispose(void* object);

// Applies a reply body as the callback does after a 2xx status (the fuzz
// target's entry): 0 taken, -1 changed nothing.
int Logics_QZBBokning_TakeReply(void* object, const char* body, size_t length);
