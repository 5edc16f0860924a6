// ctest-labels: native
#include "wcom/UDPBroadcast.h"
#include "wcom/UDPMulticast.h"

#include "foundation/LeakTracker.h"
#include "support/CaptureStdout.h"
#include "support/NetNamespaces.h"
#include "wcom/FrameBytes.h"
#include "wcom/wComNetwork.h"

#include <arpa/inet.h>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kPort = 47241;
constexpr const char* kGroup = "239.255.0.1";

// The difference between allocation and free calls. Only a change between two readings means
// something, so callers take a baseline first.
int Outstanding()
{
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    return c->totalAllocCalls - c->totalFreeCalls;
}

// The layer above a link: records every body handed up.
struct Recorder {
    std::vector<std::vector<uint8_t>> bodies;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        static_cast<Recorder*>(ctx)->bodies.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        return 1;
    }
};

// A network layer on a datagram link, offering queued bodies and recording
// what arrives.
struct Side {
    UDPLink* link = nullptr;
    bool broadcast = false;
    wComNetwork network;
    std::deque<std::vector<uint8_t>> outgoing;
    std::vector<std::vector<uint8_t>> received;

    static int Next(void* ctx, ComMessage* m, uint64_t)
    {
        Side* s = static_cast<Side*>(ctx);
        if (s->outgoing.empty())
            return 0;
        m->type = ComMessage_Type_UnAck;
        ComValue_SetUInt32(&m->function, 7);
        // The body leaves the queue only after it has been copied into the message; if it does not
        // fit, it stays at the front and 0 reports that nothing was offered.
        if (Buffer_AddBuffer(&m->body, s->outgoing.front().data(), (uint32_t)s->outgoing.front().size()) != 0)
            return 0;
        s->outgoing.pop_front();
        return 1;
    }
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        static_cast<Side*>(ctx)->received.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        return 1;
    }
    // Connects both directions: the link asks the network layer for messages and hands received
    // ones up to it, while the network asks the link for its maximum size. The link and broadcast
    // members must be set first, and the Side must stay in place because the callbacks hold its
    // address.
    void Wire()
    {
        wComNetwork_Initialize(&network);
        network.funcOut = {0, this, Next, Received, nullptr};
        network.funcIn = {0, link, broadcast ? UDPBroadcast_GetMaxSizeFn : UDPMulticast_GetMaxSizeFn};
        link->funcOut = {0, &network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
    }
};

// A repeatable pattern in steps of 7 that wraps at 256: Body(30, 9) starts 9, 16, 23. Different
// seeds give different contents.
std::vector<uint8_t> Body(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(seed + i * 7);
    return b;
}

class UDPLinkNs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pair_.Ready())
            GTEST_SKIP() << netns::kSkip;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    }
    void DropLinks()
    {
        // The loop variable is a reference so that the dispose call works on the stored pointer
        // itself. The broadcast flag selects the dispose function that matches how the link was
        // created.
        for (UDPLink*& l : links_) {
            if (l == nullptr)
                continue;
            if (l->broadcast)
                UDPBroadcast_DisposePtr(&l);
            else
                UDPMulticast_DisposePtr(&l);
        }
        links_.clear();
    }
    void TearDown() override
    {
        DropLinks();
        // TearDown also runs after a skipped SetUp, in which case the worker was never
        // initialised; the same Ready check keeps the two calls paired.
        if (pair_.Ready())
            StateMachineWorker_Dispose();
    }
    // A link made and opened inside a side: its sockets belong there.
    UDPLink* Open(int side, bool broadcast, uint64_t now = 1000)
    {
        netns::InSide in(pair_, side);
        EXPECT_TRUE(in.ok());
        if (!in.ok())
            return nullptr;
        UDPLink* link = nullptr;
        int r = broadcast ? UDPBroadcast_InitializePtr("", kPort, &link) : UDPMulticast_InitializePtr(kGroup, kPort, &link);
        EXPECT_EQ(r, 0);
        if (r != 0)
            return nullptr;
        // Stored before the state check, so TearDown disposes the link even when it fails to reach
        // Receive.
        links_.push_back(link);
        // Three steps at one timestamp take a new link from Idle through opening its sockets to
        // Receive; no time has to pass unless a step fails.
        for (int i = 0; i < 3; i++)
            UDPLink_Work(link, now);
        EXPECT_EQ(link->state, UDPLinkState_Receive) << "error " << link->error << " " << strerror(link->savedErrno);
        return link;
    }
    // A plain datagram socket made inside a side.
    int Plain(int side, bool broadcast)
    {
        netns::InSide in(pair_, side);
        EXPECT_TRUE(in.ok());
        if (!in.ok())
            return -1;   // never a socket of the host's namespace
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (broadcast)
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        fds_.push_back(fd);
        return fd;
    }
    void SendTo(int fd, bool broadcast, const std::vector<uint8_t>& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, broadcast ? "255.255.255.255" : kGroup, &to.sin_addr);
        // A datagram goes out whole or not at all, so the sent count must equal the size, also for
        // the empty one. A failed assertion here leaves only this helper, not the calling test.
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&to, sizeof to), (ssize_t)bytes.size());
    }
    static bool Readable(int fd, int ms = 2000)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    ~UDPLinkNs() override
    {
        for (int fd : fds_)
            close(fd);
    }

    netns::Pair pair_;
    std::vector<UDPLink*> links_;
    std::vector<int> fds_;
};

} // namespace

