// The multicast datagram link: frames per second from link A to link B
// (bodies of 16, 100 and 200 bytes, both links stepped unthrottled, one
// Work call per state) against a bare sendto/recv loop of the same datagrams
// on two sockets, and the datagrams B takes per Work call (the links' ceiling
// is one in and one out per two steps). Everything runs inside a network
// namespace of its own (root needed); the allocations of the stepped links
// are counted (expected 0). Beside them: one worker pass with a logic
// program's idle serial line stack (SerialCarrier on a pseudo-terminal,
// wComDataLink, wComNetwork) against an empty pass, with the allocations
// per pass (expected 0).
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/Folder.h"
#include "foundation/LeakTracker.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "support/PtyPair.h"
#include "support/TempFolder.h"
#include "support/NetNamespaces.h"
#include "wcom/UDPMulticast.h"

#include "BenchRatio.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kPort = 47243;
constexpr const char* kGroup = "239.255.0.1";

netns::Pair* Namespaces()
{
    static std::unique_ptr<netns::Pair> pair(new netns::Pair());
    return pair->Ready() ? pair.get() : nullptr;
}

struct Source {
    std::vector<uint8_t> body;
    static int Next(void* ctx, ComMessage* m, uint64_t)
    {
        const Source* s = static_cast<const Source*>(ctx);
        return Buffer_AddBuffer(&m->body, s->body.data(), (uint32_t)s->body.size()) == 0 ? 1 : 0;
    }
};

struct Sink {
    uint64_t frames = 0;
    static int Received(void* ctx, ComMessage*, uint64_t)
    {
        static_cast<Sink*>(ctx)->frames++;
        return 1;
    }
};

void BM_UDPLinkAToB(benchmark::State& state, size_t size)
{
    netns::Pair* pair = Namespaces();
    if (pair == nullptr) {
        state.SkipWithError(netns::kSkip);
        return;
    }
    netns::InSide in(*pair, 0);
    StateMachineWorker_Initialize();
    UDPMulticast* a = nullptr;
    UDPMulticast* b = nullptr;
    if (!in.ok() || UDPMulticast_InitializePtr(kGroup, kPort, &a) != 0 || UDPMulticast_InitializePtr(kGroup, kPort, &b) != 0) {
        state.SkipWithError("links not made");
        return;
    }
    Source source{std::vector<uint8_t>(size, 0x5A)};
    Sink sink;
    a->funcOut = {0, &source, Source::Next, nullptr, nullptr};
    b->funcOut = {0, &sink, nullptr, Sink::Received, nullptr};
    uint64_t now = 1;
    for (int i = 0; i < 3; i++) {
        UDPMulticast_Work(a, now);
        UDPMulticast_Work(b, now);
    }
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    int allocsBefore = c->totalAllocCalls;
    uint64_t calls = 0;
    for (auto _ : state) {
        UDPMulticast_Work(a, now);
        UDPMulticast_Work(b, now);
        calls++;
    }
    state.SetItemsProcessed((int64_t)sink.frames);
    state.counters["frames_per_Work_of_B"] = calls > 0 ? (double)sink.frames / (double)calls : 0.0;
    state.counters["allocations"] = (double)(c->totalAllocCalls - allocsBefore);
    UDPMulticast_DisposePtr(&a);
    UDPMulticast_DisposePtr(&b);
    StateMachineWorker_Dispose();
}
BENCHMARK_CAPTURE(BM_UDPLinkAToB, 16, 16);
BENCHMARK_CAPTURE(BM_UDPLinkAToB, 100, 100);
BENCHMARK_CAPTURE(BM_UDPLinkAToB, 200, 200);

void BM_BareSocketsAToB(benchmark::State& state, size_t size)
{
    netns::Pair* pair = Namespaces();
    if (pair == nullptr) {
        state.SkipWithError(netns::kSkip);
        return;
    }
    netns::InSide in(*pair, 0);
    if (!in.ok()) {
        state.SkipWithError(netns::kSkip);
        return;
    }
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    ip_mreq join{};
    inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
    sockaddr_in to = any;
    to.sin_addr = join.imr_multiaddr;
    if (bind(rx, (sockaddr*)&any, sizeof any) != 0 ||
        setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        state.SkipWithError("sockets not made");
        close(tx);
        close(rx);
        return;
    }
    // The same datagram as a link frame of the body would be.
    std::vector<uint8_t> datagram(size + 7, 0x5A);
    uint8_t buffer[508];
    uint64_t frames = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sendto(tx, datagram.data(), datagram.size(), 0, (sockaddr*)&to, sizeof to));
        if (recv(rx, buffer, sizeof buffer, 0) > 0)
            frames++;
    }
    state.SetItemsProcessed((int64_t)frames);
    close(tx);
    close(rx);
}
BENCHMARK_CAPTURE(BM_BareSocketsAToB, 16, 16);
BENCHMARK_CAPTURE(BM_BareSocketsAToB, 100, 100);
BENCHMARK_CAPTURE(BM_BareSocketsAToB, 200, 200);

