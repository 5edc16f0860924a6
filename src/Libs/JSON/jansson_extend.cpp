/*
 * Reads typed values out of jansson trees, merges one object into another and walks dotted paths.
 * The single-value getters first resolve a node through one shared helper, then convert it by its
 * JSON kind and report a result code; a template turns each of them into a form that tries a list
 * of objects. The path loaders instead return the value itself or a caller's default, and mostly
 * delegate to the JSON_ functions. Nodes and texts handed out by the getters are borrowed from the
 * tree, so they last only as long as the value that holds them.
 */
#include "Libs/JSON/jansson_extend.h"

#include "Libs/JSON/JSON.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Resolves the node a named-member getter reads: the member of that name, or
// value itself when name is NULL. 0 with *node set, else the getter's result.
static int jansson_extend_node(const json_t* value, const char* name, int nullResult, const json_t** node)
{
    // nullResult plays no part when a name is given: jansson's lookup gives NULL for a NULL value,
    // for a non-object and for a missing member alike, so these three cases come back as -2.
    if (name != NULL) {
        *node = jansson_object_get(value, name);
        return *node != NULL ? 0 : -2;
    }
    *node = value;
    return value != NULL ? 0 : nullResult;
}

// Doubles outside the float range saturate at it instead of becoming
// infinite (and a narrowing beyond the range is undefined in C++).
static float jansson_extend_toFloat(double d)
{
    // NaN and infinity have float forms and pass unchanged; the clamp below would turn an infinity
    // into FLT_MAX.
    if (std::isnan(d) || std::isinf(d))
        return (float)d;
    return (float)std::clamp(d, (double)-FLT_MAX, (double)FLT_MAX);
}

int jansson_extend_getNodeByName(const json_t* value, const char* name, json_t** out)
{
    const json_t* node;
    int r = jansson_extend_node(value, name, -3, &node);
    if (r != 0)
        return r;
    // The kind is checked after the lookup, so a member that exists but is an array or a scalar
    // gives -3, while an absent one gives -2.
    if (!jansson_is_object(node))
        return -3;
    *out = const_cast<json_t*>(node);
    return 0;
}

// Reads an integer or a real into [min, max]; 0, -2, -3.
static int jansson_extend_getSigned(const json_t* value, const char* name, int64_t min, int64_t max, int64_t* out)
{
    const json_t* node;
    int r = jansson_extend_node(value, name, -3, &node);
    if (r != 0)
        return r;
    // Integers outside the range saturate rather than wrap: for the int32_t getter 3000000000
    // becomes 2147483647.
    if (jansson_is_integer(node))
        *out = std::clamp((int64_t)jansson_integer_value(node), min, max);
    else if (jansson_is_real(node))
        *out = Memory_DoubleToInt64(jansson_real_value(node), min, max);
    else
        return -3;
    return 0;
}

// Reads an integer or a real into [0, max], with the same results as the signed reader: 0, -2, -3.
static int jansson_extend_getUnsigned(const json_t* value, const char* name, uint64_t max, uint64_t* out)
{
    const json_t* node;
    int r = jansson_extend_node(value, name, -3, &node);
    if (r != 0)
        return r;
    if (jansson_is_integer(node)) {
        // The sign is tested before the cast, since -1 cast to uint64_t would be the largest value
        // and come out as max instead of 0.
        json_int_t n = jansson_integer_value(node);
        *out = n < 0 ? 0 : std::min((uint64_t)n, max);
    } else if (jansson_is_real(node)) {
        *out = Memory_DoubleToUInt64(jansson_real_value(node), max);
    } else {
        return -3;
    }
    return 0;
}

int jansson_extend_getIntValueByName(const json_t* value, const char* name, int32_t* out)
{
    // Stays unset when the read fails, so it is copied out only on 0 and the caller's *out keeps
    // its earlier value otherwise.
    int64_t n;
    int r = jansson_extend_getSigned(value, name, INT32_MIN, INT32_MAX, &n);
    if (r == 0)
        *out = (int32_t)n;
    return r;
}

int jansson_extend_getLngValueByName(const json_t* value, const char* name, int32_t* out)
{
    return jansson_extend_getIntValueByName(value, name, out);
}

