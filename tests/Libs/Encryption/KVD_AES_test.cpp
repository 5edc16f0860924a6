/*
 * Checks the AES-CBC wrapper and its passphrase key derivation against fixed known answers, by
 * round trips, and at the edges of buffer sizes, key lengths and padding. Most tests take a fixed
 * key and IV from NistKey, make repeatable input with Pattern and produce ciphertext with Encrypt,
 * which the decryption calls then take apart. Length arguments work both ways: capacity goes in
 * and the number of bytes written comes out, so they are set again before a reuse. A streaming
 * context runs from Initialize through the byte calls and one Finish to Dispose.
 */
#include "Libs/Encryption/KVD_AES.h"

#include "support/CaptureStdout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt), first block.
const uint8_t kNistKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                              0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                              0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kNistPlain[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
const uint8_t kNistCipher[16] = {0xf5, 0x8c, 0x4c, 0x04, 0xd6, 0xe5, 0xf1, 0xba,
                                 0x77, 0x9e, 0xab, 0xfb, 0x5f, 0x7b, 0xfb, 0xd6};

// The IV counts from 0x00 to 0x0f, as in the NIST vector, so the first cipher block can be
// compared with the published one. The key is returned by value, so a test may change its length
// without affecting another.
KVD_AESKey NistKey()
{
    KVD_AESKey key;
    memcpy(key.key, kNistKey, 32);
    key.keyLength = 32;
    for (int i = 0; i < 16; i++)
        key.iv[i] = (uint8_t)i;
    return key;
}

// Byte i is i * 7 + 3 cut to eight bits: 3, 10, 17, and at i = 37 the sum 262 wraps to 6. As 7 is
// odd, the sequence repeats only after 256 bytes, so neighbouring blocks differ and a lost or
// swapped block shows.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 7 + 3);
    return v;
}

std::vector<uint8_t> Encrypt(const KVD_AESKey& key, const std::vector<uint8_t>& plain)
{
    // Padding adds 1 to 16 bytes, so 16 spare bytes are enough for any input: 20 bytes get a
    // capacity of 36 and use 32.
    std::vector<uint8_t> out(plain.size() + 16);
    uint32_t length = (uint32_t)out.size();
    // ASSERT_EQ needs a function returning void, so a failure here is only recorded and the caller
    // carries on.
    EXPECT_EQ(KVD_AESEncryption_QuickEncrypt(&key, plain.data(), (uint32_t)plain.size(), out.data(), &length), 0);
    out.resize(length);
    return out;
}

TEST(KVD_AES, KnownAnswerOfAes256Cbc)
{
    KVD_AESKey key = NistKey();
    std::vector<uint8_t> cipher = Encrypt(key, std::vector<uint8_t>(kNistPlain, kNistPlain + 16));
    // A whole block of input gains a full block of padding, which the NIST vector does not have.
    // So 32 bytes come out, and only the first 16 are compared.
    ASSERT_EQ(cipher.size(), 32u);
    EXPECT_EQ(memcmp(cipher.data(), kNistCipher, 16), 0);
}

TEST(KVD_AES, OutputSizesAndRoundTrips)
{
    KVD_AESKey key = NistKey();
    // The output is the input rounded down to whole blocks plus one more block: 15 gives 16, 16
    // gives 32, and 1000 gives 992 + 16 = 1008.
    struct Case {
        uint32_t in;
        uint32_t out;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1000, 1008}};
    for (const Case& c : cases) {
        std::vector<uint8_t> plain = Pattern(c.in);
        std::vector<uint8_t> cipher = Encrypt(key, plain);
        EXPECT_EQ(cipher.size(), c.out) << c.in;
        EXPECT_EQ(KVD_AES_EncryptedSize(c.in), c.out);
        // The plain text is at least one byte shorter than the ciphertext, so a buffer of the
        // ciphertext's size has room for it.
        std::vector<uint8_t> back(cipher.size());
        uint32_t length = (uint32_t)back.size();
        ASSERT_EQ(KVD_AESEncryption_QuickDecrypt(&key, cipher.data(), (uint32_t)cipher.size(), back.data(), &length), 0)
            << c.in;
        back.resize(length);
        EXPECT_EQ(back, plain) << c.in;
    }
}

