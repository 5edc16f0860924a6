/*
 * Serves HTTP/1.1 from a fixed pool of connection slots without blocking, one request and one
 * answer per connection, over plain TCP or TLS. A listener callback puts a new stream into a free
 * slot, and each SimpleHTTPServer_Work call then steps the slots through head, body, write,
 * end-write and drain until the slot is free again. The two operation tables hide the transport,
 * so the state machine sees the same return codes for both. The handler runs inside that step and
 * has to send its answer before it returns; the Send functions copy the answer into the slot, and
 * the write phase sends it from there. The order of calls is InitializePtr, Listen, repeated Work,
 * then Stop or DisposePtr.
 */
#include "net/SimpleHTTPServer.h"

#include "Libs/JSON/jansson_api.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/Socket.h"
#include "net/TCPServer.h"
#include "net/TLSServer.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

// ---- stream operations ---------------------------------------------------

static int SimpleHTTPServer_DrainSocket(Socket* socket)
{
    // Returns 1 once the stream has ended or failed and 0 while the peer may still send. One call
    // drops at most 16 * 512 = 8192 bytes; what is left waits for the next step.
    uint8_t scratch[512];
    // Bounded: a peer that keeps sending cannot hold the step.
    for (int i = 0; i < 16; i++) {
        int n = Socket_Read(socket, scratch, sizeof(scratch));
        if (n > 0)
            continue;
        // Zero bytes alone means nothing has arrived yet; together with peerClosed it means the
        // end of the stream.
        if (n < 0 || socket->peerClosed)
            return 1;
        return 0;
    }
    return 0;
}

// Sets the read contract both transports follow: above 0 is a byte count, 0 means try again later,
// -2 means the peer has finished sending, and other negative values are errors. ReadHead and
// ReadBody answer -2 with a 400 but close on an error without an answer.
static int SimpleHTTPServer_TCP_Read(void* context, void* buffer, size_t size)
{
    Socket* socket = (Socket*)context;
    int n = Socket_Read(socket, buffer, size);
    if (n == 0 && socket->peerClosed)
        return -2;
    return n;
}

static int SimpleHTTPServer_TCP_Write(void* context, const void* data, size_t length)
{
    return Socket_Write((Socket*)context, data, length);
}

// Shuts down the sending half only. The peer sees the end of the answer, while the receiving half
// stays open for the drain phase. Closing at once with unread input can make TCP reset the
// connection and lose answer bytes still on their way.
static int SimpleHTTPServer_TCP_EndWrite(void* context)
{
    Socket* socket = (Socket*)context;
    if (socket->fd >= 0)
        shutdown(socket->fd, SHUT_WR);
    return 0;
}

static int SimpleHTTPServer_TCP_Drain(void* context)
{
    return SimpleHTTPServer_DrainSocket((Socket*)context);
}

static void SimpleHTTPServer_TCP_Dispose(void* context)
{
    Socket* socket = (Socket*)context;
    Socket_DisposePtr(&socket);
}

const SimpleHTTPServer_ConnectionOps SimpleHTTPServer_TCP_Ops = {
    SimpleHTTPServer_TCP_Read, SimpleHTTPServer_TCP_Write, SimpleHTTPServer_TCP_EndWrite,
    SimpleHTTPServer_TCP_Drain, SimpleHTTPServer_TCP_Dispose,
};

// Translates TLS results into the same codes as the TCP read. A close-notify and a bare end of the
// connection both become -2, and remaining errors become -1, so that no library error code can be
// mistaken for -2.
static int SimpleHTTPServer_TLS_Read(void* context, void* buffer, size_t size)
{
    TLSServer_Connection* connection = (TLSServer_Connection*)context;
    int n = TLSServer_Connection_Read(connection, buffer, size);
    if (n > 0)
        return n;
    if (n == 0)
        return connection->socket != NULL && connection->socket->peerClosed ? -2 : 0;
    if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || n == MBEDTLS_ERR_SSL_CONN_EOF)
        return -2;
    return -1;
}

static int SimpleHTTPServer_TLS_Write(void* context, const void* data, size_t length)
{
    int n = TLSServer_Connection_Write((TLSServer_Connection*)context, data, length);
    return n < 0 ? -1 : n;
}

