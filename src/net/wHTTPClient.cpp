/*
 * Runs HTTP/1.1 exchanges as a non-blocking state machine. A GET or POST goes through Begin, which
 * builds the whole request text, sets the deadlines and wakes the client's task; wHTTPClient_Work
 * then advances the exchange one step per call, through connecting, sending, head and body. Each
 * exchange that runs to its end leaves through Finish, which disconnects, returns to idle and
 * reports to the callback. The response buffer serves twice, first for the raw head and then for
 * the body alone. Memory is released only in a task step, so a callback can ask for disposal while
 * client code is still on the stack.
 */
#include "net/wHTTPClient.h"

#include "core/StateMachineWorker.h"
#include "foundation/Base64.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Shared by the whole process and read in wHTTPClient_Initialize, so a change affects clients made
// afterwards and leaves existing ones on the transport they have.
static wHTTPClient_TransportFn s_MakeTransport = NULL;

void wHTTPClient_SetTransport(wHTTPClient_TransportFn make)
{
    s_MakeTransport = make;
}

// ---- texts that go on the wire ---------------------------------------------------

static bool HasControl(const char* text)
{
    // Bytes are compared as unsigned, so those from 0x80 up pass instead of counting as negative
    // values below 0x20. A tab is refused along with CR and LF, either of which would end the line
    // early on the wire.
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; p++)
        if (*p < 0x20 || *p == 0x7F)
            return true;
    return false;
}

// A host, a path or a header name: not empty, no blanks, no control bytes.
static bool IsToken(const char* text)
{
    if (text == NULL || text[0] == 0 || HasControl(text))
        return false;
    return strchr(text, ' ') == NULL;
}

