/*
 * Keeps one typed value as a type number, a byte size and overlapping data members, and converts
 * it between text such as "UI8(5)", C numbers and fixed-length byte slots. The type number indexes
 * the name and bit-size tables. It also steers the conversions, so it must be set before a slot is
 * read or a number is stored without a change of type. Parsing fills a temporary and copies it out
 * on success. Printed text lives in the shared g_StringBuffer and quick parsing writes the shared
 * g_ComValue, so a result lasts until that storage is used again.
 */
#include "com/ComValue.h"

#include "Libs/JSON/jansson_extend.h"
#include "foundation/Hex.h"
#include "foundation/Memory.h"
#include "foundation/StringBuffer.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Indexed by type number, so the order must match the type constants and the bit-size table below.
// The same spellings are printed and accepted by the parser, so changing one also changes which
// stored texts can be read back.
const char* const ComValue_Type_PRI[ComValue_Type_COUNT] = {
    "NONE", "UI8",  "UI16",  "UI32",   "UI64",   "I8",   "I16",   "I32", "I64",
    "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP",
};

// Widths in bits, in the same order as the names. Byte sizes come from dividing by 8, which gives
// 16 for UUID but 0 for BOOL (1 / 8). Code that needs the real byte count of a BOOL therefore
// handles it separately.
const uint16_t ComValue_Type_BitSize[ComValue_Type_COUNT] = {
    0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32,
};

// Shared result of ComValue_QuickParse; a later successful call overwrites what an earlier caller
// still points to.
ComValue g_ComValue;

// The range check comes before the table access, so a type number taken from outside data gives
// "UNKNOWN" instead of a read past the table.
const char* ComValue_Type_ToString(uint32_t type)
{
    return type < ComValue_Type_COUNT ? ComValue_Type_PRI[type] : "UNKNOWN";
}

// Name given by pointer and length, so that parsing never copies the name.
static int ComValue_Type_Find(const char* name, size_t length)
{
    for (uint32_t t = 0; t < ComValue_Type_COUNT; t++) {
        const char* candidate = ComValue_Type_PRI[t];
        // Comparing the lengths first keeps memcmp inside both strings and rules out prefix
        // matches: "UI" does not match "UI8", and "UI16" is not taken for "UI8". The match is
        // case-sensitive.
        if (strlen(candidate) == length && memcmp(candidate, name, length) == 0)
            return (int)t;
    }
    return -1;
}

// An unknown name and a NULL both give NONE, the same answer as the text "NONE". A caller that
// must tell them apart cannot do so from this result.
uint8_t ComValue_Type_Parse(const char* name)
{
    if (name == NULL)
        return ComValue_Type_NONE;
    int t = ComValue_Type_Find(name, strlen(name));
    return t < 0 ? (uint8_t)ComValue_Type_NONE : (uint8_t)t;
}

uint32_t ComValue_GetBitSize(uint32_t type)
{
    return type < ComValue_Type_COUNT ? ComValue_Type_BitSize[type] : 0;
}

// The two comparisons rely on UI8 through I64 being consecutive type numbers, with the unsigned
// types first. BOOL lies outside that range and does not count as a number, so the arithmetic
// functions leave it alone.
int ComValue_IsNumber(const ComValue* value)
{
    if (value == NULL)
        return 0;
    return (value->type >= ComValue_Type_UI8 && value->type <= ComValue_Type_I64) ||
           value->type == ComValue_Type_FLOAT || value->type == ComValue_Type_DOUBLE;
}

// Zeroes the data as well as type and size. The setters depend on this for string terminators and
// for unused bytes that do not carry over from the previous value.
void ComValue_Clear(ComValue* value)
{
    if (value == NULL)
        return;
    memset(value, 0, sizeof(*value));
}

// The caller must pass a non-NULL value and a type below ComValue_Type_COUNT, since neither is
// checked before use here. Because the whole value is wiped, the data has to be written after this
// call, and any source inside the same value must be copied out before it.
static void ComValue_Begin(ComValue* value, uint8_t type)
{
    ComValue_Clear(value);
    value->type = type;
    value->size = (uint8_t)(ComValue_Type_BitSize[type] / 8);
}

void ComValue_SetUInt8(ComValue* value, uint8_t v)
{
    if (value == NULL)
        return;
    ComValue_Begin(value, ComValue_Type_UI8);
    value->data.ui8 = v;
}

void ComValue_SetUInt16(ComValue* value, uint16_t v)
{
    if (value == NULL)
        return;
    ComValue_Begin(value, ComValue_Type_UI16);
    value->data.ui16 = v;
}

void ComValue_SetUInt32(ComValue* value, uint32_t v)
{
    if (value == NULL)
        return;
    ComValue_Begin(value, ComValue_Type_UI32);
    value->data.ui32 = v;
}

void ComValue_SetUInt64(ComValue* value, uint64_t v)
{
    if (value == NULL)
        return;
    ComValue_Begin(value, ComValue_Type_UI64);
    value->data.ui64 = v;
}

void ComValue_SetInt8(ComValue* value, int8_t v)
{
    if (value == NULL)
        return;
    ComValue_Begin(value, ComValue_Type_I8);
    value->data.i8 = v;
}

void ComValue_SetInt16(ComValue* value, int16_t v)
{
    if (value == NULL)
        return;
    ComValue_Begin(value, ComValue_Type_I16);
    value->data.i16 = v;
}

void ComValue_SetInt32(ComValue* value, int32_t v)
{
    if (value == NULL)
        return;
    ComValue_Begin(value, ComValue_Type_I32);
    value->data.i32 = v;
}

void ComValue_SetInt64(ComValue* value, int64_t v)
{
    if (value == NULL)
        return;
    ComValue_Begin(value, ComValue_Type_I64);
    value->data.i64 = v;
}

void ComValue_SetBool(ComValue* value, int v)
{
    if (value == NULL)
        return;
    ComValue_Begin(value, ComValue_Type_BOOL);
    // The table division gives 0 for a BOOL, so the one byte is set by hand.
    value->size = 1;
    // Any nonzero argument is stored as exactly 1, because the printing and numeric conversions
    // test for the value 1.
    value->data.boolean = v != 0 ? 1 : 0;
}