// One pass of the worker loop: its priority tasks and the next ordinary one.
// The loop's sleep after an ordinary task (usleep(0) with the throttle off,
// a yield that costs tens of µs on a busy machine) is left out of both, so
// the figure is the line stack's own work.
void NoSleep(uint32_t) {}

void BM_WorkerPass(benchmark::State& state, bool lineStack)
{
    static const StateMachineWorkerHooks hooks = {NoSleep, nullptr, nullptr};
    StateMachineWorker_SetHooks(&hooks);
    TempFolder folder;
    PtyPair pty;
    jansson_InitializeGlobal();
    StateMachineWorker_Initialize();
    Logics engine{};
    LogicsApp* app = nullptr;
    Folder_CreateRecursive("Logics/storage");
    Logics_Initialize(&engine, "Logics/storage");
    if (lineStack) {
        std::string program =
            "{\"version\": 4, \"file\": {\"name\": \"Bench\", \"block\": ["
            "{\"id\": 1, \"type\": 1101, \"uuid\": \"00000000-0000-4000-8000-000000000001\", \"constant\": {\"Port\": \"" +
            pty.slavePath() +
            "\"}},"
            "{\"id\": 2, \"type\": 1112, \"uuid\": \"00000000-0000-4000-8000-000000000002\", \"input\": "
            "[{\"type\": \"CARRIER_LINE\", \"name\": \"Carrier\", \"output\": \"Carrier\", \"block\": 1}]},"
            "{\"id\": 3, \"type\": 1121, \"uuid\": \"00000000-0000-4000-8000-000000000003\", \"input\": "
            "[{\"type\": \"NETWORK_LINE\", \"name\": \"Network\", \"output\": \"Network\", \"block\": 2}]}]}}";
        json_error_t error;
        json_t* doc = jansson_loads(program.c_str(), 0, &error);
        if (!pty.ok() || doc == nullptr || LogicsApp_Initialize(&engine, nullptr, doc, nullptr, nullptr, &app) != 0) {
            state.SkipWithError("line stack not made");
            jansson_decref(doc);
            StateMachineWorker_Dispose();
            StateMachineWorker_SetHooks(nullptr);
            return;
        }
        jansson_decref(doc);
        // The link opens the port on its first pass.
        for (int i = 0; i < 100; i++)
            StateMachineWorker_Work(nullptr);
    }
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    int allocsBefore = c->totalAllocCalls;
    uint64_t passes = 0;
    for (auto _ : state) {
        StateMachineWorker_Work(nullptr);
        passes++;
        // Heartbeats pile up at the far end, which nobody reads: drain it.
        if ((passes & 1023) == 0)
            PtyPair::ReadFor(pty.master(), 1 << 20, 0);
    }
    state.SetItemsProcessed((int64_t)passes);
    state.counters["allocations_per_pass"] = passes > 0 ? (double)(c->totalAllocCalls - allocsBefore) / (double)passes : 0.0;
    LogicsApp_Dispose(&app);
    StateMachineWorker_Dispose();
    StateMachineWorker_SetHooks(nullptr);
}
BENCHMARK_CAPTURE(BM_WorkerPass, empty, false);
BENCHMARK_CAPTURE(BM_WorkerPass, idle_pty_line_stack, true);

void Ratios(RatioReporter& r)
{
    {
        double empty = r.rates["BM_WorkerPass/empty"], line = r.rates["BM_WorkerPass/idle_pty_line_stack"];
        printf("%-52s %.3f us per pass, empty pass %.3f us, ratio %.3f, %.3f allocations per pass\n",
               "worker pass with an idle pty line stack", line > 0 ? 1e6 / line : 0.0, empty > 0 ? 1e6 / empty : 0.0,
               line > 0 && empty > 0 ? empty / line : 0.0, r.counters["BM_WorkerPass/idle_pty_line_stack/allocations_per_pass"]);
    }
    for (const char* arg : {"16", "100", "200"}) {
        std::string ours = std::string("BM_UDPLinkAToB/") + arg, ref = std::string("BM_BareSocketsAToB/") + arg;
        std::string what = std::string("multicast link A to B, body ") + arg + " bytes";
        PrintRatio(what.c_str(), r.rates[ours], r.rates[ref], "frames/s");
        printf("%-52s %.3f datagrams per Work call of B, %.0f allocations\n", "", r.counters[ours + "/frames_per_Work_of_B"],
               r.counters[ours + "/allocations"]);
    }
}

} // namespace

VORN_BENCH_MAIN_WITH_RATIOS(Ratios)
