// "Peripheral" messages per second that the Pellix network handles, sent by
// the field side (tools/PellixPeer.h) over a pseudo-terminal, with 1 and 16
// devices and values toggling; the reference, in the same run over the same
// kind of pty, is plain DataLink frames per second of the same body size.
// Also printed: the wire bytes of one "Peripheral" and the rate 9600 baud
// (960 bytes/s) allows. A Google Benchmark case measures one message's
// handling in process, without the line.
#include "BenchSupport.h"
#include "PellixPeer.h"
#include "Libs/JSON/jansson_api.h"
#include "core/VornCore.h"
#include "devices/Pellix.h"
#include "devices/PellixDevice.h"
#include "foundation/SystemTime.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Measures message and frame rates over pseudo-terminals, and the cost of one message in process.
// PellixRate steps a simulated field side and the network under test in turn on one thread, then
// counts the handled messages from the captured log. FrameRate does the same with two bare
// DataLink ends and gives the reference. Both Pellix cases call Prepare first, since their device
// files lie in its scratch folder, and each removes its files at the end. PeripheralSizes has to
// run before FrameRate, because it supplies the body size.
double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The body runs once per process, although PellixRate and the benchmark case, which the library
// may call several times, both ask for it.
void Prepare()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    jansson_InitializeGlobal();
    static char folder[] = "/tmp/vorn-pellix-bench-XXXXXX";
    Bench_EnterScratchFolder(folder);
    mkdir("Pellix", 0700);
    uint8_t mac[6] = {0x02, 0, 0, 0x12, 0x34, 0x56};
    char text[37];
    VornCore_MakeIdentity(mac, &g_VornCore.id, text);
    uint8_t net[16] = {0x6e, 0x65, 0x74, 0x77, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
    ComValue_SetUUID(&g_VornCore.network, net);
}

// Ids count from 1, as in PellixRate's AddDevice loop. Both sides must use the same ids, or the
// peer would speak for devices the controller has no file for. The relative path needs Prepare to
// have run.
void WriteDevices(int count)
{
    for (int i = 1; i <= count; i++) {
        ComValue v = PellixPeer::Value(PellixPeer::DeviceId((uint16_t)i));
        std::string remote = ComValue_ToString(&v);
        std::ofstream("Pellix/" + remote + ".json")
            << "{\"version\": 1, \"type\": \"master\", \"function\": \"STRING(Light)\", \"channel\": \"UI8(1)\", "
               "\"power\": 1, \"remote\": \"" << remote << "\", \"peripherals\": []}";
    }
}

// Counts what the controller handled: each "Peripheral" logs one line.
struct LogCount {
    int saved;
    FILE* file;
    // With discard the log costs no file space, which suits a loop of unknown length; the w+ mode
    // lets Stop read from either kind of file.
    explicit LogCount(bool discard = false)
    {
        fflush(stdout);
        file = discard ? fopen("/dev/null", "w+") : tmpfile();
        saved = dup(1);
        dup2(fileno(file), 1);
    }
    // Call it once per object: it restores standard output and closes both the saved descriptor
    // and the file. With an empty text it only does that and returns 0.
    size_t Stop(const char* what)
    {
        // The last log lines may still sit in the stdio buffer; they must reach the file before
        // descriptor 1 is switched back, or they would be missing from the count.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        // Descriptor 1 was a duplicate and shares the file's offset, which stands at the end after
        // logging.
        rewind(file);
        size_t n = 0, len = strlen(what);
        std::string all;
        char buf[65536];
        size_t r;
        while ((r = fread(buf, 1, sizeof buf, file)) > 0)
            all.append(buf, r);
        fclose(file);
        if (len == 0)
            return 0;
        // The search goes on behind each hit, so hits do not overlap.
        for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + len))
            n++;
        return n;
    }
};

