/*
 * Drives the framing link over an in-memory byte pipe and checks connecting, heartbeats, timeouts
 * and the splitting of frames into writes. Time is passed in by the tests, so a call to
 * DataLink_Work at a chosen millisecond is one step and nothing has to wait. An outgoing body is
 * fetched from the layer above, built into a frame in one cycle and written from the next cycle
 * on. Incoming frames push the receive deadline back; when it passes, the link closes and connects
 * anew.
 */
#include "wcom/DataLink.h"

#include "support/BytePipe.h"
#include "support/CaptureStdout.h"
#include "wcom/FrameBytes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The layer above: sends the queued bodies one per call, records what arrives.
struct Upper {
    std::deque<std::vector<uint8_t>> outgoing;
    std::vector<std::vector<uint8_t>> received;
    int nextCalls = 0;
    // The link offers a body buffer with room for 500 bytes and expects 1 when it was filled, 0
    // when there is nothing to send.
    static int Next(void* ctx, ComMessage* m, uint64_t)
    {
        Upper* u = static_cast<Upper*>(ctx);
        u->nextCalls++;
        if (u->outgoing.empty())
            return 0;
        EXPECT_EQ(m->body.m_Capacity, 500u);
        EXPECT_EQ(Buffer_AddBuffer(&m->body, u->outgoing.front().data(), (uint32_t)u->outgoing.front().size()), 0);
        u->outgoing.pop_front();
        return 1;
    }
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        static_cast<Upper*>(ctx)->received.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        return 1;
    }
};

// The link under test sits on end a of the pipe, and the tests play the peer at end b. withConnect
// decides whether the carrier has a connect function; without one the link is connected right
// after setup.
struct Fixture {
    BytePipe pipe;
    DataLink link;
    Upper up;
    explicit Fixture(bool withConnect = true)
    {
        DataLink_Initialize(&link);
        DataLinkCarrier c = pipe.a.Carrier(withConnect);
        DataLink_Setup(&link, &c);
        link.funcOut.context = &up;
        link.funcOut.next = Upper::Next;
        link.funcOut.received = Upper::Received;
    }
    // Runs while pipe still exists, which matters because disposing closes the carrier.
    ~Fixture() { DataLink_Dispose(&link); }
};

} // namespace

