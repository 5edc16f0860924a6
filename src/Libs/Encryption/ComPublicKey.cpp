/*
 * Turns a public key record between its in-memory struct, its framed byte form and its file, and
 * signs and verifies it. Writing goes one way: the key object is exported, laid out with the other
 * fields by one serialiser, and that serialiser is handed to shared record helpers for buffers,
 * files and hashes. Reading goes back through one parser, which fills local variables first and
 * changes the record only when everything has been accepted. A record must be initialised before
 * it is loaded, because the parser needs the key object created there, and loading without a path
 * needs the owner already set.
 */
#include "Libs/Encryption/ComPublicKey.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComKeyRecord.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/Hex.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstring>
#include <ctime>

// The writer and the parser must start the CRC from the same value. If it changes, files already
// written fail the check, and loading then treats them as unusable and tries to remove them.
static const uint16_t COMPUBLICKEY_CRC_INIT = 0xAFAF;
// 16 owner + 1 mail length + 8 expiry + 2 key bits + 2 key length + 2 signature bits = 31.
static const uint32_t COMPUBLICKEY_FIXED_BODY = 31; // owner, mail length, expiry, sizes, key length, signature bits

// One buffer shared by every path request, the two file hash functions included, so a pointer kept
// from an earlier call shows the newest path.
static char s_PublicPath[128];

const char* ComPublicKey_GetPath(const char* id)
{
    if (ComKeyRecord_Path(COMKEY_CERTS_FOLDER, id, ".public", s_PublicPath, sizeof(s_PublicPath)) != 0)
        return NULL;
    return s_PublicPath;
}

// The empty record: no key material, flags clear; the ComKey object stays.
static void ComPublicKey_ClearFields(ComPublicKey* key)
{
    // The allocated flag is left alone on purpose: Dispose calls this first and reads the flag
    // afterwards to decide whether to free the struct.
    uuid_Clear(&key->owner);
    key->mail[0] = '\0';
    key->expiry = 0;
    key->keySize = 0;
    key->keyLength = 0;
    uuid_Clear(&key->signer);
    key->signSize = 0;
    memset(key->signature, 0, sizeof(key->signature));
    key->isSigned = 0;
    key->isVerified = 0;
    key->isSelfSigned = 0;
}

int ComPublicKey_Initialize(ComPublicKey* key, const char* id)
{
    if (key == NULL)
        return -1;
    // Zeroes the allocated flag too, so a flag set before this call would be lost.
    memset(key, 0, sizeof(*key));
    ComPublicKey_ClearFields(key);
    if (ComKeyRecord_InitializeLib() != 0)
        return -1;
    // The key object has to exist before the load below, since FromBytes only swaps a new key into
    // it and gives -6 when there is none.
    if (ComKey_InitializePtr(&key->key) != 0)
        return -1;
    if (id == NULL)
        return 0;
    if (ComKeyRecord_ParseOwner(id, &key->owner) != 0)
        return -2;
    // Every load failure becomes 0. The record then still carries the owner parsed from id and an
    // empty key object, so it can be filled or loaded later.
    return ComPublicKey_Load(key) == 0 ? 1 : 0;
}

int ComPublicKey_InitializePtr(const char* id, ComPublicKey** out)
{
    return ComKeyRecord_InitializePtr(id, out, ComPublicKey_Initialize, ComPublicKey_Dispose);
}

int ComPublicKey_IsValid(const ComPublicKey* key)
{
    // Besides telling whether a key is held, this limits keySize to the two sizes in use, which
    // lets ToBytes index the size table with it unchecked.
    return key != NULL && key->key != NULL && key->key->type != COMKEY_TYPE_NONE &&
           (key->keySize == ComKey_Size_1024 || key->keySize == ComKey_Size_2048);
}

ComKey* ComPublicKey_GetKey(const ComPublicKey* key)
{
    return key != NULL ? key->key : NULL;
}

