// ctest-labels: native
// The unit's RSA, AES and key derivation against Debian's openssl tool, both
// ways: what the unit makes, openssl accepts, and the other way round. Keys
// cross as PKCS#1 DER, signatures are PKCS#1 v1.5 over the bare SHA-256
// digest (openssl pkeyutl without a digest option: no DigestInfo).
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/KVD_AES.h"

#include "support/TempFolder.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a shell command in the working folder: its exit code, and its
// standard output in *out.
int Shell(const std::string& command, std::string* out = nullptr)
{
    // Error output goes to a file of its own, so *out holds only what the command wrote to
    // standard output.
    FILE* pipe = popen((command + " 2>openssl.err").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // The pipe is read to its end before pclose, as a child with more to write could otherwise be
    // stopped by the closed pipe. Appending by count keeps zero bytes.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        text.append(buf, n);
    int status = pclose(pipe);
    if (out != nullptr)
        *out = text;
    // pclose returns a wait status, not an exit code. A command ended by a signal has no exit code
    // and gives -1, like a pipe that could not be opened.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The string is only a carrier for bytes: building it from iterators keeps embedded zeros, which a
// C string would cut off.
void Put(const std::string& path, const Bytes& bytes)
{
    textfile::Write(path, std::string(bytes.begin(), bytes.end()));
}

Bytes Get(const std::string& path)
{
    std::string s = textfile::Read(path);
    return Bytes(s.begin(), s.end());
}

// Two lower-case digits per byte with leading zeros, so 0x0a gives "0a". The openssl options take
// this form, and the key derivation test compares against it.
std::string Hex(const uint8_t* bytes, size_t n)
{
    std::string s;
    // Two digits and the terminator that snprintf writes.
    char pair[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        s += pair;
    }
    return s;
}

// Part 1 is the public key and part 2 the private one, both as PKCS#1 DER. Unlike the signing and
// encryption calls, ComKey_ToBytes takes the capacity and the resulting length as separate
// arguments, so length can start at 0.
Bytes Export(const ComKey* key, int part)
{
    Bytes out(COMKEY_EXPORT_MAX);
    uint32_t length = 0;
    EXPECT_EQ(ComKey_ToBytes(key, part, out.data(), (uint32_t)out.size(), &length), 0);
    out.resize(length);
    return out;
}

// Each test gets its own temporary folder for the files it exchanges with openssl, while the
// generated key is shared between tests.
class OpenSSLInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a missing tool gives one
        // clear message instead of a string of failed commands.
        ASSERT_TRUE(folder.ok());
        ASSERT_EQ(Shell("openssl version"), 0) << "openssl is missing (scripts/deps.sh installs it)";
    }
    // The unit's 1024-bit key, made once for the binary.
    static const ComKey* UnitKey()
    {
        static ComKey key;
        static bool made = false;
        if (!made) {
            EXPECT_EQ(ComKey_Initialize(&key), 0);
            // The size argument 1 stands for 1024 bits, which is why signatures and ciphertexts of
            // this key are 128 bytes long.
            EXPECT_EQ(ComKey_Generate(&key, 1), 0);
            made = true;
        }
        return &key;
    }
    TempFolder folder;
};

TEST_F(OpenSSLInterop, SignatureMadeHereVerifiesWithOpenSSL)
{
    const ComKey* key = UnitKey();
    Put("pub.der", Export(key, 1));
    // The unit exports the bare PKCS#1 public key. This rewrites it as the general public key PEM
    // that pkeyutl reads with -pubin.
    ASSERT_EQ(Shell("openssl rsa -RSAPublicKey_in -inform DER -in pub.der -pubout -out pub.pem"), 0);
    // The zero byte and 0xff make sure the data is handled by length and not as text.
    Bytes data = {'h', 'e', 'l', 'l', 'o', 0, 0xff};
    Put("data", data);
    // ComKey_CreateSignature gets the data and hashes it itself, whereas pkeyutl has to be given
    // the finished digest.
    ASSERT_EQ(Shell("openssl dgst -sha256 -binary -out digest data"), 0);

    uint8_t signature[COMKEY_SIGNATURE_MAX];
    uint32_t length = sizeof(signature);
    ASSERT_EQ(ComKey_CreateSignature(key, data.data(), (uint32_t)data.size(), signature, &length), 0);
    Put("sig", Bytes(signature, signature + length));
    EXPECT_EQ(Shell("openssl pkeyutl -verify -pubin -inkey pub.pem -in digest -sigfile sig"), 0);

    // One flipped bit must turn acceptance into refusal; without this, a command that accepts
    // anything would pass too.
    signature[10] ^= 1;
    Put("sig", Bytes(signature, signature + length));
    EXPECT_NE(Shell("openssl pkeyutl -verify -pubin -inkey pub.pem -in digest -sigfile sig"), 0);
}

