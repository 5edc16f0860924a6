#pragma once
#include "foundation/uuid.h"

#include <cstddef>
#include <cstdint>

struct Buffer;
struct ComKey;

// The public key of one wCom identity (the unit, a peer, the key service),
// optionally signed, in the record form kept in "certs/<id>.public" and
// exchanged with the key service. All integers big-endian:
//
//   version 2 (1: no mail fields) | body length L (u16) | owner uuid (16)
//   | mail length M (u8) | mail (M) | expiry ms (u64) | key bits (u16)
//   | key length K (u16) | key (K, PKCS#1 DER) | signature bits (u16)
//   [| signer uuid (16) | signature (128 or 256)] | crc16 0xAFAF over the body
//
// L is 31 + M + K unsigned, 47 + M + K + S signed; the record is L + 5
// bytes. The signed data is owner (16), expiry (8) and key (K) in order.
// The CRC is only a check against damage: every field is read through a
// view of exactly the L body bytes, so a crafted record reads nothing
// beyond itself.

#define COMKEY_CERTS_FOLDER "certs"
constexpr size_t COMKEY_MAIL_MAX = 64;
constexpr uint32_t COMKEY_FILE_MAX = 4096; // key files are read and written up to this size
constexpr uint8_t COMKEY_RECORD_VERSION = 2;

struct ComPublicKey {
    uint8_t allocated;        // 1: made by ComPublicKey_InitializePtr
    uuid owner;
    char mail[COMKEY_MAIL_MAX + 1];
    uint64_t expiry;          // ms since 1970; part of the signed data
    uint8_t keySize;          // ComKey_Size index: 1 or 2 when a key is held
    uint16_t keyLength;       // bytes of the exported key
    uuid signer;
    uint8_t signSize;         // ComKey_Size index of the signature; 0 not signed
    uint8_t signature[256];   // ComKey_Sign_Size_Value[signSize] bytes
    uint8_t isSigned;
    uint8_t isVerified;       // the signature checked against a signer's key
    uint8_t isSelfSigned;     // signer is the owner and the own key verifies it
    ComKey* key;              // the public key; owned by the record
};

// The library set-up and an empty record; with id (a uuid text) it loads
// certs/<id>.public. 1 loaded; 0 no usable file (an empty or unparsable
// peer file is removed so that the key service fetches it again); -1 the
// set-up failed; -2 id is no uuid ("uuid_Parse failed for id: ..."). The
// record is usable (and must be disposed) after 0 and 1, and after -2.
int ComPublicKey_Initialize(ComPublicKey* key, const char* id);
// The same into a new record owned by the caller (ComPublicKey_DisposePtr).
// Results as Initialize; -1 also no memory. *out is NULL unless 0 or 1.
int ComPublicKey_InitializePtr(const char* id, ComPublicKey** out);

// "certs/<id>.public" made from the parsed uuid's own text, in a buffer of
// this module valid until the next call; NULL when id is no uuid.
const char* ComPublicKey_GetPath(const char* id);
int ComPublicKey_IsValid(const ComPublicKey* key);      // 1 when a key is held
ComKey* ComPublicKey_GetKey(const ComPublicKey* key);   // the record's key (still owned by it), or NULL
int ComPublicKey_SetMail(ComPublicKey* key, const char* mail); // 0; -1 NULL or longer than 64