int ComPublicKey_SetMail(ComPublicKey* key, const char* mail)
{
    return key != NULL ? ComKeyRecord_SetMail(key->mail, mail) : -1;
}

// The key's export into out (COMKEY_EXPORT_MAX bytes): its length, or 0.
static uint32_t ComPublicKey_ExportKey(const ComPublicKey* key, uint8_t* out, int* error)
{
    // A length of 0 is the failure sign, so callers test only the length and pass error just when
    // they want the code for a log.
    uint32_t length = 0;
    int result = ComKey_ToBytes(key->key, 1, out, COMKEY_EXPORT_MAX, &length);
    if (error != NULL)
        *error = result;
    return result == 0 ? length : 0;
}

static uint32_t ComPublicKey_BodySize(const ComPublicKey* key, uint32_t keyLength)
{
    uint32_t body = COMPUBLICKEY_FIXED_BODY + (uint32_t)strlen(key->mail) + keyLength;
    if (key->isSigned && key->signSize > 0 && key->signSize < COMKEY_SIZE_COUNT)
        body += 16 + ComKey_Sign_Size_Value[key->signSize];
    return body;
}

uint32_t ComPublicKey_GetBytesSize(const ComPublicKey* key)
{
    if (!ComPublicKey_IsValid(key))
        return 0;
    // The key is really exported to learn its length; the keyLength field is not used, as it is
    // only filled in when a record is parsed.
    uint8_t exported[COMKEY_EXPORT_MAX];
    uint32_t keyLength = ComPublicKey_ExportKey(key, exported, NULL);
    return keyLength > 0 ? ComPublicKey_BodySize(key, keyLength) : 0;
}

int ComPublicKey_ToBytes(const ComPublicKey* key, uint8_t* out, uint32_t* length)
{
    if (!ComPublicKey_IsValid(key))
        return -1;
    if (out == NULL || length == NULL)
        return -3;
    uint8_t exported[COMKEY_EXPORT_MAX];
    int error = 0;
    uint32_t keyLength = ComPublicKey_ExportKey(key, exported, &error);
    if (keyLength == 0) {
        wrintf("ComKey_ToBytes(%i): %i\r\n", 1, error);
        return -4;
    }
    uint32_t body = ComPublicKey_BodySize(key, keyLength);
    // The length field has 16 bits, so a larger body would be cut when cast.
    if (body > 0xFFFF)
        return -2;
    uint32_t total = body + COMKEYRECORD_FRAME;
    if (total > *length)
        return -3;
    int signedRecord = key->isSigned && key->signSize > 0 && key->signSize < COMKEY_SIZE_COUNT;

    // The view ends exactly at the computed total. Results are gathered in failed and tested once
    // at the end, together with the byte count, so a field added here but not in BodySize gives -5
    // instead of a wrong record.
    Buffer view;
    Buffer_Set(&view, out, total);
    int failed = 0;
    uint8_t mailLength = (uint8_t)strlen(key->mail);
    failed |= Buffer_AddUInt8(&view, COMKEY_RECORD_VERSION);
    failed |= Buffer_AddUInt16(&view, (uint16_t)body);
    failed |= Buffer_AddBuffer(&view, key->owner.bytes, 16);
    failed |= Buffer_AddUInt8(&view, mailLength);
    failed |= Buffer_AddBuffer(&view, key->mail, mailLength);
    failed |= Buffer_AddUInt64(&view, key->expiry);
    failed |= Buffer_AddUInt16(&view, ComKey_Size_Value[key->keySize]);
    failed |= Buffer_AddUInt16(&view, (uint16_t)keyLength);
    failed |= Buffer_AddBuffer(&view, exported, keyLength);
    if (signedRecord) {
        failed |= Buffer_AddUInt16(&view, ComKey_Size_Value[key->signSize]);
        failed |= Buffer_AddBuffer(&view, key->signer.bytes, 16);
        failed |= Buffer_AddBuffer(&view, key->signature, ComKey_Sign_Size_Value[key->signSize]);
    } else {
        failed |= Buffer_AddUInt16(&view, 0);
    }
    // Has to come last, as it covers the body bytes already in out. The body starts at offset 3,
    // after the version and the length; a 306-byte body puts the CRC at offsets 309 and 310, for a
    // total of 311.
    failed |= Buffer_AddUInt16(&view, ComKeyRecord_CRC(COMPUBLICKEY_CRC_INIT, out + 3, body));
    uint32_t written = Buffer_GetWriteAddress(&view);
    if (failed || written != total) {
        wrintf("resultSize: %i, totalSize: %i\r\n", (int)written, (int)total);
        return -5;
    }
    *length = total;
    return (int)total;
}