// The type must have a table size equal to n, and n may be at most 16, the size of the local copy.
// A NULL on either side leaves the value as it was, with no error reported.
static void ComValue_SetBytes(ComValue* value, uint8_t type, const uint8_t* bytes, size_t n)
{
    if (value == NULL || bytes == NULL)
        return;
    uint8_t copy[16];
    memcpy(copy, bytes, n);   // the source may be the value's own data
    ComValue_Begin(value, type);
    memcpy(value->data.bytes, copy, n);
}

void ComValue_SetUUID(ComValue* value, const uint8_t bytes[16])
{
    ComValue_SetBytes(value, ComValue_Type_UUID, bytes, 16);
}

void ComValue_SetE48ID(ComValue* value, const uint8_t bytes[6])
{
    ComValue_SetBytes(value, ComValue_Type_E48ID, bytes, 6);
}

void ComValue_SetMAC(ComValue* value, const uint8_t bytes[6])
{
    ComValue_SetBytes(value, ComValue_Type_MAC, bytes, 6);
}

void ComValue_SetIP(ComValue* value, const uint8_t bytes[4])
{
    ComValue_SetBytes(value, ComValue_Type_IP, bytes, 4);
}

// Returns 0 on success, -1 when the bytes do not fit and -2 for a missing pointer. The length is
// checked first, so an overlong request gives -1 even with NULL pointers. NULL bytes with n of 0
// are accepted and make an empty buffer.
int ComValue_SetBuffer(ComValue* value, const uint8_t* bytes, size_t n)
{
    if (n > COMVALUE_BUFFER_MAX)
        return -1;
    if (value == NULL || (bytes == NULL && n > 0))
        return -2;
    // The copy is taken before the clear, so bytes that point into the value's own data survive.
    // Zero-length input skips memcpy because the pointer may then be NULL.
    uint8_t copy[COMVALUE_BUFFER_MAX];
    if (n > 0)
        memcpy(copy, bytes, n);
    ComValue_Clear(value);
    value->type = ComValue_Type_BUFFER;
    value->size = (uint8_t)n;
    if (n > 0)
        memcpy(value->data.bytes, copy, n);
    return 0;
}

// Text given by pointer and length (at most 128 characters).
static void ComValue_StoreString(ComValue* value, const char* text, size_t length)
{
    char copy[COMVALUE_STRING_MAX];
    memcpy(copy, text, length);   // the text may live in the value itself
    ComValue_Clear(value);
    value->type = ComValue_Type_STRING;
    // The size counts the terminator: "abc" gives 4 and an empty text gives 1. The NUL itself is
    // not written here; it is left over from the clear, which is why the clear must precede the
    // copy back.
    value->size = (uint8_t)(length + 1);
    memcpy(value->data.string, copy, length);
}

// With cut set, a long text is shortened to the first 128 characters. Without it the call returns
// -1 and the value stays unchanged. A NULL pointer gives -2.
int ComValue_SetString(ComValue* value, const char* text, int cut)
{
    if (value == NULL || text == NULL)
        return -2;
    // Looking one character beyond the limit is enough to tell a text that fits from one that does
    // not: 128 characters pass, while 129 or more all report 129. A very long text is thus not
    // scanned to its end.
    size_t length = strnlen(text, COMVALUE_STRING_MAX + 1);
    if (length > COMVALUE_STRING_MAX) {
        if (!cut)
            return -1;
        length = COMVALUE_STRING_MAX;
    }
    ComValue_StoreString(value, text, length);
    return 0;
}

// Uses the 16 bytes of a freshly generated UUID as its source, which covers the largest fixed-size
// type. An unknown type leaves the value untouched.
void ComValue_Randomize(ComValue* value, uint32_t type)
{
    if (value == NULL || type >= ComValue_Type_COUNT)
        return;
    uuid fresh;
    uuid_Generate(&fresh);
    const uint8_t* random = fresh.bytes;
    ComValue_Begin(value, (uint8_t)type);
    switch (type) {
    case ComValue_Type_BOOL:
        value->size = 1;
        // Bytes 0 to 128 give 0 and bytes 129 to 255 give 1.
        value->data.boolean = random[0] > 128 ? 1 : 0;
        break;
    case ComValue_Type_NONE:
    case ComValue_Type_STRING:
    case ComValue_Type_BUFFER:
        // The table gives these variable-length types a nonzero size, so it is reset to match the
        // empty contents left by the clear.
        value->size = 0;
        break;
    default:
        // Every other type is a fixed number of bytes; the integer and float
        // members alias the first bytes of the data, so copying the bytes
        // fills them in the machine's order.
        memcpy(value->data.bytes, random, value->size);
        break;
    }
}

// Requires the exact type UUID; there is no conversion from text or other bytes. The target is
// written only when 0 is returned.
int ComValue_ToUUID(const ComValue* value, uuid* target)
{
    if (value == NULL || target == NULL)
        return -1;
    if (value->type != ComValue_Type_UUID)
        return -2;
    uuid_Set(target, value->data.bytes);
    return 0;
}

// The local value may go out of scope because the returned text is in g_StringBuffer. The clear
// matters for an unknown type: Randomize then does nothing and the result is "NONE()".
const char* ComValue_RandomizeToString(uint32_t type)
{
    ComValue value;
    ComValue_Clear(&value);
    ComValue_Randomize(&value, type);
    return ComValue_ToString(&value);
}

// Writes two lowercase digits per byte, high half first, and then a NUL, so out needs 2 * n + 1
// characters. The byte 0xA5 becomes "a5", and n of 0 gives an empty string.
static void ComValue_HexTo(char* out, const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out[2 * n] = '\0';
}

