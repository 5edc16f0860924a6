// Throughput of the checksums and MD5 over a link-frame-sized input (64
// bytes) and a file-transfer piece (64 KiB).
#include "foundation/CRC.h"
#include "foundation/MD5.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

// Byte i is (i * 131 + 7) mod 256, so the input starts 7, 138, 13. As 131 is odd, all 256 values
// come up before the pattern repeats, and every run digests the same bytes.
std::vector<uint8_t> Input(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 131 + 7);
    return v;
}

void BM_crc16(benchmark::State& state)
{
    std::vector<uint8_t> in = Input((size_t)state.range(0));
    // The checksum is not used anywhere else, so without DoNotOptimize the compiler could drop the
    // call and time an empty loop.
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(0xFFFF, in.data(), in.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_crc16_no_table(benchmark::State& state)
{
    std::vector<uint8_t> in = Input((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16_no_table(0xFFFF, in.data(), in.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_crc32(benchmark::State& state)
{
    std::vector<uint8_t> in = Input((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, in.data(), in.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_MD5(benchmark::State& state)
{
    std::vector<uint8_t> in = Input((size_t)state.range(0));
    uint8_t digest[16];
    for (auto _ : state) {
        // The context is set up and finished inside the timed loop. MD5 padding adds a whole block
        // to a 64-byte input, so two blocks are hashed there, against 1025 instead of 1024 for
        // 65536 bytes.
        MD5_Context ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, in.data(), in.size());
        MD5_Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_crc16)->Arg(64)->Arg(65536);
BENCHMARK(BM_crc16_no_table)->Arg(64)->Arg(65536);
BENCHMARK(BM_crc32)->Arg(64)->Arg(65536);
BENCHMARK(BM_MD5)->Arg(64)->Arg(65536);

BENCHMARK_MAIN();
