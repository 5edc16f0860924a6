// ctest-labels: native
// The file-transfer client on the real cloud link (loopback TCP to the fake
// cloud's engine): its step opens the network and the session to the file
// service, the link going under it takes both, a new link gets them again,
// and disposal removes its network and frees all it made.
#include "cloud/quilClient.h"

#include "FakeCloudPeer.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudClientNetwork.h"
#include "cloud/CloudClientSession.h"
#include "core/StateMachineWorker.h"
#include "foundation/Buffer.h"
#include "foundation/LeakTracker.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"
#include "wcom/BridgeHandler.h"
#include "wcom/wComSession.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Blocks the leak tracker holds live (a release of a block it never saw
// moves the call counters, not this).
int32_t LiveBlocks()
{
    int32_t n = 0;
    const LeakTrackerStack* stacks = LeakTracker_GetStacks();
    for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
        if (stacks[i].hash != 0)
            n += stacks[i].outstanding;
    return n;
}

ComValue Parsed(const char* text)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Parse(text, &v);
    return v;
}

class QuilLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        quiet_.reset(getenv("QUIL_VERBOSE") ? nullptr : new CaptureStdout());
        FakeClock::Install();
        FakeClock::monoMS = now_;
    }
    void TearDown() override
    {
        quilClient_Dispose();
        g_CloudClient = nullptr;
        CloudClient_DisposePtr(&client_);
        peer_.Stop();
        Log();
        quiet_.reset();
        FakeClock::Remove();
        if (HasFailure())
            fprintf(stderr, "%s", log_.c_str());
    }
    std::string Log()
    {
        if (quiet_ != nullptr) {
            log_ += quiet_->Stop();
            quiet_.reset(new CaptureStdout());
        }
        return log_;
    }
    void Connect()
    {
        ComValue address = Parsed("UUID(a3d1e733-0000-0000-0000-0a0b0c0d0e0f)");
        ASSERT_EQ(CloudClient_InitializePtr("127.0.0.1", peer_.port(), &address, &client_), 0);
        g_CloudClient = client_;
    }
    void Run(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            now_ += 10;
            FakeClock::monoMS = now_;
            CloudClient_Step(client_, now_);
            BridgeHandler_Work(now_);
            peer_.Step(now_);
            if (g_quilClient != nullptr)
                quilClient_Step(g_quilClient, now_);
        }
    }
    // The client's network is the file service's and listed on the link.
    bool Listed()
    {
        ComValue id = Parsed(QUILCLIENT_NETWORK);
        CloudClientNetwork* n = nullptr;
        return CloudClient_GetNetwork(nullptr, &id, &n) == 0 && n != nullptr && n == g_quilClient->network;
    }

    // One life of the client over two links.
    void Round()
    {
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(BridgeHandler_Initialize(), 0);
        ASSERT_TRUE(peer_.Start());
        Connect();
        Run(300);
        ASSERT_EQ(quilClient_Initialize(), 0);
        Run(100);
        ASSERT_TRUE(Listed());
        ASSERT_NE(g_quilClient->session, nullptr);
        wComSession* s = g_quilClient->session->session;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(ComValue_ToString(&s->function)), "STRING(Core)");
        EXPECT_EQ(std::string(ComValue_ToString(&s->channel)), "STRING(Quil)");
        EXPECT_EQ(std::string(ComValue_ToString(&s->remote)), QUILCLIENT_SERVICE);
        EXPECT_NE(s->encryptionState, (uint32_t)wComSession_EncryptionState_None) << "encryption asked for";
        EXPECT_EQ(quilClient_Start(), 1);

        // A raw message of the service is printed, and left unhandled.
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        m.content = ComMessage_Content_RAW;
        m.src = Parsed(QUILCLIENT_SERVICE);
        ComValue_SetString(&m.method, "poke", 0);
        EXPECT_EQ(wComSession_MessageReceived(s, &m, now_), 0);
        ComMessage_Dispose(&m);
        EXPECT_NE(Log().find("-----------quilClient_MessageReceived-------------"), std::string::npos);
        // A late "req" answer (its entry gone) lands here too, decrypted, with
        // the upload's keys in its body: printed without the body's bytes.
        ComMessage_Initialize(&m, ComMessage_Type_Response, -1);
        m.content = ComMessage_Content_RAW;
        m.src = Parsed(QUILCLIENT_SERVICE);
        m.cryptography.AES_Decrypted = 1;
        ComValue_SetString(&m.method, "req", 0);
        const uint8_t keys[] = {0x01, 0x00, 0xc3, 0x5e, 0xc3, 0x5e, 0xc3, 0x5e, 0x7a};
        Buffer_AddBuffer(&m.body, keys, sizeof keys);
        EXPECT_EQ(wComSession_MessageReceived(s, &m, now_), 0);
        ComMessage_Dispose(&m);
        EXPECT_NE(Log().find("BODY(9b): not shown"), std::string::npos) << Log();
        EXPECT_EQ(Log().find("c3:5e"), std::string::npos) << Log();
        EXPECT_EQ(Log().find("C3:5E"), std::string::npos) << Log();
        // A JSON one is logged with its method and compact body, and not answered.
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        m.content = ComMessage_Content_JSON;
        m.src = Parsed(QUILCLIENT_SERVICE);
        ComValue_SetString(&m.method, "note", 0);
        const char json[] = "{ \"a\": [1, 2] }";
        Buffer_AddBuffer(&m.body, json, sizeof json);
        EXPECT_EQ(wComSession_MessageReceived(s, &m, now_), 0);
        ComMessage_Dispose(&m);
        EXPECT_NE(Log().find("quilClient_JSONMessageReceived(note): {\"a\":[1,2]}"), std::string::npos);

        // The link goes with its networks and their sessions; the next step
        // lets go of both, and a new link gets them again.
        g_CloudClient = nullptr;
        CloudClient_DisposePtr(&client_);
        Run(100);
        EXPECT_EQ(g_quilClient->network, nullptr);
        EXPECT_EQ(g_quilClient->session, nullptr);
        peer_.Reset();
        ASSERT_EQ(BridgeHandler_Initialize(), 0);   // the bus went with the link
        Connect();
        Run(1200);
        EXPECT_TRUE(Listed());
        ASSERT_NE(g_quilClient->session, nullptr);

        // Disposal takes its network off the link.
        quilClient_Dispose();
        ComValue id = Parsed(QUILCLIENT_NETWORK);
        EXPECT_EQ(CloudClient_GetNetwork(nullptr, &id, nullptr), 1);
        Run(100);
        g_CloudClient = nullptr;
        CloudClient_DisposePtr(&client_);
        peer_.Stop();
        BridgeHandler_Dispose();
        StateMachineWorker_Dispose();
    }

    TempFolder folder_;
    std::unique_ptr<CaptureStdout> quiet_;
    std::string log_;
    FakeCloudPeer peer_;
    CloudClient* client_ = nullptr;
    uint64_t now_ = 5000000;
};

} // namespace

TEST_F(QuilLink, SessionFollowsTheCloudLinkAndDisposalLeavesNothing)
{
    // The first round makes the one-time allocations (the key library's).
    Round();
    const int32_t before = LiveBlocks();
    Round();
    EXPECT_EQ(LiveBlocks(), before);
    EXPECT_NE(Log().find("quilClient_Start()"), std::string::npos);
}
