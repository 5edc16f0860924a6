#pragma once
#include "Libs/Encryption/ComPublicKey.h"
#include "foundation/Buffer.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// What the two key records (ComPublicKey, ComPrivateKey) share: the frame
// around the body (version byte, u16 body length, crc16 after the body),
// the file names made from a parsed uuid, the atomic save, and the life
// cycle and buffer, hash and mail operations that are the same for both
// (the templates below take the record's own Initialize, Dispose, ToBytes
// or FromBytes; the name is the one its log lines carry).

constexpr uint32_t COMKEYRECORD_FRAME = 5; // version, length, CRC

// Checks the frame of a record at bytes (available bytes there). 0 with
// *version and *bodyLength set; -1 fewer than 5 bytes; -2 version 0 or
// above 2; -3 body length not below available - 4; -4 the CRC (crc16 with
// crcInit over the body) differs.
int ComKeyRecord_Check(const uint8_t* bytes, uint32_t available, uint16_t crcInit, uint8_t* version,
                       uint16_t* bodyLength);
// The CRC a writer puts after the body.
uint16_t ComKeyRecord_CRC(uint16_t crcInit, const uint8_t* body, size_t n);

// "<folder>/<uuid text><suffix>" (folder NULL: "<uuid text><suffix>") into
// out, the uuid text being the parsed id's own. 0; -1 id is no uuid or the
// path does not fit.
int ComKeyRecord_Path(const char* folder, const char* id, const char* suffix, char* out, size_t size);

// Atomic rewrite of path with the record bytes (secret: 0600 from the first
// byte). Mapped onto the key files' save codes: 0 ok (also when only the
// folder sync failed, logged); -1 path refused or no temporary file; -3
// sync or rename failed; -4 a write failed ("File_WriteAll: %i").
int ComKeyRecord_Save(const char* path, const uint8_t* bytes, size_t n, int secret);

// The library set-up both records need before any key: 0; -1 failed
// ("KVD_RSA_InitializeLib: %i").
int ComKeyRecord_InitializeLib();
// The owner from id: 0; -2 id is no uuid ("uuid_Parse failed for id: ...").
int ComKeyRecord_ParseOwner(const char* id, uuid* owner);
// Sets view over exactly the body of a checked record (bytes from its
// version byte) and reads the fields both records begin with: the owner's
// 16 bytes and, from version 2, the mail (into mail, room for
// COMKEY_MAIL_MAX + 1; a longer one is skipped, mail left as it was). 0;
// -3 a field runs past the body.
int ComKeyRecord_ReadHead(Buffer* view, const uint8_t* bytes, uint16_t body, uint8_t version, uint8_t owner[16],
                          char* mail);
// path, or (path NULL) "<folder>/<owner text><suffix>" made in own; NULL
// when that does not fit.
const char* ComKeyRecord_PathOrOwn(const char* path, const char* folder, const uuid* owner, const char* suffix,
                                   char* own, size_t size);
// The MD5 of the file at path: 0; -1 path or digest NULL; else File_Hash's result.
int ComKeyRecord_HashFile(const char* path, uint8_t digest[16]);
// 0 the file at path hashes to digest; -1 otherwise or unreadable.
int ComKeyRecord_ValidateHashFile(const char* path, const uint8_t digest[16]);

// The mail field: 0; -1 NULL or longer than the field holds.
template <size_t N>
int ComKeyRecord_SetMail(char (&field)[N], const char* mail)
{
    if (mail == NULL || strlen(mail) > N - 1)
        return -1;
    memcpy(field, mail, strlen(mail) + 1);
    return 0;
}

// A record allocated with WAllocator and initialised; marked allocated so
// that its Dispose frees it. The result of initialize, -1 also no memory;
// *out NULL unless 0 or 1 (a failed record is disposed and freed here).
template <typename Record>
int ComKeyRecord_InitializePtr(const char* id, Record** out, int (*initialize)(Record*, const char*),
                               void (*dispose)(Record*))
{
    if (out == NULL)
        return -1;
    *out = NULL;
    Record* key = static_cast<Record*>(WAllocator_Calloc(sizeof(Record)));
    if (key == NULL)
        return -1;
    int result = initialize(key, id);
    if (result < 0) {
        dispose(key);
        WAllocator_Free(key);
        return result;
    }
    key->allocated = 1;
    *out = key;
    return result;
}

