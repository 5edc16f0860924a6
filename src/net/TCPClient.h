#pragma once
#include "foundation/wString.h"
#include "net/Socket.h"

#include <cstdint>

// A TCP stream client whose connect is a step function polled from a worker
// task: the host name goes through the asynchronous DNS client, so a name
// that is still being resolved gives 2, never a wait. Also the byte stream
// under the cloud link's frames.

enum {
    TCPCLIENT_STATE_NEW = 0,
    TCPCLIENT_STATE_CONNECTED = 2,
    TCPCLIENT_STATE_DISCONNECTED = 3,
};

struct TCPClient {
    wString host;
    uint16_t port;
    int state;       // TCPCLIENT_STATE_
    Socket* socket;  // owned; NULL before the first connect
};

// 0 ok; -1 the host string could not be made.
int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port);
// 0 ok; -1 no memory; -2 initialising failed (logged).
int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out);
// Step: 0 connected (the connection itself completes in the background;
// writes give 0 until it has), 2 the name is being resolved, 3 failed.
int TCPClient_Connect(TCPClient* client, uint64_t now);
int TCPClient_Read(TCPClient* client, void* buffer, size_t size);        // Socket_Read; -1 without a socket
int TCPClient_Write(TCPClient* client, const void* data, size_t length); // Socket_Write; -1 without a socket
// 1 when the peer has ended the stream (a read gave 0 for that reason).
int TCPClient_PeerClosed(const TCPClient* client);
int TCPClient_Disconnect(TCPClient* client); // frees the socket, state 3; gives 1
void TCPClient_Dispose(TCPClient* client);   // disconnects, frees the host
void TCPClient_DisposePtr(TCPClient** client);
