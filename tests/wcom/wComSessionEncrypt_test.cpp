// The "Encrypt" exchange, AES session bodies and signatures between two
// stacks over the in-memory carrier, and what the command handlers make of
// each kind of message that reaches them.
#include "wcom/wComSession.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/JSON/jansson_api.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/EncryptedStacks.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSegmentReceiver.h"
#include "wcom/wComTransport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ES = EncryptedStacks;

// B's JSON handler: what reached it, and whether the one check passed.
struct Handler {
    // One record per delivered JSON request. The strings are copies, so a record stays valid after
    // the message and its document are gone.
    struct Call {
        std::string method;
        int authenticated;
        std::string body;
    };
    std::vector<Call> calls;
    // Serves as the JSON callback in a session's owner, with the Handler itself as context. It
    // returns 0 together with a reply, which the requester sees as code 0 with the reply under
    // "data". The reply text doubles as a marker that the tests later look for on the wire.
    static int Json(void* ctx, ComMessage* m, json_t* document, json_t** reply, uint64_t)
    {
        Handler* h = static_cast<Handler*>(ctx);
        char* text = jansson_dumps(document, JSON_COMPACT);
        // A method that is not a string, or a document that cannot be dumped, is recorded as empty
        // text, so the callback does not build a string from a null pointer. The dump is copied
        // here, before it is freed.
        h->calls.push_back(Call{m->method.type == ComValue_Type_STRING ? m->method.data.string : "",
                                wComSession_IsAuthenticated(m), text != nullptr ? text : ""});
        WAllocator_Free(text);
        *reply = jansson_pack("{s:s}", "secret", "only-for-the-signer");
        return 0;
    }
};

// What A's request saw: every RESPONSE, with its body and flags.
struct Answers {
    // Filled in step with decrypted: entry i of both vectors describes the same RESPONSE.
    std::vector<std::string> bodies;
    std::vector<uint8_t> decrypted;
    int removed = 0;
    // Message callback whose owner is an Answers. A body is taken from the read position for
    // m_Unread bytes, not up to a terminator, so the zero byte that ends a JSON body is part of
    // the stored string. That is why comparisons with bodies append '\0'. REMOVED is counted
    // apart, which lets a test see that the callback has been let go.
    static int On(void* owner, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
    {
        Answers* a = static_cast<Answers*>(owner);
        if (event == ComMessage_Event_RESPONSE && answer != nullptr) {
            a->bodies.emplace_back((const char*)Buffer_GetReadPtr(&answer->body), answer->body.m_Unread);
            a->decrypted.push_back(answer->cryptography.AES_Decrypted);
        }
        if (event == ComMessage_Event_REMOVED)
            a->removed++;
        return 0;
    }
};

// A JSON Request on the session (channel given or the session's own).
void Request(wComSession* s, const char* method, const char* json, Answers* answers, const ComValue* channel = nullptr)
{
    // The ASSERTs here leave this helper and not the calling test, which goes on and then fails
    // for want of an answer. The callback keeps the address of answers, so the caller must let the
    // request end or call wComDevice_RemoveCallbacks before answers goes out of scope.
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, method, jansson_loads(json, 0, nullptr),
                                            &m),
              0);
    if (channel != nullptr)
        m->channel = *channel;
    ASSERT_EQ(wComSession_SendMessage(s, m, 4000, 1, Answers::On, answers), 0);
}

