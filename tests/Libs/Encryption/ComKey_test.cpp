/*
 * Exercises the ComKey functions on generated key pairs of 1024 and 2048 bits: size tables,
 * generation, signing, encryption, export, import and disposal. The tests draw on a cache of
 * generated keys, which they only read, and build the public-only side by exporting part 1 of such
 * a key and importing it into a fresh one. Signatures and ciphertexts then travel between the two
 * halves, so each round trip also depends on export and import working. Exact result codes are
 * compared, so a changed error code fails here even where the call still refuses.
 */
#include "Libs/Encryption/ComKey.h"

#include "foundation/WAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Key generation is slow under the big-endian emulator: one key of each
// size per test binary.
const ComKey* SharedKey(int sizeIndex)
{
    // Static storage starts zeroed, so made is false for each size until its first use. The keys
    // stay alive until the process ends, because tests share them through const pointers; a test
    // must not dispose one.
    static ComKey keys[3];
    static bool made[3];
    if (!made[sizeIndex]) {
        EXPECT_EQ(ComKey_Initialize(&keys[sizeIndex]), 0);
        EXPECT_EQ(ComKey_Generate(&keys[sizeIndex], sizeIndex), 0);
        made[sizeIndex] = true;
    }
    return &keys[sizeIndex];
}

// Part 1 is the public half and part 2 the private key. The buffer starts at the largest export
// size and is cut to the written length, so two exports can be compared as whole vectors.
std::vector<uint8_t> Export(const ComKey* key, int part)
{
    std::vector<uint8_t> out(COMKEY_EXPORT_MAX);
    uint32_t length = 0;
    EXPECT_EQ(ComKey_ToBytes(key, part, out.data(), (uint32_t)out.size(), &length), 0);
    out.resize(length);
    return out;
}

// The public half of a key, as a peer gets it.
struct PublicKey {
    ComKey key;
    // The checks are EXPECT because gtest's ASSERT macros return from the function and can't be
    // used in a constructor. The destructor releases the key even when a later ASSERT leaves the
    // test early.
    explicit PublicKey(const ComKey* from)
    {
        EXPECT_EQ(ComKey_Initialize(&key), 0);
        std::vector<uint8_t> bytes = Export(from, 1);
        EXPECT_EQ(ComKey_FromBytes(&key, bytes.data(), (uint32_t)bytes.size()), 0);
    }
    ~PublicKey() { ComKey_Dispose(&key); }
};

TEST(ComKey, SizeTables)
{
    // The signature size is the key size in bytes, as in 1024 / 8 = 128. The loop bound comes from
    // the library, so a further size needs an entry in all three arrays.
    const uint16_t bits[] = {0, 1024, 2048};
    const uint16_t sig[] = {0, 128, 256};
    const char* names[] = {"None", "1024", "2048"};
    for (int i = 0; i < COMKEY_SIZE_COUNT; i++) {
        EXPECT_EQ(ComKey_Size_Value[i], bits[i]);
        EXPECT_EQ(ComKey_Sign_Size_Value[i], sig[i]);
        EXPECT_STREQ(ComKey_Size_Pri[i], names[i]);
    }
}

TEST(ComKey, GenerateRefusesSizeIndexesWithoutAKeySize)
{
    struct Case {
        int index;
        // Index 0 lies inside the tables but has 0 bits, which gives -2; an index outside them, on
        // either side, gives -1.
        int result;
    } cases[] = {{0, -2}, {3, -1}, {4, -1}, {-1, -1}};
    for (const Case& c : cases) {
        ComKey key;
        ASSERT_EQ(ComKey_Initialize(&key), 0);
        EXPECT_EQ(ComKey_Generate(&key, c.index), c.result) << c.index;
        EXPECT_EQ(key.type, COMKEY_TYPE_NONE);
        ComKey_Dispose(&key);
    }
}

TEST(ComKey, EmptyKeyRefusesEveryOperation)
{
    ComKey key;
    ASSERT_EQ(ComKey_Initialize(&key), 0);
    uint8_t out[300];
    uint32_t length = sizeof(out);
    const uint8_t data[4] = {1, 2, 3, 4};
    // Part 1 is a known part that the empty key can't supply, hence -2, while 3 names no part at
    // all and gives -1.
    EXPECT_EQ(ComKey_ToBytes(&key, 1, out, sizeof(out), &length), -2);
    EXPECT_EQ(ComKey_ToBytes(&key, 3, out, sizeof(out), &length), -1);
    EXPECT_EQ(ComKey_Encrypt(&key, data, 4, out, &length), -1);
    EXPECT_EQ(ComKey_Decrypt(&key, data, 4, out, &length), -1);
    EXPECT_EQ(ComKey_CreateSignature(&key, data, 4, out, &length), -1);
    EXPECT_EQ(ComKey_VerifySignature(&key, data, 4, out, 128), -1);
    EXPECT_EQ(ComKey_GetSize(&key), 0);
    // The length still holds 300, so none of the refused calls above wrote to it.
    EXPECT_EQ(length, sizeof(out));
    ComKey_Dispose(&key);
}

