/*
 * Connects a configured virtual device to one slave on a shared Modbus line. Output points are
 * subscribed at the engine, and their register values arrive in OnValue, are combined and set on
 * the point. Input points go the other way: Work splits the current value into registers and
 * writes them, keeping a pending mark until all of them were sent. Create registers the record
 * with its line and Release undoes this before freeing it. When the line becomes ready again, it
 * calls MarkPending and Subscribe to restore what a new engine lacks.
 */
#include "devices/ModbusMasterDevice.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "devices/ModbusDaemon.h"
#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterRegistry.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

#include <cerrno>
#include <cstring>

namespace {

// Only frees the record, so it may be used only while no line slot and no device handle point to
// it. The step is just logged; the caller gets -2 whatever the step was.
int ModbusMasterDevice_Fail(ModbusMasterDevice* record, int step)
{
    wrintf("ModbusMasterDevice_Create: _Initialize failed: %d\n", step);
    WAllocator_Free(record);
    return -2;
}

int ModbusMasterDevice_Number(json_t* data, const char* key, int32_t low, int32_t high, int32_t def, int32_t* out)
{
    return ModbusPoint_ReadSetting(data, key, low, high, def, out, "ModbusMasterDevice");
}

// Points are configured with the function that reads them, while writes need the matching
// single-write function: coils 1 become 5, holding registers 3 become 6. Other codes pass through
// unchanged.
uint8_t ModbusMasterDevice_WriteFunction(uint8_t function)
{
    if (function == 1)
        return 5;
    if (function == 3)
        return 6;
    return function;
}

} // namespace

int ModbusMasterDevice_Create(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
    ModbusMasterDevice* record = (ModbusMasterDevice*)WAllocator_Calloc(sizeof(ModbusMasterDevice));
    if (record == NULL)
        return -1;
    // Destroy checks this through the device's handle before it releases the record.
    record->kind = ModbusDeviceKind_Master;
    const char* host = JSON_getString(data, "tcp_host", NULL, NULL);
    const char* port = JSON_getString(data, "port", NULL, NULL);
    if (host == NULL && port == NULL) {
        wrintf("ModbusMasterDevice: Config must have 'port' (RTU) or 'tcp_host' (TCP)\n");
        return ModbusMasterDevice_Fail(record, -2);
    }
    int32_t tcpPort = 502, baud = 9600, dataBits = 8, stopBits = 1, slaveId = 1;
    // All five settings are checked for either kind of line, so an unacceptable baud also rejects
    // a TCP device. The slave_id range of 0 to 255 lets the later cast to uint8_t keep the value.
    if (!ModbusMasterDevice_Number(data, "tcp_port", 1, 65535, 502, &tcpPort) ||
        !ModbusMasterDevice_Number(data, "baud", 1, 4000000, 9600, &baud) ||
        !ModbusMasterDevice_Number(data, "data_bits", 5, 8, 8, &dataBits) ||
        !ModbusMasterDevice_Number(data, "stop_bits", 1, 2, 1, &stopBits) ||
        !ModbusMasterDevice_Number(data, "slave_id", 0, 255, 1, &slaveId))
        return ModbusMasterDevice_Fail(record, -2);
    const char* parityText = JSON_getString(data, "parity", "N", NULL);
    // Only the first letter counts, so "Even" gives 'E'; an empty text falls back to 'N'.
    char parity = parityText[0] != '\0' ? parityText[0] : 'N';
    record->slaveId = (uint8_t)slaveId;
    record->device = device;
    record->online = 0;
    ModbusMaster* line = NULL;
    // tcp_host wins when both it and port are configured.
    if (host != NULL)
        line = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, host, tcpPort);
    else
        line = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, port, baud, parity, dataBits, stopBits);
    if (line == NULL) {
        wrintf("ModbusMasterDevice: Failed to get/create master for %s\n", host != NULL ? host : port);
        return ModbusMasterDevice_Fail(record, -3);
    }
    int count = ModbusPoint_ReadDefinitions(device, data, record->points, MODBUSPOINT_MAX, "ModbusMasterDevice", 1);
    if (count < 0)
        return ModbusMasterDevice_Fail(record, -2);
    record->pointCount = count;
    // This is the last step that can fail. From here on the line points to the record, and freeing
    // it would first need a RemoveSlave.
    int r = ModbusMaster_AddSlave(line, record);
    if (r != 0) {
        wrintf("ModbusMasterDevice: ModbusMaster_AddSlave failed: %d\n", r);
        return ModbusMasterDevice_Fail(record, -4);
    }
    record->line = line;
    // A line that is already ready has made its OnReady call, so the device must subscribe itself.
    // On a line still starting, OnReady does it later. Either way record->line has to be set
    // first, because Subscribe reads it.
    if (ModbusMaster_IsReady(line))
        ModbusMasterDevice_Subscribe(record);
    wrintf("ModbusMasterDevice: Initialized slave_id=%d on %s (%d points)\n", record->slaveId, line->name, count);
    device->handle = record;
    return 0;
}