// The "Encrypt" answer's status byte; 99 none.
struct EncryptAnswer {
    // An int, wider than the int8_t on the wire. 99 stays when no RESPONSE comes or when its body
    // has no byte to read.
    int status = 99;
    static int On(void* owner, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
    {
        int8_t st = 0;
        // The read comes last in the condition, so it is tried just for a RESPONSE that has a
        // message. A result other than 0 means that no byte was read, and status is left as it
        // was.
        if (event == ComMessage_Event_RESPONSE && answer != nullptr && Buffer_ReadInt8(&answer->body, &st) == 0)
            static_cast<EncryptAnswer*>(owner)->status = st;
        return 0;
    }
};

// A hand-made "Encrypt" from s: the plaintext RSA-encrypted to B's key,
// signed with the key of signer (NULL: unsigned).
int HandMadeEncrypt(ES& es, wComSession* s, const std::vector<uint8_t>& plain, ComPrivateKey* signer)
{
    // Gives access to B's public key through the client key store. The body must be encrypted to B
    // for B to be able to read it.
    Auth_ClientKey* entry = nullptr;
    EXPECT_EQ(Auth_Client_AddKey(ES::kB, 1, &entry), 0);
    uint8_t cipher[256];
    // Goes in as the room in cipher and comes out as the number of bytes written, which is the
    // length added to the body below.
    uint32_t length = sizeof cipher;
    EXPECT_EQ(ComKey_Encrypt(ComPublicKey_GetKey(entry->publicKey), plain.data(), (uint32_t)plain.size(), cipher, &length),
              0);
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(s, nullptr, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m), 0);
    Buffer_AddBuffer(&m->body, cipher, length);
    // The body was encrypted by hand above, so the flag that tells the receiver to decrypt it must
    // be set by hand too.
    m->cryptography.RSA_Encrypted = 1;
    EncryptAnswer answer;
    if (signer != nullptr)
        EXPECT_EQ(wComSession_SendSignedMessage(s, signer, m, 2000, 1, EncryptAnswer::On, &answer), 0);
    else
        EXPECT_EQ(wComSession_SendMessage(s, m, 2000, 1, EncryptAnswer::On, &answer), 0);
    es.st.Run(300);
    // answer lives on this stack frame. With the callback still registered, a late answer would
    // write into a frame that is gone.
    wComDevice_RemoveCallbacks(s->device, &answer);
    return answer.status;
}

// Runs both stacks with their log out of sight.
void Quiet(ES& es, uint64_t ms)
{
    CaptureStdout quiet;
    es.st.Run(ms);
}

// Builds the plaintext of an "Encrypt" request: two leading bytes 1, 1, the announced key length,
// then the key bytes 1, 8, 15 and so on. The announced length and the real number of bytes are
// separate arguments so that they can disagree: Plain(32, 20) announces 32 but holds 20, 23 bytes
// in total.
std::vector<uint8_t> Plain(uint8_t keyLength, uint32_t keyBytes)
{
    std::vector<uint8_t> p = {1, 1, keyLength};
    for (uint32_t i = 0; i < keyBytes; i++)
        p.push_back((uint8_t)(i * 7 + 1));
    return p;
}

} // namespace

