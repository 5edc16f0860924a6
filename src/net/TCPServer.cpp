#include "net/TCPServer.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

int TCPServer_Initialize(TCPServer* server, int reuse, void* user)
{
    memset(server, 0, sizeof(*server));
    server->fd = -1;
    server->user = user;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return -1;
    if (reuse == 1) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    server->fd = fd;
    return 0;
}

int TCPServer_InitializePtr(int reuse, void* user, TCPServer** out)
{
    *out = NULL;
    TCPServer* server = (TCPServer*)WAllocator_Calloc(sizeof(TCPServer));
    if (server == NULL)
        return -1;
    int result = TCPServer_Initialize(server, reuse, user);
    if (result != 0) {
        wrintf("TCPServer_Initialize: %i\r\n", result);
        WAllocator_Free(server);
        return -2;
    }
    *out = server;
    return 0;
}

int TCPServer_Listen(TCPServer* server, uint16_t port, TCPServer_Callback callback)
{
    return TCPServer_ListenOn(server, INADDR_ANY, port, callback);
}

int TCPServer_ListenOn(TCPServer* server, uint32_t address, uint16_t port, TCPServer_Callback callback)
{
    wrintf("TCPServer_Listen(%u);\r\n", (unsigned)port);
    memset(&server->address, 0, sizeof(server->address));
    server->address.sin_family = AF_INET;
    server->address.sin_addr.s_addr = htonl(address);
    server->address.sin_port = htons(port);
    if (server->fd < 0 || bind(server->fd, (const struct sockaddr*)&server->address, sizeof(server->address)) != 0) {
        TCPServer_Disconnect(server);
        return -1;
    }
    if (listen(server->fd, 128) != 0) {
        TCPServer_Disconnect(server);
        return -2;
    }
    server->port = Socket_LocalPort(server->fd);
    server->callback = callback;
    return 0;
}

void TCPServer_Work(TCPServer* server)
{
    if (server == NULL || server->fd < 0)
        return;
    int fd = accept4(server->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    wrintf("newFd: %i\r\n", fd);
    Socket* socket = NULL;
    int adopted = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, 0, 0, fd, &socket);
    if (adopted != 0) {
        wrintf("Socket_InitializePtr: %i\r\n", adopted);
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    int kept = server->callback != NULL ? server->callback(socket, server->user) : 1;
    if (kept != 0)
        Socket_DisposePtr(&socket);
}

void TCPServer_Disconnect(TCPServer* server)
{
    if (server == NULL)
        return;
    if (server->fd >= 0)
        close(server->fd);
    server->fd = -1;
}

void TCPServer_Dispose(TCPServer* server)
{
    TCPServer_Disconnect(server);
}

void TCPServer_DisposePtr(TCPServer** server)
{
    if (server == NULL || *server == NULL)
        return;
    TCPServer_Dispose(*server);
    WAllocator_Free(*server);
    *server = NULL;
}