void ModbusMasterDevice_Release(ModbusMasterDevice* record)
{
    if (record == NULL)
        return;
    if (record->line != NULL) {
        for (int i = 0; i < record->pointCount; i++) {
            ModbusPoint* p = &record->points[i];
            if (p->point == NULL || p->point->direction != VirtualPointDirection_Output)
                continue;
            for (int k = 0; k < p->registerCount; k++) {
                // The results are ignored, since a line that is not ready has no engine to tell.
                // The interval is 0 because an unsubscribe frame does not carry it.
                ModbusDaemonSubscribe s{record->slaveId, p->registers[k].function, p->registers[k].address, 1, 0};
                ModbusMaster_Unsubscribe(record->line, &s);
            }
        }
        // The slot must be emptied before the free below, or the next frame for this slave would
        // reach freed memory.
        ModbusMaster_RemoveSlave(record->line, record);
    }
    // The handle is cleared only if it still refers to this record, so another record's handle is
    // left alone.
    if (record->device != NULL && record->device->handle == record)
        record->device->handle = NULL;
    WAllocator_Free(record);
}

int ModbusMasterDevice_Destroy(void*, const char* id)
{
    VirtualDevice* device = NULL;
    if (id == NULL || VirtualManager_GetDeviceByID(id, &device) != 0 || device == NULL) {
        wrintf("ModbusMasterDevice_Destroy: Device %s not found\n", id != NULL ? id : "(none)");
        return -1;
    }
    ModbusMasterDevice* record = (ModbusMasterDevice*)device->handle;
    if (record != NULL && record->kind == ModbusDeviceKind_Master)
        ModbusMasterDevice_Release(record);
    return 0;
}

void ModbusMasterDevice_Subscribe(ModbusMasterDevice* record)
{
    if (record == NULL || !ModbusMaster_IsReady(record->line))
        return;
    wrintf("ModbusMasterDevice: Subscribing slave_id=%d (%d points)\n", record->slaveId, record->pointCount);
    for (int i = 0; i < record->pointCount; i++) {
        ModbusPoint* p = &record->points[i];
        if (p->point == NULL || p->point->direction != VirtualPointDirection_Output)
            continue;
        // Each register gets its own subscription with count 1, so a point of two registers sends
        // two frames, both with the point's poll interval.
        for (int k = 0; k < p->registerCount; k++) {
            ModbusDaemonSubscribe s{record->slaveId, p->registers[k].function, p->registers[k].address, 1, p->pollInterval};
            if (ModbusMaster_Subscribe(record->line, &s) != 0)
                return; // the supervisor restarts and subscribes again when ready
        }
    }
}

void ModbusMasterDevice_MarkPending(ModbusMasterDevice* record)
{
    ModbusPoint_MarkInputsPending(record->points, record->pointCount);
}

