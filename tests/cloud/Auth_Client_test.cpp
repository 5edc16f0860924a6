#include "cloud/Auth_Client.h"

#include "Libs/Encryption/ComPublicKey.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "support/CaptureStdout.h"
#include "support/KeyRecords.h"
#include "support/TempFolder.h"
#include "support/TextFile.h"
#include "support/TrustedSigner.h"
#include "support/TwoStacks.h"
#include "wcom/wComSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <vector>

// The module's log, shown with AUTH_VERBOSE set.
// Also ends the key list, so no test leaves it to the next.
struct Quiet {
    std::unique_ptr<CaptureStdout> capture{getenv("AUTH_VERBOSE") ? nullptr : new CaptureStdout()};
    ~Quiet() { Auth_Client_DisposeGlobal(); }
};

TEST(Auth_Client, EntriesTrustOnlyAKeyFileInCerts)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    Quiet quiet;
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
    Quiet quiet;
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

// ---- the key service's entries -----------------------------------------------------------

namespace {

constexpr const char* kPeer = "5a5a5a5a-1111-4222-8333-444444444444";
constexpr const char* kOther = "6b6b6b6b-1111-4222-8333-444444444444";
constexpr const char* kOwn = "a3d1e733-0000-0000-0000-0a0b0c0d0e0f";

// Every name in "certs" (leftovers such as ".part" files included).
std::vector<std::string> CertsFiles()
{
    std::vector<std::string> names;
    FolderIterator it;
    if (Folder_Open(&it, "certs") != 0)
        return names;
    while (Folder_HasNext(&it)) {
        FolderItem item;
        if (Folder_ReadItem(&it, &item) == 0 && strcmp(item.name, ".") != 0 && strcmp(item.name, "..") != 0)
            names.push_back(item.name);
        Folder_Next(&it);
    }
    Folder_Close(&it);
    std::sort(names.begin(), names.end());
    return names;
}

void EmptyCerts()
{
    for (const std::string& name : CertsFiles())
        unlink(("certs/" + name).c_str());
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// An answer as the transport hands it to the callback; aes: it came
// through the encrypted session.
struct Answer {
    ComMessage m;
    explicit Answer(const std::vector<uint8_t>& body, bool aes = true)
    {
        ComMessage_Initialize(&m, ComMessage_Type_Response, -1);
        if (!body.empty())
            Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        m.cryptography.AES_Decrypted = aes ? 1 : 0;
    }
    ~Answer() { ComMessage_Dispose(&m); }
};

std::string FileBytes(const std::string& path)
{
    return textfile::Read(path);
}

std::string Bytes(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

} // namespace

// Entries made from signer ids of peers stay at 32: the least recently used
// peer goes (its key file stays), while the unit's own entry and the key
// service's never go.
TEST(Auth_Client, PeerEntriesAreCappedLeastRecentlyUsedFirst)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    Quiet quiet;
    TrustedSigner signer;   // its entry is the oldest peer
    ASSERT_TRUE(signer.ok);
    ASSERT_EQ(Auth_Client_AddKey(kOwn, 0, nullptr), 0);
    ASSERT_EQ(Auth_Client_AddKey(AUTH_CLIENT_SERVICE_ID, 1, nullptr), 0);
    uuid trusted;
    uuid_Parse(&trusted, TrustedSigner::kId);
    for (int i = 0; i < 1000; i++) {
        uuid u;
        uuid_Generate(&u);
        ASSERT_EQ(Auth_Client_AddKey(u.text, 1, nullptr), 0);
        // The signer that keeps signing stays among the recent ones.
        if (i % 20 == 0) {
            ASSERT_EQ(Auth_Client_AddKey(TrustedSigner::kId, 1, nullptr), 0);
        }
        ASSERT_LE(g_AuthClient->keys.count, AUTH_CLIENT_REMOTE_MAX + 2);
    }
    EXPECT_EQ(g_AuthClient->keys.count, AUTH_CLIENT_REMOTE_MAX + 2);
    EXPECT_EQ(Auth_Client_GetKey(kOwn, nullptr), 0);
    EXPECT_EQ(Auth_Client_GetKey(AUTH_CLIENT_SERVICE_ID, nullptr), 0);
    EXPECT_EQ(Auth_Client_IsTrusted(&trusted), 1);
    // The never-again-seen untrusted peer went; a file of a dropped peer stays.
    EXPECT_EQ(Auth_Client_GetKey(TrustedSigner::kUntrusted, nullptr), 1);
    for (int i = 0; i < 40; i++) {
        uuid u;
        uuid_Generate(&u);
        Auth_Client_AddKey(u.text, 1, nullptr);
    }
    EXPECT_EQ(Auth_Client_GetKey(TrustedSigner::kId, nullptr), 1);
    EXPECT_EQ(Auth_Client_IsTrusted(&trusted), 0);
    EXPECT_NE(FileBytes(std::string("certs/") + TrustedSigner::kId + ".public"), "<missing>");
    // Seen again, it is trusted again from its file.
    ASSERT_EQ(Auth_Client_AddKey(TrustedSigner::kId, 1, nullptr), 0);
    EXPECT_EQ(Auth_Client_IsTrusted(&trusted), 1);
    // A peer entry named again as the unit's own is never dropped.
    Auth_ClientKey* e = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(TrustedSigner::kId, 0, &e), 0);
    EXPECT_EQ(e->remoteOnly, 0);
    for (int i = 0; i < 40; i++) {
        uuid u;
        uuid_Generate(&u);
        Auth_Client_AddKey(u.text, 1, nullptr);
    }
    EXPECT_EQ(Auth_Client_IsTrusted(&trusted), 1);
}

