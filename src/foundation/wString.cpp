/*
 * Implements a growable byte string that carries its length, so it can hold NUL bytes, yet keeps a
 * terminator behind the content for C functions. Additions make room with wString_ExtendBuffer,
 * write behind the current content and then settle the new length with SetLength; a growth moves
 * the block, so pointers into the text do not survive it. A string must go through
 * wString_Initialize before use and wString_Dispose after it; without a buffer, text is NULL and
 * the functions treat the string as empty or report failure. The file functions save and load
 * whole contents under a deadline, while wString_OpenFile, wString_ReadLine and wString_CloseFile
 * share a stream kept in the string.
 */
#include "foundation/wString.h"

#include "foundation/Base64.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>

// Largest capacity: capacity + 1 bytes must still be a 32-bit size.
static constexpr uint64_t MAX_CAPACITY = UINT32_MAX - 1u;

// The three pointers are views of one block and have to change together; only text is ever passed
// to WAllocator_Free.
static void SetBuffer(wString* s, char* buffer, uint32_t capacity)
{
    s->text = buffer;
    s->data = (uint8_t*)buffer;
    s->bytes = (uint8_t*)buffer;
    s->capacity = capacity;
}

// Keeps length and size equal and writes the terminator. length may equal capacity, because the
// block has capacity + 1 bytes.
static void SetLength(wString* s, uint32_t length)
{
    s->length = length;
    s->size = length;
    s->text[length] = '\0';
}

// For reading only: without a buffer it returns a literal.
static const char* Text(const wString* s) { return s->text != NULL ? s->text : ""; }

// Where a source lies inside the string's own buffer, it moves when the
// buffer is enlarged; callers keep its offset instead of the pointer.
static bool InsideBuffer(const wString* s, const void* p)
{
    if (s->text == NULL || p == NULL)
        return false;
    const char* c = (const char*)p;
    return c >= s->text && c <= s->text + s->capacity;
}

int wString_Initialize(wString* s, uint32_t capacity)
{
    // The old field values are overwritten unread, so a string that already owns a buffer or an
    // open file has to be disposed first. As every field is set before anything can fail,
    // wString_Dispose may be called after a failure too.
    s->text = NULL;
    s->data = NULL;
    s->bytes = NULL;
    s->capacity = 0;
    s->growthStep = 0;
    s->length = 0;
    s->size = 0;
    s->file = NULL;
    s->encoding = 0;
    // A zero capacity would make every later growth step zero.
    if (capacity == 0 || capacity > MAX_CAPACITY)
        return -1;
    char* buffer = (char*)WAllocator_Calloc((size_t)capacity + 1);
    if (buffer == NULL)
        return -1;
    SetBuffer(s, buffer, capacity);
    // The first capacity is also the unit of later growth.
    s->growthStep = capacity;
    return 0;
}

void wString_Dispose(wString* s)
{
    if (s->file != NULL)
        fclose(s->file);
    WAllocator_Free(s->text);
    s->text = NULL;
    s->data = NULL;
    s->bytes = NULL;
    s->file = NULL;
    s->capacity = 0;
    s->growthStep = 0;
    s->length = 0;
    s->size = 0;
}

// Makes sure that n more bytes fit behind the content. 0 when they do, -1 when there is no buffer,
// the size limit is passed or memory runs out; on -1 the string is unchanged.
int wString_ExtendBuffer(wString* s, uint32_t n)
{
    if (s->text == NULL || s->growthStep == 0)
        return -1;
    // 64-bit arithmetic: n + 2 and the increment must not wrap.
    uint64_t room = (uint64_t)s->capacity - s->length;
    if (room >= (uint64_t)n + 2)
        return 0;
    uint64_t step = s->growthStep;
    // The increment is a whole number of steps and larger than n. With a step of 64, n = 10 adds
    // 64 and n = 130 adds 64 * (2 + 1) = 192.
    uint64_t increment = n < step ? step : step * ((uint64_t)n / step + 1);
    uint64_t capacity = (uint64_t)s->capacity + increment;
    if (capacity > MAX_CAPACITY)
        return -1;
    char* buffer = (char*)WAllocator_Calloc((size_t)capacity + 1);
    if (buffer == NULL)
        return -1;
    // The terminator needs no copy, as the new block is zero-filled.
    memcpy(buffer, s->text, s->length);
    WAllocator_Free(s->text);
    SetBuffer(s, buffer, (uint32_t)capacity);
    return 0;
}