// Contents of a valid value into out (room for at least 512 bytes, which
// the longest contents, a DOUBLE of 1e308, stays well inside).
static void ComValue_FormatContents(const ComValue* value, char* out, size_t size, int exact)
{
    const ComValue_Data& d = value->data;
    switch (value->type) {
    case ComValue_Type_UI8: snprintf(out, size, "%u", (unsigned)d.ui8); break;
    case ComValue_Type_UI16: snprintf(out, size, "%u", (unsigned)d.ui16); break;
    case ComValue_Type_UI32: snprintf(out, size, "%u", (unsigned)d.ui32); break;
    case ComValue_Type_UI64: snprintf(out, size, "%llu", (unsigned long long)d.ui64); break;
    case ComValue_Type_I8: snprintf(out, size, "%i", (int)d.i8); break;
    case ComValue_Type_I16: snprintf(out, size, "%i", (int)d.i16); break;
    case ComValue_Type_I32: snprintf(out, size, "%i", (int)d.i32); break;
    case ComValue_Type_I64: snprintf(out, size, "%lli", (long long)d.i64); break;
    case ComValue_Type_BOOL:
        if (exact)
            snprintf(out, size, "%s", d.boolean == 1 ? "true" : "false");
        else
            snprintf(out, size, "%s", d.boolean == 1 ? "True" : "False");
        break;
    case ComValue_Type_FLOAT: snprintf(out, size, "%2.2f", (double)d.f32); break;
    case ComValue_Type_DOUBLE: snprintf(out, size, "%2.4lf", d.f64); break;
    // The precision stops the read after 128 characters even if the data holds no terminator.
    case ComValue_Type_STRING: snprintf(out, size, "%.128s", d.string); break;
    case ComValue_Type_BUFFER: {
        // The size byte may be larger than the data area, so it is limited before the bytes are
        // read.
        size_t n = value->size < COMVALUE_DATA_SIZE ? value->size : COMVALUE_DATA_SIZE;
        ComValue_HexTo(out, d.bytes, n);
        break;
    }
    case ComValue_Type_UUID: uuid_ToString(d.bytes, out); break;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: ComValue_HexTo(out, d.bytes, 6); break;
    case ComValue_Type_IP:
        snprintf(out, size, "%u.%u.%u.%u", d.bytes[0], d.bytes[1], d.bytes[2], d.bytes[3]);
        break;
    default: out[0] = '\0'; break;
    }
}

const char* ComValue_ToString(const ComValue* value)
{
    if (value == NULL) {
        snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "NULL()");
        return g_StringBuffer;
    }
    if (value->type >= ComValue_Type_COUNT) {
        snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "UNKNOWN()");
        return g_StringBuffer;
    }
    const char* name = ComValue_Type_PRI[value->type];
    size_t n = strlen(name);
    memcpy(g_StringBuffer, name, n);
    g_StringBuffer[n++] = '(';
    // The extra 1 taken off the room leaves space for the closing parenthesis. The contents and
    // their NUL fit within the reduced size; the parenthesis then overwrites that NUL and a new
    // one follows it.
    ComValue_FormatContents(value, g_StringBuffer + n, STRING_BUFFER_SIZE - n - 1, 0);
    n += strlen(g_StringBuffer + n);
    g_StringBuffer[n++] = ')';
    g_StringBuffer[n] = '\0';
    return g_StringBuffer;
}

// Gives the contents without a type name, so a UI8 of 5 becomes "5". NULL and unknown types give
// an empty string, which looks the same as an empty STRING. The result is in the same shared
// buffer as ComValue_ToString.
const char* ComValue_ToString_ex(const ComValue* value)
{
    if (value == NULL || value->type >= ComValue_Type_COUNT) {
        g_StringBuffer[0] = '\0';
        return g_StringBuffer;
    }
    ComValue_FormatContents(value, g_StringBuffer, STRING_BUFFER_SIZE, 1);
    return g_StringBuffer;
}


// Exactly 12 hex digits: 0; -1 fewer than 6 bytes; -2 characters beyond.
// The bytes come from the common hex reader, which skips ':' between pairs,
// so "00:11:aa:bb:cc:dd" gives its 6 bytes and is refused for the
// characters beyond the 12 digits.
static int ParseSixBytes(const char* text, size_t length, uint8_t out[6])
{
    // Shorter contents cannot hold 6 pairs; the length bound also keeps the
    // reader from looking past the contents.
    if (length < 12 || hex_parse(text, length, out, 6) != 6)
        return -1;
    return length == 12 ? 0 : -2;
}

// The numeric conversions read from the caller's NUL-terminated text in place:
// the contents end at a ')', which no number can contain, so a conversion
// stops there at the latest. "end" marks where the contents end; a
// conversion must stop exactly there.
struct NumberCodes {
    int none;
    int extra;
};

// Reads decimal digits, so "12x" gives the extra code and empty contents give the none code. Since
// *out is written on success alone, the caller's starting 0 remains after a failure.
static int ParseUnsigned(const char* start, const char* end, NumberCodes codes, uint64_t* out)
{
    char* stop = NULL;
    errno = 0;
    unsigned long long v = strtoull(start, &stop, 10);
    if (stop == start)
        return codes.none;
    if (stop != end)
        return codes.extra;
    *out = (uint64_t)v;
    return 0;
}

static int ParseSigned(const char* start, const char* end, NumberCodes codes, int64_t* out)
{
    char* stop = NULL;
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. The unsigned
    // parser is fixed to base 10, so there "0x10" stops at the x and is refused.
    long long v = strtoll(start, &stop, 0);
    if (stop == start)
        return codes.none;
    if (stop != end)
        return codes.extra;
    *out = (int64_t)v;
    return 0;
}

// Needs four numbers separated by single dots: -35 means a number or dot is missing, -36 means
// text remains after the fourth number. "10.0.0" gives -35 and "10.0.0.1.2" gives -36.
static int ParseIP(const char* start, const char* end, uint8_t out[4])
{
    const char* p = start;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (p >= end || *p != '.')
                return -35;
            p++;
        }
        // 64-bit on every target, so an overlong number cuts the same way.
        char* stop = NULL;
        unsigned long long v = strtoull(p, &stop, 10);
        if (stop == p || stop > end)
            return -35;
        // The low eight bits are kept, so 300 is stored as 44.
        out[i] = (uint8_t)v;
        p = stop;
    }
    return p == end ? 0 : -36;
}

