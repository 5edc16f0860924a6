/*
 * Runs a TCP client as a small state record around one owned socket. A worker repeats the connect
 * step until it gives 0 or 3; after that, reads and writes go straight to the socket.
 * Disconnecting keeps the host and port, so the same record can connect again, while disposing
 * releases the host too.
 */
#include "net/TCPClient.h"

#include "net/SocketOwner.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port)
{
    memset(client, 0, sizeof(*client));
    // Relies on the memset above: a failure here leaves socket NULL and state 0.
    if (SocketOwner_InitializeHost(&client->host, host) != 0)
        return -1;
    client->port = port;
    client->state = TCPCLIENT_STATE_NEW;
    return 0;
}

int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out)
{
    return SocketOwner_InitializePtr(out, TCPClient_Initialize, host, port, "TCPClient_Initialize");
}

int TCPClient_Connect(TCPClient* client, uint64_t now)
{
    if (client == NULL)
        return 3;
    // Repeated calls are harmless once connected: the open socket is kept, not replaced.
    if (client->state == TCPCLIENT_STATE_CONNECTED)
        return 0;
    int opened = SocketOwner_Open(&client->host, client->port, SOCK_STREAM, IPPROTO_TCP, NULL, &client->socket, now);
    // On 2 or 3 the state stays as it was, so the next call tries again from the resolver.
    if (opened == 0)
        client->state = TCPCLIENT_STATE_CONNECTED;
    return opened;
}

int TCPClient_Read(TCPClient* client, void* buffer, size_t size)
{
    if (client == NULL || client->socket == NULL)
        return -1;
    return Socket_Read(client->socket, buffer, size);
}

int TCPClient_Write(TCPClient* client, const void* data, size_t length)
{
    if (client == NULL || client->socket == NULL)
        return -1;
    return Socket_Write(client->socket, data, length);
}

int TCPClient_PeerClosed(const TCPClient* client)
{
    return client != NULL && client->socket != NULL && client->socket->peerClosed ? 1 : 0;
}

int TCPClient_Disconnect(TCPClient* client)
{
    if (client == NULL)
        return 1;
    // Freed through its address, so that later reads and writes meet the NULL check and give -1.
    Socket_DisposePtr(&client->socket);
    client->state = TCPCLIENT_STATE_DISCONNECTED;
    return 1;
}

void TCPClient_Dispose(TCPClient* client)
{
    if (client == NULL)
        return;
    TCPClient_Disconnect(client);
    wString_Dispose(&client->host);
}

void TCPClient_DisposePtr(TCPClient** client)
{
    SocketOwner_DisposePtr(client, TCPClient_Dispose);
}