// Checking one signer again and again reads its key file once and looks
// at it at most once a second; a file rewritten since (another size, time
// or inode) is read again within that second.
TEST(Auth_Client, ASignersFilesAreReadOnlyWhenTheyChange)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    FakeClock::Install();
    Quiet quiet;
    TrustedSigner signer;
    ASSERT_TRUE(signer.ok);
    Auth_ClientKey* e = nullptr;
    ASSERT_EQ(Auth_Client_GetKey(TrustedSigner::kId, &e), 0);
    uint32_t loads = e->loads;
    EXPECT_EQ(loads, 1u);   // the public file; there is no private one
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(Auth_Client_AddKey(TrustedSigner::kId, 1, nullptr), 0);
    EXPECT_EQ(e->loads, loads);

    uuid trusted;
    uuid_Parse(&trusted, TrustedSigner::kId);
    std::string path = std::string("certs/") + TrustedSigner::kId + ".public";
    const KeyRecords& other = KeyRecords::For(TrustedSigner::kId);   // another key of the same owner
    ASSERT_TRUE(other.ok);
    ASSERT_EQ(File_WriteAtomic(path.c_str(), other.publicRecord.data(), other.publicRecord.size()), 0);
    FakeClock::monoMS += AUTH_CLIENT_FILE_CHECK_MS - 1;
    ASSERT_EQ(Auth_Client_AddKey(TrustedSigner::kId, 1, nullptr), 0);
    EXPECT_EQ(e->loads, loads);
    FakeClock::monoMS += 1;
    ASSERT_EQ(Auth_Client_AddKey(TrustedSigner::kId, 1, nullptr), 0);
    EXPECT_EQ(e->loads, loads + 1);
    EXPECT_EQ(Auth_Client_IsTrusted(&trusted), 1);
    uint8_t hash[16], fileHash[16];
    ASSERT_EQ(ComPublicKey_GetHash(e->publicKey, hash), 0);
    ASSERT_EQ(ComPublicKey_GetHashFromFile(TrustedSigner::kId, fileHash), 0);
    EXPECT_EQ(memcmp(hash, fileHash, 16), 0);

    // A removed file drops the key at the next check.
    ASSERT_EQ(unlink(path.c_str()), 0);
    FakeClock::monoMS += AUTH_CLIENT_FILE_CHECK_MS;
    ASSERT_EQ(Auth_Client_AddKey(TrustedSigner::kId, 1, nullptr), 0);
    EXPECT_EQ(Auth_Client_IsTrusted(&trusted), 0);
    Auth_Client_DisposeGlobal();
    FakeClock::Remove();
}