int ComPublicKey_ToBuffer(const ComPublicKey* key, Buffer* buffer, uint32_t* written)
{
    if (!ComPublicKey_IsValid(key))
        return -1;
    if (buffer == NULL)
        return -3;
    // The record was found valid above, so 0 can only mean that the export failed; that is why the
    // log shows a fixed -4, the code ToBytes uses for it.
    uint32_t body = ComPublicKey_GetBytesSize(key);
    if (body == 0) {
        wrintf("1. ComPublicKey_ToBytes: %i\r\n", -4);
        return -5;
    }
    uint32_t total = body + COMKEYRECORD_FRAME;
    return ComKeyRecord_ToBuffer(key, buffer, total, ComPublicKey_ToBytes, "1. ComPublicKey_ToBytes", written);
}

int ComPublicKey_FromBytes(ComPublicKey* key, const uint8_t* bytes, uint32_t* length)
{
    if (key == NULL || length == NULL)
        return -1;
    uint8_t version = 0;
    uint16_t body = 0;
    // Version, length and CRC are checked before any field is read, and the helper's code is
    // returned as it is.
    int checked = ComKeyRecord_Check(bytes, *length, COMPUBLICKEY_CRC_INIT, &version, &body);
    if (checked != 0)
        return checked;

    // From here to the import, all values go into locals, so each early return leaves the caller's
    // record untouched.
    Buffer view;
    uint8_t owner[16];
    char mail[COMKEY_MAIL_MAX + 1] = "";
    uint64_t expiry = 0;
    uint16_t keyBits = 0, keyLength = 0, signBits = 0;
    if (ComKeyRecord_ReadHead(&view, bytes, body, version, owner, mail) != 0)
        return -3;
    if (Buffer_ReadUInt64(&view, &expiry) != 0 || Buffer_ReadUInt16(&view, &keyBits) != 0)
        return -3;
    // Index 0 stands for an unsupported size here, as a record must hold a key.
    int keySize = keyBits == 1024 ? ComKey_Size_1024 : keyBits == 2048 ? ComKey_Size_2048 : 0;
    if (keySize == 0)
        return -5;
    // The length is compared with what is left before the pointer is taken, because the key is
    // used in place, in the caller's bytes, and the result of the skip below is not looked at.
    if (Buffer_ReadUInt16(&view, &keyLength) != 0 || view.m_Unread < keyLength)
        return -3;
    const uint8_t* keyBytes = Buffer_GetReadPtr(&view);
    Buffer_ForwardRead(&view, keyLength);
    if (Buffer_ReadUInt16(&view, &signBits) != 0)
        return -3;
    // Here 0 is a proper value, meaning unsigned, so -1 marks an unsupported size: 512 bits, for
    // instance, ends in -8.
    int signSize = signBits == 0 ? 0 : signBits == 1024 ? ComKey_Size_1024 : signBits == 2048 ? ComKey_Size_2048 : -1;
    if (signSize < 0)
        return -8;
    uint8_t signer[16] = {0};
    // Left unset for an unsigned record; it is read again only under the same signSize > 0
    // condition.
    uint8_t signature[256];
    uint32_t signatureLength = ComKey_Sign_Size_Value[signSize];
    if (signSize > 0) {
        if (Buffer_ReadBuffer(&view, signer, 16) != 16 || view.m_Unread < signatureLength)
            return -3;
        Buffer_ReadBuffer(&view, signature, signatureLength);
    }
    if (key->key == NULL)
        return -6;

    // Imported beside the held key, which stays until the record is whole.
    ComKey fresh;
    if (ComKey_Initialize(&fresh) != 0)
        return -6;
    int imported = ComKey_FromBytes(&fresh, keyBytes, keyLength);
    // The size stated in the record must agree with the key itself: a record saying 1024 around a
    // 2048-bit key gives -5, while a failed import or a key that is not public gives -7.
    if (imported != 0 || !ComKey_IsPublic(&fresh) || ComKey_GetSize(&fresh) != keySize) {
        int code = imported != 0 || !ComKey_IsPublic(&fresh) ? -7 : -5;
        wrintf("ComKey_FromBytes(%u): %i\r\n", (unsigned)keyLength, imported != 0 ? imported : code);
        ComKey_Clear(&fresh);
        return code;
    }
    // After the swap, fresh holds the record's former key, so clearing it releases the old one.
    ComKey_Swap(key->key, &fresh);
    ComKey_Clear(&fresh);

    // Drops the old signature and flags, so an unsigned record read over a signed one does not
    // inherit them. The key object just swapped in is not touched.
    ComPublicKey_ClearFields(key);
    uuid_Set(&key->owner, owner);
    memcpy(key->mail, mail, sizeof(mail));
    key->expiry = expiry;
    key->keySize = (uint8_t)keySize;
    key->keyLength = keyLength;
    if (signSize > 0) {
        uuid_Set(&key->signer, signer);
        key->signSize = (uint8_t)signSize;
        memcpy(key->signature, signature, signatureLength);
        key->isSigned = 1;
        // Verify rebuilds the signed data from the record, so owner, expiry, key and signature
        // must all be in place by now. On success it also sets isVerified; a signature by someone
        // else stays unverified until Verify is called with that signer's key.
        if (uuid_Compare(&key->signer, &key->owner) == 0 && ComPublicKey_Verify(key, key->key) == 0)
            key->isSelfSigned = 1;
    }
    *length = (uint32_t)body + COMKEYRECORD_FRAME;
    return (int)*length;
}

