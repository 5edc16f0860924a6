/*
 * Queues outgoing messages for one link, matches incoming answers to them, and shares the link
 * among a list of devices. A message is created into the queue as INIT, becomes ENQUEUED when
 * sent, is copied out by wComTransport_NextMessage and then either waits or is marked REMOVE.
 * wComTransport_MessageReceived settles answers against that queue and offers other messages to
 * the fitting devices, then to the layer above. wComTransport_Work must run regularly: it drives
 * expiry, retries and device removal, and raises the last event of each removed message. Callbacks
 * may destroy messages at any moment because destroying only changes the state; the memory goes in
 * the sweep that follows the queue walk.
 */
#include "wcom/wComTransport.h"

#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/wComDevice.h"

#include <cstdio>
#include <cstring>

// Set on a message whose REMOVED event has been reported; the sweep at the
// end of the work step frees it. No callback sees the state: REMOVED is a
// message's last event.
static constexpr uint32_t WCOMTRANSPORT_STATE_FREE = 0x100;

// Decides whether a message stays queued after its first send even without retries, and whether
// its expiry counts as a TIMEOUT. The types listed are exactly those for which
// wComTransport_AnswerType gives something other than NONE; keep the two in step.
int wComTransport_WaitsForAnswer(uint32_t type)
{
    switch (type) {
    case ComMessage_Type_ServiceRequest:
    case ComMessage_Type_ServiceResponse:
    case ComMessage_Type_Ack:
    case ComMessage_Type_Request:
    case ComMessage_Type_Response:
    case ComMessage_Type_SegmentRequest:
    case ComMessage_Type_SegmentResponse: return 1;
    default: return 0;
    }
}

// The type that answers a message of this type; NONE for none.
static uint32_t wComTransport_AnswerType(uint32_t type)
{
    // Answers chain: a Request is answered by a Response, which is itself answered by a
    // ConfirmResponse. Confirmations fall to NONE, which ends the exchange.
    switch (type) {
    case ComMessage_Type_ServiceRequest: return ComMessage_Type_ServiceResponse;
    case ComMessage_Type_ServiceResponse: return ComMessage_Type_ConfirmServiceResponse;
    case ComMessage_Type_Ack: return ComMessage_Type_ConfirmAck;
    case ComMessage_Type_Request: return ComMessage_Type_Response;
    case ComMessage_Type_Response: return ComMessage_Type_ConfirmResponse;
    case ComMessage_Type_SegmentRequest: return ComMessage_Type_SegmentResponse;
    case ComMessage_Type_SegmentResponse: return ComMessage_Type_ConfirmSegmentResponse;
    default: return ComMessage_Type_NONE;
    }
}

// A confirmation is the last step of an exchange: it closes the queued message it matches and is
// not itself confirmed.
static int wComTransport_IsConfirmation(uint32_t type)
{
    return type == ComMessage_Type_ConfirmServiceResponse || type == ComMessage_Type_ConfirmAck ||
           type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_ConfirmSegmentResponse;
}

// These types are settled against the queue and do not reach the devices. An Ack is missing on
// purpose of the flow: it opens an exchange, so it goes to the devices like a request.
static int wComTransport_IsAnswer(uint32_t type)
{
    return type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_ConfirmServiceResponse ||
           type == ComMessage_Type_ConfirmAck || type == ComMessage_Type_Response ||
           type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_SegmentResponse ||
           type == ComMessage_Type_ConfirmSegmentResponse;
}

// The types must agree before the values are compared, so a number and a string never match,
// whatever ComValue_Compare makes of them.
static int wComTransport_Equal(const ComValue* a, const ComValue* b)
{
    return a->type == b->type && ComValue_Compare(a, b) == 0;
}

// Clears everything, including the funcIn and funcOut callbacks, so those have to be set after
// this call.
int wComTransport_Initialize(wComTransport* transport)
{
    memset(transport, 0, sizeof *transport);
    LinkedList_Initialize(&transport->queue);
    LinkedList_Initialize(&transport->devices);
    transport->queueLimit = WCOMTRANSPORT_QUEUE_LIMIT;
    // The counter must hold a 16-bit value from the start, since wComTransport_GetNextSegmentID
    // reads it as one. It is advanced before use, so the first segment id handed out is 1.
    ComValue_SetUInt16(&transport->segmentId, 0);
    wrintf("wComTransport_Initialize: %p\r\n", (void*)transport);
    return 0;
}

