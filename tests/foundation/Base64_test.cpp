/*
 * Checks Base64 encoding and decoding against literal strings, then the alphabet lookup and the
 * character swap used for addresses. The round trip feeds the encoder's own output into the
 * decoder, with filler bytes around both results to expose a missing terminator or an overrun. The
 * `_w` calls take no output size, so the caller must supply enough room, while the `_s` calls take
 * one and return -1 when it is too small.
 */
#include "foundation/Base64.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(Base64, RoundTripsWithPadding)
{
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
        {"\xfb\xff", "+/8="},
        {"\xff\xff\xfe", "///+"},
    };
    for (const Case& c : cases) {
        char text[16];
        // Without a NUL from the encoder, the string comparison would run on into the '#' filler
        // and fail.
        memset(text, '#', sizeof text);
        size_t length = strlen(c.text);
        // The length leaves out the NUL: 1 byte gives 4 characters, 4 bytes give 8, so a buffer
        // needs one more.
        EXPECT_EQ(base64_length(c.bytes.size()), length) << c.text;
        ASSERT_EQ(base64_encode_w(c.bytes.data(), c.bytes.size(), text), (int)length) << c.text;
        EXPECT_STREQ(text, c.text);

        uint8_t back[16];
        memset(back, 0xAA, sizeof back);
        ASSERT_EQ(base64_decode_w(text, length, back), (int)c.bytes.size()) << c.text;
        EXPECT_EQ(std::string((const char*)back, c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(back[c.bytes.size()], 0xAA) << "wrote past the bytes of " << c.text;
    }
}

TEST(Base64, SizeLimits)
{
    char text[8];
    EXPECT_EQ(base64_encode_s("abc", 3, text, 4), -1); // no room for the NUL
    EXPECT_EQ(base64_encode_s("abc", 3, text, 5), 4);
    EXPECT_STREQ(text, "YWJj");
    // Copies seven '#' and the literal's own NUL, so the text can be compared as a string again.
    memcpy(text, "#######", 8);
    EXPECT_EQ(base64_encode_s("abcd", 4, text, 8), -1);
    EXPECT_STREQ(text, "#######") << "a refused encode writes nothing";

    uint8_t bytes[8];
    EXPECT_EQ(base64_decode_s("YWJj", 4, bytes, 2), -1);
    EXPECT_EQ(base64_decode_s("YWJj", 4, bytes, 3), 3);
    // The padding counts in the room check: 8 characters ending in "==" hold 4 bytes, not 6.
    EXPECT_EQ(base64_decode_s("YWJjZA==", 8, bytes, 3), -1);
    EXPECT_EQ(base64_decode_s("YWJjZA==", 8, bytes, 4), 4);
    // Unpadded text works too: 4 characters give 3 bytes and the last 3 give 2, so 5 bytes do not
    // fit in 4.
    EXPECT_EQ(base64_decode_s("YWJjZGU", 7, bytes, 4), -1);
}

TEST(Base64, DecodeStops)
{
    struct Case {
        const char* text;
        size_t n;
        const char* bytes;
    } cases[] = {
        {"YQ==", 4, "a"},
        {"YWJj", 4, "abc"},
        {"YWJj", 3, "ab"},        // a final group of 3 characters gives 2 bytes
        {"YWJj", 2, "a"},
        {"YWJj", 1, ""},          // 6 bits are no byte
        {"YWJjZ", 5, "abc"},
        {"YW=Jj", 5, "a"},        // '=' ends the text
        {"YW Jj", 5, "a"},        // so does any character outside the alphabet
        {"YWJj\0ZGVm", 9, "abc"}, // and the NUL
        {"Y-Jj", 4, ""},          // the address form is not decoded as such
    };
    for (const Case& c : cases) {
        uint8_t bytes[16] = {0};
        int got = base64_decode_w(c.text, c.n, bytes);
        ASSERT_EQ(got, (int)strlen(c.bytes)) << c.text << " n " << c.n;
        EXPECT_EQ(std::string((const char*)bytes, (size_t)got), c.bytes) << c.text;
    }
}

TEST(Base64, Alphabet)
{
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(base64_findChar(alphabet[i]), i);
        EXPECT_EQ(base64_is_base64(alphabet[i]), 1);
    }
    // The explicit count keeps the characters after the embedded NUL. The lookup gives 0 for these
    // as it does for 'A', so base64_is_base64 is needed to tell them apart.
    for (char c : std::string("=-._ \n\0\x80\xff", 10)) {
        EXPECT_EQ(base64_findChar(c), 0) << (int)c;
        EXPECT_EQ(base64_is_base64(c), 0) << (int)c;
    }
}

TEST(Base64, AddressSubstitution)
{
    // 0xfb 0xff 0xbf gives "+/+/", and 0xfb 0xff gives "+/8=".
    const uint8_t bytes[] = {0xfb, 0xff, 0xbf, 0xfb, 0xff};
    char text[16], url[16], back[16];
    ASSERT_EQ(base64_encode_w(bytes, sizeof bytes, text), 8);
    EXPECT_STREQ(text, "+/+/+/8=");
    EXPECT_EQ(base64_escape_url(url, text), url);
    EXPECT_STREQ(url, "-.-.-.8_");
    EXPECT_EQ(base64_unescape_url(back, url), back);
    EXPECT_STREQ(back, text);

    // In place, and other characters pass unchanged.
    char same[] = "a+b/c=d-e.f_g";
    base64_escape_url(same, same);
    EXPECT_STREQ(same, "a-b.c_d-e.f_g");
    base64_unescape_url(same, same);
    // The swap cannot be undone for text that already held '-', '.' or '_': the original "d-e"
    // comes back as "d+e".
    EXPECT_STREQ(same, "a+b/c=d+e/f=g");
}
