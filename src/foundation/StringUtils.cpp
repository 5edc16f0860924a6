/*
 * Edits NUL-terminated strings within their own memory, since no in-place operation makes a text
 * longer. Splitting hands out pointers into the cut text, while duplicating and replacing go
 * through WAllocator. Case mapping steps through a string one character at a time, with MapChar
 * serving both directions by swapping its tables.
 */
#include "foundation/StringUtils.h"

#include "foundation/WAllocator.h"

#include <cctype>
#include <cstring>

void strToLower(char* text)
{
    for (; *text != '\0'; text++)
        *text = (char)tolower((unsigned char)*text);
}

int strcmpi(const char* a, const char* b)
{
    for (;; a++, b++) {
        int ca = tolower((unsigned char)*a);
        int cb = tolower((unsigned char)*b);
        // If b ends first, its 0 differs from the byte of a, so neither string is read past its
        // end.
        if (ca != cb || *a == '\0')
            return ca - cb;
    }
}

int strspl(char* text, const char* separator, LinkedList* list)
{
    size_t n = strlen(separator);
    int pieces = 1;
    if (LinkedList_AddLast(list, text) != 0)
        return -1;
    // strstr finds an empty separator at once and the scan would never advance.
    if (n == 0)
        return pieces;
    for (char* at = strstr(text, separator); at != NULL; at = strstr(at, separator)) {
        *at = '\0';
        // Steps over the whole separator, including the byte just cleared. "a,b,,c" split at ","
        // lists "a", "b", "" and "c" and returns 4.
        at += n;
        if (LinkedList_AddLast(list, at) != 0)
            return -1;
        pieces++;
    }
    return pieces;
}

int strtrim_all(char* text, const char* part)
{
    size_t n = strlen(part);
    char* out = text;
    // out never overtakes in, so the text can be compacted in place. Matches are sought in the
    // original text only: removing "ab" from "aabb" leaves "ab".
    for (const char* in = text; *in != '\0';) {
        if (n > 0 && strncmp(in, part, n) == 0) {
            in += n;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
    return (int)(out - text);
}

int strtrim(char* text, const char* part)
{
    size_t n = strlen(part);
    size_t length = strlen(text);
    if (n == 0)
        return (int)length;
    const char* start = text;
    const char* end = text + length;
    // The length test keeps the two ends from crossing: trimming "xx" from "xxx" leaves "x".
    while ((size_t)(end - start) >= n && memcmp(start, part, n) == 0)
        start += n;
    while ((size_t)(end - start) >= n && memcmp(end - n, part, n) == 0)
        end -= n;
    size_t kept = (size_t)(end - start);
    memmove(text, start, kept);
    text[kept] = '\0';
    return (int)kept;
}

int strEndsWith(const char* text, const char* suffix)
{
    size_t length = strlen(text);
    size_t n = strlen(suffix);
    // The length is compared first, as length - n would wrap for a suffix longer than the text.
    return n <= length && memcmp(text + length - n, suffix, n) == 0 ? 1 : 0;
}

char* strdup_(const char* text)
{
    if (text == NULL)
        return NULL;
    size_t n = strlen(text) + 1;
    char* copy = (char*)WAllocator_Alloc(n);
    if (copy != NULL)
        memcpy(copy, text, n);
    return copy;
}

void strset(char** owned, const char* text)
{
    if (owned == NULL || text == NULL)
        return;
    // Copying before freeing keeps the old string when memory runs out and lets text point into
    // *owned.
    char* copy = strdup_(text);
    if (copy == NULL)
        return;
    WAllocator_Free(*owned);
    *owned = copy;
}

// Å, Ä, Ö and å, ä, ö in UTF-8, paired by position.
static const unsigned char g_Upper[3][2] = {{0xC3, 0x85}, {0xC3, 0x84}, {0xC3, 0x96}};
static const unsigned char g_Lower[3][2] = {{0xC3, 0xA5}, {0xC3, 0xA4}, {0xC3, 0xB6}};

static int MapChar(char* p, int* count, const unsigned char (*from)[2],
                   const unsigned char (*to)[2], int (*ascii)(int))
{
    unsigned char* b = (unsigned char*)p;
    if (b[0] == '\0')
        return 0;
    // b[1] is read only after b[0] matched a lead byte, so never past the NUL.
    for (int i = 0; i < 3; i++) {
        // To upper case, C3 A4 (ä) matches the second pair and becomes C3 84 (Ä); it counts as one
        // change.
        if (b[0] == from[i][0] && b[1] == from[i][1]) {
            b[0] = to[i][0];
            b[1] = to[i][1];
            if (count != NULL)
                (*count)++;
            return 2;
        }
    }
    int mapped = ascii(b[0]);
    if (mapped != b[0]) {
        b[0] = (unsigned char)mapped;
        if (count != NULL)
            (*count)++;
    }
    return 1;
}

// The platform's mapping, limited to ASCII so that a locale never changes
// single bytes of a UTF-8 sequence.
static int AsciiLower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
static int AsciiUpper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

int caseLowerLookupChar(char* p, int* count) { return MapChar(p, count, g_Upper, g_Lower, AsciiLower); }
int caseUpperLookupChar(char* p, int* count) { return MapChar(p, count, g_Lower, g_Upper, AsciiUpper); }

int toLowerCase(char* text)
{
    int count = 0;
    // The returned width moves the cursor and 0 ends the loop: "ÅB" advances by 2, then 1, and
    // gives a count of 2.
    for (int n; (n = caseLowerLookupChar(text, &count)) > 0;)
        text += n;
    return count;
}

int toUpperCase(char* text)
{
    int count = 0;
    for (int n; (n = caseUpperLookupChar(text, &count)) > 0;)
        text += n;
    return count;
}
