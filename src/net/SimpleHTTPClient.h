#pragma once
#include "foundation/URL.h"
#include "net/ClientInterface.h"
#include "net/HTTPChunkDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One-shot HTTP/1.1 requests (GET, DOWNLOAD to a file, PUT and UPLOAD of a
// file, POST of a text). Each request is a record with its own worker task
// "SimpleHTTPClient" (subname: the URL without its query) that steps a state
// machine through connect, send, head, body, integrity check and exactly one
// callback, then frees everything. Plain HTTP runs over a TCPClient, HTTPS
// over a TLSClient that verifies the server against the "cabundle" endpoint.
//
// Soundness rules the machine keeps: a body ends only by its framing
// (Content-Length, the last chunk, or the peer's close when neither is
// given), so a cut body is an error, never a success; a download is written
// to a new temporary file beside the target and replaces the target only
// when it is complete and its MD5 matches; URLs are logged without their
// query, where write keys travel; URLs and header texts with control bytes
// are refused before anything is sent.

struct SimpleHTTPClient;
struct StateMachineWorkerTask;

// error 0: success (client->code is the status); 1: failure (client->code
// is an error code below or the status). The client is valid during the call only.
typedef void (*SimpleHTTPClient_Callback)(void* user, int error, SimpleHTTPClient* client);

constexpr size_t SIMPLEHTTPCLIENT_TEXT_SIZE = 1024;
constexpr int SIMPLEHTTPCLIENT_CONFIG_HEADERS = 32;
constexpr int SIMPLEHTTPCLIENT_RESPONSE_HEADERS = 16;
constexpr size_t SIMPLEHTTPCLIENT_HEAD_PIECE = 64;
constexpr size_t SIMPLEHTTPCLIENT_BODY_PIECE = 10240;
constexpr size_t SIMPLEHTTPCLIENT_HEAD_MAX = 8192;
constexpr size_t SIMPLEHTTPCLIENT_MEMORY_BODY_MAX = 1u << 20;
constexpr uint64_t SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS = 10000;

enum {
    SIMPLEHTTPCLIENT_ERROR_TIMEOUT = 1,
    SIMPLEHTTPCLIENT_ERROR_CONNECT = 2,
    SIMPLEHTTPCLIENT_ERROR_WRITE = 3,
    SIMPLEHTTPCLIENT_ERROR_READ = 4,
    SIMPLEHTTPCLIENT_ERROR_MEMORY = 5,
    SIMPLEHTTPCLIENT_ERROR_CODE = 6,
    SIMPLEHTTPCLIENT_ERROR_HEADER = 7,
    SIMPLEHTTPCLIENT_ERROR_CONTENT_TYPE = 9,
    SIMPLEHTTPCLIENT_ERROR_JSON = 10,
    SIMPLEHTTPCLIENT_ERROR_SAVE = 11,
    SIMPLEHTTPCLIENT_ERROR_NO_FILE = 12,
};

struct SimpleHTTPClient_Header {
    char* name;  // WAllocator copies
    char* value;
};

struct SimpleHTTPClient_Config {
    char url[SIMPLEHTTPCLIENT_TEXT_SIZE];
    void* user;
    SimpleHTTPClient_Callback callback;
    uint64_t timeout; // ms; 0 means 10000
    char localFile[SIMPLEHTTPCLIENT_TEXT_SIZE];
    uint8_t md5[16];  // all zero: no check
    SimpleHTTPClient_Header headers[SIMPLEHTTPCLIENT_CONFIG_HEADERS]; // POST only
    // DOWNLOAD: the most body bytes taken (0 none); a longer body fails
    // with SIMPLEHTTPCLIENT_ERROR_MEMORY and its temporary file is removed.
    uint64_t maxBytes;
};

struct SimpleHTTPClient_Bytes {
    uint8_t* data;
    size_t length;
    size_t capacity;
    size_t read; // read position
};

