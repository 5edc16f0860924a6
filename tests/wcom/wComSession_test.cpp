/*
 * Exercises a session on a single device without a peer: messages are built by hand and given
 * straight to wComSession_MessageReceived, and what the session sends is taken from the transport
 * as the link would take it. Fixture holds the transport, the device and a fake clock that moves
 * just when a test steps it, so timing is exact. Handler plays the owner and counts which callback
 * was reached. A test destroys its sessions before Fixture disposes of the transport.
 */
#include "wcom/wComSession.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/Auth_Client.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "wcom/wComDevice.h"
#include "wcom/wComTransport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

ComValue Str(const char* s)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetString(&v, s, 0);
    return v;
}

ComValue U8(uint8_t x)
{
    ComValue v;
    ComValue_SetUInt8(&v, x);
    return v;
}

// A transport with one device (address 10), its link side drained by hand.
struct Fixture {
    // The transport, the device and the time belong together: now is what the calls are given, and
    // the fake clock is kept at the same value.
    wComTransport t;
    wComDevice* d = nullptr;
    uint64_t now = 50000;
    // A member, so it is active before the constructor body and until after the destructor body.
    // The log of setting up and disposing of the transport is captured as well.
    CaptureStdout quiet;
    Fixture()
    {
        FakeClock::Install();
        // The clock is set before the transport is initialised, so whatever reads the time during
        // setup sees 50000 and not real time.
        FakeClock::monoMS = now;
        wComTransport_Initialize(&t);
        ComValue a = U8(10);
        wComTransport_CreateDevice(&t, &a, nullptr, &d);
    }
    ~Fixture()
    {
        wComTransport_Dispose(&t);
        FakeClock::Remove();
    }
    // Everything the link would send now: (method or type, body).
    std::vector<std::pair<std::string, std::string>> Drain()
    {
        std::vector<std::pair<std::string, std::string>> out;
        // Shared by the messages of one drain: the next one overwrites it, which is why the body
        // is copied into a string right away.
        uint8_t scratch[500];
        for (;;) {
            ComMessage m;
            ComMessage_Clear(&m);
            Buffer_Set(&m.body, scratch, sizeof scratch);
            if (wComTransport_NextMessage(&t, &m, now) != 1)
                break;
            // A message without a method name, such as a Response, is listed by the name of its
            // type.
            std::string what = m.method.type == ComValue_Type_STRING ? m.method.data.string : ComMessage_Type_ToString(m.type);
            out.emplace_back(what, std::string((const char*)m.body.m_Data, m.body.m_DataSize));
        }
        return out;
    }
    // Moves the clock in one jump and then works the transport once. Something due in between is
    // seen at the end of the jump, so timing tests use small steps.
    void Step(uint64_t ms)
    {
        now += ms;
        FakeClock::monoMS = now;
        wComTransport_Work(&t, now);
    }
    // Creates a session on the device. The caller has to destroy it. If creation fails, the
    // failure is recorded and the result is null.
    wComSession* Session(const char* function, const ComValue* channel = nullptr, const ComValue* remote = nullptr)
    {
        ComValue f = Str(function);
        wComSession* s = nullptr;
        EXPECT_EQ(wComDevice_CreateSession(d, nullptr, &f, channel, remote, &s), 0);
        return s;
    }
};

// Owner whose outcome the test chooses. result becomes the code of the answer, and reply decides
// whether there is data with it. Raw returns 1, which makes the session report the message as
// handled.
struct Handler {
    int result = 0;
    bool reply = false;
    int jsonCalls = 0, rawCalls = 0;
    static int Json(void* ctx, ComMessage*, json_t*, json_t** reply, uint64_t)
    {
        Handler* h = static_cast<Handler*>(ctx);
        h->jsonCalls++;
        if (h->reply) {
            *reply = jansson_object();
            jansson_object_set_new(*reply, "x", jansson_integer(1));
        }
        return h->result;
    }
    static int Raw(void* ctx, ComMessage*, uint64_t)
    {
        static_cast<Handler*>(ctx)->rawCalls++;
        return 1;
    }
};

