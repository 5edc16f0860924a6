// Two wCom stacks (DataLink, network, transport, a device each) joined by an
// in-memory pipe, stepped in a loop: UnAck messages per second from A to B
// and Request-to-Response round trips per second (the response's
// confirmation included), with 16 and 400-byte bodies. The reference,
// measured in the same run, is the frame codec's build plus scan rate for
// the same bodies; the ratio says what the layers above the frame cost.
#include "BenchSupport.h"
#include "foundation/SystemTime.h"
#include "wcom/DataLink.h"
#include "wcom/wComDevice.h"
#include "wcom/wComFrame.h"
#include "wcom/wComNetwork.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Passes messages between two protocol stacks in one thread, with byte queues in place of a wire.
// Bench owns both queues and crosses them: what side a writes to ab, side b reads, and ba carries
// the way back. One sends a single message from a, then calls Step until the wanted counter has
// risen and both transport queues are empty, so each message is finished before the next begins.
// The counters are raised by callbacks that get the Bench as context. main times the same One
// calls again beside the bare frame codec to print the ratios.
struct Pipe {
    std::deque<uint8_t> q;
    static int Read(void* ctx, uint8_t* buffer, uint32_t capacity)
    {
        auto& q = *static_cast<std::deque<uint8_t>*>(ctx);
        // Takes what is there up to capacity and never waits: with 10 bytes queued and room for 4
        // it returns 4 and leaves 6, and an empty queue returns 0.
        uint32_t n = capacity < q.size() ? capacity : (uint32_t)q.size();
        for (uint32_t i = 0; i < n; i++) {
            buffer[i] = q.front();
            q.pop_front();
        }
        return (int)n;
    }
    static int Write(void* ctx, const uint8_t* bytes, uint32_t count)
    {
        auto& q = *static_cast<std::deque<uint8_t>*>(ctx);
        // The queue grows as needed, so a write is taken whole and the sender never sees a partial
        // one.
        q.insert(q.end(), bytes, bytes + count);
        return (int)count;
    }
};

