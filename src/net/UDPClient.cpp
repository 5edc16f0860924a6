#include "net/UDPClient.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/Vorn_DNSClient.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

int UDPClient_Initialize(UDPClient* client, const char* host, uint16_t port)
{
    memset(client, 0, sizeof(*client));
    if (wString_Initialize(&client->host, 8) != 0)
        return -1;
    if (host != NULL && wString_Set(&client->host, host) != 0) {
        wString_Dispose(&client->host);
        return -1;
    }
    client->port = port;
    client->state = UDPCLIENT_STATE_NEW;
    return 0;
}

int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out)
{
    *out = NULL;
    UDPClient* client = (UDPClient*)WAllocator_Calloc(sizeof(UDPClient));
    if (client == NULL)
        return -1;
    int result = UDPClient_Initialize(client, host, port);
    if (result != 0) {
        wrintf("UDPClient_Initialize: %i\r\n", result);
        WAllocator_Free(client);
        return -2;
    }
    *out = client;
    return 0;
}

int UDPClient_Connect(UDPClient* client, uint64_t now)
{
    if (client == NULL)
        return 3;
    if (client->state == UDPCLIENT_STATE_OPEN)
        return 0;
    uint32_t address = 0;
    int resolved = Vorn_DNSClient_Resolve(client->host.text, &address, now);
    if (resolved == 1)
        return 2;
    if (resolved != 2 && resolved != 3)
        return 3;
    wrintf("UDPClient_Connect(%s:%u);\r\n", client->host.text, (unsigned)client->port);
    Socket_DisposePtr(&client->socket);
    int opened = Socket_InitializePtr(SOCK_DGRAM, IPPROTO_UDP, address, client->port, SOCKET_NONE, &client->socket);
    if (opened != 0) {
        wrintf("Socket_InitializePtr: %i\r\n", opened);
        return 3;
    }
    client->state = UDPCLIENT_STATE_OPEN;
    return 0;
}

int UDPClient_Read(UDPClient* client, void* buffer, size_t size)
{
    if (client == NULL || client->socket == NULL)
        return -1;
    return Socket_Read(client->socket, buffer, size);
}

int UDPClient_Write(UDPClient* client, const void* data, size_t length)
{
    if (client == NULL || client->socket == NULL)
        return -1;
    return Socket_Write(client->socket, data, length);
}

int UDPClient_Disconnect(UDPClient* client)
{
    if (client == NULL)
        return 1;
    wrintf("UDPClient_Disconnect(%s:%u);\r\n", client->host.text != NULL ? client->host.text : "",
           (unsigned)client->port);
    Socket_DisposePtr(&client->socket);
    client->state = UDPCLIENT_STATE_CLOSED;
    return 1;
}

void UDPClient_Dispose(UDPClient* client)
{
    if (client == NULL)
        return;
    wrintf("UDPClient_Dispose(%p)", (void*)client);
    UDPClient_Disconnect(client);
    wString_Dispose(&client->host);
}

void UDPClient_DisposePtr(UDPClient** client)
{
    if (client == NULL || *client == NULL)
        return;
    UDPClient_Dispose(*client);
    WAllocator_Free(*client);
    *client = NULL;
}
