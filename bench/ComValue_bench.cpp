// Value texts are parsed for every JSON command, webhook request and device
// file entry, and printed for every cloud report and log line.
#include "com/ComValue.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

// Measures how many typed value texts per second can be parsed and printed back. Both benchmarks
// walk the same table of thirteen texts, each of a different type, so the rate is an average over
// the mix and shifts when an entry is added or removed.
const char* const kTexts[] = {
    "UI8(17)",
    "UI16(65000)",
    "UI32(4000000000)",
    "UI64(18446744073709551615)",
    "I32(-123456)",
    "I64(0x7fffffffffffffff)",
    "BOOL(True)",
    "FLOAT(21.5)",
    "DOUBLE(-3.14159)",
    "STRING(VirtualDevice)",
    "UUID(a3d1e733-06cb-4741-8570-15393e262402)",
    "MAC(0011AABBccdd)",
    "IP(192.168.1.20)",
};
constexpr size_t kCount = sizeof(kTexts) / sizeof(kTexts[0]);

void BM_ComValueParse(benchmark::State& state)
{
    ComValue value;
    for (auto _ : state) {
        for (const char* text : kTexts) {
            int r = ComValue_Parse(text, &value);
            // Both the result code and the value are kept alive, so the parse cannot be optimised
            // away.
            benchmark::DoNotOptimize(r);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kCount);
}
BENCHMARK(BM_ComValueParse);

void BM_ComValuePrint(benchmark::State& state)
{
    std::vector<ComValue> values(kCount);
    // Parsed once before the timed loop, which then measures printing alone.
    for (size_t i = 0; i < kCount; i++)
        ComValue_Parse(kTexts[i], &values[i]);
    for (auto _ : state) {
        for (const ComValue& v : values) {
            const char* text = ComValue_ToString(&v);
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kCount);
}
BENCHMARK(BM_ComValuePrint);

}  // namespace

BENCHMARK_MAIN();
