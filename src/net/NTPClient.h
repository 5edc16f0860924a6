#pragma once
#include "net/UDPClient.h"

#include <cstddef>
#include <cstdint>

// One SNTP request at a time to the configured time server: the server's
// transmit time, in ms since 1970, goes to a callback. The client never sets
// a clock; whoever does uses SetSystemTimeMS.
//
// A request ends within NTPCLIENT_DEADLINE_MS of NTPClient_Get, answered or
// not (then with error 1 and time 0). An answer counts only when it echoes
// the 8 random bytes the request carried in its transmit field, is a server
// reply (mode 4) from a synchronised server (leap indicator not 3, stratum
// 1 .. 15) and carries a transmit time.

struct StateMachineWorkerTask;
struct NTPClient;

// error 0 with the server's time in ms since 1970; error 1 with time 0.
typedef void (*NTPClient_Callback)(NTPClient* client, uint64_t now, int error, void* context, uint64_t timeMS);

constexpr size_t NTP_PACKET_SIZE = 48;
constexpr uint16_t NTP_PORT = 123;
constexpr uint64_t NTPCLIENT_DEADLINE_MS = 10000;

enum {
    NTPCLIENT_IDLE = 0,
    NTPCLIENT_CONNECTING = 1,
    NTPCLIENT_SENDING = 2,
    NTPCLIENT_WAITING = 3,
    NTPCLIENT_FINISHING = 4,
    NTPCLIENT_FREE = 5,
};

struct NTPClient {
    UDPClient* udp; // of the current request
    uint8_t state;  // NTPCLIENT_
    StateMachineWorkerTask* task; // while a request runs
    uint8_t packet[NTP_PACKET_SIZE];
    uint8_t nonce[8];   // what the request carried in bytes 40 .. 47
    uint64_t deadline;  // monotonic ms at which the request gives up
    void* context;
    NTPClient_Callback callback;
    char server[256];   // time server host
    uint16_t port;
};

extern NTPClient* g_NTPClient;

// Clears the record and takes the server from the "ntp" endpoint (":port"
// optional, else 123): 0.
int NTPClient_Initialize(NTPClient* client);
int NTPClient_InitializePtr(NTPClient** out); // 0; -1 no memory; -2 initialise failed (logged)
int NTPClient_InitializeGlobal(void);         // 0 made, 1 exists already, -1 failed
// The time server a request goes to (tests point it at their peer): 0, -1 no fit.
int NTPClient_SetServer(NTPClient* client, const char* host, uint16_t port);
// client NULL: g_NTPClient. 0 started; 1 a request runs (nothing changed);
// -1 no client, no server, or its UDP client could not be made; -3 no task.
// A start that fails leaves the client idle.
int NTPClient_Get(NTPClient* client, void* context, NTPClient_Callback callback);
void NTPClient_Work(StateMachineWorkerTask* task, uint64_t now);
// Checks one answer against the request's nonce: 0 and *timeMS; -1 not 48
// bytes, -2 another originate, -3 not mode 4, -4 leap indicator 3,
// -5 stratum not 1 .. 15, -6 no transmit time.
int NTPClient_ParseAnswer(const uint8_t* packet, size_t length, const uint8_t nonce[8], uint64_t* timeMS);
// Marks the client to be freed by its task's next step (safe in a callback).
void NTPClient_Dispose(NTPClient* client);
void NTPClient_Internal_Dispose(NTPClient* client);
void NTPClient_DisposePtr(NTPClient** client); // at once: task, UDP client, record
void NTPClient_DisposeGlobal(void);