// Expects a value already prepared by ComValue_Begin, with its type and table size set and its
// data zeroed. Returns 0 or a negative code specific to the type and the failure. The value may be
// partly written on failure, so the caller has to discard it then.
static int ComValue_ParseContents(ComValue* v, const char* c, size_t length)
{
    const char* end = c + length;
    uint64_t u = 0;
    int64_t s = 0;
    int r = 0;
    char* stop = NULL;
    switch (v->type) {
    case ComValue_Type_NONE:
        return 0;
    case ComValue_Type_UI8:
        r = ParseUnsigned(c, end, {-6, -7}, &u);
        // Narrowing happens after the text is accepted, so a number too large for the type is cut
        // rather than refused: "UI8(300)" stores 44. The other narrow integer types do the same.
        v->data.ui8 = (uint8_t)u;
        return r;
    case ComValue_Type_UI16:
        r = ParseUnsigned(c, end, {-8, -9}, &u);
        v->data.ui16 = (uint16_t)u;
        return r;
    case ComValue_Type_UI32:
        r = ParseUnsigned(c, end, {-10, -11}, &u);
        v->data.ui32 = (uint32_t)u;
        return r;
    case ComValue_Type_UI64:
        r = ParseUnsigned(c, end, {-12, -13}, &u);
        v->data.ui64 = u;
        return r;
    case ComValue_Type_I8:
        r = ParseSigned(c, end, {-14, -15}, &s);
        v->data.i8 = (int8_t)s;
        return r;
    case ComValue_Type_I16:
        r = ParseSigned(c, end, {-16, -17}, &s);
        v->data.i16 = (int16_t)s;
        return r;
    case ComValue_Type_I32:
        r = ParseSigned(c, end, {-18, -19}, &s);
        v->data.i32 = (int32_t)s;
        return r;
    case ComValue_Type_I64:
        r = ParseSigned(c, end, {-20, -21}, &s);
        v->data.i64 = s;
        return r;
    case ComValue_Type_BOOL:
        // The size stays the bit size / 8 (0), as a BOOL read from the wire has it.
        if (length == 4) {
            if (memcmp(c, "true", 4) != 0 && memcmp(c, "True", 4) != 0)
                return -22;
            v->data.boolean = 1;
            return 0;
        }
        if (length == 5) {
            if (memcmp(c, "false", 5) != 0 && memcmp(c, "False", 5) != 0)
                return -23;
            v->data.boolean = 0;
            return 0;
        }
        return -24;
    case ComValue_Type_FLOAT:
        v->data.f32 = strtof(c, &stop);
        if (stop == c)
            return -25;
        return stop == end ? 0 : -26;
    case ComValue_Type_DOUBLE:
        v->data.f64 = strtod(c, &stop);
        if (stop == c)
            return -27;
        return stop == end ? 0 : -28;
    case ComValue_Type_STRING:
        // Long contents are cut here without an error, unlike ComValue_SetString with cut off. The
        // terminator comes from the zeroed data, and the size counts it.
        if (length > COMVALUE_STRING_MAX)
            length = COMVALUE_STRING_MAX;
        memcpy(v->data.string, c, length);
        v->size = (uint8_t)(length + 1);
        return 0;
    case ComValue_Type_BUFFER:
        // A printed BUFFER is refused, so its text form works in one direction.
        return -29;
    case ComValue_Type_UUID: {
        // The contents must start with a UUID text; what follows is ignored.
        if (length < 36)
            return -30;
        // The contents are followed by more of the input rather than a NUL, so the 36 characters
        // are copied out and terminated for uuid_Parse.
        char text[37];
        memcpy(text, c, 36);
        text[36] = '\0';
        uuid parsed;
        if (uuid_Parse(&parsed, text) != 0)
            return -30;
        memcpy(v->data.bytes, parsed.bytes, 16);
        return 0;
    }
    case ComValue_Type_E48ID:
        r = ParseSixBytes(c, length, v->data.bytes);
        // Maps the helper's two results to codes of this type, so a caller can tell a bad E48ID
        // from a bad MAC by the number alone.
        return r == 0 ? 0 : (r == -1 ? -31 : -32);
    case ComValue_Type_MAC:
        r = ParseSixBytes(c, length, v->data.bytes);
        return r == 0 ? 0 : (r == -1 ? -33 : -34);
    case ComValue_Type_IP:
        return ParseIP(c, end, v->data.bytes);
    default:
        return -4;
    }
}

// Reads one TYPE(contents) item at the start of the text and returns the number of characters
// used, so a caller can continue behind it: "UI8(5)" returns 6. Errors are negative, and NULL as
// target just checks the text.
int ComValue_Parse(const char* text, ComValue* target)
{
    if (text == NULL)
        return -1;
    // The name is whatever precedes the first parenthesis, with no trimming, so a leading space
    // makes the type unknown.
    const char* open = strchr(text, '(');
    if (open == NULL)
        return -2;
    size_t nameLength = (size_t)(open - text);
    if (nameLength < 1 || nameLength > 15)
        return -3;
    int type = ComValue_Type_Find(text, nameLength);
    if (type < 0)
        return -4;
    const char* contents = open + 1;
    // The first closing parenthesis ends the contents and there is no escape for it: "STRING(a)b)"
    // stores "a" and returns 9.
    const char* close = strchr(contents, ')');
    if (close == NULL)
        return -5;

    // Parsing goes into a temporary so that a failure leaves the target exactly as it was. It also
    // lets the text lie inside the target.
    ComValue temp;
    ComValue_Begin(&temp, (uint8_t)type);
    int r = ComValue_ParseContents(&temp, contents, (size_t)(close - contents));
    if (r < 0)
        return r;
    if (target != NULL)
        *target = temp;
    return (int)(close - text) + 1;
}

int ComValue_ParseJSON(json_t* object, const char* name, ComValue* value)
{
    // Clearing first means that a missing member or an unreadable text leaves a zeroed value, not
    // the previous one. This differs from ComValue_Parse, which keeps the old target on failure.
    ComValue_Clear(value);
    const char* text = NULL;
    if (jansson_extend_getStringValueByName(object, name, &text) != 0 || text == NULL)
        return -1;
    return ComValue_Parse(text, value);
}

// Returns a pointer to the shared g_ComValue, or NULL after logging the error. Copy the value to
// keep it beyond the next call. A failed parse does not change g_ComValue, so a pointer from an
// earlier success still shows its old contents.
ComValue* ComValue_QuickParse(const char* text)
{
    int r = ComValue_Parse(text, &g_ComValue);
    if (r < 0) {
        wrintf("ComValue_QuickParse: Failed to parse string: \"%s\" error: %i\r\n",
               text != NULL ? text : "", r);
        return NULL;
    }
    return &g_ComValue;
}