// Streaming in uneven pieces gives the bytes of the one-call form.
TEST(KVD_AES, StreamingInPiecesMatchesOneCall)
{
    KVD_AESKey key = NistKey();
    std::vector<uint8_t> plain = Pattern(1000);
    std::vector<uint8_t> whole = Encrypt(key, plain);
    // The pieces add up to 187 bytes, which is 11 more than a multiple of 16, so each round
    // through the list starts at another offset within a block.
    const uint32_t pieces[] = {0, 1, 15, 16, 17, 5, 100, 33};
    // Pass 0 encrypts the plain text and pass 1 decrypts the one-call result, each with a fresh
    // context because CBC carries state from block to block.
    for (int pass = 0; pass < 2; pass++) {
        KVD_AESEncrypt* ctx = NULL;
        ASSERT_EQ(KVD_AESEncrypt_Initialize(&ctx, &key), 0);
        const std::vector<uint8_t>& in = pass == 0 ? plain : whole;
        std::vector<uint8_t> out(in.size() + 16);
        uint32_t used = 0, at = 0;
        // The loop ends on the input consumed, not on i. A zero piece makes no progress, but i
        // still moves on to the next size.
        for (size_t i = 0; at < in.size(); i++) {
            // The final piece is cut to what is left: when encrypting, five rounds take 935 of
            // 1000 bytes, and the sixth reaches 100 with only 11 remaining.
            uint32_t n = std::min<uint32_t>(pieces[i % 8], (uint32_t)in.size() - at);
            uint32_t length = (uint32_t)out.size() - used;
            int r = pass == 0 ? KVD_AESEncrypt_EncryptBytes(ctx, in.data() + at, n, out.data() + used, &length)
                              : KVD_AESEncrypt_DecryptBytes(ctx, in.data() + at, n, out.data() + used, &length);
            // Only the very first decrypt call meets this case. Later zero pieces fall at 187, 374
            // and so on, in the middle of a block, and must return 0.
            if (pass == 1 && n == 0 && at == 0) {
                EXPECT_EQ(r, 1); // nothing given, nothing held
                continue;
            }
            ASSERT_EQ(r, 0) << pass << " at " << at;
            // Input and output positions advance separately, since a call may hold bytes back: a
            // single first byte cannot yield a cipher block yet.
            at += n;
            used += length;
        }
        uint32_t length = (uint32_t)out.size() - used;
        int r = pass == 0 ? KVD_AESEncrypt_FinishEncryption(ctx, out.data() + used, &length)
                          : KVD_AESEncrypt_FinishDecryption(ctx, out.data() + used, &length);
        ASSERT_EQ(r, 0);
        out.resize(used + length);
        EXPECT_EQ(out, pass == 0 ? whole : plain);
        // Dispose takes the pointer's address and clears it, so a second call finds null and
        // returns 1 instead of releasing the context twice.
        EXPECT_EQ(KVD_AESEncrypt_Dispose(&ctx), 0);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(KVD_AESEncrypt_Dispose(&ctx), 1);
    }
}

