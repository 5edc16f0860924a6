/*
 * Steps a single wComLink through time and checks connecting, heartbeats, turn-taking, time-outs,
 * limits and statistics. The fixture puts the link on end a of a byte pipe; the test plays the
 * peer by feeding frames to a and reading what reached b. The clock supplies only the start time,
 * and later times are handed to wComLink_Work, so a run over many seconds takes no real waiting.
 * Upper stands for the layer above and Events records the connection changes.
 */
#include "wcom/wComLink.h"

#include "support/BytePipe.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "wcom/FrameBytes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The frames in a byte stream as "AA", "AB", "AC" or "FF:body".
std::vector<std::string> Frames(const std::vector<uint8_t>& stream)
{
    // The scanner starts afresh on every call, so the stream must end on a frame boundary; a frame
    // cut between two calls would be lost. The test with a write limit looks at raw bytes for that
    // reason.
    wComFrameScanner s;
    wComFrameScanner_Initialize(&s, 500);
    std::vector<std::string> out;
    uint32_t off = 0;
    for (;;) {
        uint32_t used = 0;
        wComFrameScanner_Event ev;
        int r = wComFrameScanner_Feed(&s, stream.data() + off, (uint32_t)stream.size() - off, &used, &ev);
        off += used;
        if (r == wComFrameScanner_NEED_MORE)
            break;
        char mode[4];
        snprintf(mode, sizeof mode, "%02X", ev.mode);
        // A checksum or oversize report becomes "bad", so a damaged frame from the link cannot go
        // unnoticed in an exact comparison.
        if (r != wComFrameScanner_FRAME)
            out.push_back("bad");
        else if (ev.mode == 0xFF)
            out.push_back(std::string(mode) + ":" + std::string((const char*)ev.body, ev.length));
        else
            out.push_back(mode);
    }
    return out;
}

struct Upper {
    std::deque<std::string> outgoing;
    std::vector<std::string> received;
    // Hands out one queued text per call and returns 0 when none is left. The link must offer an
    // empty buffer with room for the largest body of 500.
    static int Next(void* ctx, ComMessage* m, uint64_t)
    {
        Upper* u = static_cast<Upper*>(ctx);
        if (u->outgoing.empty())
            return 0;
        EXPECT_EQ(m->proto, (uint32_t)ComMessage_ProtoType_WCOM);
        EXPECT_EQ(m->body.m_Capacity, 500u);
        Buffer_AddBuffer(&m->body, u->outgoing.front().data(), (uint32_t)u->outgoing.front().size());
        u->outgoing.pop_front();
        return 1;
    }
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        static_cast<Upper*>(ctx)->received.emplace_back((const char*)m->body.m_ReadPtr, m->body.m_Unread);
        return 1;
    }
};

// Records the state changes with their times. Event 0 means connected; event 1 means that the
// connection was lost or could not be made.
struct Events {
    std::vector<std::pair<int, uint64_t>> seen;
    static void On(void* ctx, int event, uint64_t now) { static_cast<Events*>(ctx)->seen.emplace_back(event, now); }
};

// The link holds pointers to the pipe, up and events in the same object, so a fixture must stay
// where it was built and not be copied.
struct Fixture {
    BytePipe pipe;
    wComLink link;
    Upper up;
    Events events;
    explicit Fixture(bool withConnect, uint64_t start = 1000)
    {
        FakeClock::Install();
        // Set before the link is initialized, because the receive deadline and the first heartbeat
        // are counted from this time.
        FakeClock::monoMS = start;
        // Without a connect function the link counts as connected from the start and reports no
        // event for it.
        wComLink_Initialize(&link, &pipe.a, withConnect ? BytePipe::End::Connect : nullptr, BytePipe::End::Read,
                            BytePipe::End::Write, BytePipe::End::Disconnect);
        link.funcOut = {0, &up, Upper::Next, Upper::Received, nullptr};
        link.onState = Events::On;
        link.stateContext = &events;
    }
    ~Fixture()
    {
        wComLink_Dispose(&link);
        FakeClock::Remove();
    }
    void Peer(uint8_t mode) { pipe.FeedTo(pipe.a, RefFrame(mode, {})); }
    // Empties the pipe, so each call shows only what was sent since the last one.
    std::vector<std::string> Sent() { return Frames(pipe.Drain(pipe.b)); }
};

