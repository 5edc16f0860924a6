/*
 * Asks an NTP server for the time in one UDP exchange, driven step by step from a worker task.
 * NTPClient_Get opens the UDP client, sets the deadline and creates the task; NTPClient_Work then
 * connects, sends, waits for an answer that passes NTPClient_ParseAnswer, and reports through the
 * callback: error 0 with Unix milliseconds, or error 1 with time 0. The pass after that releases
 * the UDP client and the task, and the client is idle again. A client carries one request at a
 * time.
 */
#include "net/NTPClient.h"

#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <bsd/stdlib.h>
#include <cstdio>
#include <cstring>

// Used by NTPClient_Get when it is given NULL.
NTPClient* g_NTPClient = NULL;

// 2^32 - 2208988800: the seconds from 1900 to 1970 taken away modulo 2^32.
static constexpr uint32_t kNTPToUnix = 2085978496u;

int NTPClient_Initialize(NTPClient* client)
{
    memset(client, 0, sizeof(*client));
    client->port = NTP_PORT;
    const char* text = Endpoints_Get()->ntp;
    if (text[0] != '\0' &&
        Endpoints_SplitHostPort(text, client->server, sizeof(client->server), &client->port, NTP_PORT) != 0) {
        // With an empty server NTPClient_Get returns -1 until NTPClient_SetServer names one.
        client->server[0] = '\0';
        client->port = NTP_PORT;
    }
    return 0;
}

int NTPClient_InitializePtr(NTPClient** out)
{
    *out = NULL;
    NTPClient* client = (NTPClient*)WAllocator_Calloc(sizeof(NTPClient));
    if (client == NULL)
        return -1;
    int result = NTPClient_Initialize(client);
    if (result != 0) {
        wrintf("NTPClient_InitializePtr: %i\r\n", result);
        WAllocator_Free(client);
        return -2;
    }
    *out = client;
    return 0;
}

int NTPClient_InitializeGlobal(void)
{
    if (g_NTPClient != NULL)
        return 1;
    return NTPClient_InitializePtr(&g_NTPClient) == 0 ? 0 : -1;
}

int NTPClient_SetServer(NTPClient* client, const char* host, uint16_t port)
{
    // A name that does not fit with its terminator is refused, as a shortened one would name
    // another host.
    if (client == NULL || host == NULL || strlen(host) >= sizeof(client->server))
        return -1;
    snprintf(client->server, sizeof(client->server), "%s", host);
    client->port = port;
    return 0;
}

// Ends the request but keeps the client and its server, ready for the next NTPClient_Get.
static void NTPClient_Finish(NTPClient* client)
{
    UDPClient_DisposePtr(&client->udp);
    StateMachineWorker_DeleteTask(client->task);
    client->task = NULL;
    client->context = NULL;
    client->callback = NULL;
    client->state = NTPCLIENT_IDLE;
}

int NTPClient_Get(NTPClient* client, void* context, NTPClient_Callback callback)
{
    if (client == NULL)
        client = g_NTPClient;
    if (client == NULL)
        return -1;
    // Starting over here would replace the callback and the UDP client of the request under way.
    if (client->state != NTPCLIENT_IDLE)
        return 1;
    if (client->server[0] == '\0' || UDPClient_InitializePtr(client->server, client->port, &client->udp) != 0)
        return -1;
    client->state = NTPCLIENT_CONNECTING;
    client->context = context;
    client->callback = callback;
    // One deadline covers the whole exchange, from connecting to the answer, not each step.
    client->deadline = SystemMonotonicMS(NULL) + NTPCLIENT_DEADLINE_MS;
    if (client->task == NULL) {
        client->task = StateMachineWorker_CreateTask(client, NTPClient_Work, "NTPClient", NULL);
        if (client->task == NULL) {
            NTPClient_Finish(client);
            return -3;
        }
    }
    return 0;
}

int NTPClient_ParseAnswer(const uint8_t* packet, size_t length, const uint8_t nonce[8], uint64_t* timeMS)
{
    if (length != NTP_PACKET_SIZE)
        return -1;
    // Bytes 24 to 31 are the originate timestamp, which must repeat the random bytes of the
    // request.
    if (memcmp(packet + 24, nonce, 8) != 0)
        return -2;
    // The low three bits are the mode, 4 for a server; the top two are the leap indicator, where 3
    // means a clock that is not synchronized. A first byte of 0x1C is leap 0, version 3, mode 4
    // and passes both tests.
    if ((packet[0] & 0x07) != 4)
        return -3;
    if ((packet[0] >> 6) == 3)
        return -4;
    // Stratum 0 marks a refusal by the server (a "kiss-o'-death" packet), and 16 an unsynchronized
    // one.
    if (packet[1] < 1 || packet[1] > 15)
        return -5;
    uint32_t seconds = 0;
    Memory_ParseUInt32(packet + 40, &seconds);
    // Zero stands for an unset time. The sum below wraps in 32 bits: 2208988800 gives 0, the start
    // of 1970, and 1, just after the NTP counter rolls over in 2036, gives 2085978497. Results
    // thus reach from 1970 into 2106.
    if (seconds == 0)
        return -6;
    // Whole seconds; the fraction in bytes 44 .. 47 is not used.
    *timeMS = (uint64_t)(uint32_t)(seconds + kNTPToUnix) * 1000u;
    return 0;
}

