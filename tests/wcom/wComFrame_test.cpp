/*
 * Checks the frame format and the scanner that finds frames in a byte stream. A frame is a mode
 * byte, a two-byte length, a two-byte header CRC and, if there is a body, the body and its own
 * two-byte CRC. Reference frames come from separate helpers, so building and scanning are not
 * checked only against each other. One table of streams is run through the bare scanner, whole and
 * in pieces, and then through both links, with the expected result of each kept side by side.
 */
#include "wcom/wComFrame.h"

#include "support/BytePipe.h"
#include "support/CaptureStdout.h"
#include "wcom/DataLink.h"
#include "wcom/FrameBytes.h"
#include "wcom/wComLink.h"

#include "foundation/CRC.h"
#include "foundation/SystemTime.h"
#include "support/FakeClock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// What a scanner reported, as a short text: "F:FF:abc", "H", "B", "O:501".
std::string Describe(int r, const wComFrameScanner_Event& ev)
{
    char mode[8];
    snprintf(mode, sizeof mode, "%02X", ev.mode);
    switch (r) {
    // The body is not taken as zero-terminated; its length comes from the event.
    case wComFrameScanner_FRAME: return std::string("F:") + mode + ":" + std::string((const char*)ev.body, ev.length);
    case wComFrameScanner_HEADER_CRC: return "H";
    case wComFrameScanner_BODY_CRC: return "B";
    case wComFrameScanner_OVERSIZE: return "O:" + std::to_string(ev.length);
    // An unexpected result code turns into text that no table entry contains, so the comparison
    // fails.
    default: return "?";
    }
}

// Feeds the stream in the given chunk sizes (the rest in one last chunk).
std::vector<std::string> Scan(const std::vector<uint8_t>& stream, const std::vector<size_t>& chunks, uint16_t max = 500)
{
    wComFrameScanner s;
    wComFrameScanner_Initialize(&s, max);
    std::vector<std::string> out;
    size_t pos = 0, c = 0;
    while (pos <= stream.size()) {
        // Takes the next chunk size or, when the list is used up, all that is left: {3} on a
        // 10-byte stream feeds 3 and then 7 bytes. A size of 0 is a valid empty feed.
        size_t n = c < chunks.size() ? chunks[c++] : stream.size() - pos;
        if (n > stream.size() - pos)
            n = stream.size() - pos;
        uint32_t off = 0;
        // Feed stops after each report and tells how many bytes it used, so it is called again on
        // the rest until it asks for more. One chunk can hold several frames.
        for (;;) {
            uint32_t used = 0;
            wComFrameScanner_Event ev;
            int r = wComFrameScanner_Feed(&s, stream.data() + pos + off, (uint32_t)n - off, &used, &ev);
            off += used;
            if (r == wComFrameScanner_NEED_MORE)
                break;
            out.push_back(Describe(r, ev));
        }
        pos += n;
        // The loop condition lets an empty stream be fed once; without this exit it would then
        // repeat forever with empty chunks.
        if (pos == stream.size())
            break;
    }
    return out;
}

// Flips a bit in byte 4, the low byte of the header CRC. Mode and length stay intact, so only the
// checksum is wrong.
std::vector<uint8_t> BadHeaderCrc(std::vector<uint8_t> f)
{
    f[4] ^= 0x01;
    return f;
}
// Damages the body CRC, which ends the frame. The frame needs a body: in an empty one the last
// byte belongs to the header CRC.
std::vector<uint8_t> BadBodyCrc(std::vector<uint8_t> f)
{
    f.back() ^= 0x80;
    return f;
}

// One stream and what comes out of it at three places. The two links differ for an empty data
// frame: wComLink passes an empty body up, DataLink passes nothing.
struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<std::string> events;        // scanner reports in order
    std::vector<std::string> dataLinkUp;    // bodies DataLink passes up
    std::vector<std::string> wComLinkUp;    // bodies wComLink passes up
};