int ComPublicKey_FromBuffer(ComPublicKey* key, Buffer* buffer)
{
    return ComKeyRecord_FromBuffer(key, buffer, ComPublicKey_FromBytes, "ComPublicKey_FromBytes");
}

int ComPublicKey_Copy(ComPublicKey* to, const ComPublicKey* from)
{
    if (to == NULL || from == NULL)
        return -1;
    uint8_t bytes[COMKEY_FILE_MAX];
    uint32_t length = sizeof(bytes);
    // Changes length from the buffer's capacity to the record's true size, which the parser then
    // takes as the bytes available.
    int result = ComPublicKey_ToBytes(from, bytes, &length);
    if (result < 0)
        return result;
    result = ComPublicKey_FromBytes(to, bytes, &length);
    if (result < 0)
        return result;
    // The byte form has no place for this flag, so it is carried over by hand, after the parser
    // has reset it.
    to->isVerified = from->isVerified;
    return 0;
}

// Removes a peer's unusable file so that the key service fetches it again.
static void ComPublicKey_RemoveUnusable(const char* path)
{
    // A result of 1 means that the file module spared a protected file. The outcome is only
    // logged; the load returns the same code either way.
    int removed = File_Remove(path);
    if (removed == 0)
        wrintf("File removed: %s\r\n", path);
    else if (removed == 1)
        wrintf("File kept (protected): %s\r\n", path);
    else
        wrintf("Failed to remove file: %s\r\n", path);
}

