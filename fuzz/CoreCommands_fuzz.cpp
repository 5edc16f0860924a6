// Commands of the session "Core" come from the cloud: a method text, a JSON
// body and the flags the session layer set. The first byte steers: bit 0
// RSA-decrypted, bit 1 AES-decrypted, bit 7 not validated (FuzzCommand);
// then the method up to a NUL; the rest is the body. Whatever arrives, an
// unauthenticated command other than "Discover" and "Hardware" gets -1, no
// reply and changes nothing;
// "config.json" always loads as an object equal to the one held; TZ never
// takes a text longer than the bound.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_extend.h"
#include "com/ComMessage.h"
#include "core/VornCore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <unistd.h>

static const uint8_t kMac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

static char s_folder[] = "/tmp/vorn-core-fuzz-XXXXXX";
static json_t* s_baseline = NULL;

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    memset(&g_VornCore, 0, sizeof(g_VornCore));
    VornCore_MakeIdentity(kMac, &g_VornCore.id, g_VornCore.idText);
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    VornCore_ReadConfig(NULL);
    Fuzz_Check(g_VornCore.config != NULL);
    s_baseline = jansson_deep_copy(g_VornCore.config);
    Fuzz_TrustSigner();
    setenv("TZ", "UTC0", 1);
}

static std::string ReadConfigFile(void)
{
    bool exists = false;
    std::string text = Fuzz_ReadFile("config.json", &exists);
    Fuzz_Check(exists);
    return text;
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
    const std::string& method = command.method;
    const std::string& body = command.body;
    ComMessage message;
    Fuzz_CommandMessage(&message, command);
    bool decrypted = Fuzz_CommandAuthenticated(command);
    bool open = method == "Discover" || method == "Hardware";

    std::string before = ReadConfigFile();
    json_t* json = jansson_parse(body.c_str());
    json_t* reply = NULL;
    int result = VornCore_JSONMessageReceived(&g_VornCore, &message, json, &reply, 0);

    if (message.method.type != ComValue_Type_STRING) {
        Fuzz_Check(result == -1 && reply == NULL);
    } else if (!decrypted && (method == "Read" || method == "Write")) {
        Fuzz_Check(result == -1 && reply == NULL);
    } else if (open) {
        Fuzz_Check(result == 0 && jansson_is_object(reply));
    }
    std::string after = ReadConfigFile();
    if (!decrypted)
        Fuzz_Check(after == before);
    json_t* stored = jansson_parse(after.c_str());
    Fuzz_Check(jansson_is_object(stored) && jansson_equal(stored, g_VornCore.config));
    jansson_free(stored);
    const char* tz = getenv("TZ");
    Fuzz_Check(tz != NULL && strlen(tz) <= VORNCORE_TIMEZONE_MAX);

    // Back to the first configuration, so merges do not pile up.
    if (after != before)
        Fuzz_Check(VornCore_WriteConfig(s_baseline) == 0);

    jansson_free(reply);
    jansson_free(json);
    ComMessage_Dispose(&message);
    return 0;
}
