/*
 * Checks reading and setting single bits in 32-, 8- and 16-bit values, the printed bit order and
 * the host byte order test. Tables of before and after values show how bit numbers beyond the
 * width behave, which differs between the functions.
 */
#include "foundation/BitHelper.h"
#include "foundation/Memory.h"

#include "support/CaptureStdout.h"

#include <gtest/gtest.h>
#include <sstream>
#include <vector>

// A number of 32 or more wraps around: 63 modulo 32 is 31, the top bit.
TEST(BitHelper, GetBitTakesTheNumberModulo32)
{
    struct Case { uint32_t value, n; int bit; } cases[] = {
        {0x80000000u, 31, 1}, {0x80000000u, 63, 1}, {0x80000000u, 0, 0},
        {1, 0, 1}, {1, 32, 1}, {1, 1, 0}, {0x00010000u, 16, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BitHelper_GetBit(c.value, c.n), c.bit) << c.value << " bit " << c.n;
}

// Values other than 1, even 2 or -1, clear the bit: 0xFF without bit 3 is 0xF7. Bit numbers from 8
// up leave the byte alone.
TEST(BitHelper, SetBitOnlyOneSets)
{
    struct Case { uint8_t before; uint32_t n; int on; uint8_t after; } cases[] = {
        {0x00, 3, 1, 0x08}, {0xFF, 3, 2, 0xF7}, {0xFF, 3, 0, 0xF7}, {0x00, 3, -1, 0x00},
        {0x00, 7, 1, 0x80}, {0x00, 8, 1, 0x00}, {0xFF, 200, 0, 0xFF},
    };
    for (const Case& c : cases) {
        uint8_t byte = c.before;
        BitHelper_SetBit(&byte, c.n, c.on);
        EXPECT_EQ(byte, c.after) << (int)c.before << " bit " << c.n << " on " << c.on;
    }
}

TEST(BitHelper, SixteenBitWordsAsBigEndianBytes)
{
    struct Case { uint16_t before; uint32_t n; int on; std::vector<uint8_t> bytes; } cases[] = {
        {0x0000, 9, 1, {0x02, 0x00}}, {0xFFFF, 9, 0, {0xFD, 0xFF}}, {0x0000, 0, 1, {0x00, 0x01}},
        {0x0000, 15, 1, {0x80, 0x00}}, {0x0000, 16, 1, {0x00, 0x00}}, {0xFFFF, 3, 7, {0xFF, 0xF7}},
    };
    for (const Case& c : cases) {
        uint16_t word = c.before;
        BitHelper_SetBit16(&word, c.n, c.on);
        uint8_t out[2];
        // Going through big-endian bytes keeps the expected values the same on any host: bit 9 is
        // 0x0200, stored as 02 00.
        Memory_UInt16ToBuffer(&word, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 2), c.bytes) << "bit " << c.n;
        // Bit 16 was never stored, so reading it back gives 0 even where the row asked for 1.
        if (c.n < 16) {
            EXPECT_EQ(BitHelper_GetBit16(word, c.n), c.on == 1 ? 1 : 0);
        }
    }
    EXPECT_EQ(BitHelper_GetBit16(0xFFFF, 16), 0);
    EXPECT_EQ(BitHelper_GetBit16(0xFFFF, 31), 0);
}

TEST(BitHelper, PrintsLeastSignificantBitFirstOneLinePerBit)
{
    const uint8_t bytes[] = {0x01, 0xC0};
    CaptureStdout capture;
    BitHelper_printfBits(bytes, 2);
    std::istringstream lines(capture.Stop());
    std::string bits, line;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line.back(), '\r');
        // getline removes the '\n' but leaves the '\r', so the digit is second from the end.
        bits += line[line.size() - 2];
        count++;
    }
    EXPECT_EQ(count, 16);
    // 0x01 prints as 10000000 and 0xC0 as 00000011.
    EXPECT_EQ(bits, "1000000000000011");
}

TEST(BitHelper, HostOrder)
{
    EXPECT_EQ(isLittleEndian(), __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 0);
}
