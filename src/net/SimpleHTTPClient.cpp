#include "net/SimpleHTTPClient.h"

#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/MD5.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <bsd/stdlib.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

struct CodeText {
    int code;
    const char* text;
};

static constexpr CodeText g_SimpleHTTPClient_ErrorStrings[] = {
    {1, "Timeout"}, {2, "Connection failed"}, {3, "Write failed"}, {4, "Read failed"}, {5, "Out of memory"},
    {6, "Invalid code"}, {7, "Invalid header"}, {9, "Invalid content type"}, {10, "Invalid JSON"},
    {11, "Failed on save"}, {12, "Local file not exists"},
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
    {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
    {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
    {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
static_assert(sizeof(g_SimpleHTTPClient_ErrorStrings) / sizeof(CodeText) == 73, "11 errors and 62 status codes");

static SimpleHTTPClient* s_running = NULL;
static SimpleHTTPClient_TransportFn s_transport = NULL;

enum {
    S_TIMEOUT_CHECK = 0,
    S_PREPARE = 1,
    S_CONNECT = 2,
    S_CONNECTED = 3,
    S_SEND = 4,
    S_HEAD = 5,
    S_PARSE = 6,
    S_OPEN_FILE = 7,
    S_BODY = 8,
    S_CHUNKED = 9,
    S_INTEGRITY = 10,
    S_SUCCESS = 11,
    S_FAILURE = 12,
    S_DISPOSE = 13,
};

const char* SimpleHTTPClient_CodeText(int code)
{
    for (const CodeText& c : g_SimpleHTTPClient_ErrorStrings)
        if (c.code == code)
            return c.text;
    return "Unknown error";
}

const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client)
{
    return client != NULL ? SimpleHTTPClient_CodeText(client->code) : "Unknown error";
}

int SimpleHTTPClient_HTTPStatusValidateCode(int code)
{
    if (code < 100)
        return 0;
    for (const CodeText& c : g_SimpleHTTPClient_ErrorStrings)
        if (c.code == code)
            return 1;
    return 0;
}

void SimpleHTTPClient_SetTransport(SimpleHTTPClient_TransportFn make)
{
    s_transport = make;
}

// ---- small helpers ---------------------------------------------------------------------------

static int Bytes_Reserve(SimpleHTTPClient_Bytes* b, size_t more)
{
    if (b->length + more + 1 <= b->capacity)
        return 0;
    size_t capacity = b->capacity > 0 ? b->capacity : 32;
    while (capacity < b->length + more + 1)
        capacity *= 2;
    void* block = b->data;
    if (block == NULL) {
        block = WAllocator_Alloc(capacity);
        if (block == NULL)
            return -1;
    } else if (WAllocator_Realloc(&block, b->capacity, capacity) != 0) {
        return -1;
    }
    b->data = (uint8_t*)block;
    b->capacity = capacity;
    return 0;
}

static int Bytes_Append(SimpleHTTPClient_Bytes* b, const void* data, size_t n)
{
    if (Bytes_Reserve(b, n) != 0)
        return -1;
    if (n > 0)
        memcpy(b->data + b->length, data, n);
    b->length += n;
    b->data[b->length] = 0;
    return 0;
}

static int Bytes_Printf(SimpleHTTPClient_Bytes* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
static int Bytes_Printf(SimpleHTTPClient_Bytes* b, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(NULL, 0, format, args);
    va_end(args);
    if (n < 0 || Bytes_Reserve(b, (size_t)n) != 0)
        return -1;
    va_start(args, format);
    vsnprintf((char*)b->data + b->length, (size_t)n + 1, format, args);
    va_end(args);
    b->length += (size_t)n;
    return 0;
}

static void Bytes_Free(SimpleHTTPClient_Bytes* b)
{
    WAllocator_Free(b->data);
    memset(b, 0, sizeof(*b));
}

// Drops what was read: the buffer keeps only what still waits.
static void Bytes_Compact(SimpleHTTPClient_Bytes* b)
{
    if (b->read == 0)
        return;
    size_t rest = b->length - b->read;
    memmove(b->data, b->data + b->read, rest);
    b->length = rest;
    b->read = 0;
    b->data[b->length] = 0;
}

static char* CopyText(const char* text, size_t n)
{
    char* copy = (char*)WAllocator_Alloc(n + 1);
    if (copy != NULL) {
        memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

// A URL goes into a request line and a Host header: no control byte, no
// blank, nothing beyond ASCII.
static bool UrlIsClean(const char* url)
{
    if (url == NULL || url[0] == '\0')
        return false;
    for (const unsigned char* p = (const unsigned char*)url; *p != 0; p++)
        if (*p <= 0x20 || *p >= 0x7F)
            return false;
    return true;
}

static bool HeaderTextIsClean(const char* text, bool isName)
{
    if (text == NULL || (isName && text[0] == '\0'))
        return false;
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; p++) {
        if (*p < 0x20 || *p == 0x7F)
            return false;
        if (isName && (*p == ' ' || *p == ':' || *p >= 0x7F))
            return false;
    }
    return true;
}

static const char* OrEmpty(const char* s) { return s != NULL ? s : ""; }

// The URL as logs may show it: everything before the first '?'.
static const char* LogUrl(const char* url, char* out, size_t size)
{
    size_t n = strcspn(url, "?");
    if (n >= size)
        n = size - 1;
    memcpy(out, url, n);
    out[n] = '\0';
    return out;
}

// ---- life cycle --------------------------------------------------------------------------------

static int MakeTransport(int tls, const char* host, uint16_t port, ClientInterface* out)
{
    if (s_transport != NULL)
        return s_transport(tls, host, port, out);
    if (tls)
        return TLSClient_Interface_InitializePtr(host, port, Endpoints_Get()->caBundle, out);
    return TCPClient_Interface_InitializePtr(host, port, out);
}

SimpleHTTPClient* SimpleHTTPClient_Initiate(int mode, const char* url)
{
    SimpleHTTPClient* client = (SimpleHTTPClient*)WAllocator_Calloc(sizeof(SimpleHTTPClient));
    if (client == NULL) {
        wrintf("SimpleHTTPClient: Failed to allocate memory for client\r\n");
        return NULL;
    }
    client->tempFd = -1;
    client->contentLength = -1;
    char shown[SIMPLEHTTPCLIENT_TEXT_SIZE];
    LogUrl(url, shown, sizeof(shown));
    int parsed = yuarel_init(&client->url, url);
    if (parsed != 0) {
        wrintf("SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"\r\n", parsed, shown);
        yuarel_dispose(&client->url);
        WAllocator_Free(client);
        return NULL;
    }
    client->mode = mode;
    client->lastActivity = SystemMonotonicMS(NULL);
    client->timeout = SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT_MS;
    client->logUrl = CopyText(shown, strlen(shown));
    int tls = client->url.scheme != NULL && strcasecmp(client->url.scheme, "https") == 0;
    if (client->logUrl == NULL ||
        MakeTransport(tls, client->url.host, (uint16_t)client->url.port, &client->transport) != 0) {
        WAllocator_Free(client->logUrl);
        yuarel_dispose(&client->url);
        WAllocator_Free(client);
        return NULL;
    }
    client->state = S_TIMEOUT_CHECK;
    client->task = StateMachineWorker_CreateTask(client, SimpleHTTPClient_TaskFunc, "SimpleHTTPClient", client->logUrl);
    if (client->task == NULL) {
        ClientInterface_Dispose(&client->transport);
        WAllocator_Free(client->logUrl);
        yuarel_dispose(&client->url);
        WAllocator_Free(client);
        return NULL;
    }
    client->next = s_running;
    s_running = client;
    return client;
}

static void SimpleHTTPClient_RemoveTemp(SimpleHTTPClient* client)
{
    if (client->tempFd >= 0)
        close(client->tempFd);
    client->tempFd = -1;
    if (client->tempFile != NULL) {
        File_Remove(client->tempFile);
        WAllocator_Free(client->tempFile);
        client->tempFile = NULL;
    }
}

void SimpleHTTPClient_Dispose(SimpleHTTPClient* client)
{
    if (client == NULL)
        return;
    for (SimpleHTTPClient** link = &s_running; *link != NULL; link = &(*link)->next)
        if (*link == client) {
            *link = client->next;
            break;
        }
    StateMachineWorker_DeleteTask(client->task);
    // Whatever did not complete leaves no file behind.
    SimpleHTTPClient_RemoveTemp(client);
    if (client->upload != NULL)
        File_Close(client->upload);
    WAllocator_Free(client->localFile);
    WAllocator_Free(client->logUrl);
    for (SimpleHTTPClient_Header& h : client->headers) {
        WAllocator_Free(h.name);
        WAllocator_Free(h.value);
    }
    Bytes_Free(&client->request);
    Bytes_Free(&client->response);
    wString_Dispose(&client->chunkOut);
    ClientInterface_Dispose(&client->transport);
    yuarel_dispose(&client->url);
    WAllocator_Free(client);
}

int SimpleHTTPClient_CancelByUser(void* user)
{
    if (user == NULL)
        return 0;
    int n = 0;
    for (SimpleHTTPClient* c = s_running; c != NULL; c = c->next)
        if (c->user == user && !c->canceled) {
            c->canceled = 1;
            c->callback = NULL;
            n++;
        }
    return n;
}

void SimpleHTTPClient_DisposeAll(void)
{
    while (s_running != NULL)
        SimpleHTTPClient_Dispose(s_running);
}

int SimpleHTTPClient_RunningCount(void)
{
    int n = 0;
    for (SimpleHTTPClient* c = s_running; c != NULL; c = c->next)
        n++;
    return n;
}

// ---- request operations ----------------------------------------------------------------------

static int SimpleHTTPClient_RequestLine(SimpleHTTPClient* client, const char* method)
{
    const char* query = client->url.query;
    return Bytes_Printf(&client->request, "%s /%s%s%s HTTP/1.1\r\n", method, OrEmpty(client->url.path),
                        query != NULL ? "?" : "", OrEmpty(query));
}

static int SimpleHTTPClient_StartGet(const SimpleHTTPClient_Config* config, bool download)
{
    const char* what = download ? "DOWNLOAD" : "GET";
    char shown[SIMPLEHTTPCLIENT_TEXT_SIZE];
    LogUrl(config->url, shown, sizeof(shown));
    if (download)
        wrintf("SimpleHTTPClient_DOWNLOAD(%s, %s)\r\n", shown, config->localFile);
    else
        wrintf("SimpleHTTPClient_GET(%s)\r\n", shown);
    if (!UrlIsClean(config->url) || (download && config->localFile[0] == '\0')) {
        wrintf("SimpleHTTPClient: refused the %s request for URL: %s\r\n", what, shown);
        return -1;
    }
    SimpleHTTPClient* client = SimpleHTTPClient_Initiate(0, config->url);
    if (client == NULL) {
        wrintf("SimpleHTTPClient: Failed to initiate %s request for URL: %s\r\n", what, shown);
        return -1;
    }
    client->callback = config->callback;
    client->user = config->user;
    if (config->timeout != 0)
        client->timeout = config->timeout;
    memcpy(client->md5, config->md5, 16);
    static const uint8_t zero[16] = {};
    client->md5Check = memcmp(config->md5, zero, 16) != 0;
    client->maxBytes = download ? config->maxBytes : 0;
    if (download)
        client->localFile = CopyText(config->localFile, strlen(config->localFile));
    if ((download && client->localFile == NULL) || SimpleHTTPClient_RequestLine(client, "GET") != 0 ||
        Bytes_Printf(&client->request, "Host: %s\r\n\r\n", client->url.host) != 0) {
        wrintf("SimpleHTTPClient: Failed to create request buffer for %s request\r\n", what);
        SimpleHTTPClient_Dispose(client);
        return -2;
    }
    return 0;
}

int SimpleHTTPClient_GET(const SimpleHTTPClient_Config* config)
{
    return config != NULL ? SimpleHTTPClient_StartGet(config, false) : -1;
}

int SimpleHTTPClient_DOWNLOAD(const SimpleHTTPClient_Config* config)
{
    return config != NULL ? SimpleHTTPClient_StartGet(config, true) : -1;
}

static int SimpleHTTPClient_StartUpload(const char* url, const char* localFile, uint64_t timeout,
                                        SimpleHTTPClient_Callback callback, void* user, const char* method)
{
    bool put = strcmp(method, "PUT") == 0;
    char shown[SIMPLEHTTPCLIENT_TEXT_SIZE];
    LogUrl(url != NULL ? url : "", shown, sizeof(shown));
    wrintf(put ? "SimpleHTTPClient_PUT(%s, %s)\r\n" : "SimpleHTTPClient_UPLOAD(%s, %s)\r\n", shown, OrEmpty(localFile));
    if (!UrlIsClean(url) || localFile == NULL) {
        wrintf("SimpleHTTPClient: refused the %s request for URL: %s\r\n", put ? "PUT" : "UPLOAD", shown);
        return -1;
    }
    SimpleHTTPClient* client = SimpleHTTPClient_Initiate(1, url);
    if (client == NULL) {
        wrintf("SimpleHTTPClient: Failed to initiate UPLOAD request for URL: %s\r\n", shown);
        return put ? -2 : -1;
    }
    client->callback = callback;
    client->user = user;
    client->timeout = timeout;
    client->localFile = CopyText(localFile, strlen(localFile));
    if (File_Open(&client->upload, localFile, "rb") != 0) {
        wrintf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", errno, localFile);
        client->upload = NULL;
        client->code = SIMPLEHTTPCLIENT_ERROR_READ;
        client->state = S_FAILURE;
        return 0;
    }
    int64_t size = File_GetSize(client->upload);
    if (client->localFile == NULL || size < 0 || size > UINT32_MAX || SimpleHTTPClient_RequestLine(client, method) != 0 ||
        Bytes_Printf(&client->request, "Host: %s\r\nContent-Length: %u\r\n\r\n", client->url.host, (unsigned)size) != 0) {
        wrintf("SimpleHTTPClient: Failed to create request buffer for UPLOAD request\r\n");
        SimpleHTTPClient_Dispose(client);
        return -2;
    }
    return 0;
}

int SimpleHTTPClient_PUT(const char* url, const char* localFile, uint64_t timeout, SimpleHTTPClient_Callback callback,
                         void* user)
{
    return SimpleHTTPClient_StartUpload(url, localFile, timeout, callback, user, "PUT");
}

int SimpleHTTPClient_UPLOAD(const char* url, const char* localFile, uint64_t timeout,
                            SimpleHTTPClient_Callback callback, void* user)
{
    return SimpleHTTPClient_StartUpload(url, localFile, timeout, callback, user, "POST");
}

int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value)
{
    if (config == NULL || !HeaderTextIsClean(name, true) || !HeaderTextIsClean(value, false))
        return -1;
    for (SimpleHTTPClient_Header& h : config->headers) {
        if (h.name != NULL)
            continue;
        h.name = CopyText(name, strlen(name));
        h.value = CopyText(value, strlen(value));
        if (h.name == NULL || h.value == NULL) {
            WAllocator_Free(h.name);
            WAllocator_Free(h.value);
            h.name = h.value = NULL;
            return -1;
        }
        return 0;
    }
    return -2;
}

void SimpleHTTPClient_Config_Dispose(SimpleHTTPClient_Config* config)
{
    if (config == NULL)
        return;
    for (SimpleHTTPClient_Header& h : config->headers) {
        WAllocator_Free(h.name);
        WAllocator_Free(h.value);
        h.name = h.value = NULL;
    }
}

int SimpleHTTPClient_POST(const SimpleHTTPClient_Config* config, const char* body, int length)
{
    if (config == NULL || length < 0 || (length > 0 && body == NULL))
        return -1;
    char shown[SIMPLEHTTPCLIENT_TEXT_SIZE];
    LogUrl(config->url, shown, sizeof(shown));
    wrintf("SimpleHTTPClient_POST(%s, body length: %i)\r\n", shown, length);
    bool clean = UrlIsClean(config->url);
    for (const SimpleHTTPClient_Header& h : config->headers)
        if (h.name != NULL && (!HeaderTextIsClean(h.name, true) || !HeaderTextIsClean(h.value, false)))
            clean = false;
    if (!clean) {
        wrintf("SimpleHTTPClient: refused the POST request for URL: %s\r\n", shown);
        return -1;
    }
    SimpleHTTPClient* client = SimpleHTTPClient_Initiate(1, config->url);
    if (client == NULL) {
        wrintf("SimpleHTTPClient: Failed to initiate POST request for URL: %s\r\n", shown);
        return -1;
    }
    client->callback = config->callback;
    client->user = config->user;
    if (config->timeout != 0)
        client->timeout = config->timeout;
    if (SimpleHTTPClient_RequestLine(client, "POST") != 0 ||
        Bytes_Printf(&client->request, "Host: %s\r\nContent-Length: %i\r\n", client->url.host, length) != 0) {
        wrintf("SimpleHTTPClient: Failed to create request buffer for POST request\r\n");
        SimpleHTTPClient_Dispose(client);
        return -2;
    }
    for (const SimpleHTTPClient_Header& h : config->headers) {
        if (h.name == NULL || strcasecmp(h.name, "Host") == 0 || strcasecmp(h.name, "Content-Length") == 0)
            continue;
        if (Bytes_Printf(&client->request, "%s: %s\r\n", h.name, h.value) != 0) {
            wrintf("SimpleHTTPClient: Failed to add header to request buffer for POST request\r\n");
            SimpleHTTPClient_Dispose(client);
            return -2;
        }
    }
    if (Bytes_Append(&client->request, "\r\n", 2) != 0 || Bytes_Append(&client->request, body, (size_t)length) != 0) {
        wrintf("SimpleHTTPClient: Failed to add body to request buffer for POST request > %i\r\n", length);
        SimpleHTTPClient_Dispose(client);
        return -3;
    }
    // The request text may carry secrets: only its size is logged.
    wrintf("SimpleHTTPClient: POST %s, %u bytes of request\r\n", shown, (unsigned)client->request.length);
    return 0;
}

const uint8_t* SimpleHTTPClient_Body(const SimpleHTTPClient* client, size_t* length)
{
    if (client == NULL || client->response.data == NULL) {
        if (length != NULL)
            *length = 0;
        return (const uint8_t*)"";
    }
    // The zero byte that ends it sits just past length.
    if (length != NULL)
        *length = client->response.length - client->response.read;
    return client->response.data + client->response.read;
}

const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name)
{
    for (int i = 0; client != NULL && i < client->headerCount; i++)
        if (strcmp(client->headers[i].name, name) == 0)
            return client->headers[i].value;
    return NULL;
}

// ---- the state machine ------------------------------------------------------------------------

static void Fail(SimpleHTTPClient* client, int code)
{
    client->code = code;
    client->state = S_FAILURE;
}

static bool IsStatus2xx(int status) { return status >= 200 && status <= 299; }

// The body is complete: a download's file is synced and closed, a body in
// memory gets its zero byte.
static void BodyComplete(SimpleHTTPClient* client)
{
    if (client->tempFd >= 0) {
        if (fsync(client->tempFd) != 0 || close(client->tempFd) != 0) {
            client->tempFd = -1;
            Fail(client, SIMPLEHTTPCLIENT_ERROR_SAVE);
            return;
        }
        client->tempFd = -1;
    } else if (Bytes_Append(&client->response, "", 0) != 0) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
        return;
    }
    if (IsStatus2xx(client->status)) {
        client->state = S_INTEGRITY;
    } else {
        client->code = client->status;
        client->state = S_FAILURE;
    }
}

// Body bytes to the file or to memory: 0, or the failure is set.
static int Sink(SimpleHTTPClient* client, const uint8_t* data, size_t n)
{
    if (n == 0)
        return 0;
    if (client->tempFd >= 0) {
        // A body past the limit is refused as it arrives, before the disk fills.
        if (client->maxBytes != 0 && client->transferred + n > client->maxBytes) {
            Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
            return -1;
        }
        size_t done = 0;
        while (done < n) {
            ssize_t w = write(client->tempFd, data + done, n - done);
            if (w <= 0) {
                if (w < 0 && errno == EINTR)
                    continue;
                Fail(client, SIMPLEHTTPCLIENT_ERROR_SAVE);
                return -1;
            }
            done += (size_t)w;
        }
    } else {
        size_t held = client->response.length - client->response.read;
        if (held + n > SIMPLEHTTPCLIENT_MEMORY_BODY_MAX || Bytes_Append(&client->response, data, n) != 0) {
            Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
            return -1;
        }
    }
    client->transferred += n;
    return 0;
}

static void StepSend(SimpleHTTPClient* client, uint64_t now)
{
    while (client->toSend > 0) {
        int w = client->transport.write(client->transport.context, client->request.data + client->request.read,
                                        client->toSend);
        if (w == -2) {
            Fail(client, SIMPLEHTTPCLIENT_ERROR_CONNECT);
            return;
        }
        if (w < 0) {
            // Before the first byte a failed write can still be a connect
            // in progress; after it the stream is broken.
            if (client->transferred > 0)
                Fail(client, SIMPLEHTTPCLIENT_ERROR_WRITE);
            return;
        }
        if (w == 0)
            return;
        client->request.read += (size_t)w;
        client->toSend -= (size_t)w;
        client->transferred += (uint64_t)w;
        client->lastActivity = now;
    }
    if (client->mode == 1 && client->upload != NULL) {
        uint8_t piece[SIMPLEHTTPCLIENT_BODY_PIECE];
        size_t n = fread(piece, 1, sizeof(piece), client->upload);
        if (n == 0) {
            if (ferror(client->upload)) {
                Fail(client, SIMPLEHTTPCLIENT_ERROR_WRITE);
                return;
            }
            File_Close(client->upload);
            client->upload = NULL;
        } else {
            client->request.length = 0;
            client->request.read = 0;
            if (Bytes_Append(&client->request, piece, n) != 0) {
                Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
                return;
            }
            client->toSend = n;
            return; // sent on the next steps
        }
    }
    client->transferred = 0;
    client->state = S_HEAD;
}

static void StepHead(SimpleHTTPClient* client, uint64_t now)
{
    uint8_t piece[SIMPLEHTTPCLIENT_HEAD_PIECE];
    int r = client->transport.read(client->transport.context, piece, sizeof(piece));
    if (r < 0 || (r == 0 && client->transport.ended(client->transport.context))) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_READ);
        return;
    }
    if (r == 0)
        return;
    size_t before = client->response.length;
    if (Bytes_Append(&client->response, piece, (size_t)r) != 0) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
        return;
    }
    client->lastActivity = now;
    size_t from = before >= 3 ? before - 3 : 0;
    const uint8_t* end = (const uint8_t*)memmem(client->response.data + from, client->response.length - from,
                                                 "\r\n\r\n", 4);
    if (end != NULL) {
        client->response.read = 0;
        client->state = S_PARSE;
    } else if (client->response.length > SIMPLEHTTPCLIENT_HEAD_MAX) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_HEADER);
    }
}