int jansson_extend_getUIntValueByName(const json_t* value, const char* name, uint32_t* out)
{
    uint64_t n;
    int r = jansson_extend_getUnsigned(value, name, UINT32_MAX, &n);
    if (r == 0)
        *out = (uint32_t)n;
    return r;
}

int jansson_extend_getULngValueByName(const json_t* value, const char* name, uint32_t* out)
{
    return jansson_extend_getUIntValueByName(value, name, out);
}

int jansson_extend_getUInt64ValueByName(const json_t* value, const char* name, uint64_t* out)
{
    return jansson_extend_getUnsigned(value, name, UINT64_MAX, out);
}

// Unlike the integer, float and boolean getters, this one also accepts a string that holds a
// number.
int jansson_extend_getDblValueByName(const json_t* value, const char* name, double* out)
{
    const json_t* node;
    int r = jansson_extend_node(value, name, -3, &node);
    if (r != 0)
        return r;
    if (jansson_is_integer(node)) {
        *out = (double)jansson_integer_value(node);
    } else if (jansson_is_real(node)) {
        *out = jansson_real_value(node);
    } else if (jansson_is_string(node)) {
        const char* text = jansson_string_value(node);
        char* end = NULL;
        double d = strtod(text, &end);
        // end == text means no number was read, as with "abc"; a character left at end means
        // trailing text, as with "12.5x". Both give -4 and leave *out alone, while "12.5" gives
        // 12.5.
        if (end == text || *end != '\0')
            return -4;
        *out = d;
    } else {
        return -3;
    }
    return 0;
}

int jansson_extend_getFloatValueByName(const json_t* value, const char* name, float* out)
{
    const json_t* node;
    int r = jansson_extend_node(value, name, -3, &node);
    if (r != 0)
        return r;
    // Strings are not converted here: a member "12.5" gives -3, although the double getter reads
    // it.
    if (!jansson_is_number(node))
        return -3;
    *out = jansson_extend_toFloat(jansson_number_value(node));
    return 0;
}

int jansson_extend_getBoolValueByName(const json_t* value, const char* name, uint8_t* out)
{
    const json_t* node;
    int r = jansson_extend_node(value, name, -3, &node);
    if (r != 0)
        return r;
    // Numbers count as true only above zero, so 0.5 gives 1 while 0 and -1 give 0. Strings are not
    // read as booleans and end in -3.
    if (jansson_is_boolean(node))
        *out = jansson_is_true(node) ? 1 : 0;
    else if (jansson_is_integer(node))
        *out = jansson_integer_value(node) > 0 ? 1 : 0;
    else if (jansson_is_real(node))
        *out = jansson_real_value(node) > 0.0 ? 1 : 0;
    else
        return -3;
    return 0;
}

// A value of another kind gives -1 here, not the -3 of the numeric getters, and so does a NULL
// value read without a name; a missing member still gives -2.
int jansson_extend_getStringValueByName(const json_t* value, const char* name, const char** out)
{
    const json_t* node;
    int r = jansson_extend_node(value, name, -1, &node);
    if (r != 0)
        return r;
    if (!jansson_is_string(node))
        return -1;
    *out = jansson_string_value(node);
    return 0;
}

// Result 0 does not prove that *out was written: a member of another kind, or a NULL value with a
// NULL name, also gives 0 and leaves *out as it was. A caller has to set *out beforehand to tell
// the cases apart.
int jansson_extend_getArrayByName(const json_t* value, const char* name, json_t** out)
{
    const json_t* node;
    int r = jansson_extend_node(value, name, 0, &node);
    if (r != 0)
        return r;
    if (jansson_is_array(node))
        *out = const_cast<json_t*>(node);
    return 0;
}

// Tries the getter on each non-NULL value in order until one gives 0. With no call made the result
// is -1, otherwise it is that of the last call, so an earlier -3 can be hidden by a later -2. For
// the array getter, a member that is not an array also gives 0 and ends the search.
template <typename T>
static int jansson_extend_list(int (*getter)(const json_t*, const char*, T*), json_t* const* values, size_t count,
                               const char* name, T* out)
{
    int r = -1;
    for (size_t i = 0; values != NULL && i < count; i++) {
        if (values[i] == NULL)
            continue;
        r = getter(values[i], name, out);
        if (r == 0)
            break;
    }
    return r;
}

