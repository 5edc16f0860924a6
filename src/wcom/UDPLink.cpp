/*
 * Moves single link frames in and out of UDP datagrams with a state machine that takes one step
 * per UDPLink_Work call. Idle, ConnectInput and ConnectOutput open the sockets, then Receive and
 * Transmit alternate. A failed step goes through Error, Wait and Close back to Idle, which opens
 * everything anew. A received datagram passes UDPLink_CheckDatagram and UDPLink_HandlePacket to
 * funcOut.received; frames to send are filled by funcOut.next.
 */
#include "wcom/UDPLink.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/wComLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

static const char* UDPLink_Name(const UDPLink* link)
{
    return link->broadcast ? "UDPBroadcast" : "UDPMulticast";
}

int UDPLink_ParseGroup(const char* text, in_addr* out)
{
    in_addr a;
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1)
        return 0;
    // 224.0.0.0/4: the first byte of the address in network order.
    const uint8_t* b = (const uint8_t*)&a.s_addr;
    if ((b[0] & 0xF0) != 0xE0)
        return 0;
    *out = a;
    return 1;
}

static void UDPLink_SetAddress(sockaddr_in* sa, in_addr address, uint16_t port)
{
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_addr = address;
    sa->sin_port = htons(port);
}

int UDPLink_Initialize(UDPLink* link, uint8_t broadcast, const char* address, uint16_t port)
{
    memset(link, 0, sizeof *link);
    link->broadcast = broadcast;
    // The memset left both descriptors at 0, which is a valid descriptor; -1 keeps
    // UDPLink_CloseSockets from closing a socket this link never opened.
    link->input = -1;
    link->output = -1;
    link->port = port;
    in_addr target;
    if (broadcast) {
        target.s_addr = htonl(INADDR_BROADCAST);
    } else if (!UDPLink_ParseGroup(address, &target)) {
        return -1;
    }
    // The group has been parsed by now, so a bad one returns with nothing to free. A null address,
    // possible only for broadcast, skips the set below.
    if (wString_Initialize(&link->address, 32) != 0)
        return -1;
    if (address != nullptr && wString_Set(&link->address, address) != 0) {
        wString_Dispose(&link->address);
        return -1;
    }
    in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    UDPLink_SetAddress(&link->bindAddress, broadcast ? target : any, port);
    link->bindLength = sizeof link->bindAddress;
    UDPLink_SetAddress(&link->destination, target, port);
    wComFrameScanner_Initialize(&link->rx, (uint16_t)WCOMFRAME_MAX_BODY);
    link->state = UDPLinkState_Idle;
    return 0;
}

int UDPLink_GetMaxSize(UDPLink* link, ComMessage* message)
{
    if (link->funcIn.getMaxSize != nullptr)
        return link->funcIn.getMaxSize(link->funcIn.context, message);
    return UDPLINK_MAX_SIZE;
}

// Setting each descriptor back to -1 lets this run again without closing a number the system has
// since given to someone else.
static void UDPLink_CloseSockets(UDPLink* link)
{
    if (link->input >= 0) {
        shutdown(link->input, SHUT_RDWR);
        close(link->input);
        link->input = -1;
    }
    if (link->output >= 0) {
        shutdown(link->output, SHUT_RDWR);
        close(link->output);
        link->output = -1;
    }
}

// Stores errno at once, because the Error state logs it on a later turn when other calls may have
// changed it. Call this directly after the failing call. Sockets already open stay so until the
// Close state.
static void UDPLink_Fail(UDPLink* link, int code)
{
    link->error = code;
    link->savedErrno = errno;
    link->state = UDPLinkState_Error;
}

static void UDPLink_ConnectInput(UDPLink* link)
{
    // An input socket left over from before sends the link through Close, so both sockets are
    // opened from a known start.
    if (link->input >= 0) {
        link->state = UDPLinkState_Close;
        return;
    }
    link->input = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (link->input < 0) {
        UDPLink_Fail(link, UDPLINK_ERROR_INPUT_SOCKET);
        return;
    }
    int one = 1;
    // Multicast sets SO_REUSEADDR so that several sockets on one host can share the port. It has
    // to be set before the bind to have an effect.
    int option = link->broadcast ? SO_BROADCAST : SO_REUSEADDR;
    if (setsockopt(link->input, SOL_SOCKET, option, &one, sizeof one) != 0) {
        UDPLink_Fail(link, UDPLINK_ERROR_INPUT_OPTION);
        return;
    }
    if (bind(link->input, (const sockaddr*)&link->bindAddress, link->bindLength) != 0) {
        UDPLink_Fail(link, UDPLINK_ERROR_BIND);
        return;
    }
    if (!link->broadcast) {
        // Membership ends when the socket closes, so each reopen has to join again.
        ip_mreq join;
        memset(&join, 0, sizeof join);
        join.imr_multiaddr = link->destination.sin_addr;
        join.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(link->input, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
            UDPLink_Fail(link, UDPLINK_ERROR_JOIN);
            return;
        }
    }
    link->state = UDPLinkState_ConnectOutput;
}