int ComPublicKey_LoadFromFile(ComPublicKey* key, const char* path)
{
    if (key == NULL)
        return -1;
    char own[128];
    // The owner's path is built in a local buffer, so loading does not disturb a path handed out
    // by GetPath.
    path = ComKeyRecord_PathOrOwn(path, COMKEY_CERTS_FOLDER, &key->owner, ".public", own, sizeof(own));
    if (path == NULL)
        return -1;
    FILE* file = NULL;
    if (File_Open(&file, path, "rb") != 0)
        return -1;
    uint8_t bytes[COMKEY_FILE_MAX];
    int64_t size = File_GetSize(file);
    int64_t read = size > 0 ? File_ReadAll(file, bytes, sizeof(bytes)) : 0;
    File_Close(file);
    if (size == 0) {
        wrintf("File size is %i, deleting file!\r\n", (int)size);
        ComPublicKey_RemoveUnusable(path);
        return -2;
    }
    // A longer file is read only up to the buffer: with 5000 bytes, 4096 are expected. A size or
    // read error returns -4 and leaves the file in place, since it says nothing about the content;
    // only empty and unparsable files are removed.
    int64_t expected = size < (int64_t)sizeof(bytes) ? size : (int64_t)sizeof(bytes);
    if (size < 0 || read != expected) {
        wrintf("File_ReadAll: %i\r\n", (int)read);
        return -4;
    }
    uint32_t length = (uint32_t)read;
    int result = ComPublicKey_FromBytes(key, bytes, &length);
    if (result < 0) {
        wrintf("ComPublicKey_FromBytes: %i\r\n", result);
        ComPublicKey_RemoveUnusable(path);
        return -5;
    }
    return 0;
}

int ComPublicKey_Load(ComPublicKey* key)
{
    return ComPublicKey_LoadFromFile(key, NULL);
}

int ComPublicKey_SaveToFile(const ComPublicKey* key, const char* path)
{
    // The number in the label shows in the log which route failed to serialise: 1 for buffers, 2
    // for files, 3 for hashes.
    return ComKeyRecord_SaveToFile(key, path, ".public", "public", ComPublicKey_ToBytes, "2. ComPublicKey_ToBytes", 0);
}

int ComPublicKey_Save(const ComPublicKey* key)
{
    return ComPublicKey_SaveToFile(key, NULL);
}

// The signed data: owner, expiry (big-endian) and the exported key. Its
// length, or 0 when the key does not export.
static uint32_t ComPublicKey_SignedData(const ComPublicKey* key, uint8_t* out, uint32_t capacity)
{
    uint8_t exported[COMKEY_EXPORT_MAX];
    uint32_t keyLength = ComPublicKey_ExportKey(key, exported, NULL);
    // 24 is the 16-byte owner plus the 8-byte expiry, so a 270-byte key gives 294 bytes to sign.
    // The mail is not part of this data, so SetMail does not affect an existing signature. Signing
    // and verifying both build the data here, and any change of order or content makes earlier
    // signatures fail.
    if (keyLength == 0 || 24 + keyLength > capacity)
        return 0;
    Buffer view;
    Buffer_Set(&view, out, capacity);
    Buffer_AddBuffer(&view, key->owner.bytes, 16);
    Buffer_AddUInt64(&view, key->expiry);
    Buffer_AddBuffer(&view, exported, keyLength);
    return Buffer_GetWriteAddress(&view);
}

