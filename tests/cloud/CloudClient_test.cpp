// ctest-labels: native
// The cloud link over a loopback TCP connection to the fake cloud's engine
// (tools/FakeCloudPeer.h), both stepped in one loop with one injected now.
#include "cloud/CloudClient.h"

#include "FakeCloudPeer.h"
#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClientNetwork.h"
#include "cloud/CloudClientSession.h"
#include "core/StateMachineWorker.h"
#include "foundation/LeakTracker.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/Loopback.h"
#include "wcom/BridgeHandler.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

int32_t Outstanding()
{
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    return c->totalAllocCalls - c->totalFreeCalls;
}

std::vector<uint8_t> HeartbeatBody(const std::string& digest)
{
    std::vector<uint8_t> body(1 + digest.size());
    body[0] = 1;
    for (size_t i = 0; i < digest.size(); i++)
        body[1 + i] = (uint8_t)digest[i];
    return body;
}

class CloudLink : public ::testing::Test {
protected:
    FakeCloudPeer peer;
    CloudClient* client = nullptr;
    uint64_t now = 5000000;
    bool peerSilent = false;
    int32_t blocksBefore = 0;
    CaptureStdout* quiet = nullptr;

    void SetUp() override
    {
        quiet = getenv("CLOUD_VERBOSE") ? nullptr : new CaptureStdout();
        FakeClock::Install();
        FakeClock::monoMS = now;
        blocksBefore = Outstanding();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
    }
    void TearDown() override
    {
        peer.Stop();
        CloudClient_DisposePtr(&client);
        BridgeHandler_Dispose();
        StateMachineWorker_Dispose();
        if (quiet != nullptr)
            log += quiet->Stop();
        delete quiet;
        FakeClock::Remove();
    }
    void Connect(uint16_t port)
    {
        ComValue address;
        ComValue_Clear(&address);
        ComValue_Parse("UUID(a3d1e733-0000-0000-0000-0a0b0c0d0e0f)", &address);
        ASSERT_EQ(CloudClient_InitializePtr("127.0.0.1", port, &address, &client), 0);
    }
    // Steps both ends every 10 ms for ms.
    void Run(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            now += 10;
            FakeClock::monoMS = now;
            CloudClient_Step(client, now);
            BridgeHandler_Work(now);
            if (!peerSilent)
                peer.Step(now);
        }
    }
    std::string log;
};

} // namespace

// The first heartbeat leaves 1000 ms after the first cycle, then one every
// 10000 ms, each a 17-byte body of 1 and the digest of "{}" for empty data.
TEST_F(CloudLink, HeartbeatsAtTheirTimesWithTheEmptyDataDigest)
{
    ASSERT_TRUE(peer.Start());
    Connect(peer.port());
    EXPECT_EQ(CloudClient_CentralData_Updated(client, 0), 0);
    uint64_t first = now + 10;
    Run(31500);
    ASSERT_EQ(peer.heartbeats.size(), 4u);
    EXPECT_EQ(peer.badHeartbeats, 0);
    std::vector<uint8_t> expected = HeartbeatBody(FakeCloudPeer::DigestOf("{}"));
    const uint8_t md5Empty[16] = {0x99, 0x91, 0x4b, 0x93, 0x2b, 0xd3, 0x7a, 0x50,
                                  0xb9, 0x83, 0xc5, 0xe7, 0xc9, 0x0a, 0xe9, 0x3b};
    EXPECT_EQ(expected, HeartbeatBody(std::string((const char*)md5Empty, 16)));
    for (size_t i = 0; i < peer.heartbeats.size(); i++) {
        uint64_t due = first + 1000 + 10000 * i;
        EXPECT_GE(peer.heartbeats[i].at, due) << i;
        EXPECT_LE(peer.heartbeats[i].at, due + 100) << i;
        EXPECT_EQ(peer.heartbeats[i].body, expected) << i;
        EXPECT_EQ(peer.heartbeats[i].src, "UUID(a3d1e733-0000-0000-0000-0a0b0c0d0e0f)");
    }
    EXPECT_TRUE(peer.data.empty());
}

// The answer {1, 0, 1} makes the next cycle send the data and no heartbeat;
// {1, 0, 0} and {2, 0, 1} change nothing. After the data the heartbeats
// carry the digest of the text the service received.
TEST_F(CloudLink, HeartbeatAnswerAsksForTheData)
{
    struct Case {
        uint8_t first, sendData;
        bool sent;
    } cases[] = {{1, 1, true}, {1, 0, false}, {2, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "answer " << (int)c.first << ",0," << (int)c.sendData);
        ASSERT_TRUE(peer.Start());
        Connect(peer.port());
        jansson_object_set_new(client->centralData, "name", jansson_string("Boiler room"));
        ASSERT_EQ(CloudClient_CentralData_Updated(client, 0), 0);
        peer.answerFirst = c.first;
        peer.answerSendData = c.sendData;
        Run(1300); // the first heartbeat and its answer
        ASSERT_EQ(peer.heartbeats.size(), 1u);
        peer.answerSendData = 0;
        Run(300);
        if (c.sent) {
            ASSERT_EQ(peer.data.size(), 1u);
            EXPECT_EQ(peer.data[0], "{\"name\": \"Boiler room\"}");
            std::string digest = FakeCloudPeer::DigestOf(peer.data[0]);
            EXPECT_EQ(std::string(peer.dataDigests[0].begin(), peer.dataDigests[0].end()), digest);
            Run(10000);
            ASSERT_EQ(peer.heartbeats.size(), 2u);
            EXPECT_EQ(peer.heartbeats[1].body, HeartbeatBody(digest));
        } else {
            EXPECT_TRUE(peer.data.empty());
            EXPECT_EQ(client->sendData, 0);
        }
        EXPECT_EQ(peer.badData, 0);
        peer.Reset();
        CloudClient_DisposePtr(&client);
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
    }
}

