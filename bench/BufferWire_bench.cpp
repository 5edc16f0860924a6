// Wire write and read of a mixed set of values, as a message header and body
// carry them: numbers of every width, flags, names, short buffers and
// identifiers.
#include "com/ComValue.h"
#include "foundation/Buffer.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

std::vector<ComValue> MixedValues()
{
    std::vector<ComValue> values;
    ComValue v;
    // n is how many bytes are copied into data, while size is what the value claims to hold. They
    // are separate so that the IP entry can have size 4 with its data left as ComValue_Clear set
    // it.
    auto add = [&](uint8_t type, const void* data, size_t n, uint8_t size) {
        ComValue_Clear(&v);
        v.type = type;
        v.size = size;
        memcpy(&v.data, data, n);
        values.push_back(v);
    };
    uint8_t u8 = 7;
    uint16_t u16 = 300;
    uint32_t u32 = 0xDEADBEEF;
    uint64_t u64 = 1718000000000ull;
    int32_t i32 = -42;
    int64_t i64 = -5;
    uint8_t yes = 1;
    float f = 21.5f;
    double d = 3.14159;
    const uint8_t id[16] = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 2, 0x42, 0xac, 0x11, 0, 2};
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    add(ComValue_Type_UI8, &u8, 1, 1);
    add(ComValue_Type_UI16, &u16, 2, 2);
    add(ComValue_Type_UI32, &u32, 4, 4);
    add(ComValue_Type_UI64, &u64, 8, 8);
    add(ComValue_Type_I32, &i32, 4, 4);
    add(ComValue_Type_I64, &i64, 8, 8);
    add(ComValue_Type_BOOL, &yes, 1, 1);
    add(ComValue_Type_FLOAT, &f, 4, 4);
    add(ComValue_Type_DOUBLE, &d, 8, 8);
    // String sizes include the terminator: 4 + 1 here and 13 + 1 for the next one.
    add(ComValue_Type_STRING, "Core", 5, 5);
    add(ComValue_Type_STRING, "VirtualDevice", 14, 14);
    add(ComValue_Type_BUFFER, bytes, 16, 16);
    add(ComValue_Type_UUID, id, 16, 16);
    // The last six bytes of id: 02 42 ac 11 00 02.
    add(ComValue_Type_MAC, id + 10, 6, 6);
    add(ComValue_Type_NONE, "", 0, 0);
    add(ComValue_Type_IP, "", 0, 4);
    return values;
}

void WriteAndRead(benchmark::State& state)
{
    std::vector<ComValue> values = MixedValues();
    Buffer buf;
    // The sizes of the 16 values add up to 101 bytes, before anything the wire format adds.
    Buffer_Allocate(&buf, 512, 1);
    ComValue got;
    for (auto _ : state) {
        // Without this each iteration would append after the values of the one before.
        Buffer_Reset(&buf);
        for (ComValue& v : values)
            Buffer_AddComValue(&buf, &v);
        // Must read exactly as many values as were written; got is reused, so only the last one
        // remains.
        for (size_t i = 0; i < values.size(); i++)
            Buffer_ReadComValue(&buf, &got);
        benchmark::DoNotOptimize(got);
    }
    // One item is one value both written and read, 16 to an iteration.
    state.SetItemsProcessed((int64_t)(state.iterations() * values.size()));
    Buffer_Free(&buf);
}

} // namespace

BENCHMARK(WriteAndRead)->Name("Buffer_ComValue_WriteRead");

BENCHMARK_MAIN();
