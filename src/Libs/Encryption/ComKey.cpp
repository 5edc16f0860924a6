/*
 * Wraps LibTomCrypt's RSA calls around an object that pairs a heap record with a type, and the
 * type decides which operations may run. Initializing comes first, as it blanks the fields and
 * sets up the library. Generating and importing both drop the held key and start from a zeroed
 * record; the type leaves NONE once the library has filled it. The other operations work on that
 * record and hand out a result length after the library has succeeded. Signing and verifying share
 * one hashing step and pass its error codes on.
 */
#include "Libs/Encryption/ComKey.h"

#include "Libs/Encryption/KVD_RSA.h"
#include "Libs/Encryption/KVD_TomCrypt.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstring>

// The tables run parallel to ComKey_Size, so a new size needs a row in each one and a larger
// COMKEY_SIZE_COUNT.
const uint16_t ComKey_Size_Value[COMKEY_SIZE_COUNT] = {0, 1024, 2048};
const uint16_t ComKey_Sign_Size_Value[COMKEY_SIZE_COUNT] = {0, 128, 256};
const char* const ComKey_Size_Pri[COMKEY_SIZE_COUNT] = {"None", "1024", "2048"};

static const long COMKEY_PUBLIC_EXPONENT = 65537;

// Reads the fields to decide what to free, so the object must have been initialized before.
void ComKey_Clear(ComKey* key)
{
    if (key == NULL)
        return;
    if (key->rsa != NULL) {
        // With type NONE the record is still blank and holds no library numbers, so just its own
        // memory is released.
        if (key->type != COMKEY_TYPE_NONE)
            rsa_free(key->rsa);
        zeromem(key->rsa, sizeof(*key->rsa));
        WAllocator_Free(key->rsa);
        key->rsa = NULL;
    }
    key->type = COMKEY_TYPE_NONE;
}

// A fresh library record for a key about to be made or imported.
static int ComKey_Prepare(ComKey* key)
{
    // The old key goes before the new one exists: if a later step fails, the object ends up empty
    // and does not fall back to the old key.
    ComKey_Clear(key);
    key->rsa = static_cast<Rsa_key*>(WAllocator_Calloc(sizeof(Rsa_key)));
    return key->rsa != NULL ? 0 : -1;
}

int ComKey_Initialize(ComKey* key)
{
    if (key == NULL)
        return -1;
    // The fields are set before the library set-up, so an object whose set-up failed can still be
    // cleared or disposed. A key held at this point would be lost without being freed.
    key->allocated = 0;
    key->type = COMKEY_TYPE_NONE;
    key->rsa = NULL;
    int lib = KVD_RSA_InitializeLib();
    if (lib != 0) {
        wrintf("KVD_RSA_InitializeLib: %i\r\n", lib);
        return -1;
    }
    return 0;
}

int ComKey_InitializePtr(ComKey** out)
{
    if (out == NULL)
        return -1;
    *out = NULL;
    ComKey* key = static_cast<ComKey*>(WAllocator_Calloc(sizeof(ComKey)));
    if (key == NULL)
        return -1;
    int result = ComKey_Initialize(key);
    if (result != 0) {
        wrintf("ComKey_Initialize: %i\r\n", result);
        WAllocator_Free(key);
        return -2;
    }
    // Set after ComKey_Initialize, which resets the flag to 0; set earlier, ComKey_Dispose would
    // never free the object.
    key->allocated = 1;
    *out = key;
    return 0;
}

int ComKey_Generate(ComKey* key, int sizeIndex)
{
    // Both index checks come before ComKey_Prepare, so a refused index leaves the held key
    // untouched.
    if (key == NULL || sizeIndex < 0 || sizeIndex >= COMKEY_SIZE_COUNT)
        return -1;
    if (sizeIndex == ComKey_Size_None)
        return -2;
    if (ComKey_Prepare(key) != 0)
        return -1;
    // The library takes the modulus size in bytes: index 2 gives 2048 / 8 = 256.
    int result = rsa_make_key(KVD_RSA_GetPRNG(), KVD_RSA_GetPRNGIndex(), ComKey_Size_Value[sizeIndex] / 8,
                              COMKEY_PUBLIC_EXPONENT, key->rsa);
    if (result != CRYPT_OK) {
        wrintf("rsa_make_key: %i\r\n", result);
        WAllocator_Free(key->rsa);
        key->rsa = NULL;
        return -1;
    }
    key->type = key->rsa->type == PK_PRIVATE ? COMKEY_TYPE_PRIVATE : COMKEY_TYPE_PUBLIC;
    return 0;
}