int ComPublicKey_Sign(ComPublicKey* key, uint64_t expiry, const uuid* signerId, const ComKey* signerKey)
{
    if (!ComPublicKey_IsValid(key) || signerId == NULL || signerKey == NULL)
        return -1;
    uint64_t previous = key->expiry;
    // The new expiry must be in the record before the signed data is built, because it is read
    // from there. Each failure below puts the previous value back, so an earlier signature still
    // matches its data.
    key->expiry = expiry;
    uint8_t data[24 + COMKEY_EXPORT_MAX];
    uint32_t dataLength = ComPublicKey_SignedData(key, data, sizeof(data));
    if (dataLength == 0) {
        key->expiry = previous;
        return -2;
    }
    uint8_t signature[COMKEY_SIGNATURE_MAX];
    uint32_t signatureLength = sizeof(signature);
    int result = ComKey_CreateSignature(signerKey, data, dataLength, signature, &signatureLength);
    if (result != 0) {
        wrintf("ComKey_CreateSignature(%i): %i\r\n", (int)dataLength, result);
        key->expiry = previous;
        return -3;
    }
    int signSize = ComKey_GetSize(signerKey);
    // The record form derives the signature's length from signSize alone, so a signature of any
    // other length could not be written or read back; a 2048-bit signer must give 256 bytes.
    if (signSize == 0 || signatureLength != ComKey_Sign_Size_Value[signSize]) {
        key->expiry = previous;
        return -4;
    }
    uuid_Copy(&key->signer, signerId);
    key->signSize = (uint8_t)signSize;
    memcpy(key->signature, signature, signatureLength);
    key->isSigned = 1;
    // A fresh signature counts as unverified, even if the one it replaces had been verified.
    key->isVerified = 0;
    key->isSelfSigned = uuid_Compare(signerId, &key->owner) == 0;
    return 0;
}

int ComPublicKey_Verify(ComPublicKey* key, const ComKey* signerKey)
{
    if (!ComPublicKey_IsValid(key) || signerKey == NULL)
        return -1;
    // The range check also guards the table lookup by signSize further down.
    if (!key->isSigned || key->signSize == 0 || key->signSize >= COMKEY_SIZE_COUNT)
        return -5;
    uint8_t data[24 + COMKEY_EXPORT_MAX];
    uint32_t dataLength = ComPublicKey_SignedData(key, data, sizeof(data));
    if (dataLength == 0)
        return -1;
    int result = ComKey_VerifySignature(signerKey, data, dataLength, key->signature,
                                        ComKey_Sign_Size_Value[key->signSize]);
    if (result != 0) {
        wrintf("ComKey_VerifySignature: %i\r\n", result);
        key->isVerified = 0;
        return -6;
    }
    key->isVerified = 1;
    return 0;
}

int ComPublicKey_GetHash(const ComPublicKey* key, uint8_t digest[16])
{
    // ToBytes writes version 2 throughout, so a record loaded from a version 1 file does not hash
    // to the same digest as that file.
    return ComKeyRecord_GetHash(key, ComPublicKey_ToBytes, "3. ComPublicKey_ToBytes", digest);
}

int ComPublicKey_GetHashFromFile(const char* id, uint8_t digest[16])
{
    return ComKeyRecord_HashFile(ComPublicKey_GetPath(id), digest);
}

int ComPublicKey_ValidateHashFromFile(const char* id, const uint8_t digest[16])
{
    return ComKeyRecord_ValidateHashFile(ComPublicKey_GetPath(id), digest);
}