// Appends exactly n bytes (n 0 appends nothing).
static int AppendBytes(wString* s, const void* bytes, uint32_t n)
{
    if (n == 0)
        return s->text != NULL ? 0 : -1;
    size_t offset = 0;
    bool inside = InsideBuffer(s, bytes);
    // Remembered as an offset, because the extension below may free the block that bytes points
    // into.
    if (inside)
        offset = (size_t)((const char*)bytes - s->text);
    if (wString_ExtendBuffer(s, n) != 0)
        return -1;
    const char* from = inside ? s->text + offset : (const char*)bytes;
    memmove(s->text + s->length, from, n);
    SetLength(s, s->length + n);
    return 0;
}

int wString_Append(wString* s, const void* bytes, uint32_t n)
{
    if (bytes == NULL)
        return 0;
    // A count of 0 means a NUL-terminated text, which wString_Put relies on. Data with NUL bytes
    // in it needs its real count.
    if (n == 0)
        n = (uint32_t)strlen((const char*)bytes);
    return AppendBytes(s, bytes, n);
}

int wString_Put(wString* s, const char* text) { return wString_Append(s, text, 0); }

int wString_Concat(wString* s, const wString* other)
{
    if (other->text == NULL)
        return 0;
    // Uses the stored length, so NUL bytes are carried over. Appending a string to itself works,
    // as AppendBytes finds the source again after a growth.
    return AppendBytes(s, other->text, other->length);
}

void wString_Clear(wString* s)
{
    if (s->text == NULL)
        return;
    // Wipes the whole block, not just the content, and keeps the capacity for reuse.
    memset(s->text, 0, (size_t)s->capacity + 1);
    s->length = 0;
    s->size = 0;
}

// Replaces the content with exactly n bytes.
static int ReplaceBytes(wString* s, const void* bytes, uint32_t n)
{
    if (s->text == NULL)
        return -1;
    // Handled without growing or clearing, since wString_Clear would wipe the source before it is
    // copied. The count is clamped to what lies between the source and the capacity.
    if (InsideBuffer(s, bytes)) {
        // A piece of the string itself: it is already within the capacity.
        const char* from = (const char*)bytes;
        uint32_t available = s->capacity - (uint32_t)(from - s->text);
        if (n > available)
            n = available;
        memmove(s->text, from, n);
        memset(s->text + n, 0, (size_t)s->capacity + 1 - n);
        s->length = n;
        s->size = n;
        return 0;
    }
    // Grow as an empty string would, before anything is lost: running out
    // of memory leaves the old content in place.
    uint32_t kept = s->length;
    // With length 0 the whole capacity counts as room: at capacity 64 and length 60, 50 new bytes
    // need no growth. If the buffer does grow, the old content is not copied, which is fine
    // because it is replaced next. The append at the end then finds its room ready.
    s->length = 0;
    int grown = wString_ExtendBuffer(s, n);
    s->length = kept;
    if (grown != 0)
        return -1;
    wString_Clear(s);
    return AppendBytes(s, bytes, n);
}

int wString_Set(wString* s, const char* text)
{
    // NULL leaves the content alone, while an empty text empties the string.
    if (text == NULL)
        return 0;
    return ReplaceBytes(s, text, (uint32_t)strlen(text));
}

int wString_SetBuffer(wString* s, const void* bytes, uint32_t n)
{
    if (bytes == NULL)
        return 0;
    if (n == 0)
        n = (uint32_t)strlen((const char*)bytes);
    return ReplaceBytes(s, bytes, n);
}

// Appends formatted text behind the content; wString_Clear first to replace it. 0 on success, -1
// without a buffer or memory, -2 when formatting fails. Arguments must not point into this
// string's own text, because a growth frees that block before the second pass reads them.
int wString_sprintf(wString* s, const char* format, ...)
{
    if (s->text == NULL)
        return -1;
    // The room left for formatting, less one byte of slack. A full string has
    // no room at all (it must never wrap to a huge size).
    uint32_t free_ = s->capacity - s->length;
    size_t room = free_ >= 1 ? free_ - 1 : 0;
    char* at = s->text + s->length;

    va_list args, again;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    int formatted = vsnprintf(room > 0 ? at : NULL, room, format, args);
    va_end(args);
    int result = 0;
    if (formatted < 0) {
        result = -2;
    } else if ((size_t)formatted >= room) {
        if (wString_ExtendBuffer(s, (uint32_t)formatted) != 0) {
            result = -1;
        } else {
            // The whole rest of the buffer, terminator included.
            at = s->text + s->length;
            room = (size_t)(s->capacity - s->length) + 1;
            int second = vsnprintf(at, room, format, again);
            if (second != formatted)
                result = -2;
        }
    }
    va_end(again);

    if (result == 0) {
        SetLength(s, s->length + (uint32_t)formatted);
    } else {
        // Whatever the first pass left behind goes again.
        memset(s->text + s->length, 0, (size_t)(s->capacity - s->length) + 1);
    }
    return result;
}

