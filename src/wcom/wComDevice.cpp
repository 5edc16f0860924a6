/*
 * Connects one addressed device to its transport, its sessions and its owner. Outgoing messages
 * are collected in turns from the owner and the sessions, and bodies too large for the transport
 * go through segment senders. Incoming messages pass the built-in services, then the segment
 * receivers, then the first matching session, and last the owner. The sessions list can change
 * during a walk, so the send cursor and sessionsVersion tell the walks when a node is no longer
 * valid. wComDevice_Dispose only marks the device; wComDevice_Cleanup tears it down.
 */
#include "wcom/wComDevice.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "core/VornCore.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"
#include "wcom/wComSegmentReceiver.h"
#include "wcom/wComSegmentSender.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <cstring>

static constexpr uint32_t WCOMDEVICE_SIGN_CHALLENGE = 16;

// The types are compared first, so a number never matches a string and NONE never matches a set
// value.
static int wComDevice_Equal(const ComValue* a, const ComValue* b)
{
    return a->type == b->type && ComValue_Compare(a, b) == 0;
}

// The type test has to come first: only a STRING value has text that strcmp may read.
static int wComDevice_IsMethod(const ComMessage* m, const char* name)
{
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, name) == 0;
}

// Returns 0 even when no key could be loaded. Without an address the device gets a random UUID,
// and so a new identity at every initialise.
int wComDevice_Initialize(wComDevice* d, wComTransport* transport, const ComValue* address, const ComValue* network)
{
    memset(d, 0, sizeof *d);
    d->transport = transport;
    ComValue_Clear(&d->network);
    if (network != nullptr)
        d->network = *network;
    if (address != nullptr) {
        d->address = *address;
    } else {
        uuid u;
        uuid_Generate(&u);
        ComValue_SetUUID(&d->address, u.bytes);
    }
    LinkedList_Initialize(&d->sessions);
    LinkedList_Initialize(&d->receivers);
    LinkedList_Initialize(&d->senders);
    // The keys are looked up by the text form of the UUID, so a device with another kind of
    // address starts without keys until wComDevice_SetKey.
    if (d->address.type == ComValue_Type_UUID) {
        uuid u;
        ComValue_ToUUID(&d->address, &u);
        int r = ComPrivateKey_InitializePtr(u.text, &d->privateKey);
        wrintf("ComPrivateKey_InitializePtr: %i", r);
        if (r != 1)
            ComPrivateKey_DisposePtr(&d->privateKey);
        r = ComPublicKey_InitializePtr(u.text, &d->publicKey);
        wrintf("ComPublicKey_InitializePtr: %i", r);
        if (r != 1)
            ComPublicKey_DisposePtr(&d->publicKey);
        // Marks the keys as the device's own, so wComDevice_ReleaseKeys disposes them and does not
        // merely forget them.
        d->ownsKeys = 1;
    }
    return 0;
}

int wComDevice_InitializePtr(wComTransport* transport, const ComValue* address, const ComValue* network,
                             wComDevice** out)
{
    if (out == nullptr)
        return -2;
    wComDevice* d = (wComDevice*)WAllocator_Alloc(sizeof(wComDevice));
    if (d == nullptr)
        return -1;
    if (wComDevice_Initialize(d, transport, address, network) != 0) {
        WAllocator_Free(d);
        return -2;
    }
    *out = d;
    return 0;
}

static void wComDevice_ReleaseKeys(wComDevice* d)
{
    if (d->ownsKeys) {
        ComPrivateKey_DisposePtr(&d->privateKey);
        ComPublicKey_DisposePtr(&d->publicKey);
    }
    d->privateKey = nullptr;
    d->publicKey = nullptr;
    d->ownsKeys = 0;
}

// The new keys are only borrowed: ownsKeys is 0 after the release, so the caller must keep them
// alive while the device uses them and free them itself. Never pass in the keys the device loaded,
// as those are disposed first.
void wComDevice_SetKey(wComDevice* d, ComPrivateKey* privateKey, ComPublicKey* publicKey)
{
    wComDevice_ReleaseKeys(d);
    d->privateKey = privateKey;
    d->publicKey = publicKey;
}

