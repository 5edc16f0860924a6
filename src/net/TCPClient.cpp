#include "net/TCPClient.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/Vorn_DNSClient.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port)
{
    memset(client, 0, sizeof(*client));
    if (wString_Initialize(&client->host, 8) != 0)
        return -1;
    if (host != NULL && wString_Set(&client->host, host) != 0) {
        wString_Dispose(&client->host);
        return -1;
    }
    client->port = port;
    client->state = TCPCLIENT_STATE_NEW;
    return 0;
}

int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out)
{
    *out = NULL;
    TCPClient* client = (TCPClient*)WAllocator_Calloc(sizeof(TCPClient));
    if (client == NULL)
        return -1;
    int result = TCPClient_Initialize(client, host, port);
    if (result != 0) {
        wrintf("TCPClient_Initialize: %i\r\n", result);
        WAllocator_Free(client);
        return -2;
    }
    *out = client;
    return 0;
}

int TCPClient_Connect(TCPClient* client, uint64_t now)
{
    if (client == NULL)
        return 3;
    if (client->state == TCPCLIENT_STATE_CONNECTED)
        return 0;
    uint32_t address = 0;
    int resolved = Vorn_DNSClient_Resolve(client->host.text, &address, now);
    if (resolved == 1)
        return 2;
    if (resolved != 2 && resolved != 3)
        return 3;
    Socket_DisposePtr(&client->socket);
    int opened = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, client->port, SOCKET_NONE, &client->socket);
    if (opened != 0) {
        wrintf("Socket_InitializePtr: %i\r\n", opened);
        return 3;
    }
    client->state = TCPCLIENT_STATE_CONNECTED;
    return 0;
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
    if (client == NULL || *client == NULL)
        return;
    TCPClient_Dispose(*client);
    WAllocator_Free(*client);
    *client = NULL;
}