// Gives -1 without an out pointer or memory and -2 when initialization fails; *out is written on
// success only.
int wComTransport_InitializePtr(wComTransport** out)
{
    if (out == nullptr)
        return -1;
    wComTransport* t = (wComTransport*)WAllocator_Alloc(sizeof(wComTransport));
    if (t == nullptr)
        return -1;
    if (wComTransport_Initialize(t) != 0) {
        WAllocator_Free(t);
        return -2;
    }
    *out = t;
    return 0;
}

void wComTransport_Dispose(wComTransport* transport)
{
    if (transport == nullptr)
        return;
    wrintf("wComTransport_Dispose: %p\r\n", (void*)transport);
    // Each item leaves its list before it is disposed, so the list does not hold a pointer to a
    // freed item. The devices go while the message queue still exists.
    while (transport->devices.count > 0) {
        wComDevice* d = (wComDevice*)LinkedList_RemoveFirst(&transport->devices);
        wComDevice_DisposePtr(&d);
    }
    while (transport->queue.count > 0) {
        ComMessage* m = (ComMessage*)LinkedList_RemoveFirst(&transport->queue);
        ComMessage_DisposePtr(&m);
    }
    LinkedList_Dispose(&transport->devices);
    LinkedList_Dispose(&transport->queue);
    transport->cursor = nullptr;
    transport->cursorSet = 0;
}

void wComTransport_DisposePtr(wComTransport** transport)
{
    if (transport == nullptr || *transport == nullptr)
        return;
    wComTransport_Dispose(*transport);
    WAllocator_Free(*transport);
    *transport = nullptr;
}

// The link below knows its own limit; without a callback 500 bytes are assumed, the same size as
// the scratch body in wComTransport_NextMessage.
int wComTransport_GetMaxSize(wComTransport* transport, ComMessage* message)
{
    if (transport != nullptr && transport->funcIn.getMaxSize != nullptr)
        return transport->funcIn.getMaxSize(transport->funcIn.context, message);
    return 500;
}

// Adapter with an untyped context, for use as a callback; the context must be a wComTransport.
int wComTransport_GetMaxSizeFn(void* transport, ComMessage* message)
{
    return wComTransport_GetMaxSize((wComTransport*)transport, message);
}

// Ids start at 0 and wrap, 65535 being followed by 0. Nothing checks that an id is free, so
// matching an answer relies on addresses and type as well.
uint16_t wComTransport_GetNextMessageID(wComTransport* transport)
{
    return transport->nextId++;
}

// Advances the counter even when out is null. The cast wraps it: after 65535 comes 0.
void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out)
{
    ComValue_SetUInt16(&transport->segmentId, (uint16_t)(transport->segmentId.data.ui16 + 1));
    if (out != nullptr)
        *out = transport->segmentId;
}

// A full queue: everything waiting to go out or for an answer is given up.
// Messages still with their owner (INIT: created, not sent; SEGMENTED: a
// segment sender's) stay, or the next work step would free them under it.
static void wComTransport_QueueFull(wComTransport* transport)
{
    wrintf("Transport queue is full!");
    // Nothing is freed or unlinked here, messages are only marked. The queue therefore stays full
    // until the next work step has swept them.
    for (LinkedListNode* n = transport->queue.head; n != nullptr; n = n->next) {
        ComMessage* m = (ComMessage*)n->item;
        char function[160], channel[160];
        // Copying the first two texts keeps them independent of the ComValue_ToString calls that
        // follow.
        snprintf(function, sizeof function, "%s", ComValue_ToString(&m->function));
        snprintf(channel, sizeof channel, "%s", ComValue_ToString(&m->channel));
        wrintf("function: %s, channel: %s, method: %s\r\n", function, channel, ComValue_ToString(&m->method));
        if (m->state == ComMessage_State_ENQUEUED || m->state == ComMessage_State_WAITING)
            m->state = ComMessage_State_REMOVE;
    }
}

