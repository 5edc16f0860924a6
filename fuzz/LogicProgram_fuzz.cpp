// A logic program comes from the cloud as the "data" object of a "LOGIC"
// device, and block storage files are read back from flash. The input is
// both: a program document (with the test block types registered) that runs
// a few cycles with pulses and is disposed, and the storage file of the
// program's blocks. The program runs on a device of the point database, so
// its port blocks publish points; every point goes with its block. No crash,
// no leak, no file outside "Logics/storage" (and the device's own file).
#include "FuzzSupport.h"
#include "../tests/support/LogicsTestBlocks.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "foundation/FileEEPROM.h"
#include "hardware/HWFS.h"
#include "hardware/Hardware.h"
#include "hardware/HardwareMemory.h"
#include "hardware/Peripheral.h"
#include "foundation/Folder.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>

static char s_folder[] = "/tmp/vorn-logics-fuzz-XXXXXX";
static Logics s_engine;
static VirtualDevice* s_device = NULL;
static FileEEPROM s_store;
static HardwareMemory s_memory;
static HWFS s_fs;

// The board link as the hardware blocks find it: a Master without a carrier
// on "hardware.dat", one peripheral of every kind the blocks look up.
static void SetupBoard(void)
{
    uint8_t mac[6] = {0x02, 0x00, 0x00, 0x0f, 0x0a, 0x0d};
    VornCore_MakeIdentity(mac, &g_VornCore.id, g_VornCore.idText);
    Fuzz_Check(FileEEPROM_Initialize(&s_store, "hardware.dat") >= 0);
    HardwareMemory_Initialize(&s_memory, &s_store, 32768, _FileEEPROM_Read, _FileEEPROM_Write);
    Fuzz_Check(HWFS_Initialize(&s_fs, &s_memory) == 0);
    Fuzz_Check(Hardware_InitializeGlobal(HardwareRole_Master, NULL, &s_fs) == 0);
    struct Definition {
        uint8_t type, channel, direction;
        const char* name;
    } const definitions[] = {
        {PeripheralType_DigitalInput, 1, PeripheralDirection_Input, "DI1"},
        {PeripheralType_AnalogInput, 1, PeripheralDirection_Input, "AI1"},
        {PeripheralType_DigitalOutput, 1, PeripheralDirection_Output, "DO1"},
        {PeripheralType_AnalogOutput, 1, PeripheralDirection_Output, "AO1"},
        {PeripheralType_RGB, 1, PeripheralDirection_Output, "INT/Logo"},
        {PeripheralType_Bool, 0, PeripheralDirection_Output, "INT/A5V_OUT_ENABLE"},
    };
    g_Hardware->settings.peripheralCount = sizeof definitions / sizeof definitions[0];
    Fuzz_Check(Hardware_ConfigurePeripherals(g_Hardware) == 0);
    for (uint16_t id = 0; id < g_Hardware->settings.peripheralCount; id++) {
        const Definition& d = definitions[id];
        Peripheral* p = Hardware_GetPeripheral(g_Hardware, id);
        Fuzz_Check(p != NULL && Peripheral_Setup(p, d.channel, d.type, d.direction, d.name) == 0);
    }
}

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    Fuzz_Check(freopen("/dev/null", "w", stdout) != NULL); // every block load is logged
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    LogicsTestBlocks_Register();
    Fuzz_Check(Folder_CreateRecursive("Logics/storage") == 0);
    Fuzz_Check(Logics_Initialize(&s_engine, "Logics/storage") == 0);
    // A LOGIC device whose model leaves the program to this target.
    Fuzz_Check(VirtualManager_Initialize() == 0);
    Fuzz_Check(VirtualManager_RegisterModel(NULL, "process", "LOGIC", "Logic application") != NULL);
    json_t* doc = jansson_loads("{\"id\": \"6c0f1d2e-0000-4000-8000-000000000001\", \"name\": \"Fuzz\", "
                                "\"model\": \"LOGIC\", \"data\": {}}",
                                0, NULL);
    Fuzz_Check(doc != NULL && VirtualManager_CreateDevice("LOGIC", doc, &s_device) == 0);
    jansson_decref(doc);
    SetupBoard();
}

