// The display registry's commands as its session hands them over: the
// first byte says whether the message came through the gate (bits 0 and 1:
// RSA- or AES-decrypted, bit 7 not validated by the trusted signer;
// FuzzCommand), then the method up to a NUL, then the JSON body. One
// descriptor of a fixed uuid is registered. Checked on a scratch folder: a
// refused message gets -1 and no reply and writes nothing; whatever comes,
// nothing is written but "startpage.widget" and the registered
// descriptor's "/tmp/<uuid>.json" (removed after each run), and nothing leaks.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "cloud/quilClient.h"
#include "core/StateMachineWorker.h"
#include "services/Displays.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

char g_folder[] = "/tmp/vorn-displays-fuzz-XXXXXX";
const char* const kId = "5d15b1a7-0000-4000-8000-00000000f022";
const char* const kTmpFile = "/tmp/5d15b1a7-0000-4000-8000-00000000f022.json";

std::set<std::string> Names()
{
    std::set<std::string> names;
    DIR* d = opendir(".");
    while (d != nullptr) {
        struct dirent* e = readdir(d);
        if (e == nullptr)
            break;
        names.insert(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static json_t* descriptor = nullptr;
    static bool ready = [] {
        FILE* quiet = freopen("/dev/null", "w", stdout);
        (void)quiet;
        Fuzz_EnterScratchFolder(g_folder);
        Fuzz_TrustSigner();
        Fuzz_Check(Displays_InitializeGlobal() == 0);
        descriptor = jansson_pack("{s:s, s:s}", "uuid", kId, "path", "p");
        Fuzz_Check(Displays_RegisterDisplay(g_Displays, descriptor) == 0);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    FuzzCommand c = Fuzz_SplitCommand(data, size);
    ComMessage m;
    Fuzz_CommandMessage(&m, c);
    json_error_t error;
    json_t* body = jansson_loadb(c.body.data(), c.body.size(), 0, &error);
    std::set<std::string> before = Names();
    json_t* reply = nullptr;
    int r = Displays_JSONMessageReceived(g_Displays, &m, body, &reply, 0);
    if (!Fuzz_CommandAuthenticated(c)) {
        Fuzz_Check(r == -1 && reply == nullptr && access(kTmpFile, F_OK) != 0);
        Fuzz_Check(Names() == before);
    }
    std::set<std::string> after = Names();
    for (const std::string& name : after)
        Fuzz_Check(before.count(name) == 1 || name == DISPLAYS_STARTPAGE);
    jansson_decref(reply);
    jansson_decref(body);
    ComMessage_Dispose(&m);
    unlink(kTmpFile);
    unlink(DISPLAYS_STARTPAGE);
    quilClient_Dispose();
    StateMachineWorker_Dispose();
    return 0;
}