TEST(UDPLink, GroupThatCanNeverBeJoinedIsRefusedWithNothingAllocated)
{
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    for (const char* group : {"x", "10.0.0.1", "255.255.255.255", "", "239.255.0.1.5"}) {
        // The baseline is read before each attempt, so a leak is reported for the group that
        // caused it.
        int before = Outstanding();
        UDPMulticast* link = nullptr;
        CaptureStdout cap;
        // The allocating call reports -2, while the plain initialiser, called below on a local
        // record, reports -1 for the same group.
        EXPECT_EQ(UDPMulticast_InitializePtr(group, kPort, &link), -2) << group;
        std::string log = cap.Stop();
        EXPECT_EQ(link, nullptr);
        EXPECT_EQ(Outstanding(), before) << group;
        EXPECT_NE(log.find("UDPMulticast_Initialize: -1\r\n"), std::string::npos) << log;
        UDPMulticast record;
        EXPECT_EQ(UDPMulticast_Initialize(&record, group, kPort), -1);
    }
    // A refused link must not leave a task registered with the shared worker either.
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
    StateMachineWorker_Dispose();
}

TEST(UDPLink, NetworkLayerFitsTwoHundredMinusItsHeader)
{
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    for (bool broadcast : {false, true}) {
        UDPLink* link = nullptr;
        ASSERT_EQ(broadcast ? UDPBroadcast_InitializePtr("", kPort, &link) : UDPMulticast_InitializePtr(kGroup, kPort, &link), 0);
        ComMessage m;
        ComMessage_Clear(&m);
        EXPECT_EQ(UDPLink_GetMaxSize(link, &m), 200);
        wComNetwork net;
        wComNetwork_Initialize(&net);
        net.funcIn = {0, link, broadcast ? UDPBroadcast_GetMaxSizeFn : UDPMulticast_GetMaxSizeFn};
        m.type = ComMessage_Type_UnAck;
        ComValue_SetUInt32(&m.function, 7);
        int max = wComNetwork_GetMaxSize(&net, &m);
        EXPECT_EQ(max, 200 - (int)wComNetwork_GetHeaderSize(&m));
        // Tests both sides of the limit: a body of exactly max bytes builds, and one byte more
        // gives -14.
        for (int extra : {0, 1}) {
            std::vector<uint8_t> body(max + extra, 0x5A);
            ComMessage msg = m;
            Buffer_Set(&msg.body, body.data(), (uint32_t)body.size());
            // Buffer_Set only attaches the storage; moving the write position forward makes the
            // bytes already in it count as content.
            Buffer_ForwardWrite(&msg.body, (uint32_t)body.size());
            uint8_t frameStore[200];
            ComMessage frame;
            ComMessage_Clear(&frame);
            Buffer_Set(&frame.body, frameStore, sizeof frameStore);
            EXPECT_EQ(wComNetwork_BuildMessage(&net, &frame, &msg), extra == 0 ? 0 : -14) << broadcast;
        }
        // A getMaxSize of the link's user wins.
        link->funcIn = {0, nullptr, [](void*, ComMessage*) { return 60; }};
        EXPECT_EQ(UDPLink_GetMaxSize(link, &m), 60);
        if (broadcast)
            UDPBroadcast_DisposePtr(&link);
        else
            UDPMulticast_DisposePtr(&link);
        EXPECT_EQ(link, nullptr);
    }
    StateMachineWorker_Dispose();
}