// The query of an identity without keys is 2, its 16 bytes, 0; with both
// keys 1, the signed and self-signed bytes and the two record digests follow.
TEST(Auth_Client, KeyQueryBody)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    Quiet quiet;
    Auth_ClientKey* e = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kPeer, 1, &e), 0);
    Buffer b;
    ASSERT_EQ(Buffer_Allocate(&b, 64, 1), 0);
    ASSERT_EQ(Auth_ClientKey_QueryBody(e, &b), 0);
    const uint8_t expected[] = {2,    0x5a, 0x5a, 0x5a, 0x5a, 0x11, 0x11, 0x42, 0x22, 0x83,
                                0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0};
    ASSERT_EQ(b.m_DataSize, sizeof expected);
    EXPECT_EQ(memcmp(b.m_Data, expected, sizeof expected), 0);

    ASSERT_EQ(TwoStacks::WriteKeys(kOther, 1, "secret words"), 0);
    ASSERT_EQ(Auth_Client_AddKey(kOther, 0, &e), 0);
    Buffer_Reset(&b);
    ASSERT_EQ(Auth_ClientKey_QueryBody(e, &b), 0);
    ASSERT_EQ(b.m_DataSize, 1u + 16 + 3 + 32);
    EXPECT_EQ(b.m_Data[17], 1);
    EXPECT_EQ(b.m_Data[18], 0);   // not signed
    EXPECT_EQ(b.m_Data[19], 0);
    uint8_t privateHash[16], publicHash[16];
    ASSERT_EQ(ComPrivateKey_GetHashFromFile(kOther, privateHash), 0);
    ASSERT_EQ(ComPublicKey_GetHashFromFile(kOther, publicHash), 0);
    EXPECT_EQ(memcmp(b.m_Data + 20, privateHash, 16), 0);
    EXPECT_EQ(memcmp(b.m_Data + 36, publicHash, 16), 0);
    Buffer_Free(&b);
    Auth_Client_DisposeGlobal();
}

