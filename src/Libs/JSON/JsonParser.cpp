/*
 * Parses JSON text with json-parser on the program's own allocator and reads object members by
 * name into C types. A named getter is an instance of Get, which finds the member and runs one
 * converter on it; the variants ending in an underscore try the same getter on a list of objects
 * until one succeeds. Results are 0, -1 for something that is not an object, -2 for no such
 * member, -3 for a NULL object or an unsuitable kind, and -4 for text that does not convert.
 */
#include "Libs/JSON/JsonParser.h"

#include "foundation/Memory.h"
#include "foundation/WAllocator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <json-parser/json.h>

// Callers size their error buffers by our constant while json-parser writes up to its own, so the
// two must agree.
static_assert(JSONPARSER_ERROR_MAX == json_error_max);

namespace {

void* ParserAlloc(size_t size, int zero, void*)
{
    // The parser asks for 0 bytes for empty containers; a real block keeps
    // its later free well-defined for the leak tracker.
    if (size == 0)
        size = 16;
    return zero ? WAllocator_Calloc(size) : WAllocator_Alloc(size);
}

void ParserFree(void* block, void*) { WAllocator_Free(block); }

json_settings Settings()
{
    json_settings settings;
    // Zero leaves the parser's optional settings off and its memory limit unset; the two hooks are
    // then the only changes.
    memset(&settings, 0, sizeof settings);
    settings.mem_alloc = ParserAlloc;
    settings.mem_free = ParserFree;
    return settings;
}

// Writes *member on 0 only. The scan goes in stored order, so of duplicate names the first one
// wins.
int Find(const json_value* object, const char* name, const json_value** member)
{
    if (object == NULL)
        return -3;
    if (object->type != json_object)
        return -1;
    if (name == NULL)
        return -2;
    size_t length = strlen(name);
    for (const json_object_entry& entry : object->u.object) {
        // Comparing the lengths first keeps "ab" from matching "abc" and memcmp from reading past
        // the shorter name.
        if (entry.name_length == length && memcmp(entry.name, name, length) == 0) {
            *member = entry.value;
            return 0;
        }
    }
    return -2;
}

// A string member's text; its length counts a NUL escaped inside it, which
// must not cut the text short of being read whole.
struct Text {
    const char* ptr;
    // One past the last character. The number readers compare their stopping point with it, so
    // text with a NUL in the middle, such as 12, NUL, 5, is refused instead of read as 12.
    const char* end;
};

Text TextOf(const json_value* v) { return {v->u.string.ptr, v->u.string.ptr + v->u.string.length}; }

bool Equals(Text t, const char* s) { return (size_t)(t.end - t.ptr) == strlen(s) && memcmp(t.ptr, s, strlen(s)) == 0; }

// A whole decimal number by strtoll/strtoull/strtod: -4 when characters remain.
int ReadSigned(Text t, int64_t* out)
{
    char* end;
    // Leading spaces are accepted and trailing ones are not. Empty text stops at its own end and
    // reads as 0; numbers beyond 64 bits saturate.
    long long v = strtoll(t.ptr, &end, 10);
    if (end != t.end)
        return -4;
    *out = v;
    return 0;
}

int ReadUnsigned(Text t, uint64_t* out)
{
    char* end;
    // strtoull accepts a minus sign and wraps, so "-1" gives the largest 64-bit value.
    unsigned long long v = strtoull(t.ptr, &end, 10);
    if (end != t.end)
        return -4;
    *out = v;
    return 0;
}

int ReadDouble(Text t, double* out)
{
    char* end;
    // Takes the forms strtod knows, so "1e3" gives 1000; empty text gives 0.
    double v = strtod(t.ptr, &end);
    if (end != t.end)
        return -4;
    *out = v;
    return 0;
}

// strtoul on the 32-bit target: a negative number wraps, a number beyond 32
// bits gives the largest value. Done by hand so the host agrees.
int ReadUnsigned32(Text t, uint32_t* out)
{
    const char* p = t.ptr;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9') {
        // No digits: strtoul reads nothing, so only an empty text is whole.
        if (t.ptr != t.end)
            return -4;
        *out = 0;
        return 0;
    }
    uint64_t v = 0;
    // Kept apart from v, because a v of UINT32_MAX can also be exact: "-4294967295" wraps to 1,
    // while "-4294967296" is over and gives 4294967295 whatever its sign.
    bool over = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > UINT32_MAX) {
            over = true;
            // Holding v at the limit keeps the next multiplication by 10 within 64 bits however
            // many digits follow.
            v = UINT32_MAX;
        }
    }
    if (p != t.end)
        return -4;
    *out = over ? UINT32_MAX : (negative ? (uint32_t)(0u - (uint32_t)v) : (uint32_t)v);
    return 0;
}