// The tolerance compare of the float types; NaN is equal only to NaN, and
// equal infinities are equal (their difference would be NaN).
static int DifferentWithin(double a, double b, double diff, double tolerance, int inclusive)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) ? 0 : 1;
    if (a == b)
        return 0;
    // Reached when neither side is NaN and the two are unequal. An infinity against a finite
    // number has an infinite difference here and so counts as different.
    diff = std::fabs(diff);
    return inclusive ? diff >= tolerance : diff > tolerance;
}

// Returns 0 for equal and 1 for different; it gives no ordering, so it cannot be used for sorting.
// Two NULL pointers are equal, and one NULL differs from a value.
int ComValue_Compare(const ComValue* a, const ComValue* b)
{
    if (a == NULL || b == NULL)
        return a == b ? 0 : 1;
    if (a->type != b->type) {
        // Values of different types differ, apart from FLOAT against DOUBLE. There the first
        // operand sets the precision and tolerance: FLOAT 1.0 against DOUBLE 1.005 is equal within
        // 0.01, while the same pair with the DOUBLE first is different because the limit is
        // 0.0001.
        if (a->type == ComValue_Type_FLOAT && b->type == ComValue_Type_DOUBLE) {
            float bf = (float)b->data.f64;
            return DifferentWithin(a->data.f32, bf, (double)(a->data.f32 - bf), 0.01, 0);
        }
        if (a->type == ComValue_Type_DOUBLE && b->type == ComValue_Type_FLOAT) {
            double bd = b->data.f32;
            return DifferentWithin(a->data.f64, bd, a->data.f64 - bd, 0.0001, 0);
        }
        return 1;
    }
    const ComValue_Data& x = a->data;
    const ComValue_Data& y = b->data;
    switch (a->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    // Signed and unsigned types of the same width share storage, so comparing the unsigned member
    // is a plain test of the same bits.
    case ComValue_Type_BOOL: return x.ui8 != y.ui8;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return x.ui16 != y.ui16;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: return x.ui32 != y.ui32;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: return x.ui64 != y.ui64;
    case ComValue_Type_FLOAT:
        return DifferentWithin(x.f32, y.f32, (double)(x.f32 - y.f32), 0.01, 1);
    case ComValue_Type_DOUBLE:
        return DifferentWithin(x.f64, y.f64, x.f64 - y.f64, 0.0001, 1);
    case ComValue_Type_STRING:
        // Stops at the first NUL, so leftover bytes behind a shorter text do not make equal
        // strings differ.
        return strncmp(x.string, y.string, COMVALUE_STRING_MAX + 1) != 0;
    case ComValue_Type_BUFFER: {
        if (a->size != b->size)
            return 1;
        size_t n = a->size < COMVALUE_DATA_SIZE ? a->size : COMVALUE_DATA_SIZE;
        return memcmp(x.bytes, y.bytes, n) != 0;
    }
    case ComValue_Type_UUID: return memcmp(x.bytes, y.bytes, 16) != 0;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return memcmp(x.bytes, y.bytes, 6) != 0;
    case ComValue_Type_IP: return memcmp(x.bytes, y.bytes, 4) != 0;
    default: return 0;
    }
}

// Computes a minus b into the data of out. The type and size of out are not set, so the caller
// must give it the right type before using it as a value. Returns 1 for different types. For text
// and byte types it returns 0 without writing a difference.
int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out)
{
    if (a == NULL || b == NULL || out == NULL)
        return -1;
    if (a->type != b->type)
        return 1;
    const ComValue_Data& x = a->data;
    const ComValue_Data& y = b->data;
    // Unsigned arithmetic: differences wrap in the type's width instead of
    // overflowing a signed type.
    switch (a->type) {
    // A UI8 of 3 minus 5 gives 254. For I8, -128 minus 1 is computed as 128 - 1 and gives 127.
    case ComValue_Type_UI8: out->data.ui8 = (uint8_t)(x.ui8 - y.ui8); break;
    case ComValue_Type_I8: out->data.i8 = (int8_t)(uint8_t)((uint8_t)x.i8 - (uint8_t)y.i8); break;
    case ComValue_Type_UI16: out->data.ui16 = (uint16_t)(x.ui16 - y.ui16); break;
    case ComValue_Type_I16:
        out->data.i16 = (int16_t)(uint16_t)((uint16_t)x.i16 - (uint16_t)y.i16);
        break;
    case ComValue_Type_UI32: out->data.ui32 = x.ui32 - y.ui32; break;
    case ComValue_Type_I32: out->data.i32 = (int32_t)((uint32_t)x.i32 - (uint32_t)y.i32); break;
    case ComValue_Type_UI64: out->data.ui64 = x.ui64 - y.ui64; break;
    case ComValue_Type_I64: out->data.i64 = (int64_t)((uint64_t)x.i64 - (uint64_t)y.i64); break;
    case ComValue_Type_FLOAT: out->data.f32 = x.f32 - y.f32; break;
    case ComValue_Type_DOUBLE: out->data.f64 = x.f64 - y.f64; break;
    // For a BOOL the delta says whether the two values differ, not which way.
    case ComValue_Type_BOOL: out->data.boolean = x.boolean != y.boolean ? 1 : 0; break;
    default: break;
    }
    return 0;
}

// Non-numeric types give 0.0; the text of a STRING is not parsed. Integers up to 2^53 in size
// convert exactly, and larger 64-bit ones are rounded to the nearest double.
double ComValue_ToDouble(const ComValue* value)
{
    if (value == NULL)
        return 0.0;
    const ComValue_Data& d = value->data;
    switch (value->type) {
    case ComValue_Type_UI8: return d.ui8;
    case ComValue_Type_UI16: return d.ui16;
    case ComValue_Type_UI32: return d.ui32;
    case ComValue_Type_UI64: return (double)d.ui64;
    case ComValue_Type_I8: return d.i8;
    case ComValue_Type_I16: return d.i16;
    case ComValue_Type_I32: return d.i32;
    case ComValue_Type_I64: return (double)d.i64;
    case ComValue_Type_BOOL: return d.boolean == 1 ? 1.0 : 0.0;
    case ComValue_Type_FLOAT: return d.f32;
    case ComValue_Type_DOUBLE: return d.f64;
    default: return 0.0;
    }
}

