#pragma once
#include <cstddef>
#include <cstdint>

struct uuid;
struct json_t;

// The one value type of the system: point values, settings, message
// addresses, session functions and channels. A value travels as text
// "TYPE(value)" or in its wire coding (one type byte and the payload, written
// and read by Buffer).
enum ComValue_Type : uint8_t {
    ComValue_Type_NONE = 0,
    ComValue_Type_UI8 = 1,
    ComValue_Type_UI16 = 2,
    ComValue_Type_UI32 = 3,
    ComValue_Type_UI64 = 4,
    ComValue_Type_I8 = 5,
    ComValue_Type_I16 = 6,
    ComValue_Type_I32 = 7,
    ComValue_Type_I64 = 8,
    ComValue_Type_BOOL = 9,
    ComValue_Type_FLOAT = 10,
    ComValue_Type_DOUBLE = 11,
    ComValue_Type_STRING = 12,
    ComValue_Type_BUFFER = 13,
    ComValue_Type_UUID = 14,
    ComValue_Type_E48ID = 15,
    ComValue_Type_MAC = 16,
    ComValue_Type_IP = 17,
};
constexpr uint32_t ComValue_Type_COUNT = 18;   // numbers from 18 up are invalid

constexpr size_t COMVALUE_DATA_SIZE = 136;
constexpr size_t COMVALUE_STRING_MAX = 128;    // characters, a NUL follows
constexpr size_t COMVALUE_BUFFER_MAX = 129;    // bytes of a BUFFER value
constexpr size_t COMVALUE_SLOT_TEXT = 129;     // bytes of STRING/BUFFER in a fixed slot

// Numbers are held in the machine's own byte order; only the member of the
// value's type is meaningful. UUID, E48ID, MAC, IP and BUFFER use bytes.
union ComValue_Data {
    uint8_t ui8;
    uint16_t ui16;
    uint32_t ui32;
    uint64_t ui64;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t boolean;                       // 1 true, 0 false
    float f32;
    double f64;
    char string[COMVALUE_DATA_SIZE];       // at most 128 characters and a NUL
    uint8_t bytes[COMVALUE_DATA_SIZE];
};
static_assert(sizeof(ComValue_Data) == COMVALUE_DATA_SIZE);

struct ComValue {
    uint8_t type;          // a ComValue_Type
    uint8_t size;          // data bytes in use: the byte count of a BUFFER
    ComValue_Data data;
};

// Names ("NONE", "UI8", ...) and bit sizes, indexed by type number.
extern const char* const ComValue_Type_PRI[ComValue_Type_COUNT];
extern const uint16_t ComValue_Type_BitSize[ComValue_Type_COUNT];

// Filled by ComValue_QuickParse; overwritten by the next call.
extern ComValue g_ComValue;

const char* ComValue_Type_ToString(uint32_t type);   // "UNKNOWN" above 17
uint8_t ComValue_Type_Parse(const char* name);       // exact name; 0 (NONE) when unknown
uint32_t ComValue_GetBitSize(uint32_t type);         // 0 above 17
int ComValue_IsNumber(const ComValue* value);        // 1 for UI8..I64, FLOAT, DOUBLE

// Type NONE, size 0, every data byte zero: the constructor of every value.
void ComValue_Clear(ComValue* value);

// Typed setters: clear the value, then set type, size and data.
void ComValue_SetUInt8(ComValue* value, uint8_t v);
void ComValue_SetUInt16(ComValue* value, uint16_t v);
void ComValue_SetUInt32(ComValue* value, uint32_t v);
void ComValue_SetUInt64(ComValue* value, uint64_t v);
void ComValue_SetInt8(ComValue* value, int8_t v);
void ComValue_SetInt16(ComValue* value, int16_t v);
void ComValue_SetInt32(ComValue* value, int32_t v);
void ComValue_SetInt64(ComValue* value, int64_t v);
void ComValue_SetBool(ComValue* value, int v);                    // stores 1 for non-zero
void ComValue_SetUUID(ComValue* value, const uint8_t bytes[16]);
void ComValue_SetE48ID(ComValue* value, const uint8_t bytes[6]);
void ComValue_SetMAC(ComValue* value, const uint8_t bytes[6]);
void ComValue_SetIP(ComValue* value, const uint8_t bytes[4]);     // first byte first
// 0 ok; -1 more than 129 bytes; -2 no value (or no bytes with n > 0). Unchanged on failure.
int ComValue_SetBuffer(ComValue* value, const uint8_t* bytes, size_t n);
// 0 ok; -1 longer than 128 characters with cut 0 (value unchanged); -2 no
// value or no text. With cut non-zero a longer text keeps its first 128.
int ComValue_SetString(ComValue* value, const char* text, int cut);

