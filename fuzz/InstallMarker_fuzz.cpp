// Bytes as the install marker's text: parsed, and when taken, written and
// read back to the same record.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "services/OTAInstall.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

char g_folder[] = "/tmp/vorn-marker-fuzz-XXXXXX";

void Setup()
{
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Fuzz_EnterScratchFolder(g_folder);
    jansson_InitializeGlobal();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Setup runs on the first input only; the comma expression yields the 1 to store.
    static int ready = (Setup(), 1);
    (void)ready;
    OTAInstallMarker m{};
    int r = OTAInstall_ParseMarker(reinterpret_cast<const char*>(data), size, &m);
    Fuzz_Check(r >= -3 && r <= 0);
    // A refused text, -1 to -3, ends here, before any marker file is written.
    if (r != 0)
        return 0;
    Fuzz_Check(m.version != 0);
    Fuzz_Check(OTAInstall_WriteMarker(&m) == 0);
    OTAInstallMarker back{};
    Fuzz_Check(OTAInstall_ReadMarker(&back) == 0);
    // The md5 is compared as 16 raw bytes, since a string compare would stop at a zero byte.
    Fuzz_Check(back.version == m.version && memcmp(back.md5, m.md5, 16) == 0);
    remove(OTAINSTALL_MARKER_FILE);
    return 0;
}
