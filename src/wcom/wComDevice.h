#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/LinkedList.h"
#include "wcom/wComFunc.h"

#include <cstdint>

// One addressed endpoint on a transport: it stamps its address and network
// id on what it sends, holds the sessions modules talk through, answers
// "Discover" and "Sign" itself and hands every other received message to the
// session of its function and channel. A body above the link's limit goes
// to one peer as a segmented transfer (wComSegmentSender); the peer's
// wComSegmentReceiver rebuilds it.

struct wComTransport;
struct wComSession;
struct ComPrivateKey;
struct ComPublicKey;
struct wComSegmentReceiver;
struct wComSegmentSender;

struct wComDevice {
    uint8_t removal;           // the transport cleans the device up at its next work step
    wComTransport* transport;
    ComValue network;          // NONE when not given
    ComValue address;          // a new random UUID when not given
    wComFuncOut owner;         // next: asked in the rotation; received: what no session takes
    LinkedList sessions;       // of wComSession, not owned: their owners dispose them
    wComSession* cursor;       // the next session asked for a message
    uint8_t cursorSet;
    uint32_t sessionsVersion;  // counts additions and removals, so walks notice them
    uint32_t workPass;
    uint64_t nextSessionWork;
    LinkedList receivers;      // of wComSegmentReceiver, owned (at most 8)
    LinkedList senders;        // of wComSegmentSender, owned
    ComPrivateKey* privateKey; // loaded for a UUID address, or none
    ComPublicKey* publicKey;
    uint8_t ownsKeys;
};

// address / network NULL: a random UUID / NONE. A UUID address loads the key
// pair named by its text (results logged). 0.
int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* address,
                          const ComValue* network);
// 0; -1 no memory; -2 failed.
int wComDevice_InitializePtr(wComTransport* transport, const ComValue* address, const ComValue* network,
                             wComDevice** out);
// Replaces both key references; the device does not own keys set this way.
void wComDevice_SetKey(wComDevice* device, ComPrivateKey* privateKey, ComPublicKey* publicKey);
// New network id; every session's keep-alive becomes due at once.
void wComDevice_SetNetworkID(wComDevice* device, const ComValue* network);

// The rotation of the owner and the sessions; 1 a message was produced.
int wComDevice_NextMessage(wComDevice* device, ComMessage* message, uint64_t now);
void wComDevice_Work(wComDevice* device, uint64_t now);
// A transport message with proto WCOM, src and network stamped: 0; -1
// failed; -2 no transport; 1 the queue is full.
int wComDevice_CreateMessage(wComDevice* device, uint32_t type, int32_t bodySize, ComMessage** out);
int wComDevice_CreateResponseMessage(wComDevice* device, int32_t bodySize, ComMessage* request, ComMessage** out);
void wComDevice_DestroyMessage(wComDevice* device, ComMessage* message);
// 0 sent or handed to a segment sender; 1 not INIT; 2 too large and no
// address; 3 too large and no dst; -1 too large and no segment sender could
// be made; -2 no transport; -3 the transport refused.
int wComDevice_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeout, int32_t tries);
// From every queued message, segment sender and rebuilt message.
void wComDevice_RemoveCallbacks(wComDevice* device, void* owner);

// 0; -1 creation failed (or the device holds 8 receivers); -2 the list
// refused it or no transport.
int wComDevice_CreateReceiverSegment(wComDevice* device, ComMessage* request, wComSegmentReceiver** out);
// The receiver of the message's segment.id and src: 0 found, 1 none.
int wComDevice_GetReceiverSegment(wComDevice* device, const ComMessage* message, wComSegmentReceiver** out);
// segmentId NULL: the transport's next one. 0; -1 creation failed; -2 the
// list refused it or no transport.
int wComDevice_CreateSenderSegment(wComDevice* device, const ComValue* segmentId, ComMessage* message,
                                   wComSegmentSender** out);
int wComDevice_GetSenderSegment(wComDevice* device, const ComValue* segmentId, wComSegmentSender** out);

// 0; -1 creation failed; -2 the list refused it.
int wComDevice_CreateSession(wComDevice* device, const char* type, const ComValue* function,
                             const ComValue* channel, const ComValue* remote, wComSession** out);
// type NULL: any. 0 found, 1 none.
int wComDevice_GetSession(wComDevice* device, const char* type, const ComValue* function, const ComValue* channel,
                          const ComValue* remote, wComSession** out);
void wComDevice_RemoveSession(wComDevice* device, wComSession* session);    // unlinks
void wComDevice_DestroySession(wComDevice* device, wComSession* session);   // unlinks and disposes

// 1 handled, 0 not.
int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now);

void wComDevice_Dispose(wComDevice* device);     // marks it for the transport's clean-up
// Detaches the sessions, frees segment objects (a large message still
// being sent is destroyed) and the keys it loaded.
void wComDevice_Cleanup(wComDevice* device);
void wComDevice_DisposePtr(wComDevice** device);  // cleans up, frees, clears the pointer
