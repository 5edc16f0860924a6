// The file service's answer to "req" as it reaches one entry's callback.
// The first byte steers: bit 0 a plain answer (not through the encrypted
// session), bits 1-2 the event (RESPONSE, TIMEOUT, ERROR, REMOVED); the
// rest is the body. The entry is then stepped: an accepted answer starts
// an upload on a transport that never connects (no traffic leaves), and
// the upload address never keeps a scheme other than http/https. Whatever
// comes: a known state, no crash, no leak, a plain answer changes nothing.
#include "FuzzSupport.h"
#include "cloud/quilClient.h"
#include "core/StateMachineWorker.h"
#include "foundation/Buffer.h"
#include "net/ClientInterface.h"
#include "net/SimpleHTTPClient.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int g_wantedTls = -1;

int NoTransport(int tls, const char*, uint16_t, ClientInterface*)
{
    g_wantedTls = tls;
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        static char folder[] = "/tmp/vorn-fuzz-quil-XXXXXX";
        Fuzz_EnterScratchFolder(folder);
        SimpleHTTPClient_SetTransport(NoTransport);
        FILE* f = fopen("page.json", "wb");
        Fuzz_Check(f != nullptr && fputs("{\"a\":1}", f) >= 0 && fclose(f) == 0);
        // The log would drown the run.
        Fuzz_Check(freopen("/dev/null", "w", stdout) != nullptr);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    quilClientHandle h{};
    Fuzz_Check(quilClient_OpenFile("page.json", &h) == 0 && h.file != nullptr);
    quilClientFile* e = h.file;
    e->state = quilClientFile_State_SendRequested;

    static const uint32_t events[] = {ComMessage_Event_RESPONSE, ComMessage_Event_TIMEOUT, ComMessage_Event_ERROR,
                                      ComMessage_Event_REMOVED};
    bool plain = (data[0] & 1) != 0;
    uint32_t event = events[(data[0] >> 1) & 3];
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Response, -1);
    if (size > 1)
        Buffer_AddBuffer(&m.body, data + 1, (uint32_t)(size - 1));
    m.cryptography.AES_Decrypted = plain ? 0 : 1;
    quilClientFile_req_callback(e, event, nullptr, &m, 1000);
    ComMessage_Dispose(&m);
    if (plain && event == ComMessage_Event_RESPONSE)
        Fuzz_Check(e->state == quilClientFile_State_SendRequested && e->url.length == 0);

    g_wantedTls = -1;
    uint64_t now = 2000;
    for (int i = 0; i < 4 && e != nullptr; i++) {
        quilClient_Step(g_quilClient, now);
        StateMachineWorker_Work(&now);
        e = h.file;
        if (e != nullptr)
            Fuzz_Check(e->state <= quilClientFile_State_Done && e->url.length <= size);
    }
    if (h.file != nullptr && h.file->state != quilClientFile_State_Sending) {
        // An address that was refused never got as far as a transport.
        char out[SIMPLEHTTPCLIENT_TEXT_SIZE];
        if (quilClientFile_UploadAddress(h.file->url.text, h.file->writeKey, out, sizeof out) == 0)
            Fuzz_Check(strncmp(out, "http://", 7) == 0 || strncmp(out, "https://", 8) == 0);
    }
    quilClient_CloseFile(&h);
    quilClient_Dispose();
    SimpleHTTPClient_DisposeAll();
    StateMachineWorker_Dispose();
    return 0;
}
