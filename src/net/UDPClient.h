#pragma once
#include "foundation/wString.h"
#include "net/Socket.h"

#include <cstdint>

// The datagram twin of TCPClient: a host name and port, resolved through
// the asynchronous DNS client, and a connected non-blocking UDP socket.

enum {
    UDPCLIENT_STATE_NEW = 0,
    UDPCLIENT_STATE_OPEN = 2,
    UDPCLIENT_STATE_CLOSED = 3,
};

struct UDPClient {
    wString host;
    uint16_t port;
    int state;      // UDPCLIENT_STATE_
    Socket* socket; // owned; NULL before the first connect
};

int UDPClient_Initialize(UDPClient* client, const char* host, uint16_t port); // 0, -1 no host string
// 0 ok; -1 no memory; -2 initialising failed (logged; nothing left allocated).
int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out);
// Step: 0 open, 2 the name is being resolved, 3 failed.
int UDPClient_Connect(UDPClient* client, uint64_t now);
int UDPClient_Read(UDPClient* client, void* buffer, size_t size);        // one datagram; -1 without a socket
int UDPClient_Write(UDPClient* client, const void* data, size_t length); // one datagram; -1 without a socket
int UDPClient_Disconnect(UDPClient* client); // frees the socket, state 3; gives 1
void UDPClient_Dispose(UDPClient* client);
void UDPClient_DisposePtr(UDPClient** client);
