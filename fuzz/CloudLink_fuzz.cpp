// Bytes from the cloud into the started core's cloud link: the link frames,
// the network layer, the bus port "Cloud", the Central session with its
// heartbeat answers, the core network and every session behind it ("Core",
// "Services", an App's) see what the fuzzer sends. The link's TCP carrier is
// swapped for an in-memory one. The first byte steers: bit 0 clear, the rest
// is a raw byte stream; set, a list of pieces (a length byte and that many
// bytes), each framed as a valid link frame. Nothing the fuzzer sends is
// decrypted, so no stored file may change; the core is disposed at exit and
// the leak check must find nothing left.
#include "FuzzSupport.h"
#include "apps/Apps.h"
#include "cloud/CloudClient.h"
#include "core/VornCore.h"
#include "wcom/BridgeHandler.h"
#include "wcom/BridgeInterface.h"
#include "wcom/DataLink.h"
#include "wcom/wComFrame.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x09};
const char* kAppId = "6e3b5c2d-0f9a-4b8c-9d7e-2f3a4b5c6d7e";

struct Wire {
    std::vector<uint8_t> in;
    size_t pos = 0;
    static int Read(void* ctx, uint8_t* buffer, uint32_t capacity)
    {
        Wire* w = static_cast<Wire*>(ctx);
        size_t n = w->in.size() - w->pos;
        if (n > capacity)
            n = capacity;
        if (n == 0)
            return 0;
        memcpy(buffer, w->in.data() + w->pos, n);
        w->pos += n;
        return (int)n;
    }
    static int Write(void*, const uint8_t*, uint32_t count) { return (int)count; }
};

Wire g_wire;
std::string g_config, g_appConfig;

std::string ReadText(const char* path)
{
    std::string s;
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

void Setup()
{
    static char folder[] = "/tmp/vorn-fuzz-cloudlink-XXXXXX";
    Fuzz_EnterScratchFolder(folder);
    // A second start: keys and configuration exist, no restart is armed.
    VornCore_Init(kMac);
    VornCore_Dispose();
    VornCore_Init(kMac);
    App* app = nullptr;
    Fuzz_Check(Apps_Register(kAppId, "Probe", "", 0, &app) == 0);
    Fuzz_Check(g_CloudClient != nullptr && g_CloudClient->port != nullptr && g_VornCore.coreSession != nullptr);
    DataLinkCarrier c{};
    c.context = &g_wire;
    c.read = Wire::Read;
    c.write = Wire::Write;
    DataLink_Setup(&g_CloudClient->link, &c); // no connect: connected at once
    g_config = ReadText("config.json");
    g_appConfig = ReadText((std::string("apps/") + kAppId + "/config.json").c_str());
    atexit([] { VornCore_Dispose(); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        Fuzz_Check(freopen("/dev/null", "w", stdout) != nullptr);
        Setup();
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    g_wire.in.clear();
    g_wire.pos = 0;
    if ((data[0] & 1) == 0) {
        g_wire.in.assign(data + 1, data + size);
    } else {
        size_t i = 1;
        while (i < size) {
            size_t n = data[i++];
            if (n > size - i)
                n = size - i;
            uint8_t frame[WCOMFRAME_MAX];
            if (n > 0)
                memcpy(frame + WCOMFRAME_HEADER, data + i, n);
            uint32_t total = wComFrame_Build(frame, wComFrameMode_DATA, (uint16_t)n);
            g_wire.in.insert(g_wire.in.end(), frame, frame + total);
            i += n;
        }
    }
    static uint64_t now = 1000000;
    for (int step = 0; step < 40 && (g_wire.pos < g_wire.in.size() || step < 4); step++) {
        now += 10;
        CloudClient_Step(g_CloudClient, now);
        BridgeHandler_Work(now);
    }
    // Whatever the unit answered waits for the link: drained.
    BridgeInterface_ClearQueue(g_CloudClient->port);
    Fuzz_Check(ReadText("config.json") == g_config);
    Fuzz_Check(ReadText((std::string("apps/") + kAppId + "/config.json").c_str()) == g_appConfig);
    return 0;
}
