/*
 * Holds a private key as a storable record, either in clear or encrypted under a passphrase,
 * together with a cached usable key. Bytes from a file or buffer are parsed into the record; a
 * clear one is imported into the cache at once, while a locked one waits until a passphrase, given
 * or read from a file, decrypts it. Unlocking hard rewrites the record in clear, unlocking softly
 * fills only the cache, and locking encrypts the record and drops the cache. The record owns the
 * cached key, so pointers handed out by the unlock calls end with it.
 */
#include "Libs/Encryption/ComPrivateKey.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComKeyRecord.h"
#include "Libs/Encryption/KVD_AES.h"
#include "Libs/Encryption/KVD_Random.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Hex.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstring>

// The array has 90 places because of the terminating NUL; passphrases draw only from the 89
// characters before it.
const char ComPrivateKey_CharacterSet[90] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "abcdefghijklmnopqrstuvwxyz"
                                            "0123456789"
                                            "!#$%&()*+,-./:;<=>?@[]^_{|}";
static_assert(sizeof(ComPrivateKey_CharacterSet) - 1 == COMPRIVATEKEY_CHARACTER_COUNT, "89 characters");

static const uint16_t COMPRIVATEKEY_CRC_INIT = 0xFAFA;
// The sum is 16 + 1 + 1 + 2 + 2 = 22. It must change together with the fields written in
// ComPrivateKey_ToBytes, which compares the two.
static const uint32_t COMPRIVATEKEY_FIXED_BODY = 22; // owner, mail length, lock type, key bits, stored length
// 16 bytes of IV and 64 of salt, present in the body only when the record is locked.
static const uint32_t COMPRIVATEKEY_LOCK_FIELDS = 80; // IV and salt

// Each path function returns its own static buffer, so a later call to the same function
// overwrites the text an earlier one returned. Copy the path if it has to outlive the next call.
static char s_PrivatePath[128];
static char s_PassphrasePath[128];

const char* ComPrivateKey_GetPath(const char* id)
{
    if (ComKeyRecord_Path(COMKEY_CERTS_FOLDER, id, ".private", s_PrivatePath, sizeof(s_PrivatePath)) != 0)
        return NULL;
    return s_PrivatePath;
}

const char* ComPrivateKey_GetPassphrasePath(const char* id)
{
    if (ComKeyRecord_Path(NULL, id, ".pwd", s_PassphrasePath, sizeof(s_PassphrasePath)) != 0)
        return NULL;
    return s_PassphrasePath;
}

static void ComPrivateKey_DropCache(ComPrivateKey* key)
{
    ComKey_DisposePtr(&key->unlocked);
}

// Empty and wiped, the owner kept.
static void ComPrivateKey_ClearFields(ComPrivateKey* key)
{
    // The cached key belongs to the record being emptied and would no longer match it. The
    // allocated flag is left alone, because ComPrivateKey_Dispose still has to read it afterwards.
    ComPrivateKey_DropCache(key);
    key->mail[0] = '\0';
    key->keySize = 0;
    key->storedLength = 0;
    explicit_bzero(key->stored, sizeof(key->stored));
    key->lockType = ComPrivateKey_LockType_None;
    explicit_bzero(key->iv, sizeof(key->iv));
    explicit_bzero(key->salt, sizeof(key->salt));
}

int ComPrivateKey_Initialize(ComPrivateKey* key, const char* id)
{
    if (key == NULL)
        return -1;
    // Overwrites the struct without releasing anything, so this is for fresh memory or a disposed
    // key; a cached key still held here would be lost.
    memset(key, 0, sizeof(*key));
    uuid_Clear(&key->owner);
    if (ComKeyRecord_InitializeLib() != 0)
        return -1;
    if (id == NULL)
        return 0;
    if (ComKeyRecord_ParseOwner(id, &key->owner) != 0)
        return -2;
    // 1 means the owner's record was loaded. 0 means that it was not, whether the file is absent
    // or did not parse; the key is then empty but carries the owner, ready for
    // ComPrivateKey_Generate.
    return ComPrivateKey_Load(key) == 0 ? 1 : 0;
}

