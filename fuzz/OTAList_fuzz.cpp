// Bytes as the body of the image list, handled the way a successful list
// request's callback handles it, with a start operation that only records.
// Checked: a start happens exactly when the handler says so, never for the
// running version, and the address stays below the endpoint and channel.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "services/OTA.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

char g_folder[] = "/tmp/vorn-otalist-fuzz-XXXXXX";
int g_starts = 0;

int Record(const char* url, const uint8_t md5[16])
{
    static const char prefix[] = "https://127.0.0.1:1/devices/a3d1e733-06cb-4741-8570-15393e262402/hw0/stable/";
    Fuzz_Check(strncmp(url, prefix, sizeof(prefix) - 1) == 0);
    Fuzz_Check(strstr(url + sizeof(prefix) - 1, "/") == nullptr);
    (void)md5; // an all-zero digest from the list reaches the installer, which refuses it
    g_starts++;
    return 0;
}

void Setup()
{
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Fuzz_EnterScratchFolder(g_folder);
    jansson_InitializeGlobal();
    FILE* f = fopen("endpoints.json", "w");
    Fuzz_Check(f != nullptr);
    fputs("{\"firmware\": \"https://127.0.0.1:1\"}", f);
    fclose(f);
    Fuzz_Check(Endpoints_Load(nullptr) == 0);
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(OTA_Initialize() == 0);
    g_OTA->start = Record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    if (size == 0)
        return 0;
    // The first byte picks the configured version: the running one, 0
    // (the newest), one above and one below.
    static const int versions[] = {132304, 0, 132305, 132000};
    if (g_VornCore.config != nullptr)
        jansson_decref(g_VornCore.config);
    g_VornCore.config = jansson_pack("{s:{s:i}}", "firmware", "version", versions[data[0] % 4]);
    g_OTA->updateRunning = 0;
    int before = g_starts;
    int r = OTA_HandleList(g_OTA, reinterpret_cast<const char*>(data + 1), size - 1);
    Fuzz_Check(r >= -2 && r <= 1);
    Fuzz_Check((r == 0) == (g_starts == before + 1));
    if (r == 0)
        Fuzz_Check(g_OTA->updateRunning == 1 && g_OTA->targetVersion != 132304);
    return 0;
}
