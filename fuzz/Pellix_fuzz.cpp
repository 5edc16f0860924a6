// What a Pellix field device sends is outside input, and so is a device
// file after a power cut or a hand edit. The first byte picks the way in:
// 0 a "Bind" request to the main session (window open), 1 a "Peripheral"
// and 2 a "Heartbeat" to a loaded device from its own remote, 3 a device
// file through the loader. No crash, no leak, and a file that does not
// become a device is never rewritten.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComID.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "devices/Pellix.h"
#include "devices/PellixDevice.h"
#include "foundation/Folder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

static char s_folder[] = "/tmp/vorn-pellix-fuzz-XXXXXX";
static const char kRemote[] = "UUID(504c5831-0001-0100-0000-025058000001)";
static const char kFile[] = "Pellix/UUID(504c5831-0001-0100-0000-025058000001).json";
static const char kMaster[] = "{\"version\": 1, \"type\": \"master\", \"function\": \"STRING(Light)\", \"channel\": "
                              "\"UI8(1)\", \"power\": 1, \"remote\": \"UUID(504c5831-0001-0100-0000-025058000001)\","
                              " \"peripherals\": []}";

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    Fuzz_Check(freopen("/dev/null", "w", stdout) != NULL);   // every step logs
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    uint8_t mac[6] = {0x02, 0, 0, 0x12, 0x34, 0x56};
    char text[37];
    VornCore_MakeIdentity(mac, &g_VornCore.id, text);
    uint8_t net[16] = {0x6e, 0x65, 0x74, 0x77, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
    ComValue_SetUUID(&g_VornCore.network, net);
}

// A missing file reads as "<missing>", not as an empty one.
static std::string ReadFile(const char* path)
{
    bool exists = false;
    std::string text = Fuzz_ReadFile(path, &exists);
    return exists ? text : "<missing>";
}

static void WriteFile(const char* path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path, "wb");
    Fuzz_Check(f != NULL);
    Fuzz_Check(size == 0 || fwrite(data, 1, size, f) == size);
    Fuzz_Check(fclose(f) == 0);
}

static void Message(Pellix* n, uint8_t way, const uint8_t* data, size_t size)
{
    ComMessage m;
    ComMessage_Initialize(&m, way == 0 ? ComMessage_Type_Request : (data[0] & 1) ? ComMessage_Type_Request
                                                                                   : ComMessage_Type_UnAck,
                          -1);
    Buffer_AddBuffer(&m.body, data + 1, (uint32_t)(size - 1));
    ComValue_Parse(kRemote, &m.src);
    ComValue_Clear(&m.dst);
    ComID_ToComValue(&g_VornCore.id, &m.dst);
    if (way == 0) {
        // The src is the fuzzer's too: any value the wire can carry.
        if (size > 17 && (data[0] & 2))
            ComValue_SetUUID(&m.src, data + size - 16);
        else if (data[0] & 4)
            ComValue_SetString(&m.src, "../x", 1);
        ComMessage_SetMethodString(&m, "Bind");
        Pellix_ListenForDevices(n, 60000, 1000);
        Pellix_MessageReceived(n, &m, 1000);
    } else {
        PellixDevice* d = (PellixDevice*)LinkedList_GetFirst(&n->devices);
        Fuzz_Check(d != NULL);
        ComMessage_SetMethodString(&m, way == 1 ? "Peripheral" : "Heartbeat");
        PellixDevice_MessageReceived(d, &m, 1000);
        Fuzz_Check(d->peripherals.count <= (int32_t)PELLIXDEVICE_MAX_PERIPHERALS);
        PellixDevice_Work(d, 2000);
    }
    ComMessage_Dispose(&m);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        Setup();
        ready = true;
    }
    if (size == 0)
        return 0;
    uint8_t way = data[0] % 4;
    Folder_Create("Pellix");
    if (way == 3)
        WriteFile(kFile, data + 1, size - 1);
    else
        WriteFile(kFile, (const uint8_t*)kMaster, strlen(kMaster));
    const std::string before = ReadFile(kFile);

    Pellix* n = NULL;
    Fuzz_Check(Pellix_InitializePtr("Pellix", "", 0, 1000, &n) == 0);
    if (way == 3) {
        if (n->devices.count == 0)
            Fuzz_Check(ReadFile(kFile) == before);
        for (uint64_t now = 1000; now <= 3000; now += 500)
            Pellix_Work(n, now);
    } else {
        Fuzz_Check(n->devices.count == 1);
        Message(n, way, data, size);
        for (uint64_t now = 2000; now <= 4000; now += 500)
            Pellix_Work(n, now);
    }
    Pellix_DisposePtr(&n);
    Folder_RemoveAll("Pellix");
    return 0;
}