// Fills in a request as it would arrive from address 99 for device 10, with id 77. The body points
// into storage, which must outlive m and stay unchanged. The function is left empty, so the caller
// sets it where it matters.
void Incoming(ComMessage* m, uint32_t type, const char* json, std::vector<uint8_t>& storage)
{
    ComMessage_Clear(m);
    m->type = type;
    m->content = ComMessage_Content_JSON;
    m->proto = ComMessage_ProtoType_WCOM;
    ComValue_SetUInt8(&m->src, 99);
    ComValue_SetUInt8(&m->dst, 10);
    ComValue_SetUInt16(&m->id, 77);
    ComMessage_SetMethodString(m, "Read");
    // The terminator is part of the body, hence the one extra byte.
    storage.assign(json, json + strlen(json) + 1);
    Buffer_Set(&m->body, storage.data(), (uint32_t)storage.size());
    // Buffer_Set just attaches the memory. Without moving the write position the body would count
    // as empty.
    Buffer_ForwardWrite(&m->body, (uint32_t)storage.size());
}

} // namespace

TEST(wComSession, JsonRequestAnsweredInTheSameCall)
{
    struct Case {
        const char* name;
        uint32_t type;
        const char* body;
        int result;
        bool reply;
        int handled;
        const char* answer;   // nullptr: nothing sent
        int raw;
    };
    // An answer needs a Request and either a code other than 0 or a reply. Code 0 without a reply
    // counts as not handled, so the result is 0. A body that does not parse skips the JSON
    // handler, and the 1 returned then comes from the raw one.
    const Case cases[] = {
        {"code 5 with data", ComMessage_Type_Request, "{\"a\":1}", 5, true, 1, "{\"code\":5,\"data\":{\"x\":1}}", 0},
        {"code -1 without data", ComMessage_Type_Request, "{}", -1, false, 1, "{\"code\":-1}", 0},
        {"0 without reply: silence", ComMessage_Type_Request, "{}", 0, false, 0, nullptr, 0},
        {"not a Request: no answer", ComMessage_Type_UnAck, "{}", 5, true, 1, nullptr, 0},
        {"does not parse: to the raw handler", ComMessage_Type_Request, "{nope", 5, true, 1, nullptr, 1},
    };
    for (const Case& c : cases) {
        Fixture f;
        wComSession* s = f.Session("Core");
        Handler h;
        h.result = c.result;
        h.reply = c.reply;
        s->owner = {0, &h, nullptr, Handler::Raw, Handler::Json};
        f.Drain();   // its first keep-alive is not due yet: nothing was worked
        ComMessage m;
        std::vector<uint8_t> storage;
        Incoming(&m, c.type, c.body, storage);
        m.function = Str("Core");
        EXPECT_EQ(wComSession_MessageReceived(s, &m, f.now), c.handled) << c.name;
        EXPECT_EQ(h.rawCalls, c.raw) << c.name;
        std::vector<std::pair<std::string, std::string>> sent = f.Drain();
        if (c.answer == nullptr) {
            EXPECT_TRUE(sent.empty()) << c.name;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0].second, std::string(c.answer) + std::string(1, '\0')) << c.name;
            // The drained message is still in the transport's queue, so the header that Drain does
            // not report can be read there.
            ComMessage* a = (ComMessage*)LinkedList_GetFirst(&f.t.queue);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->type, (uint32_t)ComMessage_Type_Response);
            EXPECT_EQ(a->content, (uint32_t)ComMessage_Content_JSON);
            // The answer goes back to the sender of the request and repeats its id, which is how
            // the requester can match the two.
            EXPECT_EQ(a->dst.data.ui8, 99);
            EXPECT_EQ(a->id.data.ui16, 77);
        }
        wComDevice_DestroySession(f.d, s);
    }
}