int CountOf(const std::vector<std::string>& v, const std::string& s)
{
    int n = 0;
    for (const auto& x : v)
        n += x == s;
    return n;
}

} // namespace

TEST(wComLink, InitializeDefaults)
{
    Fixture f(false);
    EXPECT_EQ(f.link.maxSize, 500);
    EXPECT_EQ(f.link.rxEnable, 1);
    EXPECT_EQ(f.link.tx.enable, 1);
    EXPECT_EQ(f.link.connected, 1);
    // The start time of 1000 plus the receive time-out of 6000. The heartbeat below is due at the
    // start time itself.
    EXPECT_EQ(f.link.rxDeadline, 7000u);
    EXPECT_EQ(f.link.nextHeartbeat, 1000u);
    EXPECT_EQ(f.link.debug, 0);
    Fixture g(true);
    EXPECT_EQ(g.link.connected, 0);
    // With a connect function there is no connection yet and so no deadline running.
    EXPECT_EQ(g.link.rxDeadline, 0u);
    wComLink* p = nullptr;
    ASSERT_EQ(wComLink_InitializePtr(nullptr, nullptr, nullptr, nullptr, nullptr, &p), 0);
    wComLink_DisposePtr(&p);
    EXPECT_EQ(p, nullptr);
}

TEST(wComLink, GetMaxSizeAsksTheLayerBelowWhenSet)
{
    Fixture f(false);
    EXPECT_EQ(wComLink_GetMaxSize(&f.link, nullptr), 500);
    f.link.funcIn.getMaxSize = [](void*, ComMessage*) { return 64; };
    EXPECT_EQ(wComLink_GetMaxSizeFn(&f.link, nullptr), 64);
}

TEST(wComLink, PlainPeerGetsNoRtsOrDtr)
{
    Fixture f(false);
    f.up.outgoing = {"a", "b", "c"};
    std::vector<std::string> all;
    for (uint64_t now = 1000; now < 5000; now += 10) {
        // The peer sends heartbeats only, at 1500, 2500 and so on, and never asks for a turn. Data
        // must then flow without any RTS or DTR from the link.
        if (now % 1000 == 500)
            f.Peer(0xAA);
        wComLink_Work(&f.link, now);
        for (auto& s : f.Sent())
            all.push_back(s);
    }
    EXPECT_EQ(CountOf(all, "AB"), 0);
    EXPECT_EQ(CountOf(all, "AC"), 0);
    EXPECT_EQ(CountOf(all, "FF:a") + CountOf(all, "FF:b") + CountOf(all, "FF:c"), 3);
    EXPECT_EQ(all.front(), "AA");   // the heartbeat is due at once
    EXPECT_GE(CountOf(all, "AA"), 3);  // then one a second while idle
}

TEST(wComLink, AfterThePeersRtsDataOnlyAfterADtrOneFramePerDtr)
{
    Fixture f(false);
    f.up.outgoing = {"one", "two", "three"};
    wComLink_Work(&f.link, 1000);   // heartbeat
    EXPECT_EQ(f.Sent(), (std::vector<std::string>{"AA"}));
    f.Peer(0xAB);
    wComLink_Work(&f.link, 1010);   // the peer asks: a DTR is owed
    EXPECT_EQ(f.Sent(), (std::vector<std::string>{"AC"}));
    EXPECT_EQ(f.link.turnTaking, 1);

    std::vector<std::string> sent;
    // Many cycles pass without a DTR. The frames are counted instead of compared as a list, so a
    // heartbeat among them would do no harm.
    for (uint64_t now = 1020; now < 1500; now += 10) {
        wComLink_Work(&f.link, now);
        for (auto& s : f.Sent())
            sent.push_back(s);
    }
    EXPECT_EQ(CountOf(sent, "FF:one"), 0);   // no data without the peer's DTR
    EXPECT_EQ(CountOf(sent, "AB"), 1);       // it asks once and waits

    f.Peer(0xAC);
    // The DTR is read and the waiting frame sent within the same cycle.
    wComLink_Work(&f.link, 1500);
    EXPECT_EQ(f.Sent(), (std::vector<std::string>{"FF:one"}));
    sent.clear();
    for (uint64_t now = 1510; now < 1900; now += 10) {
        wComLink_Work(&f.link, now);
        for (auto& s : f.Sent())
            sent.push_back(s);
    }
    EXPECT_EQ(CountOf(sent, "FF:two"), 0);   // one frame per DTR
    f.Peer(0xAC);
    wComLink_Work(&f.link, 1900);
    EXPECT_EQ(f.Sent(), (std::vector<std::string>{"FF:two"}));
}