int ToInt32(const json_value* v, int32_t* out)
{
    switch (v->type) {
    // Integers wrap to their low 32 bits, whereas reals and strings are limited to the range: the
    // number 3000000000 gives -1294967296, the string "3000000000" gives 2147483647.
    case json_integer: *out = (int32_t)(uint32_t)(uint64_t)v->u.integer; return 0;
    case json_double: *out = (int32_t)Memory_DoubleToInt64(v->u.dbl, INT32_MIN, INT32_MAX); return 0;
    case json_string: {
        int64_t n;
        if (ReadSigned(TextOf(v), &n) != 0)
            return -4;
        *out = (int32_t)(n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : n);
        return 0;
    }
    default: return -3;
    }
}

int ToUInt32(const json_value* v, uint32_t* out)
{
    switch (v->type) {
    // Keeps the low 32 bits, so -1 gives 4294967295 and 4294967296 gives 0.
    case json_integer: *out = (uint32_t)(uint64_t)v->u.integer; return 0;
    case json_double: *out = (uint32_t)Memory_DoubleToUInt64(v->u.dbl, UINT32_MAX); return 0;
    case json_string: return ReadUnsigned32(TextOf(v), out);
    default: return -3;
    }
}

int ToUInt64(const json_value* v, uint64_t* out)
{
    switch (v->type) {
    // A negative integer wraps here as well: -1 becomes the largest 64-bit value.
    case json_integer: *out = (uint64_t)v->u.integer; return 0;
    case json_double: *out = Memory_DoubleToUInt64(v->u.dbl, UINT64_MAX); return 0;
    case json_string: return ReadUnsigned(TextOf(v), out);
    default: return -3;
    }
}

int ToDouble(const json_value* v, double* out)
{
    switch (v->type) {
    // Integers beyond 2^53 may be rounded, as a double cannot hold them all.
    case json_integer: *out = (double)v->u.integer; return 0;
    case json_double: *out = v->u.dbl; return 0;
    case json_string: return ReadDouble(TextOf(v), out);
    default: return -3;
    }
}

int ToFloat(const json_value* v, float* out)
{
    double d;
    int r = ToDouble(v, &d);
    if (r == 0)
        *out = (float)d;
    return r;
}

int ToBool(const json_value* v, uint8_t* out)
{
    switch (v->type) {
    case json_boolean: *out = v->u.boolean != 0; return 0;
    // Greater than zero, not merely nonzero: -1 is false here, and so is a real of -0.5 below.
    case json_integer: *out = v->u.integer > 0; return 0;
    case json_double: *out = v->u.dbl > 0.0; return 0;
    case json_string: {
        Text t = TextOf(v);
        // These four spellings are the whole set; "TRUE" or "1" as a string gives -4.
        if (Equals(t, "true") || Equals(t, "True"))
            *out = 1;
        else if (Equals(t, "false") || Equals(t, "False"))
            *out = 0;
        else
            return -4;
        return 0;
    }
    default: return -3;
    }
}

// The text is borrowed from the parsed tree and ends with JsonParser_Free. Its length is not
// passed on, so a NUL inside makes it look shorter to the caller.
int ToString(const json_value* v, const char** out)
{
    if (v->type != json_string)
        return -3;
    *out = v->u.string.ptr;
    return 0;
}

int ToArray(const json_value* v, const json_value** out)
{
    if (v->type != json_array)
        return -3;
    *out = v;
    return 0;
}

// Accepts any kind, a JSON null included, which the typed converters refuse with -3.
int ToNode(const json_value* v, const json_value** out)
{
    *out = v;
    return 0;
}

// Unless clear is set, a failure leaves *out as it was, so a caller can store a default beforehand
// and ignore the result. With clear, *out becomes NULL before the lookup, except for a NULL
// object, where it is left alone.
template <typename T, int (*Convert)(const json_value*, T*), bool clear = false>
int Get(const json_value* object, const char* name, T* out)
{
    if constexpr (clear) {
        if (object != NULL)
            *out = NULL;
    }
    const json_value* member;
    int r = Find(object, name, &member);
    if (r != 0)
        return r;
    // Converted into a local, so a converter that fails cannot leave a half-made result in *out.
    T value;
    r = Convert(member, &value);
    if (r == 0)
        *out = value;
    return r;
}

// Returns at the first object that yields a value, passing over NULL entries. A member of the
// wrong kind does not end the search: with -3 from the first object and a usable value in the
// second, the result is 0. If none succeeds, the code is that of the last object tried.
template <typename T, int (*Getter)(const json_value*, const char*, T*)>
int GetFirst(JsonParserObjects objects, size_t count, const char* name, T* out)
{
    // Stays -1 when the list is NULL, empty or holds only NULL entries.
    int r = -1;
    for (size_t i = 0; objects != NULL && i < count; i++) {
        if (objects[i] == NULL)
            continue;
        r = Getter(objects[i], name, out);
        if (r == 0)
            break;
    }
    return r;
}

} // namespace