TEST_F(OpenSSLInterop, SignatureMadeByOpenSSLVerifiesHere)
{
    ASSERT_EQ(Shell("openssl genrsa -traditional -out key.pem 1024"), 0);
    // The unit imports PKCS#1, so the public key is written with -RSAPublicKey_out rather than in
    // openssl's default form.
    ASSERT_EQ(Shell("openssl rsa -in key.pem -RSAPublicKey_out -outform DER -out pub.der"), 0);
    Bytes data(300, 0x41);
    Put("data", data);
    ASSERT_EQ(Shell("openssl dgst -sha256 -binary -out digest data"), 0);
    ASSERT_EQ(Shell("openssl pkeyutl -sign -inkey key.pem -in digest -out sig"), 0);
    Bytes signature = Get("sig");
    // An RSA signature is as long as the modulus: 1024 bits are 128 bytes.
    ASSERT_EQ(signature.size(), 128u);

    ComKey pub;
    ASSERT_EQ(ComKey_Initialize(&pub), 0);
    Bytes der = Get("pub.der");
    ASSERT_EQ(ComKey_FromBytes(&pub, der.data(), (uint32_t)der.size()), 0);
    EXPECT_TRUE(ComKey_IsPublic(&pub));
    EXPECT_EQ(ComKey_GetSize(&pub), 1);
    EXPECT_EQ(ComKey_VerifySignature(&pub, data.data(), (uint32_t)data.size(), signature.data(), 128), 0);
    // The signature stays intact and only the data changes, so -6 here means a signature that does
    // not match.
    data[0] ^= 1;
    EXPECT_EQ(ComKey_VerifySignature(&pub, data.data(), (uint32_t)data.size(), signature.data(), 128), -6);
    // Exported again, the key is the bytes openssl wrote.
    EXPECT_EQ(Export(&pub, 1), der);
    ComKey_Dispose(&pub);
}

TEST_F(OpenSSLInterop, PrivateKeysCrossAsPkcs1Der)
{
    // openssl's key imports here and signs what openssl verifies.
    ASSERT_EQ(Shell("openssl genrsa -traditional -out key.pem 2048"), 0);
    // Without -traditional, newer openssl releases may write PKCS#8, which wraps the key in
    // another structure.
    ASSERT_EQ(Shell("openssl rsa -in key.pem -traditional -outform DER -out key.der"), 0);
    ASSERT_EQ(Shell("openssl rsa -in key.pem -pubout -out pub.pem"), 0);
    ComKey key;
    ASSERT_EQ(ComKey_Initialize(&key), 0);
    Bytes der = Get("key.der");
    ASSERT_EQ(ComKey_FromBytes(&key, der.data(), (uint32_t)der.size()), 0);
    EXPECT_TRUE(ComKey_IsPrivate(&key));
    EXPECT_EQ(ComKey_GetSize(&key), 2);
    // DER has a single encoding for the same numbers, so an import followed by an export must
    // reproduce the file byte for byte.
    EXPECT_EQ(Export(&key, 2), der);
    Bytes data = {1, 2, 3};
    Put("data", data);
    ASSERT_EQ(Shell("openssl dgst -sha256 -binary -out digest data"), 0);
    uint8_t signature[COMKEY_SIGNATURE_MAX];
    uint32_t length = sizeof(signature);
    ASSERT_EQ(ComKey_CreateSignature(&key, data.data(), 3, signature, &length), 0);
    EXPECT_EQ(length, 256u);
    Put("sig", Bytes(signature, signature + length));
    EXPECT_EQ(Shell("openssl pkeyutl -verify -pubin -inkey pub.pem -in digest -sigfile sig"), 0);
    ComKey_Dispose(&key);

    // The unit's private export reads in openssl as the same key.
    Put("unit.der", Export(UnitKey(), 2));
    // With -check openssl also tests that the primes and exponents belong together, which merely
    // parsing the file would not show.
    ASSERT_EQ(Shell("openssl rsa -inform DER -in unit.der -check -noout"), 0);
    std::string text;
    ASSERT_EQ(Shell("openssl rsa -inform DER -in unit.der -RSAPublicKey_out -outform DER -out unit-pub.der"), 0);
    // The public half that openssl takes from the private export has to equal the unit's own
    // public export.
    EXPECT_EQ(Get("unit-pub.der"), Export(UnitKey(), 1));
}

