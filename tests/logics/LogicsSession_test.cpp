// ctest-labels: native
// The engine on the started core: with the core cloud network's device its
// command session is a child of the session "Core" with the channel
// STRING(Logics) and the engine as context, and it is gone again when the
// engine stops. (The core's start opens the DNS and time clients' sockets,
// hence native only.)
#include "logics/Logics.h"

#include "cloud/CloudClientNetwork.h"
#include "core/VornCore.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"
#include "virtual/VirtualManager.h"
#include "wcom/wComSession.h"

#include <gtest/gtest.h>

namespace {

const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x03};

TEST(LogicsSession, SpawnedBelowTheCoreSessionWhileTheEngineRuns)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    FakeClock::Install();
    {
        CaptureStdout quiet;
        ASSERT_EQ(VornCore_Init(kMac), 0);
        ASSERT_EQ(VirtualManager_Initialize(), 0);
    }
    ASSERT_NE(g_CloudNetwork, nullptr);
    ASSERT_NE(g_CloudNetwork->device, nullptr);
    ASSERT_NE(g_VornCore.coreSession, nullptr);
    int32_t before = g_VornCore.coreSession->spawned.count;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Logics* engine = nullptr;
        {
            CaptureStdout quiet;
            ASSERT_EQ(Logics_Initialize(LOGICS_ROOT_FOLDER, &engine), 0);
        }
        wComSession* s = engine->session;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->parent, g_VornCore.coreSession);
        EXPECT_EQ(s->channel.type, ComValue_Type_STRING);
        EXPECT_STREQ(s->channel.data.string, "Logics");
        EXPECT_STREQ(s->type.text, LOGICS_SESSION_TYPE);
        EXPECT_EQ(s->owner.context, engine);
        EXPECT_EQ(s->owner.json, &Logics_JSONMessageReceived);
        EXPECT_EQ(s->owner.next, nullptr);
        EXPECT_EQ(s->owner.received, nullptr);
        EXPECT_EQ(g_VornCore.coreSession->spawned.count, before + 1);
        {
            CaptureStdout quiet;
            Logics_Dispose(&engine);
        }
        EXPECT_EQ(engine, nullptr);
        EXPECT_EQ(g_VornCore.coreSession->spawned.count, before);
    }
    {
        CaptureStdout quiet;
        VirtualManager_Dispose();
        VornCore_Dispose();
    }
    FakeClock::Remove();
}

} // namespace
