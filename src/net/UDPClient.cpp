/*
 * Gives a host name and port a datagram socket that is opened in steps: the caller repeats
 * UDPClient_Connect with the current time until it gives 0, then reads and writes through the same
 * Socket. The state only tells Connect whether there is still something to open; Read and Write
 * look at the socket pointer instead.
 */
#include "net/UDPClient.h"

#include "foundation/wrintf.h"
#include "net/SocketOwner.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

int UDPClient_Initialize(UDPClient* client, const char* host, uint16_t port)
{
    memset(client, 0, sizeof(*client));
    if (SocketOwner_InitializeHost(&client->host, host) != 0)
        return -1;
    client->port = port;
    client->state = UDPCLIENT_STATE_NEW;
    return 0;
}

int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out)
{
    return SocketOwner_InitializePtr(out, UDPClient_Initialize, host, port, "UDPClient_Initialize");
}

int UDPClient_Connect(UDPClient* client, uint64_t now)
{
    if (client == NULL)
        return 3;
    // An open client gives 0 at once, so Connect may be called on each step; a closed one goes on
    // and opens again.
    if (client->state == UDPCLIENT_STATE_OPEN)
        return 0;
    int opened = SocketOwner_Open(&client->host, client->port, SOCK_DGRAM, IPPROTO_UDP, "UDPClient_Connect",
                                  &client->socket, now);
    if (opened == 0)
        client->state = UDPCLIENT_STATE_OPEN;
    return opened;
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
    // Disconnecting comes first because its log line still reads host.text, which the next step
    // disposes.
    UDPClient_Disconnect(client);
    wString_Dispose(&client->host);
}

void UDPClient_DisposePtr(UDPClient** client)
{
    SocketOwner_DisposePtr(client, UDPClient_Dispose);
}