// A last block whose padding is not PKCS#7: made by encrypting a chosen
// plain block without the wrapper's padding (CBC of the chosen block alone
// is its encryption as the first block).
TEST(KVD_AES, BrokenPaddingGivesMinusThree)
{
    KVD_AESKey key = NistKey();
    // The last byte is the padding count and must be 1 to 16, with that many equal bytes at the
    // end. 0 and 17 are out of range; the other two have a valid count, 4 and 16, but one byte
    // that disagrees.
    struct Case {
        const char* name;
        uint8_t last[16];
    } cases[] = {
        {"pad 0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}},
        {"pad 17", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17}},
        {"pad bytes differ", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 4, 3, 4, 4}},
        {"pad 16 with one other", {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 15, 16}},
    };
    for (const Case& c : cases) {
        // Encrypt 16 chosen bytes and keep only the first block.
        std::vector<uint8_t> cipher = Encrypt(key, std::vector<uint8_t>(c.last, c.last + 16));
        // Dropping the second block removes the wrapper's own padding, so decryption takes the
        // chosen bytes as the last block.
        cipher.resize(16);
        uint8_t out[32];
        uint32_t length = sizeof(out);
        CaptureStdout capture;
        EXPECT_EQ(KVD_AESEncryption_QuickDecrypt(&key, cipher.data(), 16, out, &length), -3) << c.name;
        std::string log = capture.Stop();
        EXPECT_NE(log.find("padding_depad: "), std::string::npos) << c.name;
        // A failed call leaves the length at the capacity passed in, so it cannot be read as a
        // count of plain bytes.
        EXPECT_EQ(length, sizeof(out));
    }
    // Good ones for contrast: a full block of 16s and a single 1.
    uint8_t sixteen[16];
    // Sixteen 16s are a block made of nothing but padding, so decryption succeeds with a length of
    // 0.
    memset(sixteen, 16, 16);
    std::vector<uint8_t> cipher = Encrypt(key, std::vector<uint8_t>(sixteen, sixteen + 16));
    cipher.resize(16);
    uint8_t out[16];
    uint32_t length = sizeof(out);
    EXPECT_EQ(KVD_AESEncryption_QuickDecrypt(&key, cipher.data(), 16, out, &length), 0);
    EXPECT_EQ(length, 0u);
}

TEST(KVD_AES, InputThatIsNoWholeNumberOfBlocksOrEmptyFails)
{
    KVD_AESKey key = NistKey();
    // 20 bytes encrypt to 32, so passing 31 below leaves one whole block and 15 stray bytes.
    std::vector<uint8_t> cipher = Encrypt(key, Pattern(20));
    uint8_t out[64];
    uint32_t length = sizeof(out);
    EXPECT_EQ(KVD_AESEncryption_QuickDecrypt(&key, cipher.data(), 31, out, &length), -3);
    length = sizeof(out);
    EXPECT_EQ(KVD_AESEncryption_QuickDecrypt(&key, cipher.data(), 0, out, &length), -2);
}

TEST(KVD_AES, OutputCapacityIsCheckedBeforeWriting)
{
    KVD_AESKey key = NistKey();
    std::vector<uint8_t> plain = Pattern(40);
    uint8_t out[64];
    // The fill value makes a stray write visible: after the first refused call every byte must
    // still be 0xEE.
    memset(out, 0xEE, sizeof(out));
    // 40 bytes are two whole blocks and 8 more, so 32 bytes are needed before the last block and
    // 48 in total.
    uint32_t length = 31; // the two whole blocks do not fit
    EXPECT_EQ(KVD_AESEncryption_QuickEncrypt(&key, plain.data(), 40, out, &length), -2);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xEE);
    length = 47; // the blocks fit, the padded last one does not
    EXPECT_EQ(KVD_AESEncryption_QuickEncrypt(&key, plain.data(), 40, out, &length), -3);
    EXPECT_EQ(length, 47u);

    KVD_AESEncrypt* ctx = NULL;
    ASSERT_EQ(KVD_AESEncrypt_Initialize(&ctx, &key), 0);
    // Finishing without any input still has to write a full padding block of 16 bytes, one more
    // than the room given.
    length = 15;
    EXPECT_EQ(KVD_AESEncrypt_FinishEncryption(ctx, out, &length), 3);
    KVD_AESEncrypt_Dispose(&ctx);

    // Decrypting 40 plain bytes needs 40 bytes of room: the held-back block
    // is checked at its own step.
    std::vector<uint8_t> cipher = Encrypt(key, plain);
    length = 39;
    EXPECT_EQ(KVD_AESEncryption_QuickDecrypt(&key, cipher.data(), (uint32_t)cipher.size(), out, &length), -3);
    length = 31;
    EXPECT_EQ(KVD_AESEncryption_QuickDecrypt(&key, cipher.data(), (uint32_t)cipher.size(), out, &length), -2);
}

