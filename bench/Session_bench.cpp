// Encrypted sessions between two stacks on the in-memory carrier (both
// stepped in one loop on injected time): signed "Encrypt" exchanges per
// second beside the raw 1024-bit RSA work one exchange needs at its core
// (one decryption, one signature, one verification), and JSON requests
// through the AES session (400 B in one frame, 64 KiB as a segmented
// transfer) in MB/s beside raw AES-256-CBC encryption plus decryption of
// the same sizes. The references run in the same program; the ratios are
// printed at the end (to standard error, as everything else: the stacks'
// log goes to /dev/null unless VORN_BENCH_LOG is set).
#include "BenchRatio.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/KVD_AES.h"
#include "Libs/JSON/jansson_api.h"
#include "support/EncryptedStacks.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Sets two session operations against the bare cryptography beneath them. One case brings up an
// encrypted session over and over and tears it down on both ends; the other sends JSON requests
// through one established session, with a fixed reply from the server and a counter at the client.
// Both advance only by stepping the two stacks in simulated time, so protocol waits cost just the
// steps' own work. The raw cases run the same kind of RSA and AES calls in a plain loop, and main
// prints the ratios from the rates the reporter has gathered.
int Reply(void*, ComMessage*, json_t*, json_t** reply, uint64_t)
{
    *reply = jansson_pack("{s:b}", "ok", 1);
    return 0;
}