TEST(wComLink, ReceiveTimeoutReportsLostAndReconnects)
{
    Fixture f(true);
    for (uint64_t now = 1000; now <= 7100; now += 10)
        wComLink_Work(&f.link, now);
    // Connected at 1000, the link hears nothing until 1000 + 6000. In that one cycle it reports
    // the loss, closes and connects again, hence two events at 7000.
    EXPECT_EQ(f.events.seen, (std::vector<std::pair<int, uint64_t>>{{0, 1000}, {1, 7000}, {0, 7000}}));
    EXPECT_EQ(f.pipe.a.closeCalls, 1);
    EXPECT_EQ(f.pipe.a.connectCalls, 2);
}

TEST(wComLink, ReceivedFramesKeepItConnected)
{
    Fixture f(false);
    for (uint64_t now = 1000; now <= 20000; now += 10) {
        // A frame every 3000 ms moves the 6000 ms deadline on each time. The run of 19 seconds
        // would otherwise hold three time-outs.
        if (now % 3000 == 0)
            f.Peer(0xAA);
        wComLink_Work(&f.link, now);
    }
    EXPECT_TRUE(f.events.seen.empty());
    EXPECT_EQ(f.link.connected, 1);
}

TEST(wComLink, FailedConnectRetriedAfter6000ms)
{
    Fixture f(true);
    // The results of the connect calls in order: 1 is a failure, 0 a success. After the failure at
    // 1000 the link must leave the connect function alone until 7000.
    f.pipe.a.connectResults = {1, 0};
    for (uint64_t now = 1000; now < 7000; now += 10)
        wComLink_Work(&f.link, now);
    EXPECT_EQ(f.pipe.a.connectCalls, 1);
    EXPECT_EQ(f.link.connected, 0);
    wComLink_Work(&f.link, 7000);
    EXPECT_EQ(f.pipe.a.connectCalls, 2);
    EXPECT_EQ(f.link.connected, 1);
    EXPECT_EQ(f.events.seen, (std::vector<std::pair<int, uint64_t>>{{1, 1000}, {0, 7000}}));
}

TEST(wComLink, ConnectInProgressIsAskedAgainNextCycle)
{
    Fixture f(true);
    // A result of 2 means still connecting. It gives no event and is asked again in the next
    // cycle, unlike a failure, which waits 6000 ms.
    f.pipe.a.connectResults = {2, 0};
    wComLink_Work(&f.link, 1000);
    EXPECT_EQ(f.link.connected, 0);
    wComLink_Work(&f.link, 1010);
    EXPECT_EQ(f.link.connected, 1);
    // Also right after a receive time-out, not a whole time-out later.
    f.pipe.a.connectResults = {2, 2, 0};
    // Connected at 1010, the link times out at 7010. The connect calls at 7010 and 7020 return 2
    // and the one at 7030 succeeds.
    for (uint64_t now = 1020; now <= 7030; now += 10)
        wComLink_Work(&f.link, now);
    EXPECT_EQ(f.events.seen, (std::vector<std::pair<int, uint64_t>>{{0, 1010}, {1, 7010}, {0, 7030}}));
}