// The callback, then the end of the request unless the callback asked for
// the client to be freed.
static void NTPClient_Report(NTPClient* client, uint64_t now, int error, uint64_t timeMS)
{
    // The state is still busy during the callback, so an NTPClient_Get on this client from inside
    // it returns 1.
    NTPClient_Callback callback = client->callback;
    if (callback != NULL)
        callback(client, now, error, client->context, timeMS);
    // NTPClient_Dispose only marks the state while a task exists, so the client can still be read
    // after the callback.
    if (client->state != NTPCLIENT_FREE)
        client->state = NTPCLIENT_FINISHING;
}

void NTPClient_Work(StateMachineWorkerTask* task, uint64_t now)
{
    NTPClient* client = (NTPClient*)task->context;
    if (client == NULL)
        return;
    if (client->state == NTPCLIENT_FREE) {
        NTPClient_Internal_Dispose(client);
        return;
    }
    // The range test relies on the enum keeping the connecting, sending and waiting states
    // together, with the others outside.
    if (client->state >= NTPCLIENT_CONNECTING && client->state <= NTPCLIENT_WAITING && now >= client->deadline) {
        wrintf("NTPClient: no answer from %s:%u in %u ms\r\n", client->server, (unsigned)client->port,
               (unsigned)NTPCLIENT_DEADLINE_MS);
        // The state is now finishing or free, so the switch below completes the work in this same
        // pass.
        NTPClient_Report(client, now, 1, 0);
    }
    switch (client->state) {
    case NTPCLIENT_CONNECTING: {
        int connected = UDPClient_Connect(client->udp, now);
        if (connected == 0)
            client->state = NTPCLIENT_SENDING;
        else if (connected == 3)
            NTPClient_Report(client, now, 1, 0);
        break;
    }
    case NTPCLIENT_SENDING:
        memset(client->packet, 0, sizeof(client->packet));
        client->packet[0] = 0x1B; // leap indicator 0, version 3, mode 3 (client)
        // Servers copy the transmit field into the answer's originate field:
        // random bytes there tie the answer to this request.
        arc4random_buf(client->nonce, sizeof(client->nonce));
        // Bytes 40 to 47 of the request come back as bytes 24 to 31 of the answer.
        memcpy(client->packet + 40, client->nonce, sizeof(client->nonce));
        // After an incomplete write the state stays, and the next pass builds the packet again
        // with a new nonce.
        if (UDPClient_Write(client->udp, client->packet, sizeof(client->packet)) == (int)sizeof(client->packet))
            client->state = NTPCLIENT_WAITING;
        break;
    case NTPCLIENT_WAITING: {
        // One byte larger than a packet, so that an oversized datagram fails the length check
        // instead of being cut to a valid size.
        uint8_t answer[NTP_PACKET_SIZE + 1];
        int n = UDPClient_Read(client->udp, answer, sizeof(answer));
        uint64_t timeMS = 0;
        if (n > 0) {
            // A rejected answer does not end the request; the right one may still arrive before
            // the deadline.
            int checked = NTPClient_ParseAnswer(answer, (size_t)n, client->nonce, &timeMS);
            if (checked == 0)
                NTPClient_Report(client, now, 0, timeMS);
            else
                wrintf("NTPClient: answer ignored (%i)\r\n", checked);
        }
        break;
    }
    case NTPCLIENT_FINISHING:
        NTPClient_Finish(client);
        break;
    case NTPCLIENT_FREE:
        NTPClient_Internal_Dispose(client);
        break;
    default:
        break;
    }
}

void NTPClient_Dispose(NTPClient* client)
{
    if (client == NULL)
        return;
    if (client->task == NULL) {
        // No task to do it later: nothing runs, so free it now.
        NTPClient_Internal_Dispose(client);
        return;
    }
    // The task's next pass frees the client; a request still waiting ends without its callback.
    client->state = NTPCLIENT_FREE;
}

void NTPClient_Internal_Dispose(NTPClient* client)
{
    wrintf("NTPClient_Internal_Dispose\r\n");
    StateMachineWorker_DeleteTask(client->task);
    UDPClient_DisposePtr(&client->udp);
    if (g_NTPClient == client)
        g_NTPClient = NULL;
    WAllocator_Free(client);
}

void NTPClient_DisposePtr(NTPClient** client)
{
    if (client == NULL || *client == NULL)
        return;
    // Frees at once, even during a request. Inside the callback use NTPClient_Dispose instead,
    // since NTPClient_Report reads the client afterwards.
    StateMachineWorker_DeleteTask((*client)->task);
    UDPClient_DisposePtr(&(*client)->udp);
    // When client is the address of g_NTPClient itself, clearing the global here would also clear
    // *client before it is freed.
    if (g_NTPClient == *client && client != &g_NTPClient)
        g_NTPClient = NULL;
    WAllocator_Free(*client);
    *client = NULL;
}

void NTPClient_DisposeGlobal(void)
{
    NTPClient_DisposePtr(&g_NTPClient);
}