TEST(ComKey, SignaturesOfBothSizesVerifyWithTheReimportedPublicKey)
{
    const uint8_t data[] = "data the unit signs";
    for (int index = 1; index <= 2; index++) {
        const ComKey* key = SharedKey(index);
        EXPECT_EQ(ComKey_GetSize(key), index);
        EXPECT_TRUE(ComKey_IsPrivate(key));
        uint8_t signature[COMKEY_SIGNATURE_MAX];
        // The length goes in as the buffer's capacity and comes back as the bytes written, so it
        // is set anew before another call.
        uint32_t length = sizeof(signature);
        ASSERT_EQ(ComKey_CreateSignature(key, data, sizeof(data), signature, &length), 0);
        EXPECT_EQ(length, ComKey_Sign_Size_Value[index]);

        PublicKey pub(key);
        EXPECT_TRUE(ComKey_IsPublic(&pub.key));
        EXPECT_EQ(ComKey_GetSize(&pub.key), index);
        EXPECT_EQ(ComKey_VerifySignature(&pub.key, data, sizeof(data), signature, length), 0);

        // A private key never verifies, a public key never signs.
        EXPECT_EQ(ComKey_VerifySignature(key, data, sizeof(data), signature, length), -1);
        uint32_t again = sizeof(signature);
        EXPECT_EQ(ComKey_CreateSignature(&pub.key, data, sizeof(data), signature, &again), -1);

        // Any changed data byte, or signature byte, breaks it.
        for (size_t i = 0; i < sizeof(data); i += 5) {
            uint8_t changed[sizeof(data)];
            memcpy(changed, data, sizeof(data));
            changed[i] ^= 0x01;
            EXPECT_EQ(ComKey_VerifySignature(&pub.key, changed, sizeof(changed), signature, length), -6) << i;
        }
        // The signature stays changed from here on. The last check therefore gets -5 rather than
        // -6 only if the length is judged before the content.
        signature[length / 2] ^= 0x80;
        EXPECT_EQ(ComKey_VerifySignature(&pub.key, data, sizeof(data), signature, length), -6);
        // Of another length the verification does not run.
        EXPECT_EQ(ComKey_VerifySignature(&pub.key, data, sizeof(data), signature, length - 1), -5);
    }
}

TEST(ComKey, SignatureOfNoDataVerifies)
{
    const ComKey* key = SharedKey(1);
    uint8_t signature[COMKEY_SIGNATURE_MAX];
    uint32_t length = sizeof(signature);
    ASSERT_EQ(ComKey_CreateSignature(key, NULL, 0, signature, &length), 0);
    PublicKey pub(key);
    EXPECT_EQ(ComKey_VerifySignature(&pub.key, NULL, 0, signature, length), 0);
}

TEST(ComKey, SignatureDoesNotFitASmallBuffer)
{
    const uint8_t data[] = "x";
    // A 1024-bit key signs with 128 bytes, so 100 are too few; the refused call must leave the
    // length at 100.
    uint8_t signature[100];
    uint32_t length = sizeof(signature);
    EXPECT_EQ(ComKey_CreateSignature(SharedKey(1), data, 1, signature, &length), -5);
    EXPECT_EQ(length, sizeof(signature));
}

TEST(ComKey, EncryptWithPublicDecryptWithPrivate)
{
    // The 27 bytes not listed are zero, so the length check below also shows that trailing zeros
    // survive the round trip.
    const uint8_t secret[32] = {0xde, 0xad, 0xbe, 0xef, 7};
    for (int index = 1; index <= 2; index++) {
        const ComKey* key = SharedKey(index);
        PublicKey pub(key);
        uint8_t cipher[256];
        uint32_t cipherLength = sizeof(cipher);
        ASSERT_EQ(ComKey_Encrypt(&pub.key, secret, sizeof(secret), cipher, &cipherLength), 0);
        // The ciphertext is as long as the key, not the data: 32 bytes become 128 or 256.
        EXPECT_EQ(cipherLength, ComKey_Sign_Size_Value[index]);

        uint8_t plain[256];
        uint32_t plainLength = sizeof(plain);
        ASSERT_EQ(ComKey_Decrypt(key, cipher, cipherLength, plain, &plainLength), 0);
        ASSERT_EQ(plainLength, sizeof(secret));
        EXPECT_EQ(memcmp(plain, secret, sizeof(secret)), 0);

        // The public half can not decrypt.
        plainLength = sizeof(plain);
        EXPECT_EQ(ComKey_Decrypt(&pub.key, cipher, cipherLength, plain, &plainLength), -2);
        // A changed ciphertext fails its padding check (or the library refuses it).
        cipher[3] ^= 0x40;
        plainLength = sizeof(plain);
        int broken = ComKey_Decrypt(key, cipher, cipherLength, plain, &plainLength);
        EXPECT_TRUE(broken == -3 || broken == -2) << broken;
    }
}