// A decimal text of digits only, at most max: 0 and the value, -1 otherwise.
static int ParseDecimal(const char* text, size_t n, int64_t max, int64_t* value)
{
    if (n == 0 || n > 18)
        return -1;
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    if (v > max)
        return -1;
    *value = v;
    return 0;
}

static void StepParse(SimpleHTTPClient* client)
{
    const char* head = (const char*)client->response.data;
    const char* headEnd = (const char*)memmem(head, client->response.length, "\r\n\r\n", 4);
    const char* lineEnd = (const char*)memmem(head, (size_t)(headEnd + 2 - head), "\r\n", 2);
    const char* blank1 = (const char*)memchr(head, ' ', (size_t)(lineEnd - head));
    const char* blank2 = blank1 != NULL ? (const char*)memchr(blank1 + 1, ' ', (size_t)(lineEnd - blank1 - 1)) : NULL;
    int64_t status = 0;
    bool bareLineBreak = memchr(head, '\n', (size_t)(lineEnd - head)) != NULL ||
                         memchr(head, '\r', (size_t)(lineEnd - head)) != NULL;
    if (bareLineBreak || blank1 == NULL || blank1 == head || blank2 == NULL || blank2 - blank1 - 1 != 3 ||
        ParseDecimal(blank1 + 1, 3, 999, &status) != 0) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_HEADER);
        return;
    }
    size_t versionLength = (size_t)(blank1 - head);
    snprintf(client->version, sizeof(client->version), "%.*s", (int)versionLength, head);
    snprintf(client->reason, sizeof(client->reason), "%.*s", (int)(lineEnd - blank2 - 1), blank2 + 1);
    client->status = (int)status;
    if (!SimpleHTTPClient_HTTPStatusValidateCode(client->status)) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_CODE);
        return;
    }
    client->code = client->status;

    // Every line of the head counts for the framing; the first 16 good
    // lines are kept as the header slots.
    bool slotsOpen = true;
    const char* line = lineEnd + 2;
    while (line < headEnd + 2) {
        const char* end = (const char*)memmem(line, (size_t)(headEnd + 4 - line), "\r\n", 2);
        if (end == NULL || end == line)
            break;
        const char* colon = (const char*)memchr(line, ':', (size_t)(end - line));
        if (colon == NULL || colon == line) {
            slotsOpen = false;
            line = end + 2;
            continue;
        }
        const char* value = colon + 1;
        while (value < end && (*value == ' ' || *value == '\t'))
            value++;
        const char* valueEnd = end;
        while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t'))
            valueEnd--;
        size_t nameLength = (size_t)(colon - line);
        size_t valueLength = (size_t)(valueEnd - value);
        if (nameLength == 14 && strncasecmp(line, "content-length", 14) == 0) {
            int64_t length = 0;
            if (ParseDecimal(value, valueLength, INT64_MAX / 2, &length) != 0 ||
                (client->contentLength >= 0 && client->contentLength != length)) {
                Fail(client, SIMPLEHTTPCLIENT_ERROR_HEADER);
                return;
            }
            client->contentLength = length;
        } else if (nameLength == 17 && strncasecmp(line, "transfer-encoding", 17) == 0) {
            if (valueLength == 7 && strncasecmp(value, "chunked", 7) == 0)
                client->chunked = 1;
        }
        if (slotsOpen && client->headerCount < SIMPLEHTTPCLIENT_RESPONSE_HEADERS) {
            SimpleHTTPClient_Header* h = &client->headers[client->headerCount];
            h->name = CopyText(line, nameLength);
            h->value = CopyText(value, valueLength);
            if (h->name == NULL || h->value == NULL) {
                Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
                return;
            }
            for (char* p = h->name; *p != '\0'; p++)
                if (*p >= 'A' && *p <= 'Z')
                    *p = (char)(*p - 'A' + 'a');
            client->headerCount++;
        }
        line = end + 2;
    }
    // The body starts after the head; what came with it waits there.
    client->response.read = (size_t)(headEnd + 4 - head);
    Bytes_Compact(&client->response);
    client->transferred = 0;
    bool noBody = (client->status >= 100 && client->status < 200) || client->status == 204 || client->status == 304;
    bool toFile = client->mode == 0 && client->localFile != NULL && IsStatus2xx(client->status);
    if (noBody) {
        client->response.length = 0;
        BodyComplete(client);
        return;
    }
    if (!client->chunked && client->contentLength < 0)
        client->untilClose = 1;
    if (!toFile && !client->chunked && client->contentLength > (int64_t)SIMPLEHTTPCLIENT_MEMORY_BODY_MAX) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
        return;
    }
    if (toFile)
        client->state = S_OPEN_FILE;
    else
        client->state = client->chunked ? S_CHUNKED : S_BODY;
}