// One side: reads from in, writes to out.
struct Side {
    DataLink link;
    wComNetwork net;
    wComTransport transport;
    wComDevice* device = nullptr;
    struct Io {
        std::deque<uint8_t>* in;
        std::deque<uint8_t>* out;
    } io;
    static int Read(void* ctx, uint8_t* b, uint32_t c) { return Pipe::Read(static_cast<Io*>(ctx)->in, b, c); }
    static int Write(void* ctx, const uint8_t* b, uint32_t c) { return Pipe::Write(static_cast<Io*>(ctx)->out, b, c); }
    // Sets up the layers from the bottom up. The layers keep pointers to each other inside this
    // Side, so it must not be copied or moved afterwards.
    void Init(std::deque<uint8_t>* in, std::deque<uint8_t>* out, uint8_t address)
    {
        io = {in, out};
        DataLink_Initialize(&link);
        DataLinkCarrier c{};
        c.context = &io;
        c.read = Read;
        c.write = Write;
        DataLink_Setup(&link, &c);
        wComNetwork_Initialize(&net);
        wComTransport_Initialize(&transport);
        // Each funcOut points a layer at the one above, which supplies the next message to send
        // and takes the received ones; each funcIn asks the layer below for its maximum size.
        link.funcOut = {0, &net, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
        net.funcIn = {0, nullptr, DataLink_GetMaxSize};
        net.funcOut = {0, &transport, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
        transport.funcIn = {0, &net, wComNetwork_GetMaxSizeFn};
        ComValue a;
        ComValue_SetUInt8(&a, address);
        wComTransport_CreateDevice(&transport, &a, nullptr, &device);
    }
    // Taken down from the top: the transport goes while the link below it still exists.
    void Dispose()
    {
        wComTransport_Dispose(&transport);
        DataLink_Dispose(&link);
    }
};

// Its own address is handed out as callback context, for B's device owner and for each request, so
// a Bench must stay where it was built.
struct Bench {
    std::deque<uint8_t> ab, ba;
    Side a, b;
    uint64_t now = 0;
    // Counts requests as well as UnAck messages that reach B; responses counts only the answers
    // that come back to A.
    uint64_t received = 0;
    uint64_t responses = 0;
    std::vector<uint8_t> body;
    wComSession* echo = nullptr;
    explicit Bench(size_t n) : body(n, 0x5A)
    {
        // The arguments are in, out and address, so the two queues change places between the
        // sides. Send relies on B having address 2.
        a.Init(&ba, &ab, 1);
        b.Init(&ab, &ba, 2);
        b.device->owner = {0, this, nullptr, Received, nullptr};
    }
    ~Bench()
    {
        a.Dispose();
        b.Dispose();
    }
    // Runs as the owner callback of B's device. It counts the message and, for a request, answers
    // with a body of the same size, so a round trip carries the payload both ways.
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Bench* bench = static_cast<Bench*>(ctx);
        bench->received++;
        if (m->type == ComMessage_Type_Request) {
            ComMessage* r = nullptr;
            if (wComDevice_CreateResponseMessage(bench->b.device, (int32_t)bench->body.size(), m, &r) == 0) {
                Buffer_AddBuffer(&r->body, bench->body.data(), (uint32_t)bench->body.size());
                wComDevice_SendMessage(bench->b.device, r, 1000, 1);
            }
        }
        return 1;
    }
    static int OnResponse(void* owner, uint32_t event, ComMessage*, ComMessage*, uint64_t)
    {
        // Other events leave the counter alone, so a request that ends without a response is not
        // taken for a finished round trip.
        if (event == ComMessage_Event_RESPONSE)
            static_cast<Bench*>(owner)->responses++;
        return 0;
    }
    void Step()
    {
        // One clock reading serves all four calls. A works before B, so bytes A writes in this
        // step are there for B in the same step, while B's bytes reach A in the next step at the
        // earliest.
        now = SystemMonotonicMS(nullptr);
        DataLink_Work(&a.link, now);
        wComTransport_Work(&a.transport, now);
        DataLink_Work(&b.link, now);
        wComTransport_Work(&b.transport, now);
    }
    void Send(uint32_t type)
    {
        ComMessage* m = nullptr;
        if (wComDevice_CreateMessage(a.device, type, (int32_t)body.size(), &m) != 0)
            return;
        ComValue_SetUInt8(&m->dst, 2);
        Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
        // Only a request gets a callback; an UnAck message is seen to arrive by B's received
        // counter instead.
        if (type == ComMessage_Type_Request)
            ComMessage_SetCallback(m, OnResponse, this);
        wComDevice_SendMessage(a.device, m, 5000, 1);
    }
    // One message A to B (UnAck) or one round trip (Request), stepped to its end.
    void One(uint32_t type)
    {
        // The target is fixed before sending: with 7 responses so far, the loop waits for the
        // eighth.
        uint64_t want = type == ComMessage_Type_Request ? responses + 1 : received + 1;
        Send(type);
        // The limit on steps keeps a message that never arrives from hanging the run.
        for (int i = 0; i < 100000; i++) {
            Step();
            // Waiting for both queues to empty as well puts the response's confirmation inside the
            // measured round trip and gives the next message an idle pair of stacks.
            if ((type == ComMessage_Type_Request ? responses : received) >= want &&
                a.transport.queue.count == 0 && b.transport.queue.count == 0)
                return;
        }
    }
};

void BM_UnAck(benchmark::State& state)
{
    Bench b((size_t)state.range(0));
    for (auto _ : state)
        b.One(ComMessage_Type_UnAck);
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_RequestResponse(benchmark::State& state)
{
    Bench b((size_t)state.range(0));
    for (auto _ : state)
        b.One(ComMessage_Type_Request);
    state.SetItemsProcessed((int64_t)state.iterations());
}

BENCHMARK(BM_UnAck)->Arg(16)->Arg(400);
BENCHMARK(BM_RequestResponse)->Arg(16)->Arg(400);

template <typename Fn>
double PerSecond(Fn fn)
{
    return Bench_PerSecond(fn, 100, 400);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("messages per second through two stacks, against frame build+scan per second:\n");
    for (size_t n : {16, 400}) {
        std::vector<uint8_t> body(n, 0x5A);
        uint8_t frame[WCOMFRAME_MAX];
        wComFrameScanner scanner;
        wComFrameScanner_Initialize(&scanner, 500);
        // The volatile sum uses each scan result, which keeps the compiler from dropping the work.
        volatile uint32_t sink = 0;
        double frames = PerSecond([&] {
            // wComFrame_Build gets only the buffer and the body length, so the body must already
            // lie behind the space for the header. The copy is part of the measured reference.
            memcpy(frame + WCOMFRAME_HEADER, body.data(), n);
            uint32_t total = wComFrame_Build(frame, wComFrameMode_DATA, (uint16_t)n);
            uint32_t used = 0;
            wComFrameScanner_Event ev;
            sink = sink + (uint32_t)wComFrameScanner_Feed(&scanner, frame, total, &used, &ev);
        });
        Bench unack(n), request(n);
        double u = PerSecond([&] { unack.One(ComMessage_Type_UnAck); });
        double r = PerSecond([&] { request.One(ComMessage_Type_Request); });
        // A ratio is messages per frame built and scanned: 50,000 messages against 1,000,000
        // frames per second print 0.0500.
        printf("  %3zu-byte bodies: frames %.0f/s; UnAck %.0f/s (ratio %.4f); Request+Response %.0f/s (ratio %.4f)\n", n,
               frames, u, u / frames, r, r / frames);
    }
    return 0;
}