// Follows one signed exchange from both ends: the states, the events raised, the shared key, and
// then a request with its answer. The handler is set on es.server, yet it also gets what arrives
// through the session spawned for the client.
TEST(wComSessionEncrypt, SignedExchangeThenRequestsTravelEncryptedAndAuthenticated)
{
    CaptureStdout quiet;
    ES es;
    ASSERT_TRUE(es.ok);
    Handler handler;
    es.server->owner = {0, &handler, nullptr, nullptr, Handler::Json};
    ASSERT_TRUE(es.Establish());
    ASSERT_NE(es.client->encryptedChild, nullptr);
    wComSession* child = es.client->encryptedChild;
    EXPECT_EQ(child->encryptionState, (uint32_t)wComSession_EncryptionState_Encrypted);
    ASSERT_EQ(es.server->serverSpawned.count, 1);
    wComSession* spawned = (wComSession*)es.server->serverSpawned.head->item;
    EXPECT_EQ(spawned->encryptionState, (uint32_t)wComSession_EncryptionState_Encrypted);
    EXPECT_TRUE(spawned->encryptValidated);
    // ComValue_Compare gives 0 for equal values. Both ends must carry the same function.
    EXPECT_TRUE(ComValue_Compare(&spawned->function, &child->function) == 0);
    EXPECT_EQ(es.Count(es.clientEvents, wComSession_Event_Encrypted), 1);
    EXPECT_EQ(es.Count(es.serverEvents, wComSession_Event_NewEncryptSpawn), 1);
    // Both ends must hold the same 32 key bytes, or neither could decrypt what the other sends.
    EXPECT_EQ(memcmp(child->sessionKey.key, spawned->sessionKey.key, 32), 0);

    // A request through the parent goes through the child; the callback
    // that gives 0 sees the answer once, decrypted.
    Answers answers;
    Request(es.client, "Read", "{\"file\":\"config.json\"}", &answers);
    es.st.Run(500);
    // gtest reports failures on stdout, so the capture ends before the checks that follow.
    quiet.Stop();
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].method, "Read");
    EXPECT_EQ(handler.calls[0].authenticated, 1);
    EXPECT_EQ(handler.calls[0].body, "{\"file\":\"config.json\"}");
    ASSERT_EQ(answers.bodies.size(), 1u);
    EXPECT_EQ(answers.decrypted[0], 1);
    EXPECT_EQ(answers.bodies[0], std::string("{\"code\":0,\"data\":{\"secret\":\"only-for-the-signer\"}}") + '\0');
    // REMOVED has come, so the stack has let go of answers and no wComDevice_RemoveCallbacks is
    // needed before it goes out of scope.
    EXPECT_EQ(answers.removed, 1);
    // Neither the request nor the answer crossed in clear.
    std::string wire = es.Wire();
    EXPECT_EQ(wire.find("only-for-the-signer"), std::string::npos);
    EXPECT_EQ(wire.find("config.json"), std::string::npos);
}

// Sends four hand-made requests, all signed by A, which differ in their plaintext alone. Then it
// sends the good plaintext once more without encryption. A refusal shows in the status byte, in
// the missing answer or in the log, and the count of spawned sessions shows that nothing was
// opened.
TEST(wComSessionEncrypt, ServerRefusalsOfHandMadeRequests)
{
    CaptureStdout quiet;
    ES es;
    ASSERT_TRUE(es.ok);
    struct Case {
        const char* what;
        std::vector<uint8_t> plain;
        int status;
    };
    // The first case carries the 16 bytes it announces, so it is the length itself that is
    // refused. The second announces an acceptable 32 and ends after 20. The third gets no status
    // at all, so the initial 99 remains.
    const Case cases[] = {
        {"key length 16", Plain(16, 16), wComSession_EncryptStatus_KeyLength},
        {"key bytes missing", Plain(32, 20), wComSession_EncryptStatus_KeyMissing},
        {"leading bytes not 1, 1: no answer", {1, 2, 32}, 99},
        {"a good one", Plain(32, 32), wComSession_EncryptStatus_Created},
    };
    for (const Case& c : cases) {
        int before = es.server->serverSpawned.count;
        EXPECT_EQ(HandMadeEncrypt(es, es.client, c.plain, es.a->privateKey), c.status) << c.what;
        // Compared with the count before the request, since the cases share one server. Just the
        // last case adds a session, taking the count from 0 to 1.
        EXPECT_EQ(es.server->serverSpawned.count, before + (c.status == 0 ? 1 : 0)) << c.what;
    }
    // The same request in clear is no "Encrypt" at all.
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(es.client, nullptr, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m), 0);
    std::vector<uint8_t> plain = Plain(32, 32);
    Buffer_AddBuffer(&m->body, plain.data(), (uint32_t)plain.size());
    // Sent without a callback, so the server's log and its session count are what judge this
    // request.
    ASSERT_EQ(wComSession_SendMessage(es.client, m, 1000, 1, nullptr, nullptr), 0);
    // A second capture inside the outer one, so that the text searched below comes from this run
    // and not from the four cases before it.
    CaptureStdout capture;
    es.st.Run(300);
    EXPECT_NE(capture.Stop().find("Warning! Received non RSA encrypted message!"), std::string::npos);
    // Still the one session from the good case above: the request in clear added none.
    EXPECT_EQ(es.server->serverSpawned.count, 1);
}