// The download's temporary file: new (never an existing file or a link),
// beside the target, with a leading '.' so that no protected name is ever
// left behind.
static void StepOpenFile(SimpleHTTPClient* client)
{
    const char* target = client->localFile;
    const char* slash = strrchr(target, '/');
    size_t dirLength = slash != NULL ? (size_t)(slash - target + 1) : 0;
    uint8_t random[4];
    arc4random_buf(random, sizeof(random));
    char name[SIMPLEHTTPCLIENT_TEXT_SIZE + 32];
    snprintf(name, sizeof(name), "%.*s.%s.%02x%02x%02x%02x.part", (int)dirLength, target, target + dirLength,
             random[0], random[1], random[2], random[3]);
    char resolved[FOLDER_PATH_SIZE];
    int fd = -1;
    if (Folder_ResolvePath(name, resolved, sizeof(resolved)) == 0 && resolved[0] != '\0')
        fd = open(resolved, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        wrintf("SimpleHTTPClient: Failed to open file (%i): %s\r\n", errno, target);
        Fail(client, SIMPLEHTTPCLIENT_ERROR_SAVE);
        return;
    }
    client->tempFd = fd;
    client->tempFile = CopyText(name, strlen(name));
    if (client->tempFile == NULL) {
        close(fd);
        unlink(resolved);
        client->tempFd = -1;
        Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
        return;
    }
    // What came with the head is the start of the body; chunks are decoded
    // first (StepChunked takes them), plain bytes go to the file now.
    if (client->chunked) {
        client->state = S_CHUNKED;
        return;
    }
    size_t waiting = client->response.length;
    if (!client->untilClose && (int64_t)waiting > client->contentLength)
        waiting = (size_t)client->contentLength;
    client->response.length = 0;
    client->transferred = 0;
    if (Sink(client, client->response.data, waiting) != 0)
        return;
    client->state = S_BODY;
}

