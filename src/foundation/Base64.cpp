/*
 * Converts between bytes and Base64 text, and swaps the three characters that are awkward in URLs.
 * Encoder and decoder share one alphabet, with the reverse table built from it at compile time.
 * The _w variants pass size 0, which switches the bounds checks off, so their callers must provide
 * enough room.
 */
#include "foundation/Base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Positions in the alphabet, -1 outside it.
constexpr struct Reverse {
    // Explicitly signed, because plain char is unsigned on some platforms and would lose the -1.
    signed char index[256];
    constexpr Reverse() : index()
    {
        for (int i = 0; i < 256; i++)
            index[i] = -1;
        for (int i = 0; i < 64; i++)
            index[(unsigned char)kAlphabet[i]] = (signed char)i;
    }
} kReverse;

int Index(char c) { return kReverse.index[(unsigned char)c]; }

// Length never changes and each character is read before its place is written, so dst may be src
// itself.
char* Substitute(char* dst, const char* src, const char from[3], const char to[3])
{
    size_t i = 0;
    for (; src[i] != '\0'; i++) {
        char c = src[i];
        for (int k = 0; k < 3; k++)
            if (c == from[k]) {
                c = to[k];
                break;
            }
        dst[i] = c;
    }
    dst[i] = '\0';
    return dst;
}

} // namespace

size_t base64_length(size_t n) { return (n + 2) / 3 * 4; }

int base64_encode_s(const void* bytes, size_t n, char* text, size_t size)
{
    // The length leaves out the NUL: 4 bytes give 8 characters and need a size of 9.
    size_t length = base64_length(n);
    if (size > 0 && length + 1 > size)
        return -1;
    const uint8_t* p = (const uint8_t*)bytes;
    char* out = text;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // One or two bytes remain and are padded with zero bits: the single byte 0x4D gives indices 19
    // and 16, so "TQ==".
    if (i < n) {
        uint32_t v = (uint32_t)p[i] << 16;
        if (i + 1 < n)
            v |= (uint32_t)p[i + 1] << 8;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = (i + 1 < n) ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    *out = '\0';
    return (int)length;
}

int base64_encode_w(const void* bytes, size_t n, char* text) { return base64_encode_s(bytes, n, text, 0); }

int base64_decode_s(const char* text, size_t n, uint8_t* bytes, size_t size)
{
    size_t count = 0;
    uint32_t group = 0;
    int have = 0;
    for (size_t i = 0; i < n; i++) {
        int v = Index(text[i]);
        if (v < 0)
            break; // '=', the NUL and anything outside the alphabet
        group = group << 6 | (uint32_t)v;
        if (++have < 4)
            continue;
        // Earlier groups are already in the buffer when this fails.
        if (size > 0 && count + 3 > size)
            return -1;
        bytes[count++] = (uint8_t)(group >> 16);
        bytes[count++] = (uint8_t)(group >> 8);
        bytes[count++] = (uint8_t)group;
        group = 0;
        have = 0;
    }
    // A lone character carries only 6 bits: no whole byte.
    if (have >= 2) {
        // Moves the bits to where a full group has them: "TQ" holds 1232, shifted by 12 it is
        // 0x4D0000, yielding one byte, 0x4D.
        group <<= 6 * (4 - have);
        if (size > 0 && count + (size_t)(have - 1) > size)
            return -1;
        bytes[count++] = (uint8_t)(group >> 16);
        if (have == 3)
            bytes[count++] = (uint8_t)(group >> 8);
    }
    return (int)count;
}

int base64_decode_w(const char* text, size_t n, uint8_t* bytes) { return base64_decode_s(text, n, bytes, 0); }

int base64_is_base64(char c) { return Index(c) >= 0 ? 1 : 0; }

// Returns 0 both for 'A' and for a character outside the alphabet; base64_is_base64 tells them
// apart.
int base64_findChar(char c)
{
    int v = Index(c);
    return v < 0 ? 0 : v;
}

char* base64_escape_url(char* dst, const char* src) { return Substitute(dst, src, "+/=", "-._"); }

char* base64_unescape_url(char* dst, const char* src) { return Substitute(dst, src, "-._", "+/="); }