// Defines the list form under the getter's name with an underscore added. T is the type that out
// points to, so it has to match the getter's own out parameter.
#define JANSSON_EXTEND_LIST(getter, T)                                                     \
    int getter##_(json_t* const* values, size_t count, const char* name, T* out)           \
    {                                                                                      \
        return jansson_extend_list<T>(getter, values, count, name, out);                   \
    }

JANSSON_EXTEND_LIST(jansson_extend_getNodeByName, json_t*)
JANSSON_EXTEND_LIST(jansson_extend_getIntValueByName, int32_t)
JANSSON_EXTEND_LIST(jansson_extend_getLngValueByName, int32_t)
JANSSON_EXTEND_LIST(jansson_extend_getUIntValueByName, uint32_t)
JANSSON_EXTEND_LIST(jansson_extend_getULngValueByName, uint32_t)
JANSSON_EXTEND_LIST(jansson_extend_getUInt64ValueByName, uint64_t)
JANSSON_EXTEND_LIST(jansson_extend_getDblValueByName, double)
JANSSON_EXTEND_LIST(jansson_extend_getFloatValueByName, float)
JANSSON_EXTEND_LIST(jansson_extend_getBoolValueByName, uint8_t)
JANSSON_EXTEND_LIST(jansson_extend_getStringValueByName, const char*)
JANSSON_EXTEND_LIST(jansson_extend_getArrayByName, json_t*)

int jansson_extend_check(const json_t* value, const char* name, json_type kind)
{
    // A value that is not an object ends in -1 just like a missing member. jansson has separate
    // kinds for true and false, so a check for JSON_TRUE gives -2 on a false member.
    const json_t* member = jansson_object_get(value, name);
    if (member == NULL)
        return -1;
    return jansson_typeof(member) == kind ? 0 : -2;
}

// Merges source into target: where both sides hold an object under a key the merge recurses,
// otherwise source's value replaces target's. Source {"a":{"x":1},"b":2} merged into
// {"a":{"y":3},"b":5} leaves {"a":{"y":3,"x":1},"b":2}. Values are shared by reference, not
// copied, so a later change to a shared object shows in both trees. On a failure, members merged
// before it stay in target.
int jansson_update(json_t* source, json_t* target)
{
    if (!jansson_is_object(source) || !jansson_is_object(target))
        return -1;
    const char* key;
    json_t* v;
    jansson_object_foreach(source, key, v)
    {
        json_t* existing = jansson_object_get(target, key);
        if (jansson_is_object(v) && jansson_is_object(existing)) {
            // An earlier merge may have put this very object into both trees; there is nothing to
            // merge then, and recursing would write to the object being iterated.
            if (existing == v)
                continue;
            int r = jansson_update(v, existing);
            if (r != 0)
                return r;
        } else if (jansson_object_set(target, key, v) != 0) {
            return -2;
        }
    }
    return 0;
}