// What an answer to "GetKey" may write: only records read whole, each owned
// by the entry's identity, from an answer that came through the encrypted
// session. Everything else leaves "certs" as it was.
TEST(Auth_Client, AnswersWriteOnlyWholeRecordsOfTheEntrysOwnIdentity)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    Quiet quiet;
    const KeyRecords& mine = KeyRecords::For(kPeer, "pass phrase");
    const KeyRecords& theirs = KeyRecords::For(kOther);
    ASSERT_TRUE(mine.ok && theirs.ok);
    std::vector<uint8_t> cutPublic(mine.publicRecord.begin(), mine.publicRecord.end() - 3);

    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        bool aes;
        int result;
        bool writesPrivate, writesPublic;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b = {2, 0, 0, 1};
        Append(b, mine.publicRecord);
        cases.push_back({"version 2, public only", b, true, 1, false, true});
        cases.push_back({"the same in clear", b, false, AUTH_CLIENT_ANSWER_KEEP_WAITING, false, false});
    }
    {
        std::vector<uint8_t> b = {1, 0};
        Append(b, mine.privateRecord);
        Append(b, mine.publicRecord);
        cases.push_back({"version 1, both", b, true, 1, true, true});
    }
    {
        std::vector<uint8_t> b = {2, 0, 1};
        Append(b, mine.privateRecord);
        b.push_back(1);
        Append(b, cutPublic);
        cases.push_back({"private whole, public cut", b, true, 1, false, false});
    }
    {
        std::vector<uint8_t> b = {2, 0, 1};
        Append(b, mine.privateRecord);
        cases.push_back({"private, has-public missing", b, true, 1, false, false});
    }
    {
        std::vector<uint8_t> b = {2, 0, 0, 1};
        Append(b, theirs.publicRecord);
        cases.push_back({"public of another owner", b, true, 1, false, false});
    }
    {
        std::vector<uint8_t> b = {1, 0};
        Append(b, theirs.privateRecord);
        Append(b, mine.publicRecord);
        cases.push_back({"private of another owner", b, true, 1, false, false});
    }
    cases.push_back({"code 1", {2, 1}, true, 1, false, false});
    cases.push_back({"code -1 for a peer", {2, 0xff}, true, 1, false, false});
    cases.push_back({"no code", {2}, true, 1, false, false});
    cases.push_back({"version 3", {3, 0, 0, 0}, true, 0, false, false});
    cases.push_back({"empty", {}, true, 0, false, false});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmptyCerts();
        Auth_ClientKey* e = nullptr;
        ASSERT_EQ(Auth_Client_AddKey(kPeer, 1, &e), 0);
        e->state = Auth_ClientKey_State_GetKey;
        Answer a(c.body, c.aes);
        EXPECT_EQ(Auth_ClientKet_GetKey_Callback(e, ComMessage_Event_RESPONSE, nullptr, &a.m, 1000), c.result);
        std::vector<std::string> expected;
        if (c.writesPublic)
            expected.push_back(std::string(kPeer) + ".public");
        if (c.writesPrivate)
            expected.push_back(std::string(kPeer) + ".private");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(CertsFiles(), expected);
        if (c.writesPublic) {
            EXPECT_EQ(FileBytes(std::string("certs/") + kPeer + ".public"), Bytes(mine.publicRecord));
            EXPECT_TRUE(e->publicKey != nullptr && ComPublicKey_IsValid(e->publicKey) == 1);
        }
        if (c.writesPrivate) {
            std::string path = std::string("certs/") + kPeer + ".private";
            EXPECT_EQ(FileBytes(path), Bytes(mine.privateRecord));
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // The request's end makes the entry idle and starts its period.
        EXPECT_EQ(Auth_ClientKet_GetKey_Callback(e, ComMessage_Event_REMOVED, nullptr, nullptr, 2000), 0);
        EXPECT_EQ(e->state, Auth_ClientKey_State_Idle);
        EXPECT_EQ(e->lastRequest, 2000u);
        Auth_Client_RemoveKey(kPeer);
    }
    Auth_Client_DisposeGlobal();
}

// ---- the conversation on a session --------------------------------------------------------

namespace {

// The unit's session "Core"/"Auth" on stack A handed to the client as its
// encrypted session, and the key service's device on stack B that records
// what arrives and answers every Request in clear with {2, 1}. (A clear
// answer is what a peer on the path could send: the client takes no key
// from it.)
class KeyTalk : public ::testing::Test {
protected:
    struct Got {
        std::string method;
        uint32_t type;
        std::vector<uint8_t> body;
        uint64_t at;
    };

