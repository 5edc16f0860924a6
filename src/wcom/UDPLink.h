#pragma once
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "foundation/wString.h"
#include "wcom/wComFrame.h"
#include "wcom/wComFunc.h"

#include <cstdint>
#include <netinet/in.h>

// The engine under the two datagram links, UDPMulticast and UDPBroadcast:
// one link frame of mode 0xFF per UDP datagram between controllers of one
// IPv4 network. Each link is a named task of the worker loop taking one state
// per turn: one datagram in and at most one out per two turns. Nothing is
// allocated per datagram: a received frame is checked in the record's own
// scanner and lent up as a view, the frame to send is built on the stack.
// Nobody authenticates a LAN peer: only exact frames reach the layer above.

enum UDPLinkState : uint8_t {
    UDPLinkState_Idle = 1,
    UDPLinkState_ConnectInput = 2,
    UDPLinkState_ConnectOutput = 3,
    UDPLinkState_Receive = 4,
    UDPLinkState_Transmit = 5,
    UDPLinkState_Error = 6,
    UDPLinkState_Wait = 7,
    UDPLinkState_Close = 8,
};

// Error codes of the last failure.
enum : int {
    UDPLINK_ERROR_OUTPUT_SOCKET = 1,   // output socket (broadcast: or its broadcast option)
    UDPLINK_ERROR_JOIN = 3,            // joining the group (multicast)
    UDPLINK_ERROR_BIND = 4,
    UDPLINK_ERROR_INPUT_OPTION = 5,
    UDPLINK_ERROR_INPUT_SOCKET = 6,
};

constexpr int UDPLINK_MAX_SIZE = 200;          // what the layer above may fill
constexpr uint32_t UDPLINK_READ = WCOMFRAME_MAX + 1;   // one byte more than a frame: too long is seen

struct UDPLink {
    uint8_t broadcast;            // 0 multicast, 1 broadcast
    StateMachineWorkerTask* task;
    uint8_t state;                // UDPLinkState
    wString address;              // the group (multicast); kept but unused by broadcast
    uint16_t port;
    uint64_t waitEnd;
    int input;                    // -1 closed
    sockaddr_in bindAddress;
    socklen_t bindLength;
    int output;                   // -1 closed
    sockaddr_in destination;
    wComFuncOut funcOut;          // the layer above: filled by the owner
    wComFuncIn funcIn;            // its user sets none
    int error;                    // code of the last failure
    int savedErrno;
    wComFrameScanner rx;          // checks a received datagram; the body handed up stays here
    ComMessage rxMessage;
    ComMessage txMessage;
};

// Shared by both twins (the kind is link->broadcast).
int UDPLink_Initialize(UDPLink* link, uint8_t broadcast, const char* address, uint16_t port);
int UDPLink_GetMaxSize(UDPLink* link, ComMessage* message);
void UDPLink_Work(UDPLink* link, uint64_t now);
// Checks one received datagram of n bytes (n may be up to UDPLINK_READ) as
// exactly one data frame, logs what is wrong with it or hands its body up.
void UDPLink_CheckDatagram(UDPLink* link, const uint8_t* bytes, uint32_t n, uint64_t now);
void UDPLink_HandlePacket(UDPLink* link, const uint8_t* body, uint16_t length, uint64_t now);
void UDPLink_Dispose(UDPLink* link);
// 1 when text is a dotted IPv4 multicast address (224.0.0.0/4), with it in *out.
int UDPLink_ParseGroup(const char* text, in_addr* out);
