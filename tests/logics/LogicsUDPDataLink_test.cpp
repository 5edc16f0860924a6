// ctest-labels: native
#include "logics/LogicsLines.h"
#include "logics/LogicsUDPDataLink.h"
#include "logics/LogicswComNetwork.h"

#include "support/LineStacks.h"
#include "support/LogicsRig.h"
#include "support/NetNamespaces.h"
#include "wcom/UDPBroadcast.h"
#include "wcom/UDPMulticast.h"
#include "wcom/wComNetwork.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kUDPDataLink = 1114;
constexpr uint32_t kwComNetwork = 1121;
} // namespace

// The program's two blocks run in side a of the namespace pair, while the test builds its own link
// and network layer in side b. One payload then crosses in each direction, so the block is checked
// against a separate end and not against itself.
TEST(LogicsUDPDataLink, LinesAcrossTwoNamespacesAndNoClockFromThePeer)
{
    netns::Pair pair;
    if (!pair.Ready())
        GTEST_SKIP() << netns::kSkip;
    // The peer is opened with the same transport as the block in each pass, both on port 47241,
    // and is later disposed through the matching function.
    for (bool broadcast : {true, false}) {
        SCOPED_TRACE(broadcast ? "broadcast" : "multicast");
        std::string constants = broadcast ? R"({"GroupIP": ""})" : R"({"GroupIP": "239.255.0.1"})";
        // The wire feeds block 1's "Network" output into block 2's input of the same name, which
        // puts the network layer on top of the link.
        LogicsRig rig({{1, kUDPDataLink, constants}, {2, kwComNetwork}}, {{2, LOGICS_KIND_NETWORK_LINE, "Network", 1, "Network"}});
        // The peer: a link and network layer of the test's own in side b.
        UDPLink* peer = nullptr;
        wComNetwork peerNet;
        LineUpper peerUp, ours;
        {
            // A socket stays in the namespace it was created in, so only the peer's creation and
            // first work calls need this scope. It must close before side a is entered below; the
            // peer is worked from there later.
            netns::InSide in(pair, 1);
            ASSERT_TRUE(in.ok());
            ASSERT_EQ(broadcast ? UDPBroadcast_InitializePtr("", 47241, &peer) : UDPMulticast_InitializePtr("239.255.0.1", 47241, &peer), 0);
            for (int i = 0; i < 3; i++)
                UDPLink_Work(peer, 1);
            ASSERT_EQ(peer->state, UDPLinkState_Receive);
        }
        wComNetwork_Initialize(&peerNet);
        peerNet.funcOut = peerUp.Func();
        // This joins the two peer layers by hand: the network layer asks the link for its size
        // limit, and the link calls up for the next message to send and with each one received.
        peerNet.funcIn = {0, peer, broadcast ? UDPBroadcast_GetMaxSizeFn : UDPMulticast_GetMaxSizeFn};
        peer->funcOut = {0, &peerNet, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};

        netns::InSide in(pair, 0);   // the program's sockets belong to side a
        ASSERT_TRUE(in.ok());
        ASSERT_EQ(rig.Build(), 0);
        EXPECT_EQ(rig.Bool(1, "Error"), 0);
        EXPECT_EQ(rig.Bool(2, "Error"), 0);
        void* p = nullptr;
        ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(2), LOGICS_KIND_NETWORK_LINE, "Network", &p), 1);
        LogicsNetworkLine* line = (LogicsNetworkLine*)p;
        // The test takes the place of the layer above block 2, so it can queue and collect
        // messages without a further block in the program.
        line->upper = ours.Func();

        std::vector<uint8_t> toPeer = {'t', 'o', ' ', 'p', 'e', 'e', 'r'}, fromPeer(120, 0x42);
        ours.Queue(toPeer);
        // The clock message is queued ahead of the payload and lies in the year 2030
        // (1900000000000 ms). Had our side adopted it, wallMS would no longer equal the value
        // saved below.
        peerUp.Queue(LineUpper::Utc(1900000000000ull), true);
        peerUp.Queue(fromPeer);
        const uint64_t wall = FakeClock::wallMS;
        double now = 1.0;
        // Each pass is 1 ms of simulated time, 4 s at most. From the tenth pass on a real 200 µs
        // sleep gives the kernel time to carry the datagrams.
        for (int i = 0; i < 4000 && !(peerUp.Got(toPeer) && ours.Got(fromPeer)); i++) {
            rig.Step(now, 1);
            // The rig counts in seconds and the link in milliseconds, so 1.0 becomes 1000 and both
            // ends share one time.
            UDPLink_Work(peer, (uint64_t)(now * 1000));
            now += 0.001;
            if (i > 8)
                usleep(200);
        }
        EXPECT_TRUE(peerUp.Got(toPeer));
        EXPECT_TRUE(ours.Got(fromPeer));
        EXPECT_TRUE(peerUp.outgoing.empty());   // the "UTC" message went out too
        EXPECT_EQ(FakeClock::wallMS, wall);
        // The line's lower side is the network layer's: 200 minus its header fits.
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = ComMessage_Type_UnAck;
        ComValue_SetUInt32(&m.function, 9);
        ASSERT_NE(line->lower.getMaxSize, nullptr);
        EXPECT_EQ(line->lower.getMaxSize(line->lower.context, &m), 200 - (int)wComNetwork_GetHeaderSize(&m));
        if (broadcast)
            UDPBroadcast_DisposePtr(&peer);
        else
            UDPMulticast_DisposePtr(&peer);
    }
}

TEST(LogicsUDPDataLink, BadGroupIsLoggedAndSetsError)
{
    for (const char* group : {"x", "10.0.0.1"}) {
        std::string constants = std::string(R"({"GroupIP": ")") + group + R"("})";
        LogicsRig rig({{1, kUDPDataLink, constants}, {2, kwComNetwork}}, {{2, LOGICS_KIND_NETWORK_LINE, "Network", 1, "Network"}});
        ASSERT_EQ(rig.Build(), 0);
        const std::string& log = rig.log;   // the rig keeps what Build wrote
        EXPECT_NE(log.find("LogicsUDPDataLink: Failed to initialize UDPMulticast client! Errorcode: -2\r\n"), std::string::npos) << log;
        EXPECT_EQ(rig.Bool(1, "Error"), 1);
        rig.Run(1.0, 1.1, 0.01);   // idle: no link, no call
        void* p = nullptr;
        ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(1), LOGICS_KIND_NETWORK_LINE, "Network", &p), 1);
        // The output itself still exists, but its lower side has no functions. A layer above has
        // to check the pointer before calling it; block 2 does so by answering 0 below.
        EXPECT_EQ(((LogicsNetworkLine*)p)->lower.getMaxSize, nullptr);
        // The network layer above an empty lower side lets nothing fit.
        ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(2), LOGICS_KIND_NETWORK_LINE, "Network", &p), 1);
        ComMessage m;
        ComMessage_Clear(&m);
        EXPECT_EQ(((LogicsNetworkLine*)p)->lower.getMaxSize(((LogicsNetworkLine*)p)->lower.context, &m), 0);
    }
}