TEST(wComSessionEncrypt, UntrustedSignerIsAnsweredOneAndTheClientRetries)
{
    CaptureStdout quiet;
    ES es;
    ASSERT_TRUE(es.ok);
    // Without this file B has no public key to check A's signature with. It has to go before the
    // request is sent.
    unlink((std::string("certs/") + ES::kA + ".public").c_str());
    ASSERT_EQ(wComSession_Encrypt(es.client), 0);
    // Stops short of the retry at 2500 ms, so exactly one refusal has been counted. The further
    // 1500 ms below lead to 3500 ms, which takes in the second attempt but not yet a third.
    es.st.Run(2000);
    EXPECT_EQ(es.Count(es.clientEvents, wComSession_Event_RemoteMissingPublicKey), 1);
    EXPECT_EQ(es.Count(es.clientEvents, wComSession_Event_EncryptFailed), 1);
    EXPECT_EQ(es.client->encryptedChild, nullptr);
    EXPECT_EQ(es.server->serverSpawned.count, 0);
    // Tried again 2500 ms after the request.
    es.st.Run(1500);
    EXPECT_EQ(es.Count(es.clientEvents, wComSession_Event_RemoteMissingPublicKey), 2);
}

// Checks the expiry from both sides of its limit. The session must outlive 15 s of normal traffic,
// still be there 7.9 s after the carrier stops, and be gone at 10.3 s. Then the carrier returns
// and the client must get a new session by itself.
TEST(wComSessionEncrypt, BothSidesDropTheSessionTenSecondsAfterTheLastKeepAlive)
{
    CaptureStdout quiet;
    ES es;
    ASSERT_TRUE(es.ok);
    ASSERT_TRUE(es.Establish());
    quiet.Stop();
    // Alive for as long as the keep-alives flow, past the first expiry.
    Quiet(es, 15000);
    EXPECT_NE(es.client->encryptedChild, nullptr);
    EXPECT_EQ(es.server->serverSpawned.count, 1);
    // Both directions are cut, so neither end hears a keep-alive and each has to notice the expiry
    // on its own.
    es.st.pipe.a.refuseWrites = 1;
    es.st.pipe.b.refuseWrites = 1;
    Quiet(es, 7900);
    EXPECT_NE(es.client->encryptedChild, nullptr);
    EXPECT_EQ(es.server->serverSpawned.count, 1);
    // 7900 + 2400 = 10300 ms since the cut. The last keep-alive cannot have arrived after the cut,
    // so ten seconds have passed on both sides.
    Quiet(es, 2400);
    EXPECT_EQ(es.client->encryptedChild, nullptr);
    EXPECT_EQ(es.server->serverSpawned.count, 0);
    EXPECT_EQ(es.Count(es.clientEvents, wComSession_Event_Uncrypted), 1);
    EXPECT_EQ(es.Count(es.serverEvents, wComSession_Event_EncryptUnSpawned), 1);
    // Asking again 1000 ms after the drop, without an answer yet.
    EXPECT_EQ(es.client->encryptionState, (uint32_t)wComSession_EncryptionState_Requesting);
    // The carrier back: a new session after the retry.
    es.st.pipe.a.refuseWrites = 0;
    es.st.pipe.b.refuseWrites = 0;
    // Waits at most 100 times 100 ms, that is 10 s of stack time, and stops as soon as the session
    // is up. The check after the loop tells success from running out of turns.
    for (int i = 0; i < 100 && es.client->encryptionState != wComSession_EncryptionState_Established; i++)
        Quiet(es, 100);
    EXPECT_EQ(es.client->encryptionState, (uint32_t)wComSession_EncryptionState_Established);
}