int ComPrivateKey_InitializePtr(const char* id, ComPrivateKey** out)
{
    return ComKeyRecord_InitializePtr(id, out, ComPrivateKey_Initialize, ComPrivateKey_Dispose);
}

int ComPrivateKey_SetMail(ComPrivateKey* key, const char* mail)
{
    return key != NULL ? ComKeyRecord_SetMail(key->mail, mail) : -1;
}

int ComPrivateKey_IsValid(const ComPrivateKey* key)
{
    // Looks only at the size index, which is 0 in an empty record. It says nothing about whether
    // the stored bytes are encrypted or usable.
    return key != NULL && (key->keySize == ComKey_Size_1024 || key->keySize == ComKey_Size_2048);
}

int ComPrivateKey_IsUnlocked(const ComPrivateKey* key)
{
    // Not the opposite of ComPrivateKey_IsLocked: after a soft unlock both are true, since the
    // stored bytes stay encrypted while the cache holds the usable key.
    return key != NULL && key->unlocked != NULL && ComKey_IsPrivate(key->unlocked);
}

int ComPrivateKey_IsLocked(const ComPrivateKey* key)
{
    return key != NULL && key->lockType != ComPrivateKey_LockType_None;
}

uint32_t ComPrivateKey_GetBytesSize(const ComPrivateKey* key)
{
    if (!ComPrivateKey_IsValid(key))
        return 0;
    // Counts the body without the frame. A locked record with a 5-character mail and 640 stored
    // bytes gives 22 + 5 + 640 + 80 = 747, and 752 once the 5 frame bytes are added.
    return COMPRIVATEKEY_FIXED_BODY + (uint32_t)strlen(key->mail) + key->storedLength +
           (ComPrivateKey_IsLocked(key) ? COMPRIVATEKEY_LOCK_FIELDS : 0);
}

int ComPrivateKey_ToBytes(const ComPrivateKey* key, uint8_t* out, uint32_t* length)
{
    if (!ComPrivateKey_IsValid(key))
        return -1;
    if (out == NULL || length == NULL)
        return -3;
    uint32_t body = ComPrivateKey_GetBytesSize(key);
    uint32_t total = body + COMKEYRECORD_FRAME;
    if (total > *length)
        return -3;
    int locked = ComPrivateKey_IsLocked(key);
    Buffer view;
    // The view is exactly as long as the record should be, not as long as the caller's buffer, so
    // a miscounted size shows up as a failed add. The results are gathered in failed and tested
    // once at the end.
    Buffer_Set(&view, out, total);
    int failed = 0;
    uint8_t mailLength = (uint8_t)strlen(key->mail);
    // The current version is written whatever version the record was read from, so saving a
    // version 1 record again converts it.
    failed |= Buffer_AddUInt8(&view, COMKEY_RECORD_VERSION);
    failed |= Buffer_AddUInt16(&view, (uint16_t)body);
    failed |= Buffer_AddBuffer(&view, key->owner.bytes, 16);
    failed |= Buffer_AddUInt8(&view, mailLength);
    failed |= Buffer_AddBuffer(&view, key->mail, mailLength);
    failed |= Buffer_AddUInt8(&view, key->lockType);
    failed |= Buffer_AddUInt16(&view, ComKey_Size_Value[key->keySize]);
    failed |= Buffer_AddUInt16(&view, key->storedLength);
    failed |= Buffer_AddBuffer(&view, key->stored, key->storedLength);
    if (locked) {
        failed |= Buffer_AddBuffer(&view, key->iv, sizeof(key->iv));
        failed |= Buffer_AddBuffer(&view, key->salt, sizeof(key->salt));
    }
    // The CRC is taken over the bytes already placed in out, so it must come after the last body
    // field. The 3 skips the version byte and the two length bytes.
    failed |= Buffer_AddUInt16(&view, ComKeyRecord_CRC(COMPRIVATEKEY_CRC_INIT, out + 3, body));
    uint32_t written = Buffer_GetWriteAddress(&view);
    // A total below the computed size is caught here too, which ties this function to
    // ComPrivateKey_GetBytesSize.
    if (failed || written != total) {
        wrintf("resultSize: %i, dataSize: %i\r\n", (int)written, (int)total);
        return -5;
    }
    *length = total;
    return (int)total;
}