// Returns 0 when the sending side is finished, 2 when the close-notify could not go out yet, and
// -1 without a socket. On 2 the connection stays in the end-write phase and this is called again
// in a later step.
static int SimpleHTTPServer_TLS_EndWrite(void* context)
{
    TLSServer_Connection* connection = (TLSServer_Connection*)context;
    if (connection->socket == NULL)
        return -1;
    // A close-notify belongs to an established session, so it is skipped if the handshake did not
    // finish. A failure other than "again" does not stop the shutdown below.
    if (connection->handshakeDone) {
        int result = mbedtls_ssl_close_notify(&connection->ssl);
        if (VornTLS_IsAgain(result))
            return 2;
    }
    if (connection->socket->fd >= 0)
        shutdown(connection->socket->fd, SHUT_WR);
    return 0;
}

static int SimpleHTTPServer_TLS_Drain(void* context)
{
    TLSServer_Connection* connection = (TLSServer_Connection*)context;
    if (connection->socket == NULL)
        return 1;
    // After close-notify the records are not decrypted any more: raw bytes
    // are dropped, only the peer's end of stream matters.
    return SimpleHTTPServer_DrainSocket(connection->socket);
}

static void SimpleHTTPServer_TLS_Dispose(void* context)
{
    TLSServer_Connection* connection = (TLSServer_Connection*)context;
    TLSServer_Connection_DisposePtr(&connection);
}

const SimpleHTTPServer_ConnectionOps SimpleHTTPServer_TLS_Ops = {
    SimpleHTTPServer_TLS_Read, SimpleHTTPServer_TLS_Write, SimpleHTTPServer_TLS_EndWrite,
    SimpleHTTPServer_TLS_Drain, SimpleHTTPServer_TLS_Dispose,
};

// ---- head parser -----------------------------------------------------------

// Offset of "\r\n" in text[from, to), or -1.
static long SimpleHTTPServer_FindLineEnd(const char* text, size_t from, size_t to)
{
    // Both bytes must lie inside the range: with to = 10 the last pair tested is at 8 and 9, so a
    // '\r' at the very end does not count as a line end.
    for (size_t i = from; i + 1 < to; i++)
        if (text[i] == '\r' && text[i + 1] == '\n')
            return (long)i;
    return -1;
}

// Compares without regard to ASCII case, but lowers only the received name, so expected must be
// given in lower case. The length test comes first because name is not zero-terminated.
static bool SimpleHTTPServer_NameIs(const char* name, size_t length, const char* expected)
{
    size_t n = strlen(expected);
    if (length != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != expected[i])
            return false;
    }
    return true;
}

// Digits only, 0..INT32_MAX: 0 and *value; -1 otherwise.
static int SimpleHTTPServer_ParseLength(const char* text, size_t length, int* value)
{
    // An empty value, a sign or an inner blank is refused here, since anything but a digit returns
    // -1.
    if (length == 0)
        return -1;
    int64_t v = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (text[i] - '0');
        // Testing after each digit keeps v far inside 64 bits however long the text is.
        // "2147483647" passes; "2147483648" fails at its last digit.
        if (v > INT32_MAX)
            return -1;
    }
    *value = (int)v;
    return 0;
}

