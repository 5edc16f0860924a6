// The firmware-update and shell commands as their sessions hand them over
// (FuzzCommand: steering byte, method up to a NUL, JSON body; bit 2 of the
// steering byte picks the shell). The shell's child start is stubbed and
// the firmware backend's start only records. Checked on a scratch folder: a
// refused message gets -1 and no reply, starts nothing, changes no file;
// nothing is ever written but "config.json" and the skip file.
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "services/Bash.h"
#include "services/OTA.h"
#include "services/OTAInstall.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

char g_folder[] = "/tmp/vorn-otashell-fuzz-XXXXXX";
int g_starts = 0;
int g_children = 0;
int g_answers = 0;

int RecordStart(const char*, const uint8_t*)
{
    g_starts++;
    return 0;
}

// A child of our own that ends at once with no output, in its own group
// (no shell, nothing executed).
pid_t StubChild(const char*, int* fd)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    setpgid(pid, pid);
    *fd = p[0];
    g_children++;
    return pid;
}

void CountAnswer(wComSession*, ComMessage*, int, json_t* reply)
{
    g_answers++;
    jansson_decref(reply);
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<std::string, std::string> Files()
{
    std::map<std::string, std::string> files;
    DIR* dir = opendir(".");
    while (dir != nullptr) {
        struct dirent* e = readdir(dir);
        if (e == nullptr)
            break;
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "certs")
            files[name] = Read(name);
    }
    if (dir != nullptr)
        closedir(dir);
    return files;
}

const char* kConfig = "{\"id\": \"x\", \"firmware\": {\"version\": 132304, \"channel\": \"stable\"}}";

void Setup()
{
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Fuzz_EnterScratchFolder(g_folder);
    Fuzz_TrustSigner();
    jansson_InitializeGlobal();
    std::ofstream("endpoints.json") << "{\"firmware\": \"https://127.0.0.1:1\"}";
    Fuzz_Check(Endpoints_Load(nullptr) == 0);
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(OTA_Initialize() == 0);
    g_OTA->start = RecordStart;
    g_OTA->nextCheck = UINT64_MAX;
    Bash_SetStart(StubChild);
    Bash_SetAnswer(CountAnswer);
    Fuzz_Check(Bash_Init() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    if (size == 0)
        return 0;
    std::ofstream("config.json", std::ios::trunc) << kConfig;
    if (g_VornCore.config != nullptr)
        jansson_decref(g_VornCore.config);
    json_error_t error;
    g_VornCore.config = jansson_loads(kConfig, 0, &error);
    remove(OTAINSTALL_SKIP_FILE);
    g_OTA->updateRunning = 0;
    std::map<std::string, std::string> before = Files();

    FuzzCommand c = Fuzz_SplitCommand(data, size);
    bool shell = (c.steer & 4) != 0;
    ComMessage m;
    Fuzz_CommandMessage(&m, c);
    json_t* body = jansson_loads(c.body.c_str(), JSON_DECODE_ANY, &error);
    json_t* reply = nullptr;
    int starts = g_starts, children = g_children, answers = g_answers;
    int r = shell ? Bash_JSONMessageReceived(g_Bash, &m, body, &reply, 0)
                  : OTA_JSONMessageReceived(g_OTA, &m, body, &reply, 0);
    if (!Fuzz_CommandAuthenticated(c)) {
        Fuzz_Check(r == -1 && reply == nullptr);
        Fuzz_Check(g_starts == starts && g_children == children);
        Fuzz_Check(Files() == before);
    }
    jansson_decref(reply);
    jansson_decref(body);
    ComMessage_Dispose(&m);
    // A started child is gathered and answered exactly once.
    if (g_children != children) {
        for (int i = 0; g_Bash->run.pid != 0 && i < 100000; i++)
            Bash_TaskFunc(g_Bash->task, 0);
        Fuzz_Check(g_Bash->run.pid == 0 && g_answers == answers + 1);
    }
    for (const auto& [name, text] : Files())
        Fuzz_Check(before.count(name) == 1 || name == OTAINSTALL_SKIP_FILE);
    return 0;
}
