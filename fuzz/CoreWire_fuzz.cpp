// Bytes from the cloud's side of a link into a test port on the started
// core's MainBus: every session ("Core", "Services", an App's), their JSON
// handlers, the transport and the bus see what the fuzzer sends. The first
// byte steers: bit 0 clear, the rest is a raw byte stream; set, a list of
// pieces (a length byte and that many bytes), each framed as a valid link
// frame, so the network header and everything above it are reached. Nothing
// the fuzzer sends is decrypted, so no stored file may change; the core is
// disposed at exit and the leak check must find nothing left.
#include "FuzzCoreLink.h"
#include "foundation/File.h"
#include "wcom/Bridge.h"
#include "wcom/BridgeHandler.h"
#include "wcom/BridgeInterface.h"
#include "wcom/wComNetwork.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x07};
const char* kAppId = "5d2a4b1c-9e8f-4a7b-8c6d-1e2f3a4b5c6d";

FuzzWire g_wire;
DataLink g_link;
wComNetwork g_net;
BridgeInterface* g_port = nullptr;
FuzzCoreFiles g_files;

void Setup()
{
    static char folder[] = "/tmp/vorn-fuzz-corewire-XXXXXX";
    Fuzz_StartCore(folder, kMac, kAppId);
    Fuzz_Check(g_BusHandler != nullptr && g_VornCore.coreSession != nullptr);
    Fuzz_Check(Bridge_CreateInterface(g_BusHandler->mainBus, "Test", 0, &g_port) == 0);
    DataLink_Initialize(&g_link);
    DataLinkCarrier c = g_wire.Carrier();
    DataLink_Setup(&g_link, &c);
    wComNetwork_Initialize(&g_net);
    g_link.funcOut = {0, &g_net, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
    g_net.funcIn = {0, nullptr, DataLink_GetMaxSize};
    g_net.funcOut = {0, g_port, BridgeInterface_NextMessageFn, BridgeInterface_MessageReceivedFn, nullptr};
    g_port->lower = {0, &g_net, wComNetwork_GetMaxSizeFn};
    g_files.Take(kAppId);
    atexit([] {
        DataLink_Dispose(&g_link);
        VornCore_Dispose();
    });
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
        DataLink_Work(&g_link, now);
        BridgeHandler_Work(now);
    }
    // Whatever the unit answered leaves through the port: drained.
    BridgeInterface_ClearQueue(g_port);
    g_files.Check();
    return 0;
}