TEST(KVD_AES, KeyLengthsOtherThanAesOnesDoNotStart)
{
    KVD_AESKey key = NistKey();
    KVD_AESEncrypt* ctx = NULL;
    const uint32_t lengths[] = {16, 24, 32};
    for (uint32_t n : lengths) {
        key.keyLength = n;
        EXPECT_EQ(KVD_AESEncrypt_Initialize(&ctx, &key), 0) << n;
        KVD_AESEncrypt_Dispose(&ctx);
    }
    // No key at all, one byte below the shortest AES key and one byte above the longest.
    const uint32_t bad[] = {0, 15, 33};
    for (uint32_t n : bad) {
        key.keyLength = n;
        EXPECT_NE(KVD_AESEncrypt_Initialize(&ctx, &key), 0) << n;
        EXPECT_EQ(ctx, nullptr);
    }
    EXPECT_EQ(KVD_AESEncrypt_Initialize(&ctx, NULL), 1);
    EXPECT_EQ(KVD_AESEncrypt_Initialize(NULL, &key), 1);
}

// Known answers computed with an independent PBKDF2-HMAC-MD5.
TEST(KVD_AES, PassphraseDerivationKnownAnswers)
{
    // MD5 yields 16 bytes, so a 32-byte key takes two PBKDF2 blocks, and comparing all 32 bytes
    // covers the second as well.
    struct Case {
        const char* passphrase;
        std::vector<uint8_t> salt;
        int iterations;
        uint8_t key[32];
    } cases[] = {
        {"passphrase",
         std::vector<uint8_t>((const uint8_t*)"salt-of-the-key", (const uint8_t*)"salt-of-the-key" + 15),
         1024,
         {0x9a, 0x92, 0x99, 0x6c, 0x38, 0xe3, 0x87, 0x1b, 0xb9, 0x24, 0x01, 0x5b, 0x31, 0x6d, 0x54, 0x4f,
          0x39, 0xf6, 0x7e, 0xbe, 0xb9, 0xa5, 0x4e, 0x40, 0xac, 0x84, 0xb7, 0x3b, 0x9f, 0x2f, 0x2d, 0x55}},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         std::vector<uint8_t>(64, 0),
         1,
         {0xb5, 0x07, 0xfc, 0x26, 0x81, 0x42, 0x9b, 0xcc, 0xe8, 0xa6, 0x7a, 0x5d, 0xdc, 0x34, 0x1d, 0xc6,
          0x36, 0xd2, 0x20, 0x18, 0xf8, 0x2e, 0x6f, 0xda, 0x98, 0xcf, 0x8d, 0xbf, 0x96, 0x14, 0x9f, 0x96}},
    };
    for (const Case& c : cases) {
        KVD_AESKey key;
        // The fill shows which fields the derivation writes: key and keyLength change while the IV
        // stays 0x5A, so a caller has to supply the IV itself.
        memset(&key, 0x5A, sizeof(key));
        CaptureStdout capture;
        int result = KVD_AESKeyGenerateFromPassphrase(c.passphrase, strlen(c.passphrase), c.salt.data(),
                                                      c.salt.size(), c.iterations, &key);
        EXPECT_EQ(capture.Stop(), "");
        ASSERT_EQ(result, 0);
        EXPECT_EQ(key.keyLength, 32u);
        EXPECT_EQ(memcmp(key.key, c.key, 32), 0) << c.passphrase;
        for (uint8_t b : key.iv)
            EXPECT_EQ(b, 0x5A); // untouched
        KVD_AESKey_Wipe(&key);
        EXPECT_EQ(key.keyLength, 0u);
    }
    EXPECT_EQ(KVD_AESKeyGenerateFromPassphrase("x", 1, (const uint8_t*)"s", 1, 1, NULL), 1);
    // LibTomCrypt's HMAC takes no empty key: an empty passphrase derives nothing.
    KVD_AESKey empty;
    EXPECT_EQ(KVD_AESKeyGenerateFromPassphrase("", 0, (const uint8_t*)"s", 1, 1024, &empty), 1);
    KVD_AESKey key;
    // A null passphrase is refused with the same code as an empty one, even though its length is
    // zero.
    EXPECT_EQ(KVD_AESKeyGenerateFromPassphrase(NULL, 0, (const uint8_t*)"s", 1, 1, &key), 1);
}

} // namespace
