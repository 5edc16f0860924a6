// The Logics service's outside input: the "Commit" command from the cloud
// (steering byte, method up to a NUL, JSON body) on a running engine with
// one LOGIC device, and the same bytes as "settings.json" found by a start.
// An unauthenticated command gets -1 and no reply; an authenticated one one
// of the command's codes; a start always succeeds, keeps a file that does
// not load as "settings.json.bad" byte for byte, never rewrites a version 5
// file and leaves a readable "settings.json". Nothing leaks.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "foundation/Folder.h"
#include "logics/Logics.h"
#include "virtual/VirtualManager.h"

#include <cstdint>
#include <cstdio>
#include <string>

static char s_folder[] = "/tmp/vorn-logics-commit-fuzz-XXXXXX";
static Logics* s_engine = NULL;

static const char kProgram[] =
    "{\"id\": \"6c0f1d2e-0000-4000-8000-000000000001\", \"name\": \"Fuzz\", \"model\": \"LOGIC\", \"data\": "
    "{\"version\": 4, \"file\": {\"uuid\": \"6c0f1d2e-0000-4000-8000-0000000000aa\", \"block\": ["
    "{\"id\": 1, \"type\": 4, \"uuid\": \"6c0f1d2e-0000-4000-8000-000000000011\", \"constant\": {\"Scope\": 3, "
    "\"Name\": \"In\"}}]}}}";

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    Fuzz_Check(freopen("/dev/null", "w", stdout) != NULL); // every step logs
    Fuzz_TrustSigner();
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(VirtualManager_Initialize() == 0);
    Fuzz_Check(Logics_Initialize(LOGICS_ROOT_FOLDER, &s_engine) == 0);
    json_t* doc = jansson_loads(kProgram, 0, NULL);
    Fuzz_Check(doc != NULL && VirtualManager_CreateDevice("LOGIC", doc, NULL) == 0);
    jansson_decref(doc);
    Fuzz_Check(s_engine->applications.count == 1);
}

static void WriteFile(const char* path, const std::string& content)
{
    FILE* f = fopen(path, "wb");
    Fuzz_Check(f != NULL);
    Fuzz_Check(content.empty() || fwrite(content.data(), 1, content.size(), f) == content.size());
    Fuzz_Check(fclose(f) == 0);
}

static void CheckCommit(const uint8_t* data, size_t size)
{
    FuzzCommand c = Fuzz_SplitCommand(data, size);
    json_error_t error;
    json_t* body = jansson_loadb(c.body.data(), c.body.size(), 0, &error);
    if (body == NULL)
        body = jansson_object();
    ComMessage message;
    Fuzz_CommandMessage(&message, c);
    json_t* reply = NULL;
    int r = Logics_JSONMessageReceived(s_engine, &message, body, &reply, 5000);
    if (!Fuzz_CommandAuthenticated(c)) {
        Fuzz_Check(r == -1 && reply == NULL);
    } else if (message.method.type == ComValue_Type_STRING && c.method == "Commit") {
        Fuzz_Check(r <= -1 && r >= -4 && jansson_is_string(reply));
    } else {
        Fuzz_Check(r == 0 && reply == NULL);
    }
    Fuzz_Check(s_engine->applications.count == 1);
    jansson_decref(reply);
    jansson_decref(body);
    ComMessage_Dispose(&message);
}

// The bytes as the settings file of a second engine's start.
static void CheckSettings(const std::string& input)
{
    Fuzz_Check(Folder_CreateRecursive("S") == 0);
    remove("S/settings.json.bad");
    WriteFile("S/settings.json", input);
    json_error_t error;
    json_t* given = jansson_loadb(input.data(), input.size(), 0, &error);
    Logics* engine = NULL;
    Fuzz_Check(Logics_Initialize("S", &engine) == 0 && engine != NULL);
    Logics_Dispose(&engine);
    bool exists = false, badExists = false;
    std::string after = Fuzz_ReadFile("S/settings.json", &exists);
    std::string bad = Fuzz_ReadFile("S/settings.json.bad", &badExists);
    Fuzz_Check(exists);
    json_t* now = jansson_loadb(after.data(), after.size(), 0, &error);
    Fuzz_Check(now != NULL);
    if (given == NULL) {
        Fuzz_Check(badExists && bad == input);
    } else {
        Fuzz_Check(!badExists && jansson_equal(given, now));
        json_t* version = jansson_object_get(given, "version");
        if (jansson_is_integer(version) && jansson_integer_value(version) == 5)
            Fuzz_Check(after == input);
    }
    jansson_decref(now);
    jansson_decref(given);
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
    CheckCommit(data, size);
    CheckSettings(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
