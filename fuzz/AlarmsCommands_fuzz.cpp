// The alarm manager's commands as the session hands them over: the first
// byte says whether the message came through the gate (bits 0 and 1: RSA-
// or AES-decrypted, bit 7 not validated by the trusted signer; FuzzCommand),
// then the method up to a NUL, then the JSON body. The
// same bytes also stand as the file "alarms/f.alarm" when the manager
// starts. Checked on a scratch folder: a refused message gets -1, no reply
// and changes no file; afterwards every ".alarm" file still loads as an
// object, except f.alarm when it did not load at start, which must then be
// byte for byte as it was; nothing is written outside "alarms".
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "services/Alarms.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

char g_folder[] = "/tmp/vorn-alarms-fuzz-XXXXXX";

void Setup()
{
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Fuzz_EnterScratchFolder(g_folder);
    Fuzz_TrustSigner();
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::map<std::string, std::string> Files(const char* folder)
{
    std::map<std::string, std::string> files;
    DIR* dir = opendir(folder);
    if (dir == nullptr)
        return files;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            files[name] = Read(std::string(folder) + "/" + name);
    }
    closedir(dir);
    return files;
}

bool LoadsAsObject(const std::string& text)
{
    json_error_t error;
    json_t* j = jansson_loads(text.c_str(), 0, &error);
    bool ok = j != nullptr && jansson_is_object(j);
    jansson_decref(j);
    return ok;
}

bool Loaded(const char* path)
{
    for (LinkedListNode* n = g_Alarms->definitions.head; n != nullptr; n = n->next)
        if (strcmp(static_cast<AlarmsEntry*>(n->item)->path, path) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    if (size == 0)
        return 0;
    mkdir("alarms", 0755);
    std::string raw(reinterpret_cast<const char*>(data), size);
    Write("alarms/a.alarm", R"({"id": "a", "title": "A", "delay": 0, "eval_interval": 100})");
    Write("alarms/x.alarm", R"({"id": "y", "title": "X"})");
    Write("alarms/f.alarm", raw);
    Fuzz_Check(Alarms_Initialize() == 0);
    bool fLoaded = Loaded("alarms/f.alarm");
    std::map<std::string, std::string> before = Files("alarms");

    FuzzCommand c = Fuzz_SplitCommand(data, size);
    ComMessage m;
    Fuzz_CommandMessage(&m, c);
    json_error_t error;
    json_t* body = jansson_loads(c.body.c_str(), JSON_DECODE_ANY, &error);
    json_t* reply = nullptr;
    int r = Alarms_JSONMessageReceived(g_Alarms, &m, body, &reply, 0);
    bool refused = !Fuzz_CommandAuthenticated(c);
    if (refused)
        Fuzz_Check(r == -1 && reply == nullptr);
    Fuzz_Check(r == 0 || r == -1);
    jansson_decref(reply);
    jansson_decref(body);
    ComMessage_Dispose(&m);
    for (uint64_t now = 0; now <= 6000; now += 100)
        Alarms_TaskFunc(g_Alarms->task, now);
    Alarms_Dispose();

    std::map<std::string, std::string> after = Files("alarms");
    if (refused)
        Fuzz_Check(after == before);
    for (const auto& [name, text] : after) {
        Fuzz_Check(before.count(name) == 1); // no new file
        if (name == "f.alarm" && !fLoaded)
            Fuzz_Check(text == raw);
        else
            Fuzz_Check(LoadsAsObject(text));
    }
    std::map<std::string, std::string> root = Files(".");
    Fuzz_Check(root.size() == 2 && root.count("alarms") == 1 && root.count("certs") == 1);
    for (const auto& [name, text] : after)
        remove(("alarms/" + name).c_str());
    return 0;
}