// Parses a head that includes its closing blank line. Returns 0, -1 for a bad request line, or -2
// for a bad or contradictory Content-Length; ReadHead turns both failures into a 400. The request
// may be partly filled after a failure. The text after the second blank, where the protocol
// version stands, is not examined.
int SimpleHTTPServer_ParseHead(const char* head, size_t length, SimpleHTTPServer_Request* request)
{
    long eol = SimpleHTTPServer_FindLineEnd(head, 0, length);
    if (eol < 0)
        return -1;
    const char* line = head;
    size_t lineLength = (size_t)eol;
    const char* blank = (const char*)memchr(line, ' ', lineLength);
    if (blank == NULL)
        return -1;
    size_t methodLength = (size_t)(blank - line);
    // The index becomes request->method: 0 GET, 1 PUT, 2 POST, 3 DELETE. Reordering this list
    // changes what handlers receive. The match is exact and case-sensitive, so "get" is refused.
    static const char* const methods[] = {"GET", "PUT", "POST", "DELETE"};
    int method = -1;
    for (int i = 0; i < 4; i++)
        if (methodLength == strlen(methods[i]) && memcmp(line, methods[i], methodLength) == 0)
            method = i;
    if (method < 0)
        return -1;
    const char* pathStart = blank + 1;
    // For "GET /a HTTP/1.1" the line has 15 bytes and methodLength is 3, so rest is 11, covering
    // "/a HTTP/1.1"; the blank found in it gives a pathLength of 2.
    size_t rest = lineLength - methodLength - 1;
    const char* pathEnd = (const char*)memchr(pathStart, ' ', rest);
    if (pathEnd == NULL)
        return -1;
    size_t pathLength = (size_t)(pathEnd - pathStart);
    // A longer path is cut, not refused, so the handler then sees just its first
    // SIMPLEHTTPSERVER_PATH_MAX bytes. The path is copied as sent, with its query and without
    // percent-decoding.
    if (pathLength > SIMPLEHTTPSERVER_PATH_MAX)
        pathLength = SIMPLEHTTPSERVER_PATH_MAX;
    request->method = method;
    memcpy(request->path, pathStart, pathLength);
    request->path[pathLength] = '\0';

    // Header lines one by one: a name must stand at a line's start, so a
    // path or value holding "Content-Length:" counts for nothing.
    bool haveLength = false;
    bool haveAuthorization = false;
    request->contentLength = 0;
    request->authorization[0] = '\0';
    size_t pos = (size_t)eol + 2;
    while (pos < length) {
        long end = SimpleHTTPServer_FindLineEnd(head, pos, length);
        // An empty line, where the line end stands right at pos, closes the headers.
        if (end < 0 || (size_t)end == pos)
            break;
        const char* name = head + pos;
        size_t span = (size_t)end - pos;
        pos = (size_t)end + 2;
        // A line without a colon is skipped and does not fail the request.
        const char* colon = (const char*)memchr(name, ':', span);
        if (colon == NULL)
            continue;
        size_t nameLength = (size_t)(colon - name);
        const char* value = colon + 1;
        size_t valueLength = span - nameLength - 1;
        // Blanks and tabs around the value are not part of it; without this trimming, ParseLength
        // would refuse the usual "Content-Length: 5" because of its blank.
        while (valueLength > 0 && (*value == ' ' || *value == '\t')) {
            value++;
            valueLength--;
        }
        while (valueLength > 0 && (value[valueLength - 1] == ' ' || value[valueLength - 1] == '\t'))
            valueLength--;
        if (SimpleHTTPServer_NameIs(name, nameLength, "content-length")) {
            int v = 0;
            if (SimpleHTTPServer_ParseLength(value, valueLength, &v) != 0)
                return -2;
            // Repeated lengths are accepted only if they agree: 5 and 5 is fine, 5 and 6 is
            // refused, because the end of the body would be ambiguous.
            if (haveLength && v != request->contentLength)
                return -2;
            haveLength = true;
            request->contentLength = v;
        } else if (SimpleHTTPServer_NameIs(name, nameLength, "authorization")) {
            // A second one or an over-long one leaves none: neither is ever
            // taken for a credential.
            if (!haveAuthorization && valueLength <= SIMPLEHTTPSERVER_AUTH_MAX && memchr(value, '\0', valueLength) == NULL) {
                memcpy(request->authorization, value, valueLength);
                request->authorization[valueLength] = '\0';
            } else {
                request->authorization[0] = '\0';
            }
            // Set even when the value was rejected, so a later Authorization line cannot take the
            // place of a refused first one.
            haveAuthorization = true;
        }
    }
    return 0;
}

// ---- answers ---------------------------------------------------------------