// Gives the rate of messages the controller logged, not of those sent: what is still queued when
// the time is up does not count.
double PellixRate(int devices, double seconds)
{
    Prepare();
    WriteDevices(devices);
    BenchPty pty;
    PellixPeer peer(pty.master);
    ComValue channel, none;
    ComValue_Clear(&channel);
    ComValue_Clear(&none);
    ComValue_SetUInt8(&channel, 1);
    for (int i = 1; i <= devices; i++)
        peer.AddDevice(PellixPeer::Value(PellixPeer::DeviceId((uint16_t)i)), PellixPeer::Text("Light"), channel);
    LogCount log;
    Pellix* n = nullptr;
    if (Pellix_InitializePtr("Pellix", pty.slave.c_str(), 0, SystemMonotonicMS(nullptr), &n) != 0)
        return 0;
    uint64_t sent = 0;
    double start = Seconds(), end = start + seconds;
    while (Seconds() < end) {
        uint64_t now = SystemMonotonicMS(nullptr);
        // Topping the queue up to 64 before each step keeps the sender from being the limit.
        while (peer.transport.queue.count < 64) {
            // Devices take turns and the value flips after each full round. With 16 devices, sent
            // = 35 goes to index 3 (35 % 16), and round 2 (35 / 16) is even, so the value is
            // false; in round 3 the same device gets true.
            int d = (int)(sent % (uint64_t)devices);
            peer.SendPeripheral(d, none, PellixPeer::PeripheralId((uint16_t)(d + 1), true),
                                PellixPeer::Bool((int)((sent / devices) & 1)), none);
            sent++;
        }
        peer.Work(now);
        Pellix_Work(n, now);
    }
    // The last step can run past the end time, so the rate is taken over the measured time, not
    // the requested one.
    double elapsed = Seconds() - start;
    // Disposed while the log is still captured, so that anything printed on the way down stays out
    // of the results.
    Pellix_DisposePtr(&n);
    size_t handled = log.Stop("Peripheral message received");
    // The next call may use another number of devices and must find only its own files.
    for (int i = 1; i <= devices; i++) {
        ComValue v = PellixPeer::Value(PellixPeer::DeviceId((uint16_t)i));
        unlink(("Pellix/" + std::string(ComValue_ToString(&v)) + ".json").c_str());
    }
    return (double)handled / elapsed;
}

// One end of a bare DataLink: with a size above 0 it offers a new frame whenever asked, with size
// 0 it sends nothing of its own. The link holds pointers to this object and its fd, so the object
// must stay where it is after Init.
struct FrameSide {
    int fd;
    DataLink link;
    uint32_t size;
    uint64_t received = 0;
    static int Next(void* ctx, ComMessage* frame, uint64_t)
    {
        FrameSide* s = (FrameSide*)ctx;
        if (s->size == 0)
            return 0;
        // Frames are cut from this array, so size must not exceed 500.
        static uint8_t bytes[500] = {0x5A};
        Buffer_AddBuffer(&frame->body, bytes, s->size);
        return 1;
    }
    static int Received(void* ctx, ComMessage*, uint64_t)
    {
        ((FrameSide*)ctx)->received++;
        return 1;
    }
    // ctx points to the fd. An error, such as no data on a non-blocking descriptor, becomes 0
    // bytes, so the link simply tries again at its next step.
    static int ReadFd(void* ctx, uint8_t* b, uint32_t c)
    {
        ssize_t n = read(*(int*)ctx, b, c);
        return n < 0 ? 0 : (int)n;
    }
    static int WriteFd(void* ctx, const uint8_t* b, uint32_t c)
    {
        ssize_t n = write(*(int*)ctx, b, c);
        return n < 0 ? 0 : (int)n;
    }
    void Init(int descriptor, uint32_t bodySize)
    {
        fd = descriptor;
        size = bodySize;
        DataLink_Initialize(&link);
        DataLinkCarrier c = {&fd, nullptr, ReadFd, WriteFd, nullptr, nullptr, nullptr};
        DataLink_Setup(&link, &c);
        link.funcOut = {0, this, Next, Received, nullptr};
    }
};

// The sending end sits on the master and the receiving end on the holder; only frames that have
// arrived there count.
double FrameRate(uint32_t bodySize, double seconds)
{
    BenchPty pty;
    FrameSide a, b;
    a.Init(pty.master, bodySize);
    b.Init(pty.holder, 0);
    double start = Seconds(), end = start + seconds;
    while (Seconds() < end) {
        uint64_t now = SystemMonotonicMS(nullptr);
        DataLink_Work(&a.link, now);
        DataLink_Work(&b.link, now);
    }
    double elapsed = Seconds() - start;
    DataLink_Dispose(&a.link);
    DataLink_Dispose(&b.link);
    return (double)b.received / elapsed;
}

