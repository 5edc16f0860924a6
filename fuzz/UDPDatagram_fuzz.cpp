// One received UDP datagram through the datagram link's check and hand-up
// into a network layer, as any host of the LAN may send it. Exactly the
// datagrams that hold one whole data frame (length, both CRCs) may go up,
// with that frame's body; everything else is dropped.
#include "FuzzSupport.h"
#include "foundation/CRC.h"
#include "wcom/UDPLink.h"
#include "wcom/wComNetwork.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct Tap {
    wComNetwork* network;
    int calls = 0;
    std::vector<uint8_t> body;
    static int Received(void* ctx, ComMessage* m, uint64_t now)
    {
        Tap* t = static_cast<Tap*>(ctx);
        t->calls++;
        t->body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        return wComNetwork_MessageReceived(t->network, m, now);
    }
};

int Upper(void*, ComMessage*, uint64_t)
{
    return 1;
}

// The frame rule written out on its own.
bool ExactFrame(const uint8_t* d, size_t n)
{
    if (n < 5 || d[0] != 0xFF)
        return false;
    uint32_t length = (uint32_t)d[1] << 8 | d[2];
    if ((uint32_t)(d[3] << 8 | d[4]) != crc16(0xFFFF, d, 3))
        return false;
    if (length > 500 || n != (length == 0 ? 5u : length + 7u))
        return false;
    return length == 0 || (uint32_t)(d[5 + length] << 8 | d[6 + length]) == crc16(0xFFFF, d + 5, length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    if (size > UDPLINK_READ)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    UDPLink link;
    bool broadcast = size > 0 && (data[size - 1] & 1);
    Fuzz_Check(UDPLink_Initialize(&link, broadcast ? 1 : 0, "239.255.0.1", 47241) == 0);
    wComNetwork network;
    wComNetwork_Initialize(&network);
    network.funcOut.received = Upper;
    Tap tap;
    tap.network = &network;
    link.funcOut.context = &tap;
    link.funcOut.received = Tap::Received;
    UDPLink_CheckDatagram(&link, copy.data(), (uint32_t)copy.size(), 1);
    bool exact = ExactFrame(copy.data(), copy.size());
    Fuzz_Check(tap.calls == (exact ? 1 : 0));
    if (exact) {
        size_t length = (size_t)copy[1] << 8 | copy[2];
        Fuzz_Check(tap.body == std::vector<uint8_t>(copy.begin() + 5, copy.begin() + 5 + (long)length));
    }
    UDPLink_Dispose(&link);
    Fuzz_Check(network.utcService == 0);
    return 0;
}
