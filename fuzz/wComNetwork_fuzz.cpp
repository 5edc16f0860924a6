// A link frame's body parsed by the network layer as it arrives from any
// peer. What parses is built again (as a relay would send it on) and parsed
// once more: the same fields must come back, hops one higher, and nothing
// read from the wire may mark the message validated or decrypted.
#include "FuzzSupport.h"
#include "wcom/wComNetwork.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Got {
    int calls = 0;
    ComMessage m;
    std::vector<uint8_t> body;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Got* g = static_cast<Got*>(ctx);
        g->calls++;
        g->m = *m;
        g->body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        return 1;
    }
};

int Parse(wComNetwork* net, const uint8_t* bytes, size_t n, ComMessage* m)
{
    ComMessage_Clear(m);
    Buffer_Set(&m->body, (void*)bytes, (uint32_t)n);
    Buffer_ForwardWrite(&m->body, (uint32_t)n);
    // Flags an earlier message left in the link's record.
    m->cryptography.RSA_Validated = m->cryptography.RSA_Decrypted = m->cryptography.AES_Decrypted = 1;
    return wComNetwork_MessageReceived(net, m, 1);
}

bool SameValue(const ComValue& a, const ComValue& b)
{
    return a.type == b.type && ComValue_Compare(&a, &b) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    if (size > 500)
        return 0;
    wComNetwork net;
    wComNetwork_Initialize(&net);
    Got first;
    net.funcOut.context = &first;
    net.funcOut.received = Got::Received;
    std::vector<uint8_t> copy(data, data + size);
    ComMessage m;
    int r = Parse(&net, copy.data(), copy.size(), &m);
    Fuzz_Check(r >= -18 && r <= 1);
    if (first.calls == 0)
        return 0;
    Fuzz_Check(r == 1);
    const ComMessage_Cryptography& c = first.m.cryptography;
    Fuzz_Check(!c.RSA_Validated && !c.RSA_Decrypted && !c.AES_Decrypted);

    // Built again from the parsed record and its body.
    ComMessage sent = first.m;
    memset(&sent.body, 0, sizeof sent.body);
    if (!first.body.empty()) {
        Buffer_Set(&sent.body, first.body.data(), (uint32_t)first.body.size());
        Buffer_ForwardWrite(&sent.body, (uint32_t)first.body.size());
    }
    uint8_t storage[600];
    ComMessage frame;
    ComMessage_Clear(&frame);
    Buffer_Set(&frame.body, storage, sizeof storage);
    Fuzz_Check(wComNetwork_BuildMessage(&net, &frame, &sent) == 0);   // cuts long texts in place

    Got second;
    net.funcOut.context = &second;
    ComMessage again;
    Fuzz_Check(Parse(&net, storage, frame.body.m_DataSize, &again) == 1 && second.calls == 1);
    const ComMessage& a = sent;
    const ComMessage& b = second.m;
    Fuzz_Check(a.type == b.type && a.proto == b.proto && a.content == b.content && a.highSpeed == b.highSpeed);
    Fuzz_Check(b.hops == (a.hops < 255 ? a.hops + 1 : 255));
    Fuzz_Check(SameValue(a.id, b.id) && SameValue(a.sequence, b.sequence) && SameValue(a.network, b.network));
    Fuzz_Check(SameValue(a.src, b.src) && SameValue(a.dst, b.dst) && SameValue(a.function, b.function));
    Fuzz_Check(SameValue(a.channel, b.channel) && SameValue(a.method, b.method));
    // The segment part goes out only with a segment id.
    if (a.segment.id.type != ComValue_Type_NONE)
        Fuzz_Check(SameValue(a.segment.id, b.segment.id) && a.segment.address == b.segment.address &&
                   a.segment.size == b.segment.size);
    else
        Fuzz_Check(b.segment.id.type == ComValue_Type_NONE && b.segment.address == 0 && b.segment.size == 0);
    Fuzz_Check(a.cryptography.RSA_Signed == b.cryptography.RSA_Signed &&
               a.cryptography.RSA_Encrypted == b.cryptography.RSA_Encrypted &&
               a.cryptography.AES_Encrypted == b.cryptography.AES_Encrypted);
    Fuzz_Check(second.body == first.body);
    return 0;
}