float ComValue_ToFloat(const ComValue* value)
{
    if (value == NULL)
        return 0.0f;
    switch (value->type) {
    // The 64-bit integers convert straight to float so that they are rounded once. Going through
    // double first would round twice and could end on a neighbouring float.
    case ComValue_Type_UI64: return (float)value->data.ui64;
    case ComValue_Type_I64: return (float)value->data.i64;
    case ComValue_Type_FLOAT: return value->data.f32;
    default: return (float)ComValue_ToDouble(value);
    }
}

// Integer views of the integer types, widened by their signedness.
static int ComValue_IsUnsigned(uint8_t type)
{
    return type >= ComValue_Type_UI8 && type <= ComValue_Type_UI64;
}

static int ComValue_IsSigned(uint8_t type)
{
    return type >= ComValue_Type_I8 && type <= ComValue_Type_I64;
}

// Meant to be called after ComValue_IsUnsigned has accepted the type, because any type not listed
// is read as a 64-bit integer. ComValue_SignedOf has the same precondition.
static uint64_t ComValue_UnsignedOf(const ComValue* value)
{
    switch (value->type) {
    case ComValue_Type_UI8: return value->data.ui8;
    case ComValue_Type_UI16: return value->data.ui16;
    case ComValue_Type_UI32: return value->data.ui32;
    default: return value->data.ui64;
    }
}

static int64_t ComValue_SignedOf(const ComValue* value)
{
    switch (value->type) {
    case ComValue_Type_I8: return value->data.i8;
    case ComValue_Type_I16: return value->data.i16;
    case ComValue_Type_I32: return value->data.i32;
    default: return value->data.i64;
    }
}

static double ComValue_FloatOf(const ComValue* value)
{
    return value->type == ComValue_Type_FLOAT ? (double)value->data.f32 : value->data.f64;
}

int64_t ComValue_ToInt64(const ComValue* value)
{
    if (value == NULL)
        return 0;
    if (ComValue_IsUnsigned(value->type))
        return (int64_t)ComValue_UnsignedOf(value);
    // Widening through the signed member keeps the sign: an I8 of -1 becomes -1, not 255. A UI64
    // above INT64_MAX, in the branch before, keeps its bits and becomes negative.
    if (ComValue_IsSigned(value->type))
        return ComValue_SignedOf(value);
    switch (value->type) {
    case ComValue_Type_BOOL: return value->data.boolean == 1 ? 1 : 0;
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE:
        return Memory_DoubleToInt64(ComValue_FloatOf(value), INT64_MIN, INT64_MAX);
    default: return 0;
    }
}

uint64_t ComValue_ToUInt64(const ComValue* value)
{
    if (value == NULL)
        return 0;
    if (ComValue_IsUnsigned(value->type))
        return ComValue_UnsignedOf(value);
    // A negative value keeps its two's complement bits, so an I8 of -1 becomes UINT64_MAX.
    // ComValue_ToInt32 depends on this to get -1 back from the low 32 bits.
    if (ComValue_IsSigned(value->type))
        return (uint64_t)ComValue_SignedOf(value);
    switch (value->type) {
    case ComValue_Type_BOOL: return value->data.boolean == 1 ? 1 : 0;
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE: return Memory_DoubleToUInt64(ComValue_FloatOf(value), UINT64_MAX);
    default: return 0;
    }
}

int32_t ComValue_ToInt32(const ComValue* value)
{
    if (value == NULL)
        return 0;
    // Floating-point values get the 32-bit limits, whereas integers are cut. A UI64 of 2^32 + 5
    // therefore gives 5, while a DOUBLE of the same amount gives INT32_MAX.
    if (value->type == ComValue_Type_FLOAT || value->type == ComValue_Type_DOUBLE)
        return (int32_t)Memory_DoubleToInt64(ComValue_FloatOf(value), INT32_MIN, INT32_MAX);
    return (int32_t)(uint32_t)ComValue_ToUInt64(value);   // the low 32 bits
}

uint32_t ComValue_ToUInt32(const ComValue* value)
{
    if (value == NULL)
        return 0;
    if (value->type == ComValue_Type_FLOAT || value->type == ComValue_Type_DOUBLE)
        return (uint32_t)Memory_DoubleToUInt64(ComValue_FloatOf(value), UINT32_MAX);
    return (uint32_t)ComValue_ToUInt64(value);
}

// The meaning of true depends on the type: unsigned values when nonzero, signed ones when above
// zero, and floating-point ones from 1.0. An I32 of -5 and a FLOAT of 0.5 are both false.
uint8_t ComValue_ToBool(const ComValue* value)
{
    if (value == NULL)
        return 0;
    if (ComValue_IsUnsigned(value->type))
        return ComValue_UnsignedOf(value) != 0;
    if (ComValue_IsSigned(value->type))
        return ComValue_SignedOf(value) > 0;
    switch (value->type) {
    case ComValue_Type_BOOL: return value->data.boolean != 0;
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE: return ComValue_FloatOf(value) >= 1.0;
    case ComValue_Type_STRING:
        // The match is exact, so a STRING of "1" or "TRUE" gives 0.
        return strcmp(value->data.string, "true") == 0 || strcmp(value->data.string, "True") == 0;
    default: return 0;
    }
}

// A floating-point number into an integer type, clamped to the type's range.
static void ComValue_StoreTruncated(ComValue* value, double d)
{
    ComValue_Data& o = value->data;
    switch (value->type) {
    case ComValue_Type_UI8: o.ui8 = (uint8_t)Memory_DoubleToUInt64(d, UINT8_MAX); break;
    case ComValue_Type_UI16: o.ui16 = (uint16_t)Memory_DoubleToUInt64(d, UINT16_MAX); break;
    case ComValue_Type_UI32: o.ui32 = (uint32_t)Memory_DoubleToUInt64(d, UINT32_MAX); break;
    case ComValue_Type_UI64: o.ui64 = Memory_DoubleToUInt64(d, UINT64_MAX); break;
    case ComValue_Type_I8: o.i8 = (int8_t)Memory_DoubleToInt64(d, INT8_MIN, INT8_MAX); break;
    case ComValue_Type_I16: o.i16 = (int16_t)Memory_DoubleToInt64(d, INT16_MIN, INT16_MAX); break;
    case ComValue_Type_I32: o.i32 = (int32_t)Memory_DoubleToInt64(d, INT32_MIN, INT32_MAX); break;
    case ComValue_Type_I64: o.i64 = Memory_DoubleToInt64(d, INT64_MIN, INT64_MAX); break;
    default: break;
    }
}