template <typename Record>
void ComKeyRecord_DisposePtr(Record** key, void (*dispose)(Record*))
{
    if (key == NULL || *key == NULL)
        return;
    Record* k = *key;
    *key = NULL;
    dispose(k);
}

// Writes the record of total bytes at the buffer's write position: 0; -3
// no room; -4 not enlarged; -5 toBytes failed ("<name>: %i"); -6 not counted.
template <typename Record>
int ComKeyRecord_ToBuffer(const Record* key, Buffer* buffer, uint32_t total,
                          int (*toBytes)(const Record*, uint8_t*, uint32_t*), const char* name, uint32_t* written)
{
    uint32_t at = Buffer_GetWriteAddress(buffer);
    if (Buffer_ValidateSize(buffer, at, total) != 0)
        return buffer->m_Owned && buffer->m_AutoExpand ? -4 : -3;
    uint32_t length = total;
    int result = toBytes(key, buffer->m_Data + at, &length);
    if (result < 0) {
        wrintf("%s: %i\r\n", name, result);
        return -5;
    }
    if (Buffer_ForwardWrite(buffer, length) != 0)
        return -6;
    if (written != NULL)
        *written = length;
    return 0;
}

// Reads one record from the buffer's unread bytes: 0 and consumed; -1 not
// read ("<name>: %i"); -2 not consumed.
template <typename Record>
int ComKeyRecord_FromBuffer(Record* key, Buffer* buffer, int (*fromBytes)(Record*, const uint8_t*, uint32_t*),
                            const char* name)
{
    if (buffer == NULL)
        return -1;
    uint32_t length = buffer->m_Unread;
    int result = fromBytes(key, Buffer_GetReadPtr(buffer), &length);
    if (result < 0) {
        wrintf("%s: %i\r\n", name, result);
        return -1;
    }
    return Buffer_ForwardRead(buffer, length) == 0 ? 0 : -2;
}

// Rewrites path (NULL: the owner's "certs/<owner><suffix>") atomically with
// the record form, logging "Writing <what> key to: "<path>"" first; a secret
// record is 0600 from the first byte. The bytes are wiped after. 0; -1
// path not made or not opened; -2 not serialised ("<name>: %i"); -3 sync
// or rename failed; -4 a write failed.
template <typename Record>
int ComKeyRecord_SaveToFile(const Record* key, const char* path, const char* suffix, const char* what,
                            int (*toBytes)(const Record*, uint8_t*, uint32_t*), const char* name, int secret)
{
    if (key == NULL)
        return -1;
    char own[128];
    path = ComKeyRecord_PathOrOwn(path, COMKEY_CERTS_FOLDER, &key->owner, suffix, own, sizeof(own));
    if (path == NULL)
        return -1;
    wrintf("Writing %s key to: \"%s\"\r\n", what, path);
    uint8_t bytes[COMKEY_FILE_MAX];
    uint32_t length = sizeof(bytes);
    int result = toBytes(key, bytes, &length);
    if (result < 0) {
        wrintf("%s: %i\r\n", name, result);
        return -2;
    }
    int saved = ComKeyRecord_Save(path, bytes, length, secret);
    explicit_bzero(bytes, length);
    return saved;
}

// The MD5 of length bytes, which are wiped after (a private record's may
// hold the key in clear): 0.
int ComKeyRecord_HashBytes(uint8_t* bytes, uint32_t length, uint8_t digest[16]);
// The MD5 of the record form: 0; -1 not serialised ("<name>: %i") or
// digest NULL.
template <typename Record>
int ComKeyRecord_GetHash(const Record* key, int (*toBytes)(const Record*, uint8_t*, uint32_t*), const char* name,
                         uint8_t digest[16])
{
    uint8_t bytes[COMKEY_FILE_MAX];
    uint32_t length = sizeof(bytes);
    int result = toBytes(key, bytes, &length);
    if (result < 0 || digest == NULL) {
        wrintf("%s: %i\r\n", name, result);
        return -1;
    }
    return ComKeyRecord_HashBytes(bytes, length, digest);
}