int SimpleHTTPServer_SendResponseEx(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                                    const char* contentType, const char* extraHead, const char* body, int length)
{
    // Accepts one answer per request, and only while Refuse or Answer holds the answering flag up.
    // A handler that keeps the connection and answers later gets -1. On 0 the answer is only
    // queued; the write phase sends it.
    if (connection == NULL || !connection->answering || connection->answered)
        return -1;
    if (body == NULL || length < 0)
        length = 0;
    char head[SIMPLEHTTPSERVER_ANSWER_HEAD_MAX + 1];
    // extraHead is placed directly before the closing blank line, so it must consist of whole
    // header lines that each end in "\r\n", such as "X-A: 1\r\n". NULL adds nothing.
    int headLength = snprintf(head, sizeof(head),
                              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n"
                              "Access-Control-Allow-Origin: *\r\n%s\r\n",
                              status, reason != NULL ? reason : "", contentType != NULL ? contentType : "text/plain",
                              length, extraHead != NULL ? extraHead : "");
    if (headLength < 0)
        return -2;
    if ((size_t)headLength > SIMPLEHTTPSERVER_ANSWER_HEAD_MAX)
        headLength = (int)SIMPLEHTTPSERVER_ANSWER_HEAD_MAX;
    size_t total = (size_t)headLength + (size_t)length;
    // Head and body are copied into one block that the slot owns, so the caller may free or reuse
    // body as soon as this returns.
    uint8_t* out = (uint8_t*)WAllocator_Alloc(total);
    if (out == NULL) {
        wrintf("SimpleHTTPServer: no memory for an answer of %u bytes\r\n", (unsigned)total);
        return -2;
    }
    memcpy(out, head, (size_t)headLength);
    if (length > 0)
        memcpy(out + headLength, body, (size_t)length);
    WAllocator_Free(connection->out);
    connection->out = out;
    connection->outLength = total;
    connection->outSent = 0;
    connection->answered = 1;
    return 0;
}

int SimpleHTTPServer_SendResponse(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                                  const char* contentType, const char* body, int length)
{
    return SimpleHTTPServer_SendResponseEx(connection, status, reason, contentType, NULL, body, length);
}

// Takes over the caller's reference to json on each path, failures included, so the caller must
// not release it again. If the text cannot be produced, a fixed 500 answer goes out in place of
// the given status.
int SimpleHTTPServer_SendJSONEx(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                                const char* extraHead, json_t* json)
{
    if (connection == NULL || json == NULL) {
        if (json != NULL)
            jansson_decref(json);
        return -1;
    }
    char* text = jansson_dumps(json, JSON_COMPACT);
    jansson_decref(json);
    if (text == NULL) {
        static const char failed[] = "{\"error\":500,\"message\":\"JSON serialization failed\"}";
        return SimpleHTTPServer_SendResponseEx(connection, 500, "Internal Server Error", "application/json", extraHead,
                                               failed, (int)strlen(failed));
    }
    int result = SimpleHTTPServer_SendResponseEx(connection, status, reason, "application/json", extraHead, text,
                                                 (int)strlen(text));
    WAllocator_Free(text);
    return result;
}

int SimpleHTTPServer_SendJSON(SimpleHTTPServer_Connection* connection, int status, const char* reason, json_t* json)
{
    return SimpleHTTPServer_SendJSONEx(connection, status, reason, NULL, json);
}

// Sends {"error":status,"message":...}, for instance {"error":404,"message":"No such item"}.
// Without a message the reason is used, and without both an empty text.
int SimpleHTTPServer_SendErrorEx(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                                 const char* message, const char* extraHead)
{
    if (connection == NULL)
        return -1;
    json_t* json = jansson_pack("{s:i, s:s}", "error", status, "message",
                                message != NULL ? message : (reason != NULL ? reason : ""));
    // Packing can fail for lack of memory or on text that is not valid UTF-8. The fallback body
    // needs no JSON object; 20 is its exact byte count and has to change with the literal.
    if (json == NULL)
        return SimpleHTTPServer_SendResponseEx(connection, 500, "Internal Server Error", "application/json", extraHead,
                                               "{\"error\":\"internal\"}", 20);
    return SimpleHTTPServer_SendJSONEx(connection, status, reason, extraHead, json);
}

int SimpleHTTPServer_SendError(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                               const char* message)
{
    return SimpleHTTPServer_SendErrorEx(connection, status, reason, message, NULL);
}

// ---- connections -----------------------------------------------------------

static void SimpleHTTPServer_Close(SimpleHTTPServer_Connection* connection)
{
    // Disposes the stream before its pointers are cleared, then marks the slot free so that Open
    // can reuse it. An answer not yet fully sent is dropped.
    if (connection->ops != NULL && connection->context != NULL)
        connection->ops->dispose(connection->context);
    WAllocator_Free(connection->out);
    connection->out = NULL;
    connection->outLength = 0;
    connection->outSent = 0;
    connection->context = NULL;
    connection->ops = NULL;
    connection->phase = SimpleHTTPServer_Phase_Free;
}