// The body length L of the record as it would be written; 0 without a key.
uint32_t ComPublicKey_GetBytesSize(const ComPublicKey* key);
// Writes the record into out (capacity *length); *length the bytes written.
// The record length L + 5; -1 no key; -2 size invalid; -3 out too small;
// -4 the key did not export ("ComKey_ToBytes(%i): %i"); -5 length
// mismatch ("resultSize: %i, totalSize: %i").
int ComPublicKey_ToBytes(const ComPublicKey* key, uint8_t* out, uint32_t* length);
// Appends the record at the buffer's write position, enlarging an owned
// auto-expanding buffer. 0 (*written the record length); -1 no key; -3 no
// room; -4 not enlarged; -5 serialising failed ("1. ComPublicKey_ToBytes:
// %i"); -6 the written bytes could not be counted.
int ComPublicKey_ToBuffer(const ComPublicKey* key, Buffer* buffer, uint32_t* written);
// Reads one record from bytes (*length available); *length = bytes used.
// The record length L + 5; -1 fewer than 5 bytes; -2 version 0 or above 2;
// -3 body length not below the available length - 4, or a field past the
// body; -4 CRC differs; -5 key size not 1024 or 2048 or not the key's;
// -6 no ComKey; -7 key not importable or not a public key ("ComKey_FromBytes(%u):
// %i"); -8 signature size not 0, 1024 or 2048. On failure the record keeps
// what it held.
int ComPublicKey_FromBytes(ComPublicKey* key, const uint8_t* bytes, uint32_t* length);
// Reads a record at the read position and consumes it. 0; -1 not read
// ("ComPublicKey_FromBytes: %i"); -2 not consumed.
int ComPublicKey_FromBuffer(ComPublicKey* key, Buffer* buffer);
// to becomes a copy of from, through the record form: 0, or the negative
// result of the failing step.
int ComPublicKey_Copy(ComPublicKey* to, const ComPublicKey* from);

// Reads at most the first 4096 bytes of path (NULL: the owner's file).
// 0; -1 not opened; -2 empty ("File size is %i, deleting file!", removed);
// -4 short read ("File_ReadAll: %i"); -5 not parsable (removed: "File
// removed: %s", else "Failed to remove file: %s"). The unit's own file and
// the key service's are never removed (the file module spares them).
int ComPublicKey_LoadFromFile(ComPublicKey* key, const char* path);
int ComPublicKey_Load(ComPublicKey* key);
// Rewrites path (NULL: the owner's file) atomically; logs "Writing public
// key to: "%s"". 0; -1 not opened (path refused or no temporary file);
// -2 not serialised ("2. ComPublicKey_ToBytes: %i"); -3 sync or rename
// failed; -4 a write failed ("File_WriteAll: %i"). On -1 to -4 the old file
// is intact.
int ComPublicKey_SaveToFile(const ComPublicKey* key, const char* path);
int ComPublicKey_Save(const ComPublicKey* key);

// Signs owner, expiry and key with the signer's private key; sets expiry,
// signer, signature and isSigned (isVerified cleared, isSelfSigned when the
// signer is the owner). 0; -1 no key (or signer); -2 export failed; -3
// signing failed ("ComKey_CreateSignature(%i): %i"); -4 a signature of
// another size than the signer's key gives.
int ComPublicKey_Sign(ComPublicKey* key, uint64_t expiry, const uuid* signerId, const ComKey* signerKey);
// Checks the signature with the signer's public key; 0 and isVerified set;
// -1 no key; -5 not signed; -6 does not verify ("ComKey_VerifySignature: %i").
int ComPublicKey_Verify(ComPublicKey* key, const ComKey* signerKey);

// MD5 of the record form. 0; -1 ("3. ComPublicKey_ToBytes: %i").
int ComPublicKey_GetHash(const ComPublicKey* key, uint8_t digest[16]);
// MD5 of certs/<id>.public: 0, or -1 id no uuid, else the file hash's result.
int ComPublicKey_GetHashFromFile(const char* id, uint8_t digest[16]);
// 0 when certs/<id>.public hashes to digest, -1 otherwise.
int ComPublicKey_ValidateHashFromFile(const char* id, const uint8_t digest[16]);
// The owner of the first "certs/*.public" whose mail equals mail. 0 found;
// 1 none; -1 set-up failed.
int ComPublicKey_MailToID(const char* mail, uuid* out);

// Logs the record (title NULL: "ComPublicKey").
void ComPublicKey_Printf(const char* title, const ComPublicKey* key);

// Frees the key and, when allocated, the record. DisposePtr clears *key.
void ComPublicKey_Dispose(ComPublicKey* key);
void ComPublicKey_DisposePtr(ComPublicKey** key);
