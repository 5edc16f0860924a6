/*
 * Checks how a device answers the Discover and Sign service requests, hands messages to its
 * sessions and stamps what it sends. Devices puts one device on each of two stacks; Ask sends a
 * request from A to B, runs the stacks past the send time-out and returns the answers its callback
 * collected. Where a test needs B to hold keys, they are written before B is created. Two tests
 * also call a device directly, one for its return value and one for the order in which it polls
 * its sources.
 */
#include "wcom/wComDevice.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "support/CaptureStdout.h"
#include "support/TwoStacks.h"
#include "wcom/wComSession.h"
#include "wcom/wComTransport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const char* kIdA = "6b1c0d2e-3f40-4a51-8b62-7c83d94ea5f0";
// Serves both as B's address and as the id WriteKeys stores the keys under; the two must agree or
// B finds no keys.
const char* kIdB = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";

ComValue Uuid(const char* text)
{
    uuid u;
    uuid_Parse(&u, text);
    ComValue v;
    ComValue_SetUUID(&v, u.bytes);
    return v;
}

ComValue Str(const char* s)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetString(&v, s, 0);
    return v;
}

// The answers a request gets.
struct Answers {
    std::vector<std::vector<uint8_t>> bodies;
    int timeouts = 0;
    // Registered on the request by Ask. The answer arrives as the second message, and its unread
    // bytes are copied out so that they can be compared after the run.
    static int On(void* owner, uint32_t event, ComMessage*, ComMessage* other, uint64_t)
    {
        Answers* a = static_cast<Answers*>(owner);
        if (event == ComMessage_Event_RESPONSE && other != nullptr)
            a->bodies.emplace_back(other->body.m_ReadPtr, other->body.m_ReadPtr + other->body.m_Unread);
        if (event == ComMessage_Event_TIMEOUT)
            a->timeouts++;
        return 0;
    }
};

struct Sink {
    int calls = 0;
    static int Received(void* ctx, ComMessage*, uint64_t)
    {
        static_cast<Sink*>(ctx)->calls++;
        return 1;
    }
};

// Stacks A and B with a device each (UUID addresses, so B loads its keys).
struct Devices {
    TwoStacks st;
    wComDevice* a = nullptr;
    wComDevice* b = nullptr;
    explicit Devices(bool keysFirst = false, int keySize = 1, const char* passphrase = nullptr, bool pwd = false)
    {
        if (keysFirst) {
            // Must come before the devices are created: the tests expect B's key pointers to be
            // set as soon as the constructor returns.
            EXPECT_EQ(TwoStacks::WriteKeys(kIdB, keySize, passphrase, pwd), 0);
        }
        ComValue ua = Uuid(kIdA), ub = Uuid(kIdB);
        EXPECT_EQ(wComTransport_CreateDevice(&st.a.transport, &ua, nullptr, &a), 0);
        EXPECT_EQ(wComTransport_CreateDevice(&st.b.transport, &ub, nullptr, &b), 0);
    }
    // A ServiceRequest from A to B with the method and body; its answers.
    Answers Ask(const char* method, const std::vector<uint8_t>& body, const char* function = nullptr)
    {
        Answers answers;
        ComMessage* m = nullptr;
        EXPECT_EQ(wComDevice_CreateMessage(a, ComMessage_Type_ServiceRequest, -1, &m), 0);
        ComMessage_SetMethodString(m, method);
        m->dst = b->address;
        if (function != nullptr)
            ComValue_SetString(&m->function, function, 0);
        if (!body.empty())
            Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
        ComMessage_SetCallback(m, Answers::On, &answers);
        EXPECT_EQ(wComDevice_SendMessage(a, m, 1500, 1), 0);
        // Runs 1600, longer than the time-out of 1500, so either the response or the time-out has
        // been reported to the local answers before they are returned.
        st.Run(1600);
        return answers;
    }
};

// Builds a Sign request: a leading 1, the announced length n, then the bytes A0, A1 and so on. The
// announced and the actual length are separate so that they can disagree: SignBody(40, 16)
// announces 40 bytes but is only 18 bytes long in all.
std::vector<uint8_t> SignBody(uint8_t n, size_t actual)
{
    std::vector<uint8_t> b = {1, n};
    for (size_t i = 0; i < actual; i++)
        b.push_back((uint8_t)(0xA0 + i));
    return b;
}

} // namespace