// One read of a body piece: >0 bytes, 0 nothing, -1 failed (set).
static int ReadPiece(SimpleHTTPClient* client, uint8_t* piece, size_t size, bool* ended, uint64_t now)
{
    int r = client->transport.read(client->transport.context, piece, size);
    *ended = false;
    if (r < 0) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_READ);
        return -1;
    }
    if (r == 0)
        *ended = client->transport.ended(client->transport.context) != 0;
    else
        client->lastActivity = now;
    return r;
}

static void StepBody(SimpleHTTPClient* client, uint64_t now)
{
    if (client->tempFd < 0)
        client->transferred = client->response.length - client->response.read;
    if (!client->untilClose && client->contentLength - (int64_t)client->transferred < 1) {
        if (client->tempFd < 0)
            client->response.length = client->response.read + (size_t)client->contentLength; // nothing beyond it
        if (client->tempFd < 0 && client->response.data != NULL)
            client->response.data[client->response.length] = 0;
        BodyComplete(client);
        return;
    }
    static uint8_t piece[SIMPLEHTTPCLIENT_BODY_PIECE];
    size_t want = sizeof(piece);
    if (!client->untilClose && (uint64_t)(client->contentLength - (int64_t)client->transferred) < want)
        want = (size_t)(client->contentLength - (int64_t)client->transferred);
    bool ended = false;
    int r = ReadPiece(client, piece, want, &ended, now);
    if (r < 0)
        return;
    if (r == 0) {
        if (ended) {
            if (client->untilClose)
                BodyComplete(client);
            else
                Fail(client, SIMPLEHTTPCLIENT_ERROR_READ); // cut before its length
        }
        return;
    }
    Sink(client, piece, (size_t)r);
}

