/*
 * Computes CRC-16 and CRC-32 checksums byte by byte. The two reflected forms look up 256-entry
 * tables built at compile time, while crc16_no_table works out its step with shifts. No state is
 * kept between calls.
 */
#include "foundation/CRC.h"

#include <array>

namespace {

template <typename T>
constexpr std::array<T, 256> ReflectedTable(T poly)
{
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        T reg = (T)i;
        for (int bit = 0; bit < 8; bit++)
            reg = (reg & 1) ? (T)((reg >> 1) ^ poly) : (T)(reg >> 1);
        table[i] = reg;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = ReflectedTable<uint16_t>(0x8408);
constexpr std::array<uint32_t, 256> kCrc32Table = ReflectedTable<uint32_t>(0xEDB88320u);

static_assert(kCrc16Table[1] == 0x1189 && kCrc16Table[255] == 0x0F78);
static_assert(kCrc32Table[1] == 0x77073096u && kCrc32Table[255] == 0x2D02EF8Du);

} // namespace

uint16_t crc16(uint16_t init, const void* bytes, size_t n)
{
    const uint8_t* p = (const uint8_t*)bytes;
    uint16_t reg = init;
    for (size_t i = 0; i < n; i++)
        reg = (uint16_t)((reg >> 8) ^ kCrc16Table[(reg ^ p[i]) & 0xFF]);
    return (uint16_t)(init & ~reg);
}

uint16_t crc16_no_table(uint16_t init, const void* bytes, size_t n)
{
    const uint8_t* p = (const uint8_t*)bytes;
    uint32_t reg = init;
    for (size_t i = 0; i < n; i++) {
        uint32_t x = ((reg >> 8) ^ p[i]) & 0xFF;
        // Together with the next line this works out the entry a 0x1021 table would hold for x: x
        // = 1 gives 0x1000 ^ 0x20 ^ 1 = 0x1021.
        x ^= x >> 4;
        reg = ((reg << 8) ^ (x << 12) ^ (x << 5) ^ x) & 0xFFFF;
    }
    return (uint16_t)reg;
}

uint32_t crc32(uint32_t init, const void* bytes, size_t n)
{
    const uint8_t* p = (const uint8_t*)bytes;
    // Undoes the final inversion of an earlier result, which is what lets a running CRC continue
    // over the next piece.
    uint32_t reg = ~init;
    for (size_t i = 0; i < n; i++)
        reg = (reg >> 8) ^ kCrc32Table[(reg ^ p[i]) & 0xFF];
    return ~reg;
}
