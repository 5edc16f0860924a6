/*
 * Lets the controller act as a Modbus slave by exchanging messages with an engine run through its
 * daemon record. ModbusSlaveDevice_Create checks the settings, starts the engine and reads the
 * points. From then on input points marked pending are sent to the engine's map, and the engine's
 * messages carry an external master's writes into output points. Both directions share the
 * record's points array, and a point's direction decides which of them handles it. Nothing is sent
 * until the engine is ready.
 */
#include "devices/ModbusSlaveDevice.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "devices/ModbusMasterRegistry.h"
#include "foundation/Memory.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

#include <cstdio>
#include <cstring>

namespace {

// The step appears only in the log; the return value is -2 for each of them. The daemon is not
// disposed here, so a caller that has begun to initialize it must dispose it first.
int ModbusSlaveDevice_Fail(ModbusSlaveDevice* record, int step)
{
    wrintf("ModbusSlaveDevice_Create: _Initialize failed: %d\n", step);
    WAllocator_Free(record);
    return -2;
}

int ModbusSlaveDevice_Number(json_t* data, const char* key, int32_t low, int32_t high, int32_t def, int32_t* out)
{
    return ModbusPoint_ReadSetting(data, key, low, high, def, out, "ModbusSlaveDevice");
}

// The point's current value into the engine's map. 0, or the first
// failing send's result.
int ModbusSlaveDevice_Publish(ModbusSlaveDevice* record, ModbusPoint* p)
{
    uint16_t regs[4];
    ModbusPoint_DecomposeFromComValue(p, &p->point->current, regs);
    for (int k = 0; k < p->registerCount; k++) {
        ModbusDaemonSetRegister s;
        memset(&s, 0, sizeof s);
        s.function = p->registers[k].function;
        s.address = p->registers[k].address;
        // One message per register, because each register of a point has its own function and
        // address and they need not be adjacent.
        s.count = 1;
        // Functions 1 and 2 address single bits, so a register value of 5 goes out as 1 under
        // function 1 but as 5 under function 3.
        s.values[0] = s.function == 1 || s.function == 2 ? (regs[k] != 0 ? 1 : 0) : regs[k];
        int r = ModbusDaemon_SendSetRegister(&record->daemon, &s);
        if (r != 0) {
            wrintf("ModbusSlaveDevice: SendSetRegister failed for '%s' addr=%d: %d\n", p->point->name, s.address, r);
            // pending stays set, so the next pass sends the point again from its first register.
            return r;
        }
    }
    p->pending = 0;
    return 0;
}

void ModbusSlaveDevice_PublishPending(ModbusSlaveDevice* record)
{
    for (int i = 0; i < record->pointCount; i++) {
        ModbusPoint* p = &record->points[i];
        if (p->point == NULL || p->point->direction != VirtualPointDirection_Input)
            continue;
        // This only ever raises pending, so a point left over from a failed send stays owed even
        // when no new value is reported.
        if (VirtualPoint_GetValue(p->point, NULL) == 0)
            p->pending = 1;
        if (p->pending && ModbusSlaveDevice_Publish(record, p) != 0)
            return; // the engine restarts; what is left stays pending
    }
}

// The payload holds the function in byte 0, the first address in bytes 1-2, the count in bytes 3-4
// and then two bytes per value, so value v = 2 starts at byte 9.
void ModbusSlaveDevice_ExternalWrite(ModbusSlaveDevice* record, const uint8_t* payload, uint16_t length)
{
    uint8_t function = payload[0];
    uint16_t first = 0, count = 0;
    Memory_ParseUInt16(payload + 1, &first);
    Memory_ParseUInt16(payload + 3, &count);
    uint32_t available = (uint32_t)(length - 5) / 2;
    if (count > available)
        count = (uint16_t)available;
    for (uint32_t v = 0; v < count; v++) {
        uint16_t value = 0;
        Memory_ParseUInt16(payload + 5 + 2 * v, &value);
        // Kept in 32 bits so that it cannot wrap: first 65535 with v = 1 gives 65536, which
        // matches no 16-bit register address, instead of 0.
        uint32_t address = first + v;
        int reg = -1;
        ModbusPoint* hit = ModbusPoint_FindRegister(record->points, record->pointCount, function, address, &reg);
        if (hit == NULL || hit->point == NULL || hit->point->direction != VirtualPointDirection_Output)
            continue;
        hit->registers[reg].last = value;
        hit->registers[reg].received = 1;
        // A value spread over several registers waits until each has arrived once, otherwise the
        // missing half would be combined as 0. received is not cleared here, so later a write to a
        // single register is enough to combine again with the last values of the others.
        if (!ModbusPoint_AllReceived(hit))
            continue;
        ComValue combined;
        ModbusPoint_CombineToComValue(hit, &combined);
        // Published as the point's current value, so connected points see
        // the external master's write.
        int r = VirtualPoint_SetValue(hit->point, &combined);
        if (r < 0)
            wrintf("ModbusSlaveDevice: ReceivedValue failed for '%s': %d\n", hit->point->name, r);
        else
            wrintf("ModbusSlaveDevice: Received write for '%s' fc=%d addr=%d\n", hit->point->name, function, (int)address);
    }
}

} // namespace

