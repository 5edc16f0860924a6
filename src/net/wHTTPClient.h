#pragma once
#include "foundation/LinkedList.h"
#include "foundation/wString.h"
#include "net/ClientInterface.h"
#include "net/HTTPChunkDecoder.h"

#include <cstdint>

// A small plain-HTTP/1.1 client bound to one host and port, reused for one
// request after another. Its own worker task "wHTTPClient" steps a request
// through connect, send, head and body and reports the events
//   0 request sent, 1 body progress, 2 done, 3 failed
// to the request's callback; the callback reads status, headers and body
// from the client during the call. A callback result of 1 disposes the
// client.
//
// What it keeps sound: connecting and sending share the send deadline, so a
// name never answered or a peer that never accepts ends in event 3; a body
// ends only by its framing ("Content-Length" in any case, the last chunk,
// or the peer's close when neither is given), a close before that is event
// 3; a head over 8 KiB or a body over 1 MiB is event 3. Host, path and
// headers with blanks (header values may hold blanks), control bytes, CR or
// LF are refused at the call, before anything is sent. Basic credentials
// travel only to "localhost" or 127.0.0.0/8, unless the owner set
// allowPlainCredentials, and never reach a log.

constexpr uint32_t WHTTPCLIENT_HEAD_MAX = 8192;
constexpr uint32_t WHTTPCLIENT_BODY_MAX = 1u << 20;
constexpr int WHTTPCLIENT_DEFAULT_TIMEOUT = 10; // seconds, for a GET given 0

enum {
    WHTTPCLIENT_EVENT_SENT = 0,
    WHTTPCLIENT_EVENT_PROGRESS = 1,
    WHTTPCLIENT_EVENT_DONE = 2,
    WHTTPCLIENT_EVENT_FAILED = 3,
};

enum {
    WHTTPCLIENT_STATE_IDLE = 0,
    WHTTPCLIENT_STATE_CONNECTING = 1,
    WHTTPCLIENT_STATE_SENDING = 2,
    WHTTPCLIENT_STATE_HEAD = 3,
    WHTTPCLIENT_STATE_BODY = 4,
    WHTTPCLIENT_STATE_DONE = 5,
    WHTTPCLIENT_STATE_FAILED = 6,
};

struct wHTTPClient;
struct StateMachineWorkerTask;

typedef int (*wHTTPClient_Callback)(wHTTPClient* client, int event, void* user);

struct wHTTPClient_Header {
    wString name;
    wString value;
};

struct wHTTPClient {
    wString host;
    uint16_t port;
    uint8_t keepAlive;             // 0: "Connection: close", closed after each exchange
    uint8_t allowPlainCredentials; // 1: credentials may go to hosts beyond loopback
    ClientInterface transport;
    StateMachineWorkerTask* task;
    int state;  // WHTTPCLIENT_STATE_
    int method; // 0 GET, 1 POST
    LinkedList requestHeaders;  // of wHTTPClient_Header, kept across requests
    wString request;
    uint32_t sendPosition;
    uint32_t sendLeft;
    uint32_t bodyLength; // of a POST
    uint64_t sendDeadline;    // monotonic ms
    uint64_t receiveDeadline; // monotonic ms
    int timeout;              // seconds
    LinkedList responseHeaders; // of wHTTPClient_Header
    wString response;           // the head while it is read, then the body
    int statusCode;             // -100: the status line could not be read
    uint32_t contentLength;     // 0 when absent
    uint8_t hasContentLength;
    uint8_t chunked;
    float progress; // body bytes / content length
    HTTPChunkDecoder chunk;
    wHTTPClient_Callback callback;
    void* user;
    uint8_t dispose;
};

// 0; -1 out of memory; -2 the transport failed; -3 a list failed; -4 a text
// failed; -5 no task; -6 a host with blanks or control bytes (logged).
// Everything made so far is released on failure.
int wHTTPClient_Initialize(const char* host, uint16_t port, wHTTPClient** out);
// 0 started; 1 a request is running (nothing changed); -1 refused (path,
// credentials to a host beyond loopback; logged) or no memory. A time-out of
// 0 means 10 s.
int wHTTPClient_GET(wHTTPClient* client, const char* path, wHTTPClient_Callback callback, int timeout, void* user);
// As GET with the body and its "Content-Length"; the time-out is taken as
// given (0: the first write that does not complete fails the request).
int wHTTPClient_POST(wHTTPClient* client, const char* path, const char* body, wHTTPClient_Callback callback,
                     int timeout, void* user);
// Sets a request header (exact, case-sensitive name replaced, else
// appended); out, when given, gets the header record. 0; -1 no memory or a
// refused name or value (logged without the value).
int wHTTPClient_SetHeader(wHTTPClient* client, const char* name, const char* value, wHTTPClient_Header** out);
int wHTTPClient_GetHeader(wHTTPClient* client, const char* name, wHTTPClient_Header** out); // 0 found, 1 not
int wHTTPClient_RemoveHeader(wHTTPClient* client, wHTTPClient_Header* header);              // 0
void wHTTPClient_ClearHeaders(wHTTPClient* client);
int wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** out);
int wHTTPClient_Internal_GetHeader(LinkedList* list, const char* name, wHTTPClient_Header** out);
int wHTTPClient_Internal_RemoveHeader(LinkedList* list, wHTTPClient_Header* header);
void wHTTPClient_Internal_ClearHeaders(LinkedList* list);
// "Authorization: Basic <Base64 of user:password>", replacing an earlier
// one. The caller takes both from its own settings. 0; -1 no memory.
int wHTTPClient_SetAuthorization(wHTTPClient* client, const char* userName, const char* password);
// Splits a header line at its first ':' (replaced by a NUL) and skips the
// blanks before the value: 0; -1 without a colon.
int wHTTPClient_ParseHeader(char* line, char** name, char** value);
// The client is freed by its task on its next step; no event follows.
// Safe inside the callback.
void wHTTPClient_Dispose(wHTTPClient* client);
void wHTTPClient_Work(StateMachineWorkerTask* task, uint64_t now);

// The transport maker (the fuzz target gives an in-memory stream); NULL:
// the real TCPClient.
typedef int (*wHTTPClient_TransportFn)(const char* host, uint16_t port, ClientInterface* out);
void wHTTPClient_SetTransport(wHTTPClient_TransportFn make);
