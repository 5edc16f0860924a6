/*
 * Tests MD5 hashing against fixed digests, first in memory and then on files. The same bytes go
 * through the one-call function and through Init, a series of Update calls and Final, with pieces
 * cut at and around the 64-byte block size; both ways must agree. The file tests write their own
 * data, hash it from disk and compare the result with the in-memory digest. They also pin down how
 * hashing, comparing and validating report a file that cannot be read.
 */
#include "foundation/MD5.h"

#include "foundation/Hex.h"
#include "support/TempFolder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Building a std::string from a null pointer is undefined, and the comparison table below has null
// paths to print.
std::string Or(const char* s) { return s != nullptr ? s : "(null)"; }

// An array parameter is really a pointer, so the length 16 has to be passed on by hand.
std::string Hex(const uint8_t digest[16]) { return hex_toString(digest, 16); }

// The bytes (i * 7 + 3) mod 256: no repeating block, so a block fed twice
// or skipped changes the digest.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    // 7 and 256 share no factor, so the first 256 bytes all differ: 3, 10, 17 and so on, with i =
    // 37 wrapping from 262 to 6.
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(i * 7 + 3);
    return v;
}

} // namespace

// The 62- and 80-byte texts need a second block; the shorter ones fit in one together with their
// padding.
TEST(MD5, KnownTexts)
{
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(MD5_HashToString(c.text, strlen(c.text)), c.digest) << c.text;
}

// Lengths around the padding boundaries (55/56 bytes: the length still fits
// in the last block or needs one more) and across several blocks.
TEST(MD5, BlockBoundariesFedInOddPieces)
{
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {57, "1c805dd236c35cab25fcb1bc73802c51"},  {63, "a62f6d59e837867693f042f5b8f5a236"},
        {64, "7160b8fb5e9e4023d549c3971fbaeead"},  {65, "70bd662e7aefbda85a0f7244167b7897"},
        {119, "e84905d4214f4d1ca56c2cdcc152b143"}, {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
        {128, "10b2da1a82f16d99a81a7203fe9f02cb"}, {1000, "10046f077f2082ac19676b8079f1cb1a"},
    };
    // Sizes below, at and above one block make Update fill a partial block, take a whole one
    // directly or cross a boundary. With 65 bytes in pieces of 64, a full block is followed by a
    // single byte.
    const size_t pieces[] = {1, 3, 7, 13, 63, 64, 65, 129};
    for (const Case& c : cases) {
        std::vector<uint8_t> data = Pattern(c.length);
        EXPECT_STREQ(MD5_HashToString(data.data(), data.size()), c.digest) << c.length;
        for (size_t piece : pieces) {
            MD5_Context ctx;
            MD5_Init(&ctx);
            // A zero length must leave the state unchanged, here with a valid pointer.
            MD5_Update(&ctx, data.data(), 0);
            for (size_t at = 0; at < data.size(); at += piece)
                MD5_Update(&ctx, data.data() + at, std::min(piece, data.size() - at));
            uint8_t digest[16];
            MD5_Final(digest, &ctx);
            EXPECT_EQ(Hex(digest), c.digest) << c.length << " in pieces of " << piece;
        }
    }
}

// An empty piece without memory is a valid call wherever it comes: at the
// start, inside a partial block and on a block boundary.
TEST(MD5, EmptyPiecesWithoutMemory)
{
    std::vector<uint8_t> data = Pattern(130);
    const std::string expected = MD5_HashToString(data.data(), data.size());
    // 130 bytes are two blocks and 2 more. With cut 0 the null piece comes before the data; with
    // cut 130 the remainder is empty too, and its pointer is one past the end, which may be formed
    // but not read.
    const size_t cuts[] = {0, 1, 55, 63, 64, 65, 128, 130};
    for (size_t cut : cuts) {
        MD5_Context ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, data.data(), cut);
        MD5_Update(&ctx, nullptr, 0);
        MD5_Update(&ctx, data.data() + cut, data.size() - cut);
        MD5_Update(&ctx, nullptr, 0);
        uint8_t digest[16];
        MD5_Final(digest, &ctx);
        EXPECT_EQ(Hex(digest), expected) << "empty piece after " << cut << " bytes";
    }
}