// Returns 0 when a slot took the stream, 1 when the pool is full and -1 on missing arguments. The
// slot owns context only after 0; otherwise nothing here disposes it.
int SimpleHTTPServer_Open(SimpleHTTPServer* server, void* context, const SimpleHTTPServer_ConnectionOps* ops,
                          uint8_t tls, uint32_t peerAddress, uint64_t now)
{
    if (server == NULL || server->pool == NULL || context == NULL || ops == NULL)
        return -1;
    for (int i = 0; i < SIMPLEHTTPSERVER_POOL; i++) {
        SimpleHTTPServer_Connection* c = &server->pool[i];
        if (c->phase != SimpleHTTPServer_Phase_Free)
            continue;
        c->context = context;
        c->ops = ops;
        c->tls = tls;
        c->phase = SimpleHTTPServer_Phase_Head;
        c->answering = 0;
        c->answered = 0;
        // One deadline covers head and body together, and arriving bytes do not extend it, so a
        // peer that sends slowly cannot hold the slot beyond it.
        c->deadline = now + SIMPLEHTTPSERVER_REQUEST_MS;
        c->headLength = 0;
        c->headEnd = 0;
        c->head[0] = '\0';
        // Slots are reused, so the whole request is cleared; otherwise the previous peer's path,
        // authorization or body could show up in this one.
        memset(&c->request, 0, sizeof(c->request));
        c->request.peerAddress = peerAddress;
        c->out = NULL;
        c->outLength = 0;
        c->outSent = 0;
        return 0;
    }
    return 1;
}

int SimpleHTTPServer_ActiveCount(const SimpleHTTPServer* server)
{
    int count = 0;
    for (int i = 0; server != NULL && server->pool != NULL && i < SIMPLEHTTPSERVER_POOL; i++)
        if (server->pool[i].phase != SimpleHTTPServer_Phase_Free)
            count++;
    return count;
}

// Sets one new deadline for write, end-write and drain together. It is not renewed as bytes leave.
static void SimpleHTTPServer_StartWriting(SimpleHTTPServer_Connection* c, uint64_t now)
{
    c->phase = SimpleHTTPServer_Phase_Write;
    c->deadline = now + SIMPLEHTTPSERVER_CLOSE_MS;
}

// Queues a 400 without calling the handler. If there is no memory for it, the output stays empty
// and the write phase passes straight on to closing the connection.
static void SimpleHTTPServer_Refuse(SimpleHTTPServer_Connection* c, uint64_t now)
{
    c->answering = 1;
    SimpleHTTPServer_SendError(c, 400, "Bad Request", "Failed to parse HTTP request");
    c->answering = 0;
    SimpleHTTPServer_StartWriting(c, now);
}

// Runs the handler once, inside the current step, so a slow handler delays the other connections
// too. If it returns without answering, nothing is queued and the connection ends without a
// response.
static void SimpleHTTPServer_Answer(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c, uint64_t now)
{
    c->answering = 1;
    if (server->handler != NULL)
        server->handler(&c->request, c, server->user);
    else
        SimpleHTTPServer_SendError(c, 500, "Internal Server Error", "No handler configured");
    c->answering = 0;
    SimpleHTTPServer_StartWriting(c, now);
}

// Caps the body to the slot's buffer. For a longer one the handler still runs, with bodyLength
// below contentLength; the unread rest is left to the drain phase.
static int SimpleHTTPServer_BodyWanted(const SimpleHTTPServer_Connection* c)
{
    int want = c->request.contentLength;
    return want > (int)SIMPLEHTTPSERVER_BODY_MAX ? (int)SIMPLEHTTPSERVER_BODY_MAX : want;
}

