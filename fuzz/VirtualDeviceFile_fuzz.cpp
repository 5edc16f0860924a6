// A device file of the point database may hold anything after a power cut,
// a hand edit or a failing flash. The input is the file of one test-model
// device; the loader reads it and the model makes its points, then a few
// passes of the task run over them. Whatever it holds: no crash, no leak,
// and a file that does not become a device is never rewritten.
#include "FuzzSupport.h"
#include "../tests/support/VirtualTestModel.h"
#include "Libs/JSON/jansson_api.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "foundation/Folder.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"

#include <cstdint>
#include <cstdio>
#include <string>

static char s_folder[] = "/tmp/vorn-virtual-fuzz-XXXXXX";
static const char kId[] = "11111111-2222-4333-8444-555555555555";
static const char kFile[] = "virtual/11111111-2222-4333-8444-555555555555.TEST";

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    Fuzz_Check(freopen("/dev/null", "w", stdout) != NULL); // the loader logs every step
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
}

// A missing file reads as "<missing>", not as an empty one.
static std::string ReadFile(const char* path)
{
    bool exists = false;
    std::string text = Fuzz_ReadFile(path, &exists);
    return exists ? text : "<missing>";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        Setup();
        ready = true;
    }
    Fuzz_Check(VirtualManager_Initialize() == 0);
    const std::string content(reinterpret_cast<const char*>(data), size);
    FILE* f = fopen(kFile, "wb");
    Fuzz_Check(f != NULL);
    Fuzz_Check(size == 0 || fwrite(data, 1, size, f) == size);
    Fuzz_Check(fclose(f) == 0);

    VirtualTestModel model;
    Fuzz_Check(model.Register("TEST") != NULL);
    Fuzz_Check(VirtualManager_LoadDevices(model.model) == 0);
    int devices = g_VirtualManager->devices.count;
    if (devices == 0)
        Fuzz_Check(ReadFile(kFile) == content);
    for (uint64_t now = 1000; now <= 21000; now += 5000)
        VirtualManager_Work(now);
    VirtualDevice* device = NULL;
    if (VirtualManager_GetDeviceByID(kId, &device) == 0) {
        Fuzz_Check(device->points.count >= 0);
        Fuzz_Check(VirtualDevice_SaveFile(device) == 0);
    }
    model.Unregister();
    Fuzz_Check(g_VirtualManager->devices.count == 0);
    VirtualManager_Dispose();
    Scheduler_Dispose();
    Folder_RemoveAll("virtual");
    return 0;
}