TEST(ComKey, EncryptRefusesDataLongerThanThePadding)
{
    PublicKey pub(SharedKey(1));
    uint8_t data[128] = {};
    uint8_t out[128];
    uint32_t length = sizeof(out);
    // Padding takes at least 11 bytes of the 128-byte block: 118 data bytes are refused and 117
    // are the most that fit.
    EXPECT_EQ(ComKey_Encrypt(&pub.key, data, 128 - 10, out, &length), -2);
    length = sizeof(out);
    EXPECT_EQ(ComKey_Encrypt(&pub.key, data, 128 - 11, out, &length), 0);
}

TEST(ComKey, PrivateExportRoundTripsAndPublicExportNeedsNoPrivateKey)
{
    const ComKey* key = SharedKey(1);
    std::vector<uint8_t> priv = Export(key, 2);
    std::vector<uint8_t> pub = Export(key, 1);
    EXPECT_GT(priv.size(), pub.size());
    EXPECT_EQ(priv[0], 0x30); // a DER sequence
    EXPECT_EQ(pub[0], 0x30);

    ComKey copy;
    ASSERT_EQ(ComKey_Initialize(&copy), 0);
    ASSERT_EQ(ComKey_FromBytes(&copy, priv.data(), (uint32_t)priv.size()), 0);
    EXPECT_TRUE(ComKey_IsPrivate(&copy));
    EXPECT_EQ(Export(&copy, 2), priv);
    ComKey_Dispose(&copy);

    PublicKey half(key);
    uint8_t out[COMKEY_EXPORT_MAX];
    uint32_t length = 0;
    // A key holding only the public half gives -3 for part 2, the same code as the buffer that is
    // too small below.
    EXPECT_EQ(ComKey_ToBytes(&half.key, 2, out, sizeof(out), &length), -3);
    EXPECT_EQ(Export(&half.key, 1), pub);
    // Too small a buffer.
    EXPECT_EQ(ComKey_ToBytes(key, 2, out, 100, &length), -3);
}

TEST(ComKey, GarbageDoesNotImportAndLeavesTheKeyEmpty)
{
    ComKey key;
    ASSERT_EQ(ComKey_Initialize(&key), 0);
    std::vector<uint8_t> pub = Export(SharedKey(1), 1);
    // A valid key is loaded first, so the type check after the failed import proves that the old
    // key was dropped, not merely that none was set.
    ASSERT_EQ(ComKey_FromBytes(&key, pub.data(), (uint32_t)pub.size()), 0);
    const uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(ComKey_FromBytes(&key, garbage, sizeof(garbage)), -1);
    EXPECT_EQ(key.type, COMKEY_TYPE_NONE);
    EXPECT_EQ(ComKey_FromBytes(&key, NULL, 0), -1);
    // One missing final byte is enough for the import to refuse the key.
    std::vector<uint8_t> cut(pub.begin(), pub.end() - 1);
    EXPECT_EQ(ComKey_FromBytes(&key, cut.data(), (uint32_t)cut.size()), -1);
    ComKey_Dispose(&key);
}

TEST(ComKey, AllocatedKeyIsFreedByDisposePtr)
{
    ComKey* key = NULL;
    ASSERT_EQ(ComKey_InitializePtr(&key), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->allocated, 1);
    // The key is filled before disposal so that DisposePtr has imported contents to release as
    // well as the allocated struct.
    std::vector<uint8_t> pub = Export(SharedKey(1), 1);
    ASSERT_EQ(ComKey_FromBytes(key, pub.data(), (uint32_t)pub.size()), 0);
    ComKey_DisposePtr(&key);
    EXPECT_EQ(key, nullptr);
    // The pointer is already null here, and a second disposal must accept that.
    ComKey_DisposePtr(&key);
    EXPECT_EQ(ComKey_InitializePtr(NULL), -1);
}

} // namespace