static bool IsLoopbackHost(const char* host)
{
    if (strcasecmp(host, "localhost") == 0)
        return true;
    struct in_addr address;
    if (inet_pton(AF_INET, host, &address) != 1)
        return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

// ---- headers ------------------------------------------------------------------------

static void FreeHeader(wHTTPClient_Header* header)
{
    wString_Dispose(&header->name);
    wString_Dispose(&header->value);
    WAllocator_Free(header);
}

// Linear search with an exact name comparison. When nothing matches, out keeps its old value, so
// callers that read it set it to NULL beforehand.
int wHTTPClient_Internal_GetHeader(LinkedList* list, const char* name, wHTTPClient_Header** out)
{
    for (LinkedListNode* node = list->head; node != NULL; node = node->next) {
        wHTTPClient_Header* header = (wHTTPClient_Header*)node->item;
        if (wString_Compare(&header->name, name) == 0) {
            if (out != NULL)
                *out = header;
            return 0;
        }
    }
    return 1;
}

// Replaces the value inside the existing record, so the header keeps its place in the list and
// record pointers given out earlier stay valid. A new record belongs to the list only once
// LinkedList_AddLast succeeds; until then a failure frees it here.
int wHTTPClient_Internal_SetHeader(LinkedList* list, const char* name, const char* value, wHTTPClient_Header** out)
{
    wHTTPClient_Header* header = NULL;
    if (wHTTPClient_Internal_GetHeader(list, name, &header) == 0) {
        if (wString_Set(&header->value, value) != 0)
            return -1;
    } else {
        header = (wHTTPClient_Header*)WAllocator_Calloc(sizeof(*header));
        if (header == NULL)
            return -1;
        if (wString_Initialize(&header->name, 16) != 0 || wString_Initialize(&header->value, 16) != 0 ||
            wString_Set(&header->name, name) != 0 || wString_Set(&header->value, value) != 0 ||
            LinkedList_AddLast(list, header) != 0) {
            FreeHeader(header);
            return -1;
        }
    }
    if (out != NULL)
        *out = header;
    return 0;
}

// The record is freed only if the list hands it back, and the result is 0 either way. Pointers to
// a removed record must not be used again.
int wHTTPClient_Internal_RemoveHeader(LinkedList* list, wHTTPClient_Header* header)
{
    if (LinkedList_Remove(list, header) != NULL)
        FreeHeader(header);
    return 0;
}

void wHTTPClient_Internal_ClearHeaders(LinkedList* list)
{
    while (list->count > 0)
        FreeHeader((wHTTPClient_Header*)LinkedList_RemoveFirst(list));
    LinkedList_Clear(list);
}

// Changes the kept headers, not a request already under way, because Begin has copied them into
// the request text by then. An empty value is accepted, a NULL one is not.
int wHTTPClient_SetHeader(wHTTPClient* client, const char* name, const char* value, wHTTPClient_Header** out)
{
    // A colon in the name would move the point where the receiver splits name from value. Blanks
    // are allowed in the value but not in the name.
    if (!IsToken(name) || strchr(name, ':') != NULL || value == NULL || HasControl(value)) {
        wrintf("wHTTPClient: header refused (name or value with blanks or control bytes)\r\n");
        return -1;
    }
    return wHTTPClient_Internal_SetHeader(&client->requestHeaders, name, value, out);
}

int wHTTPClient_GetHeader(wHTTPClient* client, const char* name, wHTTPClient_Header** out)
{
    return wHTTPClient_Internal_GetHeader(&client->requestHeaders, name, out);
}

int wHTTPClient_RemoveHeader(wHTTPClient* client, wHTTPClient_Header* header)
{
    return wHTTPClient_Internal_RemoveHeader(&client->requestHeaders, header);
}

// This also drops the Host, User-Agent and Connection headers that wHTTPClient_Initialize put
// there. Nothing adds them again, so a caller that still needs them must set them.
void wHTTPClient_ClearHeaders(wHTTPClient* client)
{
    wHTTPClient_Internal_ClearHeaders(&client->requestHeaders);
}

// Builds "user:password", encodes it and stores the result as an ordinary kept header: "user" and
// "pass" give "Basic dXNlcjpwYXNz". It is sent with later requests until replaced or removed;
// whether the host may receive it is decided in Begin.
int wHTTPClient_SetAuthorization(wHTTPClient* client, const char* userName, const char* password)
{
    wString plain;
    wString value;
    if (wString_Initialize(&plain, 64) != 0)
        return -1;
    if (wString_Initialize(&value, 64) != 0) {
        wString_Dispose(&plain);
        return -1;
    }
    int result = -1;
    if (wString_sprintf(&plain, "%s:%s", userName, password) == 0 && wString_Put(&value, "Basic ") == 0 &&
        (plain.length == 0 || wString_AppendAsBase64(&value, plain.data, plain.length) == 0))
        result = wHTTPClient_Internal_SetHeader(&client->requestHeaders, "Authorization", value.text, NULL);
    // The credentials do not stay in freed memory.
    memset(plain.text, 0, plain.capacity);
    memset(value.text, 0, value.capacity);
    wString_Dispose(&plain);
    wString_Dispose(&value);
    return result;
}

// Edits the line in place and returns pointers into it, so both results live only as long as the
// caller's buffer. "Content-Length: 42" gives "Content-Length" and "42"; "X:" gives an empty
// value, not NULL. Blanks after the value are kept.
int wHTTPClient_ParseHeader(char* line, char** name, char** value)
{
    char* colon = strchr(line, ':');
    if (colon == NULL)
        return -1;
    *colon = 0;
    char* at = colon + 1;
    while (*at == ' ' || *at == '\t')
        at++;
    *name = line;
    *value = at;
    return 0;
}

// ---- life cycle --------------------------------------------------------------------

static void Release(wHTTPClient* client)
{
    // Also runs on half-built clients from wHTTPClient_Initialize, which have no task yet. The
    // task goes first because its context is this client.
    if (client->task != NULL)
        StateMachineWorker_DeleteTask(client->task);
    wHTTPClient_Internal_ClearHeaders(&client->requestHeaders);
    wHTTPClient_Internal_ClearHeaders(&client->responseHeaders);
    wString_Dispose(&client->request);
    wString_Dispose(&client->response);
    // A NULL dispose pointer means that no transport was made.
    if (client->transport.dispose != NULL)
        ClientInterface_Dispose(&client->transport);
    wString_Dispose(&client->host);
    WAllocator_Free(client);
}

int wHTTPClient_Initialize(const char* host, uint16_t port, wHTTPClient** out)
{
    *out = NULL;
    if (!IsToken(host)) {
        wrintf("wHTTPClient: host refused (blanks or control bytes)\r\n");
        return -6;
    }
    // The zeroed record matters: Release may run before every member is set up and tests the task
    // and the transport's dispose pointer for NULL. It also makes the first state idle.
    wHTTPClient* client = (wHTTPClient*)WAllocator_Calloc(sizeof(*client));
    if (client == NULL)
        return -1;
    if (wString_Initialize(&client->host, 16) != 0 || wString_Set(&client->host, host) != 0) {
        Release(client);
        return -1;
    }
    client->port = port;
    int made = s_MakeTransport != NULL ? s_MakeTransport(host, port, &client->transport)
                                       : TCPClient_Interface_InitializePtr(host, port, &client->transport);
    if (made != 0) {
        // A failed maker may have filled in part of the interface. Clearing it keeps Release from
        // disposing a transport that was never completed.
        memset(&client->transport, 0, sizeof(client->transport));
        Release(client);
        return -2;
    }
    LinkedList_Initialize(&client->requestHeaders);
    LinkedList_Initialize(&client->responseHeaders);
    if (wString_Initialize(&client->request, 16) != 0 || wString_Initialize(&client->response, 16) != 0) {
        Release(client);
        return -4;
    }
    // keepAlive is still 0 from the zeroed allocation, so the header says "close", in line with
    // Finish, which disconnects after each exchange.
    if (wHTTPClient_Internal_SetHeader(&client->requestHeaders, "Host", host, NULL) != 0 ||
        wHTTPClient_Internal_SetHeader(&client->requestHeaders, "User-Agent", "DRUV wHTTPClient", NULL) != 0 ||
        wHTTPClient_Internal_SetHeader(&client->requestHeaders, "Connection",
                                       client->keepAlive == 1 ? "keep-alive" : "close", NULL) != 0) {
        Release(client);
        return -3;
    }
    // The task is made last, when the client is complete, so no later failure has to undo it.
    client->task = StateMachineWorker_CreateTask(client, wHTTPClient_Work, "wHTTPClient", "");
    if (client->task == NULL) {
        Release(client);
        return -5;
    }
    // Idle until a request or the dispose wakes it.
    StateMachineWorker_SuspendTask(client->task, 0);
    *out = client;
    return 0;
}

// Only marks the client and wakes its task. Without the wake-up an idle client's suspended task
// would not see the mark, and the memory would stay allocated.
void wHTTPClient_Dispose(wHTTPClient* client)
{
    if (client == NULL)
        return;
    client->dispose = 1;
    StateMachineWorker_ResumeTask(client->task);
}

// ---- requests ----------------------------------------------------------------------

static int Begin(wHTTPClient* client, int method, const char* path, const char* body, wHTTPClient_Callback callback,
                 int timeout, void* user)
{
    // Tested before anything is touched, so a running exchange keeps its buffers. A callback for
    // the sent or progress event gets 1 here, while one for done or failed may start a new
    // request.
    if (client->state != WHTTPCLIENT_STATE_IDLE || client->dispose)
        return 1;
    if (!IsToken(path)) {
        wrintf("wHTTPClient: path refused (blanks or control bytes)\r\n");
        return -1;
    }
    // Checked for each request and not when the header is set, because both the headers and
    // allowPlainCredentials can change in between.
    if (!client->allowPlainCredentials && !IsLoopbackHost(client->host.text) &&
        wHTTPClient_Internal_GetHeader(&client->requestHeaders, "Authorization", NULL) == 0) {
        wrintf("wHTTPClient: credentials are not sent in the clear to %s\r\n", client->host.text);
        return -1;
    }
    uint32_t bodyLength = 0;
    if (method == 1) {
        size_t n = body != NULL ? strlen(body) : 0;
        // The limit is applied to the size_t value, before the cast to 32 bits could cut it. A
        // NULL body counts as empty and is announced as "Content-Length: 0".
        if (n > WHTTPCLIENT_BODY_MAX)
            return -1;
        bodyLength = (uint32_t)n;
        char length[16];
        snprintf(length, sizeof(length), "%u", (unsigned)bodyLength);
        if (wHTTPClient_Internal_SetHeader(&client->requestHeaders, "Content-Length", length, NULL) != 0)
            return -1;
    } else {
        // A POST's length stays among the kept headers; a GET after it
        // must not announce a body it does not send.
        wHTTPClient_Header* stale = NULL;
        if (wHTTPClient_Internal_GetHeader(&client->requestHeaders, "Content-Length", &stale) == 0)
            wHTTPClient_Internal_RemoveHeader(&client->requestHeaders, stale);
    }
    // The previous response stays readable until this point. path and body are still read further
    // down, so they must not point into the old response or its headers.
    wString_Clear(&client->request);
    wString_Clear(&client->response);
    wHTTPClient_Internal_ClearHeaders(&client->responseHeaders);
    // The text is finished before the state changes, so running out of memory here leaves the
    // client idle with its task asleep.
    if (wString_sprintf(&client->request, "%s %s HTTP/1.1\r\n", method == 1 ? "POST" : "GET", path) != 0)
        return -1;
    for (LinkedListNode* node = client->requestHeaders.head; node != NULL; node = node->next) {
        wHTTPClient_Header* header = (wHTTPClient_Header*)node->item;
        if (wString_Concat(&client->request, &header->name) != 0 || wString_Append(&client->request, ": ", 2) != 0 ||
            wString_Concat(&client->request, &header->value) != 0 || wString_Append(&client->request, "\r\n", 2) != 0)
            return -1;
    }
    if (wString_Append(&client->request, "\r\n", 2) != 0)
        return -1;
    if (bodyLength > 0 && wString_Append(&client->request, body, bodyLength) != 0)
        return -1;
    client->method = method;
    client->callback = callback;
    client->user = user;
    client->timeout = timeout;
    client->bodyLength = bodyLength;
    client->sendPosition = 0;
    client->sendLeft = client->request.length;
    client->statusCode = 0;
    client->contentLength = 0;
    client->hasContentLength = 0;
    client->chunked = 0;
    client->progress = 0;
    // The deadlines are later compared with the time passed to wHTTPClient_Work, so both must come
    // from the same monotonic millisecond clock. A time-out of 10 adds 10000.
    uint64_t now = 0;
    SystemMonotonicMS(&now);
    client->sendDeadline = now + (uint64_t)timeout * 1000u;
    // The state must change before the task wakes; a step that still found the client idle would
    // suspend the task again.
    client->state = WHTTPCLIENT_STATE_CONNECTING;
    StateMachineWorker_ResumeTask(client->task);
    return 0;
}

int wHTTPClient_GET(wHTTPClient* client, const char* path, wHTTPClient_Callback callback, int timeout, void* user)
{
    // Zero and negative time-outs both become the default, so the unsigned arithmetic on deadlines
    // never sees a negative number.
    return Begin(client, 0, path, NULL, callback, timeout > 0 ? timeout : WHTTPCLIENT_DEFAULT_TIMEOUT, user);
}

int wHTTPClient_POST(wHTTPClient* client, const char* path, const char* body, wHTTPClient_Callback callback,
                     int timeout, void* user)
{
    return Begin(client, 1, path, body, callback, timeout > 0 ? timeout : 0, user);
}

// ---- the state machine -------------------------------------------------------------

static void Finish(wHTTPClient* client, int event)
{
    // The connection goes first: a callback may start the next request.
    client->transport.disconnect(client->transport.context);
    // Idle must be set before the callback, or Begin would turn down a request started from it.
    // Callers of Finish return without touching the exchange further, as its fields may already
    // belong to the next one.
    client->state = WHTTPCLIENT_STATE_IDLE;
    if (client->callback != NULL && client->callback(client, event, client->user) == 1)
        client->dispose = 1;
    // If the callback started a request or asked for disposal, the task has to stay awake to carry
    // it out.
    if (client->state == WHTTPCLIENT_STATE_IDLE && !client->dispose)
        StateMachineWorker_SuspendTask(client->task, 0);
}

// Accepts decimal digits followed by optional blanks, so "42 " gives 42, while "", "+5" and "4x"
// fail. The range is checked after each digit, so the 64-bit sum cannot wrap; "4294967296" is
// refused.
static bool AllDigits(const char* text, uint32_t* value)
{
    uint64_t v = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > UINT32_MAX)
            return false;
        p++;
    }
    if (p == text)
        return false;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != 0)
        return false;
    *value = (uint32_t)v;
    return true;
}

