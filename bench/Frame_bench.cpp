// The link frame codec: build plus scan of frames with 16, 100 and 500-byte
// bodies (MB/s of body), crc16 over the same bytes as the reference, and the
// network header's build plus parse. Each body byte is checksummed twice
// (once to build, once to check), so build plus scan runs at a little under
// half the crc16 rate at best; the ratio printed at the end says how close
// the scanner's own per-byte work keeps it.
#include "foundation/CRC.h"
#include "wcom/wComFrame.h"
#include "wcom/wComNetwork.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Body(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 131 + 7);
    return v;
}

struct FrameLoop {
    std::vector<uint8_t> body;
    uint8_t frame[WCOMFRAME_MAX];
    wComFrameScanner scanner;
    explicit FrameLoop(size_t n) : body(Body(n)) { wComFrameScanner_Initialize(&scanner, 500); }
    // One frame built around the body and scanned back; its length.
    uint32_t Once()
    {
        memcpy(frame + WCOMFRAME_HEADER, body.data(), body.size());
        uint32_t total = wComFrame_Build(frame, wComFrameMode_DATA, (uint16_t)body.size());
        uint32_t used = 0;
        wComFrameScanner_Event ev;
        int r = wComFrameScanner_Feed(&scanner, frame, total, &used, &ev);
        benchmark::DoNotOptimize(r);
        return ev.length;
    }
};

void BM_FrameBuildScan(benchmark::State& state)
{
    FrameLoop loop((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(loop.Once());
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_crc16(benchmark::State& state)
{
    std::vector<uint8_t> body = Body((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(0xFFFF, body.data(), body.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void TypicalHeader(ComMessage* m)
{
    ComMessage_Clear(m);
    m->type = ComMessage_Type_Request;
    m->proto = ComMessage_ProtoType_WCOM;
    m->content = ComMessage_Content_JSON;
    ComValue_SetUInt16(&m->id, 4711);
    ComValue_SetUInt64(&m->sequence, 12);
    const uint8_t net[16] = {0xd1, 0xa1, 0x99, 0xae, 0x22, 0xd0, 0x47, 0xfa, 0xbc, 0xff, 0x13, 0x0f, 0x29, 0xa7, 0x6c, 0xd4};
    ComValue_SetUUID(&m->network, net);
    ComValue_SetUUID(&m->src, net);
    ComValue_SetUUID(&m->dst, net);
    ComValue_SetString(&m->function, "Core", 0);
    ComValue_SetString(&m->channel, "Services", 0);
    ComMessage_SetMethodString(m, "Discover");
}

void BM_HeaderBuildParse(benchmark::State& state)
{
    ComMessage m;
    TypicalHeader(&m);
    uint8_t body[16] = {};
    Buffer_Set(&m.body, body, sizeof body);
    Buffer_ForwardWrite(&m.body, sizeof body);
    wComNetwork net;
    wComNetwork_Initialize(&net);
    net.funcOut.received = [](void*, ComMessage*, uint64_t) { return 1; };
    uint8_t storage[500];
    ComMessage frame, in;
    for (auto _ : state) {
        ComMessage_Clear(&frame);
        Buffer_Set(&frame.body, storage, sizeof storage);
        wComNetwork_BuildMessage(&net, &frame, &m);
        ComMessage_Clear(&in);
        Buffer_Set(&in.body, storage, sizeof storage);
        Buffer_ForwardWrite(&in.body, frame.body.m_DataSize);
        benchmark::DoNotOptimize(wComNetwork_MessageReceived(&net, &in, 0));
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

BENCHMARK(BM_FrameBuildScan)->Arg(16)->Arg(100)->Arg(500);
BENCHMARK(BM_crc16)->Arg(16)->Arg(100)->Arg(500);
BENCHMARK(BM_HeaderBuildParse);

// Body bytes per second of fn over about 0.3 s.
template <typename Fn>
double Rate(size_t bytesPerCall, Fn fn)
{
    using Clock = std::chrono::steady_clock;
    uint64_t calls = 0;
    Clock::time_point start = Clock::now(), end;
    do {
        for (int i = 0; i < 1000; i++)
            fn();
        calls += 1000;
        end = Clock::now();
    } while (end - start < std::chrono::milliseconds(300));
    return (double)calls * (double)bytesPerCall / std::chrono::duration<double>(end - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("frame build+scan / crc16 throughput (ceiling a little under 0.5):\n");
    for (size_t n : {16, 100, 500}) {
        FrameLoop loop(n);
        std::vector<uint8_t> body = Body(n);
        volatile uint32_t sink = 0;
        double frame = Rate(n, [&] { sink = sink + loop.Once(); });
        double crc = Rate(n, [&] { sink = sink + crc16(0xFFFF, body.data(), body.size()); });
        printf("  %3zu-byte bodies: frame %.1f MB/s, crc16 %.1f MB/s, ratio %.2f\n", n, frame / 1e6, crc / 1e6,
               frame / crc);
    }
    return 0;
}