TEST_F(OpenSSLInterop, RsaEncryptionBothWays)
{
    const ComKey* key = UnitKey();
    Put("unit.der", Export(key, 2));
    ASSERT_EQ(Shell("openssl rsa -inform DER -in unit.der -out unit.pem"), 0);
    ASSERT_EQ(Shell("openssl rsa -inform DER -in unit.der -pubout -out pub.pem"), 0);
    // The leading zero matters: PKCS#1 v1.5 ends its padding with a zero byte, and the secret's
    // own first zero must not be removed along with it.
    Bytes secret = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    Put("secret", secret);

    // openssl encrypts (PKCS#1 v1.5 is its default), the unit decrypts.
    ASSERT_EQ(Shell("openssl pkeyutl -encrypt -pubin -inkey pub.pem -in secret -out ct"), 0);
    Bytes ct = Get("ct");
    ASSERT_EQ(ct.size(), 128u);
    uint8_t plain[128];
    uint32_t plainLength = sizeof(plain);
    ASSERT_EQ(ComKey_Decrypt(key, ct.data(), 128, plain, &plainLength), 0);
    EXPECT_EQ(Bytes(plain, plain + plainLength), secret);

    // The unit encrypts with the public half, openssl decrypts.
    ComKey pub;
    ASSERT_EQ(ComKey_Initialize(&pub), 0);
    Bytes pubDer = Export(key, 1);
    ASSERT_EQ(ComKey_FromBytes(&pub, pubDer.data(), (uint32_t)pubDer.size()), 0);
    uint8_t out[128];
    uint32_t outLength = sizeof(out);
    ASSERT_EQ(ComKey_Encrypt(&pub, secret.data(), (uint32_t)secret.size(), out, &outLength), 0);
    // PKCS#1 v1.5 encryption pads with random bytes, so the two ciphertexts cannot be compared;
    // only decrypting shows that this one is right.
    Put("ct2", Bytes(out, out + outLength));
    ASSERT_EQ(Shell("openssl pkeyutl -decrypt -inkey unit.pem -in ct2 -out back"), 0);
    EXPECT_EQ(Get("back"), secret);
    ComKey_Dispose(&pub);
}

