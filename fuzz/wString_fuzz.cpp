// Outside text through the string operations that parse or rewrite it:
// script values of fetched pages, splits, replacements, JSON escaping and
// filtering, Latin-1 conversion. Checks the string's invariants and that the
// JSON filters leave only what they promise.
#include "foundation/WAllocator.h"
#include "foundation/wString.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

static void Check(const wString& s)
{
    if (s.length != s.size || s.length > s.capacity || s.text[s.length] != '\0')
        __builtin_trap();
}

// Whole, well-formed UTF-8 sequences only.
static bool ValidUTF8(const uint8_t* b, uint32_t n)
{
    for (uint32_t i = 0; i < n;) {
        uint32_t len = b[i] < 0x80 ? 1 : (b[i] & 0xE0) == 0xC0 ? 2 : (b[i] & 0xF0) == 0xE0 ? 3 : (b[i] & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > n)
            return false;
        for (uint32_t k = 1; k < len; k++)
            if ((b[i + k] & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    uint32_t capacity = 1 + data[0] % 64;
    char separator[3] = {(char)data[1], (char)data[2], '\0'};
    if (separator[0] == '\0')
        separator[0] = ',';
    data += 3;
    size -= 3;

    wString s;
    if (wString_Initialize(&s, capacity) != 0)
        return 0;
    if (size > 0) // n 0 would mean a C string, and the input has no NUL
        wString_Append(&s, data, (uint32_t)size);
    Check(s);

    wString out;
    if (wString_Initialize(&out, 8) == 0) {
        wString_GetJSStringValue(&s, "x", &out);
        Check(out);
        wString_Dispose(&out);
    }
    int value;
    wString_GetJSIntValue(&s, "n", &value);

    wString* pieces = NULL;
    int n = wString_Split(&s, separator, &pieces);
    if (n > 0) {
        uint64_t total = 0;
        for (int i = 0; i < n; i++) {
            Check(pieces[i]);
            total += pieces[i].length;
            wString_Dispose(&pieces[i]);
        }
        if (total > s.length)
            __builtin_trap();
        WAllocator_Free(pieces);
    }

    wString copy;
    if (wString_Initialize(&copy, capacity) == 0) {
        wString_Concat(&copy, &s);
        wString_ReplaceAll(&copy, separator, "<->");
        Check(copy);
        if (wString_ToJSONSafe(&copy) == 0) {
            for (uint32_t i = 0; i < copy.length; i++)
                if ((uint8_t)copy.text[i] < 0x20)
                    __builtin_trap();
        }
        Check(copy);
        wString_Dispose(&copy);
    }

    wString_RemoveJSONUnsafe(&s);
    Check(s);
    if (!ValidUTF8(s.data, s.length) || memchr(s.text, '"', s.length) != NULL || memchr(s.text, '\\', s.length) != NULL)
        __builtin_trap();

    s.encoding = 1;
    wString_ConvertEncoding(&s, 0);
    Check(s);
    wString_sprintf(&s, "%s|%d", separator, n);
    Check(s);
    wString_Dispose(&s);
    return 0;
}