    void SetUp() override
    {
        stacks_ = std::make_unique<TwoStacks>();
        quiet_.reset(getenv("AUTH_VERBOSE") ? nullptr : new CaptureStdout());
        ComValue net, unit, service, function, channel;
        ComValue_Clear(&net);
        ComValue_Clear(&unit);
        ComValue_Clear(&service);
        ComValue_Clear(&function);
        ComValue_Clear(&channel);
        ComValue_Parse(AUTH_CLIENT_NETWORK, &net);
        ComValue_Parse((std::string("UUID(") + kOwn + ")").c_str(), &unit);
        ComValue_Parse(AUTH_CLIENT_SERVICE, &service);
        ComValue_SetString(&function, "Core", 0);
        ComValue_SetString(&channel, "Auth", 0);
        // The unit's device loads its pair, as the cloud network's does.
        ASSERT_EQ(TwoStacks::WriteKeys(kOwn, 1, "unit pass phrase", true), 0);
        ASSERT_EQ(wComTransport_CreateDevice(&stacks_->a.transport, &unit, &net, &unitDevice_), 0);
        ASSERT_EQ(wComDevice_CreateSession(unitDevice_, nullptr, &function, &channel, &service, &unitSession_), 0);
        ASSERT_EQ(wComTransport_CreateDevice(&stacks_->b.transport, &service, &net, &serviceDevice_), 0);
        ASSERT_EQ(wComDevice_CreateSession(serviceDevice_, nullptr, &function, &channel, nullptr, &serviceSession_), 0);
        serviceSession_->owner.context = this;
        serviceSession_->owner.received = ServiceReceived;
        ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
        hook_ = EventHooks_Hook(&unitSession_->hooks, g_AuthClient, Auth_Client_SessionEvent);
        EventHooks_NewEvent(&unitSession_->hooks, wComSession_Event_Encrypted, unitSession_);
        ASSERT_EQ(g_AuthClient->encrypted, unitSession_);
    }
    void TearDown() override
    {
        // The entries' callbacks leave the queued messages with them.
        Auth_Client_DisposeGlobal();
        EventHooks_Unhook(&unitSession_->hooks, hook_);
        wComDevice_DestroySession(unitDevice_, unitSession_);
        wComDevice_DestroySession(serviceDevice_, serviceSession_);
        quiet_.reset();
        stacks_.reset();
    }
    // Steps both stacks and the client every ms.
    void Run(uint64_t ms)
    {
        for (uint64_t i = 0; i < ms; i++) {
            stacks_->Run(1);
            Auth_Client_Step(g_AuthClient, stacks_->now);
        }
    }
    std::vector<Got> Of(const char* method) const
    {
        std::vector<Got> out;
        for (const Got& g : got_)
            if (g.method == method)
                out.push_back(g);
        return out;
    }
    static int ServiceReceived(void* context, ComMessage* m, uint64_t now)
    {
        KeyTalk* t = (KeyTalk*)context;
        Got g;
        g.method = m->method.type == ComValue_Type_STRING ? m->method.data.string : "";
        g.type = m->type;
        g.body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        g.at = now;
        t->got_.push_back(g);
        if (m->type == ComMessage_Type_Request) {
            ComMessage* a = nullptr;
            if (wComSession_CreateResponseMessage(t->serviceSession_, 2, m, &a) == 0 && a != nullptr) {
                Buffer_AddUInt8(&a->body, 2);
                Buffer_AddUInt8(&a->body, 1);
                if (wComSession_SendMessage(t->serviceSession_, a, 1000, 1, nullptr, nullptr) != 0)
                    wComSession_DestroyMessage(t->serviceSession_, a);
            }
        }
        return 1;
    }
    std::vector<uint8_t> FileVector(const std::string& path)
    {
        std::string s = textfile::Read(path);
        return std::vector<uint8_t>(s.begin(), s.end());
    }

    std::unique_ptr<TwoStacks> stacks_;
    std::unique_ptr<CaptureStdout> quiet_;
    wComDevice* unitDevice_ = nullptr;
    wComDevice* serviceDevice_ = nullptr;
    wComSession* unitSession_ = nullptr;
    wComSession* serviceSession_ = nullptr;
    EventHook* hook_ = nullptr;
    std::vector<Got> got_;
};

} // namespace