// Uses a session keyed by hand, without an exchange, to look at the encrypted form of a message
// that has no body.
TEST(wComSessionEncrypt, EmptyBodyBecomesIVAndOneBlock)
{
    CaptureStdout quiet;
    ES es;
    ComValue f = ES::Str("Keyed");
    ComValue remote = ES::Uuid(ES::kB);
    wComSession* s = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(es.a, nullptr, &f, nullptr, &remote, &s), 0);
    es.extra.push_back(s);
    uint8_t key[32] = {7};
    ASSERT_EQ(wComSession_SetEncryptionKey(s, key), 0);
    // A key can be set once. The second call is refused even though it brings the same key.
    EXPECT_EQ(wComSession_SetEncryptionKey(s, key), -1);
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck, "x", -1, &m), 0);
    ASSERT_EQ(wComSession_SendMessage(s, m, 1000, 1, nullptr, nullptr), 0);
    // Sending encrypted the body of m itself: 16 bytes of IV plus one block of 16. The block holds
    // 15 filler bytes and one byte of padding.
    EXPECT_EQ(m->body.m_DataSize, 32u);
    EXPECT_TRUE(m->cryptography.AES_Encrypted);
    // And it decrypts to the 15 filler bytes.
    ComMessage* copy = nullptr;
    // Decryption makes a separate message and hands it over through copy, which the test must give
    // back with wComSession_FreeDecrypted. m keeps its encrypted body.
    ASSERT_EQ(wComSession_DecryptMessage(s, m, &copy), 0);
    EXPECT_EQ(copy->body.m_DataSize, 15u);
    EXPECT_TRUE(copy->cryptography.AES_Decrypted);
    // AES alone says nothing about who sent the message. RSA_Validated stays unset because there
    // was no signature to check.
    EXPECT_FALSE(copy->cryptography.RSA_Validated);
    wComSession_FreeDecrypted(&copy);
}

// Two limits apply to the sessions spawned below one parent: 4 for the same requester and 16 in
// total. Both refusals give the same status, so the test reaches them separately.
TEST(wComSessionEncrypt, SpawnedSessionsAreCappedPerParentAndPerRequester)
{
    CaptureStdout quiet;
    ES es;
    ASSERT_TRUE(es.ok);
    // Four from the requester A, the fifth refused.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(HandMadeEncrypt(es, es.client, Plain(32, 32), es.a->privateKey), 0) << i;
    EXPECT_EQ(HandMadeEncrypt(es, es.client, Plain(32, 32), es.a->privateKey), wComSession_EncryptStatus_NoSession);
    // Twelve more requesters of one each fill the parent to 16; the 17th is refused.
    char id[40];
    // The 4 sessions of A and 12 more make 16, for i from 0 to 11. With i = 12 the parent is full,
    // although that requester has no session yet.
    for (int i = 0; i < 13; i++) {
        // The counter fills the last group of the id, so each pass is a different requester. The
        // text has 36 characters and its terminator, which fit the 40 bytes of id.
        snprintf(id, sizeof id, "d4d4d4d4-0000-4000-8000-%012d", i);
        wComSession* s = es.Client(id);
        int expected = i < 12 ? 0 : wComSession_EncryptStatus_NoSession;
        // No signer here: an unsigned "Encrypt" also opens a session and counts towards the limit.
        EXPECT_EQ(HandMadeEncrypt(es, s, Plain(32, 32), nullptr), expected) << i;
    }
    EXPECT_EQ(es.server->serverSpawned.count, 16);
}