TEST(wComSession, JsonRequestsDumpRealsAtTwoDigits)
{
    Fixture f;
    wComSession* s = f.Session("Core");
    json_t* doc = jansson_object();
    jansson_object_set_new(doc, "v", json_real(3.14159));
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, "set", doc, &m), 0);
    // The two digits are significant digits and not decimals: 3.14159 becomes 3.1 and not 3.14.
    EXPECT_EQ(std::string((const char*)m->body.m_Data, m->body.m_DataSize), std::string("{\"v\":3.1}") + '\0');
    EXPECT_EQ(m->content, (uint32_t)ComMessage_Content_JSON);
    EXPECT_STREQ(m->function.data.string, "Core");
    wComSession_DestroyMessage(s, m);
    ComMessage* e = nullptr;
    // Method and document may both be missing. The body is then an empty object, so that the
    // receiver still gets valid JSON.
    ASSERT_EQ(wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_UnAck, nullptr, nullptr, &e), 0);
    EXPECT_EQ(std::string((const char*)e->body.m_Data, e->body.m_DataSize), std::string("{}") + '\0');
    wComSession_DestroyMessage(s, e);
    wComDevice_DestroySession(f.d, s);
}

TEST(wComSession, KeepAliveTimeline)
{
    Fixture f;
    uint64_t start = f.now;
    wComSession* s = f.Session("Core");
    std::vector<uint64_t> at;
    // 320 steps of 100 ms cover 32 s, enough to see the interval change from 1 s to 10 s and to
    // hold for two of the long ones.
    for (int i = 0; i < 320; i++) {
        f.Step(100);
        for (auto& m : f.Drain())
            if (m.first == "CF")
                at.push_back(f.now - start);
    }
    std::vector<uint64_t> expected;
    // Eleven keep-alives, at 100, 1100 and so on up to 10100 ms, then 20100 and 30100.
    for (uint64_t t = 100; t <= 10100; t += 1000)
        expected.push_back(t);
    expected.push_back(20100);
    expected.push_back(30100);
    EXPECT_EQ(at, expected);
    // A new network id makes it due at once.
    ComValue n = U8(3);
    wComDevice_SetNetworkID(f.d, &n);
    f.Step(100);
    auto sent = f.Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "CF");
    wComDevice_DestroySession(f.d, s);
}

// The session is initialised with a function and nothing else, so there is nowhere to send to. A
// failed keep-alive must be planned again 100 ms later, not after the usual second: work at 1000
// gives 1100, and work at 1100 gives 1200.
TEST(wComSession, RefusedKeepAliveRetriedAfter100ms)
{
    FakeClock::Install();
    FakeClock::monoMS = 1000;
    CaptureStdout quiet;
    wComSession s;
    ComValue f = Str("Lonely");
    wComSession_Initialize(&s, nullptr, nullptr, &f, nullptr, nullptr);
    wComSession_Work(&s, 1000);
    EXPECT_EQ(s.nextKeepAlive, 1100u);
    wComSession_Work(&s, 1100);
    EXPECT_EQ(s.nextKeepAlive, 1200u);
    // Initialised in place on the stack, so it is disposed of directly. No device has it in a
    // list.
    wComSession_Dispose(&s);
    FakeClock::Remove();
}

// An expiry of 0 means that the session does not expire, and a received "CF" must not start one.
// With an expiry set, it moves to 10000 ms after the time of receipt: 7000 gives 17000. Both calls
// return 0, as no owner handled the message.
TEST(wComSession, ReceivedCfRefreshesOnlySessionsWithAnExpiry)
{
    Fixture f;
    wComSession* a = f.Session("A");
    wComSession* b = f.Session("A");
    b->expiry = 1;
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Service;
    ComMessage_SetMethodString(&m, "CF");
    EXPECT_EQ(wComSession_MessageReceived(a, &m, 7000), 0);
    EXPECT_EQ(wComSession_MessageReceived(b, &m, 7000), 0);
    EXPECT_EQ(a->expiry, 0u);
    EXPECT_EQ(b->expiry, 17000u);
    wComDevice_DestroySession(f.d, a);
    wComDevice_DestroySession(f.d, b);
}

