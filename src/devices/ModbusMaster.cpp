/*
 * Joins one Modbus line to the engine supervisor embedded in it and to the devices that share it.
 * Requests travel down: a device's subscribe, unsubscribe or write goes straight to the
 * supervisor. Frames and ready changes come back up through OnMessage and OnReady, which get the
 * master as their user pointer and pick the devices from the slot table. The master must be
 * initialised before devices are added, and after its disposal the devices live on without a line.
 */
#include "devices/ModbusMaster.h"

#include "devices/ModbusMasterDevice.h"
#include "foundation/Memory.h"
#include "foundation/wrintf.h"

#include <cstdio>
#include <cstring>

namespace {

void ModbusMaster_Clear(ModbusMaster* master)
{
    memset(master, 0, sizeof *master);
    // 0 is a real descriptor and, given to kill, means the caller's own process group, so a zeroed
    // record needs -1 in both fields to read as having no engine.
    master->daemon.pid = -1;
    master->daemon.socket = -1;
}

} // namespace

int ModbusMaster_Initialize(ModbusMaster* master, const char* portPath, int32_t baud, char parity, int32_t dataBits,
                            int32_t stopBits, const char* daemonPath)
{
    if (master == NULL)
        return -2;
    ModbusMaster_Clear(master);
    // The supervisor holds this master's address as its user pointer, so the record must stay
    // where it is until it is disposed.
    int r = ModbusDaemon_Initialize(&master->daemon, portPath, baud, parity, dataBits, stopBits, daemonPath,
                                    ModbusMaster_OnMessage, ModbusMaster_OnReady, master);
    if (r != 0)
        return r;
    memcpy(master->name, master->daemon.name, sizeof master->name);
    memcpy(master->host, master->daemon.host, sizeof master->host);
    master->baud = baud;
    master->parity = parity;
    master->dataBits = dataBits;
    master->stopBits = stopBits;
    return 0;
}

int ModbusMaster_InitializeTCP(ModbusMaster* master, const char* host, int32_t port, const char* daemonPath)
{
    if (master == NULL)
        return -2;
    ModbusMaster_Clear(master);
    int r = ModbusDaemon_InitializeTCP(&master->daemon, host, port, daemonPath, ModbusMaster_OnMessage,
                                       ModbusMaster_OnReady, master);
    if (r != 0)
        return r;
    // The supervisor has already built the name, such as "plc:502" for host plc and port 502. The
    // serial fields keep the 0 from the clear.
    memcpy(master->name, master->daemon.name, sizeof master->name);
    memcpy(master->host, master->daemon.host, sizeof master->host);
    master->port = port;
    return 0;
}

void ModbusMaster_Dispose(ModbusMaster* master)
{
    if (master == NULL)
        return;
    ModbusDaemon_Dispose(&master->daemon);
    for (int i = 0; i < MODBUSMASTER_SLAVES; i++) {
        // Devices are not owned and may outlive the line. With line NULL, their later release
        // skips the unsubscribe and their work step does nothing.
        if (master->slaves[i] != NULL)
            master->slaves[i]->line = NULL;
        master->slaves[i] = NULL;
    }
    master->slaveCount = 0;
}

// Takes the lowest free slot, so a gap left by a removal is filled first and the table can have
// holes. The caller sets the device's own line pointer afterwards.
int ModbusMaster_AddSlave(ModbusMaster* master, ModbusMasterDevice* device)
{
    for (int i = 0; i < MODBUSMASTER_SLAVES; i++)
        if (master->slaves[i] == NULL) {
            master->slaves[i] = device;
            master->slaveCount++;
            return 0;
        }
    wrintf("ModbusMaster(%s): Max slaves reached\n", master->name);
    return -1;
}

