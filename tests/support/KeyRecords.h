#pragma once
// Key pairs of test identities as record bytes (the form of the key files
// and of the key service's answers), generated once per identity and test
// binary. 1024-bit keys keep generation quick.
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct KeyRecords {
    std::vector<uint8_t> privateRecord; // as stored: locked when a passphrase was given
    std::vector<uint8_t> publicRecord;
    bool ok = false;

    static const KeyRecords& For(const std::string& id, const char* passphrase = nullptr)
    {
        static std::map<std::string, KeyRecords> made;
        std::string key = id + "/" + (passphrase != nullptr ? passphrase : "");
        auto found = made.find(key);
        if (found != made.end())
            return found->second;
        KeyRecords& r = made[key];
        ComPrivateKey priv;
        ComPublicKey pub;
        ComPrivateKey_Initialize(&priv, nullptr);
        ComPublicKey_Initialize(&pub, nullptr);
        if (ComPrivateKey_Generate(&priv, 1, id.c_str(), passphrase) == 0 &&
            ComPrivateKey_SoftUnlock(&priv, passphrase) != nullptr && ComPrivateKey_ExportPublicKey(&priv, &pub) == 0) {
            ComPrivateKey_SoftLock(&priv);
            uint8_t bytes[COMKEY_FILE_MAX];
            uint32_t n = sizeof bytes;
            int a = ComPrivateKey_ToBytes(&priv, bytes, &n);
            if (a > 0)
                r.privateRecord.assign(bytes, bytes + n);
            n = sizeof bytes;
            int b = ComPublicKey_ToBytes(&pub, bytes, &n);
            if (b > 0)
                r.publicRecord.assign(bytes, bytes + n);
            r.ok = a > 0 && b > 0;
        }
        ComPrivateKey_Dispose(&priv);
        ComPublicKey_Dispose(&pub);
        return r;
    }
};