int wString_Compare(const wString* s, const char* text)
{
    // strcmp stops at the first NUL, so content behind an embedded NUL is not compared.
    return strcmp(Text(s), text != NULL ? text : "");
}

// Walks over text only, so 0 means that the string begins with text, letter case aside. Otherwise
// it returns the position of the first difference counted from 1: "Hello" against "help" gives 4.
// A shorter string differs at its own terminator, which ends the walk in time.
int wString_CaseCompare(const wString* s, const char* text)
{
    const char* own = Text(s);
    for (size_t i = 0; text[i] != '\0'; i++) {
        if (tolower((unsigned char)own[i]) != tolower((unsigned char)text[i]))
            return (int)i + 1;
    }
    return 0;
}

int wString_Contains(const wString* s, const char* text)
{
    size_t n = strlen(text);
    // An empty text is found in any string, even one without a buffer.
    if (n == 0)
        return 1;
    if (s->text == NULL)
        return 0;
    return memmem(s->text, s->length, text, n) != NULL ? 1 : 0;
}

int wString_StartsWith(const wString* s, const char* text)
{
    size_t n = strlen(text);
    if (s->length < n)
        return 0;
    return memcmp(Text(s), text, n) == 0 ? 1 : 0;
}

int wString_EndsWith(const wString* s, const char* text)
{
    size_t n = strlen(text);
    // Has to come before the subtraction below, which would otherwise point in front of the text.
    if (s->length < n)
        return 0;
    return memcmp(Text(s) + s->length - n, text, n) == 0 ? 1 : 0;
}

void wString_Print(const wString* s, const char* name, int dump)
{
    if (name != NULL)
        wrintf("%s = \"%s\"\r\n", name, Text(s));
    else
        wrintf("%s\r\n", Text(s));
    if (dump != 1)
        return;
    wrintf("---------------wString data(%u/%u)---------------\r\n", s->length, s->capacity);
    // Runs over the stored length, so the dump also shows bytes behind a NUL, where the "%s" above
    // stops.
    for (uint32_t i = 0; i < s->length; i++)
        wrintf("%2X:", (unsigned)(uint8_t)s->text[i]);
    wrintf("\r\n------------------------------------------\r\n\r\n");
}

void wString_TrimStart(wString* s, uint32_t n)
{
    if (s->text == NULL)
        return;
    // A count above the length drops everything. "abcdef" with n = 2 moves "cdef" to the front and
    // zeroes the two bytes left behind it.
    uint32_t drop = n < s->length ? n : s->length;
    uint32_t kept = s->length - drop;
    memmove(s->text, s->text + drop, kept);
    memset(s->text + kept, 0, drop);
    SetLength(s, kept);
}

void wString_TrimEnd(wString* s, uint32_t n)
{
    if (s->text == NULL)
        return;
    uint32_t drop = n < s->length ? n : s->length;
    uint32_t kept = s->length - drop;
    memset(s->text + kept, 0, drop);
    SetLength(s, kept);
}

int wString_FindChar(const wString* s, char c)
{
    if (s->text == NULL)
        return -1;
    const char* at = (const char*)memchr(s->text, c, s->length);
    return at != NULL ? (int)(at - s->text) : -1;
}

static bool MatchAt(const wString* s, uint32_t at, const char* what, size_t n)
{
    // The sum is 64-bit so it can not wrap, and it is tested first so that memcmp stays within the
    // content.
    return (uint64_t)at + n <= s->length && memcmp(s->text + at, what, n) == 0;
}

int wString_SplitCount(const wString* s, const char* separator)
{
    size_t n = strlen(separator);
    int count = 1;
    if (n == 0 || s->text == NULL)
        return count;
    // Moves on by one byte even after a match, so overlapping separators count: "aaa" with "aa"
    // gives 3, although wString_Split makes 2 pieces. The count is thus an upper bound for the
    // array that wString_Split allocates.
    for (uint32_t at = 0; at < s->length; at++)
        if (MatchAt(s, at, separator, n))
            count++;
    return count;
}

