#pragma once
#include <cstddef>
#include <cstdint>

// Single bits of bytes, 16-bit words and 32-bit values; bit 0 is the least
// significant.

// Bit n modulo 32 of value: 0 or 1.
int BitHelper_GetBit(uint32_t value, uint32_t n);
// Sets bit n of the byte when on is 1 and clears it for any other on; n of 8
// or more changes nothing.
void BitHelper_SetBit(uint8_t* byte, uint32_t n, int on);
// Bit n of value: 0 or 1; 0 for n of 16 or more.
int BitHelper_GetBit16(uint16_t value, uint32_t n);
// Sets (on is 1) or clears bit n of the word; n of 16 or more changes nothing.
void BitHelper_SetBit16(uint16_t* word, uint32_t n, int on);
// Logs the bits of n bytes, least significant bit of each byte first, one
// log line "1" or "0" per bit.
void BitHelper_printfBits(const void* bytes, size_t n);

// 1 when the host stores integers least significant byte first, else 0.
int isLittleEndian();