// A null network clears the id. Every session's nextKeepAlive goes back to 0, the earliest time,
// together with the change.
void wComDevice_SetNetworkID(wComDevice* d, const ComValue* network)
{
    if (network != nullptr)
        d->network = *network;
    else
        ComValue_Clear(&d->network);
    for (LinkedListNode* n = d->sessions.head; n != nullptr; n = n->next)
        ((wComSession*)n->item)->nextKeepAlive = 0;
}

// Compares pointers only and never looks into s, so it can be asked about a session that may
// already be gone.
static LinkedListNode* wComDevice_SessionNode(wComDevice* d, wComSession* s)
{
    for (LinkedListNode* n = d->sessions.head; n != nullptr; n = n->next)
        if (n->item == s)
            return n;
    return nullptr;
}

// One round asks the owner, then each session once, then returns 0. With sessions A and B the
// order is owner, A, B, end. A source that produces a message ends the call with 1 and the next
// call goes on with the source after it, so a busy session cannot hold up the others.
int wComDevice_NextMessage(wComDevice* d, ComMessage* m, uint64_t now)
{
    for (;;) {
        int produced = 0;
        if (!d->cursorSet) {
            d->cursorSet = 1;
            d->cursor = (wComSession*)LinkedList_GetFirst(&d->sessions);
            produced = d->owner.next != nullptr && d->owner.next(d->owner.context, m, now) == 1;
        } else {
            LinkedListNode* node = d->cursor != nullptr ? wComDevice_SessionNode(d, d->cursor) : nullptr;
            // Either the round is complete or the remembered session has left the list; both end
            // the round, and the next call begins with the owner.
            if (node == nullptr) {
                d->cursorSet = 0;
                d->cursor = nullptr;
                return 0;
            }
            wComSession* s = (wComSession*)node->item;
            // The cursor moves on before the session is asked, because the session may remove
            // itself and its node must not be read afterwards.
            d->cursor = node->next != nullptr ? (wComSession*)node->next->item : nullptr;
            produced = wComSession_NextMessage(s, m, now) == 1;
        }
        if (produced) {
            // Overwrites whatever source and network the producer had set.
            m->src = d->address;
            m->network = d->network;
            return 1;
        }
    }
}

// Steps every segment object; the first one found disposed is freed and
// the pass ends there.
static void wComDevice_WorkSegments(wComDevice* d, uint64_t now)
{
    for (LinkedListNode* n = d->receivers.head; n != nullptr; n = n->next) {
        wComSegmentReceiver* r = (wComSegmentReceiver*)n->item;
        if (r->state == wComSegmentReceiver_State_Dispose) {
            LinkedList_Remove(&d->receivers, r);
            wComSegmentReceiver_DisposePtr(&r);
            // The node is gone with its entry, so the walk cannot continue from it. The other
            // receivers wait for the next call, while the senders below still get their step.
            break;
        }
        wComSegmentReceiver_Work(r, now);
    }
    for (LinkedListNode* n = d->senders.head; n != nullptr; n = n->next) {
        wComSegmentSender* s = (wComSegmentSender*)n->item;
        // A sender is worked before its state is tested, so one that finishes in this step is
        // freed in the same call; a receiver is freed one call later.
        wComSegmentSender_Work(s, now);
        if (s->state == wComSegmentSender_State_Dispose) {
            LinkedList_Remove(&d->senders, s);
            wComSegmentSender_DisposePtr(&s);
            break;
        }
    }
}

void wComDevice_Work(wComDevice* d, uint64_t now)
{
    wComDevice_WorkSegments(d, now);
    if (now < d->nextSessionWork)
        return;
    // Segments are stepped on every call, sessions at most every 100 ms: after a pass at 5000,
    // calls up to 5099 leave the sessions alone.
    d->nextSessionWork = now + 100;
    // A session's work may dispose itself or others: after any change of the
    // list the walk starts again, passing over those already worked.
    uint32_t pass = ++d->workPass;
    for (LinkedListNode* n = d->sessions.head; n != nullptr;) {
        wComSession* s = (wComSession*)n->item;
        if (s->workedPass == pass) {
            n = n->next;
            continue;
        }
        // Marked before the work, since the session may no longer exist afterwards.
        s->workedPass = pass;
        uint32_t version = d->sessionsVersion;
        wComSession_Work(s, now);
        // n->next is read only if the list is unchanged. If B of A, B, C removes itself, the walk
        // restarts at A, skips it by its workedPass and goes on to C.
        n = d->sessionsVersion != version ? d->sessions.head : n->next;
    }
}

