// Datagrams read by the SNTP client while it waits for its answer, checked
// the way its task checks them. The first byte steers: bit 0 copies the
// request's nonce into the originate field so that the checks after it are
// reached. An accepted answer must satisfy every rule the check promises.
#include "FuzzSupport.h"
#include "net/NTPClient.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const uint8_t nonce[8] = {0x5e, 0x11, 0xa0, 0x07, 0x42, 0x99, 0x01, 0xfe};
    std::vector<uint8_t> packet(data + 1, data + size);
    if ((data[0] & 1) != 0 && packet.size() >= 32)
        memcpy(packet.data() + 24, nonce, 8);
    uint64_t timeMS = 12345;
    int result = NTPClient_ParseAnswer(packet.data(), packet.size(), nonce, &timeMS);
    if (result == 0) {
        Fuzz_Check(packet.size() == NTP_PACKET_SIZE);
        Fuzz_Check(memcmp(packet.data() + 24, nonce, 8) == 0);
        Fuzz_Check((packet[0] & 7) == 4 && (packet[0] >> 6) != 3);
        Fuzz_Check(packet[1] >= 1 && packet[1] <= 15);
        Fuzz_Check(timeMS % 1000 == 0 && timeMS <= 0xFFFFFFFFull * 1000);
    } else {
        Fuzz_Check(result >= -6 && result <= -1 && timeMS == 12345);
    }
    return 0;
}