struct SimpleHTTPClient {
    yuarel url;
    ClientInterface transport;
    int mode; // 0 GET and DOWNLOAD, 1 POST, UPLOAD and PUT
    SimpleHTTPClient_Callback callback;
    void* user;
    uint64_t lastActivity;
    uint64_t timeout;
    char* logUrl;     // the URL cut at its first '?'
    char* localFile;  // target of a download / the file of an upload
    char* tempFile;   // the download's temporary file while it exists
    int tempFd;
    FILE* upload;
    char version[16];
    char reason[64];
    int code;   // error code, or the status once the head is read
    int status; // the status line's code; 0 before
    SimpleHTTPClient_Header headers[SIMPLEHTTPCLIENT_RESPONSE_HEADERS];
    int headerCount;
    int64_t contentLength; // -1: none given
    uint8_t chunked;
    uint8_t untilClose; // neither length nor chunks: the body runs to the peer's close
    uint8_t canceled;
    uint8_t md5Check;
    uint64_t maxBytes; // of a download's body; 0 none
    int state;
    StateMachineWorkerTask* task;
    uint8_t md5[16];
    SimpleHTTPClient_Bytes request;
    SimpleHTTPClient_Bytes response;
    size_t toSend;
    uint64_t transferred;
    uint8_t chunksStarted; // the bytes that came with the head were fed
    HTTPChunkDecoder chunks;
    wString chunkOut;      // what one piece decoded to, on its way to the sink
    SimpleHTTPClient* next; // the running requests
};

int SimpleHTTPClient_GET(const SimpleHTTPClient_Config* config);      // 0; -1 set-up, -2 request text
int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Config* config); // 0; -1 set-up, -2 request text
// The file goes as the body with its Content-Length, in pieces of 10240
// bytes. 0 (also when the file does not open: the callback then gets code
// 4); -1 refused URL; -2 set-up or request text.
int SimpleHTTPClient_PUT(const char* url, const char* localFile, uint64_t timeout, SimpleHTTPClient_Callback callback,
                         void* user);
int SimpleHTTPClient_UPLOAD(const char* url, const char* localFile, uint64_t timeout,
                            SimpleHTTPClient_Callback callback, void* user); // as PUT with POST; -1 set-up
// 0; -1 set-up or a refused header, -2 request text, -3 body.
int SimpleHTTPClient_POST(const SimpleHTTPClient_Config* config, const char* body, int length);
// Copies both texts into the first free slot: 0; -1 no memory or a text with
// control bytes (a name also without blanks and ':'); -2 all slots used.
int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value);
void SimpleHTTPClient_Config_Dispose(SimpleHTTPClient_Config* config); // frees the header copies

const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client);
const char* SimpleHTTPClient_CodeText(int code); // "Unknown error" for others
int SimpleHTTPClient_HTTPStatusValidateCode(int code); // 1 one of the 62 known codes
// The body of a request without a local file (followed by one zero byte).
const uint8_t* SimpleHTTPClient_Body(const SimpleHTTPClient* client, size_t* length);
// The value of a stored response header (name in lower case), or NULL.
const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name);

SimpleHTTPClient* SimpleHTTPClient_Initiate(int mode, const char* url); // NULL on failure
void SimpleHTTPClient_TaskFunc(StateMachineWorkerTask* task, uint64_t now);
void SimpleHTTPClient_Dispose(SimpleHTTPClient* client);

// Ends every running request with this user data (NULL matches none)
// without a callback; its next step frees it. Safe inside a callback. The
// number of requests ended.
int SimpleHTTPClient_CancelByUser(void* user);
// Frees every running request at once, without callbacks (shut-down).
void SimpleHTTPClient_DisposeAll(void);
int SimpleHTTPClient_RunningCount(void);

// The transport maker (tests and fuzz targets give their own); NULL: the
// real TCPClient / TLSClient. tls is 1 for "https".
typedef int (*SimpleHTTPClient_TransportFn)(int tls, const char* host, uint16_t port, ClientInterface* out);
void SimpleHTTPClient_SetTransport(SimpleHTTPClient_TransportFn make);