std::vector<Case> Cases()
{
    std::vector<uint8_t> big(500);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)('a' + i % 26);
    std::string bigText(big.begin(), big.end());
    // After a bad header the search resumes inside the bytes already taken. With a stray FF before
    // FF 00 05, the first header read is FF FF 00 05 and one CRC byte; it fails, and the real
    // frame is found from the second FF. Two stray bytes therefore cost two header errors and
    // still lose no frame. After an oversize header the search goes on right behind it, without
    // skipping the announced 501 bytes.
    return {
        {"garbage before a frame", Cat({{0x00, 0x12, 0x55, 0xFE, 0xAD}, RefFrame(0xFF, Bytes("abc"))}),
         {"F:FF:abc"}, {"abc"}, {"abc"}},
        {"two frames back to back", Cat({RefFrame(0xFF, Bytes("one")), RefFrame(0xFF, Bytes("two"))}),
         {"F:FF:one", "F:FF:two"}, {"one", "two"}, {"one", "two"}},
        {"empty data frame", RefFrame(0xFF, {}), {"F:FF:"}, {}, {""}},
        {"control frames", Cat({RefFrame(0xAA, {}), RefFrame(0xAB, {}), RefFrame(0xAC, {})}),
         {"F:AA:", "F:AB:", "F:AC:"}, {}, {}},
        {"largest body", RefFrame(0xFF, big), {"F:FF:" + bigText}, {bigText}, {bigText}},
        {"501 announced, then a valid frame", Cat({RefHeader(0xFF, 501), RefFrame(0xFF, Bytes("next"))}),
         {"O:501", "F:FF:next"}, {"next"}, {"next"}},
        {"bad header CRC, then a valid frame",
         Cat({BadHeaderCrc(RefFrame(0xFF, Bytes("lost"))), RefFrame(0xFF, Bytes("kept"))}),
         // The damaged frame's body and CRC bytes are searched for a mode byte and skipped.
         {"H", "F:FF:kept"}, {"kept"}, {"kept"}},
        {"bad body CRC, then a valid frame",
         Cat({BadBodyCrc(RefFrame(0xFF, Bytes("lost"))), RefFrame(0xFF, Bytes("kept"))}),
         {"B", "F:FF:kept"}, {"kept"}, {"kept"}},
        {"stray mode byte before a frame", Cat({{0xFF}, RefFrame(0xFF, Bytes("hello"))}),
         {"H", "F:FF:hello"}, {"hello"}, {"hello"}},
        {"stray heartbeat byte before a heartbeat and a frame",
         Cat({{0xAA}, RefFrame(0xAA, {}), RefFrame(0xFF, Bytes("x"))}), {"H", "F:AA:", "F:FF:x"}, {"x"}, {"x"}},
        {"two stray mode bytes before a frame", Cat({{0xAC, 0xFF}, RefFrame(0xFF, Bytes("hi"))}),
         {"H", "H", "F:FF:hi"}, {"hi"}, {"hi"}},
    };
}

} // namespace

// Pins the reference CRC to the known X-25 check value, since the expected frames rest on it, and
// holds crc16 started at 0xFFFF to the same result.
TEST(wComFrame, ReferenceCrcIsX25)
{
    const char* check = "123456789";
    EXPECT_EQ(RefCrcX25((const uint8_t*)check, 9), 0x906E);
    EXPECT_EQ(crc16(0xFFFF, check, 9), 0x906E);
}