// Each kind of message against "Read" of "Core", "list" of "Services" and
// "read_config" of an App, all below B's session "Core".
class Handlers : public ::testing::Test {
protected:
    static constexpr const char* kApp = "5e1f0c2a-7b3d-4e5f-8a9b-0c1d2e3f4a5b";
    // Order matters: the configuration is on disk and coreSession is set before the apps start,
    // and an app is registered last. A fatal failure in here keeps the test body from running, so
    // tests may use app and its session without checking.
    void SetUp() override
    {
        ASSERT_TRUE(es.ok);
        jansson_InitializeGlobal();
        TwoStacks::WriteConfig("Unit under test", "north");
        // g_VornCore is global and outlives a test. Zeroing it drops what an earlier test left, so
        // it must come before coreSession is set.
        memset(&g_VornCore, 0, sizeof g_VornCore);
        g_VornCore.coreSession = es.server;
        es.server->owner = {0, &g_VornCore, nullptr, nullptr, VornCore_JSONMessageReceived};
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Apps_InitializeGlobal(), 0);
        ASSERT_EQ(Apps_Register(kApp, "Tested", "1", 1, &app), 0);
        ASSERT_NE(app->session, nullptr);
    }
    // Undoes SetUp in reverse while es, a member of the fixture, still exists. The global pointer
    // to es.server is cleared because that session does not outlive the fixture.
    void TearDown() override
    {
        Apps_DisposeGlobal();
        StateMachineWorker_Dispose();
        g_VornCore.coreSession = nullptr;
        if (g_VornCore.config != nullptr)
            jansson_decref(g_VornCore.config);
        g_VornCore.config = nullptr;
    }
    // The answer text (decrypted where it came encrypted) of each handler.
    std::vector<std::string> AskAll(wComSession* s)
    {
        struct Target {
            const char* method;
            ComValue channel;
        };
        ComValue services = ES::Str("Services");
        ComValue appChannel;
        ComValue_Clear(&appChannel);
        ComValue_SetUUID(&appChannel, app->id.bytes);
        ComValue none;
        ComValue_Clear(&none);
        const Target targets[] = {{"Read", none}, {"list", services}, {"read_config", appChannel}};
        std::vector<std::string> out;
        for (const Target& t : targets) {
            Answers answers;
            // A channel of type NONE is passed as a null pointer, so that the message keeps the
            // channel the session gave it.
            Request(s, t.method, "{}", &answers, t.channel.type == ComValue_Type_NONE ? nullptr : &t.channel);
            es.st.Run(400);
            // answers ends with this pass of the loop, so its callback has to be gone before the
            // next one.
            wComDevice_RemoveCallbacks(s->device, &answers);
            // Going through c_str() ends the text at the zero byte, so results compare with plain
            // literals, unlike the raw bodies in Answers.
            out.push_back(answers.bodies.empty() ? "<none>" : answers.bodies[0].c_str());
        }
        return out;
    }
    // A request whose body is RSA-encrypted to B, optionally signed.
    std::vector<std::string> AskRsa(wComSession* s, ComPrivateKey* signer)
    {
        Auth_ClientKey* entry = nullptr;
        EXPECT_EQ(Auth_Client_AddKey(ES::kB, 1, &entry), 0);
        ComMessage* m = nullptr;
        EXPECT_EQ(wComSession_CreateMessage(s, nullptr, ComMessage_Type_Request, "Read", -1, &m), 0);
        const char json[] = "{}";
        uint8_t cipher[256];
        uint32_t length = sizeof cipher;
        // sizeof json is 3: the two braces and the terminator, as in the JSON bodies that the
        // session builds.
        EXPECT_EQ(ComKey_Encrypt(ComPublicKey_GetKey(entry->publicKey), (const uint8_t*)json, sizeof json, cipher, &length),
                  0);
        Buffer_AddBuffer(&m->body, cipher, length);
        // wComSession_CreateMessage was given no document, so the content type is set here. The
        // receiver needs it to treat the decrypted body as JSON.
        m->content = ComMessage_Content_JSON;
        m->cryptography.RSA_Encrypted = 1;
        Answers answers;
        if (signer != nullptr)
            EXPECT_EQ(wComSession_SendSignedMessage(s, signer, m, 2000, 1, Answers::On, &answers), 0);
        else
            EXPECT_EQ(wComSession_SendMessage(s, m, 2000, 1, Answers::On, &answers), 0);
        es.st.Run(400);
        wComDevice_RemoveCallbacks(s->device, &answers);
        return {answers.bodies.empty() ? "<none>" : answers.bodies[0].c_str()};
    }

    // Declared before es, so it is constructed first and destroyed last. The log of the stacks
    // starting and ending is therefore captured too.
    CaptureStdout quiet;
    ES es;
    App* app = nullptr;
};