// Shared by all creators: 0 created, 1 queue full, -1 no out pointer or no message, and the value
// of refused when the message cannot be listed. On success the queue owns the message and the
// caller merely borrows it.
static int wComTransport_NewMessage(wComTransport* transport, uint32_t type, int32_t bodySize, ComMessage** out,
                                    int refused)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    // The count includes messages already marked for removal. Checking before allocating means a
    // full queue costs no memory.
    if (transport->queue.count >= (int32_t)transport->queueLimit) {
        wComTransport_QueueFull(transport);
        return 1;
    }
    ComMessage* m = nullptr;
    if (ComMessage_InitializePtr(type, bodySize, &m) != 0)
        return -1;
    m->state = ComMessage_State_INIT;
    ComValue_SetUInt16(&m->id, wComTransport_GetNextMessageID(transport));
    if (LinkedList_AddLast(&transport->queue, m) != 0) {
        wrintf(refused == -2 ? "FAILED 1!\r\n" : "FAILED 2!\r\n");
        ComMessage_DisposePtr(&m);
        return refused;
    }
    *out = m;
    return 0;
}

// The caller must send the message or destroy it: the work step passes over INIT messages, so an
// abandoned one neither expires nor gets freed and keeps its place in the queue.
int wComTransport_CreateMessage(wComTransport* transport, uint32_t type, int32_t bodySize, ComMessage** out)
{
    return wComTransport_NewMessage(transport, type, bodySize, out, -2);
}

int wComTransport_CopyMessage(wComTransport* transport, ComMessage* message, ComMessage** out)
{
    int32_t size = (int32_t)message->body.m_DataSize;
    ComMessage* copy = nullptr;
    int r = wComTransport_NewMessage(transport, message->type, size, &copy, -2);
    if (r == 1)
        return 1;
    if (r != 0)
        return -1;
    // The half-made copy is unlinked and freed at once rather than marked, because no caller has
    // its pointer yet and no event needs reporting.
    if (ComMessage_Copy(copy, message) != 0) {
        LinkedList_Remove(&transport->queue, copy);
        ComMessage_DisposePtr(&copy);
        return -1;
    }
    // Set again after the copy, so that the new message starts out unsent whatever state came with
    // the source.
    copy->state = ComMessage_State_INIT;
    *out = copy;
    return 0;
}

int wComTransport_CreateReponseMessage(wComTransport* transport, int32_t bodySize, ComMessage* request,
                                       ComMessage** out)
{
    if (request == nullptr || out == nullptr)
        return -2;
    uint32_t type;
    // Only the three request types can be answered this way; anything else gives -2. An Ack gets
    // its ConfirmAck from wComTransport_Confirm instead.
    switch (request->type) {
    case ComMessage_Type_ServiceRequest: type = ComMessage_Type_ServiceResponse; break;
    case ComMessage_Type_Request: type = ComMessage_Type_Response; break;
    case ComMessage_Type_SegmentRequest: type = ComMessage_Type_SegmentResponse; break;
    default: return -2;
    }
    ComMessage* a = nullptr;
    int r = wComTransport_NewMessage(transport, type, bodySize, &a, -3);
    if (r != 0)
        return r;
    // The requester finds its queued message by these values, so they are returned unchanged while
    // the addresses are swapped: a request from A to B yields an answer from B to A.
    a->id = request->id;
    a->sequence = request->sequence;
    a->network = request->network;
    a->function = request->function;
    a->channel = request->channel;
    a->method = request->method;
    a->segment = request->segment;
    a->src = request->dst;
    a->dst = request->src;
    *out = a;
    return 0;
}

