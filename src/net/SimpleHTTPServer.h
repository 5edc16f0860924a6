#pragma once
#include <cstddef>
#include <cstdint>

// A small HTTP/1.1 server, plain or TLS, with exactly one request handler
// and no keep-alive: one request per connection. It runs inside the
// cooperative loop: SimpleHTTPServer_Work never waits. Up to
// SIMPLEHTTPSERVER_POOL connections are served at once, each a record made at
// Listen and stepped on every Work: handshake, read what is there, parse,
// handler, write, end writing, discard input until the peer closes, close.
// While every record is busy no connection is accepted: clients wait in the
// listen backlog. The handler answers during its call through the send
// operations, which queue the answer; later steps write it in full.

struct json_t;
struct TCPServer;
struct TLSServer;
struct TLSServer_Connection;
struct Socket;

enum SimpleHTTPServer_Method : int {
    SimpleHTTPServer_Method_GET = 0,
    SimpleHTTPServer_Method_PUT = 1,
    SimpleHTTPServer_Method_POST = 2,
    SimpleHTTPServer_Method_DELETE = 3,
};

constexpr size_t SIMPLEHTTPSERVER_HEAD_MAX = 8191;     // request line and headers
constexpr size_t SIMPLEHTTPSERVER_PATH_MAX = 511;      // characters, longer paths are cut
constexpr size_t SIMPLEHTTPSERVER_BODY_MAX = 4095;     // bytes, the rest is discarded
constexpr size_t SIMPLEHTTPSERVER_AUTH_MAX = 255;      // characters of "Authorization"
constexpr size_t SIMPLEHTTPSERVER_ANSWER_HEAD_MAX = 511;
// From accept to a complete request; then again from the answer to closing.
constexpr uint64_t SIMPLEHTTPSERVER_REQUEST_MS = 5000;
constexpr uint64_t SIMPLEHTTPSERVER_CLOSE_MS = 5000;
constexpr int SIMPLEHTTPSERVER_POOL = 8;

// The parsed request handed to the handler; valid during the call only.
struct SimpleHTTPServer_Request {
    int method;                                    // SimpleHTTPServer_Method
    char path[SIMPLEHTTPSERVER_PATH_MAX + 1];      // request target as sent (query included), cut
    char body[SIMPLEHTTPSERVER_BODY_MAX + 1];      // zero-terminated
    int bodyLength;                                // bytes received
    int contentLength;                             // "Content-Length", 0 without one
    // "Authorization" as sent; empty without one or when it is longer than
    // the limit (a cut value must never be taken for a shorter credential).
    char authorization[SIMPLEHTTPSERVER_AUTH_MAX + 1];
    uint32_t peerAddress;                          // IPv4, host order; 0 unknown
};

// The byte stream under one connection. read: bytes, 0 nothing now, -1
// failed, -2 the peer ended its stream. write: bytes, 0 would block, -1
// failed. endWrite: ends our direction (TLS: close-notify first): 0 done, 2
// again, -1 failed. drain: reads and drops what the peer still sends: 0
// nothing now, 1 the peer closed or the stream failed. dispose: closes and
// frees the context.
struct SimpleHTTPServer_ConnectionOps {
    int (*read)(void* context, void* buffer, size_t size);
    int (*write)(void* context, const void* data, size_t length);
    int (*endWrite)(void* context);
    int (*drain)(void* context);
    void (*dispose)(void* context);
};

enum SimpleHTTPServer_Phase : uint8_t {
    SimpleHTTPServer_Phase_Free = 0,
    SimpleHTTPServer_Phase_Head = 1,
    SimpleHTTPServer_Phase_Body = 2,
    SimpleHTTPServer_Phase_Write = 3,
    SimpleHTTPServer_Phase_EndWrite = 4,
    SimpleHTTPServer_Phase_Drain = 5,
};

// One connection record of the pool.
struct SimpleHTTPServer_Connection {
    void* context;                        // the Socket or the TLS connection
    const SimpleHTTPServer_ConnectionOps* ops;
    uint8_t tls;
    uint8_t phase;                        // SimpleHTTPServer_Phase
    uint8_t answering;                    // the handler is being called: sends are taken
    uint8_t answered;                     // an answer is queued; later sends are ignored
    uint64_t deadline;                    // monotonic ms of the current phase's end
    char head[SIMPLEHTTPSERVER_HEAD_MAX + 1];
    uint32_t headLength;
    uint32_t headEnd;                     // bytes of the head up to and with the empty line
    SimpleHTTPServer_Request request;
    uint8_t* out;                         // queued answer (WAllocator), or NULL
    size_t outLength;
    size_t outSent;
};

// handler(request, connection, user): answers with one send operation.
typedef void (*SimpleHTTPServer_Handler)(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection,
                                         void* user);