int ComKey_FromBytes(ComKey* key, const uint8_t* bytes, uint32_t length)
{
    if (key == NULL)
        return -1;
    // Runs before the input is checked, so NULL or empty bytes also cost the object its old key.
    if (ComKey_Prepare(key) != 0)
        return -1;
    if (bytes == NULL || length == 0) {
        wrintf("rsa_import: %i\r\n", CRYPT_INVALID_ARG);
        ComKey_Clear(key);
        return -1;
    }
    unsigned long inLength = length;
    int result = rsa_import(bytes, inLength, key->rsa);
    if (result != CRYPT_OK) {
        wrintf("rsa_import: %i\r\n", result);
        // A failed import leaves nothing allocated in the record.
        WAllocator_Free(key->rsa);
        key->rsa = NULL;
        return -1;
    }
    // The import accepts either kind of key, so the kind is read back from the record.
    key->type = key->rsa->type == PK_PRIVATE ? COMKEY_TYPE_PRIVATE : COMKEY_TYPE_PUBLIC;
    return 0;
}

int ComKey_ToBytes(const ComKey* key, int part, uint8_t* out, uint32_t capacity, uint32_t* outLength)
{
    if (part != 1 && part != 2)
        return -1;
    if (key == NULL || key->type == COMKEY_TYPE_NONE || key->rsa == NULL)
        return -2;
    if (out == NULL || outLength == NULL || (part == 2 && key->type != COMKEY_TYPE_PRIVATE)) {
        wrintf("rsa_export: %i\r\n", CRYPT_INVALID_ARG);
        return -3;
    }
    // The library gets a local length because it may change it on failure; the caller's value is
    // written on success alone.
    unsigned long length = capacity;
    int result = rsa_export(out, &length, part == 2 ? PK_PRIVATE : PK_PUBLIC, key->rsa);
    if (result != CRYPT_OK) {
        wrintf("rsa_export: %i\r\n", result);
        return -3;
    }
    *outLength = (uint32_t)length;
    return 0;
}

int ComKey_GetSize(const ComKey* key)
{
    if (key == NULL || key->type == COMKEY_TYPE_NONE || key->rsa == NULL)
        return ComKey_Size_None;
    // The bit count must match a table entry exactly. An imported key of 3072 bits yields index 0
    // here, although the other functions test just type and record.
    int bits = ltc_mp.count_bits(key->rsa->N);
    for (int i = 1; i < COMKEY_SIZE_COUNT; i++)
        if (bits == ComKey_Size_Value[i])
            return i;
    return ComKey_Size_None;
}

int ComKey_IsPrivate(const ComKey* key)
{
    return key != NULL && key->rsa != NULL && key->type == COMKEY_TYPE_PRIVATE;
}

int ComKey_IsPublic(const ComKey* key)
{
    // COMKEY_TYPE_PUBLIC is 0, so a zero-filled object has the public type; the test of rsa keeps
    // it from passing as a key.
    return key != NULL && key->rsa != NULL && key->type == COMKEY_TYPE_PUBLIC;
}

int ComKey_Encrypt(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    if (key == NULL || key->type == COMKEY_TYPE_NONE || key->rsa == NULL)
        return -1;
    if (data == NULL || out == NULL || outLength == NULL) {
        wrintf("rsa_encrypt_key_ex: %i\r\n", CRYPT_INVALID_ARG);
        return -2;
    }
    unsigned long inLength = length;
    unsigned long written = *outLength;
    // The NULL, 0 label and the hash index 0 belong to OAEP and have no use in v1.5 padding. That
    // padding takes at least 11 bytes, so a 2048-bit key accepts at most 256 - 11 = 245 bytes of
    // data.
    int result = rsa_encrypt_key_ex(data, inLength, out, &written, NULL, 0, KVD_RSA_GetPRNG(), KVD_RSA_GetPRNGIndex(),
                                    0, LTC_PKCS_1_V1_5, key->rsa);
    if (result != CRYPT_OK) {
        wrintf("rsa_encrypt_key_ex: %i\r\n", result);
        return -2;
    }
    *outLength = (uint32_t)written;
    return 0;
}

int ComKey_Decrypt(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* outLength)
{
    if (key == NULL || key->type == COMKEY_TYPE_NONE || key->rsa == NULL)
        return -1;
    if (data == NULL || out == NULL || outLength == NULL || key->type != COMKEY_TYPE_PRIVATE) {
        wrintf("rsa_decrypt_key_ex: %i\r\n", CRYPT_PK_NOT_PRIVATE);
        return -2;
    }
    unsigned long inLength = length;
    unsigned long written = *outLength;
    // Reported apart from the return code: the call can succeed and still leave this at 0, so both
    // are tested before outLength changes.
    int valid = 0;
    int result = rsa_decrypt_key_ex(data, inLength, out, &written, NULL, 0, 0, LTC_PKCS_1_V1_5, &valid, key->rsa);
    if (result != CRYPT_OK) {
        wrintf("rsa_decrypt_key_ex: %i\r\n", result);
        return -2;
    }
    if (valid != 1)
        return -3;
    *outLength = (uint32_t)written;
    return 0;
}

