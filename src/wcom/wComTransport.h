#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/LinkedList.h"
#include "wcom/wComFunc.h"

#include <cstdint>

// The reliability layer of a wCom stack: the queue of messages to send (at
// most 256), message ids, retries and time-outs on the monotonic clock, each
// message's events, answers matched to the requests waiting for them, the
// protocol's confirmations, and the devices that receive everything else.
// It sits above a network layer or a bus and asks the layer above and its
// devices, in rotation, for more when nothing queued is due.
//
// A message is created in the queue (INIT) and belongs to its creator until
// it is handed to wComTransport_SendMessage (or destroyed); from then on the
// transport frees it after its last event (REMOVED). Event callbacks may
// create, send and destroy messages and create or remove devices: the
// passes never free what a callback might still hold, only their sweep does.

struct wComDevice;

constexpr uint32_t WCOMTRANSPORT_QUEUE_LIMIT = 256;
constexpr uint64_t WCOMTRANSPORT_MIN_TIMEOUT = 100;   // ms

struct wComTransport {
    wComFuncOut funcOut;    // optional layer above
    wComFuncIn funcIn;      // the layer below
    LinkedList queue;       // of ComMessage, owned
    uint32_t queueLimit;
    uint16_t nextId;
    ComValue segmentId;     // UI16, the last given out
    LinkedList devices;     // of wComDevice, owned
    wComDevice* cursor;     // the next device asked for a message
    uint8_t cursorSet;      // 0: the layer above is asked next
    double utcTime;         // the last "UTC" time that reached the transport; nothing reads it
};

// Empty queue (limit 256) and device list, id counter 0, segment id UI16 0; 0.
int wComTransport_Initialize(wComTransport* transport);
// 0, -1 no memory, -2 failed.
int wComTransport_InitializePtr(wComTransport** out);
// Frees every device and every queued message (no events).
void wComTransport_Dispose(wComTransport* transport);
void wComTransport_DisposePtr(wComTransport** transport);

int wComTransport_GetMaxSize(wComTransport* transport, ComMessage* message);   // 500 without funcIn
int wComTransport_GetMaxSizeFn(void* transport, ComMessage* message);
uint16_t wComTransport_GetNextMessageID(wComTransport* transport);             // then counts on, wrapping
void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out);  // first UI16 1

// A new queued message in state INIT with id UI16 = the next id; bodySize as
// ComMessage_Initialize. 0; -1 no memory; -2 the queue refused it; 1 the
// queue is full (every ENQUEUED and WAITING message is then removed).
int wComTransport_CreateMessage(wComTransport* transport, uint32_t type, int32_t bodySize, ComMessage** out);
// A queued copy of message (header and body); 0, -1 failed, 1 full.
int wComTransport_CopyMessage(wComTransport* transport, ComMessage* message, ComMessage** out);
// The answer to a ServiceRequest, Request or SegmentRequest (else -2): state
// INIT, the request's id, sequence, network, function, channel, method and
// segment, src and dst swapped. 0; -1 no memory; -3 refused; 1 full.
int wComTransport_CreateReponseMessage(wComTransport* transport, int32_t bodySize, ComMessage* request,
                                       ComMessage** out);
// Only for an INIT message (else 1): stamps the monotonic now as its time,
// at least 100 ms of timeout, tries below 2 as 0, the first retry time;
// ENQUEUED; 0.
int wComTransport_SendMessage(wComTransport* transport, ComMessage* message, uint64_t timeout, int32_t tries);
// With the monotonic now given by the caller.
int wComTransport_SendMessageAt(wComTransport* transport, ComMessage* message, uint64_t timeout, int32_t tries,
                                uint64_t now);
void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message);   // REMOVE
void wComTransport_RemoveCallbacks(wComTransport* transport, void* owner);
// The queued request an answer belongs to: 0 and *out, 1 none.
int wComTransport_GetRequestMessage(wComTransport* transport, ComMessage* answer, ComMessage** out);

// The link side: 1 a message was written into message.
int wComTransport_NextMessage(wComTransport* transport, ComMessage* message, uint64_t now);
int wComTransport_NextMessageFn(void* transport, ComMessage* message, uint64_t now);
// 1 handled, 0 an answer no request waits for, -3 not handled.
int wComTransport_MessageReceived(wComTransport* transport, ComMessage* message, uint64_t now);
int wComTransport_MessageReceivedFn(void* transport, ComMessage* message, uint64_t now);
// Retries, time-outs, events and freeing; then the devices.
void wComTransport_Work(wComTransport* transport, uint64_t now);

// 0 ok, -1 creation failed, -2 the list refused it.
int wComTransport_CreateDevice(wComTransport* transport, const ComValue* address, const ComValue* network,
                               wComDevice** out);
// The first device with both values equal: 0, 1 none.
int wComTransport_GetDevice(wComTransport* transport, const ComValue* address, const ComValue* network,
                            wComDevice** out);
// Marks the device for clean-up at the next work step; clears *device.
void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device);

// 1 for the types that wait for an answer after they are sent.
int wComTransport_WaitsForAnswer(uint32_t type);