// Returns the number of pieces, -1 when the array and -2 when a piece can not be allocated; *array
// is then NULL. The caller disposes each piece and frees the array. Empty pieces are kept: "a,b,"
// with "," gives "a", "b" and "".
int wString_Split(const wString* s, const char* separator, wString** array)
{
    *array = NULL;
    int records = wString_SplitCount(s, separator);
    wString* pieces = (wString*)WAllocator_Calloc((size_t)records * sizeof(wString));
    if (pieces == NULL)
        return -1;
    size_t n = strlen(separator);
    const char* text = Text(s);
    int made = 0;
    uint32_t start = 0;
    uint32_t at = 0;
    for (;;) {
        bool cut = n > 0 && at < s->length && MatchAt(s, at, separator, n);
        bool last = at >= s->length;
        if (!cut && !last) {
            at++;
            continue;
        }
        if (wString_Initialize(&pieces[made], 64) != 0 ||
            AppendBytes(&pieces[made], text + start, at - start) != 0) {
            // Includes the piece that failed: wString_Initialize has set its fields even when it
            // returned -1.
            for (int i = 0; i <= made; i++)
                wString_Dispose(&pieces[i]);
            WAllocator_Free(pieces);
            return -2;
        }
        made++;
        if (last)
            break;
        at += (uint32_t)n;
        start = at;
    }
    *array = pieces;
    return made;
}

// k selects what is replaced: 0 every match, returning their number; a negative k the last match;
// a positive k the k-th from the start. The last two return the index, or -1 when there is none.
// In "a-b-c", k = 2 and k = -1 both change index 3.
int wString_ReplaceChar(wString* s, char from, char to, int k)
{
    if (s->text == NULL)
        return k == 0 ? 0 : -1;
    if (k == 0) {
        int replaced = 0;
        for (uint32_t i = 0; i < s->length; i++)
            if (s->text[i] == from) {
                s->text[i] = to;
                replaced++;
            }
        return replaced;
    }
    if (k < 0) {
        for (uint32_t i = s->length; i-- > 0;)
            if (s->text[i] == from) {
                s->text[i] = to;
                return (int)i;
            }
        return -1;
    }
    int seen = 0;
    for (uint32_t i = 0; i < s->length; i++)
        if (s->text[i] == from && ++seen == k) {
            s->text[i] = to;
            return (int)i;
        }
    return -1;
}

// Returns the number of replacements, or -1 with the text unchanged.
int wString_ReplaceAll(wString* s, const char* find, const char* replacement)
{
    if (s->text == NULL || find == NULL)
        return s->text == NULL ? -1 : 0;
    if (replacement == NULL)
        replacement = "";
    size_t nf = strlen(find);
    size_t nr = strlen(replacement);
    // An empty find would match everywhere without moving on, so the loops below would not end.
    if (nf == 0)
        return 0;
    uint64_t found = 0;
    // This walk and the copying one below have to take the same steps, because the scratch size is
    // computed from this count. Matches do not overlap.
    for (uint32_t at = 0; at < s->length;) {
        if (MatchAt(s, at, find, nf)) {
            found++;
            at += (uint32_t)nf;
        } else {
            at++;
        }
    }
    if (found == 0)
        return 0;
    // "a.b.c" with "." replaced by "::" gives 5 - 2 * 1 + 2 * 2 = 7.
    uint64_t length = (uint64_t)s->length - found * nf + found * nr;
    if (length > MAX_CAPACITY || found > INT32_MAX)
        return -1;
    // The result is built aside first: find and replacement may be parts of
    // the text, and running out of memory must leave the text as it was.
    char* scratch = (char*)WAllocator_Alloc((size_t)length + 1);
    if (scratch == NULL)
        return -1;
    size_t out = 0;
    for (uint32_t at = 0; at < s->length;) {
        if (MatchAt(s, at, find, nf)) {
            memcpy(scratch + out, replacement, nr);
            out += nr;
            at += (uint32_t)nf;
        } else {
            scratch[out++] = s->text[at++];
        }
    }
    // The last step that can fail, placed before the text is touched. After it neither find nor
    // replacement is read, so they may have pointed into the old block.
    if (length > s->length && wString_ExtendBuffer(s, (uint32_t)(length - s->length)) != 0) {
        WAllocator_Free(scratch);
        return -1;
    }
    uint32_t old = s->length;
    memcpy(s->text, scratch, (size_t)length);
    if (old > length)
        memset(s->text + length, 0, old - (size_t)length);
    SetLength(s, (uint32_t)length);
    WAllocator_Free(scratch);
    return (int)found;
}