TEST(wComFrame, BuildMatchesTheLayout)
{
    uint8_t frame[WCOMFRAME_MAX];
    // A frame without a body ends after the header CRC, so it has 5 bytes; with a body it has n +
    // 7.
    EXPECT_EQ(wComFrame_Build(frame, wComFrameMode_HEARTBEAT, 0), 5u);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 5), RefFrame(0xAA, {}));
    const uint8_t heartbeat[] = {0xAA, 0x00, 0x00, 0x00, 0x00};
    uint16_t crc = RefCrcX25(heartbeat, 3);
    EXPECT_EQ(frame[3], crc >> 8);
    EXPECT_EQ(frame[4], crc & 0xFF);

    // The lengths straddle the point where the high length byte comes into use (255 is 00 FF, 256
    // is 01 00) and reach the largest body of 500.
    for (uint16_t n : {1, 2, 16, 255, 256, 499, 500}) {
        std::vector<uint8_t> body(n);
        // Adding n shifts the pattern, so bytes left in the frame from the previous length do not
        // match.
        for (uint16_t i = 0; i < n; i++)
            body[i] = (uint8_t)(i * 7 + n);
        // The body has to lie at offset 5 before the build, which writes the header in front of it
        // and the CRC behind it.
        memcpy(frame + 5, body.data(), n);
        EXPECT_EQ(wComFrame_Build(frame, wComFrameMode_DATA, n), n + 7u);
        EXPECT_EQ(std::vector<uint8_t>(frame, frame + n + 7), RefFrame(0xFF, body)) << n;
    }
    // Only the two length bytes of this array are compared; the zeros merely hold the CRC places,
    // which the reference frame checks.
    const uint8_t expected[] = {0xFF, 0x00, 0x02, 0, 0, 'h', 'i', 0, 0};
    memcpy(frame + 5, "hi", 2);
    wComFrame_Build(frame, 0xFF, 2);
    std::vector<uint8_t> ref = RefFrame(0xFF, Bytes("hi"));
    EXPECT_EQ(frame[1], expected[1]);
    EXPECT_EQ(frame[2], expected[2]);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 9), ref);
}

TEST(wComFrame, PrepareBufferCompletesInPlace)
{
    wComLink_Buffer b;
    wComLink_ResetBuffer(&b);
    memcpy(b.storage + 5, "abc", 3);
    // Before the call the length counts the body alone, afterwards the complete frame: 3 becomes
    // 10. The cursor at 0 means that nothing has been sent yet.
    b.length = 3;
    wComLink_PrepareBuffer(&b, wComFrameMode_DATA);
    EXPECT_EQ(b.ready, 1);
    EXPECT_EQ(b.length, 10);
    EXPECT_EQ(b.cursor, 0u);
    EXPECT_EQ(std::vector<uint8_t>(b.storage, b.storage + 10), RefFrame(0xFF, Bytes("abc")));
    wComLink_ResetBuffer(&b);
    EXPECT_EQ(b.ready, 0);
    EXPECT_EQ(b.length, 0);
}

TEST(wComFrame, ScannerTableWhole)
{
    for (const Case& c : Cases())
        EXPECT_EQ(Scan(c.stream, {}), c.events) << c.name;
}

TEST(wComFrame, ScannerTableSplitAtEveryBoundary)
{
    for (const Case& c : Cases()) {
        // Both ends are included, so the scanner also meets an empty feed. Its state must survive
        // a cut within the header, the body or either CRC.
        for (size_t k = 0; k <= c.stream.size(); k++)
            ASSERT_EQ(Scan(c.stream, {k}), c.events) << c.name << " split at " << k;
        std::vector<size_t> ones(c.stream.size(), 1);
        EXPECT_EQ(Scan(c.stream, ones), c.events) << c.name << " byte by byte";
    }
}

// The limit is inclusive: with a maximum of 4, five bytes are reported as oversize and four pass.
TEST(wComFrame, ScannerHonoursASmallerMaximum)
{
    EXPECT_EQ(Scan(Cat({RefFrame(0xFF, Bytes("12345")), RefFrame(0xFF, Bytes("1234"))}), {}, 4),
              (std::vector<std::string>{"O:5", "F:FF:1234"}));
}

TEST(wComFrame, ScannerRecoversFromAnUnknownState)
{
    wComFrameScanner s;
    wComFrameScanner_Initialize(&s, 500);
    // Sets a state the scanner does not know. It must still find the frame in the same call
    // instead of getting stuck.
    s.state = 9;
    std::vector<uint8_t> f = RefFrame(0xFF, Bytes("ok"));
    uint32_t used = 0;
    wComFrameScanner_Event ev;
    EXPECT_EQ(wComFrameScanner_Feed(&s, f.data(), (uint32_t)f.size(), &used, &ev), wComFrameScanner_FRAME);
    EXPECT_EQ(std::string((const char*)ev.body, ev.length), "ok");
}

// ---- The same table through both links --------------------------------------