TEST(wComSession, RoutingToChildrenAndTheRemoteFilter)
{
    Fixture f;
    ComValue remote = U8(99);
    wComSession* parent = f.Session("Core", nullptr, &remote);
    Handler hp, hc;
    parent->owner = {0, &hp, nullptr, Handler::Raw, nullptr};
    ComValue none, ch = Str("Services");
    ComValue_Clear(&none);
    wComSession* child = nullptr;
    // A child needs a channel of its own, since that is what tells it from its parent. The refusal
    // leaves child null.
    EXPECT_EQ(wComSession_Spawn(parent, nullptr, nullptr, &none, nullptr, &child), -3);
    EXPECT_EQ(child, nullptr);
    ASSERT_EQ(wComSession_Spawn(parent, nullptr, nullptr, &ch, nullptr, &child), 0);
    EXPECT_EQ(child->parent, parent);
    // Function and remote were passed as null, so the child takes both from its parent.
    EXPECT_STREQ(child->function.data.string, "Core");
    EXPECT_EQ(child->remote.data.ui8, 99);
    child->owner = {0, &hc, nullptr, Handler::Raw, nullptr};
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_UnAck;
    m.src = remote;
    m.channel = ch;
    // The message is given to the parent, but its channel is the child's, so the child's owner
    // handles it and the parent's is not called.
    EXPECT_EQ(wComSession_MessageReceived(parent, &m, 0), 1);
    EXPECT_EQ(hc.rawCalls, 1);
    EXPECT_EQ(hp.rawCalls, 0);
    m.src = U8(5);   // not the remote
    // The channel still fits, but the sender is not the remote that both sessions are bound to, so
    // neither owner is called.
    EXPECT_EQ(wComSession_MessageReceived(parent, &m, 0), 0);
    EXPECT_EQ(hc.rawCalls, 1);
    wComSession_Unspawn(parent, child);
    EXPECT_EQ(parent->spawned.count, 0);
    wComDevice_DestroySession(f.d, parent);
}

// Parent and child may be destroyed in either order. Whichever goes first must clear the link held
// by the other, or the second destruction would follow a dangling pointer. The child raises the
// same two events both ways.
TEST(wComSession, EventsAndDisposalInEitherOrder)
{
    struct Seen {
        std::vector<int> events;
        static int On(EventHooks*, int32_t event, EventHook* hook, void*)
        {
            static_cast<Seen*>(hook->data)->events.push_back(event);
            return 0;
        }
    };
    for (int order = 0; order < 2; order++) {
        Fixture f;
        wComSession* parent = f.Session("Core");
        ComValue ch = Str("App"), ch2 = Str("Other");
        wComSession* child = nullptr;
        ASSERT_EQ(wComSession_Spawn(parent, nullptr, nullptr, &ch, nullptr, &child), 0);
        Seen seen;
        EventHooks_Hook(&child->hooks, &seen, Seen::On);
        wComSession_Set(child, nullptr, &ch);    // unchanged: nothing raised
        wComSession_Set(child, nullptr, &ch2);
        EXPECT_EQ(seen.events, (std::vector<int>{wComSession_Event_Reconfigured}));
        if (order == 0) {
            wComDevice_DestroySession(f.d, parent);   // the child forgets its parent
            EXPECT_EQ(child->parent, nullptr);
            wComDevice_DestroySession(f.d, child);
        } else {
            wComDevice_DestroySession(f.d, child);    // it leaves its parent's list
            EXPECT_EQ(parent->spawned.count, 0);
            wComDevice_DestroySession(f.d, parent);
        }
        EXPECT_EQ(seen.events, (std::vector<int>{wComSession_Event_Reconfigured, wComSession_Event_Disposed}));
        // The spawned child was on the device's list as well as its parent's, and both sessions
        // have left it.
        EXPECT_EQ(f.d->sessions.count, 0);
    }
}

