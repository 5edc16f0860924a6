/*
 * Checks, names, saves and hashes key records on behalf of the code for the separate key types. A
 * reader first has the frame checked, which yields the version and body length, then hands both to
 * the head reader, which leaves the view standing at the first field after the owner and mail.
 * File names are built from the text of a parsed uuid, not from the caller's string. Nothing is
 * kept between calls: results go into buffers the caller supplies.
 */
#include "Libs/Encryption/ComKeyRecord.h"

#include "Libs/Encryption/KVD_RSA.h"
#include "foundation/CRC.h"
#include "foundation/File.h"
#include "foundation/MD5.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"

#include <cstdio>
#include <cstring>

int ComKeyRecord_Check(const uint8_t* bytes, uint32_t available, uint16_t crcInit, uint8_t* version,
                       uint16_t* bodyLength)
{
    if (bytes == NULL || available < COMKEYRECORD_FRAME)
        return -1;
    uint8_t v = bytes[0];
    if (v == 0 || v > 2)
        return -2;
    uint16_t length = (uint16_t)((bytes[1] << 8) | bytes[2]);
    // At least 5 bytes are present here, so available - 4 cannot wrap. A body of 10 needs 15
    // bytes: with 15, 10 >= 11 is false and it passes; with 14, 10 >= 10 rejects it. Bytes after
    // the CRC are allowed.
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
    // snprintf returns the length it needed, so n equal to size already means the text was cut.
    // out is emptied so that a shortened path is not used by mistake.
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

int ComKeyRecord_ReadHead(Buffer* view, const uint8_t* bytes, uint16_t body, uint8_t version, uint8_t owner[16],
                          char* mail)
{
    // Every field through a view of exactly the body: a length field that
    // points past it fails the read instead of reading beyond the record.
    Buffer_Set(view, const_cast<uint8_t*>(bytes) + 3, body);
    // Marks the whole body as written, so m_Unread starts at the body length and the reads count
    // down from it.
    Buffer_ForwardWrite(view, body);
    if (Buffer_ReadBuffer(view, owner, 16) != 16)
        return -3;
    // Version 1 has no mail field, so mail keeps whatever the caller put there beforehand.
    if (version >= 2) {
        uint8_t mailLength = 0;
        if (Buffer_ReadUInt8(view, &mailLength) != 0 || view->m_Unread < mailLength)
            return -3;
        if (mailLength <= COMKEY_MAIL_MAX) {
            Buffer_ReadBuffer(view, mail, mailLength);
            mail[mailLength] = '\0';
        } else if (Buffer_ForwardRead(view, mailLength) != 0) {
            return -3;
        }
    }
    return 0;
}

int ComKeyRecord_InitializeLib()
{
    int lib = KVD_RSA_InitializeLib();
    if (lib != 0) {
        wrintf("KVD_RSA_InitializeLib: %i\r\n", lib);
        return -1;
    }
    return 0;
}

int ComKeyRecord_ParseOwner(const char* id, uuid* owner)
{
    uuid parsed;
    if (uuid_Parse(&parsed, id) != 0) {
        wrintf("uuid_Parse failed for id: \"%s\"\r\n", id);
        return -2;
    }
    uuid_Copy(owner, &parsed);
    return 0;
}

const char* ComKeyRecord_PathOrOwn(const char* path, const char* folder, const uuid* owner, const char* suffix,
                                   char* own, size_t size)
{
    if (path != NULL)
        return path;
    return ComKeyRecord_Path(folder, owner->text, suffix, own, size) == 0 ? own : NULL;
}

int ComKeyRecord_HashFile(const char* path, uint8_t digest[16])
{
    if (path == NULL || digest == NULL)
        return -1;
    return File_Hash(NULL, path, digest);
}

int ComKeyRecord_ValidateHashFile(const char* path, const uint8_t digest[16])
{
    uint8_t actual[16];
    // A NULL path is turned down by the hash call, so the result of a failed path lookup can be
    // passed straight in.
    if (digest == NULL || ComKeyRecord_HashFile(path, actual) != 0)
        return -1;
    return memcmp(actual, digest, 16) == 0 ? 0 : -1;
}

int ComKeyRecord_HashBytes(uint8_t* bytes, uint32_t length, uint8_t digest[16])
{
    MD5_Context md5;
    MD5_Init(&md5);
    MD5_Update(&md5, bytes, length);
    MD5_Final(digest, &md5);
    explicit_bzero(bytes, length);
    return 0;
}