int ComPrivateKey_ToBuffer(const ComPrivateKey* key, Buffer* buffer, uint32_t* written)
{
    if (!ComPrivateKey_IsValid(key))
        return -1;
    if (buffer == NULL)
        return -3;
    uint32_t total = ComPrivateKey_GetBytesSize(key) + COMKEYRECORD_FRAME;
    return ComKeyRecord_ToBuffer(key, buffer, total, ComPrivateKey_ToBytes, "ComPrivateKey_ToBytes", written);
}

int ComPrivateKey_FromBytes(ComPrivateKey* key, const uint8_t* bytes, uint32_t* length)
{
    if (key == NULL || length == NULL)
        return -1;
    // Tested ahead of the frame check only so that the unsupported version can be logged; a NULL
    // or short input falls through and gets -1 from that check.
    if (bytes != NULL && *length >= COMKEYRECORD_FRAME && (bytes[0] == 0 || bytes[0] > 2)) {
        wrintf("ComPrivateKey_FromBytes: version read = %u current = %u\r\n", (unsigned)bytes[0],
               (unsigned)COMKEY_RECORD_VERSION);
        return -2;
    }
    uint8_t version = 0;
    uint16_t body = 0;
    int checked = ComKeyRecord_Check(bytes, *length, COMPRIVATEKEY_CRC_INIT, &version, &body);
    if (checked != 0)
        return checked;

    // Everything is parsed into locals first. Until ComPrivateKey_ClearFields below, a failure
    // leaves the caller's key, including its cached key, as it was.
    Buffer view;
    uint8_t owner[16];
    char mail[COMKEY_MAIL_MAX + 1] = "";
    uint8_t lockType = 0;
    uint16_t keyBits = 0, storedLength = 0;
    if (ComKeyRecord_ReadHead(&view, bytes, body, version, owner, mail) != 0)
        return -3;
    if (Buffer_ReadUInt8(&view, &lockType) != 0 || Buffer_ReadUInt16(&view, &keyBits) != 0)
        return -3;
    // The record stores the size in bits while the struct holds an index; 0 serves as the mark for
    // an unsupported size.
    int keySize = keyBits == 1024 ? ComKey_Size_1024 : keyBits == 2048 ? ComKey_Size_2048 : 0;
    if (keySize == 0)
        return -5;
    if (Buffer_ReadUInt16(&view, &storedLength) != 0)
        return -3;
    // Bounds the copy into key->stored further down, so it has to come before any use of the
    // length.
    if (storedLength > COMPRIVATEKEY_STORED_MAX)
        return -6;
    if (view.m_Unread < storedLength)
        return -3;
    // Points into the caller's bytes without copying, so those must stay in place until the memcpy
    // below.
    const uint8_t* stored = Buffer_GetReadPtr(&view);
    Buffer_ForwardRead(&view, storedLength);
    uint8_t iv[16] = {0};
    uint8_t salt[64] = {0};
    // A lock type other than None, even an unknown one, is taken to carry IV and salt, matching
    // what ComPrivateKey_ToBytes writes.
    if (lockType != ComPrivateKey_LockType_None) {
        if (Buffer_ReadBuffer(&view, iv, 16) != 16 || Buffer_ReadBuffer(&view, salt, 64) != 64)
            return -3;
    }

    ComKey* cached = NULL;
    // Clear bytes can be proved usable now: they must import, be private and have the size the
    // record names. Encrypted bytes can only be tested at unlock time, so a locked record loads
    // with no cached key.
    if (lockType == ComPrivateKey_LockType_None) {
        if (ComKey_InitializePtr(&cached) != 0)
            return -7;
        int imported = ComKey_FromBytes(cached, stored, storedLength);
        if (imported != 0 || !ComKey_IsPrivate(cached) || ComKey_GetSize(cached) != keySize) {
            wrintf("ComKey_FromBytes: %i\r\n", imported != 0 ? imported : -2);
            ComKey_DisposePtr(&cached);
            return -7;
        }
    }

    ComPrivateKey_ClearFields(key);
    // The owner in the record replaces the one the key had, even when the file was looked up under
    // the earlier owner.
    uuid_Set(&key->owner, owner);
    memcpy(key->mail, mail, sizeof(mail));
    key->lockType = lockType;
    key->keySize = (uint8_t)keySize;
    key->storedLength = storedLength;
    memcpy(key->stored, stored, storedLength);
    memcpy(key->iv, iv, sizeof(iv));
    memcpy(key->salt, salt, sizeof(salt));
    key->unlocked = cached;
    *length = (uint32_t)body + COMKEYRECORD_FRAME;
    return (int)*length;
}