// Head phase: 1 moved on, 0 waits, -1 close.
static int SimpleHTTPServer_ReadHead(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c, uint64_t now)
{
    for (;;) {
        size_t space = SIMPLEHTTPSERVER_HEAD_MAX - c->headLength;
        // The buffer is full and no blank line was found in it, so the head is too long. A head
        // that ends exactly at the limit has already been handled below.
        if (space == 0) {
            SimpleHTTPServer_Refuse(c, now);
            return 1;
        }
        int n = c->ops->read(c->context, c->head + c->headLength, space);
        if (n == 0)
            return 0;
        if (n == -2) {
            // The peer sent all it will: answer what cannot be parsed.
            SimpleHTTPServer_Refuse(c, now);
            return 1;
        }
        if (n < 0)
            return -1;
        // Steps back three bytes because the blank line may be split between reads. With 10 bytes
        // held that end in "\r\n\r" and a "\n" arriving, the search starts at 7, matches there and
        // sets headEnd to 11.
        size_t from = c->headLength >= 3 ? c->headLength - 3 : 0;
        c->headLength += (uint32_t)n;
        c->head[c->headLength] = '\0';
        for (size_t i = from; i + 3 < c->headLength; i++) {
            if (memcmp(c->head + i, "\r\n\r\n", 4) != 0)
                continue;
            c->headEnd = (uint32_t)(i + 4);
            if (SimpleHTTPServer_ParseHead(c->head, c->headEnd, &c->request) != 0) {
                SimpleHTTPServer_Refuse(c, now);
                return 1;
            }
            int want = SimpleHTTPServer_BodyWanted(c);
            // The last read may have brought body bytes along, and they must be moved now because
            // the stream will not deliver them again. With headEnd 50, headLength 60 and a
            // Content-Length of 4, early is 10 and is cut to 4.
            int early = (int)(c->headLength - c->headEnd);
            if (early > want)
                early = want;
            if (early > 0)
                memcpy(c->request.body, c->head + c->headEnd, (size_t)early);
            c->request.bodyLength = early > 0 ? early : 0;
            c->request.body[c->request.bodyLength] = '\0';
            // Without a body want is 0, so the request is answered at once and the body phase is
            // skipped.
            if (c->request.bodyLength >= want)
                SimpleHTTPServer_Answer(server, c, now);
            else
                c->phase = SimpleHTTPServer_Phase_Body;
            return 1;
        }
    }
}

// Reads the rest of the body, asking for no more than is missing, so the buffer cannot overrun.
// Returns as ReadHead does. If the peer finishes early the request gets a 400, and the handler
// does not see a partial body.
static int SimpleHTTPServer_ReadBody(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c, uint64_t now)
{
    int want = SimpleHTTPServer_BodyWanted(c);
    while (c->request.bodyLength < want) {
        int n = c->ops->read(c->context, c->request.body + c->request.bodyLength,
                             (size_t)(want - c->request.bodyLength));
        if (n == 0)
            return 0;
        if (n == -2) {
            SimpleHTTPServer_Refuse(c, now);
            return 1;
        }
        if (n < 0)
            return -1;
        c->request.bodyLength += n;
    }
    c->request.body[c->request.bodyLength] = '\0';
    SimpleHTTPServer_Answer(server, c, now);
    return 1;
}

// Advances one connection as far as its stream allows. Returns 2 while it is still in progress and
// 0 when the slot is free. Inside, moved is 1 for a phase change, 0 for waiting and -1 for
// closing. The longest path takes five passes, one per phase, so the bound of 8 does not cut it
// short.
int SimpleHTTPServer_Connection_Work(SimpleHTTPServer* server, SimpleHTTPServer_Connection* c, uint64_t now)
{
    if (server == NULL || c == NULL || c->phase == SimpleHTTPServer_Phase_Free)
        return 0;
    // Phases follow each other within one step as far as the stream allows,
    // so an answer that fits the socket leaves in the step that read it.
    for (int guard = 0; guard < 8; guard++) {
        int moved = 0;
        switch (c->phase) {
        case SimpleHTTPServer_Phase_Head:
        case SimpleHTTPServer_Phase_Body:
            moved = c->phase == SimpleHTTPServer_Phase_Head ? SimpleHTTPServer_ReadHead(server, c, now)
                                                            : SimpleHTTPServer_ReadBody(server, c, now);
            // Data is read before the clock is checked, so a request completed in this very step
            // is still answered. A late one gets a 400 and, through StartWriting, a fresh deadline
            // to deliver it.
            if (moved == 0 && now >= c->deadline) {
                SimpleHTTPServer_Refuse(c, now);
                moved = 1;
            }
            break;
        case SimpleHTTPServer_Phase_Write:
            while (c->outSent < c->outLength) {
                int n = c->ops->write(c->context, c->out + c->outSent, c->outLength - c->outSent);
                // 0 means the stream takes no more for now; outSent keeps the position for the
                // next step. This break leaves the while loop, not the switch.
                if (n <= 0) {
                    moved = n < 0 ? -1 : 0;
                    break;
                }
                c->outSent += (size_t)n;
            }
            // Also true at once when no answer was queued, as both counters are then 0. The block
            // is freed here and not held while waiting for the peer to close.
            if (moved == 0 && c->outSent >= c->outLength) {
                WAllocator_Free(c->out);
                c->out = NULL;
                c->outLength = 0;
                c->outSent = 0;
                c->phase = SimpleHTTPServer_Phase_EndWrite;
                moved = 1;
            }
            break;
        case SimpleHTTPServer_Phase_EndWrite: {
            int r = c->ops->endWrite(c->context);
            if (r == 0) {
                c->phase = SimpleHTTPServer_Phase_Drain;
                moved = 1;
            } else {
                moved = r < 0 ? -1 : 0;
            }
            break;
        }
        case SimpleHTTPServer_Phase_Drain:
            // A nonzero result means the peer has closed or the stream failed. Mapping it to -1 is
            // the ordinary way a finished connection reaches Close.
            moved = c->ops->drain(c->context) != 0 ? -1 : 0;
            break;
        default:
            moved = -1;
            break;
        }
        if (moved < 0) {
            SimpleHTTPServer_Close(c);
            return 0;
        }
        if (moved == 0) {
            // The comparison relies on the enum placing write, end-write and drain after head and
            // body. An expired head or body has already become a 400 above, so here the time for
            // sending and closing is over.
            if (c->phase >= SimpleHTTPServer_Phase_Write && now >= c->deadline) {
                SimpleHTTPServer_Close(c);
                return 0;
            }
            return 2;
        }
    }
    return 2;
}

