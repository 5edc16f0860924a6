#pragma once
#include "Libs/Encryption/ComPublicKey.h"
#include "foundation/uuid.h"

#include <cstddef>
#include <cstdint>

struct Buffer;
struct ComKey;

// The private key of one wCom identity, in clear or locked by a passphrase
// (AES-256-CBC under PBKDF2-HMAC-MD5, 1024 rounds, as the key service
// stores it), in the record form of "certs/<id>.private" and of the key
// service. All integers big-endian:
//
//   version 2 (1: no mail fields) | body length L (u16) | owner uuid (16)
//   | mail length M (u8) | mail (M) | lock type (u8: 0 none, 1 AES_256_CBC)
//   | key bits (u16) | stored length N (u16, at most 1224) | stored key (N)
//   [| IV (16) | salt (64)] | crc16 0xFAFA over the body
//
// L is 22 + M + N, plus 80 when locked. The stored key is the private
// export (PKCS#1 DER) or, locked, its encryption. Fields are read through a
// view of exactly the body, whatever the CRC says.
//
// The passphrase of the unit's own key is the file "<id>.pwd" in the
// working folder (plain text, 0600), of which at most the first 64
// characters count, for locking and unlocking alike. Passphrases,
// unlocked keys and derived keys never reach a log and are wiped before
// their memory is released.

constexpr uint16_t COMPRIVATEKEY_STORED_MAX = 1224;
constexpr size_t COMPRIVATEKEY_PASSPHRASE_MAX = 64; // characters of "<id>.pwd" that count
constexpr int COMPRIVATEKEY_ITERATIONS = 1024;

enum ComPrivateKey_LockType {
    ComPrivateKey_LockType_None = 0,
    ComPrivateKey_LockType_AES_256_CBC = 1,
};

// The 89 characters of generated passphrases: letters, digits and 27
// punctuation characters (no quotes, backslash, backtick, '~' or space).
extern const char ComPrivateKey_CharacterSet[90];
constexpr size_t COMPRIVATEKEY_CHARACTER_COUNT = 89;

struct ComPrivateKey {
    uint8_t allocated;      // 1: made by ComPrivateKey_InitializePtr
    uuid owner;
    char mail[COMKEY_MAIL_MAX + 1];
    uint8_t keySize;        // ComKey_Size index; 1 or 2 when valid
    uint16_t storedLength;
    uint8_t stored[COMPRIVATEKEY_STORED_MAX]; // the export, clear or encrypted: secret
    ComKey* unlocked;       // the cached usable key, or NULL; owned by the record
    uint8_t lockType;       // ComPrivateKey_LockType
    uint8_t iv[16];         // used only when locked
    uint8_t salt[64];
};

// The library set-up and an empty record; with id it loads
// certs/<id>.private. 1 loaded; 0 no usable file (never removed here);
// -1 set-up failed; -2 id is no uuid ("uuid_Parse failed for id: ...").
// The record is to be disposed after every result but -1.
int ComPrivateKey_Initialize(ComPrivateKey* key, const char* id);
// Into a new record owned by the caller (ComPrivateKey_DisposePtr); -1 also
// no memory; *out NULL unless 0 or 1.
int ComPrivateKey_InitializePtr(const char* id, ComPrivateKey** out);

// "certs/<id>.private" from the parsed uuid's text, in a buffer of this
// module valid until the next call; NULL when id is no uuid.
const char* ComPrivateKey_GetPath(const char* id);
// "<id>.pwd" likewise.
const char* ComPrivateKey_GetPassphrasePath(const char* id);
int ComPrivateKey_SetMail(ComPrivateKey* key, const char* mail); // 0; -1 NULL or longer than 64
int ComPrivateKey_IsValid(const ComPrivateKey* key);    // 1 key size 1 or 2
int ComPrivateKey_IsUnlocked(const ComPrivateKey* key); // 1 an unlocked key is cached
int ComPrivateKey_IsLocked(const ComPrivateKey* key);   // 1 the stored form is encrypted

// Body length L; 0 for an invalid record.
uint32_t ComPrivateKey_GetBytesSize(const ComPrivateKey* key);
// Writes the record into out (capacity *length; *length the bytes written).
// The record length; -1 key size not 1 or 2; -3 out too small; -5 length
// mismatch ("resultSize: %i, dataSize: %i"). An unlocked record's bytes
// hold the key in clear: the caller wipes them.
int ComPrivateKey_ToBytes(const ComPrivateKey* key, uint8_t* out, uint32_t* length);
// Appends the record at the buffer's write position: 0; -1 invalid; -3 no
// room; -4 not enlarged; -5 serialising failed ("ComPrivateKey_ToBytes:
// %i"); -6 not counted.
int ComPrivateKey_ToBuffer(const ComPrivateKey* key, Buffer* buffer, uint32_t* written);
// Reads one record (*length available; *length = bytes used). The record
// length; -1 fewer than 5 bytes; -2 version not 1 or 2 ("ComPrivateKey_FromBytes:
// version read = %u current = %u"); -3 body length, or a field past the
// body; -4 CRC; -5 key size; -6 stored length above 1224; -7 a clear key
// that does not import as a private key of its size. On failure the record
// keeps what it held.
int ComPrivateKey_FromBytes(ComPrivateKey* key, const uint8_t* bytes, uint32_t* length);
// 0 and consumed; -1 not read ("ComPrivateKey_FromBytes: %i"); -2 not consumed.
int ComPrivateKey_FromBuffer(ComPrivateKey* key, Buffer* buffer);