int ComPrivateKey_FromBuffer(ComPrivateKey* key, Buffer* buffer)
{
    return ComKeyRecord_FromBuffer(key, buffer, ComPrivateKey_FromBytes, "ComPrivateKey_FromBytes");
}

int ComPrivateKey_LoadFromFile(ComPrivateKey* key, const char* path)
{
    if (key == NULL)
        return -1;
    char own[128];
    path = ComKeyRecord_PathOrOwn(path, COMKEY_CERTS_FOLDER, &key->owner, ".private", own, sizeof(own));
    if (path == NULL)
        return -1;
    FILE* file = NULL;
    if (File_OpenSecret(&file, path, "rb") != 0)
        return -1;
    int64_t size = File_GetSize(file);
    if (size <= 0) {
        File_Close(file);
        wrintf("File_GetSize: %i\r\n", (int)size);
        return -2;
    }
    // As the public loader: at most the first 4096 bytes, whatever the size.
    size_t want = size < (int64_t)COMKEY_FILE_MAX ? (size_t)size : COMKEY_FILE_MAX;
    uint8_t* bytes = static_cast<uint8_t*>(WAllocator_Alloc(want));
    if (bytes == NULL) {
        File_Close(file);
        return -3;
    }
    int64_t read = File_ReadAll(file, bytes, want);
    File_Close(file);
    int result;
    // A short read is treated as a failure, not as a smaller record.
    if (read != (int64_t)want) {
        wrintf("File_ReadAll: %i\r\n", (int)read);
        result = -4;
    } else {
        uint32_t length = (uint32_t)want;
        int parsed = ComPrivateKey_FromBytes(key, bytes, &length);
        if (parsed < 0)
            wrintf("ComPrivateKey_FromBytes: %i\r\n", parsed);
        result = parsed < 0 ? -5 : 0;
    }
    // Wiped on the failure path as well, since an unlocked record holds the private key in clear.
    explicit_bzero(bytes, want);
    WAllocator_Free(bytes);
    return result;
}

int ComPrivateKey_Load(ComPrivateKey* key)
{
    return ComPrivateKey_LoadFromFile(key, NULL);
}

int ComPrivateKey_SaveToFile(const ComPrivateKey* key, const char* path)
{
    return ComKeyRecord_SaveToFile(key, path, ".private", "private", ComPrivateKey_ToBytes, "ComPrivateKey_ToBytes", 1);
}

int ComPrivateKey_Save(const ComPrivateKey* key)
{
    return ComPrivateKey_SaveToFile(key, NULL);
}

int ComPrivateKey_GetHash(const ComPrivateKey* key, uint8_t digest[16])
{
    // Hashes the bytes a save would write now. The result matches the file only while the two are
    // in step; locking again changes it, because salt and IV are drawn anew.
    return ComKeyRecord_GetHash(key, ComPrivateKey_ToBytes, "ComPrivateKey_ToBytes", digest);
}

int ComPrivateKey_GetHashFromFile(const char* id, uint8_t digest[16])
{
    return ComKeyRecord_HashFile(ComPrivateKey_GetPath(id), digest);
}

int ComPrivateKey_ValidateHashFromFile(const char* id, const uint8_t digest[16])
{
    return ComKeyRecord_ValidateHashFile(ComPrivateKey_GetPath(id), digest);
}

