/*
 * Ties one heap-allocated record to the App registry. Initialising stores the port and registers
 * the App, whose user pointer then carries the record into the start and stop callbacks. Start
 * builds the network from the stored port and stop disposes it, while the record itself lives on
 * until it is disposed.
 */
#include "devices/PellixVAPP.h"

#include "apps/Apps.h"
#include "core/Args.h"
#include "devices/Pellix.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

PellixVAPP* g_PellixVAPP = nullptr;

int PellixVAPP_Initialize(const char* port)
{
    if (g_PellixVAPP != nullptr)
        return 1;
    PellixVAPP* v = (PellixVAPP*)WAllocator_Calloc(sizeof(PellixVAPP));
    if (v == nullptr)
        return -1;
    const char* chosen = Args_Exist("port") ? Args_Read("port") : (port != nullptr ? port : "");
    if (wString_Initialize(&v->port, 64) != 0 || wString_Set(&v->port, chosen) != 0) {
        wString_Dispose(&v->port);
        WAllocator_Free(v);
        return -1;
    }
    int r = Apps_Register(PELLIXVAPP_ID, "Pellix", "5881095", 1, &v->app);
    if (r != 0 || v->app == nullptr) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", "Pellix", r);
        wString_Dispose(&v->port);
        WAllocator_Free(v);
        return -2;
    }
    v->app->user = v;
    v->app->start = PellixVAPP_Start;
    v->app->stop = PellixVAPP_Stop;
    // Published last, so a failed initialise leaves the global null and a later call can try
    // again.
    g_PellixVAPP = v;
    return 0;
}

void PellixVAPP_Dispose(void)
{
    if (g_PellixVAPP == nullptr)
        return;
    // Pointer comparison only: the registry may have disposed the App already.
    Apps_Unregister(g_PellixVAPP->app);
    // Unregistering may find the App already gone, so a network still held is released here,
    // before the record that points to it.
    Pellix_DisposePtr(&g_PellixVAPP->network);
    wString_Dispose(&g_PellixVAPP->port);
    WAllocator_Free(g_PellixVAPP);
    g_PellixVAPP = nullptr;
}

int PellixVAPP_Start(void* user)
{
    PellixVAPP* v = (PellixVAPP*)user;
    if (v == nullptr)
        return -1;
    wrintf("PellixVAPP_Start();\r\n");
    // A repeated start keeps the running network; building another would overwrite the only
    // pointer to it.
    if (v->network != nullptr)
        return 0;
    int r = Pellix_InitializePtr(PELLIXVAPP_FOLDER, v->port.text, 1, SystemMonotonicMS(nullptr), &v->network);
    if (r != 0) {
        wrintf("Failed to initialize Pellix! Errorcode: %i\r\n", r);
        return -2;
    }
    return 0;
}

void PellixVAPP_Work(void*, uint64_t) {}

int PellixVAPP_Stop(void* user, int)
{
    PellixVAPP* v = (PellixVAPP*)user;
    wrintf("PellixVAPP_Stop();\r\n");
    if (v != nullptr)
        Pellix_DisposePtr(&v->network);
    return 0;
}
