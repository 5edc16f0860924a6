/*
 * Encrypts and decrypts byte streams with AES-CBC and PKCS#7 padding through LibTomCrypt, and
 * derives keys from passphrases. A context comes from Initialize, takes any number of byte calls
 * in one direction, then one finish call, and is released by Dispose. Both directions share one
 * routine that joins bytes waiting in the context with new input and passes whole blocks to the
 * cipher; they differ in how much they leave waiting. The quick forms run that sequence over a
 * single buffer.
 */
#include "Libs/Encryption/KVD_AES.h"

#include "Libs/Encryption/KVD_TomCrypt.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstring>

struct KVD_AESEncrypt {
    int cipher;                       // the registered AES index
    symmetric_CBC cbc;                // key schedule and chaining block
    uint8_t block[KVD_AES_BLOCK];     // input gathered towards one block
    // Below 16 between encrypt calls, because a full block is encrypted at once. Decryption may
    // leave it at 16, since a full block that might be the last one carries the padding.
    uint32_t fill;                    // bytes in block
};

void KVD_AESKey_Wipe(KVD_AESKey* key)
{
    // zeromem writes through a volatile pointer, so the wipe is not dropped as a dead store the
    // way a plain memset before release can be.
    if (key != NULL)
        zeromem(key, sizeof(*key));
}

// The AES index, registered on first use; -1 when it does not register.
static int KVD_AES_CipherIndex(void)
{
    // find_cipher gives -1 for a name that is not in LibTomCrypt's table yet; once registered,
    // later calls reuse the same slot.
    int index = find_cipher("aes");
    if (index < 0)
        index = register_cipher(&aes_desc);
    return index;
}

int KVD_AESEncrypt_Initialize(KVD_AESEncrypt** out, const KVD_AESKey* key)
{
    if (out == NULL)
        return 1;
    *out = NULL;
    // This stops reads past the 32-byte array. A smaller but unsupported length such as 17 passes
    // here and is turned down by cbc_start, which gives 3.
    if (key == NULL || key->keyLength > sizeof(key->key))
        return 1;
    int cipher = KVD_AES_CipherIndex();
    if (cipher < 0)
        return 2;
    KVD_AESEncrypt* ctx = static_cast<KVD_AESEncrypt*>(WAllocator_Calloc(sizeof(KVD_AESEncrypt)));
    if (ctx == NULL)
        return 1;
    ctx->cipher = cipher;
    // The 0 asks for the cipher's default number of rounds for this key length.
    int result = cbc_start(cipher, key->iv, key->key, (int)key->keyLength, 0, &ctx->cbc);
    if (result != CRYPT_OK) {
        // The key schedule may be partly filled in by now, so the memory is wiped before it goes
        // back to the allocator.
        zeromem(ctx, sizeof(*ctx));
        WAllocator_Free(ctx);
        return 3;
    }
    *out = ctx;
    return 0;
}

// Runs the first produce bytes (whole blocks) of the gathered and the new
// input through the cipher step into out: first the block already started,
// completed from data, then whole blocks straight from data; what is left
// of data is gathered for the next call. 0, or 1 when the step fails.
using KVD_AESEncrypt_Step = int (*)(const unsigned char* in, unsigned char* out, unsigned long length,
                                    symmetric_CBC* cbc); // cbc_encrypt or cbc_decrypt
// Relies on its callers: produce is a multiple of 16 within out's capacity, and at most 16 bytes
// remain after it, so the tail fits block. While bytes are waiting, out is written ahead of the
// reads from data, so the two must not overlap then. *outLength is set on success alone.
static int KVD_AESEncrypt_Stream(KVD_AESEncrypt* ctx, const uint8_t* data, uint32_t length, uint8_t* out,
                                 uint32_t produce, KVD_AESEncrypt_Step step, uint32_t* outLength)
{
    uint32_t written = 0;
    if (produce > 0 && ctx->fill > 0) {
        // Cannot exceed length, as produce > 0 means waiting and new bytes fill at least one
        // block. In decryption fill can be 16; take is then 0 and the held block goes through as
        // it is.
        uint32_t take = KVD_AES_BLOCK - ctx->fill;
        memcpy(ctx->block + ctx->fill, data, take);
        data += take;
        length -= take;
        ctx->fill = 0;
        if (step(ctx->block, out, KVD_AES_BLOCK, &ctx->cbc) != CRYPT_OK)
            return 1;
        written += KVD_AES_BLOCK;
    }
    uint32_t whole = produce - written;
    if (whole > 0) {
        if (step(data, out + written, whole, &ctx->cbc) != CRYPT_OK)
            return 1;
        written += whole;
        data += whole;
        length -= whole;
    }
    // Encrypting with 5 bytes waiting and 30 new: produce is 32, 11 bytes complete the first
    // block, 16 go straight through and 3 are stored here. When produce is 0, the new bytes are
    // appended behind those already waiting.
    if (length > 0) {
        memcpy(ctx->block + ctx->fill, data, length);
        ctx->fill += length;
    }
    *outLength = written;
    return 0;
}