int ComPrivateKey_Generate(ComPrivateKey* key, int sizeIndex, const char* id, const char* passphrase)
{
    if (key == NULL || sizeIndex < ComKey_Size_1024 || sizeIndex > ComKey_Size_2048)
        return -1;
    uuid owner;
    // The owner comes from id if given, otherwise from the key itself, and only a key without one
    // gets a new uuid.
    if (id != NULL) {
        if (uuid_Parse(&owner, id) != 0)
            return -1;
    } else if (!uuid_IsEmpty(&key->owner)) {
        uuid_Copy(&owner, &key->owner);
    } else {
        uuid_Generate(&owner);
    }
    // The new key is made and exported before the record is touched, so failures up to -4 keep the
    // old key intact.
    ComKey* made = NULL;
    if (ComKey_InitializePtr(&made) != 0)
        return -2;
    int generated = ComKey_Generate(made, sizeIndex);
    if (generated != 0) {
        wrintf("ComKey_Generate: %i\r\n", generated);
        ComKey_DisposePtr(&made);
        return -3;
    }
    uint8_t exported[COMKEY_EXPORT_MAX];
    uint32_t exportedLength = 0;
    // The argument 2 asks for the private form, where ComPrivateKey_ExportPublicKey passes 1 for
    // the public one.
    if (ComKey_ToBytes(made, 2, exported, sizeof(exported), &exportedLength) != 0 ||
        exportedLength > COMPRIVATEKEY_STORED_MAX) {
        explicit_bzero(exported, sizeof(exported));
        ComKey_DisposePtr(&made);
        return -4;
    }
    // ComPrivateKey_ClearFields empties the mail, so it is carried over by hand; replacing the key
    // does not change whose it is.
    char mail[COMKEY_MAIL_MAX + 1];
    memcpy(mail, key->mail, sizeof(mail));
    ComPrivateKey_ClearFields(key);
    memcpy(key->mail, mail, sizeof(mail));
    uuid_Copy(&key->owner, &owner);
    key->keySize = (uint8_t)sizeIndex;
    key->storedLength = (uint16_t)exportedLength;
    memcpy(key->stored, exported, exportedLength);
    explicit_bzero(exported, sizeof(exported));
    // Ownership of made passes to the record here, so later exits must not dispose it separately.
    key->unlocked = made;
    // NULL leaves the key in clear and ready for use. An empty string is not the same:
    // ComPrivateKey_Lock refuses it with -4 and this returns -5. After a -5 the record holds the
    // new key unencrypted, so a caller must not save it as if it were locked.
    if (passphrase != NULL) {
        int locked = ComPrivateKey_Lock(key, passphrase);
        if (locked != 0) {
            wrintf("ComPrivateKey_Lock: %i\r\n", locked);
            return -5;
        }
    }
    return 0;
}

int ComPrivateKey_Lock(ComPrivateKey* key, const char* passphrase)
{
    // A locked record is refused because its stored bytes would be encrypted a second time. To
    // change the passphrase, unlock hard first and then lock with the new one.
    if (key == NULL || ComPrivateKey_IsLocked(key))
        return -1;
    if (!ComPrivateKey_IsUnlocked(key) || key->storedLength == 0)
        return -2;
    if (passphrase == NULL || passphrase[0] == '\0')
        return -4;
    // A new salt for each lock makes the same passphrase give a different AES key every time.
    uint8_t salt[64];
    s_read_KVD_ChosenRandomFunc(salt, sizeof(salt));
    KVD_AESKey aes;
    int derived = KVD_AESKeyGenerateFromPassphrase(passphrase, strlen(passphrase), salt, sizeof(salt),
                                                   COMPRIVATEKEY_ITERATIONS, &aes);
    if (derived != 0) {
        KVD_AESKey_Wipe(&aes);
        wrintf("KVD_AESKeyGenerateFromPassphrase: %i\r\n", derived);
        return -3;
    }
    // The IV is random and does not come from the passphrase, so it has to be kept in the record
    // beside the salt for decryption.
    s_read_KVD_ChosenRandomFunc(aes.iv, sizeof(aes.iv));
    // Encrypting into a separate buffer means a failure leaves the stored bytes, the lock type and
    // the cached key unchanged.
    uint8_t encrypted[COMPRIVATEKEY_STORED_MAX];
    uint32_t encryptedLength = sizeof(encrypted);
    int result = KVD_AESEncryption_QuickEncrypt(&aes, key->stored, key->storedLength, encrypted, &encryptedLength);
    if (result != 0) {
        KVD_AESKey_Wipe(&aes);
        wrintf("KVD_AESEncryption_QuickEncrypt(%i): %i\r\n", (int)key->storedLength, result);
        return -5;
    }
    explicit_bzero(key->stored, sizeof(key->stored));
    memcpy(key->stored, encrypted, encryptedLength);
    key->storedLength = (uint16_t)encryptedLength;
    memcpy(key->iv, aes.iv, sizeof(key->iv));
    memcpy(key->salt, salt, sizeof(key->salt));
    KVD_AESKey_Wipe(&aes);
    key->lockType = ComPrivateKey_LockType_AES_256_CBC;
    // From here the key can be used only after another unlock, and a ComKey pointer obtained
    // earlier from this record is no longer valid.
    ComPrivateKey_DropCache(key);
    return 0;
}

