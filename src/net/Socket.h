#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

// A thin non-blocking IPv4 socket. Reads and writes give the byte count, 0
// when they would block and -1 on an error; a stream read also gives 0 when
// the peer has closed, and then sets peerClosed so that a client can tell a
// finished stream from a slow one. Descriptors are non-blocking and
// close-on-exec from their creation.

enum {
    SOCKET_STATE_FAILED = -1,
    SOCKET_STATE_IDLE = 0,
    SOCKET_STATE_CONNECTING = 1,
    SOCKET_STATE_CONNECTED = 2, // connected or adopted
};

constexpr int SOCKET_NONE = -1; // "no existing descriptor"

struct Socket {
    int fd;                      // -1 when closed
    int state;                   // SOCKET_STATE_
    int type;                    // SOCK_STREAM or SOCK_DGRAM
    uint8_t peerClosed;          // a stream read saw the peer's end of stream
    struct sockaddr_in address;  // the peer (network order, as the kernel takes it)
};

// existing >= 0: adopts that descriptor (state 2; made non-blocking and
// close-on-exec), 0. Otherwise opens an IPv4 socket of the type and protocol
// (-1 when that fails) and starts a non-blocking connect to the address and
// port, both in host order (state 1), 0.
int Socket_Initialize(Socket* socket, int type, int protocol, uint32_t address, uint16_t port, int existing);
// Allocates and initialises: 0 ok, -1 no memory, -2 Socket_Initialize failed
// (logged; nothing is left allocated).
int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, int existing, Socket** out);

int Socket_Read(Socket* socket, void* buffer, size_t size);         // bytes, 0 nothing/closed, -1 error
int Socket_Write(Socket* socket, const void* data, size_t length);  // bytes, 0 would block, -1 error
// The socket's pending error (SO_ERROR): 0 none, an errno value, or -1 when
// it cannot be read (no descriptor included).
int Socket_PendingError(const Socket* socket);

int Socket_Disconnect(Socket* socket); // closes the descriptor, state 0; gives 1
void Socket_Dispose(Socket* socket);   // the same
void Socket_DisposePtr(Socket** socket);

// O_NONBLOCK on the descriptor: 0 ok, -1 failed.
int Socket_SetNonBlocking(int fd);
// The local port a descriptor is bound to (host order), 0 when unknown.
uint16_t Socket_LocalPort(int fd);
