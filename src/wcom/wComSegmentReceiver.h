#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"

#include <cstdint>

// Rebuilds one large message a peer's wComSegmentSender carries to this
// device and, at the confirm, hands it to the device's transport as if it
// had arrived whole. Everything it reads comes from an unauthenticated peer,
// so its allocations are capped: the announced size at 1 MiB, the time-out
// at 120 s, and its device keeps at most 8 receivers.

struct wComDevice;

enum wComSegmentReceiver_State : uint32_t {
    wComSegmentReceiver_State_Initiated = 0,
    wComSegmentReceiver_State_Requested = 1,
    wComSegmentReceiver_State_Receiving = 2,
    wComSegmentReceiver_State_Done = 3,
    wComSegmentReceiver_State_Timeout = 4,
    wComSegmentReceiver_State_Error = 5,
    wComSegmentReceiver_State_Remove = 6,
    wComSegmentReceiver_State_Dispose = 7,
};
constexpr uint32_t wComSegmentReceiver_State_COUNT = 8;

constexpr uint32_t WCOMSEGMENTRECEIVER_MAX_SIZE = 1024 * 1024;        // bytes of one rebuilt body
constexpr uint32_t WCOMSEGMENTRECEIVER_MAX_TIMEOUT = 120000;          // ms
constexpr uint32_t WCOMSEGMENTRECEIVER_FIRST_TIMEOUT = 2000;          // ms, until a request is read
constexpr int32_t WCOMSEGMENTRECEIVER_PER_DEVICE = 8;

// Request answer statuses.
enum : int8_t {
    wComSegmentReceiver_Status_Accepted = 0,
    wComSegmentReceiver_Status_Busy = 1,          // this transfer is already under way
    wComSegmentReceiver_Status_NoMarker = 2,      // also: the request body ends early
    wComSegmentReceiver_Status_BadMarker = 3,
    wComSegmentReceiver_Status_BadType = 4,
    wComSegmentReceiver_Status_NoMemory = 5,      // also: too large, too many receivers
    wComSegmentReceiver_Status_Unmatched = 6,
};

struct wComSegmentReceiver {
    wComDevice* device;
    ComValue segmentId;        // with src, what later messages of the transfer are found by
    ComValue src;
    ComMessage* message;       // the rebuilt message, owned; NULL until a request is accepted
    uint32_t state;            // wComSegmentReceiver_State
    uint32_t previousState;
    uint64_t deadline;         // ms; 0 not yet set
    uint32_t timeout;          // ms
    uint32_t size;             // announced body size
    uint8_t matched;           // a rebuilt Response answers a queued request (re-found at each use)
};

const char* wComSegmentReceiver_State_ToString(uint32_t state);

// Only for a request (segment address 0, size above 0), else -1; state
// Initiated, time-out 2000 ms; 0.
int wComSegmentReceiver_Initialize(wComSegmentReceiver* receiver, wComDevice* device, const ComMessage* request);
// 0; -1 no memory; -2 not a request.
int wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* request, wComSegmentReceiver** out);
// 1 handled; -2 no answer could be created; -3 the transport refused it.
int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* receiver, ComMessage* message, uint64_t now);
// Answers a request no receiver takes with the status (a SegmentResponse,
// 1000 ms, 1 try); 0, -2, -3 as above.
int wComSegmentReceiver_Refuse(wComDevice* device, ComMessage* request, int8_t status, uint64_t now);
void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, uint64_t now);
void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* receiver, void* owner);
void wComSegmentReceiver_Dispose(wComSegmentReceiver* receiver);       // frees the rebuilt message
void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver);   // disposes, frees, clears
