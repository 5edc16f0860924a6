// Responses as a server could send them, fed to the small HTTP client's
// state machine through an in-memory stream in pieces whose sizes the
// input chooses (the first byte seeds them). Exactly one ending event must
// come, the body must stay within its bound and, when the response gave a
// length, never exceed it; the client is freed by its callback's 1.
#include "FuzzFeed.h"
#include "FuzzSupport.h"
#include "core/StateMachineWorker.h"
#include "net/wHTTPClient.h"

#include <cstring>

namespace {

FuzzFeed g_feed;

int MakeFeed(const char*, uint16_t, ClientInterface* out)
{
    g_feed.Interface(out);
    return 0;
}

struct Outcome {
    int endings = 0;
    bool withinBounds = true;
};

int OnEvent(wHTTPClient* client, int event, void* user)
{
    Outcome* o = (Outcome*)user;
    if (client->response.length > WHTTPCLIENT_BODY_MAX + WHTTPCLIENT_HEAD_MAX)
        o->withinBounds = false;
    if (event == WHTTPCLIENT_EVENT_DONE || event == WHTTPCLIENT_EVENT_FAILED) {
        o->endings++;
        if (event == WHTTPCLIENT_EVENT_DONE && client->hasContentLength && !client->chunked &&
            client->response.length != client->contentLength)
            o->withinBounds = false;
        return 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        wHTTPClient_SetTransport(MakeFeed);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    g_feed.Start(data + 1, size - 1, data[0]);
    Outcome o;
    wHTTPClient* client = nullptr;
    Fuzz_Check(wHTTPClient_Initialize("127.0.0.1", 8080, &client) == 0);
    Fuzz_Check(wHTTPClient_GET(client, "/next", OnEvent, 1000, &o) == 0);
    uint64_t now = 1;
    for (int i = 0; i < 100000 && o.endings == 0; i++)
        StateMachineWorker_Work(&now);
    for (int i = 0; i < 4; i++)
        StateMachineWorker_Work(&now); // frees the client
    Fuzz_Check(o.endings == 1 && o.withinBounds);
    StateMachineWorker_Dispose();
    return 0;
}