// Without a private key (RSA) or a session key (AES) nothing decrypts, and
// the body is never handled as if it were plain.
TEST(wComSession, EncryptedMessagesAreDroppedNotHandled)
{
    Fixture f;
    wComSession* s = f.Session("Core");
    Handler h;
    h.result = 5;
    s->owner = {0, &h, nullptr, Handler::Raw, Handler::Json};
    // The first pass marks the body as RSA, the second as AES. The errors logged, -1 and -4, tell
    // the missing private key from the missing session key.
    for (int bit = 0; bit < 2; bit++) {
        ComMessage m;
        std::vector<uint8_t> storage;
        Incoming(&m, ComMessage_Type_Request, "{}", storage);
        m.cryptography.RSA_Encrypted = bit == 0;
        m.cryptography.AES_Encrypted = bit == 1;
        CaptureStdout capture;
        EXPECT_EQ(wComSession_MessageReceived(s, &m, 0), 0);
        EXPECT_NE(capture.Stop().find(bit == 0 ? "wComSession_DecryptMessage: -1" : "wComSession_DecryptMessage: -4"),
                  std::string::npos);
    }
    EXPECT_EQ(h.jsonCalls + h.rawCalls, 0);
    // In clear, this request with result 5 would have been answered, so the empty queue shows that
    // not even a refusal goes out.
    EXPECT_TRUE(f.Drain().empty());
    wComDevice_DestroySession(f.d, s);
}

// The signed prefix: signer id, length byte, signature. A length other
// than 128 is refused; the message goes on unvalidated without its prefix.
TEST(wComSession, SignatureOfAnotherLengthIsRefusedAndTheMessageGoesOnUnvalidated)
{
    Fixture f;
    wComSession* s = f.Session("Core");
    struct Seen {
        // -1 tells an owner that was not called from one that was called with an unvalidated
        // message, which gives 0.
        int validated = -1;
        std::string body;
        static int Raw(void* ctx, ComMessage* m, uint64_t)
        {
            Seen* seen = static_cast<Seen*>(ctx);
            seen->validated = m->cryptography.RSA_Validated;
            seen->body.assign((const char*)Buffer_GetReadPtr(&m->body), m->body.m_Unread);
            return 1;
        }
    } seen;
    s->owner = {0, &seen, nullptr, Seen::Raw, nullptr};
    struct Case {
        uint8_t length;
        uint32_t signatureBytes;
        const char* log;
        const char* body;   // what the owner sees
    };
    // In the second case the length byte says 128, but 20 + 7 = 27 bytes remain, so the read
    // fails. The third has a complete signature but no key for the signer. Its prefix of 16 + 1 +
    // 128 bytes has been consumed by then, and the owner sees just the payload. Where body is
    // null, what the owner sees is not compared.
    const Case cases[] = {
        {64, 64, "Invalid signature size: 64", nullptr},
        {128, 20, "Failed to read signature from message!", nullptr},
        {128, 128, "Failed to get rsaKey from ComPublicKey!", "payload"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> storage(16, 0x11);
        // The uuid needs its version and variant bits, 4 in byte 6 and binary 10 at the top of
        // byte 8, to be well formed. The other bytes are arbitrary.
        storage[6] = 0x41;   // a version-4 uuid
        storage[8] = 0x81;
        storage.push_back(c.length);
        storage.insert(storage.end(), c.signatureBytes, 0x22);
        const char payload[] = "payload";
        storage.insert(storage.end(), payload, payload + 7);
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = ComMessage_Type_UnAck;
        m.function = Str("Core");
        m.cryptography.RSA_Signed = 1;
        Buffer_Set(&m.body, storage.data(), (uint32_t)storage.size());
        Buffer_ForwardWrite(&m.body, (uint32_t)storage.size());
        // Reset for each case, so that a value left by the one before cannot pass for a new call.
        seen = Seen{};
        CaptureStdout capture;
        int handled = wComSession_MessageReceived(s, &m, f.now);
        std::string log = capture.Stop();
        EXPECT_EQ(handled, 1) << c.log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(seen.validated, 0) << c.log;
        if (c.body != nullptr) {
            EXPECT_EQ(seen.body, c.body) << c.log;
        }
        // What the call learnt stays with it.
        EXPECT_EQ(m.cryptography.RSA_Signed, 1);
        EXPECT_EQ(m.cryptography.RSA_Validated, 0);
    }
    wComDevice_DestroySession(f.d, s);
    // Looking up the signer goes through the global client key store, so it is released here and
    // does not carry over into other tests.
    Auth_Client_DisposeGlobal();
}
