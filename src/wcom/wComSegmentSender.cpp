/*
 * Moves one oversized message to a peer with a state machine in two halves. wComSegmentSender_Work
 * takes the active steps: it queues a request, then one chunk at a time, then a confirm, and
 * enters a waiting state after each. The three event callbacks react: an answer moves the state
 * on, a time-out sends it back to repeat the step. The read position of the large message's body
 * is the shared mark of progress. The pending count holds back the release of the large message
 * until the queued transfer messages are gone.
 */
#include "wcom/wComSegmentSender.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/wComDevice.h"
#include "wcom/wComTransport.h"

#include <cstring>

// Indexed by the state's number, so the order has to follow wComSegmentSender_State. A state added
// to the enum without a name here would leave a null pointer in the table.
static constexpr const char* WCOMSEGMENTSENDER_STATE_PRI[wComSegmentSender_State_COUNT] = {
    "Initiated", "Request", "Requesting", "Transfer", "Transfering", "Confirm",
    "Confirming", "Done", "Timeout", "Error", "Remove", "Dispose",
};

const char* wComSegmentSender_State_ToString(uint32_t state)
{
    return state < wComSegmentSender_State_COUNT ? WCOMSEGMENTSENDER_STATE_PRI[state] : "UNKNOWN";
}

// The callback the sender keeps on the large message: it learns there when
// the transport frees the message (an owner destroyed it mid-transfer).
static int wComSegmentSender_MessageCallback(void* owner, uint32_t event, ComMessage* message, ComMessage*, uint64_t)
{
    wComSegmentSender* s = (wComSegmentSender*)owner;
    // The comparison keeps a late event for some other message from clearing the current one. Once
    // the pointer is null, Work goes to Remove without touching the message.
    if (event == ComMessage_Event_REMOVED && s->message == message)
        s->message = nullptr;
    return 0;
}

// Takes the callback slot before it changes anything on the message, so a failure with -2 leaves
// the message's state and read position as they were. The sender itself is zeroed in any case,
// which gives pending 0, no retry time and no deadline.
int wComSegmentSender_Initialize(wComSegmentSender* s, wComDevice* device, const ComValue* segmentId, ComMessage* m)
{
    memset(s, 0, sizeof *s);
    if (segmentId == nullptr || segmentId->type == ComValue_Type_NONE || m == nullptr)
        return -1;
    if (ComMessage_SetCallback(m, wComSegmentSender_MessageCallback, s) != 0)
        return -2;
    s->device = device;
    s->segmentId = *segmentId;
    s->message = m;
    s->state = wComSegmentSender_State_Initiated;
    m->state = ComMessage_State_SEGMENTED;
    Buffer_ResetRead(&m->body);
    return 0;
}

int wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentId, ComMessage* m,
                                    wComSegmentSender** out)
{
    // Each failure after the allocation frees the sender again, and the out pointer is written
    // only on success.
    if (out == nullptr)
        return -2;
    wComSegmentSender* s = (wComSegmentSender*)WAllocator_Alloc(sizeof(wComSegmentSender));
    if (s == nullptr)
        return -1;
    if (wComSegmentSender_Initialize(s, device, segmentId, m) != 0) {
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

static uint64_t wComSegmentSender_Window(const wComSegmentSender* s)
{
    // The time without progress after which the transfer is given up: a message timeout of 3000 ms
    // gives 8000 ms. It reads the large message, so callers check that this still exists.
    return 2 * s->message->timeout + 2000;
}

static void wComSegmentSender_Retry(wComSegmentSender* s, uint32_t state, uint64_t now, uint64_t delay)
{
    // The state takes effect at once, but Work does not act on it until the delay is over. Work
    // tests the deadline before the retry time, so repeated retries cannot outlast the window.
    s->state = state;
    s->retryTime = now + delay;
}

// A transfer message with the large message's header (its own id, our
// address as src, the transfer's segment id); NULL when none could be made.
static ComMessage* wComSegmentSender_NewMessage(wComSegmentSender* s, int32_t bodySize, uint32_t address,
                                                uint32_t size)
{
    ComMessage* t = nullptr;
    if (wComDevice_CreateMessage(s->device, ComMessage_Type_SegmentRequest, bodySize, &t) != 0 || t == nullptr)
        return nullptr;
    // Kept aside because ComMessage_Set puts the large message's header over this one. The type is
    // set again below for the same reason.
    ComValue id = t->id;
    ComMessage_Set(t, s->message);
    t->type = ComMessage_Type_SegmentRequest;
    t->id = id;
    t->src = s->device->address;
    t->segment.id = s->segmentId;
    t->segment.address = address;
    t->segment.size = size;
    return t;
}

// Sends a transfer message with the large message's timeout and tries; 0 or
// the message is destroyed and the state retried after 1000 ms.
static int wComSegmentSender_Send(wComSegmentSender* s, ComMessage* t, ComMessage_Callback fn, uint32_t retryState,
                                  uint64_t now)
{
    if (ComMessage_SetCallback(t, fn, s) != 0 ||
        wComTransport_SendMessageAt(s->device->transport, t, s->message->timeout, s->message->tries, now) != 0) {
        wrintf("wComSegmentSender error! State: %s", wComSegmentSender_State_ToString(s->state));
        // The callback goes first: destroying the message with it in place would raise REMOVED and
        // lower pending for a message that was not counted yet.
        ComMessage_RemoveCallback(t, s);
        wComDevice_DestroyMessage(s->device, t);
        wComSegmentSender_Retry(s, retryState, now, 1000);
        return -1;
    }
    // Counted only once the transport has taken the message. The REMOVED event of the same message
    // takes the count back in wComSegmentSender_Removed.
    s->pending++;
    return 0;
}

static void wComSegmentSender_Request(wComSegmentSender* s, uint64_t now)
{
    // A request can also follow a refused confirm, when the read position is already at the end.
    // The rewind makes the transfer begin again at byte 0.
    Buffer_ResetRead(&s->message->body);
    // Address 0 with the full body size marks this as the announcement. Chunks carry an address of
    // at least 1 and size 0.
    ComMessage* t = wComSegmentSender_NewMessage(s, 128, 0, s->message->body.m_DataSize);
    if (t == nullptr) {
        wComSegmentSender_Retry(s, wComSegmentSender_State_Request, now, 100);
        return;
    }
    // The time the peer is asked to keep its receiver. It comes to the same value as the sender's
    // own window: timeout 3000 gives (3000 + 1000) * 2 = 8000 ms.
    uint64_t receiverTimeout = (s->message->timeout + 1000) * 2;
    // The results are or-ed together, so one test after the last append catches a failure in any
    // of the four.
    int r = Buffer_AddUInt8(&t->body, 1);
    r |= Buffer_AddUInt8(&t->body, (uint8_t)s->message->type);
    r |= Buffer_AddComValue(&t->body, &s->message->id);
    r |= Buffer_AddUInt32(&t->body, (uint32_t)receiverTimeout);
    if (r != 0) {
        wrintf("wComSegmentSender error! State: %s", wComSegmentSender_State_ToString(s->state));
        wComDevice_DestroyMessage(s->device, t);
        wComSegmentSender_Retry(s, wComSegmentSender_State_Request, now, 1000);
        return;
    }
    if (wComSegmentSender_Send(s, t, wComSegmentSender_RequestCallback, wComSegmentSender_State_Request, now) != 0)
        return;
    s->state = wComSegmentSender_State_Requesting;
    // The state is already set when the event goes out, so what a callback changes, such as
    // destroying the large message, is not overwritten afterwards.
    ComMessage_EventCallback(s->message, ComMessage_Event_REQUESTING, t, now);
}

// Queues the chunk that starts at the read position but does not move that position.
// wComSegmentSender_TransferCallback moves it by what the peer reports as written, so a chunk that
// got no answer is built again from the same bytes.
static void wComSegmentSender_Transfer(wComSegmentSender* s, uint64_t now)
{
    Buffer* body = &s->message->body;
    // The whole body has been acknowledged. The confirm is sent by the next work call.
    if (body->m_Unread == 0) {
        s->state = wComSegmentSender_State_Confirm;
        return;
    }
    // Addresses count from 1 because 0 is the request: the chunk at offset 0 has address 1, the
    // one at offset 200 has address 201.
    ComMessage* t = wComSegmentSender_NewMessage(s, -1, Buffer_GetReadAddress(body) + 1, 0);
    if (t == nullptr) {
        wComSegmentSender_Retry(s, wComSegmentSender_State_Transfer, now, 100);
        return;
    }
    // One byte of the room is taken by the leading marker. With a maximum of 201, a body of 450
    // bytes goes out as 200, 200 and 50, provided the peer writes each chunk in full.
    int max = wComTransport_GetMaxSize(s->device->transport, t) - 1;
    uint32_t n = body->m_Unread;
    if (max > 0 && n > (uint32_t)max)
        n = (uint32_t)max;
    if (max <= 0 || Buffer_AddUInt8(&t->body, 1) != 0 || Buffer_AddBuffer(&t->body, Buffer_GetReadPtr(body), n) != 0) {
        wrintf("wComSegmentSender error! State: %s", wComSegmentSender_State_ToString(s->state));
        wComDevice_DestroyMessage(s->device, t);
        wComSegmentSender_Retry(s, wComSegmentSender_State_Transfer, now, 1000);
        return;
    }
    if (wComSegmentSender_Send(s, t, wComSegmentSender_TransferCallback, wComSegmentSender_State_Transfer, now) != 0)
        return;
    s->state = wComSegmentSender_State_Transfering;
    ComMessage_EventCallback(s->message, ComMessage_Event_TRANSFERING, nullptr, now);
}

static void wComSegmentSender_Confirm(wComSegmentSender* s, uint64_t now)
{
    // Address 1 is also that of the first chunk. The size tells them apart: a chunk has 0, the
    // confirm has the full body size.
    ComMessage* t = wComSegmentSender_NewMessage(s, 1, 1, s->message->body.m_DataSize);
    if (t == nullptr) {
        wComSegmentSender_Retry(s, wComSegmentSender_State_Confirm, now, 100);
        return;
    }
    if (Buffer_AddUInt8(&t->body, 1) != 0) {
        wComDevice_DestroyMessage(s->device, t);
        wComSegmentSender_Retry(s, wComSegmentSender_State_Confirm, now, 1000);
        return;
    }
    if (wComSegmentSender_Send(s, t, wComSegmentSender_ConfirmCallback, wComSegmentSender_State_Confirm, now) != 0)
        return;
    s->state = wComSegmentSender_State_Confirming;
    ComMessage_EventCallback(s->message, ComMessage_Event_TRANSFERING, t, now);
}

// Lets go of the large message once no transfer message can call back.
static void wComSegmentSender_Release(wComSegmentSender* s, uint64_t now)
{
    // The queued transfer messages hold the sender as callback owner. The state stays Remove, so
    // the next work calls come back here until the count is 0.
    if (s->pending > 0)
        return;
    ComMessage* m = s->message;
    if (m != nullptr) {
        // From here on the message outlives its link to the sender, so its later REMOVED event
        // must not arrive at a sender the device may have freed.
        ComMessage_RemoveCallback(m, s);
        s->message = nullptr;
        if (m->type == ComMessage_Type_ServiceRequest || m->type == ComMessage_Type_Ack ||
            m->type == ComMessage_Type_Request) {
            // The answer is awaited within the message's own timeout; no
            // retry of the whole body, which no frame can carry.
            m->state = ComMessage_State_WAITING;
            m->nextRetry = 0;
        } else {
            m->state = ComMessage_State_REMOVE;
        }
    }
    (void)now;
    s->state = wComSegmentSender_State_Dispose;
}

// Makes at most one step for each call. The checks before the switch have a fixed rank: a lost
// message first, then the deadline, then a pending retry delay. The waiting states Requesting,
// Transfering and Confirming match no case, so only a callback, the deadline or the loss of the
// message gets them moving.
void wComSegmentSender_Work(wComSegmentSender* s, uint64_t now)
{
    if (s == nullptr || s->state == wComSegmentSender_State_Dispose)
        return;
    if (s->message == nullptr) {
        // With the message gone, Remove is the one state whose step copes with a null message. The
        // other cases below read it.
        if (s->state != wComSegmentSender_State_Remove)
            s->state = wComSegmentSender_State_Remove;
    } else if (s->deadline == 0) {
        s->deadline = now + wComSegmentSender_Window(s);
    } else if (now >= s->deadline) {
        // A sender already in Remove stays there. Going back to Timeout would raise the TIMEOUT
        // event again on each call while messages are still pending.
        if (s->state != wComSegmentSender_State_Remove)
            s->state = wComSegmentSender_State_Timeout;
    } else if (s->retryTime != 0 && now < s->retryTime) {
        return;
    }
    // The delay applies once. A step that fails again sets a new one.
    s->retryTime = 0;
    switch (s->state) {
    case wComSegmentSender_State_Remove: wComSegmentSender_Release(s, now); break;
    case wComSegmentSender_State_Initiated:
        s->deadline = now + wComSegmentSender_Window(s);
        s->state = wComSegmentSender_State_Request;
        ComMessage_EventCallback(s->message, ComMessage_Event_SEGMENTED, nullptr, now);
        break;
    case wComSegmentSender_State_Request: wComSegmentSender_Request(s, now); break;
    case wComSegmentSender_State_Transfer: wComSegmentSender_Transfer(s, now); break;
    case wComSegmentSender_State_Confirm: wComSegmentSender_Confirm(s, now); break;
    case wComSegmentSender_State_Done:
        // The answer's time-out counts from the end of the transfer, not
        // from when the large message was handed over.
        s->message->time = now;
        s->state = wComSegmentSender_State_Remove;
        ComMessage_EventCallback(s->message, ComMessage_Event_CONFIRMED, nullptr, now);
        break;
    case wComSegmentSender_State_Timeout:
        s->state = wComSegmentSender_State_Remove;
        ComMessage_EventCallback(s->message, ComMessage_Event_TIMEOUT, nullptr, now);
        break;
    case wComSegmentSender_State_Error:
        s->state = wComSegmentSender_State_Remove;
        ComMessage_EventCallback(s->message, ComMessage_Event_ERROR, nullptr, now);
        break;
    default: break;
    }
}

static wComSegmentSender* wComSegmentSender_Removed(void* owner, uint32_t event)
{
    // Common start of the three callbacks. It has to run before their state check, because the
    // REMOVED event of an answered message can arrive when the state has already moved on, and it
    // must still be counted.
    wComSegmentSender* s = (wComSegmentSender*)owner;
    if (event == ComMessage_Event_REMOVED && s->pending > 0)
        s->pending--;
    return s;
}

// Reads the answer as success, allow and, on a denial, reason. Bytes 0, 0 start the transfer.
// Bytes 0, 1, 2 are a denial with reason 2: the owners of the large message get an ERROR event and
// the request is repeated after 1000 ms. Unreadable or out-of-range answers are logged and
// repeated in the same way.
int wComSegmentSender_RequestCallback(void* owner, uint32_t event, ComMessage*, ComMessage* answer, uint64_t now)
{
    wComSegmentSender* s = wComSegmentSender_Removed(owner, event);
    // A late event of an earlier request must not disturb a transfer that has moved on.
    if (s->state != wComSegmentSender_State_Requesting)
        return 0;
    if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR) {
        wrintf(event == ComMessage_Event_TIMEOUT ? "wComSegmentSender_RequestCallback: ComMessage_Event_TIMEOUT"
                                                 : "wComSegmentSender_RequestCallback: ComMessage_Event_ERROR");
        wComSegmentSender_Retry(s, wComSegmentSender_State_Request, now, 1000);
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr)
        return 0;
    int8_t success = 0;
    uint8_t allow = 0, reason = 0;
    if (Buffer_ReadInt8(&answer->body, &success) != 0) {
        wrintf("wComSegment_RequestCallback: Buffer_Read success error!\r\n");
    } else if (success != 0) {
        wrintf("wComSegment_RequestCallback: success = %i\r\n", success);
    } else if (Buffer_ReadUInt8(&answer->body, &allow) != 0) {
        wrintf("wComSegment_RequestCallback: Buffer_Read allow error!\r\n");
    } else if (allow > 1) {
        wrintf("wComSegment_RequestCallback: allow = %u\r\n", allow);
    } else if (allow == 0) {
        s->allow = 0;
        // The message may have been freed while the request was out. Work then finds the null
        // pointer before it looks at this deadline.
        s->deadline = now + (s->message != nullptr ? wComSegmentSender_Window(s) : 0);
        s->state = wComSegmentSender_State_Transfer;
        return 1;
    } else if (Buffer_ReadUInt8(&answer->body, &reason) != 0) {
        wrintf("wComSegment_RequestCallback: Buffer_Read reason error!\r\n");
    } else if (reason > 3) {
        wrintf("wComSegment_RequestCallback: reason = %u\r\n", reason);
    } else {
        // A denial is not final. The deadline is left as it was, so the repeated requests end when
        // the current window does.
        s->allow = 1;
        if (s->message != nullptr)
            ComMessage_EventCallback(s->message, ComMessage_Event_ERROR, answer, now);
    }
    wComSegmentSender_Retry(s, wComSegmentSender_State_Request, now, 1000);
    return 0;
}

// The peer's count of written bytes decides where the next chunk starts. If 200 bytes were sent
// from offset 0 and the peer reports 150, the next chunk starts at offset 150 with address 151. A
// time-out repeats the chunk, while an answer that makes no sense ends the transfer through the
// Error state.
int wComSegmentSender_TransferCallback(void* owner, uint32_t event, ComMessage*, ComMessage* answer, uint64_t now)
{
    wComSegmentSender* s = wComSegmentSender_Removed(owner, event);
    if (s->state != wComSegmentSender_State_Transfering)
        return 0;
    if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR) {
        wrintf(event == ComMessage_Event_TIMEOUT ? "wComSegmentSender_TransferCallback: ComMessage_Event_TIMEOUT"
                                                 : "wComSegmentSender_TransferCallback: ComMessage_Event_ERROR");
        wComSegmentSender_Retry(s, wComSegmentSender_State_Transfer, now, 100);
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr)
        return 0;
    int8_t success = 0;
    uint32_t written = 0;
    if (Buffer_ReadInt8(&answer->body, &success) != 0) {
        wrintf("wComSegmentSender_TransferCallback: Buffer_Read success error!\r\n");
    } else if (success != 0) {
        wrintf("wComSegmentSender_TransferCallback: success = %i\r\n", success);
    } else if (Buffer_ReadUInt32(&answer->body, &written) != 0) {
        wrintf("wComSegmentSender_TransferCallback: Buffer_Read bytesWritten error!\r\n");
    } else if (written == 0) {
        // Zero progress counts as an error. Accepting it would renew the deadline and send the
        // same chunk without end.
        wrintf("wComSegmentSender_TransferCallback: bytesWritten = %u\r\n", written);
    } else if (s->message == nullptr) {
        wrintf("wComSegmentSender_TransferCallback: _Segment->m_Message == NULL!!\r\n");
    } else if (Buffer_ForwardRead(&s->message->body, written) != 0) {
        // More than this chunk claimed written: the peer is not following us.
        wrintf("wComSegmentSender_TransferCallback: bytesWritten = %u\r\n", written);
    } else {
        // The window is renewed with each acknowledged chunk, so a long body may take longer than
        // one window as long as it keeps moving.
        s->deadline = now + wComSegmentSender_Window(s);
        s->state = wComSegmentSender_State_Transfer;
        return 1;
    }
    wComSegmentSender_Retry(s, wComSegmentSender_State_Error, now, 100);
    return 0;
}