// Reads a whole segment of decimal digits as an index; false for anything else.
static bool jansson_getPath_index(const char* segment, size_t len, size_t* index)
{
    if (len == 0)
        return false;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (segment[i] < '0' || segment[i] > '9')
            return false;
        size_t digit = (size_t)(segment[i] - '0');
        // Tested before multiplying, because size_t would wrap silently and a huge index could
        // then land on a real element. Leading zeros are accepted, so "007" reads as 7.
        if (n > (SIZE_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    *index = n;
    return true;
}

// Walks the path one dot-separated segment at a time, by key in objects and by decimal index in
// arrays. For "list.2.name" it takes member "list", its element 2, then that element's "name". The
// result is borrowed; the caller must not release it without taking a reference. A key that itself
// contains a dot cannot be reached.
json_t* jansson_getPath(const json_t* value, const char* path)
{
    if (value == NULL || path == NULL)
        return NULL;
    const json_t* current = value;
    const char* segment = path;
    if (*segment == '\0')
        return const_cast<json_t*>(current);
    for (;;) {
        const char* dot = strchr(segment, '.');
        size_t len = dot != NULL ? (size_t)(dot - segment) : strlen(segment);
        if (jansson_is_object(current)) {
            // The segment is not terminated at its dot, so the lookup needs the length; a plain
            // key lookup would search for the whole rest of the path.
            current = jansson_object_getn(current, segment, len);
        } else if (jansson_is_array(current)) {
            size_t index;
            // A segment that is not a number and an index past the end both give NULL, which ends
            // the walk below.
            current = jansson_getPath_index(segment, len, &index) ? jansson_array_get(current, index) : NULL;
        } else {
            current = NULL;
        }
        if (current == NULL || dot == NULL)
            return const_cast<json_t*>(current);
        segment = dot + 1;
    }
}

// With flags 0 jansson accepts only an object or an array at the top level, so a bare number or
// string fails. The caller owns the returned reference and gives it up with jansson_free.
json_t* jansson_parse(const char* text)
{
    if (text == NULL)
        return NULL;
    json_error_t error;
    json_t* value = jansson_loads(text, 0, &error);
    if (value == NULL)
        wrintf("jansson_parse: %s at line %i, column %i", error.text, error.line, error.column);
    return value;
}

// Drops one reference; the value is destroyed only when no other holder is left. NULL is ignored.
void jansson_free(json_t* value) { jansson_decref(value); }

// Static storage lets jansson_readString hand this out without anyone having to free it.
static const char g_jansson_emptyString[1] = "";

const char* jansson_readString(const json_t* value, const char* name)
{
    const char* text = js_getString(value, name);
    return text != NULL ? text : g_jansson_emptyString;
}

// NULL when the member is missing or not a string; jansson_readString replaces that NULL with its
// fallback, so its callers need no check.
const char* js_getString(const json_t* value, const char* name)
{
    return jansson_string_value(jansson_object_get(value, name));
}

void jansson_printf(const json_t* value)
{
    if (value == NULL)
        return;
    char* text = jansson_dumps(value, JSON_INDENT(1));
    WAllocator_Free(text);
}

const char* jansson_loadString(const json_t* value, const char* path, const char* def)
{
    return JSON_getString(value, path, def, NULL);
}

int32_t jansson_loadInt(const json_t* value, const char* path, int32_t def)
{
    return JSON_getInt(value, path, def, NULL);
}

// Converts integers, reals and strings itself, holding the result to the uint32_t range: -5 gives
// 0 and 5000000000 gives 4294967295. def is returned only when the path leads to nothing or to
// another kind.
uint32_t jansson_loadUInt(const json_t* value, const char* path, uint32_t def)
{
    const json_t* v = JSON_getObject(value, path);
    if (jansson_is_integer(v)) {
        json_int_t n = jansson_integer_value(v);
        return n < 0 ? 0 : (uint32_t)std::min((uint64_t)n, (uint64_t)UINT32_MAX);
    }
    if (jansson_is_real(v))
        return (uint32_t)Memory_DoubleToUInt64(jansson_real_value(v), UINT32_MAX);
    // The end of the number is not checked, so "42abc" gives 42 and "abc" gives 0, not def.
    // strtoll saturates on overflow, which the clamp then brings into range.
    if (jansson_is_string(v))
        return (uint32_t)std::clamp(strtoll(jansson_string_value(v), NULL, 10), 0LL, (long long)UINT32_MAX);
    return def;
}

uint8_t jansson_loadBool(const json_t* value, const char* path, uint8_t def)
{
    return JSON_getBool(value, path, def, NULL);
}

json_t* jansson_loadArray(const json_t* value, const char* path, json_t* def)
{
    return JSON_getArray(value, path, def, NULL);
}

// No reference is taken on either the found value or def, so the caller's ownership of def is
// unchanged.
json_t* jansson_loadObject(const json_t* value, const char* path, json_t* def)
{
    json_t* v = JSON_getObject(value, path);
    return v != NULL ? v : def;
}

float jansson_loadFloat(const json_t* value, const char* path, float def)
{
    // Passing def through double loses nothing, as every float is exactly representable there; a
    // finite number beyond the float range comes back as the nearest float limit.
    return jansson_extend_toFloat(JSON_getDouble(value, path, (double)def, NULL));
}
