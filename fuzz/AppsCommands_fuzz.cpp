// Commands of "Services" and of an App's own session come from the cloud:
// a method text, a JSON body and the flags the session layer set. The first
// byte steers: bit 0 RSA-decrypted, bit 1 AES-decrypted, bit 7 not
// validated (FuzzCommand), bit 2 the App's session instead of "Services";
// then the method up to a NUL; the rest is the body. Whatever arrives, an
// unauthenticated command other than "Discover"
// changes nothing, every settings file stays a valid version 1 document and
// no folder appears beside the registered Apps' own.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_extend.h"
#include "apps/Apps.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <unistd.h>

static const char* const kIds[] = {
    "b3c99a29-8a48-4cd1-8236-475447509b44",
    "0efaeefa-135f-487b-aea1-4067078e4d5f",
};

// Gives back what it is offered: every configuration is in force.
static json_t* Accept(void*, json_t* config)
{
    return jansson_incref(config);
}

static App* s_apps[2];
static char s_folder[] = "/tmp/vorn-apps-fuzz-XXXXXX";

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    Fuzz_TrustSigner();
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(Apps_InitializeGlobal() == 0);
    for (int i = 0; i < 2; i++) {
        Fuzz_Check(Apps_Register(kIds[i], "Fuzzed", "1", 1, &s_apps[i]) == 0);
        s_apps[i]->configure = Accept;
    }
}

static std::string ReadSettings(int i)
{
    std::string path = std::string("apps/") + kIds[i] + "/config.json";
    bool exists = false;
    std::string text = Fuzz_ReadFile(path.c_str(), &exists);
    Fuzz_Check(exists);
    return text;
}

static void CheckSettings(const std::string& text, const App* app)
{
    json_t* doc = jansson_parse(text.c_str());
    Fuzz_Check(jansson_is_object(doc));
    json_t* version = jansson_object_get(doc, "version");
    Fuzz_Check(jansson_is_integer(version) && jansson_integer_value(version) == 1);
    json_t* enabled = jansson_object_get(doc, "enabled");
    Fuzz_Check(jansson_is_boolean(enabled) && (jansson_is_true(enabled) ? 1 : 0) == app->enabled);
    Fuzz_Check(jansson_is_object(jansson_object_get(doc, "app")));
    jansson_free(doc);
}

static int CountEntries(const char* path)
{
    DIR* dir = opendir(path);
    Fuzz_Check(dir != NULL);
    int n = 0;
    while (readdir(dir) != NULL)
        n++;
    closedir(dir);
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    if (size == 0)
        return 0;
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;

    FuzzCommand command = Fuzz_SplitCommand(data, size);
    const uint8_t steer = command.steer;
    const std::string& method = command.method;
    const std::string& body = command.body;
    ComMessage message;
    Fuzz_CommandMessage(&message, command);
    bool decrypted = Fuzz_CommandAuthenticated(command);
    bool appSession = (steer & 4) != 0;

    std::string before[2] = {ReadSettings(0), ReadSettings(1)};
    uint8_t enabled[2] = {s_apps[0]->enabled, s_apps[1]->enabled};

    json_t* json = jansson_parse(body.c_str());
    json_t* reply = NULL;
    int result = appSession ? App_MessageReceived(s_apps[1], &message, json, &reply, 0)
                            : Apps_JSONMessageReceived(g_Apps, &message, json, &reply, 0);
    bool discover = !appSession && message.method.type == ComValue_Type_STRING && method == "Discover";
    if (!decrypted && !discover && message.method.type == ComValue_Type_STRING) {
        Fuzz_Check(result == -1 && reply == NULL);
    }
    if (!decrypted) {
        for (int i = 0; i < 2; i++) {
            Fuzz_Check(ReadSettings(i) == before[i]);
            Fuzz_Check(s_apps[i]->enabled == enabled[i]);
        }
    }
    for (int i = 0; i < 2; i++)
        CheckSettings(ReadSettings(i), s_apps[i]);
    Fuzz_Check(CountEntries(".") == 4 && CountEntries("apps") == 4);

    jansson_free(reply);
    jansson_free(json);
    ComMessage_Dispose(&message);
    return 0;
}
