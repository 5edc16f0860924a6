/*
 * Wraps one IPv4 descriptor in a Socket record whose calls return at once instead of waiting.
 * Initialising either adopts an open descriptor or creates one and starts a connect; reads and
 * writes then move the state to connected on the first bytes passed, or to failed on a hard error.
 * Disconnecting closes the descriptor and sets fd to -1, which the later calls check before they
 * touch the kernel. The Ptr variants add heap ownership through WAllocator around the same steps.
 */
#include "net/Socket.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

int Socket_SetNonBlocking(int fd)
{
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop flags such as O_APPEND.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    return 0;
}

static int Socket_SetCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        return -1;
    return 0;
}

// Useful after binding to port 0, when the kernel picks the number. sin_port is in network order:
// port 8080 (0x1F90) would read as 36895 (0x901F) on a little-endian machine without ntohs.
uint16_t Socket_LocalPort(int fd)
{
    struct sockaddr_in local;
    socklen_t length = sizeof(local);
    memset(&local, 0, sizeof(local));
    if (fd < 0 || getsockname(fd, (struct sockaddr*)&local, &length) != 0 || local.sin_family != AF_INET)
        return 0;
    return ntohs(local.sin_port);
}

int Socket_Initialize(Socket* socket, int type, int protocol, uint32_t address, uint16_t port, int existing)
{
    memset(socket, 0, sizeof(*socket));
    socket->fd = -1;
    socket->type = type;
    socket->address.sin_family = AF_INET;
    // Host order becomes network order here and nowhere else.
    socket->address.sin_addr.s_addr = htonl(address);
    socket->address.sin_port = htons(port);
    if (existing >= 0) {
        // An accepted descriptor may come from a plain accept(): make sure.
        Socket_SetNonBlocking(existing);
        Socket_SetCloseOnExec(existing);
        socket->fd = existing;
        socket->state = SOCKET_STATE_CONNECTED;
        struct sockaddr_in peer;
        socklen_t length = sizeof(peer);
        // If the peer can't be read or is not IPv4, the address and port passed in by the caller
        // stay in place.
        if (getpeername(existing, (struct sockaddr*)&peer, &length) == 0 && peer.sin_family == AF_INET)
            socket->address = peer;
        int kind = 0;
        socklen_t kindLength = sizeof(kind);
        if (getsockopt(existing, SOL_SOCKET, SO_TYPE, &kind, &kindLength) == 0)
            socket->type = kind;
        return 0;
    }
    int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return -1;
    socket->fd = fd;
    // A non-blocking connect is in progress (EINPROGRESS); its outcome shows
    // in the first reads and writes and in SO_ERROR.
    int started = connect(fd, (const struct sockaddr*)&socket->address, sizeof(socket->address));
    (void)started;
    socket->state = SOCKET_STATE_CONNECTING;
    return 0;
}

int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, int existing, Socket** out)
{
    *out = NULL;
    Socket* socket = (Socket*)WAllocator_Calloc(sizeof(Socket));
    if (socket == NULL)
        return -1;
    int result = Socket_Initialize(socket, type, protocol, address, port, existing);
    if (result != 0) {
        wrintf("Socket_Initialize: %i\r\n", result);
        // Socket_Initialize fails only before it stores a descriptor, so freeing the record is
        // enough here.
        WAllocator_Free(socket);
        return -2;
    }
    *out = socket;
    return 0;
}

int Socket_Read(Socket* socket, void* buffer, size_t size)
{
    if (socket == NULL || socket->fd < 0)
        return -1;
    // The count is returned as an int, so one call moves at most 2147483647 bytes.
    if (size > INT32_MAX)
        size = INT32_MAX;
    ssize_t n = recv(socket->fd, buffer, size, 0);
    if (n > 0) {
        socket->state = SOCKET_STATE_CONNECTED;
        return (int)n;
    }
    // An empty datagram or a zero-size read also gives 0, so only a stream read with room in the
    // buffer counts as the peer's end.
    if (n == 0) {
        // The same 0 as "nothing there"; the mark tells the two apart.
        if (socket->type == SOCK_STREAM && size > 0)
            socket->peerClosed = 1;
        return 0;
    }
    // An interrupted call is reported like an empty one; the caller simply tries again later.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    socket->state = SOCKET_STATE_FAILED;
    return -1;
}

int Socket_Write(Socket* socket, const void* data, size_t length)
{
    if (socket == NULL || socket->fd < 0)
        return -1;
    if (length > INT32_MAX)
        length = INT32_MAX;
    // MSG_NOSIGNAL: a gone peer is an error result, never a SIGPIPE.
    ssize_t n = send(socket->fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) {
        // A send of zero bytes proves nothing about a connect still in progress, so the state
        // stays as it was.
        if (n > 0)
            socket->state = SOCKET_STATE_CONNECTED;
        return (int)n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    socket->state = SOCKET_STATE_FAILED;
    return -1;
}

// Reading SO_ERROR also clears it in the kernel, so a second call may give 0 after the first gave
// the error.
int Socket_PendingError(const Socket* socket)
{
    if (socket == NULL || socket->fd < 0)
        return -1;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    return error;
}

int Socket_Disconnect(Socket* socket)
{
    if (socket == NULL)
        return 1;
    if (socket->fd >= 0)
        close(socket->fd);
    // Forgetting the number makes a repeated disconnect harmless: the kernel may already have
    // given it to another descriptor.
    socket->fd = -1;
    socket->state = SOCKET_STATE_IDLE;
    return 1;
}

void Socket_Dispose(Socket* socket)
{
    Socket_Disconnect(socket);
}

void Socket_DisposePtr(Socket** socket)
{
    if (socket == NULL || *socket == NULL)
        return;
    Socket_Disconnect(*socket);
    WAllocator_Free(*socket);
    *socket = NULL;
}