// Its address goes along with each request as the owner, so the object must outlive the requests.
struct Answered {
    int count = 0;
    static int On(void* owner, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
    {
        // Only a response that arrived AES-encrypted counts. A plain one leaves the count alone,
        // and the waiting case then ends with "no answer".
        if (event == ComMessage_Event_RESPONSE && answer != nullptr && answer->cryptography.AES_Decrypted)
            static_cast<Answered*>(owner)->count++;
        return 0;
    }
};

// Steps both stacks 1 ms at a time until done() or the limit.
template <typename Done>
bool RunUntil(EncryptedStacks& es, Done done, uint64_t limit = 60000)
{
    // The condition is tested before each step, so one that already holds costs nothing; the
    // default limit is 60 s of simulated time.
    for (uint64_t i = 0; i < limit && !done(); i++)
        es.st.Run(1);
    // Asked once more, because the very last step before the limit may have fulfilled it.
    return done();
}

// Destroying a session must also take it off this list, or the loop would not end. The head is
// read anew each time, since a destroyed session cannot lead to the next.
void DropServerSessions(EncryptedStacks& es)
{
    while (es.server->serverSpawned.count > 0) {
        wComSession* e = (wComSession*)es.server->serverSpawned.head->item;
        wComDevice_DestroySession(e->device, e);
    }
}

// The stacks and their keys are made once, outside the timing; each timed pass is one exchange
// plus the teardown that makes the next one possible.
void BM_SignedEncryptExchange(benchmark::State& state)
{
    EncryptedStacks es;
    if (!es.ok) {
        state.SkipWithError("keys");
        return;
    }
    for (auto _ : state) {
        wComSession_Encrypt(es.client);
        bool up = RunUntil(es, [&] { return es.client->encryptionState == wComSession_EncryptionState_Established; });
        if (!up) {
            state.SkipWithError("no session");
            break;
        }
        // Back to none on both sides for the next exchange.
        wComSession* child = es.client->encryptedChild;
        // The links between owner and child are cut in both directions before the child is
        // destroyed, so that neither side is left pointing at the other. Only then does the state
        // go back to None, from which Encrypt starts afresh.
        es.client->encryptedChild = nullptr;
        child->encryptOwner = nullptr;
        wComDevice_DestroySession(child->device, child);
        es.client->encryptionState = wComSession_EncryptionState_None;
        // Without this, the server would gather more sessions with every pass.
        DropServerSessions(es);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawRSA1024DecryptSignVerify(benchmark::State& state)
{
    ComKey key;
    ComKey_Initialize(&key);
    ComKey_Generate(&key, ComKey_Size_1024);
    uint8_t plain[35] = {1, 1, 32};
    // A 1024-bit key gives 128-byte ciphertexts and signatures, so these buffers have room to
    // spare.
    uint8_t cipher[256], out[256], signature[256];
    uint32_t cl = sizeof cipher;
    ComKey_Encrypt(&key, plain, sizeof plain, cipher, &cl);
    // Rebuilt from the exported bytes, so that verification works on a key object of its own.
    ComKey pub;
    ComKey_Initialize(&pub);
    uint8_t exported[COMKEY_EXPORT_MAX];
    uint32_t el = 0;
    ComKey_ToBytes(&key, 1, exported, sizeof exported, &el);
    ComKey_FromBytes(&pub, exported, el);
    for (auto _ : state) {
        // Both lengths go in as buffer capacity and come back as the size used, so they are set
        // again for each pass.
        uint32_t ol = sizeof out, sl = sizeof signature;
        int r = ComKey_Decrypt(&key, cipher, cl, out, &ol);
        r |= ComKey_CreateSignature(&key, cipher, cl, signature, &sl);
        r |= ComKey_VerifySignature(&pub, cipher, cl, signature, sl);
        if (r != 0) {
            state.SkipWithError("rsa");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ComKey_Dispose(&key);
    ComKey_Dispose(&pub);
}

// The result is one character shorter than n: for 400 the loop stops at 397, and the closing two
// characters make 399. With the terminating zero that is 400, the size BM_SessionJSON counts. An n
// of 12 or less gives the 11-character object with an empty blob.
std::string JsonOfSize(size_t n)
{
    std::string text = "{\"blob\":\"";
    while (text.size() + 3 < n)
        text.push_back((char)('a' + text.size() % 26));
    return text + "\"}";
}

void BM_SessionJSON(benchmark::State& state)
{
    EncryptedStacks es;
    es.server->owner = {0, nullptr, nullptr, nullptr, Reply};
    if (!es.ok || !es.Establish()) {
        state.SkipWithError("no session");
        return;
    }
    std::string json = JsonOfSize((size_t)state.range(0));
    Answered answered;
    for (auto _ : state) {
        ComMessage* m = nullptr;
        // One request is under way at a time, so the case measures full round trips, not a filled
        // pipeline.
        int want = answered.count + 1;
        // The text is parsed anew for every request, so JSON work is part of the measured time.
        if (wComSession_CreateJSONMessage(es.client, nullptr, ComMessage_Type_Request, "Write",
                                          jansson_loads(json.c_str(), 0, nullptr), &m) != 0 ||
            wComSession_SendMessage(es.client, m, 8000, 1, Answered::On, &answered) != 0 ||
            !RunUntil(es, [&] { return answered.count >= want; })) {
            state.SkipWithError("no answer");
            break;
        }
    }
    // Counts the request only; the small reply is left out.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(json.size() + 1));
}

void BM_RawAES256CBCBoth(benchmark::State& state)
{
    KVD_AESKey key{};
    for (int i = 0; i < 32; i++)
        key.key[i] = (uint8_t)i;
    key.keyLength = 32;
    size_t n = (size_t)state.range(0);
    // Padding makes the ciphertext longer than the input, so both output buffers take the
    // encrypted size.
    std::vector<uint8_t> in(n, 'x'), cipher(KVD_AES_EncryptedSize((uint32_t)n)), out(cipher.size());
    for (auto _ : state) {
        uint32_t cl = (uint32_t)cipher.size(), ol = (uint32_t)out.size();
        int r = KVD_AESEncryption_QuickEncrypt(&key, in.data(), (uint32_t)n, cipher.data(), &cl);
        r |= KVD_AESEncryption_QuickDecrypt(&key, cipher.data(), cl, out.data(), &ol);
        if (r != 0) {
            state.SkipWithError("aes");
            break;
        }
    }
    // The bytes count once although each pass encrypts and decrypts them, just as a request is
    // encrypted at one end and decrypted at the other.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

BENCHMARK(BM_SignedEncryptExchange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRSA1024DecryptSignVerify)->Unit(benchmark::kMillisecond);
// The arguments become part of the keys that main looks up, such as "BM_SessionJSON/65536" for 64
// * 1024.
BENCHMARK(BM_SessionJSON)->Arg(400)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawAES256CBCBoth)->Arg(400)->Arg(64 * 1024);

class Reporter : public RatioReporter {
public:
    std::map<std::string, double> byArg;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            auto bytes = r.counters.find("bytes_per_second");
            // Cases that report no byte rate, such as the RSA one, get no entry here.
            if (bytes != r.counters.end())
                byArg[r.run_name.function_name + "/" + r.run_name.args] = bytes->second;
        }
        // The base class must still see the runs, since main takes the exchange rates from it.
        RatioReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Done before any stack exists, so that no log line slips through.
    FILE* quiet = getenv("VORN_BENCH_LOG") ? stdout : freopen("/dev/null", "w", stdout);
    (void)quiet;
    jansson_InitializeGlobal();
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A reference of 0, as when a filter left that case out, prints ratio 0 instead of dividing by
    // it.
    auto line = [](const char* what, double ours, double reference, const char* unit) {
        fprintf(stderr, "%-52s ours %12.3f  reference %12.3f %-8s ratio %.4f\n", what, ours, reference, unit,
                reference > 0 ? ours / reference : 0.0);
    };
    line("signed Encrypt exchanges/s vs RSA dec+sign+verify/s", reporter.rates["BM_SignedEncryptExchange"],
         reporter.rates["BM_RawRSA1024DecryptSignVerify"], "1/s");
    line("AES session JSON 400 B, MB/s vs raw AES enc+dec",
         reporter.byArg["BM_SessionJSON/400"] / 1e6, reporter.byArg["BM_RawAES256CBCBoth/400"] / 1e6, "MB/s");
    line("AES session JSON 64 KiB (segmented), MB/s vs raw",
         reporter.byArg["BM_SessionJSON/65536"] / 1e6, reporter.byArg["BM_RawAES256CBCBoth/65536"] / 1e6, "MB/s");
    return 0;
}
