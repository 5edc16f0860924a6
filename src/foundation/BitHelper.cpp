/*
 * Reads, changes and logs single bits with shifts and masks, and finds the host's byte order by
 * looking at how an integer lies in memory.
 */
#include "foundation/BitHelper.h"

#include "foundation/wrintf.h"

#include <cstring>

int BitHelper_GetBit(uint32_t value, uint32_t n)
{
    // The modulo keeps the shift count below 32, since a shift by 32 or more is undefined; n of 33
    // reads bit 1.
    return (int)((value >> (n % 32)) & 1u);
}

void BitHelper_SetBit(uint8_t* byte, uint32_t n, int on)
{
    if (n >= 8)
        return;
    if (on == 1)
        *byte = (uint8_t)(*byte | (1u << n));
    else
        *byte = (uint8_t)(*byte & ~(1u << n));
}

int BitHelper_GetBit16(uint16_t value, uint32_t n)
{
    if (n >= 16)
        return 0;
    return (int)((value >> n) & 1u);
}

void BitHelper_SetBit16(uint16_t* word, uint32_t n, int on)
{
    if (n >= 16)
        return;
    if (on == 1)
        *word = (uint16_t)(*word | (1u << n));
    else
        *word = (uint16_t)(*word & ~(1u << n));
}

void BitHelper_printfBits(const void* bytes, size_t n)
{
    const uint8_t* p = (const uint8_t*)bytes;
    for (size_t i = 0; i < n; i++)
        for (uint32_t bit = 0; bit < 8; bit++)
            wrintf("%s", ((p[i] >> bit) & 1u) ? "1" : "0");
}

int isLittleEndian()
{
    uint16_t probe = 1;
    uint8_t first;
    // The byte at the lowest address holds the 1 only when the low byte comes first.
    memcpy(&first, &probe, 1);
    return first == 1 ? 1 : 0;
}