// Returns 0 with a stamped message, 1 when the transport returned 1, -1 on its other failures and
// -2 without a transport.
int wComDevice_CreateMessage(wComDevice* d, uint32_t type, int32_t bodySize, ComMessage** out)
{
    if (d->transport == nullptr)
        return -2;
    int r = wComTransport_CreateMessage(d->transport, type, bodySize, out);
    if (r == 1)
        return 1;
    if (r != 0)
        return -1;
    (*out)->proto = ComMessage_ProtoType_WCOM;
    (*out)->src = d->address;
    (*out)->network = d->network;
    return 0;
}

int wComDevice_CreateResponseMessage(wComDevice* d, int32_t bodySize, ComMessage* request, ComMessage** out)
{
    if (d->transport == nullptr)
        return -2;
    int r = wComTransport_CreateReponseMessage(d->transport, bodySize, request, out);
    // A device speaks wCom: its answers are confirmed like its requests.
    if (r == 0)
        (*out)->proto = ComMessage_ProtoType_WCOM;
    return r;
}

void wComDevice_DestroyMessage(wComDevice* d, ComMessage* message)
{
    if (d->transport != nullptr)
        wComTransport_DestroyMessage(d->transport, message);
}

// Returns 0 when the message was taken over. On any other result it is still the caller's, who has
// to destroy it or try again; 1 means it was null or not in state INIT.
int wComDevice_SendMessage(wComDevice* d, ComMessage* m, uint64_t timeout, int32_t tries)
{
    if (d->transport == nullptr)
        return -2;
    if (m == nullptr || m->state != ComMessage_State_INIT)
        return 1;
    m->src = d->address;
    int threshold = wComTransport_GetMaxSize(d->transport, m) - 12;
    // With a maximum of 200 the threshold is 188: a body of 188 bytes goes out whole, one of 189
    // in segments. A threshold of 0 or less never splits, and testing it first keeps a negative
    // value out of the unsigned comparison.
    if (threshold <= 0 || m->body.m_DataSize <= (uint32_t)threshold) {
        int r = wComTransport_SendMessage(d->transport, m, timeout, tries);
        if (r != 0) {
            wrintf("wComTransport_SendMessage: %i\r\n", r);
            return -3;
        }
        return 0;
    }
    // The receiving side finds its segment receiver by segment id and source address, so a device
    // without an address cannot send in segments.
    if (d->address.type == ComValue_Type_NONE)
        return 2;
    if (m->dst.type == ComValue_Type_NONE) {
        wrintf("No segmented broadcast!\r\n");
        return 3;
    }
    // The rebuilt message at the peer is confirmed like a request.
    if (m->type == ComMessage_Type_UnAck)
        m->type = ComMessage_Type_Ack;
    // The large message does not pass through wComTransport_SendMessage here, so its time fields
    // are filled by hand. A tries value of 1 becomes 0, while 2 and more stay as they are.
    m->time = SystemMonotonicMS(nullptr);
    m->timeout = timeout < WCOMTRANSPORT_MIN_TIMEOUT ? WCOMTRANSPORT_MIN_TIMEOUT : timeout;
    m->tries = tries < 2 ? 0 : tries;
    if (wComDevice_CreateSenderSegment(d, nullptr, m, nullptr) != 0)
        return -1;
    return 0;
}

// To be called before owner is freed: it may be registered with messages held by the senders, the
// receivers or the transport.
void wComDevice_RemoveCallbacks(wComDevice* d, void* owner)
{
    for (LinkedListNode* n = d->senders.head; n != nullptr; n = n->next)
        wComSegmentSender_RemoveCallbacks((wComSegmentSender*)n->item, owner);
    for (LinkedListNode* n = d->receivers.head; n != nullptr; n = n->next)
        wComSegmentReceiver_RemoveCallbacks((wComSegmentReceiver*)n->item, owner);
    if (d->transport != nullptr)
        wComTransport_RemoveCallbacks(d->transport, owner);
}