// The value start of the first `var <name> = <opener>` preceded by a blank,
// tab or line feed, or NULL; from is where the search goes on.
static const char* FindDeclaration(const wString* s, const char* name, const char* opener, const char** from)
{
    const char* text = Text(s);
    const char* end = text + s->length;
    size_t nn = strlen(name);
    size_t no = strlen(opener);
    const char* at = *from;
    while (at < end) {
        const char* var = (const char*)memmem(at, (size_t)(end - at), "var ", 4);
        if (var == NULL)
            return NULL;
        // Set before the tests, so a rejected candidate is not found again and the search goes on
        // behind it.
        at = var + 1;
        // A match at the very start has no byte in front of it and is rejected; this test also
        // keeps var[-1] inside the text.
        if (var == text || (var[-1] != ' ' && var[-1] != '\t' && var[-1] != '\n'))
            continue;
        const char* p = var + 4;
        if ((size_t)(end - p) < nn + no || memcmp(p, name, nn) != 0 || memcmp(p + nn, opener, no) != 0)
            continue;
        *from = at;
        return p + nn + no;
    }
    return NULL;
}

// Copies the text between the quotes byte for byte, decoding no escapes. 0 when found, 1 when not,
// -1 when out can not take it. out is untouched until a value is found, and it has to be a
// different string from s, because clearing it would wipe the value.
int wString_GetJSStringValue(const wString* s, const char* name, wString* out)
{
    const char* end = Text(s) + s->length;
    const char* from = Text(s);
    for (const char* value; (value = FindDeclaration(s, name, " = \"", &from)) != NULL;) {
        const char* close = (const char*)memmem(value, (size_t)(end - value), "\";", 2);
        if (close == NULL)
            return 1;
        wString_Clear(out);
        return AppendBytes(out, value, (uint32_t)(close - value)) == 0 ? 0 : -1;
    }
    return 1;
}

int wString_GetJSIntValue(const wString* s, const char* name, int* value)
{
    const char* end = Text(s) + s->length;
    const char* from = Text(s);
    for (const char* p; (p = FindDeclaration(s, name, " = ", &from)) != NULL;) {
        bool negative = p < end && *p == '-';
        if (negative)
            p++;
        int64_t number = 0;
        const char* digits = p;
        // The bound stops long digit runs before 64 bits overflow, yet lets 2147483648 through,
        // which is valid behind a minus sign. The range test below settles which values fit.
        while (p < end && *p >= '0' && *p <= '9' && number <= (int64_t)INT32_MAX + 1)
            number = number * 10 + (*p++ - '0');
        // A value such as "12px;" or a quoted text is no integer; the search goes on with the next
        // declaration of that name.
        if (p == digits || p >= end || *p != ';')
            continue;
        if (negative)
            number = -number;
        if (number < INT32_MIN || number > INT32_MAX)
            continue;
        *value = (int)number;
        return 0;
    }
    return 1;
}

int wString_AppendAsBase64(wString* s, const void* bytes, uint32_t n)
{
    if (bytes == NULL || n == 0)
        return s->text != NULL ? 0 : -1;
    size_t need = base64_length(n);
    if ((uint64_t)need > MAX_CAPACITY)
        return -1;
    size_t offset = 0;
    bool inside = InsideBuffer(s, bytes);
    // An offset again, because the growth may move the source along with the buffer.
    if (inside)
        offset = (size_t)((const char*)bytes - s->text);
    if (wString_ExtendBuffer(s, (uint32_t)need) != 0)
        return -1;
    const void* from = inside ? (const void*)(s->text + offset) : bytes;
    int written = base64_encode_w(from, n, s->text + s->length);
    if (written < 0) {
        // The encoder may have written over the terminator; putting it back restores the old
        // content.
        s->text[s->length] = '\0';
        return -1;
    }
    SetLength(s, s->length + (uint32_t)written);
    return 0;
}

int wString_AppendBase64(wString* s, const char* text, uint32_t n)
{
    if (text == NULL || n == 0)
        return s->text != NULL ? 0 : -1;
    // An upper limit for the decoded size: each full group of four gives three bytes, and a
    // shorter rest at most two. For n = 10 that is 3 * 2 + 2 = 8.
    uint64_t need = 3 * ((uint64_t)n / 4) + 2;
    if (need > MAX_CAPACITY)
        return -1;
    size_t offset = 0;
    bool inside = InsideBuffer(s, text);
    if (inside)
        offset = (size_t)(text - s->text);
    if (wString_ExtendBuffer(s, (uint32_t)need) != 0)
        return -1;
    const char* from = inside ? s->text + offset : text;
    int decoded = base64_decode_w(from, n, s->data + s->length);
    if (decoded < 0) {
        // Removes what was decoded before the error, so the string ends as before; the decoder's
        // own negative code is passed on.
        memset(s->text + s->length, 0, (size_t)(s->capacity - s->length) + 1);
        return decoded;
    }
    SetLength(s, s->length + (uint32_t)decoded);
    return 0;
}

