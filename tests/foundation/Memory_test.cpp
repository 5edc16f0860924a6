/*
 * Checks the saturating double-to-integer conversions, the big-endian writers and their parsers,
 * the little-endian parsers, and the byte copy, fill and search routines. Round trips go through
 * CheckBigEndian, which receives a writer and a parser as arguments, so a table row supplies just
 * a value and its expected bytes. Writers and parsers return how many bytes they handled, and that
 * count is checked along with the content. The remaining tests call the routines directly on small
 * local arrays.
 */
#include "foundation/Memory.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

TEST(MemorySaturate, DoubleToInteger)
{
    // Fractions are cut toward zero, so -3.99 gives -3 and not -4, and NaN gives 0. The row 9.3e18
    // lies just above INT64_MAX (about 9.22e18): C++ leaves the cast of such a double undefined,
    // so the limit has to be applied before converting.
    struct Case {
        double value;
        int64_t min, max, expected;
    } cases[] = {
        {std::nan(""), -10, 10, 0},
        {3.99, -10, 10, 3},
        {-3.99, -10, 10, -3},
        {1e300, -10, 10, 10},
        {-1e300, -10, 10, -10},
        {std::numeric_limits<double>::infinity(), INT64_MIN, INT64_MAX, INT64_MAX},
        {-std::numeric_limits<double>::infinity(), INT64_MIN, INT64_MAX, INT64_MIN},
        {9.3e18, INT64_MIN, INT64_MAX, INT64_MAX},
        {255.5, 0, 255, 255},
        {-0.5, 0, 255, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Memory_DoubleToInt64(c.value, c.min, c.max), c.expected) << c.value;
    // The unsigned form takes no minimum; its floor is 0, which is why -5.0 becomes 0 instead of
    // wrapping to a huge number.
    EXPECT_EQ(Memory_DoubleToUInt64(std::nan(""), UINT64_MAX), 0u);
    EXPECT_EQ(Memory_DoubleToUInt64(-5.0, UINT64_MAX), 0u);
    EXPECT_EQ(Memory_DoubleToUInt64(2e19, UINT64_MAX), UINT64_MAX);
    // Cut to an integer this is 4294967296, one more than UINT32_MAX. Keeping the low 32 bits
    // would give 0; saturating gives the maximum.
    EXPECT_EQ(Memory_DoubleToUInt64(4294967296.7, UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(Memory_DoubleToUInt64(12.9, UINT32_MAX), 12u);
}

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes at an odd offset between guard bytes, so a writer that is off by a
// byte, relies on alignment or touches a neighbour shows up.
template <typename T, typename Writer, typename Parser>
void CheckBigEndian(const char* name, Writer write, Parser parse, T value, const Bytes& bytes)
{
    // The widest values take ten of these bytes: a guard, eight bytes of data and a second guard.
    uint8_t area[16];
    memset(area, 0xEE, sizeof area);
    EXPECT_EQ(write(&value, area + 1), (int)bytes.size()) << name;
    EXPECT_EQ(Bytes(area + 1, area + 1 + bytes.size()), bytes) << name;
    EXPECT_EQ(area[0], 0xEE) << name;
    EXPECT_EQ(area[1 + bytes.size()], 0xEE) << name;

    T back{};
    EXPECT_EQ(parse(area + 1, &back), (int)bytes.size()) << name;
    if constexpr (std::is_floating_point_v<T>) {
        // NaN never equals itself, so the final comparison would fail even for a correct round
        // trip. The bytes were already compared above; here it is enough that a NaN comes back.
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(back)) << name;
            return;
        }
        // -0.0 == 0.0 is true, so the equality check below cannot notice a lost sign.
        EXPECT_EQ(std::signbit(back), std::signbit(value)) << name;
    }
    EXPECT_EQ(back, value) << name;
}

} // namespace