int wComTransport_SendMessageAt(wComTransport* transport, ComMessage* m, uint64_t timeout, int32_t tries, uint64_t now)
{
    (void)transport;
    // Only an INIT message is accepted, so sending the same message twice gives 1 the second time
    // and leaves its timing alone.
    if (m == nullptr || m->state != ComMessage_State_INIT)
        return 1;
    m->time = now;
    m->timeout = timeout < WCOMTRANSPORT_MIN_TIMEOUT ? WCOMTRANSPORT_MIN_TIMEOUT : timeout;
    // One try or fewer is stored as 0, meaning no repeats; tries therefore holds either 0 or at
    // least 2.
    m->tries = tries < 2 ? 0 : tries;
    m->retry = 0;
    // Retries divide the timeout evenly, counted from queueing. With a timeout of 3000 and 3 tries
    // the message goes out at about 0, 1000 and 2000 ms, and at 3000 it expires before a further
    // retry is considered.
    m->nextRetry = m->tries > 1 ? now + m->timeout / (uint64_t)m->tries : 0;
    m->state = ComMessage_State_ENQUEUED;
    return 0;
}

int wComTransport_SendMessage(wComTransport* transport, ComMessage* message, uint64_t timeout, int32_t tries)
{
    // The deadline is taken from the monotonic clock, so the now passed to wComTransport_Work and
    // wComTransport_NextMessage has to come from the same clock.
    return wComTransport_SendMessageAt(transport, message, timeout, tries, SystemMonotonicMS(nullptr));
}

// Only marks the message; the next work step raises REMOVED and then frees it. This makes it
// usable inside callbacks. A message whose REMOVED event is already out is left alone, or the
// event would be raised twice.
void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message)
{
    (void)transport;
    if (message != nullptr && message->state != WCOMTRANSPORT_STATE_FREE)
        message->state = ComMessage_State_REMOVE;
}

// To be called before an owner goes away, since queued messages may still carry callbacks that
// refer to it.
void wComTransport_RemoveCallbacks(wComTransport* transport, void* owner)
{
    for (LinkedListNode* n = transport->queue.head; n != nullptr; n = n->next)
        ComMessage_RemoveCallback((ComMessage*)n->item, owner);
}

// Finds the first queued message that this answer settles: 0 and the message, or 1 when there is
// none.
int wComTransport_GetRequestMessage(wComTransport* transport, ComMessage* answer, ComMessage** out)
{
    for (LinkedListNode* n = transport->queue.head; n != nullptr; n = n->next) {
        ComMessage* q = (ComMessage*)n->item;
        if (q->state == WCOMTRANSPORT_STATE_FREE)
            continue;
        // Addresses are mirrored: the answer must be addressed to whoever sent the queued message.
        if (!wComTransport_Equal(&q->src, &answer->dst))
            continue;
        // The test for NONE matters because a queued message without an answer type also maps to
        // NONE and would otherwise match.
        if (wComTransport_AnswerType(q->type) != answer->type || answer->type == ComMessage_Type_NONE)
            continue;
        // Segment exchanges must also agree on the segment id, and an absent id on either side
        // counts as no match.
        if ((q->type == ComMessage_Type_SegmentRequest || q->type == ComMessage_Type_SegmentResponse) &&
            (q->segment.id.type == ComValue_Type_NONE || answer->segment.id.type == ComValue_Type_NONE ||
             !wComTransport_Equal(&q->segment.id, &answer->segment.id)))
            continue;
        if (!wComTransport_Equal(&q->id, &answer->id))
            continue;
        // A request sent without a destination accepts its answer from any source.
        if (q->dst.type != ComValue_Type_NONE && !wComTransport_Equal(&q->dst, &answer->src))
            continue;
        if (out != nullptr)
            *out = q;
        return 0;
    }
    return 1;
}

// The deadline itself counts as expired: time 1000 with timeout 500 is expired at 1500.
static int wComTransport_Expired(const ComMessage* m, uint64_t now)
{
    return now >= m->time + m->timeout;
}

// Compares pointers without following the one passed in, so it may be asked about a device that no
// longer exists.
static LinkedListNode* wComTransport_DeviceNode(wComTransport* transport, wComDevice* device)
{
    for (LinkedListNode* n = transport->devices.head; n != nullptr; n = n->next)
        if (n->item == device)
            return n;
    return nullptr;
}