struct SimpleHTTPServer_Config {
    uint8_t tls;
    const char* certificatePath;   // TLS: both paths or none
    const char* keyPath;
    SimpleHTTPServer_Handler handler;
    void* user;
    const char* bindAddress;       // dotted IPv4 text; NULL: any address
};

struct SimpleHTTPServer {
    uint8_t tls;
    TCPServer* tcp;
    TLSServer* tlsServer;
    SimpleHTTPServer_Handler handler;
    void* user;
    uint8_t listening;
    uint16_t port;                        // bound port (the kernel's pick for 0)
    uint32_t bindAddress;                 // host order; 0 any
    char bindText[16];
    uint64_t now;                         // the current Work's now, for the accept callbacks
    SimpleHTTPServer_Connection* pool;    // SIMPLEHTTPSERVER_POOL records, made at Listen
};

// 0; -1 no config or out place; -2 out of memory; -3 server object not made;
// -4 certificate or key not loaded; -5 the bind address is no dotted IPv4.
int SimpleHTTPServer_InitializePtr(const SimpleHTTPServer_Config* config, SimpleHTTPServer** out);
// Makes the pool and listens (port 0: the kernel picks, server->port holds
// it). 0; -1 no server; -2 no memory for the pool; otherwise the listen
// result (logged; the listening socket is closed).
int SimpleHTTPServer_Listen(SimpleHTTPServer* server, uint16_t port);
// One step: accept at most one connection while a record is free, then one
// step of every busy connection. now: monotonic ms. 0 nothing in progress,
// 2 connections in progress, -1 no server.
int SimpleHTTPServer_Work(SimpleHTTPServer* server, uint64_t now);
// Closes the listening socket and every connection; clears the listening flag.
void SimpleHTTPServer_Stop(SimpleHTTPServer* server);
void SimpleHTTPServer_Dispose(SimpleHTTPServer* server);
void SimpleHTTPServer_DisposePtr(SimpleHTTPServer** server);

// Takes a free record for a new connection over ops (the server disposes the
// context when the connection ends). 0; -1 no server, context or ops; 1 all
// records busy (nothing taken: the caller disposes the context).
int SimpleHTTPServer_Open(SimpleHTTPServer* server, void* context, const SimpleHTTPServer_ConnectionOps* ops,
                          uint8_t tls, uint32_t peerAddress, uint64_t now);
// One step of a busy connection: 0 it ended (record free), 2 in progress.
int SimpleHTTPServer_Connection_Work(SimpleHTTPServer* server, SimpleHTTPServer_Connection* connection, uint64_t now);
// Busy records.
int SimpleHTTPServer_ActiveCount(const SimpleHTTPServer* server);

// Queues "HTTP/1.1 %d %s" with Content-Type (content type or "text/plain"),
// Content-Length, "Connection: close", "Access-Control-Allow-Origin: *", the
// extra head lines (each ending "\r\n"; NULL none) and the body. Taken only
// while the handler runs, once per request. 0 queued; -1 no connection, not
// answering or answered already; -2 no memory (nothing is sent).
int SimpleHTTPServer_SendResponse(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                                  const char* contentType, const char* body, int length);
int SimpleHTTPServer_SendResponseEx(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                                    const char* contentType, const char* extraHead, const char* body, int length);
// Takes over the reference to json; dumps it compact and answers it as
// "application/json" (a failed dump: 500 "JSON serialization failed").
// Nothing without a connection or a value (the value is still released).
int SimpleHTTPServer_SendJSON(SimpleHTTPServer_Connection* connection, int status, const char* reason, json_t* json);
int SimpleHTTPServer_SendJSONEx(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                                const char* extraHead, json_t* json);
// {"error": status, "message": message or reason}.
int SimpleHTTPServer_SendError(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                               const char* message);
int SimpleHTTPServer_SendErrorEx(SimpleHTTPServer_Connection* connection, int status, const char* reason,
                                 const char* message, const char* extraHead);

// Parses a complete head (up to and with the empty line) into the request:
// method, path, Content-Length, Authorization. 0; -1 the request line does
// not parse; -2 a bad or conflicting Content-Length. A pure function.
int SimpleHTTPServer_ParseHead(const char* head, size_t length, SimpleHTTPServer_Request* request);

// The accept callbacks and the stream operations over Socket and TLSServer.
int SimpleHTTPServer_OnTCPConnection(Socket* socket, void* server);
int SimpleHTTPServer_OnTLSConnection(TLSServer_Connection* connection, void* server);
extern const SimpleHTTPServer_ConnectionOps SimpleHTTPServer_TCP_Ops;
extern const SimpleHTTPServer_ConnectionOps SimpleHTTPServer_TLS_Ops;
