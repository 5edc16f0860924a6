/*
 * Gives the socket records their shared building blocks, as free functions that work on fields the
 * caller owns. A client passes its host string and socket pointer to the connect step, which
 * returns early while the name is being resolved. A server opens a listener, binds it, then
 * accepts from it repeatedly, so the descriptor passes through these calls in that order.
 */
#include "net/SocketOwner.h"

#include "net/Vorn_DNSClient.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

int SocketOwner_InitializeHost(wString* host, const char* text)
{
    if (wString_Initialize(host, 8) != 0)
        return -1;
    if (text != NULL && wString_Set(host, text) != 0) {
        // The string already exists here, so it is released before failing.
        wString_Dispose(host);
        return -1;
    }
    return 0;
}

int SocketOwner_Open(const wString* host, uint16_t port, int type, int protocol, const char* announce,
                     Socket** socket, uint64_t now)
{
    uint32_t address = 0;
    int resolved = Vorn_DNSClient_Resolve(host->text, &address, now);
    if (resolved == 1)
        return 2;
    if (resolved != 2 && resolved != 3)
        return 3;
    if (announce != NULL)
        wrintf("%s(%s:%u);\r\n", announce, host->text, (unsigned)port);
    // The old socket is dropped only after the name has resolved, so a step that gives 2 or a
    // resolver failure leaves *socket untouched.
    Socket_DisposePtr(socket);
    int opened = Socket_InitializePtr(type, protocol, address, port, SOCKET_NONE, socket);
    if (opened != 0) {
        wrintf("Socket_InitializePtr: %i\r\n", opened);
        return 3;
    }
    return 0;
}

int SocketOwner_OpenListener(int reuse)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    if (reuse == 1) {
        int on = 1;
        // This has to be set before bind to have an effect there.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    return fd;
}

int SocketOwner_Listen(int fd, uint32_t address, uint16_t port, struct sockaddr_in* bound)
{
    memset(bound, 0, sizeof(*bound));
    bound->sin_family = AF_INET;
    bound->sin_addr.s_addr = htonl(address);
    bound->sin_port = htons(port);
    // *bound is already filled when this fails, and bind does not write to it: a requested port 0
    // stays 0 in sin_port.
    if (fd < 0 || bind(fd, (const struct sockaddr*)bound, sizeof(*bound)) != 0)
        return -1;
    if (listen(fd, 128) != 0)
        return -2;
    return 0;
}

Socket* SocketOwner_Accept(int fd, const char* label)
{
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are asked for again.
    int accepted = accept4(fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0)
        return NULL;
    wrintf("%snewFd: %i\r\n", label, accepted);
    Socket* socket = NULL;
    int adopted = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, 0, 0, accepted, &socket);
    if (adopted != 0) {
        wrintf("Socket_InitializePtr: %i\r\n", adopted);
        // No Socket owns the descriptor yet, so it is closed here.
        shutdown(accepted, SHUT_RDWR);
        close(accepted);
        return NULL;
    }
    return socket;
}

void SocketOwner_CloseListener(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}
