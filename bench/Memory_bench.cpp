// Throughput of the big-endian writers over a 64 KiB output, the size of a
// large message body or a firmware image piece.
#include "foundation/Memory.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

constexpr size_t OUTPUT_BYTES = 64 * 1024;

// Write returns how many bytes it stored, and that return value alone moves the output pointer, so
// a wrong count would shift every later value.
template <typename T, int (*Write)(const T*, void*)>
void WriteBigEndian(benchmark::State& state)
{
    // Each T used below divides 65536 evenly, for example 32768 values for uint16_t and 8192 for
    // double, so the widths are compared over the same number of bytes.
    const size_t count = OUTPUT_BYTES / sizeof(T);
    std::vector<T> values(count);
    for (size_t i = 0; i < count; i++)
        values[i] = (T)(i * 2654435761u);
    std::vector<uint8_t> out(OUTPUT_BYTES + 8);
    for (auto _ : state) {
        uint8_t* p = out.data();
        for (size_t i = 0; i < count; i++)
            p += Write(&values[i], p);
        // Without these two barriers the compiler could treat the stores as unused and drop them,
        // since nothing reads the output afterwards.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * count * sizeof(T)));
}

// The reading mirror of the writer: Parse returns the bytes it consumed, which moves the input
// pointer.
template <typename T, int (*Parse)(const void*, T*)>
void ReadBigEndian(benchmark::State& state)
{
    const size_t count = OUTPUT_BYTES / sizeof(T);
    std::vector<uint8_t> in(OUTPUT_BYTES);
    // The cast keeps the low byte, so index 9 gives 279 and stores 23.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (uint8_t)(i * 31);
    std::vector<T> values(count);
    for (auto _ : state) {
        const uint8_t* p = in.data();
        for (size_t i = 0; i < count; i++)
            p += Parse(p, &values[i]);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * count * sizeof(T)));
}

} // namespace

BENCHMARK(WriteBigEndian<uint16_t, Memory_UInt16ToBuffer>)->Name("Memory_UInt16ToBuffer");
BENCHMARK(WriteBigEndian<uint32_t, Memory_UInt32ToBuffer>)->Name("Memory_UInt32ToBuffer");
BENCHMARK(WriteBigEndian<uint64_t, Memory_UInt64ToBuffer>)->Name("Memory_UInt64ToBuffer");
BENCHMARK(WriteBigEndian<float, Memory_Float32ToBuffer>)->Name("Memory_Float32ToBuffer");
BENCHMARK(WriteBigEndian<double, Memory_Double64ToBuffer>)->Name("Memory_Double64ToBuffer");
BENCHMARK(ReadBigEndian<uint32_t, Memory_ParseUInt32>)->Name("Memory_ParseUInt32");
BENCHMARK(ReadBigEndian<uint64_t, Memory_ParseUInt64>)->Name("Memory_ParseUInt64");

BENCHMARK_MAIN();
