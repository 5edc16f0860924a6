/*
 * Hands out shared master lines, so devices that name the same serial port, or the same host and
 * port, get the same ModbusMaster. Both GetOrCreate functions take one path: look the name up,
 * find a free slot, allocate and initialize, and only then store the pointer and raise the count,
 * so a failure leaves the table as it was. The registry owns what it stores, and pointers it
 * handed out dangle once Dispose has run. Nothing here takes a lock, so calls must not overlap.
 */
#include "devices/ModbusMasterRegistry.h"

#include "devices/ModbusMaster.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstdio>
#include <cstring>

ModbusMasterRegistry* g_ModbusMasterRegistry = NULL;

namespace {

// The first empty slot, or -1 (logged) when 8 masters are registered.
int ModbusMasterRegistry_FreeSlot(ModbusMasterRegistry* registry)
{
    if (registry->count < MODBUSMASTERREGISTRY_MASTERS)
        for (int i = 0; i < MODBUSMASTERREGISTRY_MASTERS; i++)
            if (registry->masters[i] == NULL)
                return i;
    wrintf("ModbusMasterRegistry: Max masters reached\n");
    return -1;
}

} // namespace

// The memset comes first, so a refused path still leaves an empty registry. The length test is
// strict because the terminator needs a byte too.
int ModbusMasterRegistry_Initialize(ModbusMasterRegistry* registry, const char* daemonPath)
{
    memset(registry, 0, sizeof *registry);
    if (daemonPath == NULL || strlen(daemonPath) >= sizeof registry->daemonPath)
        return -1;
    memcpy(registry->daemonPath, daemonPath, strlen(daemonPath) + 1);
    return 0;
}

int ModbusMasterRegistry_InitializeGlobal(const char* daemonPath)
{
    if (g_ModbusMasterRegistry != NULL)
        return 1;
    ModbusMasterRegistry* r = (ModbusMasterRegistry*)WAllocator_Calloc(sizeof(ModbusMasterRegistry));
    if (r == NULL)
        return -1;
    if (ModbusMasterRegistry_Initialize(r, daemonPath) != 0) {
        WAllocator_Free(r);
        return -1;
    }
    // Published only when fully set up, so the global is either NULL or usable.
    g_ModbusMasterRegistry = r;
    return 0;
}

void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* registry)
{
    if (registry == NULL)
        return;
    // Walks every slot instead of trusting count. Clearing each slot makes a second call harmless,
    // and daemonPath is kept.
    for (int i = 0; i < MODBUSMASTERREGISTRY_MASTERS; i++) {
        if (registry->masters[i] == NULL)
            continue;
        ModbusMaster_Dispose(registry->masters[i]);
        WAllocator_Free(registry->masters[i]);
        registry->masters[i] = NULL;
    }
    registry->count = 0;
}

void ModbusMasterRegistry_DisposeGlobal(void)
{
    if (g_ModbusMasterRegistry == NULL)
        return;
    ModbusMasterRegistry_Dispose(g_ModbusMasterRegistry);
    WAllocator_Free(g_ModbusMasterRegistry);
    g_ModbusMasterRegistry = NULL;
}

// An exact, case-sensitive match; a different spelling of the same port counts as another line.
ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* registry, const char* name)
{
    if (registry == NULL || name == NULL)
        return NULL;
    for (int i = 0; i < MODBUSMASTERREGISTRY_MASTERS; i++)
        if (registry->masters[i] != NULL && strcmp(registry->masters[i]->name, name) == 0)
            return registry->masters[i];
    return NULL;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* registry, const char* portPath, int32_t baud,
                                               char parity, int32_t dataBits, int32_t stopBits)
{
    if (registry == NULL || portPath == NULL)
        return NULL;
    ModbusMaster* m = ModbusMasterRegistry_Find(registry, portPath);
    if (m != NULL) {
        wrintf("ModbusMasterRegistry: Reusing master for %s\n", portPath);
        return m;
    }
    // Asked for only after the lookup has missed, so a full registry still serves the lines it
    // already has.
    int slot = ModbusMasterRegistry_FreeSlot(registry);
    if (slot < 0)
        return NULL;
    m = (ModbusMaster*)WAllocator_Calloc(sizeof(ModbusMaster));
    if (m == NULL || ModbusMaster_Initialize(m, portPath, baud, parity, dataBits, stopBits, registry->daemonPath) != 0) {
        wrintf("ModbusMasterRegistry: Failed to initialize master for %s\n", portPath);
        WAllocator_Free(m);
        return NULL;
    }
    // From here the registry owns the master; until this point a failure frees it locally.
    registry->masters[slot] = m;
    registry->count++;
    wrintf("ModbusMasterRegistry: Created master for %s @ %d baud\n", portPath, baud);
    return m;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* registry, const char* host, int32_t port)
{
    if (registry == NULL || host == NULL)
        return NULL;
    char name[MODBUSDAEMON_NAME];
    // The name is the lookup key, for example "plc" and 502 give "plc:502". A result that did not
    // fit is refused, because a cut-off name could match another line.
    int n = snprintf(name, sizeof name, "%s:%d", host, port);
    if (n < 0 || (size_t)n >= sizeof name || !ModbusDaemon_IsValidHost(host)) {
        wrintf("ModbusMasterRegistry: Failed to initialize TCP master for %s\n", "(invalid host)");
        return NULL;
    }
    ModbusMaster* m = ModbusMasterRegistry_Find(registry, name);
    if (m != NULL) {
        wrintf("ModbusMasterRegistry: Reusing TCP master for %s\n", name);
        return m;
    }
    int slot = ModbusMasterRegistry_FreeSlot(registry);
    if (slot < 0)
        return NULL;
    m = (ModbusMaster*)WAllocator_Calloc(sizeof(ModbusMaster));
    if (m == NULL || ModbusMaster_InitializeTCP(m, host, port, registry->daemonPath) != 0) {
        wrintf("ModbusMasterRegistry: Failed to initialize TCP master for %s\n", name);
        WAllocator_Free(m);
        return NULL;
    }
    registry->masters[slot] = m;
    registry->count++;
    wrintf("ModbusMasterRegistry: Created TCP master for %s\n", name);
    return m;
}
