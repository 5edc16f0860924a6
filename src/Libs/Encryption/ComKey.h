#pragma once
#include <cstdint>

// One RSA key (public or private) over LibTomCrypt: generate, import,
// export, encrypt, decrypt, sign and verify. Keys travel in LibTomCrypt's
// export form, which is PKCS#1 DER (RSAPublicKey / RSAPrivateKey); the key
// files store it unchanged. The library's key record lives behind a pointer
// so that no LibTomCrypt header reaches the users of this one.
//
// Padding is what the peers speak: PKCS#1 v1.5 for encryption, and for
// signatures PKCS#1 v1.5 over the bare 32-byte SHA-256 digest, without the
// DigestInfo structure.
//
// Lengths: every "in/out length" holds the caller's capacity on entry and
// the bytes written on return (unchanged on failure). Data in and out is
// caller-owned. Every library error is logged with the call's name and code.

enum {
    COMKEY_TYPE_PUBLIC = 0,
    COMKEY_TYPE_PRIVATE = 1,
    COMKEY_TYPE_NONE = 0xFFFF,
};

// Key sizes by index: 0 none, 1 1024 bits, 2 2048 bits.
enum ComKey_Size {
    ComKey_Size_None = 0,
    ComKey_Size_1024 = 1,
    ComKey_Size_2048 = 2,
};
constexpr int COMKEY_SIZE_COUNT = 3;
extern const uint16_t ComKey_Size_Value[COMKEY_SIZE_COUNT];      // key bits: 0, 1024, 2048
extern const uint16_t ComKey_Sign_Size_Value[COMKEY_SIZE_COUNT]; // signature bytes: 0, 128, 256
extern const char* const ComKey_Size_Pri[COMKEY_SIZE_COUNT];     // "None", "1024", "2048"

// The largest exports: a 2048-bit private key is about 1190 bytes.
constexpr uint32_t COMKEY_EXPORT_MAX = 1300;
constexpr uint32_t COMKEY_SIGNATURE_MAX = 256;

struct Rsa_key;

struct ComKey {
    uint8_t allocated; // 1: made by ComKey_InitializePtr, freed by its dispose
    int32_t type;      // COMKEY_TYPE_; NONE while no key is held
    Rsa_key* rsa;      // the library's key while type is not NONE (WAllocator)
};

// An empty key, after the library set-up. 0; -1 the set-up failed
// ("KVD_RSA_InitializeLib: %i"). The key holds nothing to dispose on -1.
int ComKey_Initialize(ComKey* key);
// Allocates and initialises; *out owned by the caller (ComKey_DisposePtr).
// 0; -1 no memory; -2 set-up failed ("ComKey_Initialize: %i"); *out NULL then.
int ComKey_InitializePtr(ComKey** out);

// A new private key of the size index, exponent 65537, from the shared
// Yarrow generator; a held key is freed first. 0; -1 index 3 or more, or
// generation failed ("rsa_make_key: %i"); -2 index 0.
int ComKey_Generate(ComKey* key, int sizeIndex);
// Imports an export (public or private, PKCS#1 or X.509 public), replacing
// a held key. 0; -1 not importable ("rsa_import: %i"; the key is then empty).
int ComKey_FromBytes(ComKey* key, const uint8_t* bytes, uint32_t length);
// Exports part 1 (public) or 2 (private; needs a private key) into out of
// capacity bytes; *outLength the bytes written. 0; -1 other part; -2 no key;
// -3 export failed ("rsa_export: %i"), also out too small. A private export
// is secret: the caller wipes it.
int ComKey_ToBytes(const ComKey* key, int part, uint8_t* out, uint32_t capacity, uint32_t* outLength);

// The key's size index from its modulus (1 or 2), 0 for no key or another size.
int ComKey_GetSize(const ComKey* key);
int ComKey_IsPrivate(const ComKey* key); // 1 holds a private key, else 0
int ComKey_IsPublic(const ComKey* key);  // 1 holds a public key only, else 0

// RSA PKCS#1 v1.5 encryption with the public part of any held key; the
// output is the modulus size (128 or 256 bytes). 0; -1 no key; -2 failed
// ("rsa_encrypt_key_ex: %i"), also data too long or out too small.
int ComKey_Encrypt(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength);
// Decryption with a private key. 0; -1 no key; -2 failed
// ("rsa_decrypt_key_ex: %i"), also a public key or out too small; -3 the
// padding did not check (nothing written). out then holds a secret.
int ComKey_Decrypt(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength);

// Signs the SHA-256 of data (128 bytes for 1024 bits, 256 for 2048). 0; -1
// not a private key; -2/-3/-4 hashing failed ("sha256_init: %i",
// "sha256_process: %i", "sha256_done: %i"); -5 signing failed
// ("rsa_sign_hash_ex: %i"), also out too small.
int ComKey_CreateSignature(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* signature,
                           uint32_t* signatureLength);
// 0 the signature is valid for data; -1 not a public key (a private key
// never verifies); -2/-3/-4 hashing failed; -5 the verification did not
// run ("rsa_verify_hash_ex: %i"), e.g. a signature of another length;
// -6 the signature does not match.
int ComKey_VerifySignature(const ComKey* key, const uint8_t* data, uint32_t length, const uint8_t* signature,
                           uint32_t signatureLength);

// Frees the held key; the object stays initialised and empty. NULL ignored.
void ComKey_Clear(ComKey* key);
// Exchanges the held keys of a and b (their allocated flags stay).
void ComKey_Swap(ComKey* a, ComKey* b);

// Frees the held key (the library wipes its numbers) and, when allocated,
// the object. DisposePtr also clears *key. NULL ignored.
void ComKey_Dispose(ComKey* key);
void ComKey_DisposePtr(ComKey** key);