TEST(wComDevice, DiscoverListsTheSessionsOpenToTheRequester)
{
    Devices d;
    TwoStacks::WriteConfig("Unit 7", "SE3");
    ComValue core = Str("Core"), apps = Str("Apps"), ua = d.a->address, other = Uuid(kIdB);
    const char* t1 = "7374f867-4d7e-4414-8ac9-11c5ff4b213c";
    wComSession *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(d.b, t1, &core, nullptr, nullptr, &s1), 0);
    // Restricted to A's address, so it is listed for A. The third session is restricted to B's id
    // instead and must be missing from the answer.
    ASSERT_EQ(wComDevice_CreateSession(d.b, nullptr, &core, &apps, &ua, &s2), 0);
    ASSERT_EQ(wComDevice_CreateSession(d.b, nullptr, &apps, nullptr, &other, &s3), 0);
    Sink sink;
    s1->owner = {0, &sink, nullptr, Sink::Received, nullptr};
    CaptureStdout quiet;
    Answers got = d.Ask("Discover", {}, "Core");
    quiet.Stop();
    ASSERT_EQ(got.bodies.size(), 1u);
    // The expected answer is 79 bytes: 1 + 16 leading bytes, the two configured strings with their
    // zero bytes (7 + 4), then 23 bytes for s1 and 28 for s2. A session entry is a 16-byte type
    // followed by two values.
    std::vector<uint8_t> expected = {1};
    expected.insert(expected.end(), 16, 0);
    for (const char* text : {"Unit 7", "SE3"})
        expected.insert(expected.end(), text, text + strlen(text) + 1);
    uuid type1;
    uuid_Parse(&type1, t1);
    expected.insert(expected.end(), type1.bytes, type1.bytes + 16);
    // A string value is the type byte 0x0C, the text and a zero byte; a value that was not given
    // is the single byte 0x00.
    expected.insert(expected.end(), {0x0C, 'C', 'o', 'r', 'e', 0, 0x00});
    expected.insert(expected.end(), 16, 0);   // s2: no type
    expected.insert(expected.end(), {0x0C, 'C', 'o', 'r', 'e', 0, 0x0C, 'A', 'p', 'p', 's', 0});
    EXPECT_EQ(got.bodies[0], expected);
    wComDevice_DestroySession(d.b, s1);
    wComDevice_DestroySession(d.b, s2);
    wComDevice_DestroySession(d.b, s3);
}

TEST(wComDevice, SignOnlyTheChallengeWithTheUnitsKey)
{
    CaptureStdout quiet;
    Devices d(true, 1);
    ASSERT_NE(d.b->privateKey, nullptr);
    ASSERT_NE(d.b->publicKey, nullptr);
    Answers ok = d.Ask("Sign", SignBody(16, 16));
    ASSERT_EQ(ok.bodies.size(), 1u);
    const std::vector<uint8_t>& a = ok.bodies[0];
    // A successful answer is a status of 0, the signature length and the signature, here 1 + 1 +
    // 128 bytes.
    ASSERT_EQ(a.size(), 2u + 128u);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 128);
    std::vector<uint8_t> body = SignBody(16, 16);
    // The signature covers only the 16 challenge bytes, so the leading 1 and the length byte are
    // cut off before verifying.
    std::vector<uint8_t> challenge(body.begin() + 2, body.end());
    EXPECT_EQ(ComKey_VerifySignature(ComPublicKey_GetKey(d.b->publicKey), challenge.data(), 16, a.data() + 2, 128), 0);
    // Announced and actual length agree in these requests, so it is the length itself that is
    // refused: one byte below and one above 16, and an empty challenge.
    for (uint8_t n : {0, 15, 17}) {
        Answers r = d.Ask("Sign", SignBody(n, n));
        ASSERT_EQ(r.bodies.size(), 1u) << (int)n;
        EXPECT_EQ(r.bodies[0], (std::vector<uint8_t>{0xFD})) << (int)n;   // -3
    }
    quiet.Stop();
}

