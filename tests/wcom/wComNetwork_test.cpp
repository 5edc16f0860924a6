/*
 * Checks the layer that writes a message's header and body into a frame body and reads them back.
 * Hand-written bytes pin the layout and the error codes, and random messages go through build and
 * parse to show that both agree. Further tests cover the clock service behind the method "UTC",
 * which this layer handles itself. At the end two full stacks exchange messages over a pipe that
 * damages bytes, and the arrivals are compared with what was sent.
 */
#include "wcom/wComNetwork.h"

#include "support/BytePipe.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "wcom/FrameBytes.h"
#include "wcom/LinkStack.h"
#include "wcom/MessageGen.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

// Stands for the layer above. The body bytes are copied separately from the message, so a check
// does not depend on the receive buffer.
struct Upper {
    int calls = 0;
    int answer = 1;
    ComMessage last;
    std::vector<uint8_t> body;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Upper* u = static_cast<Upper*>(ctx);
        u->calls++;
        u->last = *m;
        u->body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        return u->answer;
    }
};

// Parses bytes as a received frame body.
int Parse(wComNetwork* net, const std::vector<uint8_t>& bytes, ComMessage* m, uint64_t now = 5)
{
    // Clears the record first, then lets the body work directly on the given bytes, so they must
    // outlive the use of m. A test that needs old contents in the record cannot go through here.
    ComMessage_Clear(m);
    Buffer_Set(&m->body, (void*)bytes.data(), (uint32_t)bytes.size());
    Buffer_ForwardWrite(&m->body, (uint32_t)bytes.size());
    return wComNetwork_MessageReceived(net, m, now);
}

// Fixed header: version 1, presence, flags, hops 0, type UnAck, proto WCOM, content RAW.
std::vector<uint8_t> Head(uint8_t presence, uint8_t flags)
{
    // The presence bits, from 0x01 up, stand for id, sequence, network, src, dst, function,
    // channel and method. In the flags, 0x01 announces a segment, 0x02 high speed and 0x04 the
    // cryptography bytes.
    return {1, presence, flags, 0, 5, 1, 0};
}

// A value that is present but of type NONE: its type byte alone, with no data behind it.
const std::vector<uint8_t> kNoneSeq = {0x00};

} // namespace