// The escape of one byte, or NULL when it stays as it is.
static const char* JSONEscape(unsigned char c, char* scratch)
{
    switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '/': return "\\/";
    case '\\': return "\\\\";
    }
    if (c >= 0x20)
        return NULL;
    static const char hex[] = "0123456789ABCDEF";
    memcpy(scratch, "\\u00", 4);
    scratch[4] = hex[c >> 4];
    scratch[5] = hex[c & 0x0F];
    scratch[6] = '\0';
    return scratch;
}

// Escapes the content for use inside a JSON string. It is not repeatable: a second call escapes
// the backslashes added by the first.
int wString_ToJSONSafe(wString* s)
{
    if (s->text == NULL)
        return -1;
    char scratch[8];
    uint64_t length = 0;
    for (uint32_t i = 0; i < s->length; i++) {
        const char* e = JSONEscape((unsigned char)s->text[i], scratch);
        length += e != NULL ? strlen(e) : 1;
    }
    // Each escape is longer than the byte it replaces, so an equal length means there is nothing
    // to escape.
    if (length == s->length)
        return 0;
    if (length > MAX_CAPACITY || wString_ExtendBuffer(s, (uint32_t)(length - s->length)) != 0)
        return -1;
    // From the end backwards, in place: the write position never falls
    // behind the read position.
    size_t out = (size_t)length;
    // For a"b the new length is 4: b goes to index 3, the escaped quote to 1 and 2, and a stays at
    // 0. Going forwards would overwrite bytes not yet read.
    for (uint32_t i = s->length; i-- > 0;) {
        const char* e = JSONEscape((unsigned char)s->text[i], scratch);
        if (e == NULL) {
            s->text[--out] = s->text[i];
            continue;
        }
        size_t n = strlen(e);
        out -= n;
        memcpy(s->text + out, e, n);
    }
    SetLength(s, (uint32_t)length);
    return 0;
}

static bool KeptASCII(unsigned char c)
{
    if (c < 0x20 || c >= 0x7F)
        return false;
    return c != '"' && c != '\\' && c != '^' && c != '`';
}

// °, Å, Ä, Ö, å, ä, ö.
static bool KeptPair(unsigned char a, unsigned char b)
{
    if (a == 0xC2)
        return b == 0xB0;
    if (a == 0xC3)
        return b == 0x85 || b == 0x84 || b == 0x96 || b == 0xA5 || b == 0xA4 || b == 0xB6;
    return false;
}

// Keeps the characters KeptASCII and KeptPair accept and closes the gaps in place, which works
// because out never passes i. Returns the number of bytes dropped, not characters: a euro sign, E2
// 82 AC, counts as 3.
int wString_RemoveJSONUnsafe(wString* s)
{
    if (s->text == NULL)
        return 0;
    unsigned char* b = s->data;
    uint32_t out = 0;
    for (uint32_t i = 0; i < s->length;) {
        unsigned char c = b[i];
        if (c < 0x80) {
            if (KeptASCII(c))
                b[out++] = c;
            i++;
            continue;
        }
        // A whole UTF-8 sequence: the lead byte and the continuation bytes
        // it announces, as far as they are there.
        uint32_t expected = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
        uint32_t n = 1;
        // Stops at the first byte that is no continuation, so a sequence cut short does not
        // swallow the character behind it. A stray continuation byte has expected 1 and is dropped
        // alone.
        while (n < expected && i + n < s->length && (b[i + n] & 0xC0) == 0x80)
            n++;
        if (n == 2 && expected == 2 && KeptPair(c, b[i + 1])) {
            b[out++] = c;
            b[out++] = b[i + 1];
        }
        i += n;
    }
    int dropped = (int)(s->length - out);
    memset(b + out, 0, s->length - out);
    SetLength(s, out);
    return dropped;
}

