#pragma once
// Path getters over jansson values: read the value at a '/'-separated path
// such as "timezone/TZ", with a default and a status.
//
// Only jansson's value type is named here (declared, not included), so this
// header may share a translation unit with json-parser's.
#include <cstdint>

typedef struct json_t json_t;

// Written through the optional status pointer of the path getters.
typedef int JSONStatus;
enum : int {
    JSONStatus_Found = 0,      // a value of an accepted kind
    JSONStatus_Missing = -1,   // nothing at the path
    JSONStatus_WrongType = -2, // a value of another kind; the default is given
};

// The value at the path, of any kind, or NULL. At every step the whole rest
// of the path is first tried as one member name, so a key that holds '/' is
// found; then one leading '/' is skipped and the next segment is taken. An
// empty segment or one longer than 4095 characters finds nothing, as does a
// step into something that is not an object. Borrowed from value.
json_t* JSON_getObject(const json_t* value, const char* path);

// Every getter gives the default unless the accepted kind is found. Numbers
// that do not fit the result saturate at its limits (reals are truncated
// toward zero first); nothing wraps. status may be NULL.

// string: its text, borrowed from value.
const char* JSON_getString(const json_t* value, const char* path, const char* def, JSONStatus* status);
// integer; real truncated; string: its leading decimal number, as atoi reads it.
int32_t JSON_getInt(const json_t* value, const char* path, int32_t def, JSONStatus* status);
// integer only.
uint8_t JSON_getUInt8(const json_t* value, const char* path, uint8_t def, JSONStatus* status);
uint32_t JSON_getUInt32(const json_t* value, const char* path, uint32_t def, JSONStatus* status);
uint64_t JSON_getUInt64(const json_t* value, const char* path, uint64_t def, JSONStatus* status);
// real; integer converted; string as atof reads it.
double JSON_getDouble(const json_t* value, const char* path, double def, JSONStatus* status);
// true 1, false 0; numbers and strings are of another kind.
uint8_t JSON_getBool(const json_t* value, const char* path, uint8_t def, JSONStatus* status);
// array, borrowed from value.
json_t* JSON_getArray(const json_t* value, const char* path, json_t* def, JSONStatus* status);

// Deep merge of source's members into target (see jansson_update).
int JSON_update(json_t* source, json_t* target);

// Logs the value as JSON indented by 1; NULL and a failed dump log a note.
void JSON_Printf(const json_t* value);