namespace {

struct Upper {
    std::vector<std::string> bodies;
    std::vector<uint32_t> states;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Upper* u = static_cast<Upper*>(ctx);
        u->bodies.emplace_back((const char*)m->body.m_ReadPtr, m->body.m_Unread);
        u->states.push_back(m->state);
        EXPECT_EQ(m->proto, (uint32_t)ComMessage_ProtoType_WCOM);
        return 1;
    }
};

} // namespace

TEST(wComFrame, TableThroughDataLink)
{
    for (const Case& c : Cases()) {
        BytePipe pipe;
        DataLink link;
        DataLink_Initialize(&link);
        DataLinkCarrier carrier = pipe.b.Carrier(false);
        DataLink_Setup(&link, &carrier);
        Upper up;
        link.funcOut.context = &up;
        link.funcOut.received = Upper::Received;
        pipe.FeedTo(pipe.b, c.stream);
        CaptureStdout capture;
        // The limit of 100 cycles makes a link that stops reading fail the comparison instead of
        // hanging the test.
        for (uint64_t now = 1000; !pipe.b.Inbox().empty() && now < 1100; now++)
            DataLink_Work(&link, now);
        std::string log = capture.Stop();
        EXPECT_EQ(up.bodies, c.dataLinkUp) << c.name;
        for (const std::string& e : c.events) {
            if (e == "H") {
                EXPECT_NE(log.find("DataLink Header CRC Failed! crc_in: 0x"), std::string::npos) << c.name;
            } else if (e == "B") {
                EXPECT_NE(log.find("DataLink Body CRC Failed\r\n"), std::string::npos) << c.name;
            } else if (e == "O:501") {
                EXPECT_NE(log.find("Warning! wComLink RX exceeded ComMessage_MAX_SIZE (500)! > 501\r\n"),
                          std::string::npos)
                    << c.name;
            }
        }
        DataLink_Dispose(&link);
    }
}

TEST(wComFrame, HeaderCrcLogShowsBothValues)
{
    BytePipe pipe;
    DataLink link;
    DataLink_Initialize(&link);
    DataLinkCarrier carrier = pipe.b.Carrier(false);
    DataLink_Setup(&link, &carrier);
    // The received CRC bytes 12 34 read as 0x1234, high byte first. No body follows, as the header
    // alone decides.
    pipe.FeedTo(pipe.b, {0xFF, 0x00, 0x03, 0x12, 0x34});
    CaptureStdout capture;
    DataLink_Work(&link, 1000);
    std::string log = capture.Stop();
    const uint8_t h[] = {0xFF, 0x00, 0x03};
    char expected[128];
    snprintf(expected, sizeof expected, "DataLink Header CRC Failed! crc_in: 0x1234 crc_calc: 0x%04X\r\n",
             RefCrcX25(h, 3));
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    DataLink_Dispose(&link);
}

TEST(wComFrame, TableThroughwComLink)
{
    FakeClock::Install();
    for (const Case& c : Cases()) {
        BytePipe pipe;
        wComLink link;
        // The link takes its start time from the clock during initialization, so the clock must
        // already agree with the first cycle.
        FakeClock::monoMS = 1000;
        wComLink_Initialize(&link, &pipe.b, nullptr, BytePipe::End::Read, BytePipe::End::Write, nullptr);
        Upper up;
        link.funcOut.context = &up;
        link.funcOut.received = Upper::Received;
        pipe.FeedTo(pipe.b, c.stream);
        CaptureStdout capture;
        for (uint64_t now = 1000; !pipe.b.Inbox().empty() && now < 1100; now++)
            wComLink_Work(&link, now);
        std::string log = capture.Stop();
        EXPECT_EQ(up.bodies, c.wComLinkUp) << c.name;
        for (uint32_t s : up.states)
            EXPECT_EQ(s, (uint32_t)ComMessage_State_RECEIVED);
        uint32_t crcErrors = 0;
        // Header and body errors both count, oversize frames do not: two stray mode bytes give 2,
        // the 501-byte header gives 0.
        for (const std::string& e : c.events)
            crcErrors += (e == "H" || e == "B");
        EXPECT_EQ(link.current.crcErrors, crcErrors) << c.name;
        EXPECT_EQ(log, "") << c.name;   // nothing logged without the debug switch
        wComLink_Dispose(&link);
    }
    FakeClock::Remove();
}