TEST_F(UDPLinkNs, NetworkMessagesCrossBothWays)
{
    for (bool broadcast : {false, true}) {
        SCOPED_TRACE(broadcast ? "broadcast" : "multicast");
        Side a, b;
        a.broadcast = b.broadcast = broadcast;
        a.link = Open(0, broadcast);
        b.link = Open(1, broadcast);
        ASSERT_NE(a.link, nullptr);
        ASSERT_NE(b.link, nullptr);
        a.Wire();
        b.Wire();
        std::vector<uint8_t> fromA = Body(40, 1), fromB = Body(150, 2);
        // Distinct first bytes make the two bodies easy to tell apart in a failure message.
        fromA[0] = 'A';
        fromB[0] = 'B';
        a.outgoing.push_back(fromA);
        b.outgoing.push_back(fromB);
        uint64_t now = 2000;
        auto got = [](const Side& s, const std::vector<uint8_t>& body) {
            for (const auto& r : s.received)
                if (r == body)
                    return true;
            return false;
        };
        // Both links are stepped in turn until each side has the other's body. The 4000 rounds
        // bound a failing run, and the short sleeps after the first rounds give the kernel time to
        // deliver.
        for (int i = 0; i < 4000 && !(got(b, fromA) && got(a, fromB)); i++) {
            UDPLink_Work(a.link, now);
            UDPLink_Work(b.link, now);
            now++;
            if (i > 4)
                usleep(200);
        }
        EXPECT_TRUE(got(b, fromA));
        EXPECT_TRUE(got(a, fromB));
        // Either body is accepted on either side, so a side that hears its own datagram does not
        // fail; anything else does.
        for (const Side* s : {&a, &b})
            for (const auto& r : s->received)
                EXPECT_TRUE(r == fromA || r == fromB);
        // The links' callbacks point into a and b, so the links are disposed while those objects
        // still exist.
        DropLinks();
    }
}

TEST_F(UDPLinkNs, OnlyExactFramesGoUp)
{
    std::vector<uint8_t> body = Body(30, 9);
    std::vector<uint8_t> trailing = RefFrame(0xFF, body);
    trailing.push_back(0);
    std::vector<uint8_t> badHeader = RefFrame(0xFF, body);
    // Index 4 is the low byte of the header CRC, so mode and length stay intact and only the
    // checksum is wrong.
    badHeader[4] ^= 1;
    std::vector<uint8_t> badBody = RefFrame(0xFF, body);
    // The body starts at index 5, so index 10 is its sixth byte; the header still checks out and
    // the body CRC has to catch the change.
    badBody[10] ^= 0x40;
    // 5 + 500 + 2 = 507 bytes, a frame that must still be accepted; the extra byte below takes it
    // past its stated length.
    std::vector<uint8_t> full = RefFrame(0xFF, Body(500, 3));
    std::vector<uint8_t> over = full;
    over.push_back(0x11);   // 508 bytes
    std::vector<uint8_t> shortBody = RefFrame(0xFF, body);
    shortBody.pop_back();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool up;            // handed up with the frame's body
        std::vector<uint8_t> upBody;
        const char* multicastLog;   // nullptr: no line
        const char* broadcastLog;
    };
    // The cases share one link, so each also shows that the datagram before it left the link able
    // to receive. An empty body is a complete five-byte frame and goes up, and an empty datagram
    // is logged by multicast only.
    const std::vector<Case> cases = {
        {"trailing byte", trailing, false, {}, "Size error!\r\n", "Size error!\r\n"},
        {"heartbeat", RefFrame(0xAA, {}), false, {}, "Preamble error!\r\n", "Preamble error!\r\n"},
        {"empty body", RefFrame(0xFF, {}), true, {}, nullptr, nullptr},
        {"4 bytes", {0xFF, 0x00, 0x00, 0x12}, false, {}, "Read size error (4)!\r\n", "Read size error (4)!\r\n"},
        {"bad header CRC", badHeader, false, {}, "CRC_HEADER ERROR!\r\n", "CRC_HEADER ERROR!\r\n"},
        {"bad body CRC", badBody, false, {}, "CRC_BODY ERROR!\r\n", "CRC_BODY ERROR!\r\n"},
        {"one byte short", shortBody, false, {}, "Size error!\r\n", "Size error!\r\n"},
        {"508 bytes", over, false, {}, "Size error!\r\n", "Size error!\r\n"},
        {"500-byte body", full, true, Body(500, 3), nullptr, nullptr},
        {"exact frame", RefFrame(0xFF, body), true, body, nullptr, nullptr},
        {"0 bytes", {}, false, {}, "Read size error (0)!\r\n", nullptr},
    };
    for (bool broadcast : {false, true}) {
        UDPLink* link = Open(0, broadcast);
        ASSERT_NE(link, nullptr);
        Recorder up;
        link->funcOut = {0, &up, nullptr, Recorder::Received, nullptr};
        int sender = Plain(1, broadcast);
        ASSERT_GE(sender, 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(broadcast ? "broadcast " : "multicast ") + c.name);
            up.bodies.clear();
            SendTo(sender, broadcast, c.bytes);
            // Waiting until the datagram is readable ensures that the next work step really finds
            // it, rather than passing the rejection cases on an empty socket.
            ASSERT_TRUE(Readable(link->input));
            ASSERT_EQ(link->state, UDPLinkState_Receive);
            CaptureStdout cap;
            UDPLink_Work(link, 3000);
            UDPLink_Work(link, 3000);   // Transmit: nothing to send
            std::string log = cap.Stop();
            EXPECT_EQ(link->state, UDPLinkState_Receive);
            const char* want = broadcast ? c.broadcastLog : c.multicastLog;
            if (want != nullptr)
                EXPECT_NE(log.find(want), std::string::npos) << log;
            else
                EXPECT_EQ(log, "");
            if (c.up) {
                // Exactly one delivery is required, so a frame handed up twice fails too.
                ASSERT_EQ(up.bodies.size(), 1u);
                EXPECT_EQ(up.bodies[0], c.upBody);
            } else {
                EXPECT_TRUE(up.bodies.empty());
            }
        }
        // No upper side: an exact frame is dropped, nothing is called.
        link->funcOut = {};
        SendTo(sender, broadcast, RefFrame(0xFF, body));
        ASSERT_TRUE(Readable(link->input));
        UDPLink_Work(link, 3000);
        UDPLink_Work(link, 3000);
        EXPECT_EQ(link->state, UDPLinkState_Receive);
        DropLinks();
    }
}

