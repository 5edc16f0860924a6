#pragma once
#include <cstddef>
#include <cstdint>

// AES in CBC mode with PKCS#7 padding over LibTomCrypt, as a streaming
// context and as one-call operations, and the passphrase key derivation
// (PBKDF2 with HMAC-MD5). There is no MAC: a peer's data decrypted here is
// not authenticated by it (the sessions sign what matters).
//
// Lengths: every "in/out length" holds the caller's capacity on entry and
// the bytes written on return. A step whose output would pass the capacity
// fails with 3 before writing anything. Data in and out is caller-owned.

// Key and IV of one AES use. keyLength is 16, 24 or 32 (AES-256: 32).
// Secret: the owner wipes it (KVD_AESKey_Wipe) before releasing it.
struct KVD_AESKey {
    uint8_t key[32];
    uint32_t keyLength;
    uint8_t iv[16];
};
void KVD_AESKey_Wipe(KVD_AESKey* key); // zeroes key, length and IV; NULL ignored

constexpr uint32_t KVD_AES_BLOCK = 16;
// Output of encrypting n bytes: the next multiple of 16 above n (0 gives 16).
constexpr uint32_t KVD_AES_EncryptedSize(uint32_t n)
{
    return (n / KVD_AES_BLOCK + 1) * KVD_AES_BLOCK;
}

// The streaming context: allocated by Initialize, owned by the caller until
// KVD_AESEncrypt_Dispose; one direction per context.
struct KVD_AESEncrypt;

// *out a new context on the key and IV (copied). 0; 1 no memory or no key;
// 2 AES did not register; 3 CBC did not start (e.g. a key length other than
// 16, 24 or 32). *out NULL on failure.
int KVD_AESEncrypt_Initialize(KVD_AESEncrypt** out, const KVD_AESKey* key);
// Encrypts every whole 16-byte block of the buffered and new bytes; the
// rest waits for more input or FinishEncryption. 0; 1 cipher error; 3 out
// too small (nothing consumed).
int KVD_AESEncrypt_EncryptBytes(KVD_AESEncrypt* ctx, const uint8_t* data, uint32_t length, uint8_t* out,
                                uint32_t* outLength);
// Pads the 0 to 15 waiting bytes (PKCS#7) to one block and encrypts it:
// 16 bytes out. 0; 1 padding failed; 2 cipher error; 3 out too small.
int KVD_AESEncrypt_FinishEncryption(KVD_AESEncrypt* ctx, uint8_t* out, uint32_t* outLength);
// Decrypts the given bytes but holds back the last whole block while no more
// input follows, for FinishDecryption. 0; 1 neither input nor buffered bytes
// ("aesEncryptState->m_I->bufIndex: %i") or cipher error; 3 out too small
// (nothing consumed).
int KVD_AESEncrypt_DecryptBytes(KVD_AESEncrypt* ctx, const uint8_t* data, uint32_t length, uint8_t* out,
                                uint32_t* outLength);
// Decrypts the held-back block and removes its padding: 0 to 15 bytes out.
// 0; 1 cipher error; 2 bad padding, also input that was no whole number of
// blocks ("padding_depad: %i"); 3 out too small.
int KVD_AESEncrypt_FinishDecryption(KVD_AESEncrypt* ctx, uint8_t* out, uint32_t* outLength);
// Ends the cipher, wipes and frees the context, clears *ctx. 0; 1 no context.
int KVD_AESEncrypt_Dispose(KVD_AESEncrypt** ctx);

// One-call forms: initialise, one stream call, finish, dispose; *outLength
// the total. Encrypt: 0; -1 init; -2 encrypt; -3 finish
// ("KVD_AESEncrypt_FinishEncryption: %i"); -4 dispose. Out needs
// KVD_AES_EncryptedSize(length) bytes.
int KVD_AESEncryption_QuickEncrypt(const KVD_AESKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                                   uint32_t* outLength);
// Decrypt: 0; -1 init ("KVD_AESEncrypt_Initialize: %i"); -2 decrypt
// ("KVD_AESEncrypt_DecryptBytes: %i"), also 0 bytes; -3 finish, e.g. bad
// padding ("KVD_AESEncrypt_FinishDecryption: %i"); -4 dispose. Out needs at
// most length bytes. On failure out may hold partly decrypted bytes: the
// caller wipes it when they are secret.
int KVD_AESEncryption_QuickDecrypt(const KVD_AESKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                                   uint32_t* outLength);

// PBKDF2 (PKCS#5 v2) with HMAC-MD5 of passphrase and salt over iterations
// rounds: 32 bytes into out->key, out->keyLength = 32; the IV is not
// touched. 0; 1 no out record, MD5 did not register ("Could not register
// MD5 hash!") or the derivation failed ("Could not derive key/iv from
// passphrase!"). The passphrase is never logged.
int KVD_AESKeyGenerateFromPassphrase(const char* passphrase, size_t passphraseLength, const uint8_t* salt,
                                     size_t saltLength, int iterations, KVD_AESKey* out);
