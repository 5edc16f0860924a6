#pragma once
#include "logics/LogicsBlock.h"

struct SimpleHTTPClient;

// Block type 1601: the current outdoor temperature at the unit's location
// ("location" "lat" / "lon" of "config.json") from the forecast service of
// the "weather" endpoint ("host[:port]", port 443; empty, the default, is
// off), over HTTPS verified against "cabundle". Outputs "Output" (°C),
// "Time" (epoch seconds of the reading), "Interval" (s), "Probability",
// "Valid" and "Error", all kept in the block storage. The first request
// goes 60 to 120 s after creation, then when the next reading is due, at
// least 60 s apart. A reply counts only when it is whole: a failed request,
// a status outside 2xx, a body that is no JSON or lacks a parsable "time"
// or a numeric "temperature_2m" above -100 sets and stores "Error" and
// leaves every other output as it was; the next try is 60 s later.

int Logics_Weather_Initialize(LogicsBlock* block, void** object);
int Logics_Weather_GetOutputPtr(void* object, const char* kind, const char* name, void** out);
// "Time" and "TimeDisplacement", matched by name alone and never read.
int Logics_Weather_GetInputPtr(void* object, const char* kind, const char* name, void** out);
void Logics_Weather_Work(void* object, double now, int pulse);
// The request's result (user: the block object).
void Logics_Weather_Callback(void* user, int error, SimpleHTTPClient* client);
// A request in flight is cancelled: its result never reaches the freed block.
void Logics_Weather_Dispose(void* object);

// Applies a reply body to the block as the callback does after a 2xx
// status (the fuzz target's entry): 0 taken, -1 refused (Error set).
int Logics_Weather_TakeReply(void* object, const char* body, size_t length);