// "UTC" of form 2 from the cloud sets the (injected) wall clock.
TEST_F(CloudLink, UTCFromTheCloudSetsTheWallClock)
{
    ASSERT_TRUE(peer.Start());
    Connect(peer.port());
    Run(500);
    ASSERT_TRUE(peer.connected());
    const uint64_t when = 1767225600123ull; // 2026-01-01 00:00:00.123 UTC
    ASSERT_EQ(peer.SendUTC(when), 0);
    Run(300);
    EXPECT_EQ(FakeClock::wallMS, when);
}

// 6 s without a byte from the service take the link down; it connects
// again and the heartbeats resume on the new connection.
TEST_F(CloudLink, ServerSilenceReconnects)
{
    ASSERT_TRUE(peer.Start());
    Connect(peer.port());
    Run(1500);
    ASSERT_EQ(peer.accepted, 1);
    ASSERT_EQ(peer.heartbeats.size(), 1u);
    peerSilent = true;
    Run(5900);
    EXPECT_EQ(client->attempts, 0u); // still the first connection
    Run(1500);
    peerSilent = false;
    Run(12000);
    EXPECT_EQ(peer.accepted, 2);
    EXPECT_GE(peer.heartbeats.size(), 2u);
    EXPECT_EQ(peer.badHeartbeats, 0);
}

// Refused connects are spaced 1 s, doubling up to 30 s, one log line each;
// a connection that works resets the spacing.
TEST_F(CloudLink, RefusedConnectsBackOff)
{
    uint16_t port = Loopback_FreePort();
    Connect(port);
    std::vector<uint64_t> starts;
    uint32_t seen = 0;
    CaptureStdout out;
    for (int i = 0; i < 15000 && starts.size() < 9; i++) { // 150 s
        Run(10);
        if (client->attempts != seen) {
            seen = client->attempts;
            starts.push_back(client->attemptStart);
        }
    }
    std::string printed = out.Stop();
    ASSERT_EQ(starts.size(), 9u);
    const uint64_t gaps[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (size_t i = 0; i < 8; i++) {
        uint64_t gap = starts[i + 1] - starts[i];
        EXPECT_GE(gap, gaps[i]) << i;
        EXPECT_LE(gap, gaps[i] + 300) << i;
    }
    size_t lines = 0;
    for (size_t at = printed.find("CloudClient: connecting to 127.0.0.1:"); at != std::string::npos;
         at = printed.find("CloudClient: connecting to 127.0.0.1:", at + 1))
        lines++;
    EXPECT_EQ(lines, starts.size()) << printed;
    // Now the service is there: the next attempt connects and resets it.
    ASSERT_TRUE(peer.Start(port));
    Run(31000);
    EXPECT_EQ(peer.accepted, 1);
    EXPECT_EQ(client->backoff, CLOUDCLIENT_BACKOFF_FIRST_MS);
    EXPECT_FALSE(peer.heartbeats.empty());
}

// Networks and sessions on the link, then shut-down: nothing stays
// allocated, and the core network goes with the client.
TEST_F(CloudLink, NetworksSessionsAndShutDownLeaveNothing)
{
    ASSERT_TRUE(peer.Start());
    // A first round makes the one-time allocations (the key library's).
    Connect(peer.port());
    Run(1500);
    CloudClient_DisposePtr(&client);
    peer.Reset();
    StateMachineWorker_Dispose();
    blocksBefore = Outstanding();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    ASSERT_TRUE(peer.Start());
    Connect(peer.port());
    g_CloudClient = client;
    ComValue id, function;
    ComValue_Clear(&id);
    ComValue_Clear(&function);
    ComValue_Parse("UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)", &id);
    ComValue_SetString(&function, "Core", 0);
    CloudClientNetwork* network = nullptr;
    ASSERT_EQ(CloudClient_NewNetwork(nullptr, &id, &network), 0);
    CloudClientNetwork* found = nullptr;
    EXPECT_EQ(CloudClient_GetNetwork(nullptr, &id, &found), 0);
    EXPECT_EQ(found, network);
    CloudClientSession* session = nullptr;
    ASSERT_EQ(CloudClientNetwork_OpenSession(network, &function, nullptr, nullptr, &session), 0);
    CloudClientSession* got = nullptr;
    EXPECT_EQ(CloudClientNetwork_GetSession(network, &function, &got), 0);
    EXPECT_EQ(got, session);
    EXPECT_EQ(CloudClientSession_SetUtilizer(session, "not a uuid"), -1);
    EXPECT_EQ(CloudClientSession_SetUtilizer(session, "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b"), 0);
    ComValue_Parse("UUID(3f2a4be0-9c1d-4e61-8f5e-6b3f8a1c2d4e)", &id);
    ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&id), 0);
    EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&id), 1);
    CloudClientSession* core = nullptr;
    ASSERT_EQ(CloudClientNetwork_OpenSession(g_CloudNetwork, &function, nullptr, nullptr, &core), 0);
    Run(2000);
    EXPECT_EQ(peer.heartbeats.size(), 1u);
    g_CloudClient = nullptr;
    CloudClient_DisposePtr(&client); // the bus goes with it
    EXPECT_EQ(g_CloudNetwork, nullptr);
    EXPECT_EQ(g_BusHandler, nullptr);
    peer.Stop();
    StateMachineWorker_Dispose();
    EXPECT_EQ(Outstanding(), blocksBefore);
}