int ComPrivateKey_ReadPassphraseFile(const char* id, char* out, size_t size)
{
    char path[128];
    // Demands room for the longest passphrase plus the NUL, so the terminator below fits even
    // after a full read. The path has no folder and is therefore relative to the working
    // directory.
    if (out == NULL || size < COMPRIVATEKEY_PASSPHRASE_MAX + 1 ||
        ComKeyRecord_Path(NULL, id, ".pwd", path, sizeof(path)) != 0)
        return -1;
    out[0] = '\0';
    FILE* file = NULL;
    if (File_OpenSecret(&file, path, "rb") != 0)
        return -2;
    // A longer file is cut at the maximum. Nothing is trimmed, so a line break at the end of the
    // file counts as part of the passphrase.
    int64_t read = File_ReadAll(file, out, COMPRIVATEKEY_PASSPHRASE_MAX);
    File_Close(file);
    if (read < 0) {
        explicit_bzero(out, size);
        return -3;
    }
    out[read] = '\0';
    // A NUL inside ends the passphrase, as the text it is.
    return (int)strlen(out);
}

// Common path of both unlocks; hard chooses whether the stored bytes become clear as well. The
// result stays owned by the record, so the caller must not dispose it. NULL means the key could
// not be made usable.
static ComKey* ComPrivateKey_UnlockWith(ComPrivateKey* key, const char* passphrase, int hard)
{
    if (key == NULL || !ComPrivateKey_IsValid(key))
        return NULL;
    wrintf("Unlocking private key %s...\r\n", key->owner.text);
    // With a cached key a soft unlock returns at once and does not look at the passphrase. A hard
    // one may do so only when the record is already clear; after a soft unlock it still has to
    // decrypt in order to rewrite the stored bytes.
    if (ComPrivateKey_IsUnlocked(key) && (!hard || !ComPrivateKey_IsLocked(key)))
        return key->unlocked;
    if (!ComPrivateKey_IsLocked(key)) {
        // Clear but not cached (the import failed once): nothing to unlock.
        return NULL;
    }
    // Done before the attempt, so a hard unlock that fails also ends an earlier soft unlock.
    ComPrivateKey_DropCache(key);

    char fromFile[COMPRIVATEKEY_PASSPHRASE_MAX + 1];
    const char* secret = NULL;
    if (passphrase != NULL && passphrase[0] != '\0') {
        wrintf("Unlocking private key %s from passphrase...\r\n", key->owner.text);
        secret = passphrase;
    } else {
        // This path is only for the log lines; ComPrivateKey_ReadPassphraseFile builds its own
        // from the same owner. An empty file returns 0 and counts as no passphrase.
        const char* pwd = ComPrivateKey_GetPassphrasePath(key->owner.text);
        wrintf("No passphrase provided. Trying to load from password file \"%s\"...\r\n", pwd != NULL ? pwd : "");
        if (ComPrivateKey_ReadPassphraseFile(key->owner.text, fromFile, sizeof(fromFile)) > 0) {
            wrintf("Unlocking from password file \"%s\"...\r\n", pwd);
            secret = fromFile;
        }
    }
    if (secret == NULL) {
        explicit_bzero(fromFile, sizeof(fromFile));
        wrintf("No passphrase provided and no password file found for private key %s!\r\n", key->owner.text);
        return NULL;
    }

    KVD_AESKey aes;
    // Passphrase, salt and iteration count must equal those used in ComPrivateKey_Lock, or another
    // AES key results. A change to the count makes existing locked records impossible to open.
    int derived = KVD_AESKeyGenerateFromPassphrase(secret, strlen(secret), key->salt, sizeof(key->salt),
                                                   COMPRIVATEKEY_ITERATIONS, &aes);
    // secret may point into fromFile, so the wipe has to wait until the derivation is finished.
    explicit_bzero(fromFile, sizeof(fromFile));
    if (derived != 0) {
        KVD_AESKey_Wipe(&aes);
        wrintf("Failed to unlock private key %s!\r\n", key->owner.text);
        return NULL;
    }
    memcpy(aes.iv, key->iv, sizeof(aes.iv));
    uint8_t plain[COMPRIVATEKEY_STORED_MAX];
    uint32_t plainLength = sizeof(plain);
    int result = KVD_AESEncryption_QuickDecrypt(&aes, key->stored, key->storedLength, plain, &plainLength);
    KVD_AESKey_Wipe(&aes);
    if (result != 0) {
        explicit_bzero(plain, sizeof(plain));
        wrintf("KVD_AESEncryption_QuickDecrypt(%i): %i\r\n", (int)key->storedLength, result);
        wrintf("Failed to unlock private key %s!\r\n", key->owner.text);
        return NULL;
    }
    ComKey* made = NULL;
    int imported = ComKey_InitializePtr(&made) == 0 ? ComKey_FromBytes(made, plain, plainLength) : -1;
    // The decrypted bytes are accepted only if they parse as a private key of the recorded size,
    // the same test a clear record passes on loading.
    if (imported != 0 || !ComKey_IsPrivate(made) || ComKey_GetSize(made) != key->keySize) {
        explicit_bzero(plain, sizeof(plain));
        ComKey_DisposePtr(&made);
        wrintf("ComKey_FromBytes: %i\r\n", imported != 0 ? imported : -2);
        // A wrong passphrase leaves a valid padding about once in 256 tries;
        // the key bytes then do not parse, and it is the same failed unlock.
        wrintf("Failed to unlock private key %s!\r\n", key->owner.text);
        return NULL;
    }
    // After this the record counts as unlocked, and saving it writes the private key in clear. A
    // soft unlock skips the block, so a save still writes the encrypted form.
    if (hard) {
        explicit_bzero(key->stored, sizeof(key->stored));
        memcpy(key->stored, plain, plainLength);
        key->storedLength = (uint16_t)plainLength;
        key->lockType = ComPrivateKey_LockType_None;
        explicit_bzero(key->iv, sizeof(key->iv));
        explicit_bzero(key->salt, sizeof(key->salt));
    }
    explicit_bzero(plain, sizeof(plain));
    key->unlocked = made;
    wrintf("Private key %s unlocked!\r\n", key->owner.text);
    return made;
}

