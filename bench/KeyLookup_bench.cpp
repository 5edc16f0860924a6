// The signature check of a signed message as a session makes it: the
// signer's entry through Auth_Client_AddKey (which stats its key files and
// reads them only when they changed) and the verification with its key,
// beside the bare ComKey_VerifySignature with the same key in the same run.
// The ratio near 1 shows that the lookup adds no file work worth counting,
// also with the list full of peers.
#include "BenchRatio.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "cloud/Auth_Client.h"
#include "foundation/uuid.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kSigner = "7a15ed00-5e1f-4c2a-9d3b-0c4e5f6a7b8c";

struct Setup {
    std::string folder;
    uint8_t body[200] = {};
    uint8_t signature[256] = {};
    uint32_t signatureLength = sizeof signature;
    bool ok = false;

    Setup()
    {
        // The set-up's log lines stay out of the report.
        fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        FILE* null = fopen("/dev/null", "w");
        if (null != nullptr)
            dup2(fileno(null), STDOUT_FILENO);
        Make();
        fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
        if (null != nullptr)
            fclose(null);
    }
    void Make()
    {
        char pattern[] = "/tmp/vorn-bench-keys-XXXXXX";
        if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0)
            return;
        folder = pattern;
        ComPrivateKey priv;
        ComPublicKey pub;
        ComPrivateKey_Initialize(&priv, nullptr);
        ComPublicKey_Initialize(&pub, nullptr);
        for (size_t i = 0; i < sizeof body; i++)
            body[i] = (uint8_t)(i * 7);
        ok = ComPrivateKey_Generate(&priv, 1, kSigner, nullptr) == 0 && ComPrivateKey_SoftUnlock(&priv, nullptr) &&
             ComPrivateKey_ExportPublicKey(&priv, &pub) == 0 && mkdir_certs() && ComPublicKey_SaveToFile(&pub, nullptr) == 0 &&
             ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&priv, nullptr), body, sizeof body, signature,
                                    &signatureLength) == 0;
        ComPrivateKey_Dispose(&priv);
        ComPublicKey_Dispose(&pub);
        // A list full of peers: the signer is looked up among 32 entries.
        for (int i = 0; ok && i < (int)AUTH_CLIENT_REMOTE_MAX - 1; i++) {
            uuid u;
            uuid_Generate(&u);
            ok = Auth_Client_AddKey(u.text, 1, nullptr) == 0;
        }
        ok = ok && Auth_Client_AddKey(kSigner, 1, nullptr) == 0;
    }
    ~Setup()
    {
        fflush(stdout);
        if (freopen("/dev/null", "w", stdout) == nullptr)
            return;
        Auth_Client_DisposeGlobal();
        if (!folder.empty() && chdir("/") == 0)
            nftw(folder.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
    static bool mkdir_certs() { return mkdir("certs", 0700) == 0 || access("certs", F_OK) == 0; }
};

Setup& Shared()
{
    static Setup s;
    return s;
}

void BM_VerifyBare(benchmark::State& state)
{
    Setup& s = Shared();
    Auth_ClientKey* e = nullptr;
    if (!s.ok || Auth_Client_GetKey(kSigner, &e) != 0 || e->publicKey == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    const ComKey* key = ComPublicKey_GetKey(e->publicKey);
    for (auto _ : state) {
        int r = ComKey_VerifySignature(key, s.body, sizeof s.body, s.signature, s.signatureLength);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyBare);

void BM_VerifyWithLookup(benchmark::State& state)
{
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        Auth_ClientKey* e = nullptr;
        int r = Auth_Client_AddKey(kSigner, 1, &e);
        if (r == 0 && e->publicKey != nullptr)
            r = ComKey_VerifySignature(ComPublicKey_GetKey(e->publicKey), s.body, sizeof s.body, s.signature,
                                       s.signatureLength);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyWithLookup);

void PrintRatios(RatioReporter& r)
{
    Auth_ClientKey* e = nullptr;
    if (Auth_Client_GetKey(kSigner, &e) == 0)
        fprintf(stderr, "key-file reads of the signer during the run: %u\n", (unsigned)e->loads);
    PrintRatio("signed message check with entry lookup / bare verify", r.rates["BM_VerifyWithLookup"],
               r.rates["BM_VerifyBare"], "checks/s");
}

} // namespace

VORN_BENCH_MAIN_WITH_RATIOS(PrintRatios)
