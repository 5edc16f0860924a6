#pragma once
#include "foundation/WAllocator.h"
#include "foundation/wString.h"
#include "foundation/wrintf.h"
#include "net/Socket.h"

#include <cstdint>
#include <netinet/in.h>
#include <type_traits>

// What the records that own a socket share: for the clients (TCPClient,
// UDPClient, TLSClient) the host name they keep and the connect step that
// resolves it through the asynchronous DNS client and opens a fresh socket
// to it; for the servers (TCPServer, TLSServer) the non-blocking listening
// socket, its bind and listen and a connection accepted and adopted as a
// Socket; for all of them allocation and release.

// host made and set to text (NULL: empty). 0; -1 the string could not be
// made (nothing left allocated).
int SocketOwner_InitializeHost(wString* host, const char* text);

// One connect step to host:port: the name is resolved without waiting,
// then *socket is replaced by a new non-blocking socket of type and
// protocol. announce, when not NULL, is logged as "<announce>(host:port);"
// once the name is resolved. 0 opened; 2 the name is being resolved; 3 it
// did not resolve, or no socket ("Socket_InitializePtr: %i").
int SocketOwner_Open(const wString* host, uint16_t port, int type, int protocol, const char* announce,
                     Socket** socket, uint64_t now);

// A non-blocking, close-on-exec TCP socket (SO_REUSEADDR when reuse is 1):
// its descriptor, or -1.
int SocketOwner_OpenListener(int reuse);
// Binds fd to the IPv4 address (host order) and port (0: the kernel picks)
// into *bound, and listens. 0; -1 fd below 0 or bind failed; -2 listen
// failed. The caller closes fd on failure.
int SocketOwner_Listen(int fd, uint32_t address, uint16_t port, struct sockaddr_in* bound);
// At most one connection from fd, logged "<label>newFd: %i" and adopted as
// a new Socket (the caller owns it); NULL when none waits or it could not
// be adopted (then closed, "Socket_InitializePtr: %i").
Socket* SocketOwner_Accept(int fd, const char* label);
// Closes *fd when open; *fd becomes -1.
void SocketOwner_CloseListener(int* fd);

// A zero-filled record from WAllocator, initialised with (a, b). 0; -1 no
// memory; -2 initialise failed ("<name>: %i"; nothing left allocated).
template <typename Owner, typename A, typename B>
int SocketOwner_InitializePtr(Owner** out, int (*initialize)(Owner*, A, B), std::type_identity_t<A> a,
                              std::type_identity_t<B> b, const char* name)
{
    *out = NULL;
    Owner* owner = (Owner*)WAllocator_Calloc(sizeof(Owner));
    if (owner == NULL)
        return -1;
    int result = initialize(owner, a, b);
    if (result != 0) {
        wrintf("%s: %i\r\n", name, result);
        WAllocator_Free(owner);
        return -2;
    }
    *out = owner;
    return 0;
}

// Disposes and frees *owner, and clears the pointer; NULL is ignored.
template <typename Owner>
void SocketOwner_DisposePtr(Owner** owner, void (*dispose)(Owner*))
{
    if (owner == NULL || *owner == NULL)
        return;
    dispose(*owner);
    WAllocator_Free(*owner);
    *owner = NULL;
}
