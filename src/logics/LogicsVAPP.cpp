#include "logics/LogicsVAPP.h"

#include "apps/Apps.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "logics/Logics.h"

LogicsVAPP* g_LogicsVAPP = nullptr;

int LogicsVAPP_Initialize(void)
{
    if (g_LogicsVAPP != nullptr)
        return 1;
    LogicsVAPP* v = (LogicsVAPP*)WAllocator_Calloc(sizeof(LogicsVAPP));
    if (v == nullptr)
        return -1;
    int r = Apps_Register(LOGICSVAPP_ID, LOGICSVAPP_NAME, LOGICSVAPP_ICON, 1, &v->app);
    if (r != 0 || v->app == nullptr) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", LOGICSVAPP_NAME, r);
        WAllocator_Free(v);
        return -2;
    }
    v->app->user = v;
    v->app->start = LogicsVAPP_Start;
    v->app->stop = LogicsVAPP_Stop;
    g_LogicsVAPP = v;
    return 0;
}

void LogicsVAPP_Dispose(void)
{
    LogicsVAPP* v = g_LogicsVAPP;
    if (v == nullptr)
        return;
    // Out of the registry: a controller stop and start registers the App
    // again, and a record left listed would point at this freed one.
    // Pointer comparison only: the registry may have disposed the App already.
    Apps_Unregister(v->app);
    v->app = nullptr;
    Logics_Dispose(&v->engine);
    WAllocator_Free(v);
    g_LogicsVAPP = nullptr;
}

int LogicsVAPP_Start(void* user)
{
    LogicsVAPP* v = (LogicsVAPP*)user;
    if (v == nullptr)
        return -1;
    wrintf("LogicsVAPP_Start();\r\n");
    if (v->engine != nullptr)
        return 0;
    int r = Logics_Initialize(LOGICS_ROOT_FOLDER, &v->engine);
    if (r != 0) {
        wrintf("Failed to initialize Logics! Errorcode: %i\r\n", r);
        return -1;
    }
    return 0;
}

int LogicsVAPP_Stop(void* user, int)
{
    LogicsVAPP* v = (LogicsVAPP*)user;
    if (v == nullptr)
        return -1;
    wrintf("LogicsVAPP_Stop();\r\n");
    Logics_Dispose(&v->engine);
    return 0;
}
