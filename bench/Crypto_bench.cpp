// RSA-1024 signatures (sign and verify per second) and AES-256-CBC (encrypt
// and decrypt MB/s on 16 KiB, the size of a file-transfer piece), as the
// unit's sessions and key files use them. scripts/bench sets these beside
// openssl speed on the same machine.
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/KVD_AES.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Measures RSA signing and verifying and AES encryption and decryption through the unit's own
// wrappers. The RSA pair is generated once, with the second key built from the exported bytes of
// the first, and shared by both signature benchmarks. The AES ones use a fixed key and a 16 KiB
// buffer. Each prepares its input before the timed loop, and a failing call marks the run as an
// error.
struct Keys {
    ComKey priv;
    ComKey pub;
    Keys()
    {
        ComKey_Initialize(&priv);
        ComKey_Generate(&priv, ComKey_Size_1024);
        ComKey_Initialize(&pub);
        uint8_t bytes[COMKEY_EXPORT_MAX];
        uint32_t length = 0;
        ComKey_ToBytes(&priv, 1, bytes, sizeof(bytes), &length);
        ComKey_FromBytes(&pub, bytes, length);
    }
};

Keys& SharedKeys()
{
    // Built on the first call, which both benchmarks make before their loops, so key generation is
    // never timed.
    static Keys keys;
    return keys;
}

const uint8_t kData[64] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_RSA1024_Sign(benchmark::State& state)
{
    Keys& keys = SharedKeys();
    uint8_t signature[COMKEY_SIGNATURE_MAX];
    for (auto _ : state) {
        // Passed by pointer, so it is set back to the full capacity before each call.
        uint32_t length = sizeof(signature);
        if (ComKey_CreateSignature(&keys.priv, kData, sizeof(kData), signature, &length) != 0)
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_RSA1024_Verify(benchmark::State& state)
{
    Keys& keys = SharedKeys();
    uint8_t signature[COMKEY_SIGNATURE_MAX];
    uint32_t length = sizeof(signature);
    // One signature made up front serves every round, so the loop times verification only.
    ComKey_CreateSignature(&keys.priv, kData, sizeof(kData), signature, &length);
    for (auto _ : state) {
        if (ComKey_VerifySignature(&keys.pub, kData, sizeof(kData), signature, length) != 0)
            state.SkipWithError("verify failed");
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

KVD_AESKey BenchKey()
{
    KVD_AESKey key;
    // Key bytes 0, 3, 6 up to 93; 32 of them make a 256-bit key.
    for (int i = 0; i < 32; i++)
        key.key[i] = (uint8_t)(i * 3);
    key.keyLength = 32;
    memset(key.iv, 0x24, sizeof(key.iv));
    return key;
}

constexpr uint32_t kPiece = 16384;

void BM_AES256CBC_Encrypt16K(benchmark::State& state)
{
    KVD_AESKey key = BenchKey();
    // 16384 is already a multiple of the 16-byte AES block, so padding it would take one more
    // block, 16400 bytes in all.
    std::vector<uint8_t> in(kPiece, 0x5A), out(kPiece + 16);
    for (auto _ : state) {
        uint32_t length = (uint32_t)out.size();
        if (KVD_AESEncryption_QuickEncrypt(&key, in.data(), kPiece, out.data(), &length) != 0)
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPiece);
}

void BM_AES256CBC_Decrypt16K(benchmark::State& state)
{
    KVD_AESKey key = BenchKey();
    std::vector<uint8_t> in(kPiece, 0x5A), cipher(kPiece + 16), out(kPiece + 16);
    uint32_t cipherLength = (uint32_t)cipher.size();
    // Sets cipherLength to what was produced, and the loop must decrypt exactly that many bytes.
    KVD_AESEncryption_QuickEncrypt(&key, in.data(), kPiece, cipher.data(), &cipherLength);
    for (auto _ : state) {
        uint32_t length = (uint32_t)out.size();
        if (KVD_AESEncryption_QuickDecrypt(&key, cipher.data(), cipherLength, out.data(), &length) != 0)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plain bytes, as the encryption benchmark does, so the two rates compare directly.
    state.SetBytesProcessed((int64_t)state.iterations() * kPiece);
}

BENCHMARK(BM_RSA1024_Sign);
BENCHMARK(BM_RSA1024_Verify);
BENCHMARK(BM_AES256CBC_Encrypt16K);
BENCHMARK(BM_AES256CBC_Decrypt16K);

} // namespace

BENCHMARK_MAIN();
