// HTTP requests from the network, the way the server steps a connection:
// an in-memory stream gives the bytes in pieces whose sizes the first byte
// seeds, the connection is stepped with advancing time until it ends. The
// handler's request must keep its limits, and every answer must be a whole
// HTTP/1.1 answer.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "net/SimpleHTTPServer.h"

#include <cstring>
#include <string>

namespace {

struct MemoryStream {
    const uint8_t* data;
    size_t size;
    size_t pos;
    uint32_t seed;
    std::string written;
};

uint32_t NextPiece(MemoryStream* m)
{
    m->seed = m->seed * 1103515245u + 12345u;
    return (m->seed >> 16) % 700;
}

int MemRead(void* context, void* buffer, size_t size)
{
    MemoryStream* m = (MemoryStream*)context;
    if (m->pos >= m->size)
        return -2;
    size_t piece = NextPiece(m); // 0: nothing there in this step
    if (piece > size)
        piece = size;
    if (piece > m->size - m->pos)
        piece = m->size - m->pos;
    memcpy(buffer, m->data + m->pos, piece);
    m->pos += piece;
    return (int)piece;
}

int MemWrite(void* context, const void* data, size_t length)
{
    MemoryStream* m = (MemoryStream*)context;
    size_t piece = NextPiece(m);
    if (piece > length)
        piece = length;
    m->written.append((const char*)data, piece);
    return (int)piece;
}

int MemEndWrite(void*) { return 0; }
int MemDrain(void*) { return 1; }
void MemDispose(void*) {}

const SimpleHTTPServer_ConnectionOps kOps = {MemRead, MemWrite, MemEndWrite, MemDrain, MemDispose};

int g_Calls = 0;

void Handler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void*)
{
    g_Calls++;
    Fuzz_Check(strlen(request->path) <= SIMPLEHTTPSERVER_PATH_MAX);
    Fuzz_Check(request->bodyLength >= 0 && request->bodyLength <= (int)SIMPLEHTTPSERVER_BODY_MAX);
    Fuzz_Check(request->body[request->bodyLength] == '\0');
    Fuzz_Check(request->bodyLength == (request->contentLength < (int)SIMPLEHTTPSERVER_BODY_MAX
                                           ? request->contentLength
                                           : (int)SIMPLEHTTPSERVER_BODY_MAX));
    Fuzz_Check(strlen(request->authorization) <= SIMPLEHTTPSERVER_AUTH_MAX);
    Fuzz_Check(request->method >= 0 && request->method <= 3);
    SimpleHTTPServer_SendJSON(connection, 200, "OK", jansson_pack("{s:s}", "path", "x"));
}

SimpleHTTPServer* g_Server = nullptr;

void Setup()
{
    jansson_InitializeGlobal();
    SimpleHTTPServer_Config config = {};
    config.handler = Handler;
    config.bindAddress = "127.0.0.1";
    Fuzz_Check(SimpleHTTPServer_InitializePtr(&config, &g_Server) == 0);
    Fuzz_Check(SimpleHTTPServer_Listen(g_Server, 0) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (Setup(), true);
    (void)ready;
    if (size < 1)
        return 0;
    MemoryStream m = {data + 1, size - 1, 0, data[0], std::string()};
    uint64_t now = 1000;
    Fuzz_Check(SimpleHTTPServer_Open(g_Server, &m, &kOps, 0, 0x7F000001u, now) == 0);
    int steps = 0;
    for (; steps < 400; steps++) {
        int busy = 0;
        for (int i = 0; i < SIMPLEHTTPSERVER_POOL; i++)
            busy |= SimpleHTTPServer_Connection_Work(g_Server, &g_Server->pool[i], now) == 2;
        if (!busy)
            break;
        now += 50;
    }
    Fuzz_Check(steps < 400);
    Fuzz_Check(SimpleHTTPServer_ActiveCount(g_Server) == 0);
    // Every connection is answered unless the stream failed before; this
    // one never fails, and pieces of 0 only delay.
    Fuzz_Check(m.written.compare(0, 9, "HTTP/1.1 ") == 0);
    size_t headEnd = m.written.find("\r\n\r\n");
    Fuzz_Check(headEnd != std::string::npos);
    return 0;
}