// The search loads the key files one after another through LoadFromFile, so it also removes empty
// or unparsable ones it meets on the way.
int ComPublicKey_MailToID(const char* mail, uuid* out)
{
    if (mail == NULL || out == NULL)
        return -1;
    FolderIterator it;
    if (Folder_Open(&it, COMKEY_CERTS_FOLDER) != 0)
        return 1;
    // One record is reused for all files. A failed load leaves the previous file's values in it,
    // which is why the mail is compared only after a load that returned 0.
    ComPublicKey candidate;
    if (ComPublicKey_Initialize(&candidate, NULL) != 0) {
        ComPublicKey_Dispose(&candidate);
        Folder_Close(&it);
        return -1;
    }
    int found = 1;
    for (; found == 1 && Folder_HasNext(&it); Folder_Next(&it)) {
        FolderItem item;
        if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory)
            continue;
        size_t n = strlen(item.name);
        // ".public" has 7 characters, so 8 demands at least one before it; the length test also
        // keeps name + n - 7 from pointing before the string.
        if (n < 8 || strcmp(item.name + n - 7, ".public") != 0)
            continue;
        wrintf("File name found: %s\r\n", item.name);
        char path[COMKEY_FILE_MAX];
        snprintf(path, sizeof(path), "%s/%s", COMKEY_CERTS_FOLDER, item.name);
        int loaded = ComPublicKey_LoadFromFile(&candidate, path);
        wrintf("ComPublicKey_LoadFromFile: %i\r\n", loaded);
        // The comparison is exact, including upper and lower case.
        if (loaded == 0 && strcmp(candidate.mail, mail) == 0) {
            uuid_Copy(out, &candidate.owner);
            found = 0;
        }
    }
    Folder_Close(&it);
    ComPublicKey_Dispose(&candidate);
    return found;
}

void ComPublicKey_Printf(const char* title, const ComPublicKey* key)
{
    wrintf("--------------%s--------------\r\n", title != NULL ? title : "ComPublicKey");
    if (key == NULL)
        return;
    wrintf("id: %s\r\n", key->owner.text);
    wrintf("mail: %s\r\n", key->mail);
    char date[32] = "";
    // The expiry is in milliseconds: 86400000 becomes 86400 seconds, one day after the epoch. If
    // the conversion fails, the date stays empty.
    time_t seconds = (time_t)(key->expiry / 1000);
    struct tm tm;
    if (gmtime_r(&seconds, &tm) != NULL)
        strftime(date, sizeof(date), "%Y-%m-%d", &tm);
    wrintf("expires: %s\r\n", date);
    if (key->keySize > 0 && key->keySize < COMKEY_SIZE_COUNT)
        wrintf("keySize: %sbits\r\n", ComKey_Size_Pri[key->keySize]);
    else
        wrintf("keySize: NONE\r\n");
    wrintf("isSigned: %s\r\n", key->isSigned ? "True" : "False");
    wrintf("isVerified: %s\r\n", key->isVerified ? "True" : "False");
    wrintf("isSelfSigned: %s\r\n", key->isSelfSigned ? "True" : "False");
    if (key->isSigned && key->signSize > 0 && key->signSize < COMKEY_SIZE_COUNT) {
        wrintf("signID: %s\r\n", key->signer.text);
        wrintf("signSize: %sbits\r\n", ComKey_Size_Pri[key->signSize]);
        const char* hex = hex_toString(key->signature, ComKey_Sign_Size_Value[key->signSize]);
        wrintf("signature: %s\r\n", hex != NULL ? hex : "");
    }
    uint8_t exported[COMKEY_EXPORT_MAX];
    uint32_t keyLength = ComPublicKey_IsValid(key) ? ComPublicKey_ExportKey(key, exported, NULL) : 0;
    if (keyLength > 0) {
        const char* hex = hex_toString(exported, keyLength);
        wrintf("\r\nKey: %s\r\n", hex != NULL ? hex : "");
    } else {
        wrintf("Key: NULL\r\n");
    }
    wrintf("----------------------------------------\r\n");
}

void ComPublicKey_Dispose(ComPublicKey* key)
{
    if (key == NULL)
        return;
    ComKey_DisposePtr(&key->key);
    ComPublicKey_ClearFields(key);
    // Only a record marked as allocated frees its own struct; one on the stack, such as the
    // candidate in MailToID, just has its key released and its fields cleared.
    if (key->allocated) {
        key->allocated = 0;
        WAllocator_Free(key);
    }
}

void ComPublicKey_DisposePtr(ComPublicKey** key)
{
    ComKeyRecord_DisposePtr(key, ComPublicKey_Dispose);
}
