/*
 * Converts device identifiers between the in-memory record, 16 packed bytes, text and typed
 * values. The byte layout lives in ComID_Pack and ComID_Unpack alone; the full text, UUID, value
 * and comparison paths all go through one of the two, so a layout change must be made in both
 * together. Both text functions write into one global buffer, so a result has to be used or copied
 * before the next is made.
 */
#include "com/ComID.h"

#include "com/ComValue.h"
#include "foundation/Memory.h"
#include "foundation/StringBuffer.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"

#include <cstdio>
#include <cstring>

char g_ComID_StringBuffer[COMID_TEXT_SIZE];

void ComID_Clear(ComID* id)
{
    if (id != NULL)
        memset(id, 0, sizeof(*id));
}

void ComID_Set(ComID* dst, const ComID* src)
{
    if (dst != NULL && src != NULL)
        *dst = *src;
}

void ComID_Copy(const ComID* src, ComID* dst)
{
    if (dst != NULL && src != NULL)
        *dst = *src;
}

// Writes all 16 bytes without checking ranges: a type of 10 or more is packed as it stands, cut to
// its low byte, and it is ComID_Unpack that judges the result.
void ComID_Pack(const ComID* id, uint8_t out[COMID_PACKED_SIZE])
{
    if (id == NULL || out == NULL)
        return;
    memcpy(out, id->deviceType, 4);
    Memory_UInt16ToBuffer(&id->index, out + 4);
    out[6] = (uint8_t)id->type;
    out[7] = (uint8_t)id->valueType;
    out[8] = 0;
    // The S1 bits sit at the top of their byte and the packed flags at the bottom, so each is
    // moved singly. S1 0xC0 (writable and readable) gives 0x03; other S1 bits are dropped.
    out[9] = (uint8_t)(((id->S1 & COMID_S1_WRITABLE) ? 0x01 : 0) |
                       ((id->S1 & COMID_S1_READABLE) ? 0x02 : 0) |
                       ((id->S1 & COMID_S1_EVENTMODE) ? 0x04 : 0));
    memcpy(out + 10, id->deviceID, 6);
}

int ComID_Unpack(const uint8_t in[COMID_PACKED_SIZE], ComID* id)
{
    if (in == NULL || id == NULL)
        return 0;
    uint8_t type = in[6];
    uint8_t valueType = in[7];
    uint8_t flags = in[9];
    // All checks come before the first write, so a refused input leaves the record as it was. Type
    // 9 with valueType 0 passes; type 0 with valueType 3 does not, nor do flags 0x08.
    if (type >= 10 || valueType >= ComValue_Type_COUNT || (type == 0 && valueType != 0) ||
        in[8] != 0 || (flags & 0xF8) != 0)
        return 0;
    memcpy(id->deviceType, in, 4);
    Memory_ParseUInt16(in + 4, &id->index);
    id->type = type;
    id->valueType = valueType;
    id->S1 = (uint8_t)(((flags & 0x01) ? COMID_S1_WRITABLE : 0) |
                       ((flags & 0x02) ? COMID_S1_READABLE : 0) |
                       ((flags & 0x04) ? COMID_S1_EVENTMODE : 0));
    memcpy(id->deviceID, in + 10, 6);
    return 1;
}

int ComID_Parse(const char* text, ComID* id)
{
    if (text == NULL || id == NULL)
        return 0;
    uuid parsed;
    // The two calls report success differently: uuid_Validate with 1, uuid_Parse with 0.
    if (uuid_Validate(text) != 1 || uuid_Parse(&parsed, text) != 0)
        return 0;
    return ComID_Unpack(parsed.bytes, id);
}

const char* ComID_ToString(const ComID* id)
{
    if (id == NULL) {
        g_ComID_StringBuffer[0] = '\0';
        return g_ComID_StringBuffer;
    }
    uint8_t packed[COMID_PACKED_SIZE];
    ComID_Pack(id, packed);
    uuid_ToString(packed, g_ComID_StringBuffer);
    return g_ComID_StringBuffer;
}