TEST(MemoryByteOrder, IntegersBigEndian)
{
    // T is spelled out because the literal would otherwise make it int; the table rows below carry
    // typed fields, from which T is deduced.
    CheckBigEndian<uint8_t>("u8", Memory_UInt8ToBuffer, Memory_ParseUInt8, 0xA5, {0xA5});
    CheckBigEndian<int8_t>("i8", Memory_Int8ToBuffer, Memory_ParseInt8, -2, {0xFE});
    CheckBigEndian<int8_t>("i8 min", Memory_Int8ToBuffer, Memory_ParseInt8, INT8_MIN, {0x80});

    struct U16 { uint16_t v; Bytes b; } u16[] = {{0x1234, {0x12, 0x34}}, {0xFF00, {0xFF, 0x00}}, {0, {0, 0}}};
    for (const U16& c : u16)
        CheckBigEndian("u16", Memory_UInt16ToBuffer, Memory_ParseUInt16, c.v, c.b);
    // 300 is 1 * 256 + 44, hence the bytes 0x01 and 0x2C.
    struct I16 { int16_t v; Bytes b; } i16[] = {{-2, {0xFF, 0xFE}}, {INT16_MIN, {0x80, 0x00}}, {300, {0x01, 0x2C}}};
    for (const I16& c : i16)
        CheckBigEndian("i16", Memory_Int16ToBuffer, Memory_ParseInt16, c.v, c.b);

    struct U32 { uint32_t v; Bytes b; } u32[] = {
        {0x12345678, {0x12, 0x34, 0x56, 0x78}}, {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}, {1, {0, 0, 0, 1}}};
    for (const U32& c : u32)
        CheckBigEndian("u32", Memory_UInt32ToBuffer, Memory_ParseUInt32, c.v, c.b);
    struct I32 { int32_t v; Bytes b; } i32[] = {
        {-2, {0xFF, 0xFF, 0xFF, 0xFE}}, {INT32_MIN, {0x80, 0, 0, 0}}, {INT32_MAX, {0x7F, 0xFF, 0xFF, 0xFF}}};
    for (const I32& c : i32)
        CheckBigEndian("i32", Memory_Int32ToBuffer, Memory_ParseInt32, c.v, c.b);

    // 4294967296 is 2 to the power 32, the first bit above the low word. It must land in the
    // fourth byte, and would vanish if the value passed through 32 bits.
    struct U64 { uint64_t v; Bytes b; } u64[] = {
        {4294967296ull, {0, 0, 0, 1, 0, 0, 0, 0}},
        {0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
    for (const U64& c : u64)
        CheckBigEndian("u64", Memory_UInt64ToBuffer, Memory_ParseUInt64, c.v, c.b);
    struct I64 { int64_t v; Bytes b; } i64[] = {
        {-2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {INT64_MIN, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {-4294967296ll, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}}};
    for (const I64& c : i64)
        CheckBigEndian("i64", Memory_Int64ToBuffer, Memory_ParseInt64, c.v, c.b);
}

TEST(MemoryByteOrder, FloatsByBitPattern)
{
    // The bytes are the IEEE 754 pattern, sign first. For example -2.5 is -1.25 * 2: sign 1,
    // exponent 127 + 1 = 128 and fraction 0.25 give C0 20 00 00.
    struct F { float v; Bytes b; } floats[] = {
        {1.0f, {0x3F, 0x80, 0x00, 0x00}},
        {-2.5f, {0xC0, 0x20, 0x00, 0x00}},
        {-0.0f, {0x80, 0x00, 0x00, 0x00}},
        {21.5f, {0x41, 0xAC, 0x00, 0x00}},
        {std::numeric_limits<float>::denorm_min(), {0x00, 0x00, 0x00, 0x01}},
        {std::numeric_limits<float>::infinity(), {0x7F, 0x80, 0x00, 0x00}},
        {std::numeric_limits<float>::quiet_NaN(), {0x7F, 0xC0, 0x00, 0x00}},
    };
    for (const F& c : floats) {
        CheckBigEndian("float", Memory_Float32ToBuffer, Memory_ParseFloat32, c.v, c.b);
        // This parser gets the same most-significant-first bytes as the one above and must return
        // the same value, whatever its name suggests. Switching it to little-endian order would
        // fail here.
        CheckBigEndian("float LE name", Memory_Float32ToBuffer, Memory_ParseRealFloat32LE, c.v, c.b);
    }
    struct D { double v; Bytes b; } doubles[] = {
        {1.0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {0.1, {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
        {-0.0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {-1e300, {0xFE, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}},
        {std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0, 0, 0, 0, 1}},
        {std::numeric_limits<double>::quiet_NaN(), {0x7F, 0xF8, 0, 0, 0, 0, 0, 0}},
    };
    for (const D& c : doubles)
        CheckBigEndian("double", Memory_Double64ToBuffer, Memory_ParseDouble64, c.v, c.b);
}

TEST(MemoryByteOrder, LittleEndianReadsAndTheThreeByteWriter)
{
    // The reads overlap on this one array: offset 0 starts with 0x1234, while offset 4 holds -2 as
    // either a 16-bit or a 32-bit value.
    const uint8_t le[] = {0x34, 0x12, 0x78, 0x56, 0xFE, 0xFF, 0xFF, 0xFF, 0xEE};
    uint16_t u16;
    int16_t i16;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    EXPECT_EQ(Memory_ParseUInt16LE(le, &u16), 2);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(Memory_ParseInt16LE(le + 4, &i16), 2);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(Memory_ParseUInt32LE(le, &u32), 4);
    EXPECT_EQ(u32, 0x56781234u);
    EXPECT_EQ(Memory_ParseInt32LE(le + 4, &i32), 4);
    EXPECT_EQ(i32, -2);
    EXPECT_EQ(Memory_ParseUInt64LE(le, &u64), 8);
    // The later four bytes, FE FF FF FF, form the high word 0xFFFFFFFE, and the first four the low
    // word 0x56781234.
    EXPECT_EQ(u64, 0xFFFFFFFE56781234ull);
    EXPECT_EQ(Memory_ParseInt64LE(le, &i64), 8);
    EXPECT_EQ(i64, (int64_t)0xFFFFFFFE56781234ull);

    uint8_t out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t v = 0x12345678;
    // The writer takes a 32-bit value, drops its top byte 0x12 and stores the other three with the
    // most significant first.
    EXPECT_EQ(Memory_UInt24ToBuffer(&v, out + 1), 3);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{0xEE, 0x34, 0x56, 0x78, 0xEE}));
}

TEST(MemoryBytes, CopySetAndFind)
{
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t b[8] = {};
    EXPECT_EQ(Memory_Copy(b, a, 3), 3u);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    // The arguments are target, target offset, source, source offset and count: a[6] and a[7] go
    // to b[5] and b[6], and b[7] stays 0.
    EXPECT_EQ(Memory_CopyS(b, 5, a, 6, 2), 2u);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{1, 2, 3, 0, 0, 7, 8, 0}));
    EXPECT_EQ(Memory_Set(b, 0xAB, 2), 2u);
    EXPECT_EQ(Memory_SetZero(b + 5, 3), 3u);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{0xAB, 0xAB, 3, 0, 0, 0, 0, 0}));
    // A null source is accepted when the count is 0.
    EXPECT_EQ(Memory_Copy(b, NULL, 0), 0u);

    EXPECT_EQ(Memory_Find(a, 1, 8), 0);
    EXPECT_EQ(Memory_Find(a, 8, 8), 7);
    // The length bounds the search: 8 sits at index 7, just outside the first seven bytes, so it
    // is not found.
    EXPECT_EQ(Memory_Find(a, 8, 7), -1);
    EXPECT_EQ(Memory_Find(a, 9, 8), -1);
    EXPECT_EQ(Memory_Find(a, 1, 0), -1);
}
