#include "wcom/wComSegmentReceiver.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/wComDevice.h"
#include "wcom/wComTransport.h"

#include <cstring>

static constexpr const char* WCOMSEGMENTRECEIVER_STATE_PRI[wComSegmentReceiver_State_COUNT] = {
    "Initiated", "Requested", "Receiving", "Done", "Timeout", "Error", "Remove", "Dispose",
};

const char* wComSegmentReceiver_State_ToString(uint32_t state)
{
    return state < wComSegmentReceiver_State_COUNT ? WCOMSEGMENTRECEIVER_STATE_PRI[state] : "UNKNOWN";
}

static int wComSegmentReceiver_IsRequest(const ComMessage* m)
{
    return m->segment.address == 0 && m->segment.size > 0;
}

int wComSegmentReceiver_Initialize(wComSegmentReceiver* r, wComDevice* device, const ComMessage* request)
{
    memset(r, 0, sizeof *r);
    if (request == nullptr || !wComSegmentReceiver_IsRequest(request))
        return -1;
    r->device = device;
    r->segmentId = request->segment.id;
    r->src = request->src;
    r->timeout = WCOMSEGMENTRECEIVER_FIRST_TIMEOUT;
    r->state = wComSegmentReceiver_State_Initiated;
    return 0;
}

int wComSegmentReceiver_InitializePtr(wComDevice* device, const ComMessage* request, wComSegmentReceiver** out)
{
    if (out == nullptr)
        return -2;
    wComSegmentReceiver* r = (wComSegmentReceiver*)WAllocator_Alloc(sizeof(wComSegmentReceiver));
    if (r == nullptr)
        return -1;
    if (wComSegmentReceiver_Initialize(r, device, request) != 0) {
        WAllocator_Free(r);
        return -2;
    }
    *out = r;
    return 0;
}

static void wComSegmentReceiver_SetState(wComSegmentReceiver* r, uint32_t state)
{
    r->previousState = r->state;
    r->state = state;
}

// The queued request a rebuilt Response answers, found afresh: the
// requester may have destroyed it since the last chunk.
static ComMessage* wComSegmentReceiver_Matched(wComSegmentReceiver* r)
{
    if (!r->matched || r->message == nullptr || r->device == nullptr || r->device->transport == nullptr)
        return nullptr;
    ComMessage* q = nullptr;
    if (wComTransport_GetRequestMessage(r->device->transport, r->message, &q) != 0 || q == nullptr ||
        q->state == ComMessage_State_REMOVE)
        return nullptr;
    return q;
}

static void wComSegmentReceiver_KeepMatchedAlive(wComSegmentReceiver* r, uint64_t now)
{
    ComMessage* q = wComSegmentReceiver_Matched(r);
    if (q == nullptr)
        return;
    ComMessage_EventCallback(q, ComMessage_Event_SEGMENTEDRESPONSE, r->message, now);
    // The callback may have destroyed it; it is still listed until the sweep.
    q->time = now;
}

// status (and the extra bytes of an accepted kind) as a SegmentResponse.
static int wComSegmentReceiver_Answer(wComDevice* d, ComMessage* m, int8_t status, int extra, uint32_t written,
                                      const char* noMessage, const char* refused, uint64_t now)
{
    ComMessage* a = nullptr;
    if (d == nullptr || d->transport == nullptr || wComDevice_CreateResponseMessage(d, 8, m, &a) != 0 || a == nullptr) {
        wrintf("%s", noMessage);
        return -2;
    }
    int e = Buffer_AddInt8(&a->body, status);
    if (status == 0 && extra == 1)
        e |= Buffer_AddUInt8(&a->body, 0);
    else if (status == 0 && extra == 2)
        e |= Buffer_AddUInt32(&a->body, written);
    if (e != 0 || wComTransport_SendMessageAt(d->transport, a, 1000, 1, now) != 0) {
        wrintf("%s", refused);
        wComDevice_DestroyMessage(d, a);
        return -3;
    }
    return 1;
}

static constexpr const char* WCOMSEGMENTRECEIVER_NO_ANSWER =
    "Failed to initialize wComSegment. Failed to create response message!\r\n";
static constexpr const char* WCOMSEGMENTRECEIVER_REFUSED =
    "Failed to initialize wComSegment. Failed to add response message to queue!\r\n";

int wComSegmentReceiver_Refuse(wComDevice* d, ComMessage* request, int8_t status, uint64_t now)
{
    int r = wComSegmentReceiver_Answer(d, request, status, 1, 0, WCOMSEGMENTRECEIVER_NO_ANSWER,
                                       WCOMSEGMENTRECEIVER_REFUSED, now);
    return r == 1 ? 0 : r;
}

