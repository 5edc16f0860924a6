#pragma once
// Pieces the fuzz targets share: a broken invariant stops the run, a scratch
// working folder that goes away at exit, a file read whole, and a command
// split the way the cloud's commands arrive (steering byte, method up to a
// NUL, JSON body).
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "cloud/Auth_Client.h"
#include "com/ComMessage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline void Fuzz_Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

inline const char*& Fuzz_ScratchFolder()
{
    static const char* folder = nullptr;
    return folder;
}

// Makes a folder from the mkdtemp template, works in it and removes it with
// everything in it when the fuzzer exits.
inline void Fuzz_EnterScratchFolder(char* pattern)
{
    Fuzz_Check(mkdtemp(pattern) != nullptr && chdir(pattern) == 0);
    Fuzz_ScratchFolder() = pattern;
    atexit([] {
        if (chdir("/") == 0)
            nftw(Fuzz_ScratchFolder(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path), 0; },
                 16, FTW_DEPTH | FTW_PHYS);
    });
}

// The whole file at path; "" when it does not open (*exists, when given,
// says which).
inline std::string Fuzz_ReadFile(const char* path, bool* exists = nullptr)
{
    std::string text;
    FILE* f = fopen(path, "rb");
    if (exists != nullptr)
        *exists = f != nullptr;
    if (f == nullptr)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

struct FuzzCommand {
    // bit 0 RSA-decrypted, bit 1 AES-decrypted, bit 7 not validated (else a
    // decrypted command is validated by the trusted signer), bits 2-6 the
    // target's own
    uint8_t steer;
    std::string method; // up to the first NUL
    std::string body;   // after it
};

inline FuzzCommand Fuzz_SplitCommand(const uint8_t* data, size_t size)
{
    FuzzCommand c;
    c.steer = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    c.method = rest.substr(0, nul);
    c.body = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    return c;
}

constexpr const char* FUZZ_SIGNER_ID = "7a15ed00-5e1f-4c2a-9d3b-0c4e5f6a7b8c";

// Makes FUZZ_SIGNER_ID an identity the unit trusts: its public key in
// "certs" of the working folder and its entry in the key list.
inline void Fuzz_TrustSigner()
{
    mkdir("certs", 0700);
    ComPrivateKey priv;
    ComPublicKey pub;
    ComPrivateKey_Initialize(&priv, nullptr);
    ComPublicKey_Initialize(&pub, nullptr);
    Fuzz_Check(ComPrivateKey_Generate(&priv, 1, FUZZ_SIGNER_ID, nullptr) == 0);
    Fuzz_Check(ComPrivateKey_SoftUnlock(&priv, nullptr) != nullptr);
    Fuzz_Check(ComPrivateKey_ExportPublicKey(&priv, &pub) == 0);
    Fuzz_Check(ComPublicKey_SaveToFile(&pub, nullptr) == 0);
    ComPrivateKey_Dispose(&priv);
    ComPublicKey_Dispose(&pub);
    Fuzz_Check(Auth_Client_AddKey(FUZZ_SIGNER_ID, 1, nullptr) == 0);
}

// 1 when the command's message passes the authentication check (with
// Fuzz_TrustSigner done).
inline bool Fuzz_CommandAuthenticated(const FuzzCommand& c)
{
    return (c.steer & 3) != 0 && (c.steer & 0x80) == 0;
}

// A JSON request with the command's method (a number when the text is not
// accepted as a method) and the cryptography flags its steering byte sets.
inline void Fuzz_CommandMessage(ComMessage* message, const FuzzCommand& c)
{
    Fuzz_Check(ComMessage_Initialize(message, ComMessage_Type_Request, 0) == 0);
    message->content = ComMessage_Content_JSON;
    if (ComMessage_SetMethodString(message, c.method.c_str()) != 0)
        ComValue_SetUInt32(&message->method, (uint32_t)c.method.size());
    message->cryptography.RSA_Decrypted = c.steer & 1;
    message->cryptography.AES_Decrypted = (c.steer >> 1) & 1;
    if ((c.steer & 3) != 0 && (c.steer & 0x80) == 0) {
        message->cryptography.RSA_Validated = 1;
        uuid_Parse(&message->cryptography.signer, FUZZ_SIGNER_ID);
    }
}
