/*
 * Pins crc16, crc16_no_table and crc32 to known results, then checks two properties over varying
 * lengths: a zero init makes crc16 return 0, and crc32 can resume from its own earlier result. The
 * two 16-bit functions take the same arguments but compute different checksums, so a case holds
 * one expected value for each.
 */
#include "foundation/CRC.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {
const char kCheck[] = "123456789";
}

TEST(CRC, KnownVectors)
{
    struct Case {
        const char* text;
        uint16_t init;
        uint16_t crc16, noTable;
    } cases[] = {
        {kCheck, 0xFFFF, 0x906E, 0x29B1}, // CRC-16/X-25; CRC-16/CCITT-FALSE
        {kCheck, 0x0000, 0x0000, 0x31C3}, // crc16 keeps no bit of a 0 init; XMODEM
        {"abc", 0xFFFF, 0x9E25, 0x514A},
        // Other inits keep only their own bits of the complemented register.
        {kCheck, 0x00FF, 0x0047, 0xA58C},
        {kCheck, 0x1234, 0x1020, 0xEDEB},
        {"", 0xFFFF, 0x0000, 0xFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc16(c.init, c.text, strlen(c.text)), c.crc16) << c.text << " init " << c.init;
        EXPECT_EQ(crc16_no_table(c.init, c.text, strlen(c.text)), c.noTable) << c.text << " init " << c.init;
    }
    EXPECT_EQ(crc32(0, kCheck, 9), 0xCBF43926u);
    EXPECT_EQ(crc32(0, "", 0), 0u);
}

TEST(CRC, Crc16WithZeroInitIsAlwaysZero)
{
    uint8_t bytes[256];
    for (int i = 0; i < 256; i++)
        bytes[i] = (uint8_t)(255 - i);
    for (size_t n = 0; n <= sizeof bytes; n += 17)
        EXPECT_EQ(crc16(0, bytes, n), 0) << n;
}

TEST(CRC, Crc32ContinuesFromThePreviousResult)
{
    // Cuts 0 and 9 leave one piece empty, so an empty piece must hand the running value through
    // unchanged.
    for (size_t cut = 0; cut <= 9; cut++) {
        uint32_t first = crc32(0, kCheck, cut);
        EXPECT_EQ(crc32(first, kCheck + cut, 9 - cut), 0xCBF43926u) << cut;
    }
}