// A done receiver only waits to answer a repeated confirm again; it holds
// no body. When the device is full the oldest of them makes room, so that
// finished transfers do not hold new ones off for their whole time-out.
static int wComDevice_DropDoneReceiver(wComDevice* d)
{
    for (LinkedListNode* n = d->receivers.head; n != nullptr; n = n->next) {
        wComSegmentReceiver* r = (wComSegmentReceiver*)n->item;
        // Still holding its body: it is handing the message on right now.
        if (r->state != wComSegmentReceiver_State_Done || (r->message != nullptr && r->message->body.m_Data != nullptr))
            continue;
        // New receivers are added at the end, so the first match from the head is the oldest.
        LinkedList_Remove(&d->receivers, r);
        wComSegmentReceiver_DisposePtr(&r);
        return 1;
    }
    return 0;
}

// Returns -1 when the device is full or the receiver could not be set up, and -2 without a
// transport or when the list could not take it.
int wComDevice_CreateReceiverSegment(wComDevice* d, ComMessage* request, wComSegmentReceiver** out)
{
    if (d->transport == nullptr)
        return -2;
    if (d->receivers.count >= WCOMSEGMENTRECEIVER_PER_DEVICE && !wComDevice_DropDoneReceiver(d))
        return -1;
    wComSegmentReceiver* r = nullptr;
    if (wComSegmentReceiver_InitializePtr(d, request, &r) != 0)
        return -1;
    if (LinkedList_AddLast(&d->receivers, r) != 0) {
        // Outside the list nothing would ever step or free this receiver.
        wComSegmentReceiver_DisposePtr(&r);
        return -2;
    }
    if (out != nullptr)
        *out = r;
    return 0;
}

int wComDevice_GetReceiverSegment(wComDevice* d, const ComMessage* m, wComSegmentReceiver** out)
{
    for (LinkedListNode* n = d->receivers.head; n != nullptr; n = n->next) {
        wComSegmentReceiver* r = (wComSegmentReceiver*)n->item;
        // Two peers may use the same segment id, so the source has to match too. A receiver
        // waiting to be freed is passed over, which lets a new request with its id start afresh.
        if (r->state == wComSegmentReceiver_State_Dispose || !wComDevice_Equal(&r->segmentId, &m->segment.id) ||
            !wComDevice_Equal(&r->src, &m->src))
            continue;
        if (out != nullptr)
            *out = r;
        return 0;
    }
    return 1;
}

// A null segmentId takes the next id from the transport. On success the sender holds on to m until
// the transfer ends.
int wComDevice_CreateSenderSegment(wComDevice* d, const ComValue* segmentId, ComMessage* m, wComSegmentSender** out)
{
    if (d->transport == nullptr)
        return -2;
    ComValue id;
    if (segmentId != nullptr)
        id = *segmentId;
    else
        wComTransport_GetNextSegmentID(d->transport, &id);
    wComSegmentSender* s = nullptr;
    if (wComSegmentSender_InitializePtr(d, &id, m, &s) != 0)
        return -1;
    if (LinkedList_AddLast(&d->senders, s) != 0) {
        // Undoes the hold on the message: without the callback and back in INIT, it can be
        // destroyed or sent again by the caller.
        ComMessage_RemoveCallback(m, s);
        m->state = ComMessage_State_INIT;
        wComSegmentSender_DisposePtr(&s);
        return -2;
    }
    if (out != nullptr)
        *out = s;
    return 0;
}

// Compares the id alone, unlike the receiver lookup, which also needs the peer's address.
int wComDevice_GetSenderSegment(wComDevice* d, const ComValue* segmentId, wComSegmentSender** out)
{
    for (LinkedListNode* n = d->senders.head; n != nullptr; n = n->next) {
        wComSegmentSender* s = (wComSegmentSender*)n->item;
        if (!wComDevice_Equal(&s->segmentId, segmentId))
            continue;
        if (out != nullptr)
            *out = s;
        return 0;
    }
    return 1;
}

