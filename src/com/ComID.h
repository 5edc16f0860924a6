#pragma once
#include <cstddef>
#include <cstdint>

struct ComValue;
struct uuid;

// A device or point identifier. Packed into 16 bytes (the bytes of a UUID
// value, key files and texts):
//   0..3 deviceType, 4..5 index big-endian, 6 type, 7 valueType, 8 zero,
//   9 flags (bit 0 writable, bit 1 readable, bit 2 eventMode), 10..15 deviceID.
// S2 is not packed.
struct ComID {
    uint8_t deviceType[4];
    uint16_t index;
    uint32_t type;        // valid 0..9
    uint32_t valueType;   // a ComValue_Type; 0 whenever type is 0
    uint8_t S2;
    uint8_t S1;           // the COMID_S1_ flags
    uint8_t deviceID[6];  // for the controller, its MAC address
};

constexpr uint8_t COMID_S1_WRITABLE = 0x80;
constexpr uint8_t COMID_S1_READABLE = 0x40;
constexpr uint8_t COMID_S1_EVENTMODE = 0x20;
constexpr size_t COMID_PACKED_SIZE = 16;
constexpr size_t COMID_TEXT_SIZE = 37;   // 36 characters and a NUL

// Texts of ComID_ToString and ComID_ToShortString; overwritten by the next.
extern char g_ComID_StringBuffer[COMID_TEXT_SIZE];

void ComID_Clear(ComID* id);
void ComID_Set(ComID* dst, const ComID* src);    // nothing when either is NULL
void ComID_Copy(const ComID* src, ComID* dst);   // source first; nothing on NULL

void ComID_Pack(const ComID* id, uint8_t out[COMID_PACKED_SIZE]);
// 1 valid (S1 holds exactly the three flags, S2 unchanged); 0 invalid (type
// 10 or more, valueType above 17 or set while type is 0, byte 8 not 0, flag
// bits above bit 2); the record is written only when valid.
int ComID_Unpack(const uint8_t in[COMID_PACKED_SIZE], ComID* id);
// 1 ok; 0 not exactly 36 characters of 8-4-4-4-12 hex pairs, not a valid
// packed identifier, or a NULL argument. The record is written only on 1.
int ComID_Parse(const char* text, ComID* id);

const char* ComID_ToString(const ComID* id);        // 8-4-4-4-12, in g_ComID_StringBuffer
const char* ComID_ToShortString(const ComID* id);   // deviceType '-' deviceID
void ComID_ToUUID(const ComID* id, uuid* target);   // nothing when either is NULL
// Makes the value the UUID of the packed bytes: ComValue_Parse's result (> 0 ok).
int ComID_ToComValue(const ComID* id, ComValue* value);
// 0 ok; -1 a NULL; -2 not a UUID value; -3 its bytes do not unpack.
int ComID_FromComValue(ComID* id, const ComValue* value);
// 1 when the packed forms are equal (S2 does not count), else 0.
int ComID_Compare(const ComID* a, const ComID* b);
void ComID_Printf(const char* title, const ComID* id);
