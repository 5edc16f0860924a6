#pragma once
#include <cstddef>
#include <cstdint>

// Typed named-member getters over json-parser values (the read-only parser
// of schedule files and booking replies). Its header stays out of this one:
// its enumerators (json_object, json_array, ...) are jansson's function
// names, so a unit includes <json-parser/json.h> or jansson, never both.
struct _json_value;

// Parses with the system's allocator. error (may be NULL) holds
// JSONPARSER_ERROR_MAX characters and receives the parser's text on failure.
// The value, or NULL; the caller frees it with JsonParser_Free.
constexpr size_t JSONPARSER_ERROR_MAX = 128;
struct _json_value* JsonParser_Parse(const char* text, size_t length, char* error);
void JsonParser_Free(struct _json_value* value); // NULL is ignored

// Every getter is called as (object, name, &out). Results: 0 found and
// converted; -1 object is not an object; -2 no member of exactly that name
// (the first one counts); -3 object is NULL, or the member's kind does not
// convert; -4 a string member that does not read whole as the number or
// boolean asked for. out is written only on 0, except that the node and
// string getters first clear it (when object is not NULL).
//
// Numbers: an integer member gives its low 32 bits to the 32-bit getters; a
// double is truncated toward zero and held to the out type's range; a
// string is read as a decimal number (strtol, strtoul, strtoull, strtod) of
// which nothing may remain, a 32-bit getter holding a longer number to its
// range. Booleans: a boolean; a number above 0; the strings "true" and
// "True" (1) or "false" and "False" (0).
int json_extend_getNodeByName(const struct _json_value* object, const char* name, const struct _json_value** out);
int json_extend_getIntValueByName(const struct _json_value* object, const char* name, int32_t* out);
int json_extend_getLngValueByName(const struct _json_value* object, const char* name, int32_t* out);
int json_extend_getUIntValueByName(const struct _json_value* object, const char* name, uint32_t* out);
int json_extend_getULngValueByName(const struct _json_value* object, const char* name, uint32_t* out);
int json_extend_getUInt64ValueByName(const struct _json_value* object, const char* name, uint64_t* out);
int json_extend_getDblValueByName(const struct _json_value* object, const char* name, double* out);
int json_extend_getFloatValueByName(const struct _json_value* object, const char* name, float* out);
int json_extend_getBoolValueByName(const struct _json_value* object, const char* name, uint8_t* out);
// The text belongs to the parsed value.
int json_extend_getStringValueByName(const struct _json_value* object, const char* name, const char** out);
int json_extend_getArrayByName(const struct _json_value* object, const char* name, const struct _json_value** out);

// List forms: the getter on each non-NULL object of objects[0..count) in
// turn, stopping at the first that gives 0. The last getter's result, or -1
// when none was called.
using JsonParserObjects = const struct _json_value* const*;
int json_extend_getNodeByName_(JsonParserObjects objects, size_t count, const char* name, const struct _json_value** out);
int json_extend_getIntValueByName_(JsonParserObjects objects, size_t count, const char* name, int32_t* out);
int json_extend_getLngValueByName_(JsonParserObjects objects, size_t count, const char* name, int32_t* out);
int json_extend_getUIntValueByName_(JsonParserObjects objects, size_t count, const char* name, uint32_t* out);
int json_extend_getULngValueByName_(JsonParserObjects objects, size_t count, const char* name, uint32_t* out);
int json_extend_getUInt64ValueByName_(JsonParserObjects objects, size_t count, const char* name, uint64_t* out);
int json_extend_getDblValueByName_(JsonParserObjects objects, size_t count, const char* name, double* out);
int json_extend_getFloatValueByName_(JsonParserObjects objects, size_t count, const char* name, float* out);
int json_extend_getBoolValueByName_(JsonParserObjects objects, size_t count, const char* name, uint8_t* out);
int json_extend_getStringValueByName_(JsonParserObjects objects, size_t count, const char* name, const char** out);
int json_extend_getArrayByName_(JsonParserObjects objects, size_t count, const char* name, const struct _json_value** out);
