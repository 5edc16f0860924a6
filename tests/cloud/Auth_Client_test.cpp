#include "cloud/Auth_Client.h"

#include "Libs/Encryption/ComPublicKey.h"
#include "support/CaptureStdout.h"
#include "support/TempFolder.h"
#include "support/TrustedSigner.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

TEST(Auth_Client, EntriesTrustOnlyAKeyFileInCerts)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    CaptureStdout quiet;
    TrustedSigner signer;
    ASSERT_TRUE(signer.ok);
    uuid trusted, untrusted;
    uuid_Parse(&trusted, TrustedSigner::kId);
    uuid_Parse(&untrusted, TrustedSigner::kUntrusted);
    EXPECT_EQ(Auth_Client_IsTrusted(&trusted), 1);
    EXPECT_EQ(Auth_Client_IsTrusted(&untrusted), 0);

    // An identity never added is unknown, however its key file looks.
    uuid other;
    uuid_Parse(&other, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(Auth_Client_IsTrusted(&other), 0);
    Auth_ClientKey* e = nullptr;
    EXPECT_EQ(Auth_Client_GetKey("11111111-2222-4333-8444-555555555555", &e), 1);
    EXPECT_EQ(Auth_Client_AddKey("not a uuid", 1, &e), -1);
    EXPECT_EQ(Auth_Client_GetKey("not a uuid", &e), 1);

    // A key file placed later counts once the entry is added again.
    std::string from = std::string("certs/") + TrustedSigner::kId + ".public";
    std::string to = std::string("certs/") + TrustedSigner::kUntrusted + ".public";
    FILE* in = fopen(from.c_str(), "rb");
    FILE* out = fopen(to.c_str(), "wb");
    ASSERT_TRUE(in != nullptr && out != nullptr);
    int ch;
    while ((ch = fgetc(in)) != EOF)
        fputc(ch, out);
    fclose(in);
    fclose(out);
    EXPECT_EQ(Auth_Client_IsTrusted(&untrusted), 0);
    ASSERT_EQ(Auth_Client_AddKey(TrustedSigner::kUntrusted, 1, &e), 0);
    EXPECT_EQ(e->remoteOnly, 1);
    EXPECT_EQ(Auth_Client_IsTrusted(&untrusted), 1);
    Auth_ClientKey* again = nullptr;
    EXPECT_EQ(Auth_Client_GetKey(TrustedSigner::kUntrusted, &again), 0);
    EXPECT_EQ(again, e);
    EXPECT_EQ(g_AuthClient->keys.count, 2);
}

TEST(Auth_Client, TheOneAuthenticationCheck)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    CaptureStdout quiet;
    TrustedSigner signer;
    ASSERT_TRUE(signer.ok);
    struct Case {
        const char* what;
        uint8_t rsaDecrypted, aesDecrypted, validated;
        const char* signerId;
        int authenticated;
    };
    const Case cases[] = {
        {"plain", 0, 0, 0, nullptr, 0},
        {"RSA-decrypted, unsigned", 1, 0, 0, nullptr, 0},
        {"AES-decrypted, unsigned", 0, 1, 0, nullptr, 0},
        {"validated, not decrypted", 0, 0, 1, TrustedSigner::kId, 0},
        {"validated without signer", 0, 1, 1, nullptr, 0},
        {"signer without validation", 0, 1, 0, TrustedSigner::kId, 0},
        {"untrusted signer", 1, 0, 1, TrustedSigner::kUntrusted, 0},
        {"unknown signer", 0, 1, 1, "11111111-2222-4333-8444-555555555555", 0},
        {"RSA-decrypted, trusted signer", 1, 0, 1, TrustedSigner::kId, 1},
        {"AES-decrypted, trusted signer", 0, 1, 1, TrustedSigner::kId, 1},
    };
    for (const Case& c : cases) {
        ComMessage m;
        ComMessage_Clear(&m);
        m.cryptography.RSA_Decrypted = c.rsaDecrypted;
        m.cryptography.AES_Decrypted = c.aesDecrypted;
        m.cryptography.RSA_Validated = c.validated;
        if (c.signerId != nullptr)
            uuid_Parse(&m.cryptography.signer, c.signerId);
        EXPECT_EQ(wComSession_IsAuthenticated(&m), c.authenticated) << c.what;
    }
    EXPECT_EQ(wComSession_IsAuthenticated(nullptr), 0);
    // Without the key list nothing is trusted.
    Auth_Client_DisposeGlobal();
    ComMessage m;
    ComMessage_Clear(&m);
    m.cryptography.AES_Decrypted = 1;
    m.cryptography.RSA_Validated = 1;
    uuid_Parse(&m.cryptography.signer, TrustedSigner::kId);
    EXPECT_EQ(wComSession_IsAuthenticated(&m), 0);
}
