// ctest-labels: native
// The alarm manager on the started core: its command session is a child of
// the session "Core" with the channel STRING(ALARMS), carries the handler,
// and is gone again after Alarms_Dispose. (The core's start opens the DNS
// and time clients' sockets, hence native only.)
#include "services/Alarms.h"

#include "Libs/JSON/jansson_api.h"
#include "core/VornCore.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TempFolder.h"
#include "wcom/wComSession.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

TEST(AlarmsSession, SpawnedBelowTheCoreSessionAndUnspawnedAtDisposal)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    FakeClock::Install();
    {
        CaptureStdout quiet;
        ASSERT_EQ(VornCore_Init(kMac), 0);
    }
    ASSERT_NE(g_VornCore.coreSession, nullptr);
    int32_t before = g_VornCore.coreSession->spawned.count;
    {
        CaptureStdout quiet;
        ASSERT_EQ(Alarms_Initialize(), 0);
    }
    wComSession* s = g_Alarms->session;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->parent, g_VornCore.coreSession);
    EXPECT_EQ(s->channel.type, ComValue_Type_STRING);
    EXPECT_STREQ(s->channel.data.string, "ALARMS");
    EXPECT_STREQ(s->type.text, ALARMS_SESSION_TYPE);
    EXPECT_EQ(s->owner.context, g_Alarms);
    EXPECT_EQ(s->owner.json, &Alarms_JSONMessageReceived);
    EXPECT_EQ(s->owner.next, nullptr);
    EXPECT_EQ(s->owner.received, nullptr);
    EXPECT_EQ(g_VornCore.coreSession->spawned.count, before + 1);
    {
        CaptureStdout quiet;
        Alarms_Dispose();
    }
    EXPECT_EQ(g_Alarms, nullptr);
    EXPECT_EQ(g_VornCore.coreSession->spawned.count, before);
    {
        CaptureStdout quiet;
        VornCore_Dispose();
    }
    FakeClock::Remove();
}

} // namespace