TEST(DataLink, StateNames)
{
    const char* names[] = {"Idle", "Connecting", "Connected", "NothingToDo", "Disconnect", "Disconnected", "Timeout", "Error"};
    // The position in the array is the numeric value of the state, so a reordered state list fails
    // here.
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_STREQ(DataLink_StateToString(i), names[i]);
    EXPECT_STREQ(DataLink_StateToString(8), "Unknown");
    EXPECT_STREQ(DataLink_StateToString(0xFFFFFFFFu), "Unknown");
    const char* reads[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_STREQ(DataLink_ReadStateToString(i), reads[i]);
    EXPECT_STREQ(DataLink_ReadStateToString(6), "Unknown");
    EXPECT_EQ(DataLink_GetMaxSize(nullptr, nullptr), 500);
}

TEST(DataLink, SetupWithoutConnectIsConnectedAtOnce)
{
    Fixture f(false);
    EXPECT_EQ(f.link.state, DataLink_State_Connected);
    EXPECT_EQ(DataLink_Setup(nullptr, nullptr), -1);
    // A null carrier is accepted and leaves the connected link as it is; only a null link is an
    // error.
    EXPECT_EQ(DataLink_Setup(&f.link, nullptr), 0);
    EXPECT_EQ(f.link.state, DataLink_State_Connected);
}

TEST(DataLink, ConnectInProgressTwiceThenConnected)
{
    Fixture f;
    // Results given by the carrier's connect, in order: 2 means still in progress and 0 connected.
    // Any other value counts as a failure, as the next test shows.
    f.pipe.a.connectResults = {2, 2, 0};
    uint64_t now = 1000;
    DataLink_Work(&f.link, now);   // Idle -> Connecting
    EXPECT_EQ(f.link.state, DataLink_State_Connecting);
    DataLink_Work(&f.link, now);   // 2: wait 100 ms
    EXPECT_EQ(f.link.state, DataLink_State_Connecting);
    DataLink_Work(&f.link, now + 99);   // still waiting: connect not called
    EXPECT_EQ(f.pipe.a.connectCalls, 1);
    DataLink_Work(&f.link, now + 100);   // 2 again
    DataLink_Work(&f.link, now + 200);   // 0
    EXPECT_EQ(f.pipe.a.connectCalls, 3);
    EXPECT_EQ(f.link.state, DataLink_State_Connected);
    // The deadline starts at the moment of connecting: 1200 + 6000 = 7200.
    EXPECT_EQ(f.link.rxDeadline, now + 200 + 6000);
}

TEST(DataLink, FailedAndErrorConnectsEndInANewAttempt)
{
    for (int result : {1, 3, 42}) {
        Fixture f;
        // The first attempt fails and the second succeeds. Between them the carrier is closed once
        // and the link waits 1000 ms, which is why success cannot come before that time.
        f.pipe.a.connectResults = {result, 0};
        uint64_t now = 0;
        for (; now < 3000 && f.link.state != DataLink_State_Connected; now += 10)
            DataLink_Work(&f.link, now);
        EXPECT_EQ(f.link.state, DataLink_State_Connected) << result;
        EXPECT_EQ(f.pipe.a.connectCalls, 2) << result;
        EXPECT_EQ(f.pipe.a.closeCalls, 1) << result;
        EXPECT_GE(now, 1000u) << result;   // the Disconnected wait
    }
}

TEST(DataLink, IdleHeartbeatEvery2000ms)
{
    Fixture f(false);
    std::vector<uint64_t> at;
    for (uint64_t now = 1000; now <= 9000; now += 10) {
        // The peer keeps the link alive with its own heartbeats.
        if (now % 1000 == 0)
            f.pipe.FeedTo(f.pipe.a, RefFrame(0xAA, {}));
        DataLink_Work(&f.link, now);
        // Emptied in every cycle, so that each frame is recorded with the time at which it was
        // written.
        std::vector<uint8_t> out = f.pipe.Drain(f.pipe.b);
        if (!out.empty()) {
            EXPECT_EQ(out, RefFrame(0xAA, {})) << now;
            at.push_back(now);
        }
    }
    // Built in one cycle, written in the next.
    EXPECT_EQ(at, (std::vector<uint64_t>{1010, 3010, 5010, 7010}));
    EXPECT_EQ(f.link.state, DataLink_State_Connected);
}

TEST(DataLink, DataPostponesTheHeartbeat)
{
    Fixture f(false);
    f.up.outgoing.push_back(Bytes("data"));
    DataLink_Work(&f.link, 1000);
    DataLink_Work(&f.link, 1010);
    EXPECT_EQ(f.pipe.Drain(f.pipe.b), RefFrame(0xFF, Bytes("data")));
    // The data frame built at 1000 restarts the 2000 ms interval, so nothing may appear before the
    // heartbeat built at 3000 and written at 3010.
    for (uint64_t now = 1020; now < 3000; now += 10)
        DataLink_Work(&f.link, now);
    EXPECT_TRUE(f.pipe.Drain(f.pipe.b).empty());
    DataLink_Work(&f.link, 3000);
    DataLink_Work(&f.link, 3010);
    EXPECT_EQ(f.pipe.Drain(f.pipe.b), RefFrame(0xAA, {}));
}

TEST(DataLink, FiftyBytesPerWriteStillDeliverAWholeFrame)
{
    BytePipe pipe;
    DataLink tx, rx;
    DataLink_Initialize(&tx);
    DataLink_Initialize(&rx);
    DataLinkCarrier ca = pipe.a.Carrier(false), cb = pipe.b.Carrier(false);
    pipe.a.writeLimit = 50;
    pipe.b.readLimit = 50;
    DataLink_Setup(&tx, &ca);
    DataLink_Setup(&rx, &cb);
    Upper upA, upB;
    std::vector<uint8_t> body(500);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = (uint8_t)(i * 13);
    upA.outgoing.push_back(body);
    tx.funcOut = {0, &upA, Upper::Next, Upper::Received, nullptr};
    rx.funcOut = {0, &upB, nullptr, Upper::Received, nullptr};
    int cycles = 0;
    CaptureStdout quiet;   // rx has no next: it says so every cycle
    for (uint64_t now = 1000; upB.received.empty() && cycles < 100; now += 10, cycles++) {
        DataLink_Work(&tx, now);
        DataLink_Work(&rx, now);
    }
    std::string log = quiet.Stop();
    ASSERT_EQ(upB.received.size(), 1u);
    EXPECT_EQ(upB.received[0], body);
    EXPECT_GE(cycles, 11);   // 507 bytes, 50 a call
    // The frame is 7 bytes longer than its body: ten writes of 50 bytes and one of 7 make 507.
    EXPECT_EQ(pipe.a.writeCalls, 11);
    EXPECT_NE(log.find("DataLink: No funcOut.next defined.\r\n"), std::string::npos);
    DataLink_Dispose(&tx);
    DataLink_Dispose(&rx);
}

TEST(DataLink, AtMost200BytesPerWrite)
{
    Fixture f(false);
    f.up.outgoing.push_back(std::vector<uint8_t>(450, 0x11));
    DataLink_Work(&f.link, 1000);
    std::vector<size_t> sizes;
    for (uint64_t now = 1010; now < 1050; now += 10) {
        DataLink_Work(&f.link, now);
        sizes.push_back(f.pipe.Drain(f.pipe.b).size());
    }
    // 450 bytes of body and 7 of framing make 457, sent as 200, 200 and 57. The first call, at
    // 1000, only builds the frame.
    EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 57, 0}));
}