TEST(wComDevice, SignStatusesWithoutAUsableKey)
{
    struct Case {
        const char* name;
        bool keys;
        int size;
        const char* passphrase;
        bool pwd;
        // A refusal is this one byte, a negative status in two's complement: 0xFF is -1, 0xFE is
        // -2 and 0xFC is -4.
        uint8_t status;
    };
    const Case cases[] = {
        {"no key", false, 1, nullptr, false, 0xFF},
        {"locked, no .pwd", true, 1, "secret-words", false, 0xFE},
        {"2048-bit key", true, 2, nullptr, false, 0xFC},
    };
    for (const Case& c : cases) {
        // Starts before the devices are created so that anything printed while keys are loaded is
        // captured too.
        CaptureStdout quiet;
        Devices d(c.keys, c.size, c.passphrase, c.pwd);
        Answers r = d.Ask("Sign", SignBody(16, 16));
        quiet.Stop();
        ASSERT_EQ(r.bodies.size(), 1u) << c.name;
        EXPECT_EQ(r.bodies[0], (std::vector<uint8_t>{c.status})) << c.name;
    }
}

TEST(wComDevice, SignLongerThanTheBodyIsNotAnsweredButDispatched)
{
    CaptureStdout quiet;
    Devices d;
    ComValue f = Str("F");
    wComSession* s = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(d.b, nullptr, &f, nullptr, nullptr, &s), 0);
    Answers r = d.Ask("Sign", SignBody(40, 16));
    EXPECT_TRUE(r.bodies.empty());
    EXPECT_EQ(r.timeouts, 1);
    // Straight to the device: dispatched to the session of its function (1),
    // nothing queued as an answer; a first byte other than 1 ends it (0).
    struct Case {
        std::vector<uint8_t> body;
        int result;
    };
    for (const Case& c : {Case{SignBody(40, 16), 1}, Case{{1}, 1}, Case{{2, 16}, 0}}) {
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = ComMessage_Type_ServiceRequest;
        ComMessage_SetMethodString(&m, "Sign");
        m.function = f;
        // The buffer works on the case's own bytes; Buffer_ForwardWrite then marks them as
        // written, which makes them readable to the device.
        Buffer_Set(&m.body, (void*)c.body.data(), (uint32_t)c.body.size());
        Buffer_ForwardWrite(&m.body, (uint32_t)c.body.size());
        // An answer would be queued in B's transport, so an unchanged count shows that none was
        // made.
        int before = d.st.b.transport.queue.count;
        EXPECT_EQ(wComDevice_MessageReceived(d.b, &m, d.st.now), c.result);
        EXPECT_EQ(d.st.b.transport.queue.count, before);
    }
    quiet.Stop();
    wComDevice_DestroySession(d.b, s);
}

// Polls a device without a transport. The sources leave the message untouched, so the address 5,
// the network 9 and the function seen below must have been filled in on the way out.
TEST(wComDevice, RotationStampsAddressAndNetwork)
{
    wComDevice d;
    ComValue addr, net;
    ComValue_SetUInt8(&addr, 5);
    ComValue_SetUInt8(&net, 9);
    wComDevice_Initialize(&d, nullptr, &addr, &net);
    struct Src {
        int n = 0;
        // Offers a message on the first call and nothing afterwards, so the owner and the session
        // give one message apiece and the third poll returns 0.
        static int Next(void* ctx, ComMessage*, uint64_t) { return ++static_cast<Src*>(ctx)->n <= 1 ? 1 : 0; }
    } owner, session;
    d.owner = {0, &owner, Src::Next, nullptr, nullptr};
    ComValue f = Str("F");
    wComSession* s = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(&d, nullptr, &f, nullptr, nullptr, &s), 0);
    s->owner.next = Src::Next;
    s->owner.context = &session;
    ComMessage m;
    ComMessage_Clear(&m);
    EXPECT_EQ(wComDevice_NextMessage(&d, &m, 0), 1);   // the owner first
    EXPECT_EQ(m.src.data.ui8, 5);
    EXPECT_EQ(m.network.data.ui8, 9);
    // Cleared so that the stamps of the first message cannot pass for those of the second.
    ComMessage_Clear(&m);
    EXPECT_EQ(wComDevice_NextMessage(&d, &m, 0), 1);   // then the session
    EXPECT_STREQ(m.function.data.string, "F");
    EXPECT_EQ(m.src.data.ui8, 5);
    EXPECT_EQ(wComDevice_NextMessage(&d, &m, 0), 0);
    wComDevice_DestroySession(&d, s);
    wComDevice_Cleanup(&d);
}
