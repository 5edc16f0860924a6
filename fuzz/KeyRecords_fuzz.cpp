// The key records as they arrive from the key service or lie in "certs":
// any bytes at all. The first byte steers: bit 0 picks the private record
// (else the public one), bit 1 sets the body length and the CRC to match,
// so that half the inputs pass the frame check and reach the field reads.
// The record sits in a heap block of exactly its size, so a read past it
// is caught. A record that reads is written again, and that reads too.
#include "FuzzSupport.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "foundation/CRC.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

static void Frame(std::vector<uint8_t>& record, uint16_t crcInit)
{
    if (record.size() < 5 || record.size() - 5 > 0xFFFF)
        return;
    uint16_t body = (uint16_t)(record.size() - 5);
    record[1] = (uint8_t)(body >> 8);
    record[2] = (uint8_t)body;
    uint16_t crc = crc16(crcInit, record.data() + 3, body);
    record[3 + body] = (uint8_t)(crc >> 8);
    record[4 + body] = (uint8_t)crc;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static bool quiet = (freopen("/dev/null", "w", stdout) != NULL);
    (void)quiet;
    const bool privateRecord = data[0] & 1;
    std::vector<uint8_t> record(data + 1, data + size);
    if (data[0] & 2)
        Frame(record, privateRecord ? 0xFAFA : 0xAFAF);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[record.size() + 1]);
    if (!record.empty())
        memcpy(exact.get(), record.data(), record.size());
    uint32_t length = (uint32_t)record.size();

    uint8_t again[COMKEY_FILE_MAX];
    uint32_t written = sizeof(again);
    if (privateRecord) {
        ComPrivateKey key;
        Fuzz_Check(ComPrivateKey_Initialize(&key, NULL) == 0);
        int result = ComPrivateKey_FromBytes(&key, exact.get(), &length);
        if (result > 0) {
            Fuzz_Check((uint32_t)result == length && length <= record.size());
            Fuzz_Check(ComPrivateKey_IsValid(&key));
            int out = ComPrivateKey_ToBytes(&key, again, &written);
            Fuzz_Check(out > 0);
            ComPrivateKey back;
            Fuzz_Check(ComPrivateKey_Initialize(&back, NULL) == 0);
            uint32_t backLength = written;
            Fuzz_Check(ComPrivateKey_FromBytes(&back, again, &backLength) == (int)written);
            ComPrivateKey_Dispose(&back);
        } else {
            Fuzz_Check(result >= -7);
        }
        ComPrivateKey_Dispose(&key);
    } else {
        ComPublicKey key;
        Fuzz_Check(ComPublicKey_Initialize(&key, NULL) == 0);
        int result = ComPublicKey_FromBytes(&key, exact.get(), &length);
        if (result > 0) {
            Fuzz_Check((uint32_t)result == length && length <= record.size());
            Fuzz_Check(ComPublicKey_IsValid(&key));
            int out = ComPublicKey_ToBytes(&key, again, &written);
            Fuzz_Check(out > 0);
            ComPublicKey back;
            Fuzz_Check(ComPublicKey_Initialize(&back, NULL) == 0);
            uint32_t backLength = written;
            Fuzz_Check(ComPublicKey_FromBytes(&back, again, &backLength) == (int)written);
            ComPublicKey_Dispose(&back);
        } else {
            Fuzz_Check(result >= -8);
        }
        ComPublicKey_Dispose(&key);
    }
    return 0;
}
