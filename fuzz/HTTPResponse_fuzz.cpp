// Responses as a server could send them, fed to the HTTP client's state
// machine through an in-memory transport in pieces whose sizes the input
// chooses, to memory (GET) and to a file (DOWNLOAD). The first byte steers:
// bit 0 download, bits 1-7 the piece-size seed. Exactly one callback must
// come, a body in memory must end in a zero byte and stay within its
// bound, and no temporary file may stay behind.
#include "FuzzSupport.h"
#include "core/StateMachineWorker.h"
#include "net/SimpleHTTPClient.h"

#include <cstring>
#include <dirent.h>
#include <string>

namespace {

struct Feed {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    uint32_t seed = 1;
    bool ended = false;
};
Feed g_feed;

int FeedConnect(void*, uint64_t) { return 0; }
int FeedRead(void*, void* buffer, size_t size)
{
    if (g_feed.at >= g_feed.size) {
        g_feed.ended = true;
        return 0;
    }
    g_feed.seed = g_feed.seed * 1103515245u + 12345u;
    size_t n = 1 + (g_feed.seed >> 16) % 700;
    if (n > size)
        n = size;
    if (n > g_feed.size - g_feed.at)
        n = g_feed.size - g_feed.at;
    memcpy(buffer, g_feed.data + g_feed.at, n);
    g_feed.at += n;
    return (int)n;
}
int FeedWrite(void*, const void*, size_t length) { return (int)length; }
int FeedEnded(void*) { return g_feed.ended ? 1 : 0; }
void FeedNothing(void*) {}

int MakeFeed(int, const char*, uint16_t, ClientInterface* out)
{
    memset(out, 0, sizeof(*out));
    out->context = &g_feed;
    out->connect = FeedConnect;
    out->read = FeedRead;
    out->write = FeedWrite;
    out->ended = FeedEnded;
    out->disconnect = FeedNothing;
    out->dispose = FeedNothing;
    return 0;
}

struct Outcome {
    int calls = 0;
    bool terminated = true;
    size_t length = 0;
};

void OnDone(void* user, int, SimpleHTTPClient* client)
{
    Outcome* o = (Outcome*)user;
    o->calls++;
    size_t n = 0;
    const uint8_t* body = SimpleHTTPClient_Body(client, &n);
    o->terminated = body[n] == 0;
    o->length = n;
}

int CountFiles()
{
    int n = 0;
    DIR* d = opendir(".");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        static char folder[] = "/tmp/vorn-fuzz-http-XXXXXX";
        Fuzz_EnterScratchFolder(folder);
        SimpleHTTPClient_SetTransport(MakeFeed);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    int before = CountFiles();
    g_feed = Feed();
    g_feed.data = data + 1;
    g_feed.size = size - 1;
    g_feed.seed = data[0] >> 1;
    Outcome o;
    SimpleHTTPClient_Config c = {};
    snprintf(c.url, sizeof(c.url), "http://127.0.0.1:8080/file?key=x");
    c.user = &o;
    c.callback = OnDone;
    c.timeout = 1000000;
    bool download = (data[0] & 1) != 0;
    if (download)
        snprintf(c.localFile, sizeof(c.localFile), "target.bin");
    Fuzz_Check((download ? SimpleHTTPClient_DOWNLOAD(&c) : SimpleHTTPClient_GET(&c)) == 0);
    uint64_t now = 1;
    for (int i = 0; i < 100000 && SimpleHTTPClient_RunningCount() > 0; i++)
        StateMachineWorker_Work(&now);
    Fuzz_Check(SimpleHTTPClient_RunningCount() == 0 && o.calls == 1);
    Fuzz_Check(o.terminated && o.length <= SIMPLEHTTPCLIENT_MEMORY_BODY_MAX);
    remove("target.bin");
    Fuzz_Check(CountFiles() == before);
    StateMachineWorker_Dispose();
    return 0;
}
