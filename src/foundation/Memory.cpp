/*
 * Moves integers and floats between typed variables and raw bytes, and adds thin block operations
 * and clamped conversions from double. The multi-byte readers go through two loaders that build a
 * 64-bit value from n bytes, the multi-byte writers through one big-endian store; the public
 * functions choose the width, cast the value and return the cursor step. No state is kept between
 * calls, so their order is free.
 */
#include "foundation/Memory.h"

#include <cmath>
#include <cstring>

// Byte by byte with shifts: the result does not depend on the host's order
// or on the alignment of the bytes.
static inline uint64_t Memory_LoadBE(const void* source, int n)
{
    const uint8_t* p = (const uint8_t*)source;
    uint64_t v = 0;
    // Each step moves the earlier bytes up by eight bits: 12 34 gives 0x12, then 0x1234. With n at
    // most 8 no byte is shifted out.
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

static inline uint64_t Memory_LoadLE(const void* source, int n)
{
    const uint8_t* p = (const uint8_t*)source;
    uint64_t v = 0;
    // Starts at the last byte, the most significant one in this order: 34 12 gives 0x12, then
    // 0x1234.
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

static inline void Memory_StoreBE(uint64_t v, void* destination, int n)
{
    uint8_t* p = (uint8_t*)destination;
    // Fills from the last byte backwards with the low eight bits: 0x1234 with n = 2 puts 34 in
    // p[1], then 12 in p[0]. Bits beyond n bytes are dropped.
    for (int i = n - 1; i >= 0; i--) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

int Memory_ParseUInt8(const void* source, uint8_t* out)
{
    *out = *(const uint8_t*)source;
    return 1;
}

// The byte is read unsigned and then reinterpreted, so 0xFF yields -1.
int Memory_ParseInt8(const void* source, int8_t* out)
{
    *out = (int8_t)*(const uint8_t*)source;
    return 1;
}

int Memory_ParseUInt16(const void* source, uint16_t* out)
{
    *out = (uint16_t)Memory_LoadBE(source, 2);
    return 2;
}

// Narrowing to 16 bits first puts the sign bit in place for the signed cast: FF FE gives 0xFFFE,
// hence -2.
int Memory_ParseInt16(const void* source, int16_t* out)
{
    *out = (int16_t)(uint16_t)Memory_LoadBE(source, 2);
    return 2;
}

int Memory_ParseUInt32(const void* source, uint32_t* out)
{
    *out = (uint32_t)Memory_LoadBE(source, 4);
    return 4;
}

int Memory_ParseInt32(const void* source, int32_t* out)
{
    *out = (int32_t)(uint32_t)Memory_LoadBE(source, 4);
    return 4;
}

int Memory_ParseUInt64(const void* source, uint64_t* out)
{
    *out = Memory_LoadBE(source, 8);
    return 8;
}

int Memory_ParseInt64(const void* source, int64_t* out)
{
    *out = (int64_t)Memory_LoadBE(source, 8);
    return 8;
}

int Memory_ParseUInt16LE(const void* source, uint16_t* out)
{
    *out = (uint16_t)Memory_LoadLE(source, 2);
    return 2;
}

// Same sign handling as the big-endian reader, but here the bytes FE FF give -2.
int Memory_ParseInt16LE(const void* source, int16_t* out)
{
    *out = (int16_t)(uint16_t)Memory_LoadLE(source, 2);
    return 2;
}

int Memory_ParseUInt32LE(const void* source, uint32_t* out)
{
    *out = (uint32_t)Memory_LoadLE(source, 4);
    return 4;
}

int Memory_ParseInt32LE(const void* source, int32_t* out)
{
    *out = (int32_t)(uint32_t)Memory_LoadLE(source, 4);
    return 4;
}

int Memory_ParseUInt64LE(const void* source, uint64_t* out)
{
    *out = Memory_LoadLE(source, 8);
    return 8;
}

int Memory_ParseInt64LE(const void* source, int64_t* out)
{
    *out = (int64_t)Memory_LoadLE(source, 8);
    return 8;
}

int Memory_ParseFloat32(const void* source, float* out)
{
    uint32_t bits = (uint32_t)Memory_LoadBE(source, 4);
    // Copies the bit pattern instead of converting the number: 3F 80 00 00 becomes 1.0f, where
    // assigning bits would give 1065353216.
    memcpy(out, &bits, 4);
    return 4;
}

int Memory_ParseRealFloat32LE(const void* source, float* out)
{
    return Memory_ParseFloat32(source, out);
}

int Memory_ParseDouble64(const void* source, double* out)
{
    uint64_t bits = Memory_LoadBE(source, 8);
    // Bits again, not a numeric conversion: 3F F0 followed by six zero bytes gives 1.0.
    memcpy(out, &bits, 8);
    return 8;
}

int Memory_UInt8ToBuffer(const uint8_t* value, void* destination)
{
    *(uint8_t*)destination = *value;
    return 1;
}

int Memory_Int8ToBuffer(const int8_t* value, void* destination)
{
    *(uint8_t*)destination = (uint8_t)*value;
    return 1;
}

int Memory_UInt16ToBuffer(const uint16_t* value, void* destination)
{
    Memory_StoreBE(*value, destination, 2);
    return 2;
}

int Memory_Int16ToBuffer(const int16_t* value, void* destination)
{
    // The cast keeps the two's complement pattern, so -2 is written as FF FE.
    Memory_StoreBE((uint16_t)*value, destination, 2);
    return 2;
}

int Memory_UInt24ToBuffer(const uint32_t* value, void* destination)
{
    // The top byte is lost: 0x01ABCDEF is written as AB CD EF.
    Memory_StoreBE(*value & 0xFFFFFFu, destination, 3);
    return 3;
}

int Memory_UInt32ToBuffer(const uint32_t* value, void* destination)
{
    Memory_StoreBE(*value, destination, 4);
    return 4;
}

int Memory_Int32ToBuffer(const int32_t* value, void* destination)
{
    Memory_StoreBE((uint32_t)*value, destination, 4);
    return 4;
}

int Memory_UInt64ToBuffer(const uint64_t* value, void* destination)
{
    Memory_StoreBE(*value, destination, 8);
    return 8;
}

int Memory_Int64ToBuffer(const int64_t* value, void* destination)
{
    Memory_StoreBE((uint64_t)*value, destination, 8);
    return 8;
}

int Memory_Float32ToBuffer(const float* value, void* destination)
{
    // The memcpy below takes exactly four bytes, so a float of another size has to stop the build.
    static_assert(sizeof(float) == 4, "IEEE 754 single precision expected");
    uint32_t bits;
    memcpy(&bits, value, 4);
    Memory_StoreBE(bits, destination, 4);
    return 4;
}

int Memory_Double64ToBuffer(const double* value, void* destination)
{
    static_assert(sizeof(double) == 8, "IEEE 754 double precision expected");
    uint64_t bits;
    memcpy(&bits, value, 8);
    Memory_StoreBE(bits, destination, 8);
    return 8;
}

size_t Memory_Copy(void* destination, const void* source, size_t n)
{
    // memcpy requires valid pointers even for zero bytes; this test lets an empty copy come with
    // NULL.
    if (n > 0)
        memcpy(destination, source, n);
    return n;
}

size_t Memory_CopyS(void* destination, size_t destinationOffset, const void* source,
                    size_t sourceOffset, size_t n)
{
    // Both offsets count bytes, and they are applied only when there is something to copy.
    if (n > 0)
        memcpy((uint8_t*)destination + destinationOffset, (const uint8_t*)source + sourceOffset, n);
    return n;
}

size_t Memory_Set(void* pointer, uint8_t fill, size_t n)
{
    if (n > 0)
        memset(pointer, fill, n);
    return n;
}

size_t Memory_SetZero(void* pointer, size_t n)
{
    return Memory_Set(pointer, 0, n);
}

int64_t Memory_Find(const void* bytes, uint8_t value, size_t n)
{
    if (n == 0)
        return -1;
    const uint8_t* p = (const uint8_t*)bytes;
    const void* hit = memchr(p, value, n);
    return hit == NULL ? -1 : (int64_t)((const uint8_t*)hit - p);
}

int64_t Memory_DoubleToInt64(double value, int64_t min, int64_t max)
{
    // NaN fails every comparison, so it would slip past both range tests below and reach the cast,
    // which is undefined for it.
    if (std::isnan(value))
        return 0;
    // Compare in double before converting: (double)INT64_MAX rounds up to
    // 2^63, so ">=" is the test that keeps the cast in range.
    if (value <= (double)min)
        return min;
    if (value >= (double)max)
        return max;
    // The cast drops the fraction toward zero: -2.7 becomes -2.
    int64_t truncated = (int64_t)value;
    if (truncated < min)
        return min;
    if (truncated > max)
        return max;
    return truncated;
}

uint64_t Memory_DoubleToUInt64(double value, uint64_t max)
{
    if (std::isnan(value) || value <= 0.0)
        return 0;
    // With max at UINT64_MAX, (double)max is 2^64, so ">=" also catches the values the cast could
    // not hold.
    if (value >= (double)max)
        return max;
    uint64_t truncated = (uint64_t)value;
    return truncated > max ? max : truncated;
}
