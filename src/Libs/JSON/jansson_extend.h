#pragma once
// Named-member getters and small wrappers over jansson values. Everything
// returned is borrowed from the value that holds it (no reference is added)
// unless said otherwise.
#include "Libs/JSON/jansson_api.h"

#include <cstddef>
#include <cstdint>

// ---- named-member getters ----------------------------------------------------
// Called as (value, name, &out). With a name the member of that name is read
// (missing, or value is not an object: -2); with name NULL value itself is
// read (NULL: -3, for the string getter -1). A value of a kind the getter
// does not take gives -3 (string getter: -1). out is written only on 0.
// Numbers saturate at the limits of out's type; reals are truncated toward
// zero; nothing wraps.
int jansson_extend_getNodeByName(const json_t* value, const char* name, json_t** out);        // object
int jansson_extend_getIntValueByName(const json_t* value, const char* name, int32_t* out);    // integer, real
int jansson_extend_getLngValueByName(const json_t* value, const char* name, int32_t* out);    // same as Int
int jansson_extend_getUIntValueByName(const json_t* value, const char* name, uint32_t* out);  // integer, real
int jansson_extend_getULngValueByName(const json_t* value, const char* name, uint32_t* out);  // same as UInt
int jansson_extend_getUInt64ValueByName(const json_t* value, const char* name, uint64_t* out); // integer, real
// integer, real; string read whole by strtod: -4 when it is no number or text follows it.
int jansson_extend_getDblValueByName(const json_t* value, const char* name, double* out);
int jansson_extend_getFloatValueByName(const json_t* value, const char* name, float* out);    // integer, real
// true 1, false 0; integer or real: 1 when above 0.
int jansson_extend_getBoolValueByName(const json_t* value, const char* name, uint8_t* out);
int jansson_extend_getStringValueByName(const json_t* value, const char* name, const char** out);
// array into out; any other kind (and name NULL with value NULL) also gives 0,
// with out unchanged.
int jansson_extend_getArrayByName(const json_t* value, const char* name, json_t** out);

// List forms: the getter tried on each non-NULL entry of values[0..count), in
// order, stopping at the first 0. The result of the last getter called, or
// -1 when none was.
int jansson_extend_getNodeByName_(json_t* const* values, size_t count, const char* name, json_t** out);
int jansson_extend_getIntValueByName_(json_t* const* values, size_t count, const char* name, int32_t* out);
int jansson_extend_getLngValueByName_(json_t* const* values, size_t count, const char* name, int32_t* out);
int jansson_extend_getUIntValueByName_(json_t* const* values, size_t count, const char* name, uint32_t* out);
int jansson_extend_getULngValueByName_(json_t* const* values, size_t count, const char* name, uint32_t* out);
int jansson_extend_getUInt64ValueByName_(json_t* const* values, size_t count, const char* name, uint64_t* out);
int jansson_extend_getDblValueByName_(json_t* const* values, size_t count, const char* name, double* out);
int jansson_extend_getFloatValueByName_(json_t* const* values, size_t count, const char* name, float* out);
int jansson_extend_getBoolValueByName_(json_t* const* values, size_t count, const char* name, uint8_t* out);
int jansson_extend_getStringValueByName_(json_t* const* values, size_t count, const char* name, const char** out);
int jansson_extend_getArrayByName_(json_t* const* values, size_t count, const char* name, json_t** out);

// 0 the member exists with that kind, -2 it has another kind, -1 missing.
int jansson_extend_check(const json_t* value, const char* name, json_type kind);

// ---- wrappers ------------------------------------------------------------------
// Deep merge: for each member (key, v) of source in order, an object v meets
// an object target[key] recursively; otherwise target[key] = v, shared (one
// more reference). 0; -1 either is not an object; -2 the library refused a
// member (out of memory, or v is target itself); the members before it are
// merged.
int jansson_update(json_t* source, json_t* target);

// The value at a '.'-separated path such as "a.b.0.c": a segment names an
// object's member or, with its decimal digits, an array's index. Any other
// step gives NULL; so do a NULL value or path. "" gives value itself.
json_t* jansson_getPath(const json_t* value, const char* path);

// Parses JSON text (no flags). A new value for the caller (jansson_free), or
// NULL; a refused text is logged with the library's reason and position.
json_t* jansson_parse(const char* text);
// Drops one reference; NULL and the constants true, false, null are ignored.
void jansson_free(json_t* value);

// The member's text; the shared "" when it is missing or no string. Never NULL.
const char* jansson_readString(const json_t* value, const char* name);
// The member's text, or NULL.
const char* js_getString(const json_t* value, const char* name);

// Serialises the value with indent 1 and throws the text away.
void jansson_printf(const json_t* value);

// ---- path getters without a status (see JSON.h) -----------------------------------
const char* jansson_loadString(const json_t* value, const char* path, const char* def); // JSON_getString
int32_t jansson_loadInt(const json_t* value, const char* path, int32_t def);              // JSON_getInt
// The kinds JSON_getInt takes, saturated to 0..UINT32_MAX.
uint32_t jansson_loadUInt(const json_t* value, const char* path, uint32_t def);
uint8_t jansson_loadBool(const json_t* value, const char* path, uint8_t def);             // JSON_getBool
json_t* jansson_loadArray(const json_t* value, const char* path, json_t* def);            // JSON_getArray
json_t* jansson_loadObject(const json_t* value, const char* path, json_t* def);           // any kind
// JSON_getDouble, narrowed to float (saturating at the float range).
float jansson_loadFloat(const json_t* value, const char* path, float def);
