// Bytes from the cloud into the started core's cloud link: the link frames,
// the network layer, the bus port "Cloud", the Central session with its
// heartbeat answers, the core network and every session behind it ("Core",
// "Services", an App's) see what the fuzzer sends. The link's TCP carrier is
// swapped for an in-memory one. The first byte steers: bit 0 clear, the rest
// is a raw byte stream; set, a list of pieces (a length byte and that many
// bytes), each framed as a valid link frame. Nothing the fuzzer sends is
// decrypted, so no stored file may change; the core is disposed at exit and
// the leak check must find nothing left.
#include "FuzzCoreLink.h"
#include "cloud/CloudClient.h"
#include "wcom/BridgeHandler.h"
#include "wcom/BridgeInterface.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x09};
const char* kAppId = "6e3b5c2d-0f9a-4b8c-9d7e-2f3a4b5c6d7e";

FuzzWire g_wire;
FuzzCoreFiles g_files;

void Setup()
{
    static char folder[] = "/tmp/vorn-fuzz-cloudlink-XXXXXX";
    Fuzz_StartCore(folder, kMac, kAppId);
    Fuzz_Check(g_CloudClient != nullptr && g_CloudClient->port != nullptr && g_VornCore.coreSession != nullptr);
    DataLinkCarrier c = g_wire.Carrier();
    DataLink_Setup(&g_CloudClient->link, &c); // no connect: connected at once
    g_files.Take(kAppId);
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
    g_wire.Feed(data, size);
    static uint64_t now = 1000000;
    for (int step = 0; step < 40 && (g_wire.Pending() || step < 4); step++) {
        now += 10;
        CloudClient_Step(g_CloudClient, now);
        BridgeHandler_Work(now);
    }
    // Whatever the unit answered waits for the link: drained.
    BridgeInterface_ClearQueue(g_CloudClient->port);
    g_files.Check();
    return 0;
}
