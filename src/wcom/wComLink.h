#pragma once
#include "com/ComMessage.h"
#include "wcom/wComFrame.h"
#include "wcom/wComFunc.h"

#include <cstdint>

// A framed link over a byte stream with optional request-to-send /
// clear-to-send turn-taking: the I/O board link and the logic engine's wCom
// block run on it. It passes every data frame's body (also an empty one) to
// the layer above through funcOut and asks that layer for the next message
// through the same record. It owns nothing and allocates nothing after
// initialisation: the received message is a view on the scanner's frame, the
// message given to next writes straight into the send frame.

// A frame being built or sent. The body is written at storage + 5; the
// length holds the body length until wComLink_PrepareBuffer makes the frame
// and then the whole frame length.
struct wComLink_Buffer {
    uint8_t enable;    // the owner may switch receiving or transmitting off
    uint8_t ready;     // a complete frame waits to be written
    uint8_t mode;
    uint8_t storage[509];
    uint32_t cursor;   // the next byte to write
    uint16_t length;
};

// Byte-stream callbacks: connect 0 connected, 2 in progress, anything else
// failed; read / write the byte count (0 or less: nothing).
typedef int (*wComLink_ConnectFn)(void* context);
typedef int (*wComLink_ReadFn)(void* context, uint8_t* buffer, uint32_t capacity);
typedef int (*wComLink_WriteFn)(void* context, const uint8_t* bytes, uint32_t count);
typedef void (*wComLink_DisconnectFn)(void* context);
// Link state: event 0 connected, 1 lost.
typedef void (*wComLink_StateFn)(void* context, int event, uint64_t now);

struct wComLink_Statistics {
    uint32_t readCalls, bytesRead, framesReceived, crcErrors;
    uint32_t writeCalls, bytesWritten, framesWritten;
};

struct wComLink {
    uint8_t debug;   // prints every step; nothing in the system sets it
    void* context;
    wComLink_ConnectFn connect;
    wComLink_ReadFn read;
    wComLink_WriteFn write;
    wComLink_DisconnectFn disconnect;
    wComFuncOut funcOut;   // filled by the owner
    wComFuncIn funcIn;     // filled by the owner; may stay empty
    wComLink_StateFn onState;
    void* stateContext;
    uint16_t maxSize;      // 500
    uint8_t connected;
    uint8_t rxEnable;
    wComFrameScanner rx;
    ComMessage rxMessage;
    wComLink_Buffer tx;
    ComMessage txMessage;
    wComLink_Statistics current;
    wComLink_Statistics last;   // the previous whole second
    uint64_t rxDeadline;
    uint64_t nextHeartbeat;
    uint8_t turnTaking;    // the peer sent RTS: from then on data only after its DTR
    uint8_t rtsSent;
    uint8_t dtrOwed;
    uint8_t dtrReceived;
    uint64_t handshakeTime;
    uint64_t statisticsTime;
};

// Clears the link and stores the callbacks; maximum 500, both directions
// enabled; without a connect callback the link is connected at once with its
// receive deadline 6000 ms from the monotonic clock. Always 0.
int wComLink_Initialize(wComLink* link, void* context, wComLink_ConnectFn connect, wComLink_ReadFn read,
                        wComLink_WriteFn write, wComLink_DisconnectFn disconnect);
// Allocates and initialises (wComLink_DisposePtr); 0, -1 no memory.
int wComLink_InitializePtr(void* context, wComLink_ConnectFn connect, wComLink_ReadFn read,
                           wComLink_WriteFn write, wComLink_DisconnectFn disconnect, wComLink** out);
// The funcIn getMaxSize result when set, else the configured maximum.
int wComLink_GetMaxSize(wComLink* link, ComMessage* message);
// funcIn form of wComLink_GetMaxSize (context: the link).
int wComLink_GetMaxSizeFn(void* link, ComMessage* message);
// One cycle: statistics, connection, one read, one write.
void wComLink_Work(wComLink* link, uint64_t now);
// Empties a frame buffer before a body is written behind its first 5 bytes.
void wComLink_ResetBuffer(wComLink_Buffer* buffer);
// Completes the frame in place from the body length held in the buffer (see
// wComFrame_Build); length becomes the whole frame, the cursor its start,
// and the buffer is ready. A held length above 500 is cut to 500.
void wComLink_PrepareBuffer(wComLink_Buffer* buffer, uint8_t mode);
void wComLink_Dispose(wComLink* link);         // the link owns nothing
void wComLink_DisposePtr(wComLink** link);     // frees and clears the pointer