// The payload holds slave id, function, first address and count in 6 bytes, then 2 bytes per
// register. A device counts as online after any frame of at least that length, even if no register
// in it belongs to a point.
void ModbusMasterDevice_OnValue(ModbusMasterDevice* record, const uint8_t* payload, uint16_t length)
{
    if (record == NULL || payload == NULL || length < 6)
        return;
    uint8_t function = payload[1];
    uint16_t first = 0, count = 0;
    Memory_ParseUInt16(payload + 2, &first);
    Memory_ParseUInt16(payload + 4, &count);
    // The count in the frame is not relied on beyond the bytes that came: with length 10 there is
    // room for (10 - 6) / 2 = 2 registers, so a count of 5 is cut to 2. An odd last byte is
    // ignored.
    uint32_t available = (uint32_t)(length - 6) / 2;
    if (count > available)
        count = (uint16_t)available;
    for (uint32_t v = 0; v < count; v++) {
        uint16_t value = 0;
        Memory_ParseUInt16(payload + 6 + 2 * v, &value);
        // The sum is kept in 32 bits, so 65535 + 1 gives 65536 here and does not wrap to register
        // 0.
        uint32_t address = first + v;
        int reg = -1;
        ModbusPoint* hit = ModbusPoint_FindRegister(record->points, record->pointCount, function, address, &reg);
        if (hit != NULL) {
            hit->registers[reg].last = value;
            hit->registers[reg].received = 1;
        }
        // A point of several registers is set only once each of them has been received, so no
        // value is built from registers that were never read.
        if (hit == NULL || hit->point == NULL || !ModbusPoint_AllReceived(hit))
            continue;
        ComValue combined;
        ModbusPoint_CombineToComValue(hit, &combined);
        int r = VirtualPoint_SetValue(hit->point, &combined);
        if (r < 0)
            wrintf("ModbusMasterDevice: ReceivedValue failed for '%s': %d\n", hit->point->name, r);
    }
    if (!record->online) {
        record->online = 1;
        wrintf("ModbusMasterDevice: slave_id=%d is now %s\n", record->slaveId, "ONLINE");
    }
}

void ModbusMasterDevice_OnStatus(ModbusMasterDevice* record, const uint8_t* payload, uint16_t length)
{
    if (record == NULL || payload == NULL || length < 2)
        return;
    // Any status byte other than 1 means offline. The log line appears only on a change, so
    // repeated statuses stay quiet.
    uint8_t online = payload[1] == 1 ? 1 : 0;
    if (online != record->online) {
        record->online = online;
        wrintf("ModbusMasterDevice: slave_id=%d is now %s\n", record->slaveId, online ? "ONLINE" : "OFFLINE");
    }
}

void ModbusMasterDevice_OnError(ModbusMasterDevice* record, const uint8_t* payload, uint16_t length)
{
    // The 8 bytes are slave id, function, a 16-bit address and a 32-bit error code.
    if (record == NULL || payload == NULL || length < 8)
        return;
    uint16_t address = 0;
    int32_t code = 0;
    Memory_ParseUInt16(payload + 2, &address);
    Memory_ParseInt32(payload + 4, &code);
    wrintf("ModbusMasterDevice: Error slave_id=%d fc=%d addr=%d code=%d\n", payload[0], payload[1], address, code);
    // The engine runs on the same platform, so its errno numbers are ours.
    if (code == ETIMEDOUT && record->online) {
        record->online = 0;
    }
}

void ModbusMasterDevice_Work(ModbusMasterDevice* record, uint64_t)
{
    if (record == NULL || !ModbusMaster_IsReady(record->line))
        return;
    for (int i = 0; i < record->pointCount; i++) {
        ModbusPoint* p = &record->points[i];
        if (p->point == NULL || p->point->direction != VirtualPointDirection_Input)
            continue;
        // A 0 result sets the mark but another result does not clear it, so a value whose write
        // failed earlier is tried again on a later turn.
        if (VirtualPoint_GetValue(p->point, NULL) == 0)
            p->pending = 1;
        if (!p->pending)
            continue;
        // Room for four registers, which is therefore the largest registerCount a point may have
        // here.
        uint16_t regs[4];
        ModbusPoint_DecomposeFromComValue(p, &p->point->current, regs);
        bool ok = true;
        // Each register is a separate write, stopping at the first failure. If the second of two
        // fails, the point stays pending and both are sent again later, the first one included.
        for (int k = 0; k < p->registerCount && ok; k++) {
            ModbusDaemonWrite w;
            memset(&w, 0, sizeof w);
            w.slaveId = record->slaveId;
            w.function = ModbusMasterDevice_WriteFunction(p->registers[k].function);
            w.address = p->registers[k].address;
            w.count = 1;
            // A coil is on for any non-zero register value.
            w.values[0] = w.function == 5 ? (regs[k] != 0 ? 1 : 0) : regs[k];
            int r = ModbusMaster_Write(record->line, &w);
            if (r != 0) {
                wrintf("ModbusMasterDevice: Write failed slave_id=%d addr=%d: %d\n", record->slaveId, w.address, r);
                ok = false;
            }
        }
        if (!ok)
            return; // the line is restarting; the point stays pending
        p->pending = 0;
        wrintf("ModbusMasterDevice: Write slave_id=%d point='%s' (%d regs)\n", record->slaveId, p->point->name,
               p->registerCount);
    }
}