// Matches by pointer, not by slave id. The device must not be NULL, as that would match an empty
// slot and lower the count.
int ModbusMaster_RemoveSlave(ModbusMaster* master, ModbusMasterDevice* device)
{
    for (int i = 0; i < MODBUSMASTER_SLAVES; i++)
        if (master->slaves[i] == device) {
            master->slaves[i] = NULL;
            master->slaveCount--;
            return 0;
        }
    return 1;
}

ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* master, uint8_t slaveId)
{
    for (int i = 0; i < MODBUSMASTER_SLAVES; i++)
        if (master->slaves[i] != NULL && master->slaves[i]->slaveId == slaveId)
            return master->slaves[i];
    return NULL;
}

// Nothing is queued here: on a line that is not ready the call gives -1, and the subscription is
// made later from OnReady.
int ModbusMaster_Subscribe(ModbusMaster* master, const ModbusDaemonSubscribe* subscribe)
{
    return ModbusDaemon_SendSubscribe(&master->daemon, subscribe);
}

int ModbusMaster_Unsubscribe(ModbusMaster* master, const ModbusDaemonSubscribe* subscribe)
{
    return ModbusDaemon_SendUnsubscribe(&master->daemon, subscribe);
}

int ModbusMaster_Write(ModbusMaster* master, const ModbusDaemonWrite* write)
{
    return ModbusDaemon_SendWrite(&master->daemon, write);
}

int ModbusMaster_IsReady(const ModbusMaster* master)
{
    // Devices whose line was disposed pass NULL here and must read as not ready.
    return master != NULL ? ModbusDaemon_IsReady(&master->daemon) : 0;
}

void ModbusMaster_OnReady(int ready, void* user)
{
    ModbusMaster* master = (ModbusMaster*)user;
    if (ready) {
        wrintf("ModbusMaster(%s): Daemon ready — re-subscribing %d slave(s)\n", master->name, master->slaveCount);
        for (int i = 0; i < MODBUSMASTER_SLAVES; i++) {
            ModbusMasterDevice* d = master->slaves[i];
            if (d == NULL)
                continue;
            // Whatever was owed before the loss is written to the new engine.
            ModbusMasterDevice_MarkPending(d);
            // A new engine process knows none of the earlier subscriptions, so each device sends
            // its full set again.
            ModbusMasterDevice_Subscribe(d);
            if (!ModbusMaster_IsReady(master))
                return; // a send failed: the supervisor restarts
        }
        return;
    }
    wrintf("ModbusMaster(%s): Daemon lost — notifying %d slave(s)\n", master->name, master->slaveCount);
    for (int i = 0; i < MODBUSMASTER_SLAVES; i++) {
        ModbusMasterDevice* d = master->slaves[i];
        if (d == NULL)
            continue;
        // A made-up status payload, {7, 0} for slave 7, takes the device through the same offline
        // path as a real status frame.
        const uint8_t offline[2] = {d->slaveId, 0};
        ModbusMasterDevice_OnStatus(d, offline, sizeof offline);
    }
}

void ModbusMaster_OnMessage(const ModbusDaemonHeader* header, const uint8_t* payload, void* user)
{
    ModbusMaster* master = (ModbusMaster*)user;
    switch (header->type) {
    case ModbusDaemonType_Value: {
        // Reading payload[0] needs no length check, because the supervisor drops frames shorter
        // than their type requires.
        ModbusMasterDevice* d = ModbusMaster_FindSlave(master, payload[0]);
        if (d == NULL)
            wrintf("ModbusMaster(%s): Value for unknown slave_id=%d\n", master->name, payload[0]);
        else
            ModbusMasterDevice_OnValue(d, payload, header->length);
        break;
    }
    case ModbusDaemonType_Error: {
        ModbusMasterDevice* d = ModbusMaster_FindSlave(master, payload[0]);
        if (d != NULL)
            ModbusMasterDevice_OnError(d, payload, header->length);
        break;
    }
    case ModbusDaemonType_Status: {
        ModbusMasterDevice* d = ModbusMaster_FindSlave(master, payload[0]);
        if (d != NULL)
            ModbusMasterDevice_OnStatus(d, payload, header->length);
        break;
    }
    default: wrintf("ModbusMaster(%s): Unknown message type %d\n", master->name, header->type); break;
    }
}