// Fills message and gives 1, or gives 0. Queued messages come first. A 0 can also just mark the
// end of a turn in the rotation below, so it does not prove that the devices have nothing to send.
int wComTransport_NextMessage(wComTransport* transport, ComMessage* message, uint64_t now)
{
    if (transport == nullptr || message == nullptr)
        return 0;
    for (LinkedListNode* n = transport->queue.head; n != nullptr; n = n->next) {
        ComMessage* m = (ComMessage*)n->item;
        // Expired messages are passed over here and left to the work step, which reports them.
        if (m->state != ComMessage_State_ENQUEUED || wComTransport_Expired(m, now))
            continue;
        if (ComMessage_Copy(message, m) != 0) {
            // It can never fit this link: reported and dropped.
            m->state = ComMessage_State_ERROR;
            continue;
        }
        message->timeout = m->timeout;
        // Without retries or an expected answer, one send finishes the message. Otherwise it
        // waits, either for the answer or for its next retry.
        m->state = (m->tries > 0 || wComTransport_WaitsForAnswer(m->type)) ? ComMessage_State_WAITING
                                                                             : ComMessage_State_REMOVE;
        // The new state is set before the callback runs, so a change the callback makes, such as
        // destroying the message, stands.
        ComMessage_EventCallback(m, m->retry > 0 ? ComMessage_Event_RESENT : ComMessage_Event_SENT, nullptr, now);
        return 1;
    }
    // Nothing due: the layer above and the devices in rotation.
    ComMessage local;
    uint8_t scratch[500];
    // With devices A and B: the layer above is asked until it has nothing, which gives 0 and
    // points the cursor at A. The next call asks A; if A sends, the call after that starts at B.
    // Once B is done too, the cursor is empty, the round ends with 0 and the layer above is next.
    for (;;) {
        ComMessage_Clear(&local);
        // The body lives on this stack frame, so a produced message must be copied out before
        // returning. It is reset on each turn so that nothing from the previous device is left in
        // it.
        Buffer_Set(&local.body, scratch, sizeof scratch);
        if (!transport->cursorSet) {
            if (transport->funcOut.next != nullptr && transport->funcOut.next(transport->funcOut.context, &local, now) == 1)
                return ComMessage_Copy(message, &local) == 0 ? 1 : 0;
            transport->cursorSet = 1;
            transport->cursor = (wComDevice*)LinkedList_GetFirst(&transport->devices);
            return 0;
        }
        // The cursor is looked up afresh because the device list may have changed since the last
        // call; if its device is gone, the round ends.
        LinkedListNode* node = transport->cursor != nullptr ? wComTransport_DeviceNode(transport, transport->cursor) : nullptr;
        if (node == nullptr) {
            transport->cursorSet = 0;
            transport->cursor = nullptr;
            return 0;
        }
        wComDevice* d = (wComDevice*)node->item;
        // Advanced before the device is asked, so the next call begins with its successor and one
        // busy device cannot keep the others from their turn.
        transport->cursor = node->next != nullptr ? (wComDevice*)node->next->item : nullptr;
        if (!d->removal && wComDevice_NextMessage(d, &local, now) == 1)
            return ComMessage_Copy(message, &local) == 0 ? 1 : 0;
    }
}

int wComTransport_NextMessageFn(void* transport, ComMessage* message, uint64_t now)
{
    return wComTransport_NextMessage((wComTransport*)transport, message, now);
}

// A confirmation or ConfirmAck for a received message, sent once.
static int wComTransport_Confirm(wComTransport* transport, ComMessage* received, uint32_t type, int32_t tries,
                                 uint64_t now, int withMethod)
{
    ComMessage* c = nullptr;
    if (wComTransport_CreateMessage(transport, type, 0, &c) != 0 || c == nullptr)
        return -1;
    c->proto = received->proto;
    c->id = received->id;
    c->sequence = received->sequence;
    c->network = received->network;
    c->function = received->function;
    // The peer rejects a segment answer without a segment id, so confirmations of responses carry
    // the segment along; a ConfirmAck does not need it.
    c->channel = received->channel;
    if (withMethod)
        c->segment = received->segment;
    c->dst = received->src;
    c->src = received->dst;
    // Both callers' tries, 0 and 1, are stored as 0, and confirmation types await no answer, so
    // the message is removed after its first send.
    if (wComTransport_SendMessageAt(transport, c, 1000, tries, now) != 0)
        wComTransport_DestroyMessage(transport, c);
    return 0;
}