json_value* JsonParser_Parse(const char* text, size_t length, char* error)
{
    // Stands in when the caller wants no message, so the parser still has a full-sized buffer to
    // write to.
    char scratch[json_error_max];
    json_settings settings = Settings();
    if (error == NULL)
        error = scratch;
    // Emptied first, so a caller does not read an old message after a successful parse.
    error[0] = '\0';
    if (text == NULL) {
        strcpy(error, "No text");
        return NULL;
    }
    return json_parse_ex(&settings, text, length, error);
}

void JsonParser_Free(json_value* value)
{
    if (value == NULL)
        return;
    // The tree has to be freed through the same hooks that allocated it, so the settings are built
    // again here.
    json_settings settings = Settings();
    json_value_free_ex(&settings, value);
}

// clang-format off
int json_extend_getNodeByName(const json_value* o, const char* n, const json_value** out) { return Get<const json_value*, ToNode, true>(o, n, out); }
int json_extend_getIntValueByName(const json_value* o, const char* n, int32_t* out) { return Get<int32_t, ToInt32>(o, n, out); }
// Lng has the same 32-bit result and conversion as Int, and ULng below matches UInt in the same
// way.
int json_extend_getLngValueByName(const json_value* o, const char* n, int32_t* out) { return Get<int32_t, ToInt32>(o, n, out); }
int json_extend_getUIntValueByName(const json_value* o, const char* n, uint32_t* out) { return Get<uint32_t, ToUInt32>(o, n, out); }
int json_extend_getULngValueByName(const json_value* o, const char* n, uint32_t* out) { return Get<uint32_t, ToUInt32>(o, n, out); }
int json_extend_getUInt64ValueByName(const json_value* o, const char* n, uint64_t* out) { return Get<uint64_t, ToUInt64>(o, n, out); }
int json_extend_getDblValueByName(const json_value* o, const char* n, double* out) { return Get<double, ToDouble>(o, n, out); }
int json_extend_getFloatValueByName(const json_value* o, const char* n, float* out) { return Get<float, ToFloat>(o, n, out); }
int json_extend_getBoolValueByName(const json_value* o, const char* n, uint8_t* out) { return Get<uint8_t, ToBool>(o, n, out); }
// Clears *out first, so a missing string leaves NULL and not the caller's earlier pointer.
int json_extend_getStringValueByName(const json_value* o, const char* n, const char** out) { return Get<const char*, ToString, true>(o, n, out); }
// Does not clear: on failure the caller's pointer keeps its old value, unlike the node and string
// getters.
int json_extend_getArrayByName(const json_value* o, const char* n, const json_value** out) { return Get<const json_value*, ToArray>(o, n, out); }

// Each object tried clears *out again, so NULL remains if every object lacks the member.
int json_extend_getNodeByName_(JsonParserObjects o, size_t c, const char* n, const json_value** out) { return GetFirst<const json_value*, json_extend_getNodeByName>(o, c, n, out); }
int json_extend_getIntValueByName_(JsonParserObjects o, size_t c, const char* n, int32_t* out) { return GetFirst<int32_t, json_extend_getIntValueByName>(o, c, n, out); }
int json_extend_getLngValueByName_(JsonParserObjects o, size_t c, const char* n, int32_t* out) { return GetFirst<int32_t, json_extend_getLngValueByName>(o, c, n, out); }
int json_extend_getUIntValueByName_(JsonParserObjects o, size_t c, const char* n, uint32_t* out) { return GetFirst<uint32_t, json_extend_getUIntValueByName>(o, c, n, out); }
int json_extend_getULngValueByName_(JsonParserObjects o, size_t c, const char* n, uint32_t* out) { return GetFirst<uint32_t, json_extend_getULngValueByName>(o, c, n, out); }
int json_extend_getUInt64ValueByName_(JsonParserObjects o, size_t c, const char* n, uint64_t* out) { return GetFirst<uint64_t, json_extend_getUInt64ValueByName>(o, c, n, out); }
int json_extend_getDblValueByName_(JsonParserObjects o, size_t c, const char* n, double* out) { return GetFirst<double, json_extend_getDblValueByName>(o, c, n, out); }
int json_extend_getFloatValueByName_(JsonParserObjects o, size_t c, const char* n, float* out) { return GetFirst<float, json_extend_getFloatValueByName>(o, c, n, out); }
int json_extend_getBoolValueByName_(JsonParserObjects o, size_t c, const char* n, uint8_t* out) { return GetFirst<uint8_t, json_extend_getBoolValueByName>(o, c, n, out); }
int json_extend_getStringValueByName_(JsonParserObjects o, size_t c, const char* n, const char** out) { return GetFirst<const char*, json_extend_getStringValueByName>(o, c, n, out); }
int json_extend_getArrayByName_(JsonParserObjects o, size_t c, const char* n, const json_value** out) { return GetFirst<const json_value*, json_extend_getArrayByName>(o, c, n, out); }
// clang-format on
