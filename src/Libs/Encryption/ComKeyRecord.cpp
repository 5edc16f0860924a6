#include "Libs/Encryption/ComKeyRecord.h"

#include "foundation/CRC.h"
#include "foundation/File.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"

#include <cstdio>

int ComKeyRecord_Check(const uint8_t* bytes, uint32_t available, uint16_t crcInit, uint8_t* version,
                       uint16_t* bodyLength)
{
    if (bytes == NULL || available < COMKEYRECORD_FRAME)
        return -1;
    uint8_t v = bytes[0];
    if (v == 0 || v > 2)
        return -2;
    uint16_t length = (uint16_t)((bytes[1] << 8) | bytes[2]);
    if ((uint32_t)length >= available - 4)
        return -3;
    uint16_t stored = (uint16_t)((bytes[3 + length] << 8) | bytes[4 + length]);
    if (ComKeyRecord_CRC(crcInit, bytes + 3, length) != stored)
        return -4;
    if (version != NULL)
        *version = v;
    if (bodyLength != NULL)
        *bodyLength = length;
    return 0;
}

uint16_t ComKeyRecord_CRC(uint16_t crcInit, const uint8_t* body, size_t n)
{
    return crc16(crcInit, body, n);
}

int ComKeyRecord_Path(const char* folder, const char* id, const char* suffix, char* out, size_t size)
{
    uuid parsed;
    if (id == NULL || out == NULL || uuid_Parse(&parsed, id) != 0)
        return -1;
    int n = folder != NULL ? snprintf(out, size, "%s/%s%s", folder, parsed.text, suffix)
                           : snprintf(out, size, "%s%s", parsed.text, suffix);
    if (n < 0 || (size_t)n >= size) {
        if (size > 0)
            out[0] = '\0';
        return -1;
    }
    return 0;
}

int ComKeyRecord_Save(const char* path, const uint8_t* bytes, size_t n, int secret)
{
    int result = File_WriteAtomicEx(path, bytes, n, secret ? FILE_ATOMIC_SECRET : 0);
    switch (result) {
    case 0:
        return 0;
    case -6:
        wrintf("ComKeyRecord_Save: \"%s\" written, its folder not synced\r\n", path);
        return 0;
    case -1:
    case -2:
        return -1;
    case -3:
        wrintf("File_WriteAll: %i\r\n", result);
        return -4;
    default:
        return -3;
    }
}
