// Frame bodies from any peer through the network layer into a transport
// with one device (its key pair on disk) and two sessions, and a request of
// its own waiting for answers: "Sign", "Discover", answer matching,
// confirmations and dispatch all run on fuzz-chosen headers. The input is a
// list of bodies, each a length byte and that many bytes; between them the
// transport works and its link side is drained. Everything is disposed at
// the end of each input, and the leak check must find nothing left.
#include "FuzzSupport.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "wcom/wComDevice.h"
#include "wcom/wComNetwork.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

const char* kId = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";

void Setup()
{
    static char folder[] = "/tmp/vorn-fuzz-transport-XXXXXX";
    Fuzz_EnterScratchFolder(folder);
    mkdir("certs", 0700);
    ComPrivateKey priv;
    ComPublicKey pub;
    ComPrivateKey_Initialize(&priv, nullptr);
    ComPublicKey_Initialize(&pub, nullptr);
    Fuzz_Check(ComPrivateKey_Generate(&priv, 1, kId, nullptr) == 0);
    Fuzz_Check(ComPrivateKey_SoftUnlock(&priv, nullptr) != nullptr);
    Fuzz_Check(ComPrivateKey_ExportPublicKey(&priv, &pub) == 0);
    ComPrivateKey_SoftLock(&priv);
    Fuzz_Check(ComPrivateKey_SaveToFile(&priv, nullptr) == 0);
    Fuzz_Check(ComPublicKey_SaveToFile(&pub, nullptr) == 0);
    ComPrivateKey_Dispose(&priv);
    ComPublicKey_Dispose(&pub);
    FILE* f = fopen("config.json", "w");
    Fuzz_Check(f != nullptr);
    fputs("{\"name\": \"Fuzz\", \"area\": \"SE3\"}", f);
    fclose(f);
}

int Received(void*, ComMessage* m, uint64_t)
{
    return m->type == ComMessage_Type_UnAck ? 1 : 0;
}

int OnEvent(void*, uint32_t, ComMessage*, ComMessage* other, uint64_t)
{
    if (other != nullptr)
        Fuzz_Check(other->body.m_Unread <= other->body.m_DataSize);
    return 0;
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

    wComNetwork net;
    wComTransport transport;
    wComNetwork_Initialize(&net);
    wComTransport_Initialize(&transport);
    net.funcOut = {0, &transport, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
    transport.funcIn = {0, &net, wComNetwork_GetMaxSizeFn};
    uuid id;
    uuid_Parse(&id, kId);
    ComValue address, core, apps;
    ComValue_SetUUID(&address, id.bytes);
    ComValue_Clear(&core);
    ComValue_Clear(&apps);
    ComValue_SetString(&core, "Core", 0);
    ComValue_SetString(&apps, "Apps", 0);
    wComDevice* device = nullptr;
    Fuzz_Check(wComTransport_CreateDevice(&transport, &address, nullptr, &device) == 0);
    device->owner.received = Received;
    wComSession *plain = nullptr, *channelled = nullptr;
    Fuzz_Check(wComDevice_CreateSession(device, nullptr, &core, nullptr, nullptr, &plain) == 0);
    Fuzz_Check(wComDevice_CreateSession(device, nullptr, &core, &apps, nullptr, &channelled) == 0);
    plain->owner.received = Received;
    // A request of the unit's own with id 0 and no dst: answers to it match.
    ComMessage* request = nullptr;
    Fuzz_Check(wComDevice_CreateMessage(device, ComMessage_Type_Request, 4, &request) == 0);
    ComMessage_SetCallback(request, OnEvent, nullptr);
    Fuzz_Check(wComDevice_SendMessage(device, request, 60000, 3) == 0);

    uint64_t now = 1000;
    uint8_t out[500];
    size_t i = 0;
    while (i < size) {
        size_t n = data[i++];
        if (n > size - i)
            n = size - i;
        ComMessage m;
        ComMessage_Clear(&m);
        Buffer_Set(&m.body, (void*)(data + i), (uint32_t)n);
        Buffer_ForwardWrite(&m.body, (uint32_t)n);
        wComNetwork_MessageReceived(&net, &m, now);
        i += n;
        now += 50;
        wComTransport_Work(&transport, now);
        for (int k = 0; k < 8; k++) {
            ComMessage frame;
            ComMessage_Clear(&frame);
            Buffer_Set(&frame.body, out, sizeof out);
            if (wComNetwork_NextMessage(&net, &frame, now) != 1)
                break;
            Fuzz_Check(frame.body.m_DataSize <= sizeof out);
        }
    }
    wComTransport_Work(&transport, now + 100000);
    wComTransport_Work(&transport, now + 100001);
    wComDevice_DestroySession(device, channelled);
    wComDevice_DestroySession(device, plain);
    wComTransport_Dispose(&transport);
    return 0;
}
