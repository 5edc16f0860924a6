#pragma once
#include "com/ComMessage.h"
#include "wcom/wComFrame.h"
#include "wcom/wComFunc.h"
#include "wcom/wComLink.h"

#include <cstdint>

// A framed link with connection supervision, a state machine over a carrier
// of byte-stream callbacks: the cloud connection and the Pellix serial
// network run on it. Data frames with a body go up through funcOut; when the
// layer above has nothing to send for 2000 ms a heartbeat goes out, and
// 6000 ms without any received frame take the connection down and up again.
// No allocation after initialisation.

// The byte stream underneath (a TCP client, a serial port, a test pipe).
struct DataLinkCarrier {
    void* context;
    // 0 connected, 1 failed (disconnect), 2 in progress, 3 error; NULL: the
    // stream is always connected.
    int (*connect)(void* context);
    int (*read)(void* context, uint8_t* buffer, uint32_t capacity);   // bytes read (<= 0 nothing)
    int (*write)(void* context, const uint8_t* bytes, uint32_t count); // bytes taken (<= 0 none)
    void* spare;                                                        // not called
    void (*tick)(void* context, uint64_t now);                          // optional, after every step
    void (*close)(void* context);                                       // optional
};

enum DataLink_State : uint8_t {
    DataLink_State_Idle = 0,
    DataLink_State_Connecting = 1,
    DataLink_State_Connected = 2,
    DataLink_State_NothingToDo = 3,
    DataLink_State_Disconnect = 4,
    DataLink_State_Disconnected = 5,
    DataLink_State_Timeout = 6,
    DataLink_State_Error = 7,
};

enum DataLink_ReadState : uint8_t {
    DataLink_ReadState_Idle = 0,
    DataLink_ReadState_Preamble = 1,
    DataLink_ReadState_Header = 2,
    DataLink_ReadState_Body = 3,
    DataLink_ReadState_CRC = 4,
    DataLink_ReadState_CRCFailed = 5,
};

constexpr uint32_t DATALINK_WRITE_MAX = 200;   // bytes written per cycle

struct DataLink {
    DataLinkCarrier carrier;
    uint8_t state;       // DataLink_State
    uint8_t prevState;
    uint8_t prevReadState;
    wComFuncOut funcOut;   // the network layer: filled by the owner
    uint64_t waitUntil;    // 0 none
    uint64_t rxDeadline;   // 0 not armed
    uint64_t heartbeatDue;
    wComFrameScanner rx;   // its state is the DataLink_ReadState
    ComMessage rxMessage;  // a view on rx.frame while passed up
    wComLink_Buffer tx;
    ComMessage txMessage;
    // Turn-taking is never switched on for this link: it sends no RTS or DTR.
    uint8_t turnTaking;
    uint8_t rtsReceived;
    uint8_t dtrReceived;
    uint64_t handshakeTime;
};

// Zeroes the link and resets both frame buffers; 0.
int DataLink_Initialize(DataLink* link);
// Allocates and initialises (DataLink_DisposePtr); 0, -1 NULL out or no memory.
int DataLink_InitializePtr(DataLink** out);
// Copies the carrier; without a connect callback the link is Connected at
// once; a NULL carrier changes nothing. 0, -1 NULL link.
int DataLink_Setup(DataLink* link, const DataLinkCarrier* carrier);
// One step of the state machine; NULL is ignored.
void DataLink_Work(DataLink* link, uint64_t now);
// 500: the largest body a frame carries. funcIn form: context unused.
int DataLink_GetMaxSize(void* context, ComMessage* message);
// The carrier's owner saw the stream end (a refused connect, a closed peer):
// a connected link goes through Disconnect at its next step instead of
// waiting for the receive time-out. Other states are left alone.
void DataLink_Drop(DataLink* link);
// Closes the stream (close callback), back to Idle, clears times, scanner,
// frame buffers and the carrier.
void DataLink_Dispose(DataLink* link);
void DataLink_DisposePtr(DataLink** link);   // disposes, frees, clears the pointer
const char* DataLink_StateToString(uint32_t state);       // "Unknown" outside 0-7
const char* DataLink_ReadStateToString(uint32_t state);   // "Unknown" outside 0-5
