#pragma once
#include "net/Socket.h"

#include <cstdint>
#include <netinet/in.h>

// A listening TCP server that accepts at most one connection per work step
// and hands it to its callback. The callback gives 0 when it has taken the
// socket over (it disposes it later with Socket_DisposePtr), any other value
// makes the server close it at once.

typedef int (*TCPServer_Callback)(Socket* socket, void* user);

struct TCPServer {
    uint16_t port;               // the bound port (the kernel's pick when 0 was asked)
    int fd;                      // listening descriptor; -1 none
    struct sockaddr_in address;  // listening address
    void* user;
    TCPServer_Callback callback;
};

// Opens the listening socket (SO_REUSEADDR when reuse is 1): 0 ok, -1 failed.
int TCPServer_Initialize(TCPServer* server, int reuse, void* user);
// 0 ok; -1 no memory; -2 initialising failed (logged).
int TCPServer_InitializePtr(int reuse, void* user, TCPServer** out);
// Binds any local address on the port and listens: 0 ok; -1 bind failed,
// -2 listen failed (the socket is closed on either).
int TCPServer_Listen(TCPServer* server, uint16_t port, TCPServer_Callback callback);
// The same on one IPv4 address (host order), e.g. INADDR_LOOPBACK; port 0
// lets the kernel pick one, which server->port then holds.
int TCPServer_ListenOn(TCPServer* server, uint32_t address, uint16_t port, TCPServer_Callback callback);
void TCPServer_Work(TCPServer* server); // accepts at most one connection
void TCPServer_Disconnect(TCPServer* server); // closes the listening socket
void TCPServer_Dispose(TCPServer* server);
void TCPServer_DisposePtr(TCPServer** server);