TEST(wComLink, TransmitDisabledDiscardsTheReadyFrame)
{
    Fixture f(false);
    f.pipe.a.writeLimit = 3;
    f.up.outgoing = {"first", "second"};
    wComLink_Work(&f.link, 1000);   // heartbeat, 3 bytes of it
    wComLink_Work(&f.link, 1010);   // the other 2
    wComLink_Work(&f.link, 1020);   // "first" built, 3 of its bytes written
    // The 5 heartbeat bytes and the first 3 of the 12 bytes of "first".
    EXPECT_EQ(f.pipe.Drain(f.pipe.b).size(), 8u);
    f.link.tx.enable = 0;
    wComLink_Work(&f.link, 1030);
    EXPECT_EQ(f.link.tx.ready, 0);
    f.link.tx.enable = 1;
    f.pipe.a.writeLimit = 1000;
    wComLink_Work(&f.link, 1040);
    // The other 9 bytes of "first" must not appear: the frame was given up when sending was
    // switched off, and "second" starts clean.
    EXPECT_EQ(f.pipe.Drain(f.pipe.b), RefFrame(0xFF, Bytes("second")));
}

TEST(wComLink, BothDirectionsOffDisconnects)
{
    Fixture f(false);
    f.link.rxEnable = 0;
    f.link.tx.enable = 0;
    wComLink_Work(&f.link, 1000);
    EXPECT_EQ(f.link.connected, 0);
    EXPECT_EQ(f.pipe.a.closeCalls, 1);
    EXPECT_EQ(f.events.seen, (std::vector<std::pair<int, uint64_t>>{{1, 1000}}));
    // A second cycle in the same state must not close the connection again.
    wComLink_Work(&f.link, 1010);
    EXPECT_EQ(f.pipe.a.closeCalls, 1);
}

TEST(wComLink, OversizeDroppedSilentlyCrcErrorsCounted)
{
    Fixture f(false);
    // Changed after initialization, and it still governs what is received.
    f.link.maxSize = 4;
    std::vector<uint8_t> bad = RefFrame(0xFF, Bytes("zz"));
    // Two bytes are within the limit of 4, so this frame fails by its CRC alone and is the one
    // error counted.
    bad.back() ^= 1;
    f.pipe.FeedTo(f.pipe.a, Cat({RefFrame(0xFF, Bytes("12345")), bad, RefFrame(0xFF, Bytes("1234"))}));
    CaptureStdout capture;
    wComLink_Work(&f.link, 1000);
    EXPECT_EQ(capture.Stop(), "");
    EXPECT_EQ(f.up.received, (std::vector<std::string>{"1234"}));
    EXPECT_EQ(f.link.current.crcErrors, 1u);
    EXPECT_EQ(f.link.current.framesReceived, 1u);
}

TEST(wComLink, StatisticsRollOverEverySecond)
{
    Fixture f(false);
    f.pipe.FeedTo(f.pipe.a, Cat({RefFrame(0xFF, Bytes("a")), RefFrame(0xFF, Bytes("b"))}));
    wComLink_Work(&f.link, 1000);
    EXPECT_EQ(f.link.current.framesReceived, 2u);
    // Two frames of 1 + 7 bytes. The one frame written is the heartbeat due at the start.
    EXPECT_EQ(f.link.current.bytesRead, 16u);
    EXPECT_EQ(f.link.current.framesWritten, 1u);
    wComLink_Work(&f.link, 1500);
    wComLink_Work(&f.link, 2000);
    // One second after the start the counts move to last, and current begins again at 0.
    EXPECT_EQ(f.link.last.framesReceived, 2u);
    EXPECT_EQ(f.link.last.readCalls, 2u);
    EXPECT_EQ(f.link.current.framesReceived, 0u);
}

TEST(wComLink, DebugSwitchPrintsTheTraffic)
{
    Fixture f(false);
    f.link.debug = 1;
    // The mode byte 0xAB appears in the printed traffic as RTS.
    f.Peer(0xAB);
    CaptureStdout capture;
    wComLink_Work(&f.link, 1000);
    std::string log = capture.Stop();
    EXPECT_NE(log.find("RX: RTS\r\n"), std::string::npos) << log;
}
