// "Discover" round trips of the cloud: the fake cloud's engine
// (tools/FakeCloudPeer.h) asks the unit's session "Core" and waits for the
// answer, both ends stepped in one loop on the real monotonic clock with no
// sleep. Three ways, in one run: the whole stack over loopback TCP
// (CloudClient, the bus and its BridgeHandler, the fake's DataLink stack),
// the same request and answer between two stacks on the in-memory carrier,
// and a bare loopback TCP ping-pong of frames of the same sizes. The ratios
// and the loop cycles one TCP round trip takes are printed at the end (to
// standard error; the stacks' log goes to /dev/null).
#include "BenchRatio.h"
#include "FakeCloudPeer.h"
#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudClientNetwork.h"
#include "cloud/CloudClientSession.h"
#include "core/StateMachineWorker.h"
#include "foundation/SystemTime.h"
#include "support/Loopback.h"
#include "support/TwoStacks.h"
#include "wcom/BridgeHandler.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kUnit = "UUID(a3d1e733-0000-0000-0000-0a0b0c0d0e0f)";
constexpr const char* kNetwork = "UUID(3f2a4be0-9c1d-4e61-8f5e-6b3f8a1c2d4e)";

int Discover(void*, ComMessage*, json_t*, json_t** reply, uint64_t)
{
    *reply = jansson_pack("{s:s, s:s}", "name", "Bench unit", "location", "here");
    return 0;
}

// Bytes each side put on the carrier per round trip, measured on the
// in-memory run for the ping-pong.
size_t g_requestBytes = 120, g_answerBytes = 120;