// ---- server ----------------------------------------------------------------

int SimpleHTTPServer_OnTCPConnection(Socket* socket, void* user)
{
    SimpleHTTPServer* server = (SimpleHTTPServer*)user;
    if (socket == NULL || server == NULL)
        return -1;
    // The callback gets no time of its own, so it uses the one Work stored just before polling the
    // listener. The address is turned to host byte order for the handler. Each failure of Open is
    // reported as 1.
    return SimpleHTTPServer_Open(server, socket, &SimpleHTTPServer_TCP_Ops, 0, ntohl(socket->address.sin_addr.s_addr),
                                 server->now) == 0 ? 0 : 1;
}

int SimpleHTTPServer_OnTLSConnection(TLSServer_Connection* connection, void* user)
{
    SimpleHTTPServer* server = (SimpleHTTPServer*)user;
    if (connection == NULL || server == NULL || connection->socket == NULL)
        return -1;
    return SimpleHTTPServer_Open(server, connection, &SimpleHTTPServer_TLS_Ops, 1,
                                 ntohl(connection->socket->address.sin_addr.s_addr), server->now) == 0 ? 0 : 1;
}

// Creates the server without listening yet. Returns 0, -1 for missing arguments, -5 for a bad
// address, -2 for no memory, -3 if the listener cannot be made and -4 if the certificate is not
// accepted. After -2 to -5 *out is NULL and what was built has been released.
int SimpleHTTPServer_InitializePtr(const SimpleHTTPServer_Config* config, SimpleHTTPServer** out)
{
    if (config == NULL || out == NULL)
        return -1;
    *out = NULL;
    // Kept in host byte order; 0 stands for all local addresses and is used when no address is
    // given. Parsing comes before the allocation, so a bad address leaves nothing to free.
    uint32_t bind = 0;
    if (config->bindAddress != NULL) {
        struct in_addr parsed;
        if (inet_pton(AF_INET, config->bindAddress, &parsed) != 1)
            return -5;
        bind = ntohl(parsed.s_addr);
    }
    SimpleHTTPServer* server = (SimpleHTTPServer*)WAllocator_Calloc(sizeof(SimpleHTTPServer));
    if (server == NULL)
        return -2;
    server->tls = config->tls;
    server->handler = config->handler;
    server->user = config->user;
    server->bindAddress = bind;
    struct in_addr text;
    text.s_addr = htonl(bind);
    inet_ntop(AF_INET, &text, server->bindText, sizeof(server->bindText));
    if (server->tls) {
        int result = TLSServer_InitializePtr(1, server, &server->tlsServer);
        if (result != 0) {
            wrintf("SimpleHTTPServer: TLSServer_InitializePtr failed: %i\r\n", result);
            WAllocator_Free(server);
            return -3;
        }
        // The certificate is loaded only when both paths are given; with one missing, the server
        // is created without setting any.
        if (config->certificatePath != NULL && config->keyPath != NULL) {
            result = TLSServer_SetCertificate(server->tlsServer, config->certificatePath, config->keyPath);
            if (result != 0) {
                wrintf("SimpleHTTPServer: TLSServer_SetCertificate failed: %i\r\n", result);
                TLSServer_DisposePtr(&server->tlsServer);
                WAllocator_Free(server);
                return -4;
            }
        }
    } else {
        int result = TCPServer_InitializePtr(1, server, &server->tcp);
        if (result != 0) {
            wrintf("SimpleHTTPServer: TCPServer_InitializePtr failed: %i\r\n", result);
            WAllocator_Free(server);
            return -3;
        }
    }
    *out = server;
    return 0;
}