ComKey* ComPrivateKey_Unlock(ComPrivateKey* key, const char* passphrase)
{
    return ComPrivateKey_UnlockWith(key, passphrase, 1);
}

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key, const char* passphrase)
{
    return ComPrivateKey_UnlockWith(key, passphrase, 0);
}

void ComPrivateKey_SoftLock(ComPrivateKey* key)
{
    if (key != NULL)
        ComPrivateKey_DropCache(key);
}

int ComPrivateKey_ExportPublicKey(ComPrivateKey* key, ComPublicKey* pub)
{
    if (key == NULL || pub == NULL)
        return -1;
    // When the key is locked, this relies on the passphrase file, and the cached key remains after
    // the export until ComPrivateKey_SoftLock or another call drops it.
    ComKey* usable = ComPrivateKey_IsUnlocked(key) ? key->unlocked : ComPrivateKey_SoftUnlock(key, NULL);
    if (usable == NULL)
        return -1;
    uint8_t exported[COMKEY_EXPORT_MAX];
    uint32_t length = 0;
    int result = ComKey_ToBytes(usable, 1, exported, sizeof(exported), &length);
    if (result != 0) {
        wrintf("ComKey_Export: %i\r\n", result);
        return -2;
    }
    if (pub->key == NULL)
        return -3;
    // The fields of pub are updated only after the import succeeds, so its owner and signature
    // state are not changed by a failed one. The mail of pub is not set here.
    if (ComKey_FromBytes(pub->key, exported, length) != 0)
        return -4;
    uuid_Copy(&pub->owner, &key->owner);
    // A new key: any signature of the old one no longer applies.
    pub->isSigned = pub->isVerified = pub->isSelfSigned = 0;
    pub->signSize = 0;
    pub->keySize = key->keySize;
    pub->keyLength = (uint16_t)length;
    return 0;
}