TEST(MD5, MillionBytesInUnevenPieces)
{
    std::vector<uint8_t> a(1000000, 'a');
    MD5_Context ctx;
    MD5_Init(&ctx);
    size_t at = 0, piece = 1;
    while (at < a.size()) {
        size_t take = std::min(piece, a.size() - at);
        MD5_Update(&ctx, a.data() + at, take);
        at += take;
        // Gives 1, 4, 13, 40, 121 and so on, within 1 to 9973. The + 1 keeps the piece from
        // becoming 0, which would make the loop run forever.
        piece = piece * 3 % 9973 + 1;
    }
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    EXPECT_EQ(Hex(digest), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(MD5, FinalWipesTheContext)
{
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, "secret", 6);
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    // An object may be inspected as raw bytes, so the check covers the whole context without
    // knowing its fields.
    const uint8_t* p = (const uint8_t*)&ctx;
    for (size_t i = 0; i < sizeof ctx; i++)
        ASSERT_EQ(p[i], 0) << i;
}

namespace {

void Write(const char* path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    // data() of an empty vector may be null, so fwrite is skipped; fopen has already created the
    // empty file.
    size_t written = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ASSERT_EQ(written, bytes.size()) << path;
}

// The text returned in place of a digest when a file cannot be read: 32 zeros, as long as a real
// digest.
const char kZeros[] = "00000000000000000000000000000000";

} // namespace

TEST(MD5Files, DigestsOfRealFiles)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    // Several of File_Hash's 8192-byte pieces and a partial one.
    std::vector<uint8_t> big = Pattern(3 * 8192 + 1000);
    Write("big.bin", big);
    Write("same.bin", big);
    std::vector<uint8_t> changed = big;
    // Flips one bit at offset 16389, in the third piece. The size stays equal, so a hash that
    // stopped after the first pieces would miss the difference.
    changed[2 * 8192 + 5] ^= 1;
    Write("changed.bin", changed);
    Write("abc.txt", {'a', 'b', 'c'});
    Write("empty", {});
    // A directory exists as a path but has no bytes to read, so it must be reported like a missing
    // file.
    ASSERT_EQ(mkdir("folder", 0700), 0);

    std::string expected = MD5_HashToString(big.data(), big.size());
    EXPECT_EQ(MD5_HashFileToString("big.bin"), expected);
    EXPECT_STREQ(MD5_HashFileToString("abc.txt"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(MD5_HashFileToString("empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_STREQ(MD5_HashFileToString("missing"), kZeros);
    EXPECT_STREQ(MD5_HashFileToString("folder"), kZeros);
    EXPECT_STREQ(MD5_HashFileToString(nullptr), kZeros);

    struct Case {
        const char *a, *b;
        // 0 for equal contents, 1 for different, -1 if either file cannot be read. The -1 must be
        // decided before digests are compared, or two missing files would match through their
        // zeros.
        int result;
    } cases[] = {
        {"big.bin", "same.bin", 0},
        {"big.bin", "big.bin", 0},
        {"big.bin", "changed.bin", 1},
        {"empty", "abc.txt", 1},
        {"big.bin", "missing", -1},
        {"missing", "big.bin", -1},
        {"missing", "missing", -1}, // two unreadable files are not equal
        {"folder", "missing", -1},
        {nullptr, nullptr, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MD5_CompareFiles(c.a, c.b), c.result) << Or(c.a) << " " << Or(c.b);

    uint8_t digest[16];
    // 32 hex digits must yield 16 bytes; otherwise digest would not be fully set for the checks
    // below.
    ASSERT_EQ(hex_parse(expected.c_str(), expected.size(), digest, sizeof digest), 16);
    // Here 1 means a match and 0 a mismatch, the reverse of MD5_CompareFiles, and 255 stands for
    // an unreadable file.
    EXPECT_EQ(MD5_ValidateFile("big.bin", digest), 1);
    EXPECT_EQ(MD5_ValidateFile("changed.bin", digest), 0);
    EXPECT_EQ(MD5_ValidateFile("missing", digest), 255);
    EXPECT_EQ(MD5_ValidateFile("folder", digest), 255);
    const uint8_t zeros[16] = {0};
    EXPECT_EQ(MD5_ValidateFile("missing", zeros), 255) << "an unreadable file never matches the zero digest";
}