void BM_DiscoverOverLoopbackTCP(benchmark::State& state)
{
    StateMachineWorker_Initialize();
    BridgeHandler_Initialize();
    FakeCloudPeer peer;
    CloudClient* client = nullptr;
    ComValue address, network, function;
    ComValue_Clear(&address);
    ComValue_Clear(&network);
    ComValue_Clear(&function);
    ComValue_Parse(kUnit, &address);
    ComValue_Parse(kNetwork, &network);
    ComValue_SetString(&function, "Core", 0);
    CloudClientSession* core = nullptr;
    bool ok = peer.Start() && CloudClient_InitializePtr("127.0.0.1", peer.port(), &address, &client) == 0;
    if (ok) {
        g_CloudClient = client;
        ok = CloudClientNetwork_InitializeGlobal(&network) >= 0 &&
             CloudClientNetwork_OpenSession(g_CloudNetwork, &function, nullptr, nullptr, &core) == 0 && core != nullptr;
    }
    if (ok)
        core->session->owner.json = Discover;
    uint64_t cycles = 0;
    auto step = [&] {
        uint64_t now = SystemMonotonicMS(nullptr);
        CloudClient_Step(client, now);
        BridgeHandler_Work(now);
        peer.Step(now);
        cycles++;
    };
    // Connected and past the first heartbeat before timing starts.
    for (uint64_t start = SystemMonotonicMS(nullptr); ok && SystemMonotonicMS(nullptr) < start + 1500;)
        step();
    ok = ok && peer.connected();
    cycles = 0;
    for (auto _ : state) {
        if (!ok) {
            state.SkipWithError("no link");
            break;
        }
        int index = peer.CoreRequest("Discover", "{}", kNetwork, kUnit);
        uint64_t deadline = SystemMonotonicMS(nullptr) + 5000;
        while (index >= 0 && !peer.answers[(size_t)index].answered && SystemMonotonicMS(nullptr) < deadline)
            step();
        if (index < 0 || !peer.answers[(size_t)index].answered) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["cycles_per_round_trip"] =
        state.iterations() > 0 ? (double)cycles / (double)state.iterations() : 0.0;
    peer.Stop();
    g_CloudClient = nullptr;
    CloudClient_DisposePtr(&client);
    BridgeHandler_Dispose();
    StateMachineWorker_Dispose();
}

void BM_DiscoverInMemory(benchmark::State& state)
{
    TwoStacks st;
    ComValue a, b, function, network;
    ComValue_Clear(&a);
    ComValue_Clear(&b);
    ComValue_Clear(&function);
    ComValue_Clear(&network);
    ComValue_Parse("UUID(53455256-0000-0000-0000-000000c0de01)", &a);
    ComValue_Parse(kUnit, &b);
    ComValue_Parse(kNetwork, &network);
    ComValue_SetString(&function, "Core", 0);
    wComDevice *da = nullptr, *db = nullptr;
    wComSession *sa = nullptr, *sb = nullptr;
    wComTransport_CreateDevice(&st.a.transport, &a, &network, &da);
    wComTransport_CreateDevice(&st.b.transport, &b, &network, &db);
    wComDevice_CreateSession(da, nullptr, &function, nullptr, nullptr, &sa);
    wComDevice_CreateSession(db, nullptr, &function, nullptr, nullptr, &sb);
    sb->owner.json = Discover;
    struct Done {
        bool answered = false;
        static int On(void* owner, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
        {
            if (event == ComMessage_Event_RESPONSE && answer != nullptr)
                static_cast<Done*>(owner)->answered = true;
            return 0;
        }
    };
    st.Run(200);
    uint64_t wroteA = 0, wroteB = 0;
    for (auto _ : state) {
        uint64_t a0 = st.pipe.a.written, b0 = st.pipe.b.written;
        Done done;
        ComMessage* m = nullptr;
        if (wComSession_CreateJSONMessage(sa, &b, ComMessage_Type_Request, "Discover", jansson_object(), &m) != 0 ||
            wComSession_SendMessage(sa, m, 5000, 1, Done::On, &done) != 0) {
            state.SkipWithError("not sent");
            break;
        }
        for (int i = 0; i < 5000 && !done.answered; i++)
            st.Run(1);
        if (!done.answered) {
            state.SkipWithError("no answer");
            break;
        }
        wroteA += st.pipe.a.written - a0;
        wroteB += st.pipe.b.written - b0;
    }
    if (state.iterations() > 0) {
        g_requestBytes = (size_t)(wroteA / state.iterations());
        g_answerBytes = (size_t)(wroteB / state.iterations());
    }
    state.SetItemsProcessed(state.iterations());
    wComDevice_DestroySession(da, sa);
    wComDevice_DestroySession(db, sb);
}

// Writes n bytes, then reads n back on the other end, both non-blocking in
// one loop. false on a socket error.
bool Move(int from, int to, char* buffer, size_t n)
{
    size_t sent = 0, got = 0;
    while (got < n) {
        if (sent < n) {
            ssize_t w = send(from, buffer + sent, n - sent, MSG_NOSIGNAL);
            if (w > 0)
                sent += (size_t)w;
            else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
        }
        ssize_t r = recv(to, buffer, n - got, 0);
        if (r > 0)
            got += (size_t)r;
        else if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
    }
    return true;
}

void BM_BareLoopbackPingPong(benchmark::State& state)
{
    uint16_t port = 0;
    int listener = Loopback_Listen(&port);
    int client = listener >= 0 ? Loopback_Connect(port) : -1;
    int server = -1;
    for (int i = 0; i < 1000 && client >= 0 && server < 0; i++) {
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (server < 0)
            usleep(1000);
    }
    std::vector<char> buffer(g_requestBytes > g_answerBytes ? g_requestBytes : g_answerBytes);
    for (auto _ : state) {
        if (server < 0 || !Move(client, server, buffer.data(), g_requestBytes) ||
            !Move(server, client, buffer.data(), g_answerBytes)) {
            state.SkipWithError("socket");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["request_bytes"] = (double)g_requestBytes;
    state.counters["answer_bytes"] = (double)g_answerBytes;
    for (int fd : {client, server, listener})
        if (fd >= 0)
            close(fd);
}

// The in-memory run first: it measures the frame sizes the ping-pong uses.
BENCHMARK(BM_DiscoverInMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiscoverOverLoopbackTCP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLoopbackPingPong)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    FILE* quiet = getenv("VORN_BENCH_LOG") ? stdout : freopen("/dev/null", "w", stdout);
    (void)quiet;
    jansson_InitializeGlobal();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto line = [](const char* what, double ours, double reference) {
        fprintf(stderr, "%-52s ours %12.1f  reference %12.1f 1/s      ratio %.4f\n", what, ours, reference,
                reference > 0 ? ours / reference : 0.0);
    };
    double tcp = reporter.rates["BM_DiscoverOverLoopbackTCP"];
    line("Discover round trips/s, TCP stack vs in-memory", tcp, reporter.rates["BM_DiscoverInMemory"]);
    line("Discover round trips/s, TCP stack vs bare ping-pong", tcp, reporter.rates["BM_BareLoopbackPingPong"]);
    fprintf(stderr, "loop cycles per TCP round trip: %.1f\n",
            reporter.counters["BM_DiscoverOverLoopbackTCP/cycles_per_round_trip"]);
    return 0;
}
