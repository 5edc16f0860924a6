/*
 * Reads typed values out of a jansson tree by path. A typed getter looks the value up through
 * JSON_find, which records a missing value or, provisionally, a wrong kind; it then tests the kind
 * and either returns the default or marks the status found and converts. Strings and arrays are
 * borrowed, so they last no longer than the tree.
 */
#include "Libs/JSON/JSON.h"

#include "Libs/JSON/jansson_api.h"
#include "Libs/JSON/jansson_extend.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Limits the segments that are followed by a '/'; the last name of a path is not measured.
static constexpr size_t JSON_SEGMENT_MAX = 4095;

json_t* JSON_getObject(const json_t* value, const char* path)
{
    if (value == NULL || path == NULL)
        return NULL;
    const json_t* current = value;
    const char* rest = path;
    for (;;) {
        // For "timezone/TZ" the whole text is tried as a key, then "timezone" is entered and "TZ"
        // is tried whole. A key holding '/' is therefore found as the end of a path, not as a step
        // on the way.
        json_t* whole = jansson_object_get(current, rest);
        if (whole != NULL)
            return whole;
        // When no key holds a slash, "a//b" reaches the same member as "a/b", because the second
        // slash is skipped here; "a///b" leaves an empty segment and gives NULL.
        if (*rest == '/')
            rest++;
        const char* slash = strchr(rest, '/');
        if (slash == NULL)
            return jansson_object_get(current, rest);
        size_t len = (size_t)(slash - rest);
        if (len == 0 || len > JSON_SEGMENT_MAX)
            return NULL;
        // Looked up by length rather than through a copy: a caller may have
        // built the path in the shared text buffer.
        current = jansson_object_getn(current, rest, len);
        if (current == NULL)
            return NULL;
        rest = slash + 1;
    }
}

// Finds the value and sets the status for "not there"; the caller sets the
// status once it knows whether the kind fits.
static const json_t* JSON_find(const json_t* value, const char* path, JSONStatus* status)
{
    const json_t* found = JSON_getObject(value, path);
    if (status != NULL)
        *status = found != NULL ? JSONStatus_WrongType : JSONStatus_Missing;
    return found;
}

static void JSON_found(JSONStatus* status)
{
    if (status != NULL)
        *status = JSONStatus_Found;
}

static int64_t JSON_clamp(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }

const char* JSON_getString(const json_t* value, const char* path, const char* def, JSONStatus* status)
{
    const json_t* v = JSON_find(value, path, status);
    // v is NULL when nothing was found; the kind test has to turn that down too, which leaves the
    // Missing status in place.
    if (!jansson_is_string(v))
        return def;
    JSON_found(status);
    return jansson_string_value(v);
}

int32_t JSON_getInt(const json_t* value, const char* path, int32_t def, JSONStatus* status)
{
    const json_t* v = JSON_find(value, path, status);
    int64_t wide;
    if (jansson_is_integer(v))
        wide = jansson_integer_value(v);
    else if (jansson_is_real(v))
        wide = Memory_DoubleToInt64(jansson_real_value(v), INT32_MIN, INT32_MAX);
    else if (jansson_is_string(v))
        wide = strtoll(jansson_string_value(v), NULL, 10); // saturates, unlike atoi
    else
        return def;
    JSON_found(status);
    // 3000000000 gives 2147483647, whether written as a number or as a string. A string without a
    // leading number still counts as found and gives 0.
    return (int32_t)JSON_clamp(wide, INT32_MIN, INT32_MAX);
}

// Integers only; negatives give 0 and values above max give max.
static bool JSON_getUnsigned(const json_t* value, const char* path, uint64_t max, uint64_t* out, JSONStatus* status)
{
    const json_t* v = JSON_find(value, path, status);
    if (!jansson_is_integer(v))
        return false;
    JSON_found(status);
    // The sign is tested before the cast, since -5 taken as unsigned would be huge and come out as
    // max. With a max of 255, 300 gives 255.
    json_int_t n = jansson_integer_value(v);
    *out = n < 0 ? 0 : std::min((uint64_t)n, max);
    return true;
}

uint8_t JSON_getUInt8(const json_t* value, const char* path, uint8_t def, JSONStatus* status)
{
    uint64_t n;
    // n stays unset when the call returns false, so it is read after true only.
    return JSON_getUnsigned(value, path, UINT8_MAX, &n, status) ? (uint8_t)n : def;
}

uint32_t JSON_getUInt32(const json_t* value, const char* path, uint32_t def, JSONStatus* status)
{
    uint64_t n;
    return JSON_getUnsigned(value, path, UINT32_MAX, &n, status) ? (uint32_t)n : def;
}

uint64_t JSON_getUInt64(const json_t* value, const char* path, uint64_t def, JSONStatus* status)
{
    uint64_t n;
    return JSON_getUnsigned(value, path, UINT64_MAX, &n, status) ? n : def;
}

double JSON_getDouble(const json_t* value, const char* path, double def, JSONStatus* status)
{
    const json_t* v = JSON_find(value, path, status);
    double d;
    if (jansson_is_real(v))
        d = jansson_real_value(v);
    else if (jansson_is_integer(v))
        d = (double)jansson_integer_value(v);
    else if (jansson_is_string(v))
        d = strtod(jansson_string_value(v), NULL);
    else
        return def;
    JSON_found(status);
    return d;
}

uint8_t JSON_getBool(const json_t* value, const char* path, uint8_t def, JSONStatus* status)
{
    const json_t* v = JSON_find(value, path, status);
    if (!jansson_is_boolean(v))
        return def;
    JSON_found(status);
    return jansson_is_true(v) ? 1 : 0;
}

json_t* JSON_getArray(const json_t* value, const char* path, json_t* def, JSONStatus* status)
{
    const json_t* v = JSON_find(value, path, status);
    if (!jansson_is_array(v))
        return def;
    JSON_found(status);
    // The cast drops the const of the lookup; a change made through the result alters the caller's
    // tree.
    return const_cast<json_t*>(v);
}

int JSON_update(json_t* source, json_t* target) { return jansson_update(source, target); }

void JSON_Printf(const json_t* value)
{
    if (value == NULL) {
        wrintf("JSON_Printf: JSON is NULL\r\n");
        return;
    }
    char* text = jansson_dumps(value, JSON_INDENT(1));
    if (text == NULL) {
        wrintf("JSON_Printf: failed to dump JSON\r\n");
        return;
    }
    wrintf("%s\r\n", text);
    // The dumped text is owned here and goes back through WAllocator, so jansson has to allocate
    // from there as well.
    WAllocator_Free(text);
}