// Decides whether a device should see a message. A network of NONE on either side fits any
// network.
static int wComTransport_Fits(const wComDevice* d, const ComMessage* m)
{
    if (d->network.type != ComValue_Type_NONE && m->network.type != ComValue_Type_NONE &&
        !wComTransport_Equal(&d->network, &m->network))
        return 0;
    // A device does not receive messages that carry its own address as source.
    if (d->address.type != ComValue_Type_NONE && wComTransport_Equal(&d->address, &m->src))
        return 0;
    // A message without a destination is for everyone. A device without an address therefore gets
    // only such messages.
    if (m->dst.type != ComValue_Type_NONE && !wComTransport_Equal(&m->dst, &d->address))
        return 0;
    return 1;
}

// Recognises the time broadcast, which has neither network nor addresses. The method's type is
// checked before its text is read as a string.
static int wComTransport_IsUTC(const ComMessage* m)
{
    return m->type == ComMessage_Type_Service && m->network.type == ComValue_Type_NONE &&
           m->src.type == ComValue_Type_NONE && m->dst.type == ComValue_Type_NONE &&
           m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, "UTC") == 0;
}

// Gives 1 when handled, 0 for an answer that no live queued message expects, and -3 when nobody
// took the message or an Ack could not be confirmed.
int wComTransport_MessageReceived(wComTransport* transport, ComMessage* m, uint64_t now)
{
    if (transport == nullptr || m == nullptr)
        return -3;
    if (wComTransport_IsAnswer(m->type)) {
        ComMessage* request = nullptr;
        // A late or repeated answer ends here, because its request has left the queue or is marked
        // for removal; it is neither reported nor confirmed.
        if (wComTransport_GetRequestMessage(transport, m, &request) != 0 || request->state == ComMessage_State_REMOVE)
            return 0;
        int confirmation = wComTransport_IsConfirmation(m->type);
        int result = ComMessage_EventCallback(request, confirmation ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE,
                                              m, now);
        // The callback may have destroyed the request; it is still listed
        // (only the work step's sweep frees), so the checks below are safe.
        if (confirmation) {
            // A SEGMENTED message belongs to its segment sender, so a confirmation does not end it
            // here.
            if (request->state != ComMessage_State_SEGMENTED && request->state != WCOMTRANSPORT_STATE_FREE)
                request->state = ComMessage_State_REMOVE;
            return 1;
        }
        // Tells the peer that its response arrived, so it can stop waiting; a Response is met with
        // a ConfirmResponse. This happens even if the callback has just destroyed the request.
        if (m->proto == ComMessage_ProtoType_WCOM)
            wComTransport_Confirm(transport, m, wComTransport_AnswerType(m->type), 0, now, 1);
        if (request->state == WCOMTRANSPORT_STATE_FREE)
            return 1;
        // A request without a destination may be answered by several units, so it keeps waiting
        // until a callback returns 1 or it expires. With a destination the first answer normally
        // ends it, unless the callback returns 2 or 3.
        if (request->dst.type == ComValue_Type_NONE) {
            if (result == 1)
                request->state = ComMessage_State_REMOVE;
        } else if (result == 2) {
            // unchanged
        } else if (result == 3) {
            // Result 3 means the real answer is still to come: the request goes on waiting without
            // being resent, its deadline not extended here.
            if (request->state != ComMessage_State_SEGMENTED) {
                request->state = ComMessage_State_WAITING;
                request->nextRetry = 0;
            }
        } else if (request->state != ComMessage_State_SEGMENTED) {
            request->state = ComMessage_State_REMOVE;
        }
        return 1;
    }
    // Every reader moves the read position, so it is remembered here and restored after each one;
    // otherwise the second device would start where the first stopped.
    uint8_t* start = Buffer_GetReadPtr(&m->body);
    if (wComTransport_IsUTC(m)) {
        uint8_t form = 0;
        double t = 0;
        // Only form 1 followed by a double updates the time; anything else leaves the previous
        // value.
        if (Buffer_ReadUInt8(&m->body, &form) == 0 && form == 1 && Buffer_ReadDouble(&m->body, &t) == 0) {
            transport->utcTime = t;
            wrintf("wComTransport_MessageReceived: Updated UTC from server to %f\r\n", t);
        }
        // The time message still goes to the devices, which need its body from the start.
        Buffer_SetReadPtr(&m->body, start);
    }
    int handled = 0;
    // Devices listed now; one created by a callback waits for the next message.
    LinkedListNode* last = transport->devices.tail != nullptr ? transport->devices.tail : transport->devices.head;
    for (LinkedListNode* n = transport->devices.head; n != nullptr;) {
        LinkedListNode* next = n->next;
        wComDevice* d = (wComDevice*)n->item;
        // All fitting devices get the message; one handling it does not stop the others.
        if (!d->removal && wComTransport_Fits(d, m)) {
            if (wComDevice_MessageReceived(d, m, now) == 1)
                handled = 1;
            int r = Buffer_SetReadPtr(&m->body, start);
            if (r != 0 && m->body.m_Data != nullptr) {
                wrintf("TR. Buffer_SetReadPtr: %i\r\n", r);
                ComMessage_Print("1. Bridge_MessageReceived", m);
            }
        }
        if (n == last)
            break;
        n = next;
    }
    // The layer above is a fallback, asked only when no device handled the message.
    if (!handled && transport->funcOut.received != nullptr &&
        transport->funcOut.received(transport->funcOut.context, m, now) == 1)
        handled = 1;
    if (!handled)
        return -3;
    // Confirmed only after somebody handled it, so the sender of an unhandled Ack gets no
    // confirmation and runs into its timeout.
    if (m->type == ComMessage_Type_Ack && wComTransport_Confirm(transport, m, ComMessage_Type_ConfirmAck, 1, now, 0) != 0)
        return -3;
    return 1;
}