// 0 ok; -1 no target (or no value); -2 the value is not a UUID.
int ComValue_ToUUID(const ComValue* value, uuid* target);

// Sets the type and fills its data from fresh random bytes; NONE, STRING and
// BUFFER get the type only; an invalid type leaves the value unchanged.
void ComValue_Randomize(ComValue* value, uint32_t type);
const char* ComValue_RandomizeToString(uint32_t type);   // in g_StringBuffer

// "TYPE(value)"; "NULL()" for no value, "UNKNOWN()" above 17. The text lives
// in g_StringBuffer until its next user.
const char* ComValue_ToString(const ComValue* value);
// The contents alone ("" for NONE and invalid types), in g_StringBuffer.
const char* ComValue_ToString_ex(const ComValue* value);

// Parses "TYPE(value)". Gives the characters used up to and with the first
// ')' (> 0), or the first failing check:
//   -1 no text, -2 no '(', -3 name length not 1..15, -4 unknown name,
//   -5 no ')'; no number / extra characters: UI8 -6/-7, UI16 -8/-9,
//   UI32 -10/-11, UI64 -12/-13, I8 -14/-15, I16 -16/-17, I32 -18/-19,
//   I64 -20/-21, FLOAT -25/-26, DOUBLE -27/-28; BOOL -22 (4 characters, not
//   true/True), -23 (5, not false/False), -24 (other length); BUFFER -29;
//   UUID -30; E48ID -31 (fewer than 6 bytes) / -32 (extra); MAC -33 / -34;
//   IP -35 (not four numbers) / -36 (extra).
// The target (may be NULL: validation only) is written only on success.
int ComValue_Parse(const char* text, ComValue* target);
// Clears the value, reads the named member as text and parses it: -1 when
// the member is missing or not a string, else ComValue_Parse's result.
int ComValue_ParseJSON(json_t* object, const char* name, ComValue* value);
// Parses a constant text into g_ComValue: &g_ComValue, or NULL (logged).
ComValue* ComValue_QuickParse(const char* text);

// 0 equal, 1 different. FLOAT tolerance 0.01, DOUBLE 0.0001 (the first
// operand's type decides for a FLOAT/DOUBLE pair); NaN equals only NaN.
int ComValue_Compare(const ComValue* a, const ComValue* b);
// a - b into out's data in the type's width (out's type is not set): 0;
// 1 types differ; 0 with nothing written for NONE, STRING .. IP; -1 a NULL.
int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out);

// Conversions; floating point reaches integers through the saturating helper
// (NaN 0, truncated, clamped to the result's range).
float ComValue_ToFloat(const ComValue* value);
double ComValue_ToDouble(const ComValue* value);
int32_t ComValue_ToInt32(const ComValue* value);
uint32_t ComValue_ToUInt32(const ComValue* value);
int64_t ComValue_ToInt64(const ComValue* value);
uint64_t ComValue_ToUInt64(const ComValue* value);
uint8_t ComValue_ToBool(const ComValue* value);         // 1 or 0

// makeType non-zero: the value becomes FLOAT (DOUBLE) holding the number.
// Else the number is converted into the value's own type; types that hold
// no number are left unchanged (STRING gets the printed number).
void ComValue_SetFloat(ComValue* value, float f, int makeFloat);
void ComValue_SetDouble(ComValue* value, double d, int makeDouble);
// Converts source into the value's own type: 0; -1 for NONE, BUFFER, UUID,
// E48ID, MAC, IP and invalid types (unchanged).
int ComValue_SetSmart(ComValue* value, const ComValue* source);

// Arithmetic in double, converted back into the value's own width; UI8/UI16
// go through 32 bits and wrap, so a UI16 counter runs 65535 -> 0.
void ComValue_Increment(ComValue* value, double amount);
void ComValue_Decrement(ComValue* value, int n);
void ComValue_Multiply(ComValue* value, double factor);

// Data bytes of the value (0 for NONE and invalid types); also stores the
// size of fixed-size types and terminates a STRING at its 129th byte.
uint32_t ComValue_GetSize(ComValue* value);

// Fixed-slot form (numbers big-endian, STRING/BUFFER 129 bytes). The type is
// set by the caller before a read. The byte count; -1 invalid type or no
// value; -2 slot too small (or none).
int ComValue_WriteToBuffer(const ComValue* value, uint8_t* slot, uint32_t slotLength);
int ComValue_ReadFromBuffer(ComValue* value, const uint8_t* slot, uint32_t slotLength);