int wComDevice_CreateSession(wComDevice* d, const char* type, const ComValue* function, const ComValue* channel,
                             const ComValue* remote, wComSession** out)
{
    wComSession* s = nullptr;
    if (wComSession_InitializePtr(d, type, function, channel, remote, &s) != 0)
        return -1;
    if (LinkedList_AddLast(&d->sessions, s) != 0) {
        wComSession_Dispose(s);
        return -2;
    }
    // Tells a running wComDevice_Work pass that the list has changed, so it restarts from the
    // head.
    d->sessionsVersion++;
    if (out != nullptr)
        *out = s;
    return 0;
}

// Returns 0 when found and 1 when not, also for a type text that is no UUID. A null type matches
// every type, but a NONE remote is no wildcard here: it finds only a session whose own remote is
// NONE.
int wComDevice_GetSession(wComDevice* d, const char* type, const ComValue* function, const ComValue* channel,
                          const ComValue* remote, wComSession** out)
{
    uuid t;
    if (type != nullptr && uuid_Parse(&t, type) != 0)
        return 1;
    for (LinkedListNode* n = d->sessions.head; n != nullptr; n = n->next) {
        wComSession* s = (wComSession*)n->item;
        if (type != nullptr && uuid_Compare(&s->type, &t) != 0)
            continue;
        if (!wComDevice_Equal(&s->function, function) || !wComDevice_Equal(&s->channel, channel) ||
            !wComDevice_Equal(&s->remote, remote))
            continue;
        if (out != nullptr)
            *out = s;
        return 0;
    }
    return 1;
}

void wComDevice_RemoveSession(wComDevice* d, wComSession* s)
{
    // The list check makes a second removal of the same session do nothing.
    if (d == nullptr || s == nullptr || wComDevice_SessionNode(d, s) == nullptr)
        return;
    wrintf("wComDevice_RemoveSession(%p)\r\n", (void*)s);
    LinkedList_Remove(&d->sessions, s);
    d->sessionsVersion++;
    // The cursor may point at this session or its neighbour, so the send round is dropped and the
    // next one starts with the owner.
    d->cursor = nullptr;
    d->cursorSet = 0;
    s->device = nullptr;
}

void wComDevice_DestroySession(wComDevice* d, wComSession* s)
{
    if (s == nullptr)
        return;
    wrintf("wComDevice_DestroySession(%p)\r\n", (void*)s);
    // Taken out of the list first, so the device cannot reach the session while it is being
    // disposed.
    wComDevice_RemoveSession(d, s);
    wComSession_Dispose(s);
}

// "Discover": version, 16 bytes of zeros, the unit's name and area, then
// type, function and channel of every session open to the requester.
static void wComDevice_Discover(wComDevice* d, ComMessage* request)
{
    ComMessage* a = nullptr;
    if (wComDevice_CreateResponseMessage(d, -1, request, &a) != 0 || a == nullptr)
        return;
    json_t* config = nullptr;
    VornCore_ReadConfig(&config);
    JSONStatus st;
    const char* name = JSON_getString(config, "name", "", &st);
    const char* area = JSON_getString(config, "area", "", &st);
    const uint8_t zeros[16] = {};
    // Failures are gathered in r; a single one drops the whole answer, so the requester never gets
    // a half-filled list.
    int r = Buffer_AddUInt8(&a->body, 1);
    r |= Buffer_AddBuffer(&a->body, zeros, sizeof zeros);
    r |= Buffer_AddString(&a->body, name != nullptr ? name : "");
    r |= Buffer_AddString(&a->body, area != nullptr ? area : "");
    // The name and area may point into the configuration, so it is released only after both have
    // been written to the body.
    if (config != nullptr)
        jansson_decref(config);
    for (LinkedListNode* n = d->sessions.head; n != nullptr && r == 0; n = n->next) {
        wComSession* s = (wComSession*)n->item;
        // A session bound to another remote is left out; one without a remote is listed for
        // everybody.
        if (s->remote.type != ComValue_Type_NONE && !wComDevice_Equal(&s->remote, &request->src))
            continue;
        r |= Buffer_AddBuffer(&a->body, s->type.bytes, 16);
        r |= Buffer_AddComValue(&a->body, &s->function);
        r |= Buffer_AddComValue(&a->body, &s->channel);
    }
    if (r != 0 || wComDevice_SendMessage(d, a, 1000, 1) != 0)
        wComDevice_DestroyMessage(d, a);
}