// Has three ways on: no answer or an unreadable one repeats the confirm after 100 ms, a nonzero
// status starts over with the request and the whole body, and status 0 finishes the transfer.
int wComSegmentSender_ConfirmCallback(void* owner, uint32_t event, ComMessage*, ComMessage* answer, uint64_t now)
{
    wComSegmentSender* s = wComSegmentSender_Removed(owner, event);
    if (s->state != wComSegmentSender_State_Confirming)
        return 0;
    if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR) {
        wrintf("wComSegmentSender_ConfirmCallback: ComMessage_Event_TIMEOUT");
        wComSegmentSender_Retry(s, wComSegmentSender_State_Confirm, now, 100);
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr)
        return 0;
    int8_t success = 0;
    if (Buffer_ReadInt8(&answer->body, &success) != 0) {
        wrintf("wComSegmentSender_ConfirmCallback: Buffer_Read success error!\r\n");
        wComSegmentSender_Retry(s, wComSegmentSender_State_Confirm, now, 100);
        return 0;
    }
    if (success != 0) {
        wrintf("wComSegmentSender_ConfirmCallback: success = %i\r\n", success);
        wComSegmentSender_Retry(s, wComSegmentSender_State_Request, now, 100);
        return 1;
    }
    s->state = wComSegmentSender_State_Done;
    return 1;
}

void wComSegmentSender_RemoveCallbacks(wComSegmentSender* s, void* owner)
{
    // The sender's own callback is spared, since through it the sender learns that the large
    // message is gone.
    if (s != nullptr && s->message != nullptr && owner != s)
        ComMessage_RemoveCallback(s->message, owner);
}

void wComSegmentSender_Dispose(wComSegmentSender* s)
{
    // Only marks the sender. Work does nothing more in this state, and the memory is freed
    // separately by wComSegmentSender_DisposePtr.
    if (s != nullptr)
        s->state = wComSegmentSender_State_Dispose;
}

void wComSegmentSender_DisposePtr(wComSegmentSender** s)
{
    if (s == nullptr || *s == nullptr)
        return;
    // Without this the large message would later call back into freed memory.
    if ((*s)->message != nullptr)
        ComMessage_RemoveCallback((*s)->message, *s);
    WAllocator_Free(*s);
    *s = nullptr;
}
