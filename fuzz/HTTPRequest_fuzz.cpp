// HTTP requests from the network, the way the server steps a connection:
// an in-memory stream gives the bytes in pieces whose sizes the first byte
// seeds, the connection is stepped with advancing time until it ends, and
// the WebHook router answers over a fixture device of the point database.
// Bit 0 of the first byte puts the right token in place of what the request
// offered. The request must keep its limits, every answer must be a whole
// HTTP/1.1 answer, and without the token no point may change.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "net/SimpleHTTPServer.h"
#include "services/WebHookVAPP.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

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
bool g_RightToken = false;
WebHookVAPP g_Module = {};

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
    if (g_RightToken)
        snprintf(request->authorization, sizeof(request->authorization), "Bearer %s", g_Module.token);
    WebHook_HTTPHandler(request, connection, &g_Module);
}

SimpleHTTPServer* g_Server = nullptr;
VirtualDevice* g_Device = nullptr;

// The point values as texts, and back to where they started.
std::string Values()
{
    std::string all;
    for (LinkedListNode* n = g_Device->points.head; n != nullptr; n = n->next) {
        VirtualPoint* p = (VirtualPoint*)n->item;
        all += ComValue_ToString(&p->current);
        all += ComValue_ToString(&p->received);
    }
    return all;
}

std::string g_Initial;

void Setup()
{
    static char folder[] = "/tmp/vorn-fuzz-http-XXXXXX";
    Fuzz_EnterScratchFolder(folder);
    jansson_InitializeGlobal();
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(VirtualManager_Initialize() == 0);
    snprintf(g_Module.token, sizeof(g_Module.token), "%s", "fuzz-token-fuzz-token-fuzz-token-0123");
    VirtualModel* model = VirtualManager_RegisterModel(&g_Module, "device", WEBHOOKVAPP_MODEL, "WebHook Device");
    Fuzz_Check(model != nullptr);
    model->create = WebHook_Create;
    model->destroy = WebHook_Destroy;
    g_Module.model = model;
    json_t* doc = jansson_loads("{\"id\": \"11111111-2222-4333-8444-555555555555\", \"name\": \"Room\", \"model\": "
                                "\"webhook\", \"data\": {\"points\": [{\"name\": \"Temp\"}, {\"name\": \"Room Temp\", "
                                "\"type\": 12, \"value\": \"STRING(a)\"}, {\"name\": \"Sw\", \"type\": 9, \"direction\": 0}]}}",
                                0, nullptr);
    Fuzz_Check(doc != nullptr && VirtualManager_CreateDevice(WEBHOOKVAPP_MODEL, doc, &g_Device) == 0);
    jansson_decref(doc);
    g_Initial = Values();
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
    g_RightToken = (data[0] & 1) != 0;
    for (LinkedListNode* n = g_Device->points.head; n != nullptr; n = n->next) {
        VirtualPoint* p = (VirtualPoint*)n->item;
        p->received = p->current;
    }
    std::string before = Values();
    MemoryStream m = {data + 1, size - 1, 0, (uint32_t)(data[0] >> 1), std::string()};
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
    if (!g_RightToken)
        Fuzz_Check(Values() == before);
    else if (g_Calls > 0 && m.written.compare(0, 12, "HTTP/1.1 401") == 0)
        Fuzz_Check(false); // the right token is never refused
    return 0;
}