// "Sign": signs the 16-byte challenge of the signature scheme, nothing else:
// the unit's identity key must not sign arbitrary data for any peer.
static int wComDevice_SignStatus(wComDevice* d, const uint8_t* data, uint32_t n, uint8_t* signature, uint32_t* size)
{
    // The results go to the requester as they are: -1 no private key, -2 not unlocked, -3 wrong
    // challenge length or signing failed, -4 signature too long.
    if (n != WCOMDEVICE_SIGN_CHALLENGE)
        return -3;
    if (d->privateKey == nullptr)
        return -1;
    ComKey* key = ComPrivateKey_SoftUnlock(d->privateKey, nullptr);
    if (key == nullptr)
        return -2;
    *size = 1024;
    int r = ComKey_CreateSignature(key, data, n, signature, size);
    wrintf("ComKey_CreateSignature(%i): size = %i\r\n", r, r == 0 ? (int)*size : 0);
    if (r != 0)
        return -3;
    // The answer carries the size in a single byte, so 255 is the largest that fits; 256 would be
    // sent as 0.
    if (*size >= 256)
        return -4;
    return 0;
}

// 1 the handling ends with 0 (not a sign request of this form); else 0.
static int wComDevice_Sign(wComDevice* d, ComMessage* request)
{
    Buffer* b = &request->body;
    // The read position is restored on every path, because the same message still goes on to the
    // sessions, which must see the whole body.
    uint8_t* start = Buffer_GetReadPtr(b);
    uint8_t first = 0, n = 0;
    if (Buffer_ReadUInt8(b, &first) != 0 || first != 1) {
        Buffer_SetReadPtr(b, start);
        return 1;
    }
    // The form is a byte 1, a length byte and the data: 1, 16 and 16 bytes for a proper challenge.
    // A length beyond the remaining bytes gets no answer.
    if (Buffer_ReadUInt8(b, &n) != 0 || n > b->m_Unread) {
        Buffer_SetReadPtr(b, start);
        return 0;
    }
    uint8_t signature[1024];
    uint32_t size = 0;
    int status = wComDevice_SignStatus(d, Buffer_GetReadPtr(b), n, signature, &size);
    Buffer_SetReadPtr(b, start);
    ComMessage* a = nullptr;
    if (wComDevice_CreateResponseMessage(d, -1, request, &a) != 0 || a == nullptr)
        return 0;
    // A refused request is answered too: a length of 8 returns the status -3 alone, without size
    // and signature.
    int r = Buffer_AddInt8(&a->body, (int8_t)status);
    if (status == 0) {
        r |= Buffer_AddUInt8(&a->body, (uint8_t)size);
        r |= Buffer_AddBuffer(&a->body, signature, size);
    }
    if (r != 0 || wComDevice_SendMessage(d, a, 1000, 1) != 0)
        wComDevice_DestroyMessage(d, a);
    return 0;
}

