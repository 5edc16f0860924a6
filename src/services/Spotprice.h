#pragma once
#include "foundation/DateTimeMS.h"
#include "foundation/LinkedList.h"

#include <cstddef>
#include <cstdint>

// The electricity spot prices of one price area (1-4) in 15-minute slots of
// the store "cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb", in öre per kWh.
// Each day's price file is fetched over HTTPS from the "prices" endpoint
// (host, optional ":port", default 8182; empty: nothing fetched). The task
// "Spotprice/Update" keeps the current price and three span statistics once
// a minute; "Spotprice/Polling" fetches today's file 10 s after creation,
// on a change of "area" in the configuration and at 16:15 local time today's
// and tomorrow's, and every 15 minutes while the current quarter (from
// 16:15 also tomorrow's first) has no price.
//
// The service lives while a spot-price block is attached (g_Spotprice); the
// blocks read the fields below in place, so the record never moves.

struct ChronoDB;
struct ComMessage;
struct SimpleHTTPClient;
struct StateMachineWorkerTask;
typedef struct json_t json_t;

#define SPOTPRICE_UUID "7fbc3e1b-9d57-4d80-913b-83b6bc444069"
constexpr uint64_t SPOTPRICE_INTERVAL_MS = 900000;
constexpr uint64_t SPOTPRICE_STORE_START_MS = 1761955200000ull; // 2025-11-01 00:00:00 UTC
constexpr uint16_t SPOTPRICE_DEFAULT_PORT = 8182;
constexpr uint64_t SPOTPRICE_FIRST_DELAY_MS = 10000;
constexpr uint64_t SPOTPRICE_RETRY_MS = 900000;
constexpr uint64_t SPOTPRICE_TIMEOUT_MS = 15000;
constexpr int SPOTPRICE_REQUESTS = 4;      // fetches in flight at once
constexpr size_t SPOTPRICE_DAY_MAX = 100;  // quarters of the longest local day
constexpr float SPOTPRICE_MIN_START = 9999999.0f;
constexpr float SPOTPRICE_MAX_START = -9999999.0f;
constexpr uint8_t SPOTPRICE_FLAG_PRICE = 0x80;
constexpr uint8_t SPOTPRICE_FLAG_CLEARED = 0x40;

struct SpotpriceSpanStats {
    float min;
    DateTimeMS minTime; // slot start of min
    float max;
    DateTimeMS maxTime;
    float mid;
    float average; // 0 without prices
};

struct SpotpriceValue {
    float price;
    DateTimeMS start;
    uint8_t flags; // bit 7 the slot holds a price; bit 6 cleared by Getvalues
};

struct Spotprice;

// One fetch in flight: the user data of its request, so the callback knows
// the local day it asked for and the service can end it.
struct SpotpriceRequest {
    Spotprice* owner;
    uint64_t dayStart; // local midnight of the day asked, ms
    uint64_t dayEnd;   // the next local midnight
    uint8_t busy;
};

struct Spotprice {
    LinkedList blocks; // attached blocks, not owned
    StateMachineWorkerTask* polling;
    StateMachineWorkerTask* update;
    ChronoDB* db; // owned, or NULL
    float current;
    SpotpriceSpanStats today;
    SpotpriceSpanStats forward;
    SpotpriceSpanStats month;
    int area; // 1-4; 0 before the configuration is read
    SpotpriceRequest requests[SPOTPRICE_REQUESTS];
    uint64_t nextDailyWall; // wall ms of the next 16:15 poll; 0 none planned
    uint64_t nextDailyMono; // the same as a monotonic bound
    uint8_t forcePoll;
    uint8_t offLogged;
    uint8_t zoneLogged;
};

extern Spotprice* g_Spotprice;

// 0 attached (the first attachment creates the service); -1 no block; -2
// the service cannot be created (logged "Spotprice_InitializePtr: %i").
int Spotprice_InitializeGlobal(void* block);
// Detaches block; frees the service when none is left.
void Spotprice_DisposeGlobal(void* block);

// 0 and the price of the slot holding *time; -1 no price there; -2 no store.
int SpotpriceServer_GetValue(Spotprice* sp, const DateTimeMS* time, float* out);
// count records from the start of start's local hour, 15 minutes apart. 0; -1 no store.
int SpotpriceServer_Getvalues(Spotprice* sp, const DateTimeMS* start, SpotpriceValue* values, size_t count);
// Total order: by slot start, or by price with priceless records last (ties
// by slot start, earlier first, in both orders).
void SpotpriceServer_Sortvalues(SpotpriceValue* values, size_t count, int byTime, int descending);
// Statistics over [from, to); from NULL: the current local hour's start; to
// NULL: from's hour start. 0; -1 no price in the span or no store.
int SpotpriceServer_GetSpanStats(Spotprice* sp, const DateTimeMS* from, const DateTimeMS* to, SpotpriceSpanStats* out);
// The span statistics over [from, to) in ms (shared by Update and GetSpanStats): the number of prices found.
int Spotprice_SpanStats(Spotprice* sp, uint64_t from, uint64_t to, SpotpriceSpanStats* out);
// Starts the fetch of day's local file. 0 started; -1 invalid area; -2 no
// endpoint set; -3 no free request slot; -4 the request did not start; -5 time zone not set.
int SpotpriceServer_Poll(Spotprice* sp, const DateTimeMS* day);

void Spotprice_Work(StateMachineWorkerTask* task, uint64_t now);
// 0 updated; -1 no store; -2 time zone not set.
int Spotprice_Update(Spotprice* sp);
void Spotprice_CreateDatabase(Spotprice* sp);
// The HTTP callback; user is a SpotpriceRequest.
void Spotprice_Callback(void* user, int error, SimpleHTTPClient* client);
// Checks a whole price file for the local day [dayStart, dayEnd) and only
// then writes its good elements with force and syncs once. The number of
// slots written or already equal; -1 no store; -2 not JSON; -3 not an array;
// -4 no usable element (nothing written).
int Spotprice_ApplyFile(Spotprice* sp, const char* body, size_t length, uint64_t dayStart, uint64_t dayEnd);
// "time_start": "%Y-%m-%dT%H:%M:%S" then "Z", "+hh:mm" or "-hh:mm" for that
// instant, else local time. 0 with *ms; -1.
int Spotprice_ParseTime(const char* text, uint64_t* ms);
// Local midnight of the day holding ms, and of the day after: 0; -1.
int Spotprice_LocalDay(uint64_t ms, uint64_t* start, uint64_t* end);

int Spotprice_Initialize(Spotprice* sp);   // 0; -1 a task could not be made
int Spotprice_InitializePtr(Spotprice** out); // 0; -1 no memory; else Initialize's
void Spotprice_Dispose(Spotprice* sp);     // ends its requests first, then tasks and store
void Spotprice_DisposePtr(Spotprice** sp);

// "Discover" answers {"version": 1}. 0; -1 no method.
int Spotprice_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now);