int wComTransport_MessageReceivedFn(void* transport, ComMessage* message, uint64_t now)
{
    return wComTransport_MessageReceived((wComTransport*)transport, message, now);
}

static void wComTransport_Sweep(wComTransport* transport)
{
    // Runs after the queue walk in the work step has ended, so the walk cannot step onto a freed
    // node.
    for (LinkedListNode* n = transport->queue.head; n != nullptr;) {
        LinkedListNode* next = n->next;
        ComMessage* m = (ComMessage*)n->item;
        if (m->state == WCOMTRANSPORT_STATE_FREE) {
            LinkedList_Remove(&transport->queue, m);
            ComMessage_DisposePtr(&m);
        }
        n = next;
    }
}

void wComTransport_Work(wComTransport* transport, uint64_t now)
{
    if (transport == nullptr)
        return;
    // Messages listed now; those a callback adds, or a retry moves to the
    // end, wait for the next pass.
    LinkedListNode* last = transport->queue.tail != nullptr ? transport->queue.tail : transport->queue.head;
    for (LinkedListNode* n = transport->queue.head; n != nullptr;) {
        LinkedListNode* next = n->next;
        ComMessage* m = (ComMessage*)n->item;
        int isLast = n == last;
        switch (m->state) {
        case ComMessage_State_INIT:
        case ComMessage_State_SEGMENTED:
        case WCOMTRANSPORT_STATE_FREE: break;
        case ComMessage_State_REMOVE:
            ComMessage_EventCallback(m, ComMessage_Event_REMOVED, nullptr, now);
            // Set after the callback, overriding any state it may have chosen, so REMOVED is
            // reported just once.
            m->state = WCOMTRANSPORT_STATE_FREE;
            break;
        case ComMessage_State_ERROR:
            ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, now);
            // An ERROR message is marked now and reports REMOVED on a later step, unless the
            // callback gave it another state.
            if (m->state == ComMessage_State_ERROR)
                m->state = ComMessage_State_REMOVE;
            break;
        default:
            if (wComTransport_Expired(m, now)) {
                // For a plain message with 3 tries, expiry after both resends (retry 2, 2 + 1 < 3
                // is false) is DONE, while expiry with retry 1 is TIMEOUT. With no tries it would
                // have been removed on sending, so expiry here means it was not sent.
                int timeout = wComTransport_WaitsForAnswer(m->type) || m->tries == 0 || m->retry + 1 < m->tries;
                // Set before the callback, so that a state chosen by the callback is kept.
                m->state = ComMessage_State_REMOVE;
                ComMessage_EventCallback(m, timeout ? ComMessage_Event_TIMEOUT : ComMessage_Event_DONE, nullptr, now);
            } else if (m->state == ComMessage_State_WAITING && m->nextRetry != 0 && now >= m->nextRetry) {
                m->retry++;
                if (m->retry < m->tries) {
                    m->nextRetry = now + m->timeout / (uint64_t)m->tries;
                    m->state = ComMessage_State_ENQUEUED;
                    // A retry queues up behind the other messages, so repeats do not hold back
                    // those still waiting for their first send.
                    LinkedList_MoveToEnd(&transport->queue, m);
                } else {
                    // Sent as often as it may: it waits for its expiry,
                    // which reports TIMEOUT or DONE like any message's.
                    m->nextRetry = 0;
                }
            }
            break;
        }
        // A node moved to the end was replaced: the walk goes on from the one held.
        if (isLast)
            break;
        n = next;
    }
    wComTransport_Sweep(transport);

    // Devices: the first one marked disposed is cleaned up, once per step.
    for (LinkedListNode* n = transport->devices.head; n != nullptr;) {
        LinkedListNode* next = n->next;
        wComDevice* d = (wComDevice*)n->item;
        if (!d->removal)
            wComDevice_Work(d, now);
        // Checked again because the device's own work may have marked it. The devices after a
        // removed one get their work on the next step.
        if (d->removal) {
            // The cursor must move on before the device is freed, so the send rotation continues
            // with its successor.
            if (transport->cursor == d)
                transport->cursor = next != nullptr ? (wComDevice*)next->item : nullptr;
            LinkedList_Remove(&transport->devices, d);
            wComDevice_DisposePtr(&d);
            break;
        }
        n = next;
    }
}