// Turns single-byte text, marked by encoding 1, into UTF-8, where each byte from 0x80 up takes
// two. 0 when converted, 1 when there is nothing to do, -1 without memory.
int wString_ConvertEncoding(wString* s, int flag)
{
    if (s->text == NULL || s->encoding != 1 || flag != 0)
        return 1;
    // Measured up to the first NUL; content behind it is not converted and is cut off below.
    uint32_t text = (uint32_t)strlen(s->text);
    uint64_t length = text;
    for (uint32_t i = 0; i < text; i++)
        if ((unsigned char)s->text[i] >= 0x80)
            length++;
    if (length > s->capacity) {
        if (length > MAX_CAPACITY || wString_ExtendBuffer(s, (uint32_t)(length - s->length)) != 0)
            return -1;
    }
    uint32_t old = s->length;
    size_t out = (size_t)length;
    // Backwards, so that the growing text does not overwrite unread bytes. 0xE5 becomes C3 A5: the
    // low six bits go into the second byte, the top two into the first.
    for (uint32_t i = text; i-- > 0;) {
        unsigned char c = (unsigned char)s->text[i];
        if (c < 0x80) {
            s->text[--out] = (char)c;
        } else {
            s->text[--out] = (char)(0x80 | (c & 0x3F));
            s->text[--out] = (char)(0xC0 | (c >> 6));
        }
    }
    if (old > length)
        memset(s->text + length, 0, old - (size_t)length);
    SetLength(s, (uint32_t)length);
    // Converting twice would turn every letter into two wrong ones.
    s->encoding = 0;
    return 0;
}

int wString_toLower(wString* s) { return s->text != NULL ? toLowerCase(s->text) : 0; }
int wString_toUpper(wString* s) { return s->text != NULL ? toUpperCase(s->text) : 0; }

// ---- Files

// The resolved path in a copy of its own (the shared buffer is reused by
// every file operation); false for a NULL or refused path (logged there).
static bool Resolve(const char* path, char* out)
{
    if (path == NULL)
        return false;
    const char* full = Folder_GetFullPath(path);
    if (full[0] == '\0')
        return false;
    memcpy(out, full, strlen(full) + 1);
    return true;
}

// A point on the monotonic clock, so changing the system time does not affect it. 0 seconds stands
// for 5.
static uint32_t Deadline(uint32_t seconds) { return SystemMonotonic() + (seconds == 0 ? 5 : seconds); }

// Writes every byte before the deadline. 0, -3 too many writes that moved
// nothing (11 retries in the whole call), -4 the deadline passed.
static int WriteAll(FILE* file, const char* bytes, uint32_t n, uint32_t deadline)
{
    int empty = 0;
    uint32_t done = 0;
    while (done < n) {
        if (SystemMonotonic() >= deadline)
            return -4;
        size_t moved = fwrite(bytes + done, 1, n - done, file);
        if (moved == 0) {
            if (++empty > 11)
                return -3;
            // Clears the stream's error flag before the next try.
            clearerr(file);
            continue;
        }
        // A partial write counts as progress; the next round goes on behind it.
        done += (uint32_t)moved;
    }
    return 0;
}

// Carries the string and deadline through File_WriteAtomicWith to SaveWriter, and brings the exact
// write result back, which the return code of that function alone does not tell.
struct SaveContext {
    const wString* s;
    uint32_t deadline;
    int result;
};

static int SaveWriter(FILE* file, void* context)
{
    SaveContext* c = (SaveContext*)context;
    c->result = WriteAll(file, Text(c->s), c->s->length, c->deadline);
    return c->result;
}

// Opens with mode, writes, flushes and closes; results as wString_SaveToFile.
static int WriteInPlace(const wString* s, const char* resolved, const char* mode, uint32_t seconds)
{
    FILE* file = NULL;
    if (File_Open(&file, resolved, mode) != 0)
        return -2;
    // A write error is kept even if closing fails as well.
    int result = WriteAll(file, Text(s), s->length, Deadline(seconds));
    // A full disk often shows only at the flush.
    if (File_Close(file) != 0 && result == 0)
        result = -3;
    return result;
}

// 0 saved, -2 the path can not be used or opened, -3 writing failed, -4 the deadline passed, -5
// any other failure of the atomic write.
int wString_SaveToFile(const wString* s, const char* path, uint32_t seconds)
{
    // A path that can not be resolved is a file that does not open.
    char resolved[FOLDER_PATH_SIZE];
    if (!Resolve(path, resolved))
        return -2;
    struct stat st;
    // lstat looks at a link itself, so links, devices and pipes are written in place. Regular
    // files, and names that do not exist yet, take the atomic way below.
    if (lstat(resolved, &st) == 0 && !S_ISREG(st.st_mode))
        return WriteInPlace(s, resolved, "w+b", seconds);

    SaveContext context = {s, Deadline(seconds), 0};
    int r = File_WriteAtomicWith(resolved, SaveWriter, &context, 0);
    switch (r) {
    case 0:
    case -6: // the content is in place; only the folder's sync failed (logged)
        return 0;
    case -1:
    case -2:
        return -2;
    case -3:
        // Tells a passed deadline (-4) from a failed write (-3). With no error from the writer
        // itself, the failure came from elsewhere and counts as -3.
        return context.result != 0 ? context.result : -3;
    default:
        return -5;
    }
}