static void ComValue_StorePrinted(ComValue* value, const char* format, double d)
{
    char text[COMVALUE_STRING_MAX + 1];   // snprintf cuts to 128 characters
    snprintf(text, sizeof(text), format, d);
    ComValue_SetString(value, text, 1);
}

// With makeFloat set, the value becomes a FLOAT whatever it was. Otherwise its type is kept and
// the number is converted to it: 1.5 becomes "1.50" in a STRING, and true in a BOOL. Types with no
// numeric form stay unchanged.
void ComValue_SetFloat(ComValue* value, float f, int makeFloat)
{
    if (value == NULL)
        return;
    if (makeFloat) {
        // The size is not updated here; ComValue_GetSize recomputes it from the type for
        // fixed-size values.
        value->type = ComValue_Type_FLOAT;
        value->data.f32 = f;
        return;
    }
    switch (value->type) {
    case ComValue_Type_BOOL: value->data.boolean = f >= 1.0f ? 1 : 0; break;
    case ComValue_Type_FLOAT: value->data.f32 = f; break;
    case ComValue_Type_DOUBLE: value->data.f64 = f; break;
    case ComValue_Type_STRING: ComValue_StorePrinted(value, "%2.2f", f); break;
    default: ComValue_StoreTruncated(value, f); break;
    }
}

void ComValue_SetDouble(ComValue* value, double d, int makeDouble)
{
    if (value == NULL)
        return;
    if (makeDouble) {
        value->type = ComValue_Type_DOUBLE;
        value->data.f64 = d;
        return;
    }
    switch (value->type) {
    case ComValue_Type_BOOL: value->data.boolean = d >= 1.0 ? 1 : 0; break;
    case ComValue_Type_FLOAT: value->data.f32 = (float)d; break;
    case ComValue_Type_DOUBLE: value->data.f64 = d; break;
    case ComValue_Type_STRING: ComValue_StorePrinted(value, "%2.4lf", d); break;
    default: ComValue_StoreTruncated(value, d); break;
    }
}

// Converts the source into the type the value already has. Returns -1 and changes nothing when the
// value is a NONE, BUFFER, UUID, E48ID, MAC or IP. A STRING source gives 0 for numeric targets,
// because its text is not parsed.
int ComValue_SetSmart(ComValue* value, const ComValue* source)
{
    if (value == NULL || source == NULL)
        return -1;
    ComValue_Data& o = value->data;
    switch (value->type) {
    // Goes through 32 bits and is then cut, so a source of 300 stores 44 here, even as a FLOAT.
    // ComValue_SetFloat with 300.0 would store 255.
    case ComValue_Type_UI8: o.ui8 = (uint8_t)ComValue_ToUInt32(source); break;
    case ComValue_Type_UI16: o.ui16 = (uint16_t)ComValue_ToUInt32(source); break;
    case ComValue_Type_UI32: o.ui32 = ComValue_ToUInt32(source); break;
    case ComValue_Type_UI64: o.ui64 = ComValue_ToUInt64(source); break;
    case ComValue_Type_I8: o.i8 = (int8_t)ComValue_ToInt32(source); break;
    case ComValue_Type_I16: o.i16 = (int16_t)ComValue_ToInt32(source); break;
    case ComValue_Type_I32: o.i32 = ComValue_ToInt32(source); break;
    case ComValue_Type_I64: o.i64 = ComValue_ToInt64(source); break;
    case ComValue_Type_BOOL: o.boolean = ComValue_ToBool(source); break;
    case ComValue_Type_FLOAT: o.f32 = ComValue_ToFloat(source); break;
    case ComValue_Type_DOUBLE: o.f64 = ComValue_ToDouble(source); break;
    // The contents pass through g_StringBuffer, so any text another caller still holds there is
    // lost. Cutting is allowed, so long contents still succeed.
    case ComValue_Type_STRING: ComValue_SetString(value, ComValue_ToString_ex(source), 1); break;
    default: return -1;
    }
    return 0;
}

// The result of arithmetic back into the value's width: UI8 and UI16 through
// an unsigned 32-bit conversion, I8 .. I32 through a signed one, then cut, so
// small counters wrap while out-of-range results saturate at 32 bits.
static void ComValue_StoreArithmetic(ComValue* value, double d)
{
    ComValue_Data& o = value->data;
    switch (value->type) {
    // A UI8 of 255 plus 1 is 256, which fits in 32 bits and is then cut to 0. With UINT8_MAX as
    // the limit it would stick at 255.
    case ComValue_Type_UI8: o.ui8 = (uint8_t)Memory_DoubleToUInt64(d, UINT32_MAX); break;
    case ComValue_Type_UI16: o.ui16 = (uint16_t)Memory_DoubleToUInt64(d, UINT32_MAX); break;
    case ComValue_Type_UI32: o.ui32 = (uint32_t)Memory_DoubleToUInt64(d, UINT32_MAX); break;
    case ComValue_Type_UI64: o.ui64 = Memory_DoubleToUInt64(d, UINT64_MAX); break;
    case ComValue_Type_I8:
        // An I8 of 127 plus 1 is 128, and its low byte read as signed is -128.
        o.i8 = (int8_t)(uint8_t)Memory_DoubleToInt64(d, INT32_MIN, INT32_MAX);
        break;
    case ComValue_Type_I16:
        o.i16 = (int16_t)(uint16_t)Memory_DoubleToInt64(d, INT32_MIN, INT32_MAX);
        break;
    case ComValue_Type_I32: o.i32 = (int32_t)Memory_DoubleToInt64(d, INT32_MIN, INT32_MAX); break;
    case ComValue_Type_I64: o.i64 = Memory_DoubleToInt64(d, INT64_MIN, INT64_MAX); break;
    case ComValue_Type_FLOAT: o.f32 = (float)d; break;
    case ComValue_Type_DOUBLE: o.f64 = d; break;
    default: break;
    }
}