// Reads exactly three digits after the first space, followed by a space or the end. "HTTP/1.1 204
// No Content" gives 204; "HTTP/1.1 20" and "HTTP/1.1 2000" give -100.
static int StatusOf(const char* line)
{
    const char* first = strchr(line, ' ');
    if (first == NULL)
        return -100;
    first++;
    int code = 0;
    int digits = 0;
    while (first[digits] >= '0' && first[digits] <= '9' && digits < 3) {
        code = code * 10 + (first[digits] - '0');
        digits++;
    }
    if (digits != 3 || (first[digits] != ' ' && first[digits] != 0))
        return -100;
    return code;
}

// The head is text[0 .. length) without its final empty line. 0; -1 a
// framing that cannot be trusted; -2 no memory.
static int ReadHead(wHTTPClient* client, char* head)
{
    // Works through the copy line by line, cutting each at its CR LF. A line without a colon is
    // skipped, and a repeated name keeps its last value.
    char* line = head;
    while (line != NULL && *line != 0) {
        char* end = strstr(line, "\r\n");
        if (end != NULL)
            *end = 0;
        if (strncmp(line, "HTTP/", 5) == 0) {
            client->statusCode = StatusOf(line);
        } else {
            char* name = NULL;
            char* value = NULL;
            if (wHTTPClient_ParseHeader(line, &name, &value) == 0) {
                if (wHTTPClient_Internal_SetHeader(&client->responseHeaders, name, value, NULL) != 0)
                    return -2;
                // Framing names are matched in any case, unlike lookups in the header list. A
                // repeated length is accepted only if it agrees with the first, since two
                // different lengths leave the end of the body undefined.
                if (strcasecmp(name, "Content-Length") == 0) {
                    uint32_t length = 0;
                    if (!AllDigits(value, &length) || length > WHTTPCLIENT_BODY_MAX ||
                        (client->hasContentLength && length != client->contentLength))
                        return -1;
                    client->contentLength = length;
                    client->hasContentLength = 1;
                } else if (strcasecmp(name, "Transfer-Encoding") == 0 && strcasestr(value, "chunked") != NULL) {
                    client->chunked = 1;
                }
            }
        }
        line = end != NULL ? end + 2 : NULL;
    }
    return 0;
}

