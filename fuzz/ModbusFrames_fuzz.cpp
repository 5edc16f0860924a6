// The Modbus side of the point database against arbitrary engine output and
// arbitrary device configuration. The first byte chooses:
//   even: the rest is engine output, fed in chunks (sizes taken from the
//         bytes themselves) into the receive path of a master line and of a
//         slave device, and also cut here into frames whose payloads are
//         handed to the handlers in buffers of exactly their length, so a
//         read past a payload is caught;
//   odd:  the rest is JSON text made the "data" of an "MBS" device, which is
//         created, worked and destroyed again.
// No engine is ever started: the supervisors stay in their first state.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "devices/MBS.h"
#include "devices/ModbusMaster.h"
#include "devices/ModbusMasterRegistry.h"
#include "devices/ModbusSlaveDevice.h"
#include "foundation/WAllocator.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

char g_folder[] = "/tmp/vorn-modbus-fuzz-XXXXXX";
ModbusMaster* g_line = nullptr;
ModbusSlaveDevice* g_slave = nullptr;

VirtualDevice* Create(const std::string& document)
{
    json_error_t error;
    json_t* doc = jansson_loads(document.c_str(), 0, &error);
    Fuzz_Check(doc != nullptr);
    VirtualDevice* device = nullptr;
    int r = VirtualManager_CreateDevice("MBS", doc, &device);
    jansson_decref(doc);
    return r == 0 ? device : nullptr;
}

void Setup()
{
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Fuzz_EnterScratchFolder(g_folder);
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(VirtualManager_Initialize() == 0);
    Fuzz_Check(ModbusMasterRegistry_InitializeGlobal("/nonexistent/ModbusDaemon") == 0);
    Fuzz_Check(MBS_Register() != nullptr);
    const char* points = R"J([
        {"name": "F", "type": 10, "direction": 1, "combine": "float32_be", "registers": [{"function": 3, "address": 0}, {"function": 3, "address": 1}]},
        {"name": "U", "type": 4, "direction": 1, "combine": "uint64_le", "registers": [{"function": 4, "address": 2}, {"function": 4, "address": 3}, {"function": 4, "address": 4}, {"function": 4, "address": 5}]},
        {"name": "B", "type": 9, "direction": 1, "modbus_function": 1, "modbus_address": 0},
        {"name": "S", "type": 12, "direction": 1, "modbus_function": 3, "modbus_address": 9},
        {"name": "I", "type": 7, "direction": 0, "modbus_function": 3, "modbus_address": 7}])J";
    Fuzz_Check(Create(std::string(R"J({"name": "M", "model": "MBS", "data": {"type": "master", "port": "/dev/ttyS1", "slave_id": 1, "points": )J") +
                      points + "}}") != nullptr);
    VirtualDevice* slave = Create(std::string(R"J({"name": "S", "model": "MBS", "data": {"type": "slave", "tcp_bind": "127.0.0.1", "points": )J") +
                                  points + "}}");
    Fuzz_Check(slave != nullptr);
    g_line = g_ModbusMasterRegistry->masters[0];
    g_slave = (ModbusSlaveDevice*)slave->handle;
    Fuzz_Check(g_line != nullptr && g_slave != nullptr);
    // Their tasks never run, so no engine is started.
    StateMachineWorker_SuspendTask(g_line->daemon.task, 0);
    StateMachineWorker_SuspendTask(g_slave->daemon.task, 0);
}

void Frames(const uint8_t* data, size_t size)
{
    size_t pos = 0;
    uint8_t step = 1;
    while (pos < size) {
        size_t chunk = (size_t)(data[pos] % 64) + 1 + (size_t)step;
        step = (uint8_t)(step * 3 + 1);
        if (chunk > size - pos)
            chunk = size - pos;
        ModbusDaemon_Receive(&g_line->daemon, data + pos, chunk);
        ModbusDaemon_Receive(&g_slave->daemon, data + pos, chunk);
        pos += chunk;
    }
    // The same bytes cut here, each payload in a buffer of its exact length.
    pos = 0;
    while (size - pos >= 3) {
        ModbusDaemonHeader h{data[pos], (uint16_t)((data[pos + 1] << 8) | data[pos + 2])};
        size_t have = size - pos - 3;
        if (have > h.length)
            have = h.length;
        h.length = (uint16_t)have;
        if ((int)h.length >= ModbusDaemon_PayloadMinimum(h.type)) {
            uint8_t* copy = (uint8_t*)WAllocator_Alloc(h.length > 0 ? h.length : 1);
            Fuzz_Check(copy != nullptr);
            memcpy(copy, data + pos + 3, h.length);
            ModbusMaster_OnMessage(&h, copy, g_line);
            ModbusSlaveDevice_OnMessage(&h, copy, g_slave);
            WAllocator_Free(copy);
        }
        pos += 3 + have;
    }
}

void Data(const uint8_t* data, size_t size)
{
    json_error_t error;
    json_t* input = jansson_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, &error);
    if (input == nullptr)
        return;
    json_t* doc = jansson_object();
    jansson_object_set_new(doc, "name", jansson_string("Fuzz"));
    jansson_object_set_new(doc, "model", jansson_string("MBS"));
    jansson_object_set(doc, "data", input);
    jansson_decref(input);
    // Lines made by this input go with it.
    ModbusMasterRegistry* kept = g_ModbusMasterRegistry;
    ModbusMasterRegistry scratch;
    ModbusMasterRegistry_Initialize(&scratch, "/nonexistent/ModbusDaemon");
    g_ModbusMasterRegistry = &scratch;
    VirtualDevice* device = nullptr;
    int r = VirtualManager_CreateDevice("MBS", doc, &device);
    jansson_decref(doc);
    if (r == 0 && device != nullptr) {
        MBS_Work(device, 0);
        Fuzz_Check(MBS_Destroy(nullptr, device->id.text) == 0);
        Fuzz_Check(device->handle == nullptr);
        VirtualManager_DestroyDevice(&device, 1);
    }
    ModbusMasterRegistry_Dispose(&scratch);
    g_ModbusMasterRegistry = kept;
    // Frees the tasks deleted above.
    uint64_t now = 0;
    for (int i = 0; i < 6; i++)
        StateMachineWorker_Work(&now);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0)
        Frames(data + 1, size - 1);
    else
        Data(data + 1, size - 1);
    return 0;
}