// Returns 1 when a session took the message or a segment was refused, 0 when nobody did, else the
// result of the segment receiver or the owner. The order of the steps decides who sees a message.
// Discover and an answered Sign do not end the handling; the sessions still get the request.
int wComDevice_MessageReceived(wComDevice* d, ComMessage* m, uint64_t now)
{
    if (d == nullptr || m == nullptr)
        return 0;
    if (m->type == ComMessage_Type_ServiceRequest && wComDevice_IsMethod(m, "Discover"))
        wComDevice_Discover(d, m);
    else if (m->type == ComMessage_Type_ServiceRequest && wComDevice_IsMethod(m, "Sign") && wComDevice_Sign(d, m) == 1)
        return 0;
    if (m->type == ComMessage_Type_SegmentRequest) {
        wComSegmentReceiver* r = nullptr;
        if (wComDevice_GetReceiverSegment(d, m, &r) == 0)
            return wComSegmentReceiver_MessageReceived(r, m, now);
        // Only a segment with address 0 and a size above 0 may open a receiver.
        if (m->segment.address == 0 && m->segment.size > 0) {
            if (d->receivers.count >= WCOMSEGMENTRECEIVER_PER_DEVICE && !wComDevice_DropDoneReceiver(d)) {
                // The peer is told that there is no room, and the 1 keeps the segment away from
                // the sessions.
                wComSegmentReceiver_Refuse(d, m, wComSegmentReceiver_Status_NoMemory, now);
                return 1;
            }
            if (wComDevice_CreateReceiverSegment(d, m, &r) == 0)
                return wComSegmentReceiver_MessageReceived(r, m, now);
        }
        // No receiver (a chunk before its request, or none could be made):
        // on to the sessions like any message.
    }
    for (LinkedListNode* n = d->sessions.head; n != nullptr; n = n->next) {
        wComSession* s = (wComSession*)n->item;
        if (!wComDevice_Equal(&s->function, &m->function))
            continue;
        // Several sessions of one function and channel, each for its own
        // remote (one per field device): a message goes to the one whose
        // remote sent it, not to the first, whose remote filter would drop it.
        if (s->remote.type != ComValue_Type_NONE && !wComDevice_Equal(&s->remote, &m->src))
            continue;
        // An encrypted message may also go to a session without a channel.
        if (wComDevice_Equal(&s->channel, &m->channel) ||
            (m->cryptography.AES_Encrypted && s->channel.type == ComValue_Type_NONE)) {
            wComSession_MessageReceived(s, m, now);
            // Leaves the loop at once: the session may have removed itself, so its node must not
            // be used again.
            return 1;
        }
    }
    // Service messages no session took stop here and are never offered to the owner.
    switch (m->type) {
    case ComMessage_Type_Service:
    case ComMessage_Type_ServiceRequest:
    case ComMessage_Type_ServiceResponse:
    case ComMessage_Type_ConfirmServiceResponse: return 0;
    default: break;
    }
    if (d->owner.received != nullptr)
        return d->owner.received(d->owner.context, m, now);
    return 0;
}

// Frees nothing, so it can be called from a callback while the device is walking its lists.
void wComDevice_Dispose(wComDevice* d)
{
    if (d != nullptr)
        d->removal = 1;
}

void wComDevice_Cleanup(wComDevice* d)
{
    if (d == nullptr)
        return;
    wrintf("wComDevice_Dispose(%p): %s\r\n", (void*)d, ComValue_ToString(&d->address));
    // The sessions are not freed, only detached, so that none keeps a pointer to the device.
    for (LinkedListNode* n = d->sessions.head; n != nullptr; n = n->next)
        ((wComSession*)n->item)->device = nullptr;
    LinkedList_Dispose(&d->sessions);
    while (d->receivers.count > 0) {
        wComSegmentReceiver* r = (wComSegmentReceiver*)LinkedList_RemoveFirst(&d->receivers);
        wComSegmentReceiver_DisposePtr(&r);
    }
    while (d->senders.count > 0) {
        wComSegmentSender* s = (wComSegmentSender*)LinkedList_RemoveFirst(&d->senders);
        // No transfer message may call back into the freed sender; the
        // large message goes to its owner's REMOVED.
        if (d->transport != nullptr)
            wComTransport_RemoveCallbacks(d->transport, s);
        if (s->message != nullptr) {
            ComMessage_RemoveCallback(s->message, s);
            s->message->state = ComMessage_State_REMOVE;
            // The message belongs to its owner, so the sender is disposed without it.
            s->message = nullptr;
        }
        wComSegmentSender_DisposePtr(&s);
    }
    LinkedList_Dispose(&d->receivers);
    LinkedList_Dispose(&d->senders);
    d->cursor = nullptr;
    d->cursorSet = 0;
    // Shows any walk that its nodes are gone.
    d->sessionsVersion++;
    wComDevice_ReleaseKeys(d);
    d->removal = 0;
}

// Frees at once, unlike wComDevice_Dispose, so it must not be called from inside one of the
// device's own calls.
void wComDevice_DisposePtr(wComDevice** d)
{
    if (d == nullptr || *d == nullptr)
        return;
    wComDevice_Cleanup(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}
