/*
 * Converts between bytes and hexadecimal text. The three parsing functions share Parse and differ
 * in their length limit and in whether '-' is skipped; the printing functions share Build, which
 * shortens long input. hex_toString writes to the shared g_StringBuffer instead, so its result
 * must be used or copied before the next user of that buffer.
 */
#include "foundation/Hex.h"

#include "foundation/StringBuffer.h"
#include "foundation/wrintf.h"

#include <cstdio>

namespace {

// Indexed by a half byte, 0 to 15: 0x1b gives kDigits[1] and kDigits[11], "1b".
const char kDigits[] = "0123456789abcdef";


// limit 0: up to the NUL only. Never reads past limit characters otherwise.
int Parse(const char* text, size_t limit, bool dash, uint8_t* out, size_t max, size_t* consumed)
{
    if (text == NULL)
        return -1;
    size_t pos = 0;
    size_t used = 0;
    size_t count = 0;
    while (count < max) {
        // Separators are skipped only before a pair; one inside a pair, as in "0:a", makes the
        // parse fail.
        while ((limit == 0 || pos < limit) && (text[pos] == ':' || (dash && text[pos] == '-')))
            pos++;
        if (limit != 0 && pos + 2 > limit)
            break;
        // The first character is tested first, so nothing beyond the NUL is read.
        if (text[pos] == '\0' || text[pos + 1] == '\0')
            break;
        int hi = hex_digitValue(text[pos]);
        int lo = hex_digitValue(text[pos + 1]);
        // Pairs stored before the bad one remain in out.
        if (hi < 0 || lo < 0)
            return -1;
        out[count++] = (uint8_t)(hi << 4 | lo);
        pos += 2;
        // Set only after a full pair, so a trailing separator is not counted: "0a:1b:" gives 2
        // bytes and 5 consumed.
        used = pos;
    }
    if (consumed != NULL)
        *consumed = used;
    return (int)count;
}

// Joined pairs into buf; "..." replaces the rest once stop characters are built.
void Build(char* buf, const uint8_t* p, size_t n, const char* sep, size_t stop)
{
    size_t len = 0;
    for (size_t i = 0; i < n; i++) {
        // Checked before each pair. With ":" and stop 1017, 340 pairs make 1019 characters, so a
        // 341st byte turns into "...".
        if (len >= stop) {
            buf[len++] = '.';
            buf[len++] = '.';
            buf[len++] = '.';
            break;
        }
        if (i > 0 && sep[0] != '\0')
            buf[len++] = sep[0];
        buf[len++] = kDigits[p[i] >> 4];
        buf[len++] = kDigits[p[i] & 15];
    }
    buf[len] = '\0';
}

} // namespace

const char* hex_toString(const void* bytes, size_t n)
{
    // Each byte takes two characters and the NUL one more, so n must stay below half the buffer.
    if (n >= STRING_BUFFER_SIZE / 2)
        return NULL;
    const uint8_t* p = (const uint8_t*)bytes;
    for (size_t i = 0; i < n; i++) {
        g_StringBuffer[2 * i] = kDigits[p[i] >> 4];
        g_StringBuffer[2 * i + 1] = kDigits[p[i] & 15];
    }
    g_StringBuffer[2 * n] = '\0';
    return g_StringBuffer;
}

int hex_parse_string(const char* text, uint8_t* out, size_t max, size_t* consumed)
{
    return Parse(text, 0, false, out, max, consumed);
}

int hex_parse(const char* text, size_t textLength, uint8_t* out, size_t max)
{
    // Lengths 0 and 1 become "no limit", so such a text must end in a NUL.
    return Parse(text, textLength < 2 ? 0 : textLength, false, out, max, NULL);
}

int hex_parse_ex(const char* text, size_t textLength, uint8_t* out, size_t max)
{
    return Parse(text, textLength < 2 ? 0 : textLength, true, out, max, NULL);
}

// The stop marks leave room for one more pair with its separator, "..." and
// the NUL: 4089 + 3 + 3 + 1 fits 4096, 1017 + 3 + 3 + 1 fits 1024.
void hex_printf(const void* bytes, size_t n)
{
    char buf[4096];
    Build(buf, (const uint8_t*)bytes, n, ":", 4089);
    fputs(buf, stdout);
}

void hex_printf2(const char* name, const void* bytes, size_t n)
{
    char buf[1024];
    Build(buf, (const uint8_t*)bytes, n > 1024 ? 1024 : n, ":", 1017);
    // Prints the full n, even when the text was shortened.
    wrintf("%s(%u): %s\r\n", name != NULL ? name : "", (unsigned)n, buf);
}

void hex_printf_ex(const void* bytes, size_t n)
{
    char buf[1024];
    Build(buf, (const uint8_t*)bytes, n, "", 1017);
    fputs(buf, stdout);
}

int hex_digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