// Puts the same questions with rising degrees of proof: plain, RSA unsigned, RSA with an unknown
// signer, RSA with a trusted one, AES after an unsigned exchange, AES after a signed one. Just the
// last gets data. Code 0 without data in the trusted RSA case shows that the request was accepted
// while its reply was held back.
TEST_F(Handlers, OnlyAValidatedSessionIsServed)
{
    const std::string refused = "{\"code\":-1}";
    const std::vector<std::string> allRefused = {refused, refused, refused};

    // Plain, from a session that never encrypted.
    wComSession* plain = es.Client("e5e5e5e5-0000-4000-8000-00000000000e");
    EXPECT_EQ(AskAll(plain), allRefused) << "plain";
    // RSA-encrypted: unsigned, signed by a key B does not trust, and signed
    // by A, which B trusts: served, but its data would go back in clear.
    EXPECT_EQ(AskRsa(plain, nullptr), std::vector<std::string>{refused}) << "RSA, unsigned";
    ComPrivateKey* c = nullptr;
    ASSERT_EQ(ComPrivateKey_InitializePtr(ES::kC, &c), 1);
    EXPECT_EQ(AskRsa(plain, c), std::vector<std::string>{refused}) << "RSA, untrusted signer";
    ComPrivateKey_DisposePtr(&c);
    EXPECT_EQ(AskRsa(plain, es.a->privateKey), std::vector<std::string>{"{\"code\":0}"}) << "RSA, trusted signer";

    // AES through a session whose "Encrypt" was not signed (its device has
    // no key), to the same parent as the validated one below.
    wComSession* unsignedClient = es.Client("f6f6f6f6-0000-4000-8000-00000000000f");
    ASSERT_EQ(wComSession_Encrypt(unsignedClient), 0);
    es.st.Run(1000);
    // The session is fully established although unsigned, so the refusals further down come from
    // the missing validation and not from a failed exchange.
    ASSERT_EQ(unsignedClient->encryptionState, (uint32_t)wComSession_EncryptionState_Established);
    ASSERT_TRUE(es.Establish());
    EXPECT_EQ(es.server->serverSpawned.count, 2);

    std::vector<std::string> served = AskAll(es.client);
    ASSERT_EQ(served.size(), 3u);
    // rfind with position 0 matches at the start of the text alone, so this checks the prefix. The
    // data itself depends on the configuration.
    EXPECT_EQ(served[0].rfind("{\"code\":0,\"data\":{", 0), 0u) << served[0];
    EXPECT_NE(served[0].find("Unit under test"), std::string::npos);
    EXPECT_NE(served[1].find(kApp), std::string::npos) << served[1];
    EXPECT_EQ(served[2].rfind("{\"code\":0,\"data\":{", 0), 0u) << served[2];
    // The unsigned one still is refused, after the validated one opened.
    EXPECT_EQ(AskAll(unsignedClient), allRefused) << "AES, unsigned Encrypt";
    std::string wire = es.Wire();
    EXPECT_EQ(wire.find("Unit under test"), std::string::npos);
    EXPECT_EQ(wire.find(kApp), std::string::npos);
}

