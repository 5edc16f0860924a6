// Everything the I/O board sends is outside input, and so are the records
// of "hardware.dat" after a power cut. The first byte picks the way in:
// 0 a value message, 1 a "Device" request, 2 a "Peripheral" request, 3 a
// "Firmware" message, 4 the answer to the own "Device" request, 5 the answer
// to a peripheral's own request (the second byte picks the peripheral),
// 6 the file "device" and 7 the file "/PIO/0.pio" at load. Each input meets
// a fresh Master with the board simulator's default peripherals on a store
// in memory. No crash, no leak, no type above 10 taken, and nothing stored
// from a body that does not parse.
#include "BoardSimEngine.h"
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/Buffer.h"
#include "hardware/HWFS.h"
#include "hardware/Hardware.h"
#include "hardware/HardwareMemory.h"
#include "hardware/Peripheral.h"
#include "support/MemoryStore.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

static char s_folder[] = "/tmp/vorn-boardlink-fuzz-XXXXXX";
static std::vector<uint8_t> s_template;

// A store holding the settings and the default records, made once.
static void MakeTemplate(void)
{
    MemoryStore store;
    HardwareMemory memory;
    store.Attach(&memory);
    HWFS fs;
    Fuzz_Check(HWFS_Initialize(&fs, &memory) == 0);
    Hardware* h = nullptr;
    Fuzz_Check(Hardware_InitializePtr(HardwareRole_Slave, nullptr, &fs, &h) == 0);
    std::vector<BoardSimEngine::Definition> defs = BoardSimEngine::Defaults();
    for (size_t i = 0; i < defs.size(); i++) {
        Peripheral* p = nullptr;
        Fuzz_Check(Peripheral_InitializePtr(h, (uint16_t)i, &p) >= 0);
        Fuzz_Check(Peripheral_Setup(p, defs[i].channel, defs[i].type, defs[i].direction, defs[i].name) == 0);
    }
    Fuzz_Check(Hardware_ConfigurePeripherals(h) == 0);
    Hardware_DisposePtr(&h);
    HWFS_Dispose(&fs);
    s_template = store.bytes;
}

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    Fuzz_Check(freopen("/dev/null", "w", stdout) != NULL);   // every step logs
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    MakeTemplate();
}

static void WriteFile(HWFS* fs, const char* path, const uint8_t* data, size_t size)
{
    int h = HWFS_Open(fs, path, "w");
    Fuzz_Check(h >= 0);
    if (size > 0)
        HWFS_Write(fs, h, data, (uint32_t)size);
    HWFS_Close(fs, h);
}

static bool SettingsParse(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    copy.push_back(0);
    Buffer b;
    Buffer_Set(&b, copy.data(), (uint32_t)copy.size());
    Buffer_ForwardWrite(&b, (uint32_t)size);
    HardwareSettings s;
    return Hardware_ReadBuffer(&b, &s) == 0;
}

static bool RecordParses(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    copy.push_back(0);
    Buffer b;
    Buffer_Set(&b, copy.data(), (uint32_t)copy.size());
    Buffer_ForwardWrite(&b, (uint32_t)size);
    PeripheralRecord r;
    return Peripheral_ReadBuffer(&b, &r) == 0 && r.type < PERIPHERAL_TYPE_COUNT;
}

static void Message(ComMessage* m, uint32_t type, const char* method, const uint8_t* body, size_t size)
{
    ComMessage_Initialize(m, type, -1);
    m->proto = ComMessage_ProtoType_WCOM;
    if (method != nullptr)
        ComMessage_SetMethodString(m, method);
    ComValue_SetUInt16(&m->id, 1);
    uint8_t peer[16] = {0xB0, 0xA2, 0xD0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
    ComValue_SetUUID(&m->src, peer);
    if (size > 0)
        Buffer_AddBuffer(&m->body, body, (uint32_t)size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        Setup();
        ready = true;
    }
    if (size < 1)
        return 0;
    uint8_t way = data[0] % 8;
    const uint8_t* body = data + 1;
    size_t length = size - 1;

    MemoryStore store;
    store.bytes = s_template;
    HardwareMemory memory;
    store.Attach(&memory);
    HWFS fs;
    Fuzz_Check(HWFS_Initialize(&fs, &memory) == 0);
    if (way == 6)
        WriteFile(&fs, "device", body, length);
    if (way == 7)
        WriteFile(&fs, "/PIO/0.pio", body, length);
    Hardware* h = nullptr;
    Fuzz_Check(Hardware_InitializePtr(HardwareRole_Master, nullptr, &fs, &h) == 0);
    std::vector<uint8_t> before = store.bytes;
    bool storable = true;   // false: the input does not parse, nothing may be stored

    ComMessage m;
    ComMessage_Clear(&m);
    switch (way) {
    case 0:
        Message(&m, ComMessage_Type_NONE, nullptr, body, length);
        Hardware_MessageReceived(h, &m, 1000);
        break;
    case 1:
        Message(&m, ComMessage_Type_Request, "Device", body, length);
        storable = SettingsParse(body, length);
        Hardware_MessageReceived(h, &m, 1000);
        break;
    case 2:
        Message(&m, ComMessage_Type_Request, "Peripheral", body, length);
        storable = length >= 2 && RecordParses(body + 2, length - 2);
        Hardware_MessageReceived(h, &m, 1000);
        break;
    case 3:
        Message(&m, ComMessage_Type_Request, "Firmware", body, length);
        storable = false;
        Hardware_MessageReceived(h, &m, 1000);
        break;
    case 4:
        Message(&m, ComMessage_Type_Response, nullptr, body, length);
        storable = length >= 1 && (body[0] == 2 || body[0] == 3) && SettingsParse(body + 1, length - 1);
        Hardware_Sync_Device_Callback(h, ComMessage_Event_RESPONSE, nullptr, &m, 1000);
        break;
    case 5: {
        Peripheral* p = length >= 1 ? Hardware_GetPeripheral(h, (uint16_t)(body[0] % 16)) : nullptr;
        Message(&m, ComMessage_Type_Response, nullptr, length >= 1 ? body + 1 : body, length >= 1 ? length - 1 : 0);
        storable = length >= 2 && body[1] == 2 && RecordParses(body + 2, length - 2);
        if (p != nullptr) {
            p->syncState = PeripheralSync_InFlight;
            Peripheral_Sync_Callback(p, ComMessage_Event_RESPONSE, nullptr, &m, 1000);
        }
        break;
    }
    default:
        break;
    }
    if (way <= 5 && !storable)
        Fuzz_Check(store.bytes == before);
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next)
        Fuzz_Check(((Peripheral*)n->item)->record.type < PERIPHERAL_TYPE_COUNT);
    // The answers it queued go with the transport.
    ComMessage_Dispose(&m);
    Hardware_DisposePtr(&h);
    HWFS_Dispose(&fs);
    return 0;
}