// Negative results tell which part of the header could not be read, in the order of the wire. An
// empty body and version 0 give 0: nothing is passed up, yet it is no error.
TEST(wComNetwork, ParseCodes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
    };
    const std::vector<uint8_t> utc = {0x0C, 'U', 'T', 'C', 0};
    // The truncated cases stop inside a value. A type byte of 0x04 needs 8 bytes, so 7 give -5. A
    // segment with the id 01 07 and then three bytes lacks one byte of its address and gives -13;
    // with the address complete and three more bytes, it lacks one byte of its size and gives -14.
    // The case with a body carries the method "UTC" in a message of type 5 and is passed up,
    // unlike the messages of type 1 that UtcBody builds.
    const Case cases[] = {
        {"empty body", {}, 0},
        {"version 0", {0, 0x02, 0, 0, 5, 1, 0, 0}, 0},
        {"2 bytes", {1, 0x02}, -1},
        {"3 bytes", {1, 0x02, 0}, -2},
        {"6 bytes", {1, 0x02, 0, 0, 5, 1}, -2},
        {"content 3", {1, 0x02, 0, 0, 5, 1, 3, 0}, -3},
        {"id truncated", Cat({Head(0x03, 0), {0x03, 0x00, 0x01}}), -4},
        {"id missing", Head(0x03, 0), -4},
        {"sequence missing", Head(0x02, 0), -5},
        {"sequence truncated u64", Cat({Head(0x02, 0), {0x04, 1, 2, 3, 4, 5, 6, 7}}), -5},
        {"network truncated", Cat({Head(0x06, 0), kNoneSeq, {0x02, 0x01}}), -6},
        {"src not a type", Cat({Head(0x0A, 0), kNoneSeq, {0x40}}), -7},
        {"dst string without end", Cat({Head(0x12, 0), kNoneSeq, {0x0C, 'a', 'b'}}), -8},
        {"function uuid short", Cat({Head(0x22, 0), kNoneSeq, {0x0E, 1, 2, 3}}), -9},
        {"channel missing", Cat({Head(0x42, 0), kNoneSeq}), -10},
        {"method truncated", Cat({Head(0x82, 0), kNoneSeq, {0x03, 0, 0}}), -11},
        {"segment id missing", Cat({Head(0x02, 0x01), kNoneSeq}), -12},
        {"segment address short", Cat({Head(0x02, 0x01), kNoneSeq, {0x01, 7, 0, 0, 1}}), -13},
        {"segment size short", Cat({Head(0x02, 0x01), kNoneSeq, {0x01, 7, 0, 0, 0, 1, 0, 0, 0}}), -14},
        {"crypto marker missing", Cat({Head(0x02, 0x04), kNoneSeq}), -15},
        {"crypto marker 2", Cat({Head(0x02, 0x04), kNoneSeq, {2, 0}}), -16},
        {"crypto bits missing", Cat({Head(0x02, 0x04), kNoneSeq, {1}}), -17},
        {"crypto bits 0x08", Cat({Head(0x02, 0x04), kNoneSeq, {1, 0x08}}), -18},
        {"crypto bits 0x80", Cat({Head(0x02, 0x04), kNoneSeq, {1, 0x80}}), -18},
        {"smallest message", Cat({Head(0x02, 0), kNoneSeq}), 1},
        {"with a body", Cat({Head(0x82, 0), kNoneSeq, utc, {9, 9, 9}}), 1},
        {"any version above 0 is 1", {7, 0x02, 0, 0, 5, 1, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        wComNetwork net;
        wComNetwork_Initialize(&net);
        Upper up;
        net.funcOut.context = &up;
        net.funcOut.received = Upper::Received;
        ComMessage m;
        EXPECT_EQ(Parse(&net, c.bytes, &m), c.result) << c.name;
        // The layer above must see a message only when its whole header was accepted.
        EXPECT_EQ(up.calls, c.result == 1 ? 1 : 0) << c.name;
    }
}

TEST(wComNetwork, ParsedFieldsAndBodyPosition)
{
    wComNetwork net;
    wComNetwork_Initialize(&net);
    Upper up;
    net.funcOut = {0, &up, nullptr, Upper::Received, nullptr};
    // All eight presence bits are set, and the flags 0x03 announce a segment and high speed.
    // Numbers are sent high byte first, so 00 00 01 00 is 256.
    std::vector<uint8_t> bytes = {1, 0xFF, 0x03, 4, 8, 1, 2,
                                  0x02, 0x12, 0x34,             // id UI16 0x1234
                                  0x03, 0, 0, 0, 9,             // sequence UI32 9
                                  0x01, 7,                      // network UI8 7
                                  0x01, 1,                      // src UI8 1
                                  0x01, 2,                      // dst UI8 2
                                  0x0C, 'C', 'o', 'r', 'e', 0,  // function "Core"
                                  0x00,                         // channel NONE, present bit set
                                  0x0C, 'R', 'e', 'a', 'd', 0,  // method "Read"
                                  0x02, 0x00, 0x05, 0, 0, 1, 0, 0, 0, 2, 0,   // segment UI16 5, 256, 512
                                  '{', '}'};
    ComMessage m;
    EXPECT_EQ(Parse(&net, bytes, &m, 77), 1);
    const ComMessage& g = up.last;
    EXPECT_EQ(g.type, 8u);
    EXPECT_EQ(g.proto, 1u);
    EXPECT_EQ(g.content, 2u);
    // Receiving leaves the hop count as it was sent; it is building that adds one.
    EXPECT_EQ(g.hops, 4);
    EXPECT_EQ(g.highSpeed, 1);
    EXPECT_EQ(g.id.type, ComValue_Type_UI16);
    EXPECT_EQ(g.id.data.ui16, 0x1234);
    EXPECT_EQ(g.sequence.data.ui32, 9u);
    EXPECT_STREQ(g.function.data.string, "Core");
    EXPECT_EQ(g.channel.type, ComValue_Type_NONE);
    EXPECT_STREQ(g.method.data.string, "Read");
    EXPECT_EQ(g.segment.id.data.ui16, 5);
    EXPECT_EQ(g.segment.address, 256u);
    EXPECT_EQ(g.segment.size, 512u);
    // The time of the message is the time given to the receive call, not something read from the
    // wire.
    EXPECT_EQ(g.time, 77u);
    EXPECT_EQ(up.body, Bytes("{}"));
}

TEST(wComNetwork, BuildIsByteExact)
{
    wComNetwork net;
    wComNetwork_Initialize(&net);
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Request;
    m.proto = ComMessage_ProtoType_WCOM;
    m.content = ComMessage_Content_JSON;
    // Written as 3, because building a frame counts one more hop.
    m.hops = 2;
    ComValue_SetUInt16(&m.id, 0xBEEF);
    ComValue_SetUInt8(&m.dst, 3);
    ComMessage_SetMethodString(&m, "Hi");
    m.cryptography.AES_Encrypted = 1;
    uint8_t bodyBytes[2] = {'x', 'y'};
    Buffer_Set(&m.body, bodyBytes, 2);
    Buffer_ForwardWrite(&m.body, 2);
    uint8_t storage[500];
    ComMessage frame;
    ComMessage_Clear(&frame);
    Buffer_Set(&frame.body, storage, sizeof storage);
    ASSERT_EQ(wComNetwork_BuildMessage(&net, &frame, &m), 0);
    // The presence byte 0x93 is 0x80 + 0x10 + 0x02 + 0x01: method, dst, sequence and id. The
    // sequence was never set and is still written, as the single byte 0x00. The pair 1, 4 before
    // the body is the cryptography marker and the bit for AES_Encrypted.
    const uint8_t expected[] = {1, 0x93, 0x04, 3, 8, 1, 2, 0x02, 0xBE, 0xEF, 0x00, 0x01, 3, 0x0C, 'H', 'i', 0, 1, 0x04, 'x', 'y'};
    ASSERT_EQ(frame.body.m_DataSize, sizeof expected);
    EXPECT_EQ(memcmp(storage, expected, sizeof expected), 0);
    EXPECT_EQ(frame.type, (uint32_t)ComMessage_Type_Request);
    // The header size counts the same bytes (the sequence then being UI64 0).
    ComMessage_Clear(&m);
    EXPECT_EQ(wComNetwork_GetHeaderSize(&m), 7u + 9u);
    // Measuring changes the message: a missing sequence becomes a UI64 of 0 and takes 9 bytes.
    // Building alone leaves it as NONE, which takes 1.
    EXPECT_EQ(m.sequence.type, ComValue_Type_UI64);
}

TEST(wComNetwork, GetMaxSizeIsTheLinkLessTheHeader)
{
    wComNetwork net;
    wComNetwork_Initialize(&net);
    ComMessage m;
    ComMessage_Clear(&m);
    EXPECT_EQ(wComNetwork_GetMaxSize(&net, &m), 500 - 16);   // 7 fixed and a UI64 sequence
    net.funcIn = {0, nullptr, DataLink_GetMaxSize};
    ComMessage_SetMethodString(&m, "Discover");
    ComValue_SetUInt8(&m.src, 1);
    int max = wComNetwork_GetMaxSize(&net, &m);
    // "Discover" takes a type byte, 8 letters and a zero byte, the src a type byte and one more,
    // which leaves 472.
    EXPECT_EQ(max, 500 - 16 - 10 - 2);
    // The header of 28 bytes is larger than this limit of 10, and the difference must not turn
    // negative.
    net.funcIn.getMaxSize = [](void*, ComMessage*) { return 10; };
    EXPECT_EQ(wComNetwork_GetMaxSize(&net, &m), 0);   // never below 0

    // A body of exactly the maximum fits a 500-byte frame; one more gives -14.
    net.funcIn.getMaxSize = DataLink_GetMaxSize;
    uint8_t storage[500];
    std::vector<uint8_t> body(max + 1, 0x42);
    // The message kept the UI64 sequence from the measurement, so the header built here has the 28
    // bytes that were reckoned with: 28 + 472 is exactly 500.
    for (int extra : {0, 1}) {
        Buffer_Set(&m.body, body.data(), (uint32_t)body.size());
        Buffer_ForwardWrite(&m.body, (uint32_t)(max + extra));
        ComMessage frame;
        ComMessage_Clear(&frame);
        Buffer_Set(&frame.body, storage, sizeof storage);
        CaptureStdout capture;
        int r = wComNetwork_BuildMessage(&net, &frame, &m);
        std::string log = capture.Stop();
        if (extra == 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(frame.body.m_DataSize, 500u);
        } else {
            EXPECT_EQ(r, -14);
            EXPECT_NE(log.find("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: "), std::string::npos);
        }
    }
}

TEST(wComNetwork, BuildFailuresNameTheField)
{
    // A frame body too small for each field in turn.
    ComMessage m;
    ComMessage_Clear(&m);
    ComValue_SetUInt64(&m.id, 1);
    ComValue_SetUInt64(&m.sequence, 2);
    ComValue_SetUInt64(&m.network, 3);
    ComValue_SetUInt64(&m.src, 4);
    ComValue_SetUInt64(&m.dst, 5);
    ComValue_SetUInt64(&m.function, 6);
    ComValue_SetUInt64(&m.channel, 7);
    ComValue_SetUInt64(&m.method, 8);
    ComValue_SetUInt64(&m.segment.id, 9);
    // Makes the build write the two cryptography bytes as well; without it the codes -12 and -13
    // could not occur.
    m.cryptography.RSA_Signed = 1;
    // Listed in the order of the wire, where src and dst come before function and channel. The
    // codes do not follow that order, hence -6 and -7 ahead of -4 and -5.
    const int codes[] = {-1, -2, -3, -6, -7, -4, -5, -8, -9};
    wComNetwork net;
    wComNetwork_Initialize(&net);
    uint8_t storage[200];
    for (int i = 0; i < 9; i++) {
        ComMessage frame;
        ComMessage_Clear(&frame);
        // Each value takes 9 bytes, a type byte and 8 of data. For i = 2 the room is 7 + 18 + 8 =
        // 33, one byte short of the network value, so the result is -3.
        Buffer_Set(&frame.body, storage, 7 + 9 * (uint32_t)i + 8);   // room for i values and part of the next
        EXPECT_EQ(wComNetwork_BuildMessage(&net, &frame, &m), codes[i]) << i;
    }
    // The nine values end at 7 + 81 = 88. Behind them come 4 bytes of segment address, 4 of size,
    // the marker and the bits, and each room ends one byte short of one of these: 91, 95, 96 and
    // 97.
    const struct {
        uint32_t room;
        int code;
    } tail[] = {{7 + 81 + 3, -10}, {7 + 81 + 4 + 3, -11}, {7 + 81 + 8, -12}, {7 + 81 + 8 + 1, -13}};
    for (const auto& t : tail) {
        ComMessage frame;
        ComMessage_Clear(&frame);
        Buffer_Set(&frame.body, storage, t.room);
        EXPECT_EQ(wComNetwork_BuildMessage(&net, &frame, &m), t.code) << t.room;
    }
}

TEST(wComNetwork, RoundTripEveryField)
{
    // The fixed seed gives the same messages on every run, so the index printed on a failure leads
    // back to the same message.
    std::mt19937 rng(14);
    wComNetwork net;
    wComNetwork_Initialize(&net);
    Upper up;
    net.funcOut = {0, &up, nullptr, Upper::Received, nullptr};
    for (int i = 0; i < 2000; i++) {
        std::pair<ComMessage, std::vector<uint8_t>> sent = RandomMessage(rng, &net, (uint32_t)i);
        if (i % 7 == 0)
            ComValue_Clear(&sent.first.sequence);   // written as its type byte alone
        // The body travels beside the header in the pair, so the buffer is pointed at this pair's
        // bytes before building.
        Buffer_Set(&sent.first.body, sent.second.data(), (uint32_t)sent.second.size());
        Buffer_ForwardWrite(&sent.first.body, (uint32_t)sent.second.size());
        uint8_t storage[500];
        ComMessage frame;
        ComMessage_Clear(&frame);
        Buffer_Set(&frame.body, storage, sizeof storage);
        ASSERT_EQ(wComNetwork_BuildMessage(&net, &frame, &sent.first), 0) << i;
        // Only the bytes written go on the wire, not the rest of the 500-byte storage.
        std::vector<uint8_t> wire(storage, storage + frame.body.m_DataSize);
        ComMessage got;
        ASSERT_EQ(Parse(&net, wire, &got), 1) << i;
        ASSERT_EQ(HeaderDiff(&sent.first, &up.last), "") << i;
        ASSERT_EQ(up.body, sent.second) << i;
    }
}

// Three of the six flags tell how a message was sent and travel with it. The other three and the
// signer are results a receiver has to find out itself, so a sender that sets them must have no
// effect.
TEST(wComNetwork, NothingFromTheWireMarksAMessageValidatedOrDecrypted)
{
    wComNetwork net;
    wComNetwork_Initialize(&net);
    Upper up;
    net.funcOut = {0, &up, nullptr, Upper::Received, nullptr};
    ComMessage m;
    ComMessage_Clear(&m);
    ComMessage_Cryptography& c = m.cryptography;
    c.RSA_Signed = c.RSA_Validated = c.RSA_Encrypted = c.RSA_Decrypted = c.AES_Encrypted = c.AES_Decrypted = 1;
    uuid_Generate(&c.signer);
    uint8_t storage[500];
    ComMessage frame;
    ComMessage_Clear(&frame);
    Buffer_Set(&frame.body, storage, sizeof storage);
    ASSERT_EQ(wComNetwork_BuildMessage(&net, &frame, &m), 0);
    std::vector<uint8_t> wire(storage, storage + frame.body.m_DataSize);
    // The receiving record still holds flags from an earlier message.
    ComMessage got;
    ComMessage_Clear(&got);
    got.cryptography = c;
    Buffer_Set(&got.body, wire.data(), (uint32_t)wire.size());
    Buffer_ForwardWrite(&got.body, (uint32_t)wire.size());
    // Called directly, as Parse would clear the old flags this test depends on.
    ASSERT_EQ(wComNetwork_MessageReceived(&net, &got, 1), 1);
    const ComMessage_Cryptography& r = up.last.cryptography;
    EXPECT_EQ(r.RSA_Signed, 1);
    EXPECT_EQ(r.RSA_Encrypted, 1);
    EXPECT_EQ(r.AES_Encrypted, 1);
    // These were set both in the message sent and in the record before receiving, so a 0 shows
    // that parsing resets them.
    EXPECT_EQ(r.RSA_Validated, 0);
    EXPECT_EQ(r.RSA_Decrypted, 0);
    EXPECT_EQ(r.AES_Decrypted, 0);
    EXPECT_EQ(uuid_IsEmpty(&r.signer), 1);
}

// The layer above fills a message of its own, and the network layer then writes header and body
// into the frame. The three calls of the source stand for a message that fits, no message, and one
// that is too long.
TEST(wComNetwork, NextMessageBuildsIntoTheFrame)
{
    struct Source {
        int calls = 0;
        static int Next(void* ctx, ComMessage* m, uint64_t)
        {
            Source* s = static_cast<Source*>(ctx);
            s->calls++;
            EXPECT_EQ(m->type, (uint32_t)ComMessage_Type_UnAck);
            EXPECT_EQ(m->body.m_Capacity, 500u);
            if (s->calls == 2)
                return 0;
            Buffer_AddBuffer(&m->body, "abc", 3);
            // The body is then 500 bytes; it fits the source's buffer, but with the 8 header bytes
            // it does not fit the frame.
            if (s->calls == 3)   // too much for the frame
                Buffer_AddBuffer(&m->body, std::vector<uint8_t>(497).data(), 497);
            return 1;
        }
    } src;
    wComNetwork net;
    wComNetwork_Initialize(&net);
    net.funcOut = {0, &src, Source::Next, nullptr, nullptr};
    uint8_t storage[500];
    ComMessage frame;
    ComMessage_Clear(&frame);
    Buffer_Set(&frame.body, storage, sizeof storage);
    EXPECT_EQ(wComNetwork_NextMessage(&net, &frame, 1), 1);
    // The header is the 7 fixed bytes and one byte for the sequence of type NONE.
    EXPECT_EQ(frame.body.m_DataSize, 8u + 3u);
    EXPECT_EQ(storage[3], 1);   // hops 0 + 1
    EXPECT_EQ(memcmp(storage + 8, "abc", 3), 0);
    EXPECT_EQ(wComNetwork_NextMessage(&net, &frame, 2), 0);
    // Empties the frame so that the third call fails for the size of its own message, not for what
    // the first one left behind.
    Buffer_Reset(&frame.body);
    CaptureStdout capture;
    // A message that cannot be built is logged and reported as no message.
    EXPECT_EQ(wComNetwork_NextMessage(&net, &frame, 3), 0);
    EXPECT_NE(capture.Stop().find("wComNetwork_NextMessage.wComNetwork_BuildMessage: -14\r\n"), std::string::npos);
    net.funcOut.next = nullptr;
    EXPECT_EQ(wComNetwork_NextMessage(&net, &frame, 4), 0);
    wComNetwork* p = nullptr;
    EXPECT_EQ(wComNetwork_InitializePtr(&p), 0);
    EXPECT_EQ(p->utcService, 0);
    wComNetwork_DisposePtr(&p);
    EXPECT_EQ(p, nullptr);
}

// ---- "UTC" ----------------------------------------------------------------

namespace {

std::vector<uint8_t> UtcBody(uint8_t form, const std::vector<uint8_t>& time, bool withSrc = false)
{
    // A message of type 1 with a sequence of type NONE and the method "UTC". The presence byte
    // 0x8A adds the src bit to 0x82, and the src must stand before the method, as on the wire. The
    // form byte tells how the time is coded: 1 for a double, 2 for a 64-bit integer.
    std::vector<uint8_t> b = {1, (uint8_t)(withSrc ? 0x8A : 0x82), 0, 0, 1, 1, 0, 0x00};
    if (withSrc)
        b.insert(b.end(), {0x01, 0x07});
    b.insert(b.end(), {0x0C, 'U', 'T', 'C', 0, form});
    b.insert(b.end(), time.begin(), time.end());
    return b;
}

std::vector<uint8_t> U64(uint64_t v)
{
    std::vector<uint8_t> b(8);
    // High byte first: i = 0 takes the top 8 bits with a shift of 56, i = 7 the lowest with a
    // shift of 0.
    for (int i = 0; i < 8; i++)
        b[i] = (uint8_t)(v >> (56 - 8 * i));
    return b;
}

std::vector<uint8_t> F64(double d)
{
    uint64_t bits;
    // Takes the bits of the double as they are, which then go out high byte first like an integer.
    memcpy(&bits, &d, 8);
    return U64(bits);
}

std::vector<uint8_t> NoForm()
{
    std::vector<uint8_t> b = UtcBody(2, {});
    // Drops the form byte, so the message ends right after its method.
    b.pop_back();
    return b;
}

struct ClockFixture {
    // The clock starts at the same value as start in the test below; the two must stay equal for
    // the unchanged cases to hold.
    ClockFixture() { FakeClock::Install(); FakeClock::wallMS = 1704283207500ull; }
    ~ClockFixture() { FakeClock::Remove(); }
};

} // namespace

// The clock may move only for a known form with a complete, finite time that is not negative and
// lies below 2^63. A request that fails this is still consumed: the result is 1 and nothing is
// passed up, which also holds while the service is off. With a src the message goes to the layer
// above instead.
TEST(wComNetwork, UtcSetsTheClockOnlyWhenSwitchedOnAndSane)
{
    const uint64_t start = 1704283207500ull;
    const uint64_t target = 1767225600000ull;   // 2026-01-01
    struct Case {
        const char* name;
        bool on;
        std::vector<uint8_t> body;
        int result;
        uint64_t clock;
        int passedUp;
    };
    // In form 1 the fraction is cut off and not rounded: target + 0.75 sets the clock to target.
    const Case cases[] = {
        {"form 2", true, UtcBody(2, U64(target)), 1, target, 0},
        {"form 1", true, UtcBody(1, F64((double)target + 0.75)), 1, target, 0},
        {"switched off", false, UtcBody(2, U64(target)), 1, start, 0},
        {"with a src it is no service of this layer", true, UtcBody(2, U64(target), true), 1, start, 1},
        {"NaN", true, UtcBody(1, F64(std::numeric_limits<double>::quiet_NaN())), 1, start, 0},
        {"infinite", true, UtcBody(1, F64(std::numeric_limits<double>::infinity())), 1, start, 0},
        {"negative", true, UtcBody(1, F64(-5000.0)), 1, start, 0},
        {"2^63 as double", true, UtcBody(1, F64(9223372036854775808.0)), 1, start, 0},
        {"huge double", true, UtcBody(1, F64(1e300)), 1, start, 0},
        {"2^63 as u64", true, UtcBody(2, U64(1ull << 63)), 1, start, 0},
        {"form 3", true, UtcBody(3, U64(target)), 1, start, 0},
        {"short u64", true, UtcBody(2, {1, 2, 3}), 1, start, 0},
        {"no form", true, NoForm(), 1, start, 0},
    };
    for (const Case& c : cases) {
        // A new clock for each case, so that a time set by one case does not carry over into the
        // next.
        ClockFixture clock;
        wComNetwork net;
        wComNetwork_Initialize(&net);
        wComNetwork_SetUTCService(&net, c.on);
        Upper up;
        net.funcOut = {0, &up, nullptr, Upper::Received, nullptr};
        ComMessage m;
        CaptureStdout capture;
        EXPECT_EQ(Parse(&net, c.body, &m), c.result) << c.name;
        std::string log = capture.Stop();
        EXPECT_EQ(FakeClock::wallMS, c.clock) << c.name;
        EXPECT_EQ(up.calls, c.passedUp) << c.name;
        // The log line must appear exactly when the clock was changed.
        EXPECT_EQ(log.find("Updated UTC from server") != std::string::npos, c.clock != start) << c.name << log;
    }
}

// ---- Link and network over a faulty stream ----------------------------------

namespace {

// The place of a frame in the stream, with end being the first byte behind it. Frames that carry
// no message have the index 0xFFFFFFFF.
struct FrameSpan {
    uint64_t start, end;
    uint8_t mode;
    uint32_t index;   // of a data frame's message
};

// The frames of a clean stream with their offsets.
std::vector<FrameSpan> Spans(const std::vector<uint8_t>& log)
{
    std::vector<FrameSpan> spans;
    wComFrameScanner s;
    wComFrameScanner_Initialize(&s, 500);
    uint32_t off = 0;
    for (;;) {
        uint32_t used = 0;
        wComFrameScanner_Event ev;
        int r = wComFrameScanner_Feed(&s, log.data() + off, (uint32_t)log.size() - off, &used, &ev);
        off += used;
        if (r == wComFrameScanner_NEED_MORE)
            break;
        // Feed stops right behind a frame, so its start is the offset less its length: 5 without a
        // body, otherwise the body and 7. This holds only for an undamaged stream, where each
        // report is a complete frame.
        uint32_t len = ev.length == 0 ? 5 : ev.length + 7u;
        uint32_t index = 0xFFFFFFFFu;
        if (ev.mode == 0xFF && ev.length > 0) {
            // The message index is the body's first 4 bytes, behind the network header.
            ComMessage m;
            ComMessage_Clear(&m);
            Buffer_Set(&m.body, (void*)ev.body, ev.length);
            Buffer_ForwardWrite(&m.body, ev.length);
            wComNetwork net;
            // A network layer made just for this frame strips the header, and its handler keeps
            // the message body for IndexOf.
            wComNetwork_Initialize(&net);
            std::vector<uint8_t> body;
            net.funcOut.context = &body;
            net.funcOut.received = [](void* ctx, ComMessage* mm, uint64_t) {
                static_cast<std::vector<uint8_t>*>(ctx)->assign(mm->body.m_ReadPtr, mm->body.m_ReadPtr + mm->body.m_Unread);
                return 1;
            };
            wComNetwork_MessageReceived(&net, &m, 0);
            index = IndexOf(body);
        }
        spans.push_back({off - len, off, ev.mode, index});
    }
    return spans;
}

} // namespace

// Sends random messages from A to B with random faults on the way and checks
// that nothing damaged arrives, the rest arrive in order, and a fault costs
// at most the frame it struck and the one behind it.
void RunFaultyStream(LinkKind kind, uint32_t seed, uint32_t permille, int count)
{
    BytePipe pipe;
    StackSide a, b;
    a.Init(kind, &pipe.a, BytePipe::End::Read, BytePipe::End::Write);
    b.Init(kind, &pipe.b, BytePipe::End::Read, BytePipe::End::Write);
    // Damages only what A writes, at the given rate per thousand. The seed also drives the
    // messages, so a failing run can be repeated.
    pipe.a.RandomFaults(seed, permille);
    std::mt19937 rng(seed);
    std::vector<std::pair<ComMessage, std::vector<uint8_t>>> sent;
    for (int i = 0; i < count; i++) {
        sent.push_back(RandomMessage(rng, &a.network, (uint32_t)i));
        // B's arrivals are checked against the entry kept in sent, while this copy is used up by
        // sending.
        a.outgoing.push_back(sent.back());
    }
    CaptureStdout quiet;   // the DataLink logs every CRC failure
    uint64_t now = 1000;
    // Runs until the queue and the pipe have been empty for 50 cycles in total, which gives B time
    // to finish what it has already read.
    for (int idle = 0; idle < 50; now += 2) {
        a.Work(now);
        b.Work(now);
        if (a.outgoing.empty() && pipe.toB.empty())
            idle++;
    }
    quiet.Stop();

    // Nothing damaged, in order, no duplicates.
    int64_t lastIndex = -1;
    for (const ReceivedMessage& r : b.received) {
        uint32_t index = IndexOf(r.body);
        // Checked first, because the index is used below to look up the message sent.
        ASSERT_LT(index, (uint32_t)count);
        // A strictly rising index rules out both duplicates and a changed order, while gaps from
        // lost messages are allowed.
        ASSERT_GT((int64_t)index, lastIndex);
        lastIndex = index;
        ASSERT_EQ(r.body, sent[index].second) << index;
        ASSERT_EQ(HeaderDiff(&sent[index].first, &r.header), "") << index;
    }
    // Every message whose frame and the frame before it went through
    // untouched arrived.
    std::vector<FrameSpan> spans = Spans(pipe.a.log);
    std::vector<bool> arrived(count, false);
    for (const ReceivedMessage& r : b.received)
        arrived[IndexOf(r.body)] = true;
    auto damaged = [&](const FrameSpan& s) {
        for (uint64_t at : pipe.a.faultAt)
            if (at >= s.start && at < s.end)
                return true;
        return false;
    };
    int expected = 0;
    for (size_t i = 0; i < spans.size(); i++) {
        // A damaged frame may take the one behind it along, for instance when its missing bytes
        // are filled from the next frame. A fault in frame 7 thus excuses 7 and 8, but the message
        // in 9 must arrive.
        if (spans[i].index == 0xFFFFFFFFu || damaged(spans[i]) || (i > 0 && damaged(spans[i - 1])))
            continue;
        expected++;
        EXPECT_TRUE(arrived[spans[i].index]) << "message " << spans[i].index << " lost";
    }
    if (permille == 0) {
        EXPECT_EQ((int)b.received.size(), count);
    }
    // Out of 3000 messages more than 750 must have been required to arrive; otherwise the loop
    // would have proved little.
    EXPECT_GT(expected, count / 4);   // the check above was not vacuous
    if (permille != 0) {
        // Makes sure that the pipe really did damage the stream.
        EXPECT_GT(pipe.a.faultsDone, 10u);
    }
    a.Dispose();
    b.Dispose();
}

// Without faults each of the 500 messages must arrive, over either kind of link.
TEST(wComNetworkStream, CleanStreamBothLinks)
{
    RunFaultyStream(LinkKind::Data, 1, 0, 500);
    RunFaultyStream(LinkKind::wCom, 2, 0, 500);
}

TEST(wComNetworkStream, RandomFaultsDataLink)
{
    RunFaultyStream(LinkKind::Data, 11, 1, 3000);
    // Five times the fault rate with half the messages, so faults often strike frames close to
    // each other.
    RunFaultyStream(LinkKind::Data, 12, 5, 1500);
}

TEST(wComNetworkStream, RandomFaultswComLink)
{
    RunFaultyStream(LinkKind::wCom, 21, 1, 3000);
    RunFaultyStream(LinkKind::wCom, 22, 5, 1500);
}
