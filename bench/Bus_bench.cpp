// The message bus: messages per second entering one link port and leaving
// another (the queued copy made and popped), and entering a link port and
// going through "BUS" into the transport to a device. The reference, in the
// same run, is ComMessage_InitializePtr, ComMessage_Copy and dispose of the
// same message: the copy the bus must make. Then the memory a queued message
// takes with 512 queued, from the leak tracker's outstanding bytes, against
// sizeof(ComMessage) plus the body.
#include "BenchSupport.h"
#include "com/ComMessage.h"
#include "foundation/LeakTracker.h"
#include "wcom/Bridge.h"
#include "wcom/BridgeInterface.h"
#include "wcom/wComDevice.h"
#include "wcom/wComTransport.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Times a message's way through the bus and weighs what one costs while queued. A BusLoop sets up
// a bus with an inbound port, an optional outbound port and a device on the bus's transport, and
// its Once sends the same prepared message in again and again. CopyOnce makes and frees a plain
// copy of that message as the yardstick. The registered benchmarks run these loops first; main
// then repeats them with its own timer to print ratios, and finally fills the queue of "Out" to
// measure memory.
struct BusLoop {
    Bridge bus;
    BridgeInterface* in = nullptr;
    BridgeInterface* out = nullptr;
    wComDevice* device = nullptr;
    std::vector<uint8_t> body;
    ComMessage message;
    // Receives the body of each popped message; the largest body measured here is 480 bytes, so it
    // fits.
    uint8_t frame[500];
    ComMessage popped;
    explicit BusLoop(size_t n, bool twoPorts) : body(n, 0x42)
    {
        Bridge_Initialize(&bus, nullptr);
        Bridge_CreateInterface(&bus, "In", 0, &in);
        if (twoPorts)
            Bridge_CreateInterface(&bus, "Out", 0, &out);
        // Address 10 is also the destination set in the message below, while its source, 99,
        // belongs to no device created here.
        ComValue a;
        ComValue_SetUInt8(&a, 10);
        wComTransport_CreateDevice(bus.transport, &a, nullptr, &device);
        // The handler returns at once without reading the message, so the device's own work adds
        // next to nothing to the timing.
        device->owner.received = [](void*, ComMessage*, uint64_t) { return 1; };
        ComMessage_Clear(&message);
        message.type = ComMessage_Type_UnAck;
        ComValue_SetUInt8(&message.src, 99);
        ComValue_SetUInt8(&message.dst, 10);
        ComValue_SetString(&message.function, "Core", 0);
        Buffer_Set(&message.body, body.data(), (uint32_t)n);
        Buffer_ForwardWrite(&message.body, (uint32_t)n);
    }
    ~BusLoop() { Bridge_Dispose(&bus); }
    int Once()
    {
        int r = BridgeInterface_MessageReceived(in, &message, 1);
        // Popping in the same round as the send keeps the queue of "Out" from growing with the
        // iterations. The target is cleared and given its frame again each time, because the
        // previous pop has used it.
        if (out != nullptr) {
            ComMessage_Clear(&popped);
            Buffer_Set(&popped.body, frame, sizeof frame);
            r += BridgeInterface_NextMessage(out, &popped, 1);
        }
        return r;
    }
};

int CopyOnce(ComMessage* message)
{
    ComMessage* copy = nullptr;
    // The copy is sized from the bytes the source body holds now, not from its capacity.
    if (ComMessage_InitializePtr(message->type, (int32_t)message->body.m_DataSize, &copy) != 0)
        return 0;
    int r = ComMessage_Copy(copy, message);
    // Freeing belongs to the measured work: the rate covers allocate, copy and release, and no
    // memory piles up between rounds.
    ComMessage_DisposePtr(&copy);
    return r;
}

void BM_PortToPort(benchmark::State& state)
{
    BusLoop loop((size_t)state.range(0), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(loop.Once());
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_PortToTransport(benchmark::State& state)
{
    BusLoop loop((size_t)state.range(0), false);
    for (auto _ : state)
        benchmark::DoNotOptimize(loop.Once());
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_MessageCopy(benchmark::State& state)
{
    // Only the prepared message is used here; the bus around it stays idle.
    BusLoop loop((size_t)state.range(0), false);
    for (auto _ : state)
        benchmark::DoNotOptimize(CopyOnce(&loop.message));
    state.SetItemsProcessed((int64_t)state.iterations());
}

BENCHMARK(BM_PortToPort)->Arg(16)->Arg(480);
BENCHMARK(BM_PortToTransport)->Arg(16)->Arg(480);
BENCHMARK(BM_MessageCopy)->Arg(16)->Arg(480);

template <typename Fn>
double PerSecond(Fn fn)
{
    return Bench_PerSecond(fn, 1000, 300);
}

uint64_t OutstandingBytes()
{
    // The sum covers the whole process, so only the difference between two calls says anything
    // about the code between them.
    uint64_t total = 0;
    const LeakTrackerStack* stacks = LeakTracker_GetStacks();
    for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
        total += stacks[i].outstandingBytes;
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("bus messages per second against the copy the bus must make:\n");
    for (size_t n : {16, 480}) {
        BusLoop ports(n, true), local(n, false), ref(n, false);
        // Being volatile, it forces each result to be stored, so the compiler cannot drop the
        // calls.
        volatile int sink = 0;
        double p = PerSecond([&] { sink = sink + ports.Once(); });
        double t = PerSecond([&] { sink = sink + local.Once(); });
        double c = PerSecond([&] { sink = sink + CopyOnce(&ref.message); });
        printf("  %3zu-byte bodies: port to port %.0f/s (ratio %.2f), port through BUS to the transport %.0f/s "
               "(ratio %.2f), copy %.0f/s\n",
               n, p, p / c, t, t / c, c);
    }
    printf("memory per queued message with 512 queued:\n");
    for (size_t n : {16, 480}) {
        BusLoop loop(n, true);
        // Taken once the bus and its ports exist, so their own allocations cancel out in the
        // subtraction.
        uint64_t before = OutstandingBytes();
        // Into "Out" only: BUS hands its copy straight to the transport.
        for (int i = 0; i < 512; i++)
            BridgeInterface_QueueMessage(loop.out, &loop.message, 1);
        uint64_t after = OutstandingBytes();
        // Growth of 153600 bytes over 512 messages would give 300 bytes each. Whatever the queue
        // adds beyond the struct and the body shows as a ratio above 1.
        double per = (double)(after - before) / 512.0;
        double reference = (double)(sizeof(ComMessage) + n);
        printf("  %3zu-byte bodies: %.0f bytes each, sizeof(ComMessage) + body = %.0f (ratio %.2f)\n", n, per, reference,
               per / reference);
        // Must come after the second reading, or the queued copies would be missing from the
        // count.
        BridgeInterface_ClearQueue(loop.out);
    }
    return 0;
}