TEST(DataLink, SilenceTimesOutClosesAndReconnects)
{
    Fixture f;
    uint64_t now = 1000;
    DataLink_Work(&f.link, now);
    DataLink_Work(&f.link, now);
    ASSERT_EQ(f.link.state, DataLink_State_Connected);
    std::vector<std::pair<uint64_t, std::string>> changes;
    uint8_t last = f.link.state;
    for (now = 1000; now <= 9000; now += 10) {
        DataLink_Work(&f.link, now);
        if (f.link.state != last) {
            changes.emplace_back(now, DataLink_StateToString(f.link.state));
            last = f.link.state;
        }
    }
    // One state per 10 ms step: the 100 ms wait after Timeout, the 1000 ms
    // wait after Disconnected.
    std::vector<std::pair<uint64_t, std::string>> expected = {
        {7000, "Timeout"}, {7010, "Disconnect"}, {7110, "Disconnected"}, {7120, "Idle"},
        {8120, "Connecting"}, {8130, "Connected"}};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(f.pipe.a.closeCalls, 1);
    EXPECT_EQ(f.pipe.a.connectCalls, 2);
}

TEST(DataLink, AnyReceivedFrameKeepsTheLinkUp)
{
    Fixture f(false);
    for (uint64_t now = 1000; now < 20000; now += 10) {
        // A frame every 5000 ms stays within the 6000 ms limit, so the link may not drop at any
        // step.
        if (now % 5000 == 0)
            f.pipe.FeedTo(f.pipe.a, RefFrame(0xAB, {}));   // even a frame this link never uses
        DataLink_Work(&f.link, now);
        ASSERT_EQ(f.link.state, DataLink_State_Connected) << now;
    }
}

TEST(DataLink, TickAfterEveryStepButNotWhileWaiting)
{
    struct Ticks {
        int n = 0;
        // Adds 1000 to the read counter of the pipe end, so ticks show in the thousands and real
        // reads in the units. The expected 2000 therefore means two ticks and no read at all
        // before the link is connected.
        static void Tick(void* ctx, uint64_t) { static_cast<BytePipe::End*>(ctx)->readCalls += 1000; }
    };
    Fixture f;
    DataLinkCarrier c = f.pipe.a.Carrier(true);
    c.tick = Ticks::Tick;
    f.pipe.a.connectResults = {2, 0};
    DataLink_Setup(&f.link, &c);
    DataLink_Work(&f.link, 0);     // Idle -> Connecting, tick
    DataLink_Work(&f.link, 0);     // 2, tick
    DataLink_Work(&f.link, 50);    // waiting: no tick
    EXPECT_EQ(f.pipe.a.readCalls, 2000);
}

TEST(DataLink, DisposeClosesAndClears)
{
    Fixture f;
    // Counting starts here, so that the one close expected below comes from disposing.
    f.pipe.a.closeCalls = 0;
    DataLink_Work(&f.link, 0);
    DataLink_Work(&f.link, 0);
    // The fixture's destructor disposes the link again, so a second call on a cleared link, with
    // no carrier functions left, has to work.
    DataLink_Dispose(&f.link);
    EXPECT_EQ(f.pipe.a.closeCalls, 1);
    EXPECT_EQ(f.link.state, DataLink_State_Idle);
    EXPECT_EQ(f.link.rxDeadline, 0u);
    EXPECT_EQ(f.link.carrier.read, nullptr);
    DataLink* p = nullptr;
    ASSERT_EQ(DataLink_InitializePtr(&p), 0);
    DataLink_DisposePtr(&p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DataLink_InitializePtr(nullptr), -1);
}

TEST(DataLink, UnknownStateBecomesError)
{
    Fixture f(false);
    f.link.state = 77;
    DataLink_Work(&f.link, 0);
    EXPECT_EQ(f.link.state, DataLink_State_Error);
    // Back to a valid state, so that this time the unknown value is the one of the reader. It also
    // ends in Error, and the reader itself is reset to Idle.
    f.link.state = DataLink_State_Connected;
    f.link.rx.state = 9;
    DataLink_Work(&f.link, 10);
    EXPECT_EQ(f.link.state, DataLink_State_Error);
    EXPECT_EQ(f.link.rx.state, DataLink_ReadState_Idle);
}