TEST_F(UDPLinkNs, BlockedBindWaitsClosesAndRetries)
{
    for (bool broadcast : {false, true}) {
        SCOPED_TRACE(broadcast ? "broadcast" : "multicast");
        int blocker = -1;
        {
            netns::InSide in(pair_, 0);
            ASSERT_TRUE(in.ok());
            // No address reuse is set on this socket, so while it holds the port the link's bind
            // fails with "Address already in use".
            blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kPort);
            sa.sin_addr.s_addr = broadcast ? htonl(INADDR_BROADCAST) : htonl(INADDR_ANY);
            ASSERT_EQ(bind(blocker, (sockaddr*)&sa, sizeof sa), 0);
        }
        // The namespace stays entered for the rest of this pass, because the link opens its
        // sockets inside UDPLink_Work, including those of the retry.
        netns::InSide in(pair_, 0);
        ASSERT_TRUE(in.ok());
        UDPLink* link = nullptr;
        ASSERT_EQ(broadcast ? UDPBroadcast_InitializePtr("", kPort, &link) : UDPMulticast_InitializePtr(kGroup, kPort, &link), 0);
        links_.push_back(link);
        // The pause after an error depends on the kind: with now at 10000, broadcast leaves Wait
        // at 11000 and multicast at 14000.
        const uint64_t wait = broadcast ? 1000 : 4000;
        const char* name = broadcast ? "UDPBroadcast" : "UDPMulticast";
        uint64_t now = 10000;
        UDPLink_Work(link, now);   // Idle
        UDPLink_Work(link, now);   // ConnectInput: bind fails
        EXPECT_EQ(link->state, UDPLinkState_Error);
        EXPECT_EQ(link->error, 4);
        CaptureStdout cap;
        // This step prints the error and enters Wait, so the pause is counted from this timestamp.
        UDPLink_Work(link, now);
        std::string log = cap.Stop();
        EXPECT_NE(log.find(std::string(name) + "_State_Error: 4 (Address already in use)\r\n"), std::string::npos) << log;
        EXPECT_EQ(link->state, UDPLinkState_Wait);
        // One millisecond before the end the link must still be waiting; the next call, at the
        // exact end, must move it on.
        UDPLink_Work(link, now + wait - 1);
        EXPECT_EQ(link->state, UDPLinkState_Wait);
        UDPLink_Work(link, now + wait);
        EXPECT_EQ(link->state, UDPLinkState_Close);
        UDPLink_Work(link, now + wait);
        EXPECT_EQ(link->state, UDPLinkState_Idle);
        // Both descriptors must read -1 after Close, so the retry starts without sockets from the
        // failed attempt.
        EXPECT_EQ(link->input, -1);
        EXPECT_EQ(link->output, -1);
        // The port is released before the retry, so the same three steps that open a fresh link
        // now succeed without a further pause.
        close(blocker);
        for (int i = 0; i < 3; i++)
            UDPLink_Work(link, now + wait);
        EXPECT_EQ(link->state, UDPLinkState_Receive);
        EXPECT_GE(link->input, 0);
        EXPECT_GE(link->output, 0);
        DropLinks();
    }
}