// The request's body; the status of the answer. Accepted: the rebuilt
// message is in place.
static int8_t wComSegmentReceiver_Accept(wComSegmentReceiver* r, ComMessage* m, uint32_t* timeout)
{
    uint8_t marker = 0, type = 0;
    if (Buffer_ReadUInt8(&m->body, &marker) != 0)
        return wComSegmentReceiver_Status_NoMarker;
    if (marker != 1)
        return wComSegmentReceiver_Status_BadMarker;
    if (Buffer_ReadUInt8(&m->body, &type) != 0)
        return wComSegmentReceiver_Status_NoMarker;
    if (type >= ComMessage_Type_COUNT)
        return wComSegmentReceiver_Status_BadType;
    ComValue id;
    ComValue_Clear(&id);
    if (ComMessage_ReadValue(m, &id) != 0 || Buffer_ReadUInt32(&m->body, timeout) != 0)
        return wComSegmentReceiver_Status_NoMarker;
    // The body is allocated whole up front, so the size a peer announces
    // is bounded before anything is allocated.
    if (m->segment.size > WCOMSEGMENTRECEIVER_MAX_SIZE)
        return wComSegmentReceiver_Status_NoMemory;
    ComMessage* rebuilt = nullptr;
    if (ComMessage_InitializePtr(type, (int32_t)m->segment.size, &rebuilt) != 0)
        return wComSegmentReceiver_Status_NoMemory;
    // Bytes no transfer wrote read as zeros, never as old heap contents.
    memset(rebuilt->body.m_Data, 0, m->segment.size);
    ComMessage_Set(rebuilt, m);
    rebuilt->type = type;
    rebuilt->id = id;
    ComValue_Clear(&rebuilt->segment.id);
    rebuilt->segment.address = 0;
    rebuilt->segment.size = 0;
    r->message = rebuilt;
    r->size = m->segment.size;
    return wComSegmentReceiver_Status_Accepted;
}

static int wComSegmentReceiver_Request(wComSegmentReceiver* r, ComMessage* m, uint64_t now)
{
    int8_t status;
    if (r->message != nullptr) {
        // The same request again before any chunk: our answer was lost and
        // the sender asks once more. Later, a second transfer under this id.
        status = r->state == wComSegmentReceiver_State_Requested && m->segment.size == r->size
                     ? wComSegmentReceiver_Status_Accepted
                     : wComSegmentReceiver_Status_Busy;
        return wComSegmentReceiver_Answer(r->device, m, status, 1, 0, WCOMSEGMENTRECEIVER_NO_ANSWER,
                                          WCOMSEGMENTRECEIVER_REFUSED, now);
    }
    uint32_t timeout = 0;
    status = wComSegmentReceiver_Accept(r, m, &timeout);
    if (status == 0 && r->message->type == ComMessage_Type_Response) {
        r->matched = 1;
        ComMessage* q = wComSegmentReceiver_Matched(r);
        if (q == nullptr) {
            r->matched = 0;
            ComMessage_DisposePtr(&r->message);
            status = wComSegmentReceiver_Status_Unmatched;
        } else {
            ComMessage_EventCallback(q, ComMessage_Event_SEGMENTEDRESPONSE, r->message, now);
        }
    }
    if (status == 0) {
        r->timeout = timeout < WCOMSEGMENTRECEIVER_MAX_TIMEOUT ? timeout : WCOMSEGMENTRECEIVER_MAX_TIMEOUT;
        wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Requested);
    }
    int result = wComSegmentReceiver_Answer(r->device, m, status, 1, 0, WCOMSEGMENTRECEIVER_NO_ANSWER,
                                            WCOMSEGMENTRECEIVER_REFUSED, now);
    r->deadline = now + r->timeout;
    if (status == 0) {
        ComMessage* q = wComSegmentReceiver_Matched(r);
        if (q != nullptr)
            q->time = now;
    }
    return result;
}