int KVD_AESEncrypt_EncryptBytes(KVD_AESEncrypt* ctx, const uint8_t* data, uint32_t length, uint8_t* out,
                                uint32_t* outLength)
{
    if (ctx == NULL || outLength == NULL || (data == NULL && length > 0))
        return 1;
    // Summed in 64 bits, because fill plus a length near 4 GiB would wrap in 32. The capacity test
    // below bounds produce by a 32-bit value, so the later cast loses nothing.
    uint64_t total = (uint64_t)ctx->fill + length;
    uint64_t produce = total - total % KVD_AES_BLOCK;
    // Checked before any byte is taken, so after a 3 the caller can repeat the call with the same
    // data and more room.
    if (produce > *outLength || (produce > 0 && out == NULL))
        return 3;
    return KVD_AESEncrypt_Stream(ctx, data, length, out, (uint32_t)produce, cbc_encrypt, outLength);
}

int KVD_AESEncrypt_FinishEncryption(KVD_AESEncrypt* ctx, uint8_t* out, uint32_t* outLength)
{
    if (ctx == NULL || outLength == NULL)
        return 2;
    if (out == NULL || *outLength < KVD_AES_BLOCK)
        return 3;
    // Met when the context was fed through DecryptBytes and holds a full block, which leaves no
    // room for padding.
    if (ctx->fill >= KVD_AES_BLOCK)
        return 1;
    // Ranges from 1 to 16 and is both the count and the value of the added bytes: 13 waiting bytes
    // get three bytes of 3, and none waiting gives a whole block of 16s.
    uint8_t pad = (uint8_t)(KVD_AES_BLOCK - ctx->fill);
    memset(ctx->block + ctx->fill, pad, pad);
    int result = cbc_encrypt(ctx->block, out, KVD_AES_BLOCK, &ctx->cbc);
    zeromem(ctx->block, sizeof(ctx->block));
    ctx->fill = 0;
    if (result != CRYPT_OK)
        return 2;
    *outLength = KVD_AES_BLOCK;
    return 0;
}

int KVD_AESEncrypt_DecryptBytes(KVD_AESEncrypt* ctx, const uint8_t* data, uint32_t length, uint8_t* out,
                                uint32_t* outLength)
{
    if (ctx == NULL || outLength == NULL || (data == NULL && length > 0))
        return 1;
    // Also guards the arithmetic below: a total of 0 would give a keep of 16, and total - keep
    // would wrap round.
    if (length == 0 && ctx->fill == 0) {
        wrintf("aesEncryptState->m_I->bufIndex: %i\r\n", (int)ctx->fill);
        return 1;
    }
    // Everything but the last whole block (or the incomplete tail) is
    // decrypted now.
    uint64_t total = (uint64_t)ctx->fill + length;
    // Of 32 bytes, 16 are decrypted and 16 held. If 10 more arrive, the total is 26, so the held
    // block is decrypted and the 10 wait.
    uint64_t keep = total % KVD_AES_BLOCK != 0 ? total % KVD_AES_BLOCK : KVD_AES_BLOCK;
    uint64_t produce = total - keep;
    if (produce > *outLength || (produce > 0 && out == NULL))
        return 3;
    return KVD_AESEncrypt_Stream(ctx, data, length, out, (uint32_t)produce, cbc_decrypt, outLength);
}

int KVD_AESEncrypt_FinishDecryption(KVD_AESEncrypt* ctx, uint8_t* out, uint32_t* outLength)
{
    if (ctx == NULL || outLength == NULL)
        return 1;
    if (ctx->fill != KVD_AES_BLOCK) {
        wrintf("padding_depad: %i\r\n", CRYPT_INVALID_PACKET);
        return 2;
    }
    // Decrypted into a local first, so out receives nothing until the padding has been checked.
    uint8_t plain[KVD_AES_BLOCK];
    if (cbc_decrypt(ctx->block, plain, KVD_AES_BLOCK, &ctx->cbc) != CRYPT_OK) {
        zeromem(plain, sizeof(plain));
        return 1;
    }
    zeromem(ctx->block, sizeof(ctx->block));
    ctx->fill = 0;
    // PKCS#7: 1 to 16, and every pad byte carries the count.
    uint8_t pad = plain[KVD_AES_BLOCK - 1];
    int bad = pad == 0 || pad > KVD_AES_BLOCK;
    // The !bad test keeps the loop from starting on a pad above 16, for which the index would run
    // below 0.
    for (uint32_t i = 0; !bad && i < pad; i++)
        bad |= plain[KVD_AES_BLOCK - 1 - i] != pad;
    if (bad) {
        zeromem(plain, sizeof(plain));
        wrintf("padding_depad: %i\r\n", CRYPT_INVALID_PACKET);
        return 2;
    }
    uint32_t keep = KVD_AES_BLOCK - pad;
    // The held block is used up by now, so the room has to suffice on the first call. A block of
    // padding alone keeps 0 bytes and accepts a NULL out.
    if (keep > *outLength || (keep > 0 && out == NULL)) {
        zeromem(plain, sizeof(plain));
        return 3;
    }
    if (keep > 0)
        memcpy(out, plain, keep);
    zeromem(plain, sizeof(plain));
    *outLength = keep;
    return 0;
}