// Hands the body bytes one piece of the chunk stream decoded to (in
// chunkOut) to the sink, then acts on what the decoder said of the piece.
static void DeliverChunks(SimpleHTTPClient* client, int decoded)
{
    if (client->chunkOut.length > 0) {
        int sunk = Sink(client, client->chunkOut.data, client->chunkOut.length);
        wString_Clear(&client->chunkOut);
        if (sunk != 0)
            return; // failed there
    }
    if (decoded == 1)
        BodyComplete(client); // trailers are not read
    else if (decoded == -1)
        Fail(client, SIMPLEHTTPCLIENT_ERROR_HEADER);
    else if (decoded < 0)
        Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
}

// The chunk stream goes through the one decoder of the project's HTTP
// clients; its bytes are decoded into chunkOut before the sink sees them,
// as the sink may append to the response buffer they came from.
static void StepChunked(SimpleHTTPClient* client, uint64_t now)
{
    if (!client->chunksStarted) {
        // The bytes that came with the head start the chunk stream; the
        // response buffer then holds only the head, and the body after it.
        client->chunksStarted = 1;
        HTTPChunkDecoder_Reset(&client->chunks);
        if (wString_Initialize(&client->chunkOut, 1024) != 0) {
            Fail(client, SIMPLEHTTPCLIENT_ERROR_MEMORY);
            return;
        }
        size_t read = client->response.read;
        int decoded = HTTPChunkDecoder_Feed(&client->chunks, client->response.data + read,
                                            client->response.length - read, &client->chunkOut, UINT32_MAX);
        client->response.length = read;
        client->response.data[read] = 0;
        DeliverChunks(client, decoded);
        return;
    }
    static uint8_t piece[SIMPLEHTTPCLIENT_BODY_PIECE];
    bool ended = false;
    int r = ReadPiece(client, piece, sizeof(piece), &ended, now);
    if (r < 0)
        return;
    if (r == 0 && ended) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_READ); // cut before the last chunk
        return;
    }
    if (r > 0)
        DeliverChunks(client, HTTPChunkDecoder_Feed(&client->chunks, piece, (size_t)r, &client->chunkOut, UINT32_MAX));
}