static void UDPLink_ConnectOutput(UDPLink* link)
{
    if (link->output >= 0) {
        link->state = UDPLinkState_Close;
        return;
    }
    link->output = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (link->output < 0) {
        UDPLink_Fail(link, UDPLINK_ERROR_OUTPUT_SOCKET);
        return;
    }
    int one = 1;
    if (link->broadcast) {
        // Without this option the system refuses a sendto to the broadcast address, so failing
        // here stops the link, while the multicast option below may fail unnoticed.
        if (setsockopt(link->output, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
            UDPLink_Fail(link, UDPLINK_ERROR_OUTPUT_SOCKET);
            return;
        }
    } else {
        (void)setsockopt(link->output, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    link->state = UDPLinkState_Receive;
}

// Checks one datagram as exactly one data frame with the frame codec: the
// header first (preamble, header CRC), then the datagram length against the
// announced body, then the body CRC.
void UDPLink_CheckDatagram(UDPLink* link, const uint8_t* bytes, uint32_t n, uint64_t now)
{
    if (n < WCOMFRAME_HEADER) {
        wrintf("Read size error (%i)!\r\n", (int)n);
        return;
    }
    if (bytes[0] != wComFrameMode_DATA) {
        wrintf("Preamble error!\r\n");
        return;
    }
    // An earlier datagram may have been given up after its header; the reset keeps that half-read
    // frame out of this one.
    wComFrameScanner_Reset(&link->rx);
    wComFrameScanner_Event ev;
    uint32_t used = 0;
    int r = wComFrameScanner_Feed(&link->rx, bytes, WCOMFRAME_HEADER, &used, &ev);
    if (r == wComFrameScanner_HEADER_CRC) {
        wrintf("CRC_HEADER ERROR!\r\n");
        return;
    }
    // A frame complete after its header has no body. Otherwise the body and its two CRC bytes
    // follow: a body of 10 bytes needs a datagram of WCOMFRAME_HEADER + 12 bytes, and one byte
    // more or less is a size error.
    uint32_t expected = r == wComFrameScanner_FRAME ? WCOMFRAME_HEADER : WCOMFRAME_HEADER + ev.length + 2u;
    if (r == wComFrameScanner_OVERSIZE || n != expected) {
        wrintf("Size error!\r\n");
        return;
    }
    if (r != wComFrameScanner_FRAME) {
        r = wComFrameScanner_Feed(&link->rx, bytes + WCOMFRAME_HEADER, n - WCOMFRAME_HEADER, &used, &ev);
        if (r == wComFrameScanner_BODY_CRC) {
            wrintf("CRC_BODY ERROR!\r\n");
            return;
        }
        if (r != wComFrameScanner_FRAME || used != n - WCOMFRAME_HEADER)
            return;
    }
    UDPLink_HandlePacket(link, ev.body, ev.length, now);
}

static void UDPLink_Receive(UDPLink* link, uint64_t now)
{
    // Set before anything can return, so a read error or a bad datagram costs one turn and never
    // closes the link.
    link->state = UDPLinkState_Transmit;
    // One byte more than the largest frame, so that a datagram too long for
    // any frame is seen as such and not cut to a frame's length.
    uint8_t bytes[UDPLINK_READ];
    // MSG_TRUNC makes recv return the datagram's real length even when it exceeds the buffer,
    // which the comparison with sizeof bytes below relies on.
    ssize_t n = recv(link->input, bytes, sizeof bytes, MSG_TRUNC);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            wrintf("RX: %i\r\n", (int)n);
        return;
    }
    // Broadcast ignores an empty datagram silently; multicast lets it go on and be logged as a
    // read size error.
    if (n == 0 && link->broadcast)
        return;
    if ((size_t)n > sizeof bytes) {
        wrintf("Size error!\r\n");
        return;
    }
    UDPLink_CheckDatagram(link, bytes, (uint32_t)n, now);
}

static void UDPLink_Transmit(UDPLink* link, uint64_t now)
{
    link->state = UDPLinkState_Receive;
    if (link->funcOut.next == nullptr)
        return;
    wComLink_Buffer frame;
    wComLink_ResetBuffer(&frame);
    ComMessage* m = &link->txMessage;
    ComMessage_Clear(m);
    m->proto = ComMessage_ProtoType_WCOM;
    // The body is written straight behind the room for the header, so the finished frame needs no
    // copy.
    Buffer_Set(&m->body, frame.storage + WCOMFRAME_HEADER, WCOMFRAME_MAX_BODY);
    if (link->funcOut.next(link->funcOut.context, m, now) != 1)
        return;
    // Until here only the body's length is known; the clamp keeps it within the room given to
    // funcOut.next.
    frame.length = (uint16_t)(m->body.m_DataSize <= WCOMFRAME_MAX_BODY ? m->body.m_DataSize : WCOMFRAME_MAX_BODY);
    wComLink_PrepareBuffer(&frame, wComFrameMode_DATA);
    ssize_t sent = sendto(link->output, frame.storage, frame.length, 0, (const sockaddr*)&link->destination,
                          sizeof link->destination);
    if (sent < 0) {
        // A full socket buffer drops the frame without a log, and nothing here keeps it for
        // another turn.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            wrintf("%s TX: %i\r\n", UDPLink_Name(link), (int)sent);
        return;
    }
    if ((size_t)sent < frame.length) {
        // No system call failed on a short send, so the errno is set by hand; code 0 is none of
        // the UDPLINK_ERROR values.
        link->error = 0;
        link->savedErrno = EMSGSIZE;
        link->state = UDPLinkState_Error;
    }
}

void UDPLink_Work(UDPLink* link, uint64_t now)
{
    if (link == nullptr)
        return;
    switch (link->state) {
    case UDPLinkState_Idle:
        if (link->broadcast)
            wrintf("UDPBroadcast_State_Idle\r\n");
        link->state = UDPLinkState_ConnectInput;
        break;
    case UDPLinkState_ConnectInput:
        if (link->broadcast)
            wrintf("UDPBroadcast_State_ConnectInput\r\n");
        UDPLink_ConnectInput(link);
        break;
    case UDPLinkState_ConnectOutput:
        if (link->broadcast)
            wrintf("UDPBroadcast_State_ConnectOutput\r\n");
        UDPLink_ConnectOutput(link);
        break;
    case UDPLinkState_Receive:
        UDPLink_Receive(link, now);
        break;
    case UDPLinkState_Transmit:
        UDPLink_Transmit(link, now);
        break;
    case UDPLinkState_Error:
        wrintf("%s_State_Error: %i (%s)\r\n", UDPLink_Name(link), link->error, strerror(link->savedErrno));
        // With now = 50000 a broadcast link waits until 51000 and a multicast link until 54000.
        // The sockets stay open meanwhile and are closed in the Close state.
        link->waitEnd = now + (link->broadcast ? 1000u : 4000u);
        link->state = UDPLinkState_Wait;
        break;
    case UDPLinkState_Wait:
        if (now >= link->waitEnd)
            link->state = UDPLinkState_Close;
        break;
    case UDPLinkState_Close:
    // An unknown state value is handled like Close, so the link starts over.
    default:
        UDPLink_CloseSockets(link);
        link->state = UDPLinkState_Idle;
        break;
    }
}

void UDPLink_HandlePacket(UDPLink* link, const uint8_t* body, uint16_t length, uint64_t now)
{
    // No upper side yet: the frame is dropped, never passed to a null call.
    if (link->funcOut.received == nullptr)
        return;
    ComMessage* m = &link->rxMessage;
    ComMessage_Clear(m);
    m->proto = ComMessage_ProtoType_WCOM;
    m->state = ComMessage_State_RECEIVED;
    Buffer_Set(&m->body, (void*)body, length);
    // Buffer_Set only attaches the memory; this marks the bytes as written, without which the body
    // would count as empty. The body is only lent, so a receiver must copy what it needs after
    // returning.
    Buffer_ForwardWrite(&m->body, length);
    int r = link->funcOut.received(link->funcOut.context, m, now);
    if (r < 0)
        wrintf("%s_HandlePacket->m_FuncOut.received: %i\r\n", UDPLink_Name(link), r);
}

void UDPLink_Dispose(UDPLink* link)
{
    UDPLink_CloseSockets(link);
    // The worker must not step the link once its string is gone, so the task goes first.
    if (link->task != nullptr) {
        StateMachineWorker_DeleteTask(link->task);
        link->task = nullptr;
    }
    wString_Dispose(&link->address);
    // With funcOut cleared, a later UDPLink_HandlePacket drops its frame and does not call a layer
    // that may no longer exist.
    memset(&link->funcOut, 0, sizeof link->funcOut);
}