// Reads at most the first 4096 bytes of path (NULL: the owner's file),
// whatever its mode. 0; -1 not opened; -2 empty ("File_GetSize: %i"); -3 no
// memory; -4 short read ("File_ReadAll: %i"); -5 not parsable. Never
// removes the file.
int ComPrivateKey_LoadFromFile(ComPrivateKey* key, const char* path);
int ComPrivateKey_Load(ComPrivateKey* key);
// Rewrites path (NULL: the owner's file) atomically with mode 0600 from the
// first byte; logs "Writing private key to: "%s"". 0; -1 not opened; -2 not
// serialised ("ComPrivateKey_ToBytes: %i"); -3 sync or rename failed; -4 a
// write failed. On -1 to -4 the old file is intact.
int ComPrivateKey_SaveToFile(const ComPrivateKey* key, const char* path);
int ComPrivateKey_Save(const ComPrivateKey* key);

// MD5 of the record form: 0; -1. Of certs/<id>.private: 0, -1 id no uuid,
// else the file hash's result. Validate: 0 equal, -1 otherwise.
int ComPrivateKey_GetHash(const ComPrivateKey* key, uint8_t digest[16]);
int ComPrivateKey_GetHashFromFile(const char* id, uint8_t digest[16]);
int ComPrivateKey_ValidateHashFromFile(const char* id, const uint8_t digest[16]);

// A new key pair of size index 1 or 2 for id (NULL: the record's owner, or
// a new uuid when it has none), stored in clear and cached, then locked
// with passphrase when one is given. 0; -1 index not 1 or 2, or id no uuid;
// -2 no ComKey; -3 generation failed ("ComKey_Generate: %i"); -4 export
// failed; -5 lock failed ("ComPrivateKey_Lock: %i").
int ComPrivateKey_Generate(ComPrivateKey* key, int sizeIndex, const char* id, const char* passphrase);
// Locks an unlocked record whose key is cached: new salt and IV, the stored
// key encrypted, the cache dropped. 0; -1 already locked; -2 no unlocked
// key; -3 derivation failed ("KVD_AESKeyGenerateFromPassphrase: %i"); -4 no
// passphrase; -5 encryption failed ("KVD_AESEncryption_QuickEncrypt(%i): %i").
int ComPrivateKey_Lock(ComPrivateKey* key, const char* passphrase);
// The usable key with passphrase, or (NULL or "") with "<owner>.pwd".
// Unlock leaves the stored form clear (saved so, the key is in clear on
// disk); SoftUnlock leaves it as it was. The key belongs to the record and
// lasts until SoftLock, Lock, Unlock, a load or Dispose. NULL on failure
// (wrong passphrase, no passphrase and no file, not importable).
ComKey* ComPrivateKey_Unlock(ComPrivateKey* key, const char* passphrase);
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key, const char* passphrase);
// Forgets the cached key (wiped); a locked record needs its passphrase again.
void ComPrivateKey_SoftLock(ComPrivateKey* key);
// The public half into pub: owner, key size, key and key length. 0; -1 not
// unlockable; -2 export failed ("ComKey_Export: %i"); -3 pub has no
// ComKey; -4 import failed.
int ComPrivateKey_ExportPublicKey(ComPrivateKey* key, ComPublicKey* pub);
// length characters of ComPrivateKey_CharacterSet, each equally likely (no
// NUL added). Secret: the caller wipes it.
void ComPrivateKey_GeneratePassphrase(char* out, size_t length);

// At most the first 64 characters of "<id>.pwd" into out (room for 65, NUL
// added). Their count, 0 for an empty file; -1 id no uuid; -2 the file
// does not open; -3 it does not read.
int ComPrivateKey_ReadPassphraseFile(const char* id, char* out, size_t size);

// Logs the record (title NULL: "ComPrivateKey"): a locked key as IV, salt
// and ciphertext; the clear key is never printed.
void ComPrivateKey_Printf(const char* title, const ComPrivateKey* key);

// Wipes and frees everything, and the record when allocated.
void ComPrivateKey_Dispose(ComPrivateKey* key);
void ComPrivateKey_DisposePtr(ComPrivateKey** key);