const char* ComID_ToShortString(const ComID* id)
{
    if (id == NULL) {
        g_ComID_StringBuffer[0] = '\0';
        return g_ComID_StringBuffer;
    }
    const uint8_t* t = id->deviceType;
    const uint8_t* d = id->deviceID;
    // Takes 8 + 1 + 12 characters and a NUL, 22 of the 37 bytes.
    snprintf(g_ComID_StringBuffer, sizeof(g_ComID_StringBuffer),
             "%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x", t[0], t[1], t[2], t[3], d[0], d[1],
             d[2], d[3], d[4], d[5]);
    return g_ComID_StringBuffer;
}

void ComID_ToUUID(const ComID* id, uuid* target)
{
    if (id == NULL || target == NULL)
        return;
    uint8_t packed[COMID_PACKED_SIZE];
    ComID_Pack(id, packed);
    uuid_Set(target, packed);
}

int ComID_ToComValue(const ComID* id, ComValue* value)
{
    if (id == NULL || value == NULL)
        return -1;
    // The identifier's text is in its own buffer, not in g_StringBuffer, so snprintf does not read
    // from the memory it is writing.
    snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "UUID(%s)", ComID_ToString(id));
    return ComValue_Parse(g_StringBuffer, value);
}

int ComID_FromComValue(ComID* id, const ComValue* value)
{
    if (id == NULL || value == NULL)
        return -1;
    if (value->type != ComValue_Type_UUID)
        return -2;
    // Turns the 1 or 0 of ComID_Unpack into this function's 0 or negative code.
    return ComID_Unpack(value->data.bytes, id) == 1 ? 0 : -3;
}

int ComID_Compare(const ComID* a, const ComID* b)
{
    // Two NULLs count as equal, a NULL and a record do not.
    if (a == NULL || b == NULL)
        return a == b ? 1 : 0;
    uint8_t pa[COMID_PACKED_SIZE];
    uint8_t pb[COMID_PACKED_SIZE];
    // Comparing packed bytes rather than the structs keeps padding, S2 and the unused S1 bits out
    // of the result.
    ComID_Pack(a, pa);
    ComID_Pack(b, pb);
    return memcmp(pa, pb, COMID_PACKED_SIZE) == 0 ? 1 : 0;
}

void ComID_Printf(const char* title, const ComID* id)
{
    wrintf("-----------ComID(%s)-----------\r\n", title != NULL ? title : "");
    if (id == NULL) {
        wrintf("NULL\r\n");
    } else {
        // Full and short text need separate calls: both live in the same buffer, so in one call
        // both would show whichever was made last.
        wrintf("Full: %s\r\n", ComID_ToString(id));
        wrintf("Short: %s\r\n", ComID_ToShortString(id));
        wrintf("deviceType: %02x%02x%02x%02x\r\n", id->deviceType[0], id->deviceType[1],
               id->deviceType[2], id->deviceType[3]);
        wrintf("Index: %u\r\n", (unsigned)id->index);
        wrintf("Type: %u\r\n", (unsigned)id->type);
        wrintf("ValueType: %u\r\n", (unsigned)id->valueType);
        wrintf("S2: %02x\r\n", id->S2);
        wrintf("S1: %02x (writable=%d, readable=%d, eventMode=%d)\r\n", id->S1,
               (id->S1 & COMID_S1_WRITABLE) ? 1 : 0, (id->S1 & COMID_S1_READABLE) ? 1 : 0,
               (id->S1 & COMID_S1_EVENTMODE) ? 1 : 0);
        wrintf("DeviceID: %02x%02x%02x%02x%02x%02x\r\n", id->deviceID[0], id->deviceID[1],
               id->deviceID[2], id->deviceID[3], id->deviceID[4], id->deviceID[5]);
    }
    wrintf("-------------------------------\r\n");
}