int wString_AppendToFile(const wString* s, const char* path, uint32_t seconds)
{
    char resolved[FOLDER_PATH_SIZE];
    if (!Resolve(path, resolved))
        return -2;
    return WriteInPlace(s, resolved, "a+b", seconds);
}

// "folder/name" into out; a path that does not fit is refused, never cut.
static bool JoinPath(char* out, size_t size, const char* folder, const char* name)
{
    if (folder == NULL || name == NULL)
        return false;
    int n = snprintf(out, size, "%s/%s", folder, name);
    // snprintf returns the length it needed, so a value of size or more means the path was cut.
    return n >= 0 && (size_t)n < size;
}

int wString_SaveToFilename(const wString* s, const char* folder, const char* name, uint32_t seconds)
{
    char path[FOLDER_PATH_SIZE];
    if (!JoinPath(path, sizeof path, folder, name))
        return -2;
    return wString_SaveToFile(s, path, seconds);
}

// Replaces the content with the whole file. -1 when it does not open, with the old content kept;
// -2 when there is no buffer, the file is empty or it does not fit; -3 when reads bring nothing;
// -4 when the deadline passed. After -3 or -4 the part read so far stays in the string.
int wString_ReadFromFile(wString* s, const char* path, uint32_t seconds)
{
    if (s->text == NULL)
        return -2;
    FILE* file = NULL;
    if (File_Open(&file, path, "r+b") != 0)
        return -1;
    // Whatever the string held before is replaced, never prefixed.
    wString_Clear(s);
    int64_t size = File_GetSize(file);
    int result = 0;
    if (size <= 0 || (uint64_t)size > MAX_CAPACITY || wString_ExtendBuffer(s, (uint32_t)size) != 0)
        result = -2;
    uint32_t deadline = Deadline(seconds);
    int empty = 0;
    // Reads up to the size measured above. Bytes added to the file later are ignored; a file that
    // shrank brings empty reads until the retries run out.
    while (result == 0 && s->length < (uint64_t)size) {
        if (SystemMonotonic() >= deadline) {
            result = -4;
            break;
        }
        size_t got = fread(s->text + s->length, 1, (size_t)((uint64_t)size - s->length), file);
        if (got == 0) {
            if (++empty > 11)
                result = -3;
            clearerr(file);
            continue;
        }
        // Progress resets the count, so only 12 empty reads in a row give up, unlike in WriteAll,
        // where they add up over the call.
        empty = 0;
        SetLength(s, s->length + (uint32_t)got);
    }
    fclose(file);
    return result;
}

int wString_ReadFromFilename(wString* s, const char* folder, const char* name, uint32_t seconds)
{
    char path[FOLDER_PATH_SIZE];
    if (!JoinPath(path, sizeof path, folder, name))
        return -1;
    return wString_ReadFromFile(s, path, seconds);
}

// The stream belongs to the string until wString_CloseFile or wString_Dispose closes it. 1 when
// one is already open, which is kept.
int wString_OpenFile(wString* s, const char* path)
{
    if (s->file != NULL)
        return 1;
    FILE* file = NULL;
    if (File_Open(&file, path, "r+b") != 0)
        return -1;
    s->file = file;
    return 0;
}

// Appends the next line without its line end and returns the number of bytes added, 0 for a blank
// line. Clear the string between calls, or the lines run together. -1 at the end of the file, -2
// without a file or on a read error, -3 when the string can not grow.
int wString_ReadLine(wString* s)
{
    if (s->file == NULL)
        return -2;
    int appended = 0;
    for (;;) {
        int c = fgetc(s->file);
        if (c == EOF) {
            if (ferror(s->file))
                return -2;
            wrintf("FOUND EOF!\r\n");
            // A last line without a line end also arrives here, so its bytes are in the string
            // although the result is -1.
            return -1;
        }
        if (c == '\r' || c == '\n') {
            int next = fgetc(s->file);
            // CR LF and LF CR count as one line end. For two LFs the second is put back and gives
            // a blank line on the next call.
            bool pair = (c == '\r' && next == '\n') || (c == '\n' && next == '\r');
            if (next != EOF && !pair)
                ungetc(next, s->file);
            return appended;
        }
        char byte = (char)c;
        if (AppendBytes(s, &byte, 1) != 0)
            return -3;
        appended++;
    }
}

int wString_CloseFile(wString* s)
{
    if (s->file == NULL)
        return 1;
    fclose(s->file);
    // Keeps wString_Dispose from closing the stream a second time and lets wString_OpenFile open
    // another.
    s->file = NULL;
    return 0;
}
