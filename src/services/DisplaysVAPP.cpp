#include "services/DisplaysVAPP.h"

#include "apps/App.h"
#include "apps/Apps.h"
#include "cloud/CloudClientNetwork.h"
#include "foundation/WAllocator.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"
#include "logics/LogicsDisplay.h"
#include "services/Displays.h"
#include "wcom/wComDevice.h"

#include <cstring>

DisplaysVAPP* g_DisplaysVAPP = nullptr;

static int DisplaysVAPP_Register(void*, json_t* display)
{
    return g_Displays != nullptr ? Displays_RegisterDisplay(g_Displays, display) : -1;
}

static void DisplaysVAPP_Unregister(void*, json_t* display)
{
    // Without a registry there is nothing to take it from.
    if (g_Displays != nullptr)
        Displays_UnregisterDisplay(g_Displays, display);
}

static const char* DisplaysVAPP_NetworkText(void*)
{
    static char text[37];
    if (g_CloudNetwork == nullptr || g_CloudNetwork->device == nullptr ||
        g_CloudNetwork->device->network.type != ComValue_Type_UUID)
        return nullptr;
    uuid_ToString(g_CloudNetwork->device->network.data.bytes, text);
    return text;
}

static const LogicsDisplayRegistry kRegistry = {nullptr, DisplaysVAPP_Register, DisplaysVAPP_Unregister,
                                                DisplaysVAPP_NetworkText};

// The App's own session has the registry's channel (the App's id) and was
// spawned first, so the core session hands it every command of that
// channel: what is not the App's own ("read_config", "write_config") goes
// on to the registry. Without a registry nothing answers.
static int DisplaysVAPP_Message(void*, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    if (g_Displays == nullptr)
        return 0;
    return Displays_JSONMessageReceived(g_Displays, message, body, reply, now);
}

static void DisplaysVAPP_Release(void* user)
{
    DisplaysVAPP* module = (DisplaysVAPP*)user;
    if (module == nullptr)
        return;
    // The App goes (the program's exit): a registry it never stopped goes with it.
    LogicsDisplay_Install(nullptr);
    Displays_DisposeForce();
    if (g_DisplaysVAPP == module)
        g_DisplaysVAPP = nullptr;
    WAllocator_Free(module);
}

int DisplaysVAPP_Initialize(void)
{
    if (g_DisplaysVAPP != nullptr)
        return 1;
    DisplaysVAPP* module = (DisplaysVAPP*)WAllocator_Calloc(sizeof(DisplaysVAPP));
    if (module == nullptr)
        return -1;
    int r = Apps_Register(DISPLAYS_APP_ID, "Displays", "5881095", 1, &module->app);
    if (r != 0 || module->app == nullptr) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", "Displays", r);
        WAllocator_Free(module);
        return -2;
    }
    module->app->user = module;
    module->app->start = DisplaysVAPP_Start;
    module->app->stop = DisplaysVAPP_Stop;
    module->app->message = DisplaysVAPP_Message;
    module->app->release = DisplaysVAPP_Release;
    g_DisplaysVAPP = module;
    return 0;
}

int DisplaysVAPP_Start(void* user)
{
    wrintf("DisplaysVAPP_Start();\r\n");
    if (user == nullptr || g_DisplaysVAPP == nullptr)
        return -1;
    int r = Displays_InitializeGlobal();
    if (r < 0) {
        wrintf("Failed to initialize Displays_InitializeGlobal! Errorcode: %i\r\n", r);
        return -1;
    }
    LogicsDisplay_Install(&kRegistry);
    return 0;
}

int DisplaysVAPP_Stop(void* user, int reason)
{
    wrintf("DisplaysVAPP_Stop();\r\n");
    if (user == nullptr)
        return -1;
    if (reason == App_StopReason_Disposal) {
        // The program ends: the logic applications do not unregister first.
        LogicsDisplay_Install(nullptr);
        Displays_DisposeForce();
        return 0;
    }
    if (Displays_DisposeGlobal() == 0)
        LogicsDisplay_Install(nullptr);
    return 0;
}

void DisplaysVAPP_Dispose(void)
{
    if (g_DisplaysVAPP == nullptr)
        return;
    DisplaysVAPP_Stop(g_DisplaysVAPP, App_StopReason_Disposal);
    DisplaysVAPP_Release(g_DisplaysVAPP);
}
