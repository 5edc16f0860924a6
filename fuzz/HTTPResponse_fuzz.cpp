// Responses as a server could send them, fed to the HTTP client's state
// machine through an in-memory transport in pieces whose sizes the input
// chooses, to memory (GET) and to a file (DOWNLOAD). The first byte steers:
// bit 0 download, bits 1-7 the piece-size seed. Exactly one callback must
// come, a body in memory must end in a zero byte and stay within its
// bound, and no temporary file may stay behind.
#include "FuzzFeed.h"
#include "FuzzSupport.h"
#include "core/StateMachineWorker.h"
#include "net/SimpleHTTPClient.h"

#include <cstring>
#include <dirent.h>
#include <string>

namespace {

FuzzFeed g_feed;

int MakeFeed(int, const char*, uint16_t, ClientInterface* out)
{
    g_feed.Interface(out);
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
    g_feed.Start(data + 1, size - 1, data[0] >> 1);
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
