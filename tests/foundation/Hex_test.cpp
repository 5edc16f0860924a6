/*
 * Checks the conversion between bytes and hex text in both directions, and the printing of bytes
 * to standard output. The parsing tests run tables of inputs, where -1 stands for malformed text
 * and other results are the number of bytes stored. The printing tests collect the output through
 * CaptureStdout and compare the text, or its length and ending where long input is cut. Text made
 * by hex_toString lives in the shared g_StringBuffer, so a result holds only until that buffer is
 * written again.
 */
#include "foundation/Hex.h"

#include "foundation/StringBuffer.h"
#include "support/CaptureStdout.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(Hex, ToString)
{
    const uint8_t bytes[] = {0x00, 0x0a, 0x1b, 0xff};
    EXPECT_STREQ(hex_toString(bytes, sizeof bytes), "000a1bff");
    // Compares pointers, not text: the result is the shared buffer itself, so a caller must not
    // free it.
    EXPECT_EQ(hex_toString(bytes, sizeof bytes), g_StringBuffer);
    EXPECT_STREQ(hex_toString(bytes, 0), "");

    std::vector<uint8_t> big(2048, 0xab);
    // 2047 bytes become 4094 digits. One byte more is refused with a null pointer instead of being
    // cut short, so callers with long input have to test the result.
    const char* text = hex_toString(big.data(), 2047);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), 4094u);
    EXPECT_EQ(hex_toString(big.data(), 2048), nullptr);
}

TEST(Hex, ParseString)
{
    struct Case {
        const char* text;
        size_t max;
        int result;
        std::vector<uint8_t> bytes;
        size_t consumed;
    } cases[] = {
        {"0a:1B:ff", 3, 3, {0x0a, 0x1b, 0xff}, 8},
        {"0a1Bff", 8, 3, {0x0a, 0x1b, 0xff}, 6},
        {"0a:1B:ff", 2, 2, {0x0a, 0x1b}, 5}, // stops when max bytes are stored
        {"0a1Bf", 8, 2, {0x0a, 0x1b}, 4},    // a single character left
        {"0a:", 8, 1, {0x0a}, 2},
        {"::0a", 8, 1, {0x0a}, 4},
        {"", 8, 0, {}, 0},
        {"0a", 0, 0, {}, 0},
        {"0a:1g", 8, -1, {}, 99}, // consumed untouched
        {"g0", 8, -1, {}, 99},
        {"0a-1b", 8, -1, {}, 99}, // '-' is skipped only by hex_parse_ex
    };
    for (const Case& c : cases) {
        uint8_t out[8] = {0};
        // 99 is no count that these inputs can yield, so finding it afterwards shows that a failed
        // parse left the caller's variable alone.
        size_t consumed = 99;
        ASSERT_EQ(hex_parse_string(c.text, out, c.max, &consumed), c.result) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
        // For -1 the end of the range would lie before its start, and for 0 there is nothing to
        // compare.
        if (c.result > 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.result), c.bytes) << c.text;
        }
    }
    uint8_t out[4];
    EXPECT_EQ(hex_parse_string("abcd", out, 4, nullptr), 2);
}

TEST(Hex, ParseWithLengthAndDashes)
{
    struct Case {
        const char* text;
        size_t length;
        bool ex;
        int result;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0a1b2c", 6, false, 3, {0x0a, 0x1b, 0x2c}},
        {"0a1b2c", 5, false, 2, {0x0a, 0x1b}}, // odd length rounds down
        {"0a1b2c", 4, false, 2, {0x0a, 0x1b}},
        {"0a1b2c", 0, false, 3, {0x0a, 0x1b, 0x2c}}, // 0 and 1: up to the NUL
        {"0a1b2c", 1, false, 3, {0x0a, 0x1b, 0x2c}},
        {"0a:1b:2c", 8, false, 3, {0x0a, 0x1b, 0x2c}},
        {"0a:1b:2c", 4, false, 1, {0x0a}}, // never a pair that ends past the length
        {"0a-1b", 5, false, -1, {}},
        {"0a-1b", 5, true, 2, {0x0a, 0x1b}},
        {"12345678-9abc-DEF0-1234-56789abcdef0", 36, true, 16,
         {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}},
        {"0a:1b-2c", 8, true, 3, {0x0a, 0x1b, 0x2c}},
    };
    for (const Case& c : cases) {
        uint8_t out[16] = {0};
        int got = c.ex ? hex_parse_ex(c.text, c.length, out, sizeof out) : hex_parse(c.text, c.length, out, sizeof out);
        ASSERT_EQ(got, c.result) << c.text << " length " << c.length;
        if (got > 0) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + got), c.bytes) << c.text;
        }
    }
    // Stops at the length even when the memory after it is not a NUL.
    const char unterminated[4] = {'0', 'a', '1', 'b'};
    // Length 3 rounds down to one pair, so '1' is not parsed although a valid digit follows it.
    uint8_t out[4];
    EXPECT_EQ(hex_parse(unterminated, 3, out, sizeof out), 1);
}

TEST(Hex, Printing)
{
    const uint8_t bytes[] = {0x0a, 0x1b, 0xff};
    {
        CaptureStdout capture;
        hex_printf(bytes, sizeof bytes);
        hex_printf_ex(bytes, sizeof bytes);
        EXPECT_EQ(capture.Stop(), "0a:1b:ff0a1bff");
    }
    {
        // The name is data, never a format.
        CaptureStdout capture;
        hex_printf2("key%s%n", bytes, sizeof bytes);
        std::string out = capture.Stop();
        std::string line = ": key%s%n(3): 0a:1b:ff\r\n";
        // Text printed before the name is not compared. The size check comes first because a
        // shorter output would wrap the offset below and make substr throw.
        ASSERT_GE(out.size(), line.size());
        EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
    }
}

TEST(Hex, PrintingCutsLongInput)
{
    std::vector<uint8_t> big(3000, 0x5a);
    struct Case {
        void (*print)(const void*, size_t);
        size_t pairs;   // pairs before "..."
        // hex_printf takes three characters per pair, less the colon after the last one, plus the
        // dots: 1364 * 3 - 1 + 3 = 4094. hex_printf_ex has no colons: 509 * 2 + 3 = 1021.
        size_t length;  // characters printed
    } cases[] = {
        {hex_printf, 1364, 1364 * 3 - 1 + 3},
        {hex_printf_ex, 509, 509 * 2 + 3},
    };
    for (const Case& c : cases) {
        CaptureStdout capture;
        c.print(big.data(), big.size());
        std::string out = capture.Stop();
        EXPECT_EQ(out.size(), c.length);
        EXPECT_EQ(out.substr(out.size() - 5), "5a...");
    }
    // Nothing is cut when the last pair ends the input.
    {
        CaptureStdout capture;
        hex_printf(big.data(), 1364);
        EXPECT_EQ(capture.Stop().size(), 1364u * 3 - 1);
    }
    {
        CaptureStdout capture;
        hex_printf2("big", big.data(), big.size());
        std::string out = capture.Stop();
        std::string tail = "big(3000): ";
        size_t at = out.find(tail);
        ASSERT_NE(at, std::string::npos);
        std::string pairs = out.substr(at + tail.size());
        // 340 pairs with their colons make 1019 characters; the dots and the closing \r\n bring
        // that to 1024.
        EXPECT_EQ(pairs.size(), 340u * 3 - 1 + 3 + 2);
        EXPECT_EQ(pairs.substr(pairs.size() - 7), "5a...\r\n");
    }
}
