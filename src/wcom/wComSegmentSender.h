#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"

#include <cstdint>

// Carries one message whose body does not fit a frame to one peer device:
// a request announcing it, the body chunk by chunk, a confirm; each a
// SegmentRequest answered by the peer's wComSegmentReceiver. The large
// message stays in its transport's queue as SEGMENTED (the queue pass
// leaves it alone) until the sender lets go of it: WAITING for its answer
// when it expects one, else REMOVE. Stepped by its device's work, freed by
// the device once in state Dispose.

struct wComDevice;

enum wComSegmentSender_State : uint32_t {
    wComSegmentSender_State_Initiated = 0,
    wComSegmentSender_State_Request = 1,
    wComSegmentSender_State_Requesting = 2,
    wComSegmentSender_State_Transfer = 3,
    wComSegmentSender_State_Transfering = 4,
    wComSegmentSender_State_Confirm = 5,
    wComSegmentSender_State_Confirming = 6,
    wComSegmentSender_State_Done = 7,
    wComSegmentSender_State_Timeout = 8,
    wComSegmentSender_State_Error = 9,
    wComSegmentSender_State_Remove = 10,
    wComSegmentSender_State_Dispose = 11,
};
constexpr uint32_t wComSegmentSender_State_COUNT = 12;

enum wComSegmentSender_DeniedReason : uint8_t {
    wComSegmentSender_DeniedReason_NoReason = 0,
    wComSegmentSender_DeniedReason_OutOfMemory = 1,
    wComSegmentSender_DeniedReason_TooLarge = 2,
    wComSegmentSender_DeniedReason_UnSupported = 3,
};

struct wComSegmentSender {
    // Transfer messages still queued. A count, not a flag: a chunk answered
    // is removed by the transport only on its next pass, after the next
    // chunk may already be queued, and the sender is freed only at 0 so no
    // callback can reach it afterwards.
    uint32_t pending;
    wComDevice* device;
    ComValue segmentId;       // UI16
    ComMessage* message;      // the large message; NULL once the transport freed it
    uint32_t state;           // wComSegmentSender_State
    uint64_t retryTime;       // ms; 0 none
    uint64_t deadline;        // ms; 0 not yet set
    uint8_t allow;            // of the last request answer
};

const char* wComSegmentSender_State_ToString(uint32_t state);

// 0; -1 no segment id or no message; -2 the message has no free callback
// slot (the sender needs one to learn when the message goes away). The
// message becomes SEGMENTED, its read position the start of its body.
int wComSegmentSender_Initialize(wComSegmentSender* sender, wComDevice* device, const ComValue* segmentId,
                                 ComMessage* message);
// 0; -1 no memory; -2 failed (nothing kept).
int wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentId, ComMessage* message,
                                    wComSegmentSender** out);
void wComSegmentSender_Work(wComSegmentSender* sender, uint64_t now);

// Event callbacks of the three kinds of transfer message; owner: the sender.
int wComSegmentSender_RequestCallback(void* sender, uint32_t event, ComMessage* message, ComMessage* answer,
                                      uint64_t now);
int wComSegmentSender_TransferCallback(void* sender, uint32_t event, ComMessage* message, ComMessage* answer,
                                       uint64_t now);
int wComSegmentSender_ConfirmCallback(void* sender, uint32_t event, ComMessage* message, ComMessage* answer,
                                      uint64_t now);

void wComSegmentSender_RemoveCallbacks(wComSegmentSender* sender, void* owner);
// State Dispose.
void wComSegmentSender_Dispose(wComSegmentSender* sender);
// Frees it and clears the pointer; the caller has removed its callbacks from
// every queued message (wComTransport_RemoveCallbacks) when any is pending.
void wComSegmentSender_DisposePtr(wComSegmentSender** sender);
