#pragma once
#include "com/ComMessage.h"
#include "wcom/wComFunc.h"

#include <cstdint>

// The network layer of a wCom stack: between a link (framed or datagram) and
// a transport or bus interface. Down, it writes a message as the network
// header followed by its body into the link's frame body; up, it parses that
// header back into the message fields and passes the message on. It answers
// the "UTC" service itself, when its owner switched that on. No queue, no
// per-message state, no allocation per message.
//
// Header: version (1), presence bits (b0 id, b1 sequence, b2 network, b3 src,
// b4 dst, b5 function, b6 channel, b7 method), flags (b0 segment part, b1
// highSpeed, b2 crypto part), hops, type, proto, content, then the present
// values in that order in their wire coding, the segment part (id value, u32
// address, u32 size), the crypto part (1, then b0 RSA_Signed, b1
// RSA_Encrypted, b2 AES_Encrypted) and the body.

struct wComNetwork {
    wComFuncOut funcOut;   // the transport or a bus interface
    wComFuncIn funcIn;     // the link
    uint8_t debug;         // 3 prints built messages but services, above 3 all
    uint8_t utcService;    // 1: a "UTC" service message sets the wall clock
};

// Clears both records, the debug level and the "UTC" switch; 0.
int wComNetwork_Initialize(wComNetwork* network);
// 0, -1 no memory (or NULL out), -2 failed.
int wComNetwork_InitializePtr(wComNetwork** out);
void wComNetwork_Dispose(wComNetwork* network);        // owns nothing
void wComNetwork_DisposePtr(wComNetwork** network);    // frees, clears the pointer

// Whether "UTC" service messages from this stack's peer may set the wall
// clock. Off after initialisation: only links whose peer is trusted with the
// time (the cloud, the I/O board) switch it on. Off, such a message is
// consumed and changes nothing.
void wComNetwork_SetUTCService(wComNetwork* network, int on);

// Header bytes the message needs. A NONE sequence becomes UI64 0 here, so a
// message that was sized carries a sequence.
uint32_t wComNetwork_GetHeaderSize(ComMessage* message);
// The largest body the message may carry: the link's max size (500 without a
// getMaxSize) minus its header size, never below 0.
int wComNetwork_GetMaxSize(wComNetwork* network, ComMessage* message);
int wComNetwork_GetMaxSizeFn(void* network, ComMessage* message);   // funcIn form

// Writes header and body of message into frame's body: 0, or the first
// failing field: -1 id, -2 sequence, -3 network, -6 src, -7 dst, -4 function,
// -5 channel, -8 method, -9 segment id, -10 segment address, -11 segment
// size, -12 / -13 the crypto bytes, -14 the body (or the fixed header) does
// not fit. The frame gets the message's header fields.
int wComNetwork_BuildMessage(wComNetwork* network, ComMessage* frame, ComMessage* message);

// The link's next operation: asks the layer above for a message and builds
// it into frame. 1 a frame body was produced, else 0 (a build failure is
// logged and that message is lost).
int wComNetwork_NextMessage(wComNetwork* network, ComMessage* frame, uint64_t now);
int wComNetwork_NextMessageFn(void* network, ComMessage* frame, uint64_t now);

// The link's received operation; the body's read position is at the header.
// 1 handled (also a "UTC" service), 0 not handled or a version 0 body, or a
// parse error: -1 fewer than 2 bytes behind the version, -2 fewer than 4 for
// hops .. content, -3 content above 2, -4 id, -5 sequence, -6 network, -7
// src, -8 dst, -9 function, -10 channel, -11 method, -12 segment id, -13
// segment address, -14 segment size, -15 no crypto marker, -16 marker not 1,
// -17 no crypto bits, -18 unknown crypto bits. Nothing read from the wire can
// mark a message validated or decrypted.
int wComNetwork_MessageReceived(wComNetwork* network, ComMessage* message, uint64_t now);
int wComNetwork_MessageReceivedFn(void* network, ComMessage* message, uint64_t now);
