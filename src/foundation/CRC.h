#pragma once
#include <cstddef>
#include <cstdint>

// Reflected CRC-16 over the polynomial 0x1021. The result is init AND NOT
// the final register: with init 0xFFFF that is plain CRC-16/X-25 (the link
// frame's check); the block store and the key files pass other inits and
// rely on only the bits set in init surviving, so init 0 always gives 0.
uint16_t crc16(uint16_t init, const void* bytes, size_t n);

// Non-reflected CRC-16 over 0x1021 without a table and without a final
// step: init 0xFFFF is CRC-16/CCITT-FALSE, init 0 is XMODEM.
uint16_t crc16_no_table(uint16_t init, const void* bytes, size_t n);

// CRC-32 of IEEE 802.3. Pass 0 to start and the previous result to continue
// a running CRC over further pieces.
uint32_t crc32(uint32_t init, const void* bytes, size_t n);
