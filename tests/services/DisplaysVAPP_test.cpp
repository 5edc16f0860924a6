// The App "Displays": registered once, its start offers the registry to the
// logic applications, a stop while descriptors are registered keeps it,
// and the program's exit drops what is left (nothing leaks).
#include "services/DisplaysVAPP.h"

#include "Libs/JSON/jansson_api.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "cloud/quilClient.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "logics/LogicsDisplay.h"
#include "services/Displays.h"
#include "support/CaptureStdout.h"
#include "support/JsonText.h"
#include "support/TempFolder.h"
#include "support/TrustedSigner.h"

#include <gtest/gtest.h>
#include <memory>

TEST(DisplaysVAPP, OneAppWhoseStopKeepsARegistryInUse)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::unique_ptr<CaptureStdout> quiet{getenv("DISPLAYS_VERBOSE") ? nullptr : new CaptureStdout()};
    jansson_InitializeGlobal();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    ASSERT_EQ(DisplaysVAPP_Initialize(), 0);
    DisplaysVAPP* module = g_DisplaysVAPP;
    EXPECT_EQ(DisplaysVAPP_Initialize(), 1);
    EXPECT_EQ(g_DisplaysVAPP, module);
    App* app = nullptr;
    ASSERT_EQ(Apps_Get(DISPLAYS_APP_ID, &app), 0);
    EXPECT_STREQ(app->name, "Displays");
    EXPECT_STREQ(app->icon, "5881095");

    // Before the start the logic applications find no registry.
    const LogicsDisplayRegistry* r = LogicsDisplay_Get();
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(DisplaysVAPP_Start(module), 0);
    r = LogicsDisplay_Get();
    ASSERT_NE(r, nullptr);
    ASSERT_NE(g_Displays, nullptr);
    Displays* registry = g_Displays;
    EXPECT_EQ(r->networkText(r->context), nullptr);   // no cloud network
    json_t* d = jsontext::Parse("{\"uuid\":\"11111111-2222-4333-8444-555555555555\"}");
    EXPECT_EQ(r->registerDisplay(r->context, d), 0);
    EXPECT_EQ(r->registerDisplay(r->context, d), 1);

    // Stopped while registered: registry kept, a new start changes nothing.
    EXPECT_EQ(DisplaysVAPP_Stop(module, App_StopReason_Disabled), 0);
    EXPECT_EQ(g_Displays, registry);
    EXPECT_EQ(DisplaysVAPP_Start(module), 0);
    EXPECT_EQ(g_Displays, registry);
    EXPECT_EQ(registry->displays.count, 1);
    r->unregisterDisplay(r->context, d);
    EXPECT_EQ(DisplaysVAPP_Stop(module, App_StopReason_Disabled), 0);
    EXPECT_EQ(g_Displays, nullptr);
    EXPECT_EQ(LogicsDisplay_Get(), nullptr);

    // The exit drops what is still registered.
    ASSERT_EQ(DisplaysVAPP_Start(module), 0);
    EXPECT_EQ(LogicsDisplay_Get()->registerDisplay(nullptr, d), 0);
    Apps_DisposeGlobal();
    EXPECT_EQ(g_Displays, nullptr);
    EXPECT_EQ(g_DisplaysVAPP, nullptr);
    EXPECT_EQ(LogicsDisplay_Get(), nullptr);
    jansson_decref(d);
    quilClient_Dispose();
    StateMachineWorker_Dispose();
}

// The App's own session holds the registry's channel and is found first:
// the registry's commands reach it through the App's handler, and only for
// an authenticated sender.
TEST(DisplaysVAPP, CommandsOnTheAppsSessionReachTheRegistry)
{
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::unique_ptr<CaptureStdout> quiet{getenv("DISPLAYS_VERBOSE") ? nullptr : new CaptureStdout()};
    TrustedSigner signer;
    ASSERT_TRUE(signer.ok);
    jansson_InitializeGlobal();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Apps_InitializeGlobal(), 0);
    ASSERT_EQ(DisplaysVAPP_Initialize(), 0);
    App* app = nullptr;
    ASSERT_EQ(Apps_Get(DISPLAYS_APP_ID, &app), 0);
    auto ask = [&](int signedBy, const char* method, std::string* text) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        ComValue_SetString(&m.method, method, 0);
        m.cryptography.AES_Decrypted = 1;
        TrustedSigner::Stamp(&m, signedBy);
        json_t* body = jansson_object();
        json_t* reply = nullptr;
        int r = App_MessageReceived(app, &m, body, &reply, 0);
        *text = reply != nullptr ? jsontext::Compact(reply) : "";
        jansson_decref(reply);
        jansson_decref(body);
        ComMessage_Dispose(&m);
        return r;
    };
    std::string text;
    EXPECT_EQ(ask(1, "GetList", &text), 0);   // no registry yet: nothing answers
    EXPECT_EQ(text, "");
    ASSERT_EQ(DisplaysVAPP_Start(g_DisplaysVAPP), 0);
    EXPECT_EQ(ask(1, "Discover", &text), 0);
    EXPECT_EQ(text.rfind("{\"uuid\":", 0), 0u) << text;
    EXPECT_EQ(ask(1, "GetList", &text), 0);
    EXPECT_NE(text.find("\"apps\":[]"), std::string::npos) << text;
    EXPECT_EQ(ask(0, "GetList", &text), -1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(ask(2, "Discover", &text), -1);   // signed by a key the unit does not hold
    Apps_DisposeGlobal();
    EXPECT_EQ(g_Displays, nullptr);
    quilClient_Dispose();
    StateMachineWorker_Dispose();
}
