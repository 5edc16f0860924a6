/*
 * Ties the Modbus devices to the life of an App. Initialize registers the App and fills in its
 * callbacks, which get the one ModbusVAPP record back as user. Configure sets the engine path that
 * Start hands to the registry, Start stores the registered model, and Work and Stop use that model
 * to pick their devices out of the manager's list. A model of NULL means not started.
 */
#include "devices/ModbusVAPP.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "apps/Apps.h"
#include "devices/MBS.h"
#include "devices/ModbusMasterRegistry.h"
#include "foundation/LinkedList.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"

#include <cstring>

ModbusVAPP* g_ModbusVAPP = NULL;

int ModbusVAPP_Initialize(void)
{
    if (g_ModbusVAPP != NULL)
        return 1;
    ModbusVAPP* m = (ModbusVAPP*)WAllocator_Calloc(sizeof(ModbusVAPP));
    if (m == NULL)
        return -1;
    memcpy(m->daemonPath, MODBUSDAEMON_DEFAULT_PATH, strlen(MODBUSDAEMON_DEFAULT_PATH) + 1);
    int r = Apps_Register(MODBUSVAPP_ID, "Modbus", "5881095", 1, &m->app);
    if (r != 0 || m->app == NULL) {
        wrintf("ModbusVAPP: Apps_Register failed: %d\n", r);
        WAllocator_Free(m);
        return -2;
    }
    m->app->user = m;
    m->app->configure = ModbusVAPP_Configure;
    m->app->start = ModbusVAPP_Start;
    m->app->work = ModbusVAPP_Work;
    m->app->stop = ModbusVAPP_Stop;
    // Set only after registration succeeded, so a failed call can be repeated.
    g_ModbusVAPP = m;
    return 0;
}

void ModbusVAPP_Dispose(void)
{
    if (g_ModbusVAPP == NULL)
        return;
    // Pointer comparison only: the registry may have disposed the App already.
    Apps_Unregister(g_ModbusVAPP->app);
    // Freed after unregistering, because a stop triggered by that call still works on this record.
    WAllocator_Free(g_ModbusVAPP);
    g_ModbusVAPP = NULL;
}

json_t* ModbusVAPP_Configure(void* user, json_t* config)
{
    ModbusVAPP* m = (ModbusVAPP*)user;
    const char* path = JSON_getString(config, "daemon_path", NULL, NULL);
    // The path is executed: only an absolute path to a regular file we may
    // execute replaces the one in force.
    if (path != NULL && strcmp(path, m->daemonPath) != 0) {
        // The copy has no bound of its own and relies on this check having limited the length to
        // the buffer.
        if (ModbusDaemon_IsValidProgram(path))
            memcpy(m->daemonPath, path, strlen(path) + 1);
        else
            wrintf("ModbusVAPP: daemon_path refused (not an absolute path of an executable file of at most %d "
                   "characters); keeping %s\n",
                   (int)MODBUSDAEMON_PATH - 1, m->daemonPath);
    }
    wrintf("ModbusVAPP: Configure daemon_path=%s\n", m->daemonPath);
    json_t* out = jansson_object();
    // Reports the path in force, which after a refusal is the old one and not the requested one.
    if (out != NULL)
        jansson_object_set_new(out, "daemon_path", jansson_string(m->daemonPath));
    return out;
}

int ModbusVAPP_Start(void* user)
{
    ModbusVAPP* m = (ModbusVAPP*)user;
    wrintf("ModbusVAPP: Starting (daemon_path=%s)\n", m->daemonPath);
    // The registry comes before the model, since creating a slave device fails while
    // g_ModbusMasterRegistry is NULL.
    int r = ModbusMasterRegistry_InitializeGlobal(m->daemonPath);
    if (r < 0) {
        wrintf("ModbusVAPP: ModbusMasterRegistry_InitializeGlobal failed: %d\n", r);
        return -1;
    }
    m->model = MBS_Register();
    wrintf("ModbusVAPP: Started\n");
    return 0;
}

void ModbusVAPP_Work(void* user, uint64_t now)
{
    ModbusVAPP* m = (ModbusVAPP*)user;
    if (g_VirtualManager == NULL || m->model == NULL)
        return;
    for (LinkedListNode* n = g_VirtualManager->devices.head; n != NULL; n = n->next) {
        VirtualDevice* d = (VirtualDevice*)n->item;
        if (d != NULL && d->model == m->model)
            MBS_Work(d, now);
    }
}

int ModbusVAPP_Stop(void* user, int)
{
    ModbusVAPP* m = (ModbusVAPP*)user;
    wrintf("ModbusVAPP: Stopping\n");
    // Devices first: none may keep a line that is about to go.
    if (m->model != NULL && g_VirtualManager != NULL) {
        // The walk reads n->next after MBS_Release, so that call must leave the device in the
        // list; unregistering the model removes the devices afterwards.
        for (LinkedListNode* n = g_VirtualManager->devices.head; n != NULL; n = n->next) {
            VirtualDevice* d = (VirtualDevice*)n->item;
            if (d != NULL && d->model == m->model)
                MBS_Release(d);
        }
        VirtualManager_UnregisterModel(m->model);
    }
    // Makes ModbusVAPP_Work return at once and a second stop skip the devices.
    m->model = NULL;
    ModbusMasterRegistry_DisposeGlobal();
    wrintf("ModbusVAPP: Stopped\n");
    return 0;
}
