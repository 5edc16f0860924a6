/*
 * Runs a TCP listener that is polled instead of waited on. Initialising opens the descriptor,
 * listening binds it and stores the callback, and each work step then passes at most one accepted
 * socket to that callback. Closing the listener does not touch sockets the callback has taken
 * over.
 */
#include "net/TCPServer.h"

#include "foundation/wrintf.h"
#include "net/SocketOwner.h"

#include <cstring>

int TCPServer_Initialize(TCPServer* server, int reuse, void* user)
{
    memset(server, 0, sizeof(*server));
    // 0 is a valid descriptor, so the zeroed record needs -1 to mean none.
    server->fd = -1;
    server->user = user;
    server->fd = SocketOwner_OpenListener(reuse);
    return server->fd < 0 ? -1 : 0;
}

int TCPServer_InitializePtr(int reuse, void* user, TCPServer** out)
{
    return SocketOwner_InitializePtr(out, TCPServer_Initialize, reuse, user, "TCPServer_Initialize");
}

int TCPServer_Listen(TCPServer* server, uint16_t port, TCPServer_Callback callback)
{
    return TCPServer_ListenOn(server, INADDR_ANY, port, callback);
}

int TCPServer_ListenOn(TCPServer* server, uint32_t address, uint16_t port, TCPServer_Callback callback)
{
    wrintf("TCPServer_Listen(%u);\r\n", (unsigned)port);
    int listening = SocketOwner_Listen(server->fd, address, port, &server->address);
    if (listening != 0) {
        // This sets fd to -1, so work steps do nothing and another listen on this record gives -1.
        TCPServer_Disconnect(server);
        return listening;
    }
    // Read back from the descriptor because address.sin_port still holds the requested value: for
    // port 0, only this field has the real one.
    server->port = Socket_LocalPort(server->fd);
    server->callback = callback;
    return 0;
}

void TCPServer_Work(TCPServer* server)
{
    if (server == NULL || server->fd < 0)
        return;
    Socket* socket = SocketOwner_Accept(server->fd, "");
    if (socket == NULL)
        return;
    // Without a callback nobody can take the socket, so 1 makes it close. The server is not read
    // again after the callback returns.
    int kept = server->callback != NULL ? server->callback(socket, server->user) : 1;
    if (kept != 0)
        Socket_DisposePtr(&socket);
}

void TCPServer_Disconnect(TCPServer* server)
{
    if (server != NULL)
        SocketOwner_CloseListener(&server->fd);
}

void TCPServer_Dispose(TCPServer* server)
{
    TCPServer_Disconnect(server);
}

void TCPServer_DisposePtr(TCPServer** server)
{
    SocketOwner_DisposePtr(server, TCPServer_Dispose);
}
