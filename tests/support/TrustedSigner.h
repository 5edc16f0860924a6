#pragma once
// A peer identity the unit trusts: its public key file in "certs" of the
// working folder and its entry in the key list, so a message stamped as
// validated by it passes the shared authentication check. The key pair is
// generated once per test binary; later installs write the same file. The
// key list is released when the object goes.
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "cloud/Auth_Client.h"
#include "com/ComMessage.h"
#include "foundation/uuid.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

class TrustedSigner {
public:
    static constexpr const char* kId = "7a15ed00-5e1f-4c2a-9d3b-0c4e5f6a7b8c";
    static constexpr const char* kUntrusted = "0bad0bad-5e1f-4c2a-9d3b-0c4e5f6a7b8c";

    TrustedSigner()
    {
        mkdir("certs", 0700);
        std::string path = std::string("certs/") + kId + ".public";
        std::string& bytes = Bytes();
        if (bytes.empty()) {
            ComPrivateKey priv;
            ComPublicKey pub;
            ComPrivateKey_Initialize(&priv, nullptr);
            ComPublicKey_Initialize(&pub, nullptr);
            if (ComPrivateKey_Generate(&priv, 1, kId, nullptr) == 0 && ComPrivateKey_SoftUnlock(&priv, nullptr) != nullptr &&
                ComPrivateKey_ExportPublicKey(&priv, &pub) == 0)
                ComPublicKey_SaveToFile(&pub, nullptr);
            ComPrivateKey_Dispose(&priv);
            ComPublicKey_Dispose(&pub);
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            std::ofstream(path, std::ios::binary) << bytes;
        }
        ok = Auth_Client_AddKey(kId, 1, nullptr) == 0 && Auth_Client_AddKey(kUntrusted, 1, nullptr) == 0;
    }
    ~TrustedSigner() { Auth_Client_DisposeGlobal(); }
    TrustedSigner(const TrustedSigner&) = delete;
    TrustedSigner& operator=(const TrustedSigner&) = delete;

    // signer 0: none; 1: the trusted identity; 2: one without a key file.
    static void Stamp(ComMessage* m, int signer)
    {
        if (signer == 0)
            return;
        m->cryptography.RSA_Validated = 1;
        uuid_Parse(&m->cryptography.signer, signer == 1 ? kId : kUntrusted);
    }

    bool ok = false;

private:
    static std::string& Bytes()
    {
        static std::string bytes;
        return bytes;
    }
};