// A read of 0 bytes can mean "nothing yet" or "closed by the peer"; ended tells them apart and is
// asked for only in that case.
static int Read(wHTTPClient* client, uint8_t* piece, size_t size, bool* ended)
{
    int r = client->transport.read(client->transport.context, piece, size);
    *ended = r == 0 && client->transport.ended(client->transport.context) == 1;
    return r;
}

// Takes body bytes; 0 more wanted, 1 complete, -1 failed.
static int TakeBody(wHTTPClient* client, const uint8_t* bytes, uint32_t n)
{
    // Chunked framing takes precedence over a Content-Length. progress is not updated on this
    // path.
    if (client->chunked) {
        int r = HTTPChunkDecoder_Feed(&client->chunk, bytes, n, &client->response, WHTTPCLIENT_BODY_MAX);
        return r < 0 ? -1 : r;
    }
    if (client->hasContentLength) {
        // Cannot go below zero, because the clamp keeps the stored body within contentLength. With
        // a length of 10, 6 bytes stored and 8 arriving, want is 4, so 4 are taken and the body is
        // complete.
        uint32_t want = client->contentLength - client->response.length;
        if (n > want)
            n = want; // what follows the body is not the body
        if (n > 0 && wString_Append(&client->response, bytes, n) != 0)
            return -1;
        client->progress = client->contentLength > 0 ? (float)client->response.length / (float)client->contentLength : 1.0f;
        return client->response.length >= client->contentLength ? 1 : 0;
    }
    // Without a length or chunks only the peer's close ends the body, so the limit is enforced
    // here, with a 64-bit sum that cannot wrap.
    if ((uint64_t)client->response.length + n > WHTTPCLIENT_BODY_MAX)
        return -1;
    if (n > 0 && wString_Append(&client->response, bytes, n) != 0)
        return -1;
    return 0;
}