TEST(wComSessionEncrypt, LargeRequestThroughTheSessionOverALossyCarrier)
{
    CaptureStdout quiet;
    ES es;
    ASSERT_TRUE(es.ok);
    Handler handler;
    es.server->owner = {0, &handler, nullptr, nullptr, Handler::Json};
    ASSERT_TRUE(es.Establish());
    // One byte lost in about every 40th frame, each way.
    for (uint64_t at = es.st.pipe.a.written + 9000; at < 4000000; at += 20011) {
        BytePipe::Fault f{BytePipe::Fault::Drop, at, 1, 0x5A, {}};
        es.st.pipe.a.faults.push_back(f);
        f.at = es.st.pipe.b.written + (at - es.st.pipe.a.written) / 3;
        es.st.pipe.b.faults.push_back(f);
    }
    std::string blob(300 * 1024, 'x');
    // 7919 leaves 15 when divided by 26, so the text runs a, p, e, t and so on, and goes through
    // the whole alphabet before it repeats. Neighbouring bytes differ, so a lost or shifted piece
    // would show in the comparison.
    for (size_t i = 0; i < blob.size(); i++)
        blob[i] = (char)('a' + (i * 7919) % 26);
    std::string json = "{\"blob\":\"" + blob + "\"}";
    Answers answers;
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(es.client, nullptr, ComMessage_Type_Request, "Write",
                                            jansson_loads(json.c_str(), 0, nullptr), &m),
              0);
    ASSERT_EQ(wComSession_SendMessage(es.client, m, 4000, 4, Answers::On, &answers), 0);
    // Up to 600 s of stack time for the resends, left as soon as an answer is there.
    for (int i = 0; i < 600 && answers.bodies.empty(); i++)
        es.st.Run(1000);
    quiet.Stop();
    // Proves that bytes really were lost. Without it the test would also pass on a carrier that
    // dropped nothing.
    EXPECT_GT(es.st.pipe.a.faultsDone + es.st.pipe.b.faultsDone, 0u);
    // Exactly one call: the resends must not deliver the request to the handler a second time.
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].body, json);
    EXPECT_EQ(handler.calls[0].authenticated, 1);
    ASSERT_EQ(answers.bodies.size(), 1u);
    EXPECT_EQ(answers.decrypted[0], 1);
    EXPECT_EQ(answers.bodies[0], std::string("{\"code\":0,\"data\":{\"secret\":\"only-for-the-signer\"}}") + '\0');
    EXPECT_EQ(es.Wire().find(blob.substr(0, 64)), std::string::npos);
}

// Bodies around the size of one frame: whole or segmented, each crosses
// encrypted and is answered.
TEST(wComSessionEncrypt, RequestsAroundOneFrameAreAllAnswered)
{
    CaptureStdout quiet;
    ES es;
    ASSERT_TRUE(es.ok);
    Handler handler;
    es.server->owner = {0, &handler, nullptr, nullptr, Handler::Json};
    ASSERT_TRUE(es.Establish());
    quiet.Stop();
    for (size_t n = 300; n <= 700; n += 13) {
        // The fixed characters take 8 places, so the text is n long, and its terminator makes the
        // body n + 1 bytes.
        std::string json = "{\"b\":\"" + std::string(n - 8, 'q') + "\"}";
        Answers answers;
        {
            // Captures the run alone. The scope ends before the check, so that a failure is
            // printed.
            CaptureStdout q;
            Request(es.client, "Write", json.c_str(), &answers);
            es.st.Run(1500);
            wComDevice_RemoveCallbacks(es.a, &answers);
        }
        EXPECT_EQ(answers.bodies.size(), 1u) << n;
    }
    // From 300 in steps of 13 the last size is 690, which makes 31 requests. An extra call would
    // mean that one was delivered twice.
    EXPECT_EQ(handler.calls.size(), 31u);
    // Finished transfers wait to answer a repeated confirm, but make room:
    // twelve segmented requests in a row, more than a device keeps
    // receivers, are all served.
    std::string json = "{\"b\":\"" + std::string(2000, 'r') + "\"}";
    for (int i = 0; i < 12; i++) {
        Answers answers;
        {
            CaptureStdout q;
            Request(es.client, "Write", json.c_str(), &answers);
            es.st.Run(1500);
            wComDevice_RemoveCallbacks(es.a, &answers);
        }
        EXPECT_EQ(answers.bodies.size(), 1u) << i;
    }
    EXPECT_LE(es.b->receivers.count, WCOMSEGMENTRECEIVER_PER_DEVICE);
}