// Settings are checked before the engine starts, and device->handle is set last, so a failed
// create does not leave the handle pointing at a freed record.
int ModbusSlaveDevice_Create(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
    ModbusSlaveDevice* record = (ModbusSlaveDevice*)WAllocator_Calloc(sizeof(ModbusSlaveDevice));
    if (record == NULL)
        return -1;
    record->kind = ModbusDeviceKind_Slave;
    // Zeroed memory would mean descriptor 0, which is a valid one, so both start at -1.
    record->daemon.pid = -1;
    record->daemon.socket = -1;
    const char* bind = JSON_getString(data, "tcp_bind", NULL, NULL);
    const char* port = JSON_getString(data, "port", NULL, NULL);
    if (bind == NULL && port == NULL) {
        wrintf("ModbusSlaveDevice: Config must have 'port' (RTU) or 'tcp_bind' (TCP)\n");
        return ModbusSlaveDevice_Fail(record, -1);
    }
    if (g_ModbusMasterRegistry == NULL) {
        wrintf("ModbusSlaveDevice: g_ModbusMasterRegistry is NULL — call InitializeGlobal first\n");
        return ModbusSlaveDevice_Fail(record, -2);
    }
    int32_t tcpPort = 502, baud = 9600, dataBits = 8, stopBits = 1;
    int32_t coils = 0, inputBits = 0, registers = 100, inputRegisters = 0;
    // The chain stops at the first bad setting. The settings of both transports are checked, so a
    // tcp_port out of range also rejects an RTU configuration. A map size of 65536 covers the
    // addresses 0 to 65535.
    if (!ModbusSlaveDevice_Number(data, "tcp_port", 1, 65535, 502, &tcpPort) ||
        !ModbusSlaveDevice_Number(data, "baud", 1, 4000000, 9600, &baud) ||
        !ModbusSlaveDevice_Number(data, "data_bits", 5, 8, 8, &dataBits) ||
        !ModbusSlaveDevice_Number(data, "stop_bits", 1, 2, 1, &stopBits) ||
        !ModbusSlaveDevice_Number(data, "nb_bits", 0, 65536, 0, &coils) ||
        !ModbusSlaveDevice_Number(data, "nb_input_bits", 0, 65536, 0, &inputBits) ||
        !ModbusSlaveDevice_Number(data, "nb_registers", 0, 65536, 100, &registers) ||
        !ModbusSlaveDevice_Number(data, "nb_input_registers", 0, 65536, 0, &inputRegisters))
        return ModbusSlaveDevice_Fail(record, -3);
    const char* parityText = JSON_getString(data, "parity", "N", NULL);
    char parity = parityText[0] != '\0' ? parityText[0] : 'N';
    record->device = device;
    const char* daemonPath = g_ModbusMasterRegistry->daemonPath;
    // tcp_bind wins when both are configured. The callbacks get record as their user pointer, so
    // it must outlive the daemon.
    int r = bind != NULL ? ModbusDaemon_InitializeSlaveTCP(&record->daemon, bind, tcpPort, coils, inputBits, registers,
                                                           inputRegisters, daemonPath, ModbusSlaveDevice_OnMessage,
                                                           ModbusSlaveDevice_OnReady, record)
                         : ModbusDaemon_InitializeSlaveRTU(&record->daemon, port, baud, parity, dataBits, stopBits, coils,
                                                           inputBits, registers, inputRegisters, daemonPath,
                                                           ModbusSlaveDevice_OnMessage, ModbusSlaveDevice_OnReady, record);
    if (r != 0) {
        wrintf("ModbusSlaveDevice: Failed to initialize daemon: %d\n", r);
        ModbusDaemon_Dispose(&record->daemon);
        return ModbusSlaveDevice_Fail(record, -3);
    }
    int count = ModbusPoint_ReadDefinitions(device, data, record->points, MODBUSPOINT_MAX, "ModbusSlaveDevice", 0);
    if (count < 0) {
        ModbusDaemon_Dispose(&record->daemon);
        return ModbusSlaveDevice_Fail(record, -2);
    }
    record->pointCount = count;
    wrintf("ModbusSlaveDevice: Initialized on %s (%d points, mapping: %d coils, %d ibits, %d regs, %d iregs)\n",
           record->daemon.name, count, coils, inputBits, registers, inputRegisters);
    device->handle = record;
    return 0;
}

