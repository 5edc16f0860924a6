// The files read at start: "endpoints.json", the core's "config.json" and an
// App's "apps/<id>/config.json" may hold anything after a power cut, a hand
// edit or a failing flash. The first byte picks the file; the rest is its
// content. Whatever it holds, the loader gives a clean result, the endpoints
// in force are the file's whole or the build defaults, and a settings file
// that does not load is kept byte for byte as "config.json.bad" while a
// loadable document takes its place.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_extend.h"
#include "apps/App.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <unistd.h>

static const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
static const char kAppId[] = "b3c99a29-8a48-4cd1-8236-475447509b44";
static const char kAppFile[] = "apps/b3c99a29-8a48-4cd1-8236-475447509b44/config.json";
static const char kAppBadFile[] = "apps/b3c99a29-8a48-4cd1-8236-475447509b44/config.json.bad";

static char s_folder[] = "/tmp/vorn-files-fuzz-XXXXXX";
static Endpoints s_defaults;

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    memset(&g_VornCore, 0, sizeof(g_VornCore));
    VornCore_MakeIdentity(kMac, &g_VornCore.id, g_VornCore.idText);
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Endpoints_Reset();
    s_defaults = *Endpoints_Get();
    setenv("TZ", "UTC0", 1);
}

static void WriteFile(const char* path, const std::string& content)
{
    FILE* f = fopen(path, "wb");
    Fuzz_Check(f != NULL);
    Fuzz_Check(fwrite(content.data(), 1, content.size(), f) == content.size() || content.empty());
    Fuzz_Check(fclose(f) == 0);
}

// The whole file, or false when there is none.
static bool ReadFile(const char* path, std::string* text)
{
    text->clear();
    FILE* f = fopen(path, "rb");
    if (f == NULL)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    fclose(f);
    return true;
}

// Read the way the settings loaders read a file: every byte of it, a NUL
// included (the parser passes over one after a number).
static json_t* LoadWhole(const std::string& text)
{
    json_error_t error;
    return jansson_loadb(text.data(), text.size(), 0, &error);
}

static bool LoadsAsObject(const std::string& text)
{
    json_t* doc = LoadWhole(text);
    bool object = jansson_is_object(doc);
    jansson_free(doc);
    return object;
}

static void CheckEndpoints(const std::string& content)
{
    WriteFile("endpoints.json", content);
    int r = Endpoints_Load(NULL);
    Fuzz_Check(r == 0 || r == -1);
    const Endpoints* e = Endpoints_Get();
    const Endpoints* d = &s_defaults;
    // Only the texts count: bytes after a terminator are whatever was there.
    const char* fields[][2] = {{e->dns, d->dns},           {e->cloud, d->cloud},       {e->ntp, d->ntp},
                               {e->keyCert, d->keyCert},   {e->firmware, d->firmware}, {e->prices, d->prices},
                               {e->weather, d->weather},   {e->caBundle, d->caBundle}, {e->boardTty, d->boardTty}};
    size_t sizes[] = {sizeof e->dns, sizeof e->cloud, sizeof e->ntp, sizeof e->keyCert, sizeof e->firmware,
                      sizeof e->prices, sizeof e->weather, sizeof e->caBundle, sizeof e->boardTty};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        Fuzz_Check(strnlen(fields[i][0], sizes[i]) < sizes[i]);
        if (r == -1)
            Fuzz_Check(strcmp(fields[i][0], fields[i][1]) == 0);
    }
    if (r == 0) // the endpoints text ends at its first NUL
        Fuzz_Check(LoadsAsObject(std::string(content.c_str())));
    std::string after;
    Fuzz_Check(ReadFile("endpoints.json", &after) && after == content);
}

static void CheckCoreConfig(const std::string& content)
{
    remove(VORNCORE_CONFIG_BAD_FILE);
    remove(VORNCORE_LOG_FILE);
    WriteFile(VORNCORE_CONFIG_FILE, content);
    jansson_decrefp(&g_VornCore.config);
    Fuzz_Check(VornCore_ReadConfig(NULL) == 0);
    Fuzz_Check(jansson_is_object(g_VornCore.config));

    std::string kept;
    if (ReadFile(VORNCORE_CONFIG_BAD_FILE, &kept))
        Fuzz_Check(kept == content);
    else
        Fuzz_Check(LoadsAsObject(content));
    std::string after;
    Fuzz_Check(ReadFile(VORNCORE_CONFIG_FILE, &after));
    json_t* stored = LoadWhole(after);
    Fuzz_Check(jansson_is_object(stored) && jansson_equal(stored, g_VornCore.config));
    jansson_free(stored);
}

static void CheckAppConfig(const std::string& content)
{
    remove(kAppBadFile);
    if (access("apps", F_OK) == 0)
        WriteFile(kAppFile, content);
    App app;
    Fuzz_Check(App_Initialize(&app, kAppId, "Fuzzed", "1", 1) == 0);

    std::string after;
    Fuzz_Check(ReadFile(kAppFile, &after));
    json_t* doc = LoadWhole(after);
    Fuzz_Check(jansson_is_object(doc) && jansson_equal(doc, app.config));
    json_t* version = jansson_object_get(doc, "version");
    Fuzz_Check(version == NULL || (jansson_is_integer(version) && jansson_integer_value(version) == 1));
    jansson_free(doc);
    std::string kept;
    if (ReadFile(kAppBadFile, &kept))
        Fuzz_Check(kept == content);
    App_Dispose(&app);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    if (size == 0)
        return 0;
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: CheckEndpoints(content); break;
    case 1: CheckCoreConfig(content); break;
    default: CheckAppConfig(content); break;
    }
    return 0;
}
