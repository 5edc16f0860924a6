/*
 * Runs the I/O board support as one App: the registry gets a start and a stop callback, and both
 * work on a single heap record. Start stacks the parts inside it: the serial port carries the
 * link, the store file carries the block memory and that the file system, and the Hardware object
 * and its master sit on top. The static functions adapt the port to the link, with the record as
 * their context. A part that fails is logged and start goes on, so flags in the record tell stop
 * what came up.
 */
#include "hardware/HardwareVAPP.h"

#include "apps/App.h"
#include "apps/Apps.h"
#include "core/Endpoints.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "hardware/Hardware.h"

#include <cerrno>
#include <cstring>

HardwareVAPP* g_HardwareVAPP = nullptr;

// ---- The serial carrier ----------------------------------------------------

static int HardwareVAPP_Connect(void* context)
{
    HardwareVAPP* v = (HardwareVAPP*)context;
    int r = Serial_Open(&v->serial);
    if (r == 0) {
        if (v->outageLogged)
            wrintf("Hardware: serial port %s open again\r\n", v->serial.path.text);
        // Cleared on success, so the next outage gets its own line in the log.
        v->outageLogged = 0;
        return 0;
    }
    // The link tries again every 6000 ms: one line per outage, not per try.
    if (!v->outageLogged)
        wrintf("Hardware: serial port %s does not open (%i); retrying every 6 s\r\n", v->serial.path.text, r);
    v->outageLogged = 1;
    return 1;
}

// Like the write below, this hands the port's own result to the link unchanged; the context is the
// record given to wComLink_Initialize.
static int HardwareVAPP_Read(void* context, uint8_t* buffer, uint32_t capacity)
{
    return Serial_Read(&((HardwareVAPP*)context)->serial, buffer, capacity);
}

static int HardwareVAPP_Write(void* context, const uint8_t* bytes, uint32_t count)
{
    return Serial_Write(&((HardwareVAPP*)context)->serial, bytes, count);
}

static void HardwareVAPP_Close(void* context) { Serial_Close(&((HardwareVAPP*)context)->serial); }

// ---- The App ------------------------------------------------------------------

int HardwareVAPP_Initialize(void)
{
    if (g_HardwareVAPP != nullptr)
        return 1;
    // Start and stop test started before anything here sets it, so the record has to begin zeroed.
    HardwareVAPP* v = (HardwareVAPP*)WAllocator_Calloc(sizeof(HardwareVAPP));
    if (v == nullptr)
        return -1;
    int r = Apps_Register(HARDWAREVAPP_ID, "Hardware", "5807222", 1, &v->app);
    if (r != 0 || v->app == nullptr) {
        wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", "Hardware", r);
        WAllocator_Free(v);
        return -2;
    }
    v->app->user = v;
    v->app->start = HardwareVAPP_Start;
    v->app->stop = HardwareVAPP_Stop;
    g_HardwareVAPP = v;
    return 0;
}

void HardwareVAPP_Dispose(void)
{
    HardwareVAPP* v = g_HardwareVAPP;
    if (v == nullptr)
        return;
    // Pointer comparison only: the registry may have disposed the App already.
    Apps_Unregister(v->app);
    // When unregistering has already stopped the App, started is 0 and this returns at once.
    // Otherwise it takes the parts down while the record still exists.
    HardwareVAPP_Stop(v, App_StopReason_Disposal);
    WAllocator_Free(v);
    g_HardwareVAPP = nullptr;
}

int HardwareVAPP_Start(void* user)
{
    HardwareVAPP* v = (HardwareVAPP*)user;
    if (v == nullptr)
        return -1;
    wrintf("HardwareVAPP_Start();\r\n");
    if (v->started)
        return 0;
    // Set before the parts come up: later failures do not make start fail, and stop must still
    // clear away whatever was built.
    v->started = 1;
    const char* port = Endpoints_Get()->boardTty;
    v->hasPort = port[0] != '\0';
    v->outageLogged = 0;
    if (Serial_Initialize(&v->serial, v->hasPort ? port : nullptr, HARDWAREVAPP_BAUD, 'n', 8, 1) != 0)
        wrintf("Hardware: Serial_Initialize failed\r\n");
    wComLink_Initialize(&v->link, v, HardwareVAPP_Connect, HardwareVAPP_Read, HardwareVAPP_Write, HardwareVAPP_Close);
    if (!v->hasPort) {
        // A development machine must never write to a serial adapter it
        // happens to have: without a configured device there is no link.
        wrintf("Hardware: no \"board\" endpoint, the I/O board link is off\r\n");
    }

    int r = FileEEPROM_Initialize(&v->store, HARDWAREVAPP_STORE);
    v->storeOpen = r >= 0;
    if (r < 0)
        wrintf("Hardware: FileEEPROM_Initialize(%s): %i\r\n", HARDWAREVAPP_STORE, r);
    // The size gives 32768 / 64 = 512 blocks, so the last valid index is 511.
    HardwareMemory_Initialize(&v->memory, &v->store, HARDWAREVAPP_STORE_SIZE, _FileEEPROM_Read, _FileEEPROM_Write);
    // Attached before HWFS_Initialize, so the file system has write ordering from its first access
    // on.
    HardwareMemory_SetSync(&v->memory, _FileEEPROM_Sync);
    v->mounted = 0;
    if (v->storeOpen) {
        if (HWFS_Initialize(&v->fs, &v->memory) == 0)
            v->mounted = 1;
        else
            wrintf("Hardware: HWFS_Initialize: %s\r\n", HWFS_Error_String(errno));
    }
    // Without a store there is no Hardware object: the task and the lookups
    // then find none.
    if (v->mounted) {
        r = Hardware_InitializeGlobal(HardwareRole_Master, &v->link, &v->fs);
        if (r < 0)
            wrintf("Hardware_InitializeGlobal: %i\r\n", r);
    }
    // Both arguments may be null: g_Hardware when nothing was mounted, the link when no port is
    // configured.
    r = HardwareMaster_Initialize(&v->master, g_Hardware, v->hasPort ? &v->link : nullptr);
    if (r != 0)
        wrintf("HardwareMaster_Initialize: %i\r\n", r);
    return 0;
}

int HardwareVAPP_Stop(void* user, int)
{
    HardwareVAPP* v = (HardwareVAPP*)user;
    if (v == nullptr)
        return -1;
    wrintf("HardwareVAPP_Stop();\r\n");
    if (!v->started)
        return 0;
    v->started = 0;
    Hardware_DisposeGlobal();
    HardwareMaster_Dispose(&v->master);
    // The link goes before the port, because its close and write callbacks reach into v->serial.
    wComLink_Dispose(&v->link);
    Serial_Dispose(&v->serial);
    // The store is closed too: a disable and enable opens it afresh.
    if (v->mounted)
        HWFS_Dispose(&v->fs);
    v->mounted = 0;
    // File system, memory and store go from the top layer down, since each reaches its data
    // through the next one.
    HardwareMemory_Dispose(&v->memory);
    FileEEPROM_Dispose(&v->store);
    v->storeOpen = 0;
    return 0;
}