TEST_F(OpenSSLInterop, Aes256CbcMatchesOpenSSLEnc)
{
    KVD_AESKey key;
    // The key runs from 0xA0 to 0xBF and the IV is 0x01, 0x11, up to 0xF1, so a swapped or
    // misplaced byte changes the result.
    for (int i = 0; i < 32; i++)
        key.key[i] = (uint8_t)(0xA0 + i);
    key.keyLength = 32;
    for (int i = 0; i < 16; i++)
        key.iv[i] = (uint8_t)(0x10 * i + 1);
    std::string options = "-K " + Hex(key.key, 32) + " -iv " + Hex(key.iv, 16);
    // The sizes lie on both sides of a block boundary, plus empty input and a longer run of
    // blocks.
    const size_t sizes[] = {0, 1, 15, 16, 17, 1000};
    for (size_t n : sizes) {
        Bytes plain(n);
        for (size_t i = 0; i < n; i++)
            plain[i] = (uint8_t)(i * 13 + n);
        Put("plain", plain);
        ASSERT_EQ(Shell("openssl enc -aes-256-cbc " + options + " -in plain -out ct"), 0) << n;
        Bytes theirs = Get("ct");

        Bytes ours(n + 16);
        uint32_t length = (uint32_t)ours.size();
        ASSERT_EQ(KVD_AESEncryption_QuickEncrypt(&key, plain.data(), (uint32_t)n, ours.data(), &length), 0) << n;
        ours.resize(length);
        // With key, IV and padding fixed, CBC gives one possible result, so the ciphertexts must
        // be equal and not merely decrypt alike.
        EXPECT_EQ(ours, theirs) << n;

        Bytes back(theirs.size());
        length = (uint32_t)back.size();
        ASSERT_EQ(KVD_AESEncryption_QuickDecrypt(&key, theirs.data(), (uint32_t)theirs.size(), back.data(), &length),
                  0)
            << n;
        back.resize(length);
        EXPECT_EQ(back, plain) << n;
        Put("ours", ours);
        ASSERT_EQ(Shell("openssl enc -d -aes-256-cbc " + options + " -in ours -out back"), 0) << n;
        EXPECT_EQ(Get("back"), plain) << n;
    }

    // Without openssl's padding the last block ends in a byte that is no
    // PKCS#7 count, or in counts that disagree.
    const Bytes badTails[] = {Bytes(16, 0x00), Bytes(16, 0x11), Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 8, 3}};
    for (const Bytes& tail : badTails) {
        // Filled in place: growing the vector by insert trips a false
        // array-bounds warning of the optimised build.
        Bytes plain(32, 0x42);
        // The tail replaces the second block, which is the one whose padding is checked.
        std::copy(tail.begin(), tail.end(), plain.begin() + 16);
        Put("plain", plain);
        ASSERT_EQ(Shell("openssl enc -aes-256-cbc -nopad " + options + " -in plain -out ct"), 0);
        Bytes ct = Get("ct");
        // With -nopad 32 bytes stay 32, so no valid padding block follows the chosen tail.
        ASSERT_EQ(ct.size(), 32u);
        uint8_t out[32];
        uint32_t length = sizeof(out);
        EXPECT_EQ(KVD_AESEncryption_QuickDecrypt(&key, ct.data(), 32, out, &length), -3);
    }
}

TEST_F(OpenSSLInterop, PassphraseDerivationMatchesOpenSSLKdf)
{
    struct Case {
        const char* passphrase;
        Bytes salt;
    } cases[] = {
        {"x", Bytes{1}},
        {"a passphrase of the unit", Bytes(64, 0x5c)},
        {"0123456789012345678901234567890123456789012345678901234567890123", Bytes{0xde, 0xad, 0xbe, 0xef}},
    };
    for (const Case& c : cases) {
        std::string out;
        // The passphrase stands in single quotes in the shell command, so a new case must not
        // contain a single quote.
        ASSERT_EQ(Shell(std::string("openssl kdf -keylen 32 -kdfopt digest:MD5 -kdfopt 'pass:") + c.passphrase +
                          "' -kdfopt hexsalt:" + Hex(c.salt.data(), c.salt.size()) + " -kdfopt iter:1024 PBKDF2",
                      &out),
                  0);
        std::string theirs;
        // openssl prints the key as upper-case hex pairs with colons between them. Keeping the hex
        // digits and lowering them gives the form that Hex produces. The casts are needed because
        // these functions are undefined for negative char values.
        for (char ch : out)
            if (isxdigit((unsigned char)ch))
                theirs += (char)tolower((unsigned char)ch);
        KVD_AESKey key;
        ASSERT_EQ(KVD_AESKeyGenerateFromPassphrase(c.passphrase, strlen(c.passphrase), c.salt.data(), c.salt.size(),
                                                   1024, &key),
                  0);
        EXPECT_EQ(Hex(key.key, 32), theirs) << c.passphrase;
    }
}

} // namespace