void ComPrivateKey_GeneratePassphrase(char* out, size_t length)
{
    if (out == NULL)
        return;
    // Bytes of 178 and above are drawn again: 178 = 2 * 89, so every
    // character is equally likely.
    const unsigned limit = 2 * COMPRIVATEKEY_CHARACTER_COUNT;
    uint8_t pool[64];
    // Starting with the pool marked as used up forces a draw before the first character; a length
    // of 0 draws nothing.
    size_t used = sizeof(pool);
    for (size_t i = 0; i < length;) {
        if (used == sizeof(pool)) {
            s_read_KVD_ChosenRandomFunc(pool, sizeof(pool));
            used = 0;
        }
        unsigned b = pool[used++];
        // Byte 100 gives 100 % 89 = 11, the letter L, while byte 200 is skipped and i does not
        // advance. Exactly length characters are written with no NUL, so the caller has to
        // terminate the text.
        if (b < limit)
            out[i++] = ComPrivateKey_CharacterSet[b % COMPRIVATEKEY_CHARACTER_COUNT];
    }
    explicit_bzero(pool, sizeof(pool));
}

void ComPrivateKey_Printf(const char* title, const ComPrivateKey* key)
{
    wrintf("--------------%s--------------\r\n", title != NULL ? title : "ComPrivateKey");
    if (key == NULL)
        return;
    wrintf("id: %s\r\n", key->owner.text);
    wrintf("mail: %s\r\n", key->mail);
    if (!ComPrivateKey_IsValid(key))
        wrintf("key: NO KEY!\r\n");
    // Stored bytes are printed only in this branch, where they are encrypted; a clear record shows
    // just its lock type.
    if (key->lockType == ComPrivateKey_LockType_AES_256_CBC) {
        wrintf("lock_type: AES_256_CBC\r\n");
        // The shared text buffer holds one text at a time: one line each.
        const char* hex = hex_toString(key->iv, sizeof(key->iv));
        wrintf("\r\nIV: %s\r\n", hex != NULL ? hex : "");
        hex = hex_toString(key->salt, sizeof(key->salt));
        wrintf("\r\nSalt: %s\r\n", hex != NULL ? hex : "");
        hex = hex_toString(key->stored, key->storedLength);
        wrintf("\r\n\r\nKey (encrypted): %s\r\n", hex != NULL ? hex : "");
    } else if (key->lockType != ComPrivateKey_LockType_None) {
        wrintf("lock_type: Unknown!\r\n");
    } else {
        wrintf("lock_type: None\r\n");
    }
    wrintf("----------------------------------------\r\n");
}

void ComPrivateKey_Dispose(ComPrivateKey* key)
{
    if (key == NULL)
        return;
    ComPrivateKey_ClearFields(key);
    uuid_Clear(&key->owner);
    // Set only by ComKeyRecord_InitializePtr after success, so a key on the stack or inside
    // another struct is emptied but not freed. The flag has to be read before the memory goes.
    if (key->allocated) {
        key->allocated = 0;
        WAllocator_Free(key);
    }
}

void ComPrivateKey_DisposePtr(ComPrivateKey** key)
{
    ComKeyRecord_DisposePtr(key, ComPrivateKey_Dispose);
}
