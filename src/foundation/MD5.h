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


// The file digests read the whole file (File_Hash). A file that can not be
// hashed gives the text of 16 zero bytes.
const char* MD5_HashFileToString(const char* path);
// 0 when both files hash to the same digest; 1 when they differ; -1 when
// either can not be hashed (two unreadable files are not equal).
int MD5_CompareFiles(const char* pathA, const char* pathB);
// 1 the file's digest equals digest, 0 it does not, 255 the file can not be hashed.
int MD5_ValidateFile(const char* path, const uint8_t digest[16]);