int SimpleHTTPServer_Listen(SimpleHTTPServer* server, uint16_t port)
{
    if (server == NULL)
        return -1;
    // The pool is made on the first Listen and kept through Stop, so listening again reuses it.
    // Its zeroed slots must read as SimpleHTTPServer_Phase_Free.
    if (server->pool == NULL) {
        server->pool = (SimpleHTTPServer_Connection*)WAllocator_Calloc(sizeof(SimpleHTTPServer_Connection) *
                                                                      SIMPLEHTTPSERVER_POOL);
        if (server->pool == NULL)
            return -2;
    }
    int result = server->tls
                     ? TLSServer_ListenOn(server->tlsServer, server->bindAddress, port, SimpleHTTPServer_OnTLSConnection)
                     : TCPServer_ListenOn(server->tcp, server->bindAddress, port, SimpleHTTPServer_OnTCPConnection);
    if (result != 0) {
        wrintf("SimpleHTTPServer: Listen failed on port %u: %i\r\n", (unsigned)port, result);
        return result;
    }
    server->port = server->tls ? server->tlsServer->port : server->tcp->port;
    server->listening = 1;
    wrintf("SimpleHTTPServer: Listening on port %u (%s), address %s\r\n", (unsigned)server->port,
           server->tls ? "TLS" : "TCP", server->bindText);
    return 0;
}

// Performs one step and is meant to be called repeatedly. Returns 2 while a connection is in
// progress, 0 when there is none or the server is not listening, and -1 for NULL.
int SimpleHTTPServer_Work(SimpleHTTPServer* server, uint64_t now)
{
    if (server == NULL)
        return -1;
    if (!server->listening || server->pool == NULL)
        return 0;
    server->now = now;
    // With all slots taken the listener is not polled, so new connections wait there. Polling
    // comes before the slot loop, so a stream accepted now is already worked on in this call.
    if (SimpleHTTPServer_ActiveCount(server) < SIMPLEHTTPSERVER_POOL) {
        if (server->tls)
            TLSServer_Work(server->tlsServer);
        else
            TCPServer_Work(server->tcp);
    }
    int busy = 0;
    for (int i = 0; i < SIMPLEHTTPSERVER_POOL; i++)
        if (SimpleHTTPServer_Connection_Work(server, &server->pool[i], now) == 2)
            busy = 1;
    return busy ? 2 : 0;
}

// Ends listening first and then closes the active connections at once, without sending the rest of
// their answers. The server and its pool stay allocated, so Listen may follow.
void SimpleHTTPServer_Stop(SimpleHTTPServer* server)
{
    if (server == NULL)
        return;
    if (server->tls)
        TLSServer_Disconnect(server->tlsServer);
    else
        TCPServer_Disconnect(server->tcp);
    for (int i = 0; server->pool != NULL && i < SIMPLEHTTPSERVER_POOL; i++)
        if (server->pool[i].phase != SimpleHTTPServer_Phase_Free)
            SimpleHTTPServer_Close(&server->pool[i]);
    server->listening = 0;
}

// Releases what the server holds but not the struct itself, which DisposePtr frees. Stop comes
// first because it walks the pool and uses the listener, both of which are released after it.
void SimpleHTTPServer_Dispose(SimpleHTTPServer* server)
{
    if (server == NULL)
        return;
    SimpleHTTPServer_Stop(server);
    WAllocator_Free(server->pool);
    server->pool = NULL;
    TLSServer_DisposePtr(&server->tlsServer);
    TCPServer_DisposePtr(&server->tcp);
}

void SimpleHTTPServer_DisposePtr(SimpleHTTPServer** server)
{
    if (server == NULL || *server == NULL)
        return;
    SimpleHTTPServer_Dispose(*server);
    WAllocator_Free(*server);
    *server = NULL;
}
