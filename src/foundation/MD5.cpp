/*
 * Computes MD5 digests of data that arrives in pieces of any length, and compares or prints
 * digests of whole files. A context goes through MD5_Init, any number of MD5_Update calls and one
 * MD5_Final; between calls it holds the chaining state, the number of bytes so far and the bytes
 * that do not yet fill a 64-byte block. Transform mixes one full block into the state. The file
 * functions at the end get their digests from File_Hash and treat a nonzero result as failure.
 */
#include "foundation/MD5.h"

#include "foundation/File.h"
#include "foundation/Hex.h"

#include <cstring>

// RFC 1321. Words are assembled from bytes explicitly, so the code is the
// same on the big-endian target and on a little-endian host.

namespace {

// Indexed by step number 0-63, not by message word; the order matters as much as the values.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One step of a round: a = b + ((a + f(b, c, d) + word + sine) <<< s).
#define MD5_STEP(f, a, b, c, d, k, i, s) \
    a += f(b, c, d) + x[k] + kSine[i];    \
    a = (a << s | a >> (32 - s)) + b

// Picks bit by bit: where b is 1 the result is c, where b is 0 it is d. The arguments are
// unparenthesised and d is used twice, so pass plain variables.
#define MD5_F(b, c, d) (d ^ (b & (c ^ d)))
// The same selection with d as the selector: b where d is 1, c where it is 0.
#define MD5_G(b, c, d) (c ^ (d & (b ^ c)))
#define MD5_H(b, c, d) (b ^ c ^ d)
#define MD5_I(b, c, d) (c ^ (b | ~d))

// The 64 steps written out: a loop with a switch on the round runs at
// about two thirds of the speed.
void Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    // The lowest address gives the lowest byte: 01 02 03 04 becomes 0x04030201. The casts come
    // before the shifts because a promoted signed int could not hold a byte of 0x80 or more
    // shifted by 24.
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 | (uint32_t)block[4 * i + 2] << 16 |
               (uint32_t)block[4 * i + 3] << 24;

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Each step changes only its first argument, so the names rotate a, d, c, b instead of the
    // values being moved. The last three numbers are the message word, the constant and the
    // rotation; each step needs the result of the one before.
    MD5_STEP(MD5_F, a, b, c, d, 0, 0, 7);    MD5_STEP(MD5_F, d, a, b, c, 1, 1, 12);
    MD5_STEP(MD5_F, c, d, a, b, 2, 2, 17);   MD5_STEP(MD5_F, b, c, d, a, 3, 3, 22);
    MD5_STEP(MD5_F, a, b, c, d, 4, 4, 7);    MD5_STEP(MD5_F, d, a, b, c, 5, 5, 12);
    MD5_STEP(MD5_F, c, d, a, b, 6, 6, 17);   MD5_STEP(MD5_F, b, c, d, a, 7, 7, 22);
    MD5_STEP(MD5_F, a, b, c, d, 8, 8, 7);    MD5_STEP(MD5_F, d, a, b, c, 9, 9, 12);
    MD5_STEP(MD5_F, c, d, a, b, 10, 10, 17); MD5_STEP(MD5_F, b, c, d, a, 11, 11, 22);
    MD5_STEP(MD5_F, a, b, c, d, 12, 12, 7);  MD5_STEP(MD5_F, d, a, b, c, 13, 13, 12);
    MD5_STEP(MD5_F, c, d, a, b, 14, 14, 17); MD5_STEP(MD5_F, b, c, d, a, 15, 15, 22);

    // From here the words are taken out of order: this round advances the word index by 5 modulo
    // 16 (1, 6, 11, 0), the next by 3 from 5, and the last by 7 from 0.
    MD5_STEP(MD5_G, a, b, c, d, 1, 16, 5);   MD5_STEP(MD5_G, d, a, b, c, 6, 17, 9);
    MD5_STEP(MD5_G, c, d, a, b, 11, 18, 14); MD5_STEP(MD5_G, b, c, d, a, 0, 19, 20);
    MD5_STEP(MD5_G, a, b, c, d, 5, 20, 5);   MD5_STEP(MD5_G, d, a, b, c, 10, 21, 9);
    MD5_STEP(MD5_G, c, d, a, b, 15, 22, 14); MD5_STEP(MD5_G, b, c, d, a, 4, 23, 20);
    MD5_STEP(MD5_G, a, b, c, d, 9, 24, 5);   MD5_STEP(MD5_G, d, a, b, c, 14, 25, 9);
    MD5_STEP(MD5_G, c, d, a, b, 3, 26, 14);  MD5_STEP(MD5_G, b, c, d, a, 8, 27, 20);
    MD5_STEP(MD5_G, a, b, c, d, 13, 28, 5);  MD5_STEP(MD5_G, d, a, b, c, 2, 29, 9);
    MD5_STEP(MD5_G, c, d, a, b, 7, 30, 14);  MD5_STEP(MD5_G, b, c, d, a, 12, 31, 20);

    MD5_STEP(MD5_H, a, b, c, d, 5, 32, 4);   MD5_STEP(MD5_H, d, a, b, c, 8, 33, 11);
    MD5_STEP(MD5_H, c, d, a, b, 11, 34, 16); MD5_STEP(MD5_H, b, c, d, a, 14, 35, 23);
    MD5_STEP(MD5_H, a, b, c, d, 1, 36, 4);   MD5_STEP(MD5_H, d, a, b, c, 4, 37, 11);
    MD5_STEP(MD5_H, c, d, a, b, 7, 38, 16);  MD5_STEP(MD5_H, b, c, d, a, 10, 39, 23);
    MD5_STEP(MD5_H, a, b, c, d, 13, 40, 4);  MD5_STEP(MD5_H, d, a, b, c, 0, 41, 11);
    MD5_STEP(MD5_H, c, d, a, b, 3, 42, 16);  MD5_STEP(MD5_H, b, c, d, a, 6, 43, 23);
    MD5_STEP(MD5_H, a, b, c, d, 9, 44, 4);   MD5_STEP(MD5_H, d, a, b, c, 12, 45, 11);
    MD5_STEP(MD5_H, c, d, a, b, 15, 46, 16); MD5_STEP(MD5_H, b, c, d, a, 2, 47, 23);