// The daemon goes first because its callbacks work on the record. The handle is cleared only while
// it still points to this record.
void ModbusSlaveDevice_Release(ModbusSlaveDevice* record)
{
    if (record == NULL)
        return;
    ModbusDaemon_Dispose(&record->daemon);
    if (record->device != NULL && record->device->handle == record)
        record->device->handle = NULL;
    WAllocator_Free(record);
}

int ModbusSlaveDevice_Destroy(void*, const char* id)
{
    VirtualDevice* device = NULL;
    if (id == NULL || VirtualManager_GetDeviceByID(id, &device) != 0 || device == NULL) {
        wrintf("ModbusSlaveDevice_Destroy: Device %s not found\n", id != NULL ? id : "(none)");
        return -1;
    }
    // The handle may hold a record of another kind, so kind is tested before anything is released.
    // Reading it through this cast relies on kind having the same place in those records.
    ModbusSlaveDevice* record = (ModbusSlaveDevice*)device->handle;
    if (record != NULL && record->kind == ModbusDeviceKind_Slave)
        ModbusSlaveDevice_Release(record);
    return 0;
}

// Changes made while the engine is not ready are not lost: ModbusSlaveDevice_OnReady marks every
// input point as owed.
void ModbusSlaveDevice_Work(ModbusSlaveDevice* record, uint64_t)
{
    if (record == NULL || !ModbusDaemon_IsReady(&record->daemon))
        return;
    ModbusSlaveDevice_PublishPending(record);
}

void ModbusSlaveDevice_OnReady(int ready, void* user)
{
    ModbusSlaveDevice* record = (ModbusSlaveDevice*)user;
    if (!ready) {
        // Reset so that a connected status after the next start counts as a change and is logged.
        record->externalMaster = 0;
        wrintf("ModbusSlaveDevice(%s): Daemon lost\n", record->daemon.name);
        return;
    }
    wrintf("ModbusSlaveDevice(%s): Daemon ready — pushing %d point(s)\n", record->daemon.name, record->pointCount);
    ModbusPoint_MarkInputsPending(record->points, record->pointCount);
    ModbusSlaveDevice_PublishPending(record);
}

void ModbusSlaveDevice_OnMessage(const ModbusDaemonHeader* header, const uint8_t* payload, void* user)
{
    ModbusSlaveDevice* record = (ModbusSlaveDevice*)user;
    printf("ModbusSlaveDevice: Received message type %d\n", header->type);
    switch (header->type) {
    case ModbusDaemonType_Status:
        // Only a status whose first byte is 0 is evaluated, and only a change of the connection is
        // stored and logged.
        if (payload[0] == 0) {
            uint8_t connected = payload[1] == 1 ? 1 : 0;
            if (connected != record->externalMaster) {
                record->externalMaster = connected;
                wrintf("ModbusSlaveDevice(%s): External master %s\n", record->daemon.name,
                       connected ? "connected" : "disconnected");
            }
        }
        break;
    case ModbusDaemonType_ExternalWrite: ModbusSlaveDevice_ExternalWrite(record, payload, header->length); break;
    default: wrintf("ModbusSlaveDevice(%s): Unexpected message type %d\n", record->daemon.name, header->type); break;
    }
}