// A new identity is asked for at once, 2, its 16 bytes and 0. The clear
// answer is not taken (nothing written) and the request waits out its 4 s;
// the next query comes 10 s after the request was removed.
TEST_F(KeyTalk, ANewIdentityIsAskedForAndAClearAnswerWaitsOutTheTimeOut)
{
    ASSERT_EQ(Auth_Client_AddKey(kPeer, 1, nullptr), 0);
    uint64_t start = stacks_->now;
    Run(20000);
    std::vector<Got> queries = Of("GetKey");
    ASSERT_GE(queries.size(), 2u);
    const uint8_t expected[] = {2,    0x5a, 0x5a, 0x5a, 0x5a, 0x11, 0x11, 0x42, 0x22, 0x83,
                                0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0};
    EXPECT_EQ(queries[0].type, (uint32_t)ComMessage_Type_Request);
    EXPECT_EQ(queries[0].body, std::vector<uint8_t>(expected, expected + sizeof expected));
    EXPECT_LE(queries[0].at, start + 20);
    // One transmission (the clear answer stops the repeats), then the next
    // query of this identity no sooner than time-out + period.
    std::vector<Got> peer;
    for (const Got& g : queries)
        if (g.body == queries[0].body)
            peer.push_back(g);
    ASSERT_EQ(peer.size(), 2u);
    // (A few ms either way: the arrival times are the service's.)
    EXPECT_GE(peer[1].at + 5, peer[0].at + AUTH_CLIENT_REQUEST_TIMEOUT_MS + AUTH_CLIENT_PERIOD_MS);
    EXPECT_LE(peer[1].at, peer[0].at + AUTH_CLIENT_REQUEST_TIMEOUT_MS + AUTH_CLIENT_PERIOD_MS + 200);
    EXPECT_EQ(CertsFiles(), (std::vector<std::string>{std::string(kOwn) + ".private", std::string(kOwn) + ".public"}));
    EXPECT_TRUE(Of("SetKey").empty());
}

// When the service has no usable pair (a code other than 0 and 1), the
// unit's own identity uploads its pair once in one "SetKey": 1, the locked
// private record and the public record as stored. A pair whose private
// record is stored in clear, and any peer's pair, is never uploaded.
TEST_F(KeyTalk, OnlyTheUnitsOwnLockedPairIsUploaded)
{
    constexpr const char* kClear = "7c7c7c7c-1111-4222-8333-444444444444";
    ASSERT_EQ(TwoStacks::WriteKeys(kClear, 1), 0);
    ASSERT_EQ(TwoStacks::WriteKeys(kPeer, 1, "peer pass phrase"), 0);
    struct Case {
        const char* id;
        uint8_t remoteOnly;
        size_t uploads;
    } cases[] = {{kOwn, 0, 1}, {kClear, 0, 0}, {kPeer, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        got_.clear();
        Auth_ClientKey* e = nullptr;
        ASSERT_EQ(Auth_Client_AddKey(c.id, c.remoteOnly, &e), 0);
        Run(50);
        ASSERT_FALSE(Of("GetKey").empty());
        // The service's answer through the encrypted session: no usable pair.
        Answer none({2, 0xff}, true);
        EXPECT_EQ(Auth_ClientKet_GetKey_Callback(e, ComMessage_Event_RESPONSE, nullptr, &none.m, stacks_->now), 1);
        Run(6000);
        std::vector<Got> uploads = Of("SetKey");
        ASSERT_EQ(uploads.size(), c.uploads);
        if (c.uploads == 1) {
            std::vector<uint8_t> body = {1};
            Append(body, FileVector(std::string("certs/") + c.id + ".private"));
            Append(body, FileVector(std::string("certs/") + c.id + ".public"));
            EXPECT_EQ(uploads[0].body, body);
            EXPECT_EQ(uploads[0].type, (uint32_t)ComMessage_Type_Request);
        }
        EXPECT_EQ(e->state, Auth_ClientKey_State_Idle);
        Auth_Client_RemoveKey(c.id);
    }
}

// Each "RemoteMissingPublicKey" from the service sends the unit device's
// public record once as "SetPublicKey" (an Ack: 1 and the record).
TEST_F(KeyTalk, TheDevicesPublicKeyOncePerRequest)
{
    for (int i = 0; i < 3; i++)
        EventHooks_NewEvent(&unitSession_->hooks, wComSession_Event_RemoteMissingPublicKey, unitSession_);
    Run(6000);
    std::vector<Got> sent = Of("SetPublicKey");
    ASSERT_EQ(sent.size(), 3u);
    std::vector<uint8_t> body = {1};
    Append(body, FileVector(std::string("certs/") + kOwn + ".public"));
    for (const Got& g : sent) {
        EXPECT_EQ(g.type, (uint32_t)ComMessage_Type_Ack);
        EXPECT_EQ(g.body, body);
    }
}