static int wComSegmentReceiver_Transfer(wComSegmentReceiver* r, ComMessage* m, uint64_t now)
{
    if (r->message == nullptr || r->state == wComSegmentReceiver_State_Initiated) {
        if (r->message != nullptr)
            wrintf("Warning! SegmentReceiver received transfer segment before request message!\r\n");
        wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Error);
        return 1;
    }
    if (r->state != wComSegmentReceiver_State_Requested && r->state != wComSegmentReceiver_State_Receiving) {
        wrintf("Warning! SegmentReceiver received transfer segment when Segment is in state: %s!\r\n",
               wComSegmentReceiver_State_ToString(r->state));
        return 1;
    }
    wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Receiving);
    int8_t status = 0;
    uint8_t marker = 0;
    uint32_t n = 0;
    if (Buffer_ReadUInt8(&m->body, &marker) != 0) {
        status = 1;
    } else if (marker != 1) {
        status = 2;
    } else {
        // Only inside the announced body; the body never grows.
        uint64_t offset = (uint64_t)m->segment.address - 1;
        n = m->body.m_Unread;
        if (offset + n > r->size) {
            wrintf("Failed to write received segment into buffer! Errorocode: %i\r\n", -1);
            status = 3;
            n = 0;
        } else if (n > 0) {
            memcpy(r->message->body.m_Data + offset, Buffer_GetReadPtr(&m->body), n);
        }
    }
    int result = wComSegmentReceiver_Answer(
        r->device, m, status, 2, n, "Failed to initialize wComSegment. Failed to create SegmentTransfer response message!\r\n",
        "Failed to initialize wComSegment. Failed to add SegmentTransfer response message to queue!\r\n", now);
    r->deadline = now + r->timeout;
    wComSegmentReceiver_KeepMatchedAlive(r, now);
    return result;
}

static int wComSegmentReceiver_Confirm(wComSegmentReceiver* r, ComMessage* m, uint64_t now)
{
    static constexpr const char* noMessage = "Failed to initialize wComSegment. Failed to create confirm message!\r\n";
    static constexpr const char* refused = "Failed to initialize wComSegment. Failed to add confirm message to queue!\r\n";
    if (r->message == nullptr) {
        wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Error);
        return 1;
    }
    // Our answer to the confirm was lost: confirmed again, handed on once.
    if (r->state == wComSegmentReceiver_State_Done)
        return wComSegmentReceiver_Answer(r->device, m, 0, 0, 0, noMessage, refused, now);
    int8_t status = 0;
    uint8_t marker = 0;
    if (Buffer_ReadUInt8(&m->body, &marker) != 0)
        status = 1;
    else if (marker != 1)
        status = 2;
    if (status == 0) {
        Buffer* body = &r->message->body;
        Buffer_Reset(body);
        Buffer_ForwardWrite(body, r->size);
        Buffer_ResetRead(body);
        r->message->state = ComMessage_State_RECEIVED;
        r->message->time = now;
        wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Done);
        if (r->device != nullptr && r->device->transport != nullptr)
            wComTransport_MessageReceived(r->device->transport, r->message, now);
        // Handed on: only the header is kept, to recognise repeats.
        ComMessage_Free(r->message);
    }
    int result = wComSegmentReceiver_Answer(r->device, m, status, 0, 0, noMessage, refused, now);
    r->deadline = now + r->timeout;
    return result;
}

int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* r, ComMessage* m, uint64_t now)
{
    if (r == nullptr || m == nullptr)
        return 1;
    if (m->segment.address == 0) {
        if (m->segment.size > 0)
            return wComSegmentReceiver_Request(r, m, now);
        if (r->message == nullptr)
            wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Error);
        return 1;
    }
    if (m->segment.size == 0)
        return wComSegmentReceiver_Transfer(r, m, now);
    return wComSegmentReceiver_Confirm(r, m, now);
}

void wComSegmentReceiver_Work(wComSegmentReceiver* r, uint64_t now)
{
    if (r == nullptr)
        return;
    int expired = 0;
    if (r->deadline == 0)
        r->deadline = now + r->timeout;
    else if (now >= r->deadline)
        expired = 1;
    // A done receiver stays for its time-out, so a repeated confirm is
    // answered again instead of starting nothing or a new transfer.
    if (expired && r->state != wComSegmentReceiver_State_Remove && r->state != wComSegmentReceiver_State_Dispose &&
        r->state != wComSegmentReceiver_State_Done)
        wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Timeout);
    switch (r->state) {
    case wComSegmentReceiver_State_Done:
        if (expired)
            wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Remove);
        break;
    case wComSegmentReceiver_State_Timeout:
    case wComSegmentReceiver_State_Error: wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Remove); break;
    case wComSegmentReceiver_State_Remove: wComSegmentReceiver_SetState(r, wComSegmentReceiver_State_Dispose); break;
    default: break;
    }
}

void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* r, void* owner)
{
    if (r != nullptr && r->message != nullptr)
        ComMessage_RemoveCallback(r->message, owner);
}

void wComSegmentReceiver_Dispose(wComSegmentReceiver* r)
{
    if (r != nullptr)
        ComMessage_DisposePtr(&r->message);
}

void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** r)
{
    if (r == nullptr || *r == nullptr)
        return;
    wComSegmentReceiver_Dispose(*r);
    WAllocator_Free(*r);
    *r = nullptr;
}