// One "Peripheral" as the field side sends it: body and network header.
void PeripheralSizes(uint32_t* body, uint32_t* wire)
{
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
    ComMessage_SetMethodString(&m, "Peripheral");
    // Source, function, channel and id are not part of the body, but they are set before the
    // header size is asked for, which is worked out from this message.
    m.src = PellixPeer::Value(PellixPeer::DeviceId(1));
    m.function = PellixPeer::Text("Light");
    ComValue_SetUInt8(&m.channel, 1);
    ComValue_SetUInt16(&m.id, 1);
    m.proto = ComMessage_ProtoType_WCOM;
    ComID id = PellixPeer::PeripheralId(1, true);
    uint8_t packed[16];
    ComID_Pack(&id, packed);
    // The fixed part takes 1 + 16 + 1 + 1 = 19 bytes; the two values add their encoded lengths.
    Buffer_AddUInt8(&m.body, 1);
    Buffer_AddBuffer(&m.body, packed, 16);
    Buffer_AddUInt8(&m.body, 1);
    Buffer_AddUInt8(&m.body, 1);
    ComValue on = PellixPeer::Bool(1);
    ComMessage_WriteValue(&m, &on);
    ComMessage_WriteValue(&m, &on);
    *body = m.body.m_DataSize;
    uint32_t header = wComNetwork_GetHeaderSize(&m);
    *wire = WCOMFRAME_HEADER + header + *body + 2;
    ComMessage_Dispose(&m);
}

// Hands the message straight to the device, past framing and network header. The message object is
// reused, but rebuilding its body is part of the measured time.
void BM_PeripheralHandled(benchmark::State& state)
{
    Prepare();
    WriteDevices(1);
    LogCount log(true);
    Pellix* n = nullptr;
    Pellix_InitializePtr("Pellix", "", 0, 1000, &n);
    // WriteDevices(1) made one file, so this is the device whose remote id the message must carry
    // as its source.
    PellixDevice* d = (PellixDevice*)LinkedList_GetFirst(&n->devices);
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
    ComMessage_SetMethodString(&m, "Peripheral");
    m.src = d->remote;
    ComID id = PellixPeer::PeripheralId(1, true);
    uint8_t packed[16];
    ComID_Pack(&id, packed);
    int toggle = 0;
    for (auto _ : state) {
        Buffer_Reset(&m.body);
        Buffer_AddUInt8(&m.body, 1);
        Buffer_AddBuffer(&m.body, packed, 16);
        Buffer_AddUInt8(&m.body, 1);
        Buffer_AddUInt8(&m.body, 1);
        // Gives 1, 0, 1 and so on, so each message brings a changed value.
        ComValue v = PellixPeer::Bool(toggle ^= 1);
        ComValue none;
        ComValue_Clear(&none);
        ComMessage_WriteValue(&m, &v);
        ComMessage_WriteValue(&m, &none);
        benchmark::DoNotOptimize(PellixDevice_MessageReceived(d, &m, 1000));
    }
    state.SetItemsProcessed(state.iterations());
    ComMessage_Dispose(&m);
    Pellix_DisposePtr(&n);
    log.Stop("");
    ComValue v = PellixPeer::Value(PellixPeer::DeviceId(1));
    unlink(("Pellix/" + std::string(ComValue_ToString(&v)) + ".json").c_str());
}
BENCHMARK(BM_PeripheralHandled);

}   // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    uint32_t body = 0, wire = 0;
    PeripheralSizes(&body, &wire);
    double frames = FrameRate(body, 2.0);
    printf("\"Peripheral\" over a pty, against DataLink frames of the same %u-byte body (%.0f frames/s):\n", body,
           frames);
    for (int devices : {1, 16}) {
        double rate = PellixRate(devices, 2.0);
        printf("  %2d device(s): %.0f messages/s handled, ratio %.4f\n", devices, rate, frames > 0 ? rate / frames : 0);
    }
    // The last figure is 960 / wire: 60 bytes per message would allow 16.0 per second.
    printf("wire bytes per \"Peripheral\": %u (frame %u + network header and body %u); 9600 baud (960 bytes/s) "
           "allows %.1f per second\n",
           wire, (unsigned)(WCOMFRAME_HEADER + 2), wire - (unsigned)(WCOMFRAME_HEADER + 2), 960.0 / wire);
    return 0;
}