int KVD_AESEncrypt_Dispose(KVD_AESEncrypt** ctx)
{
    if (ctx == NULL || *ctx == NULL)
        return 1;
    KVD_AESEncrypt* c = *ctx;
    *ctx = NULL;
    // cbc_done finds the cipher through the index stored in the state, so it has to run before the
    // wipe.
    cbc_done(&c->cbc);
    zeromem(c, sizeof(*c));
    WAllocator_Free(c);
    return 0;
}

namespace {

// One whole-buffer pass (bytes, then the padding step) through a fresh
// context; encryption and decryption differ only in the two steps called.
struct QuickSteps {
    int (*bytes)(KVD_AESEncrypt*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    const char* bytesName;
    int (*finish)(KVD_AESEncrypt*, uint8_t*, uint32_t*);
    const char* finishName;
};

int KVD_AESEncryption_Quick(const QuickSteps& steps, const KVD_AESKey* key, const uint8_t* data, uint32_t length,
                            uint8_t* out, uint32_t* outLength)
{
    if (outLength == NULL)
        return -2;
    KVD_AESEncrypt* ctx = NULL;
    int result = KVD_AESEncrypt_Initialize(&ctx, key);
    if (result != 0) {
        wrintf("KVD_AESEncrypt_Initialize: %i\r\n", result);
        return -1;
    }
    // The capacity is shared by the two steps. Encrypting 20 bytes into 32: first becomes 16, last
    // goes in as 16 and comes back as 16, total 32. Decrypting those 32: first is 16, last comes
    // back as 4, total 20.
    uint32_t capacity = *outLength;
    uint32_t first = capacity;
    result = steps.bytes(ctx, data, length, out, &first);
    if (result != 0) {
        wrintf("%s: %i\r\n", steps.bytesName, result);
        KVD_AESEncrypt_Dispose(&ctx);
        return -2;
    }
    uint32_t last = capacity - first;
    // out may be NULL here when first is 0, so the offset is added to a real pointer only.
    result = steps.finish(ctx, out != NULL ? out + first : NULL, &last);
    if (result != 0) {
        wrintf("%s: %i\r\n", steps.finishName, result);
        KVD_AESEncrypt_Dispose(&ctx);
        return -3;
    }
    if (KVD_AESEncrypt_Dispose(&ctx) != 0)
        return -4;
    *outLength = first + last;
    return 0;
}

} // namespace

int KVD_AESEncryption_QuickEncrypt(const KVD_AESKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                                   uint32_t* outLength)
{
    static constexpr QuickSteps steps = {KVD_AESEncrypt_EncryptBytes, "KVD_AESEncrypt_EncryptBytes",
                                         KVD_AESEncrypt_FinishEncryption, "KVD_AESEncrypt_FinishEncryption"};
    return KVD_AESEncryption_Quick(steps, key, data, length, out, outLength);
}

int KVD_AESEncryption_QuickDecrypt(const KVD_AESKey* key, const uint8_t* data, uint32_t length, uint8_t* out,
                                   uint32_t* outLength)
{
    static constexpr QuickSteps steps = {KVD_AESEncrypt_DecryptBytes, "KVD_AESEncrypt_DecryptBytes",
                                         KVD_AESEncrypt_FinishDecryption, "KVD_AESEncrypt_FinishDecryption"};
    return KVD_AESEncryption_Quick(steps, key, data, length, out, outLength);
}

int KVD_AESKeyGenerateFromPassphrase(const char* passphrase, size_t passphraseLength, const uint8_t* salt,
                                     size_t saltLength, int iterations, KVD_AESKey* out)
{
    if (out == NULL)
        return 1;
    int md5 = find_hash("md5");
    if (md5 < 0)
        md5 = register_hash(&md5_desc);
    if (md5 < 0) {
        wrintf("Could not register MD5 hash!\r\n");
        return 1;
    }
    // LibTomCrypt checks its pointers by aborting: refuse them here.
    if (passphrase == NULL || salt == NULL || iterations <= 0) {
        wrintf("Could not derive key/iv from passphrase!\r\n");
        return 1;
    }
    unsigned long passLength = passphraseLength;
    unsigned long saltLen = saltLength;
    // Capacity on entry, length on return. HMAC-MD5 yields 16 bytes, so filling 32 takes two
    // PBKDF2 blocks.
    unsigned long keyLength = sizeof(out->key);
    int result = pkcs_5_alg2(reinterpret_cast<const unsigned char*>(passphrase), passLength, salt, saltLen, iterations,
                             md5, out->key, &keyLength);
    if (result != CRYPT_OK) {
        zeromem(out->key, sizeof(out->key));
        wrintf("Could not derive key/iv from passphrase!\r\n");
        return 1;
    }
    // The IV is still the caller's to fill before the key goes to Initialize.
    out->keyLength = (uint32_t)keyLength;
    return 0;
}