// Adds in double and stores back in the value's own type, so a 64-bit integer stays exact up to
// 2^53. NULL and non-numeric values are ignored. Fractions count before the conversion back: a
// FLOAT of 1.0 plus 0.5 becomes 1.5.
void ComValue_Increment(ComValue* value, double amount)
{
    if (!ComValue_IsNumber(value))
        return;
    ComValue_StoreArithmetic(value, ComValue_ToDouble(value) + amount);
}

void ComValue_Decrement(ComValue* value, int n)
{
    // The cast comes before the minus sign, since negating the smallest int directly would
    // overflow.
    ComValue_Increment(value, -(double)n);
}

void ComValue_Multiply(ComValue* value, double factor)
{
    if (!ComValue_IsNumber(value))
        return;
    ComValue_StoreArithmetic(value, ComValue_ToDouble(value) * factor);
}

// Takes a value that is not const because it repairs as it measures: it terminates a STRING and
// refreshes the size of fixed-size types. A STRING counts its NUL, so "abc" gives 4. A BUFFER
// reports its stored size.
uint32_t ComValue_GetSize(ComValue* value)
{
    if (value == NULL || value->type >= ComValue_Type_COUNT)
        return 0;
    switch (value->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_STRING:
        // Writing the last position first guarantees that strlen stops inside the data.
        value->data.string[COMVALUE_STRING_MAX] = '\0';
        return (uint32_t)strlen(value->data.string) + 1;
    case ComValue_Type_BUFFER: return value->size;
    default:
        value->size = (uint8_t)(ComValue_Type_BitSize[value->type] / 8);
        return value->size;
    }
}

// Bytes a type takes in the fixed-slot form.
static int ComValue_SlotBytes(uint8_t type)
{
    switch (type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_STRING:
    case ComValue_Type_BUFFER: return (int)COMVALUE_SLOT_TEXT;
    default: return ComValue_Type_BitSize[type] / 8;
    }
}

// Writes the data without type or size, so the reader has to know the type already. Returns -1 for
// a bad value and -2 for a slot that is missing or too short. A NONE needs no bytes and accepts a
// NULL slot.
int ComValue_WriteToBuffer(const ComValue* value, uint8_t* slot, uint32_t slotLength)
{
    if (value == NULL || value->type >= ComValue_Type_COUNT)
        return -1;
    int n = ComValue_SlotBytes(value->type);
    if (n > 0 && (slot == NULL || slotLength < (uint32_t)n))
        return -2;
    const ComValue_Data& d = value->data;
    switch (value->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_UI8: return Memory_UInt8ToBuffer(&d.ui8, slot);
    case ComValue_Type_UI16: return Memory_UInt16ToBuffer(&d.ui16, slot);
    case ComValue_Type_UI32: return Memory_UInt32ToBuffer(&d.ui32, slot);
    case ComValue_Type_UI64: return Memory_UInt64ToBuffer(&d.ui64, slot);
    case ComValue_Type_I8: return Memory_Int8ToBuffer(&d.i8, slot);
    case ComValue_Type_I16: return Memory_Int16ToBuffer(&d.i16, slot);
    case ComValue_Type_I32: return Memory_Int32ToBuffer(&d.i32, slot);
    case ComValue_Type_I64: return Memory_Int64ToBuffer(&d.i64, slot);
    case ComValue_Type_BOOL: slot[0] = d.boolean == 1 ? 1 : 0; return 1;
    case ComValue_Type_FLOAT: return Memory_Float32ToBuffer(&d.f32, slot);
    case ComValue_Type_DOUBLE: return Memory_Double64ToBuffer(&d.f64, slot);
    // STRING and BUFFER copy the whole slot, including the bytes behind the contents. The actual
    // length of a BUFFER is not part of the slot.
    default: memcpy(slot, d.bytes, (size_t)n); return n;
    }
}

// The caller sets value->type first, since the slot carries no type; that type decides how many
// bytes are needed and how they are read. The error codes match those of ComValue_WriteToBuffer.
int ComValue_ReadFromBuffer(ComValue* value, const uint8_t* slot, uint32_t slotLength)
{
    if (value == NULL || value->type >= ComValue_Type_COUNT)
        return -1;
    int n = ComValue_SlotBytes(value->type);
    if (n > 0 && (slot == NULL || slotLength < (uint32_t)n))
        return -2;
    ComValue_Data& d = value->data;
    switch (value->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_UI8: return Memory_ParseUInt8(slot, &d.ui8);
    case ComValue_Type_UI16: return Memory_ParseUInt16(slot, &d.ui16);
    case ComValue_Type_UI32: return Memory_ParseUInt32(slot, &d.ui32);
    case ComValue_Type_UI64: return Memory_ParseUInt64(slot, &d.ui64);
    case ComValue_Type_I8: return Memory_ParseInt8(slot, &d.i8);
    case ComValue_Type_I16: return Memory_ParseInt16(slot, &d.i16);
    case ComValue_Type_I32: return Memory_ParseInt32(slot, &d.i32);
    case ComValue_Type_I64: return Memory_ParseInt64(slot, &d.i64);
    // A slot byte of 1 gives true, and any other byte gives false.
    case ComValue_Type_BOOL: d.boolean = slot[0] == 1 ? 1 : 0; return 1;
    case ComValue_Type_FLOAT: return Memory_ParseFloat32(slot, &d.f32);
    case ComValue_Type_DOUBLE: return Memory_ParseDouble64(slot, &d.f64);
    case ComValue_Type_STRING:
        // A slot from a file may hold 129 characters without a NUL.
        memcpy(d.bytes, slot, COMVALUE_SLOT_TEXT);
        d.string[COMVALUE_STRING_MAX] = '\0';
        // The slot carries no length, so the size is found again from the terminator, which must
        // be in place before strlen runs.
        value->size = (uint8_t)(strlen(d.string) + 1);
        return n;
    // The size is not touched here. A BUFFER therefore keeps the size it had before the call, and
    // the caller has to supply the right one.
    default: memcpy(d.bytes, slot, (size_t)n); return n;
    }
}