// SHA-256 of data into digest: 0, or -2/-3/-4 by the failing step.
static int ComKey_Hash(const uint8_t* data, uint32_t length, unsigned char digest[32])
{
    hash_state state;
    int result = sha256_init(&state);
    if (result != CRYPT_OK) {
        wrintf("sha256_init: %i\r\n", result);
        return -2;
    }
    unsigned long inLength = length;
    // NULL data counts as the empty message, whatever length says. The library wants a non-null
    // pointer even for zero bytes, so digest stands in and none of it is read.
    result = sha256_process(&state, data != NULL ? data : digest, data != NULL ? inLength : 0);
    if (result != CRYPT_OK) {
        wrintf("sha256_process: %i\r\n", result);
        return -3;
    }
    result = sha256_done(&state, digest);
    if (result != CRYPT_OK) {
        wrintf("sha256_done: %i\r\n", result);
        return -4;
    }
    return 0;
}

// The index of "sha256", registered on first use; -1 when it does not register.
static int ComKey_SHA256Index(void)
{
    // Looking it up first lets later calls reuse the registered entry.
    int index = find_hash("sha256");
    if (index < 0)
        index = register_hash(&sha256_desc);
    return index;
}

int ComKey_CreateSignature(const ComKey* key, const uint8_t* data, uint32_t length, uint8_t* signature,
                           uint32_t* signatureLength)
{
    if (key == NULL || key->type != COMKEY_TYPE_PRIVATE || key->rsa == NULL)
        return -1;
    unsigned char digest[32];
    // Hashing codes are returned as they are, which is why failures of the signing itself start at
    // -5.
    int hashed = ComKey_Hash(data, length, digest);
    if (hashed != 0)
        return hashed;
    if (signature == NULL || signatureLength == NULL) {
        wrintf("rsa_sign_hash_ex: %i\r\n", CRYPT_INVALID_ARG);
        return -5;
    }
    unsigned long written = *signatureLength;
    int result = rsa_sign_hash_ex(digest, (unsigned long)sizeof(digest), signature, &written, LTC_PKCS_1_V1_5_NA1,
                                  KVD_RSA_GetPRNG(), KVD_RSA_GetPRNGIndex(), ComKey_SHA256Index(), 0, key->rsa);
    if (result != CRYPT_OK) {
        wrintf("rsa_sign_hash_ex: %i\r\n", result);
        return -5;
    }
    *signatureLength = (uint32_t)written;
    return 0;
}

int ComKey_VerifySignature(const ComKey* key, const uint8_t* data, uint32_t length, const uint8_t* signature,
                           uint32_t signatureLength)
{
    // To check a signature with the key pair that made it, export part 1 and import that into
    // another ComKey.
    if (key == NULL || key->type != COMKEY_TYPE_PUBLIC || key->rsa == NULL)
        return -1;
    unsigned char digest[32];
    int hashed = ComKey_Hash(data, length, digest);
    if (hashed != 0)
        return hashed;
    if (signature == NULL || signatureLength == 0) {
        wrintf("rsa_verify_hash_ex: %i\r\n", CRYPT_INVALID_ARG);
        return -5;
    }
    unsigned long inLength = signatureLength;
    unsigned long modulusBytes = ltc_mp.unsigned_size(key->rsa->N);
    // The library would answer a wrong length with CRYPT_INVALID_PACKET too. Sorting it out here,
    // for example 128 bytes against a 2048-bit key's 256, lets that code mean a mismatch further
    // down.
    if (inLength != modulusBytes) {
        wrintf("rsa_verify_hash_ex: %i\r\n", CRYPT_INVALID_PACKET);
        return -5;
    }
    int valid = 0;
    int result = rsa_verify_hash_ex(signature, inLength, digest, (unsigned long)sizeof(digest), LTC_PKCS_1_V1_5_NA1,
                                    ComKey_SHA256Index(), 0, &valid, key->rsa);
    // With the length right, the library reports a signature whose padding
    // does not decode as an invalid packet: that is a signature that does
    // not match, not a verification that did not run.
    if (result == CRYPT_INVALID_PACKET)
        return -6;
    if (result != CRYPT_OK) {
        wrintf("rsa_verify_hash_ex: %i\r\n", result);
        return -5;
    }
    // The padding decoded, but valid stays 0 when the digest inside differs from the one computed
    // here.
    return valid == 1 ? 0 : -6;
}

void ComKey_Swap(ComKey* a, ComKey* b)
{
    if (a == NULL || b == NULL)
        return;
    // Only the type and the record pointer change places, so no key material is copied. The
    // allocated flag describes the object's own memory and must stay with it.
    int32_t type = a->type;
    Rsa_key* rsa = a->rsa;
    a->type = b->type;
    a->rsa = b->rsa;
    b->type = type;
    b->rsa = rsa;
}

void ComKey_Dispose(ComKey* key)
{
    if (key == NULL)
        return;
    ComKey_Clear(key);
    // An object not made by ComKey_InitializePtr is just emptied, so it can take a new key or be
    // disposed again.
    if (key->allocated) {
        key->allocated = 0;
        WAllocator_Free(key);
    }
}

void ComKey_DisposePtr(ComKey** key)
{
    if (key == NULL || *key == NULL)
        return;
    // The caller's pointer is cleared before the object goes, so a second call through it does
    // nothing.
    ComKey* k = *key;
    *key = NULL;
    ComKey_Dispose(k);
}