// The transport's list owns the new device; out may be null. Existing devices with the same
// address and network are not looked for, and wComTransport_GetDevice finds the first one listed.
int wComTransport_CreateDevice(wComTransport* transport, const ComValue* address, const ComValue* network,
                               wComDevice** out)
{
    wComDevice* d = nullptr;
    if (wComDevice_InitializePtr(transport, address, network, &d) != 0)
        return -1;
    if (LinkedList_AddLast(&transport->devices, d) != 0) {
        wComDevice_DisposePtr(&d);
        return -2;
    }
    wrintf("wComTransport_CreateDevice: %p > %p\r\n", (void*)transport, (void*)d);
    if (out != nullptr)
        *out = d;
    return 0;
}

// Needs an exact match on both values: unlike in wComTransport_Fits, a NONE does not stand for any
// network here.
int wComTransport_GetDevice(wComTransport* transport, const ComValue* address, const ComValue* network,
                            wComDevice** out)
{
    for (LinkedListNode* n = transport->devices.head; n != nullptr; n = n->next) {
        wComDevice* d = (wComDevice*)n->item;
        if (wComTransport_Equal(&d->address, address) && wComTransport_Equal(&d->network, network)) {
            if (out != nullptr)
                *out = d;
            return 0;
        }
    }
    return 1;
}

void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device)
{
    if (device == nullptr || *device == nullptr)
        return;
    wrintf("wComTransport_RemoveDevice: %p > %p\r\n", (void*)transport, (void*)*device);
    // The device is not unlinked here. The work step unlinks and frees it once its removal flag is
    // set, so a walk over the devices that is under way keeps its nodes.
    wComDevice_Dispose(*device);
    *device = nullptr;
}