static void StepIntegrity(SimpleHTTPClient* client)
{
    if (client->tempFile != NULL) {
        if (client->md5Check) {
            int valid = MD5_ValidateFile(client->tempFile, client->md5);
            if (valid == 1) {
                wrintf("SimpleHTTPClient: Successfully validated file integrity for %s\r\n", client->localFile);
            } else {
                wrintf(valid == 0 ? "SimpleHTTPClient: File integrity mismatch for %s\r\n"
                                  : "SimpleHTTPClient: Failed to validate file integrity for %s\r\n",
                       client->localFile);
                Fail(client, SIMPLEHTTPCLIENT_ERROR_SAVE);
                return;
            }
        }
        // Only a complete, checked file takes the target's place.
        if (File_Rename(client->tempFile, client->localFile) != 0) {
            Fail(client, SIMPLEHTTPCLIENT_ERROR_SAVE);
            return;
        }
        WAllocator_Free(client->tempFile);
        client->tempFile = NULL;
    }
    client->state = S_SUCCESS;
}

void SimpleHTTPClient_TaskFunc(StateMachineWorkerTask* task, uint64_t now)
{
    SimpleHTTPClient* client = (SimpleHTTPClient*)task->context;
    if (client == NULL)
        return;
    if (client->canceled) {
        SimpleHTTPClient_Dispose(client);
        return;
    }
    if (client->state <= S_SUCCESS && client->state != S_SUCCESS && now >= client->lastActivity + client->timeout) {
        Fail(client, SIMPLEHTTPCLIENT_ERROR_TIMEOUT);
    }
    switch (client->state) {
    case S_TIMEOUT_CHECK:
        client->state = S_PREPARE;
        break;
    case S_PREPARE:
        client->toSend = client->request.length;
        client->request.read = 0;
        client->state = S_CONNECT;
        break;
    case S_CONNECT: {
        int connected = client->transport.connect(client->transport.context, now);
        if (connected == 0)
            client->state = S_CONNECTED;
        else if (connected == 3)
            Fail(client, SIMPLEHTTPCLIENT_ERROR_CONNECT);
        break;
    }
    case S_CONNECTED:
        client->state = S_SEND;
        break;
    case S_SEND:
        StepSend(client, now);
        break;
    case S_HEAD:
        StepHead(client, now);
        break;
    case S_PARSE:
        StepParse(client);
        break;
    case S_OPEN_FILE:
        StepOpenFile(client);
        break;
    case S_BODY:
        StepBody(client, now);
        break;
    case S_CHUNKED:
        StepChunked(client, now);
        break;
    case S_INTEGRITY:
        StepIntegrity(client);
        break;
    case S_SUCCESS:
        if (client->callback != NULL)
            client->callback(client->user, 0, client);
        client->state = S_DISPOSE;
        break;
    case S_FAILURE:
        wrintf("SimpleHTTPClient: Error occurred: %i (%s) for %s\r\n", client->code,
               SimpleHTTPClient_GetErrorString(client), client->logUrl);
        // A failed download leaves the target as it was.
        SimpleHTTPClient_RemoveTemp(client);
        if (client->callback != NULL)
            client->callback(client->user, 1, client);
        client->state = S_DISPOSE;
        break;
    default:
        SimpleHTTPClient_Dispose(client);
        break;
    }
}