static void StepHead(wHTTPClient* client, uint64_t now)
{
    uint8_t piece[2048];
    bool ended = false;
    int r = Read(client, piece, sizeof(piece), &ended);
    if (r < 0 || ended) {
        Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    if (r == 0) {
        if (now >= client->receiveDeadline)
            Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    // Every piece received renews the deadline, so the time-out limits silence between pieces and
    // not the whole exchange.
    client->receiveDeadline = now + (uint64_t)client->timeout * 1000u;
    if (wString_Append(&client->response, piece, (uint32_t)r) != 0) {
        Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    // The search covers everything received so far, so a terminator split between two reads is
    // still found.
    const char* text = client->response.text;
    const char* end = client->response.length >= 4
                          ? (const char*)memmem(text, client->response.length, "\r\n\r\n", 4)
                          : NULL;
    if (end == NULL) {
        if (client->response.length > WHTTPCLIENT_HEAD_MAX)
            Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    // For "HTTP/1.1 200 OK\r\n\r\nhi" the terminator starts at 15, so headLength is 19 and the 2
    // bytes after it are body.
    uint32_t headLength = (uint32_t)(end - text) + 4;
    // Needed besides the check above, because the read that crosses the limit may also bring the
    // terminator.
    if (headLength > WHTTPCLIENT_HEAD_MAX) {
        Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    // ReadHead writes NULs into its text, so it gets a copy and the received bytes stay whole.
    char* head = (char*)WAllocator_Alloc(headLength);
    if (head == NULL) {
        Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    memcpy(head, text, headLength - 2);
    head[headLength - 2] = 0; // cut after the first line end of the terminator
    // Stays in place when the head contains no line starting with "HTTP/".
    client->statusCode = -100;
    int parsed = ReadHead(client, head);
    WAllocator_Free(head);
    if (parsed != 0) {
        Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    // What came with the head is the start of the body.
    uint32_t rest = client->response.length - headLength;
    uint8_t* start = NULL;
    if (rest > 0) {
        // The early body bytes lie in the response buffer itself, which is cleared next and then
        // filled by TakeBody, so they are set aside first.
        start = (uint8_t*)WAllocator_Alloc(rest);
        if (start == NULL) {
            Finish(client, WHTTPCLIENT_EVENT_FAILED);
            return;
        }
        memcpy(start, client->response.data + headLength, rest);
    }
    wString_Clear(&client->response);
    client->progress = 0;
    HTTPChunkDecoder_Reset(&client->chunk);
    client->state = WHTTPCLIENT_STATE_BODY;
    int status = client->statusCode;
    // These replies are complete with the head. Waiting for a 204 or 304 body could only end in a
    // time-out or a close. A length of 0 does not count when the body is chunked, as the chunks
    // decide then.
    bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304 ||
                  (client->hasContentLength && client->contentLength == 0 && !client->chunked);
    if (noBody) {
        WAllocator_Free(start);
        Finish(client, WHTTPCLIENT_EVENT_DONE);
        return;
    }
    // Body bytes that came with the head raise no progress event, so a short reply that arrives in
    // one read reports done directly.
    int taken = rest > 0 ? TakeBody(client, start, rest) : 0;
    WAllocator_Free(start);
    if (taken < 0)
        Finish(client, WHTTPCLIENT_EVENT_FAILED);
    else if (taken == 1)
        Finish(client, WHTTPCLIENT_EVENT_DONE);
}

static void StepBody(wHTTPClient* client, uint64_t now)
{
    uint8_t piece[2047];
    bool ended = false;
    int r = Read(client, piece, sizeof(piece), &ended);
    if (r < 0) {
        Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    if (r == 0) {
        if (ended) // the close completes only a body that has no other framing
            Finish(client, client->chunked || client->hasContentLength ? WHTTPCLIENT_EVENT_FAILED
                                                                        : WHTTPCLIENT_EVENT_DONE);
        else if (now >= client->receiveDeadline)
            Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    client->receiveDeadline = now + (uint64_t)client->timeout * 1000u;
    int taken = TakeBody(client, piece, (uint32_t)r);
    if (taken < 0) {
        Finish(client, WHTTPCLIENT_EVENT_FAILED);
        return;
    }
    // Reported for every piece taken, including the last, so progress comes before done. If the
    // callback disposes of the client, done is not sent.
    if (client->callback != NULL && client->callback(client, WHTTPCLIENT_EVENT_PROGRESS, client->user) == 1) {
        client->dispose = 1;
        return;
    }
    if (client->dispose)
        return;
    if (taken == 1)
        Finish(client, WHTTPCLIENT_EVENT_DONE);
}

// Does one step for the current state and returns, with at most one connect, write or read on the
// transport per call.
void wHTTPClient_Work(StateMachineWorkerTask* task, uint64_t now)
{
    wHTTPClient* client = (wHTTPClient*)task->context;
    // Looked at before the state, so disposal also cuts short a running exchange. Nothing may
    // touch the client after Release.
    if (client->dispose) {
        client->task = task;
        Release(client);
        return;
    }
    switch (client->state) {
    case WHTTPCLIENT_STATE_IDLE:
        StateMachineWorker_SuspendTask(task, 0);
        break;
    case WHTTPCLIENT_STATE_CONNECTING: {
        // A result of 0 means connected and 2 means still trying; anything else fails at once,
        // without waiting for the deadline.
        int c = client->transport.connect(client->transport.context, now);
        if (c == 0)
            client->state = WHTTPCLIENT_STATE_SENDING;
        else if (c != 2 || now >= client->sendDeadline)
            Finish(client, WHTTPCLIENT_EVENT_FAILED); // refused, or a name never answered
        break;
    }
    case WHTTPCLIENT_STATE_SENDING: {
        // A write may take only part of the text: of 300 bytes with 200 accepted, sendPosition
        // becomes 200 and sendLeft 100, and the next step goes on from there. Each accepted part
        // renews the send deadline.
        int w = client->transport.write(client->transport.context, client->request.data + client->sendPosition,
                                        client->sendLeft);
        if (w < 0) {
            Finish(client, WHTTPCLIENT_EVENT_FAILED);
            break;
        }
        if (w > 0) {
            client->sendPosition += (uint32_t)w;
            client->sendLeft -= (uint32_t)w;
            client->sendDeadline = now + (uint64_t)client->timeout * 1000u;
        } else if (now >= client->sendDeadline) {
            Finish(client, WHTTPCLIENT_EVENT_FAILED);
            break;
        }
        if (client->sendLeft == 0) {
            client->statusCode = 0;
            client->contentLength = 0;
            client->receiveDeadline = now + (uint64_t)client->timeout * 1000u;
            // Set before the callback, so a request started from the sent event is turned down
            // instead of overwriting this one.
            client->state = WHTTPCLIENT_STATE_HEAD;
            if (client->callback != NULL && client->callback(client, WHTTPCLIENT_EVENT_SENT, client->user) == 1)
                client->dispose = 1;
        }
        break;
    }
    case WHTTPCLIENT_STATE_HEAD:
        StepHead(client, now);
        break;
    case WHTTPCLIENT_STATE_BODY:
        StepBody(client, now);
        break;
    default:
        Finish(client, client->state == WHTTPCLIENT_STATE_DONE ? WHTTPCLIENT_EVENT_DONE : WHTTPCLIENT_EVENT_FAILED);
        break;
    }
}
