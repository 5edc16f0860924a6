#pragma once
#include <cstddef>
#include <cstdint>

// MD5 digests of memory and of files. Digest texts are 32 lower-case
// hexadecimal digits in the shared text buffer (foundation/StringBuffer.h):
// valid until its next user, so a caller that keeps one copies it.

// The state of one incremental computation, owned by the caller.
struct MD5_Context {
    uint32_t state[4];
    uint64_t count;       // bytes fed so far
    uint8_t block[64];    // the incomplete block
};

void MD5_Init(MD5_Context* ctx);
void MD5_Update(MD5_Context* ctx, const void* bytes, size_t n); // any length, any number of times
void MD5_Final(uint8_t digest[16], MD5_Context* ctx);           // writes the digest, wipes ctx

const char* MD5_HashToString(const void* bytes, size_t n);