    MD5_STEP(MD5_I, a, b, c, d, 0, 48, 6);   MD5_STEP(MD5_I, d, a, b, c, 7, 49, 10);
    MD5_STEP(MD5_I, c, d, a, b, 14, 50, 15); MD5_STEP(MD5_I, b, c, d, a, 5, 51, 21);
    MD5_STEP(MD5_I, a, b, c, d, 12, 52, 6);  MD5_STEP(MD5_I, d, a, b, c, 3, 53, 10);
    MD5_STEP(MD5_I, c, d, a, b, 10, 54, 15); MD5_STEP(MD5_I, b, c, d, a, 1, 55, 21);
    MD5_STEP(MD5_I, a, b, c, d, 8, 56, 6);   MD5_STEP(MD5_I, d, a, b, c, 15, 57, 10);
    MD5_STEP(MD5_I, c, d, a, b, 6, 58, 15);  MD5_STEP(MD5_I, b, c, d, a, 13, 59, 21);
    MD5_STEP(MD5_I, a, b, c, d, 4, 60, 6);   MD5_STEP(MD5_I, d, a, b, c, 11, 61, 10);
    MD5_STEP(MD5_I, c, d, a, b, 2, 62, 15);  MD5_STEP(MD5_I, b, c, d, a, 9, 63, 21);

    // The result is added to the incoming state rather than replacing it, which chains the blocks;
    // they must be processed in message order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// The optimiser may drop a plain memset of memory that is not read again.
void Wipe(void* p, size_t n)
{
    volatile uint8_t* v = (volatile uint8_t*)p;
    while (n-- > 0)
        *v++ = 0;
}

} // namespace

void MD5_Init(MD5_Context* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count = 0;
    memset(ctx->block, 0, sizeof ctx->block);
}

void MD5_Update(MD5_Context* ctx, const void* bytes, size_t n)
{
    // An empty piece may come without memory (NULL); memcpy must not see it.
    if (n == 0)
        return;
    const uint8_t* p = (const uint8_t*)bytes;
    // The fill level comes from the count, so it has to be taken before n is added.
    size_t used = (size_t)(ctx->count & 63);
    ctx->count += n;
    if (used > 0) {
        // Tops up a partly filled block first. With 60 bytes held and 100 arriving, 4 complete the
        // block, 64 are transformed straight from the input and 32 are kept for later.
        size_t take = 64 - used;
        if (take > n)
            take = n;
        memcpy(ctx->block + used, p, take);
        p += take;
        n -= take;
        if (used + take < 64)
            return;
        Transform(ctx->state, ctx->block);
    }
    for (; n >= 64; p += 64, n -= 64)
        Transform(ctx->state, p);
    // The block buffer is empty by now and fewer than 64 bytes remain, so they go to its start.
    if (n > 0)
        memcpy(ctx->block, p, n);
}

void MD5_Final(uint8_t digest[16], MD5_Context* ctx)
{
    // Must be taken before the padding goes through MD5_Update, which would add the padding to the
    // count.
    uint64_t bits = ctx->count * 8;
    uint8_t pad[72] = {0x80};
    size_t used = (size_t)(ctx->count & 63);
    // Leaves exactly 8 bytes for the length at the end of a block. With 55 bytes held the padding
    // is 1 byte; with 56 the length no longer fits, so it is 64 and runs into another block. That
    // longest case plus the length fills all 72 bytes of pad.
    size_t padLen = (used < 56) ? 56 - used : 120 - used;
    for (int i = 0; i < 8; i++)
        pad[padLen + i] = (uint8_t)(bits >> (8 * i));
    MD5_Update(ctx, pad, padLen + 8);
    // Writes each state word low byte first, matching how Transform reads its input.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = (uint8_t)(ctx->state[i] >> (8 * j));
    // Clears the state as well, so the context needs MD5_Init before another message.
    Wipe(ctx, sizeof *ctx);
}

const char* MD5_HashToString(const void* bytes, size_t n)
{
    MD5_Context ctx;
    uint8_t digest[16];
    MD5_Init(&ctx);
    MD5_Update(&ctx, bytes, n);
    MD5_Final(digest, &ctx);
    return hex_toString(digest, sizeof digest);
}

const char* MD5_HashFileToString(const char* path)
{
    uint8_t digest[16];
    // A failed hash is reported as the text of 16 zero bytes, so callers get no separate error.
    if (File_Hash(NULL, path, digest) != 0)
        memset(digest, 0, sizeof digest);
    return hex_toString(digest, sizeof digest);
}

int MD5_CompareFiles(const char* pathA, const char* pathB)
{
    uint8_t a[16], b[16];
    // If the first file fails, the second is not hashed.
    if (File_Hash(NULL, pathA, a) != 0 || File_Hash(NULL, pathB, b) != 0)
        return -1;
    return memcmp(a, b, sizeof a) == 0 ? 0 : 1;
}

int MD5_ValidateFile(const char* path, const uint8_t digest[16])
{
    uint8_t actual[16];
    // Failure gives 255, which is also nonzero: callers must test for 1 to know that the file
    // matches. A match is 1 here but 0 in MD5_CompareFiles.
    if (File_Hash(NULL, path, actual) != 0)
        return 255;
    return memcmp(actual, digest, sizeof actual) == 0 ? 1 : 0;
}