// Only "Logics" may exist in the scratch folder, and only "storage" in it;
// besides them the spot-price blocks' service keeps its price store in "cdb",
// the point database its device files in "virtual" and the preheat planner
// its store files in "PH", the board link its records in "hardware.dat" and
// its firmware updater its folder "HW".
static void CheckNothingOutside(void)
{
    for (const char* folder : {".", "Logics"}) {
        DIR* d = opendir(folder);
        Fuzz_Check(d != NULL);
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            Fuzz_Check(std::string(folder) == "." ? name == "Logics" || name == "cdb" || name == "virtual" || name == "PH" ||
                                                        name == "hardware.dat" || name == "HW"
                                                  : name == "storage");
        }
        closedir(d);
    }
}

static void WriteStorage(const char* uuidText, const std::string& content)
{
    std::string path = std::string("Logics/storage/") + uuidText + ".json";
    FILE* f = fopen(path.c_str(), "wb");
    Fuzz_Check(f != NULL);
    Fuzz_Check(content.empty() || fwrite(content.data(), 1, content.size(), f) == content.size());
    Fuzz_Check(fclose(f) == 0);
}

static void RunProgram(json_t* doc)
{
    LogicsApp* app = NULL;
    if (LogicsApp_Initialize(&s_engine, s_device, doc, NULL, NULL, &app) != 0) {
        Fuzz_Check(app == NULL);
        Fuzz_Check(s_device->points.count == 0);
        return;
    }
    for (double now = 1.0; now < 5.0; now += 0.25)
        LogicsApp_Cycle(app, now);
    LogicsApp_Dispose(&app);
    Fuzz_Check(app == NULL);
    Fuzz_Check(s_device->points.count == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        Setup();
        ready = true;
    }
    const std::string input(reinterpret_cast<const char*>(data), size);

    // 1. The bytes as a program document.
    json_error_t error;
    json_t* doc = jansson_loadb(input.data(), input.size(), 0, &error);
    if (doc != NULL) {
        RunProgram(doc);
        jansson_decref(doc);
    }

    // 2. The same bytes as the storage file of each test block type and of
    // the library's types that restore state (ToggleSwitch, OnOff,
    // MinOnMinOff, the counters and the filter); the program's real block
    // types come from the registry.
    static const char kUuid[] = "00000000-0000-4000-8000-000000000001";
    WriteStorage(kUuid, input);
    char program[512];
    for (uint32_t type : {LOGICS_TEST_ADD, LOGICS_TEST_LATCH, LOGICS_TEST_COUNTER, 301u, 308u, 614u, 706u, 712u, 714u}) {
        snprintf(program, sizeof program,
                 "{\"version\": 4, \"file\": {\"block\": [{\"id\": 1, \"type\": %u, \"uuid\": \"%s\", "
                 "\"constant\": {\"SaveNow\": true}}, {\"id\": 2, \"type\": 9001, \"uuid\": \"%s\", "
                 "\"input\": [{\"type\": \"BOOL\", \"name\": \"Set\", \"output\": \"Out\", \"block\": 1}]}]}}",
                 type, kUuid, kUuid);
        json_t* p = jansson_loads(program, 0, &error);
        Fuzz_Check(p != NULL);
        RunProgram(p);
        jansson_decref(p);
    }
    // 3. The same bytes as the constants of the regulator, sequencer,
    // dimmer and alarm types (texts such as "nan" and "inf" read as
    // numbers), their main DEC inputs fed from a test block that adds the
    // constants "A" and "B" of the same object.
    json_t* constants = jansson_loadb(input.data(), input.size(), 0, &error);
    if (constants != NULL && jansson_is_object(constants)) {
        for (uint32_t type : {1003u, 1001u, 310u, 306u, 610u, 307u, 1303u, 305u, 1304u, 502u}) {
            snprintf(program, sizeof program,
                     "{\"version\": 4, \"file\": {\"block\": [{\"id\": 1, \"type\": 9001, \"uuid\": \"%s\"}, "
                     "{\"id\": 2, \"type\": %u, \"uuid\": \"%s\", \"input\": []}]}}",
                     kUuid, type, kUuid);
            json_t* p = jansson_loads(program, 0, &error);
            Fuzz_Check(p != NULL);
            json_t* blocks = jansson_object_get(jansson_object_get(p, "file"), "block");
            jansson_object_set(jansson_array_get(blocks, 0), "constant", constants);
            jansson_object_set(jansson_array_get(blocks, 1), "constant", constants);
            json_t* wires = jansson_object_get(jansson_array_get(blocks, 1), "input");
            for (const char* name : {"Temperature", "Input", "SetPoint", "Position", "StageNumber", "ForceStage",
                                     "Stage1Time", "MaxValue", "Speed", "DelayTime", "LatchTime", "Humidity"}) {
                json_t* wire = jansson_object();
                jansson_object_set_new(wire, "type", jansson_string("DEC"));
                jansson_object_set_new(wire, "name", jansson_string(name));
                jansson_object_set_new(wire, "output", jansson_string("Out"));
                jansson_object_set_new(wire, "block", jansson_integer(1));
                jansson_array_append_new(wires, wire);
            }
            RunProgram(p);
            jansson_decref(p);
        }
    }
    // 4. The same bytes as the constants of the hardware I/O types, and the
    // first bytes as what the board last sent for each peripheral.
    if (constants != NULL && jansson_is_object(constants)) {
        int i = 0;
        for (LinkedListNode* n = g_Hardware->peripherals.head; n != NULL; n = n->next, i++) {
            Peripheral* peripheral = (Peripheral*)n->item;
            ComValue_Clear(&peripheral->received);
            if (size <= (size_t)i + 4)
                continue;
            if (data[i] & 1) {
                ComValue_SetBool(&peripheral->received, data[i] & 2);
            } else {
                float f; // any bit pattern: NaN and infinities too
                memcpy(&f, data + i + 1, sizeof f);
                ComValue_SetFloat(&peripheral->received, f, 1);
            }
        }
        for (uint32_t type : {101u, 102u, 103u, 104u, 105u, 106u}) {
            snprintf(program, sizeof program,
                     "{\"version\": 4, \"file\": {\"block\": [{\"id\": 1, \"type\": 9001, \"uuid\": \"%s\"}, "
                     "{\"id\": 2, \"type\": %u, \"uuid\": \"%s\", \"input\": [], \"constant\": {}}]}}",
                     kUuid, type, kUuid);
            json_t* p = jansson_loads(program, 0, &error);
            Fuzz_Check(p != NULL);
            json_t* blocks = jansson_object_get(jansson_object_get(p, "file"), "block");
            jansson_object_set(jansson_array_get(blocks, 0), "constant", constants);
            jansson_object_set(jansson_array_get(blocks, 1), "constant", constants);
            json_t* wires = jansson_object_get(jansson_array_get(blocks, 1), "input");
            for (const char* name : {"Input", "Effect", "Speed", "Brightness"}) {
                json_t* wire = jansson_object();
                jansson_object_set_new(wire, "type", jansson_string("DEC"));
                jansson_object_set_new(wire, "name", jansson_string(name));
                jansson_object_set_new(wire, "output", jansson_string("Out"));
                jansson_object_set_new(wire, "block", jansson_integer(1));
                jansson_array_append_new(wires, wire);
            }
            RunProgram(p);
            jansson_decref(p);
            // No block may keep a peripheral once it is gone.
            for (LinkedListNode* n = g_Hardware->peripherals.head; n != NULL; n = n->next)
                Fuzz_Check(((Peripheral*)n->item)->owner == NULL);
        }
    }
    jansson_decref(constants);

    CheckNothingOutside();
    Folder_RemoveAll("Logics/storage");
    Folder_RemoveAll("PH");
    return 0;
}
