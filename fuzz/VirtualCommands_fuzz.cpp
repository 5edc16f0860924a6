// The point database's cloud commands: a steering byte (bit 0 RSA-decrypted,
// bit 1 AES-decrypted, bit 7 not validated), the method up to a NUL, then the
// JSON body, handed to the command handler over a scratch folder with two
// test-model devices. An authenticated "set" is followed by a "commit" of the
// same body. Whatever arrives: an unauthenticated command gets -1 and changes
// nothing, every file in "virtual" still parses, nothing appears outside it,
// nothing leaks.
#include "FuzzSupport.h"
#include "../tests/support/VirtualTestModel.h"
#include "Libs/JSON/jansson_extend.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "foundation/Folder.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>

// Sends one fuzzed command through VirtualManager_JSON_Received and judges it by what is on disk
// before and after. The scratch folder, the signer and the worker are set up once per process; the
// manager, the test model and its two devices are built and torn down for every input, so no input
// sees the devices of the one before. The snapshots are taken once the devices exist and before
// the command runs, and the later checks rest on them.
static char s_folder[] = "/tmp/vorn-virtual-commands-fuzz-XXXXXX";
static const char* const kIds[] = {
    "11111111-2222-4333-8444-555555555555",
    "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
};
static const char kPoints[] = "[{\"name\": \"In\", \"type\": 3}, {\"name\": \"Out\", \"type\": 3, \"direction\": 1},"
                              " {\"name\": \"P\", \"type\": 9, \"direction\": 1, \"pulse\": \"BOOL(true)\"}]";

static void Setup(void)
{
    jansson_InitializeGlobal();
    Fuzz_EnterScratchFolder(s_folder);
    Fuzz_Check(freopen("/dev/null", "w", stdout) != NULL); // every command logs
    Fuzz_TrustSigner();
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
}

// Maps each entry name to its full contents. An entry that can't be opened or read, such as a
// subfolder, stays in the map with an empty text, so it still counts when two snapshots are
// compared.
static std::map<std::string, std::string> ReadFolder(const char* path)
{
    std::map<std::string, std::string> files;
    DIR* dir = opendir(path);
    Fuzz_Check(dir != NULL);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string text;
        FILE* f = fopen((std::string(path) + "/" + name).c_str(), "rb");
        if (f != NULL) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            fclose(f);
        }
        files[name] = text;
    }
    closedir(dir);
    return files;
}

// Works on a copy of the command with only the method replaced, so "commit" keeps the steering of
// the "set" before it. The body stays the caller's and is used for both runs; the reply and the
// message are released here.
static int Run(const FuzzCommand& command, const std::string& method, json_t* body)
{
    FuzzCommand c = command;
    c.method = method;
    ComMessage message;
    Fuzz_CommandMessage(&message, c);
    json_t* reply = NULL;
    int r = VirtualManager_JSON_Received(g_VirtualManager, &message, body, &reply, 5000);
    if (!Fuzz_CommandAuthenticated(c) && message.method.type == ComValue_Type_STRING)
        Fuzz_Check(r == -1 && reply == NULL);
    jansson_decref(reply);
    ComMessage_Dispose(&message);
    return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The comma expression runs Setup once, on the first call, and leaves true in the static.
    static bool ready = (Setup(), true);
    (void)ready;
    if (size == 0)
        return 0;
    Fuzz_Check(VirtualManager_Initialize() == 0);
    VirtualTestModel model;
    Fuzz_Check(model.Register("TEST") != NULL);
    for (const char* id : kIds) {
        std::string text = std::string("{\"id\": \"") + id + "\", \"name\": \"" + id + "\", \"data\": {\"points\": " + kPoints + "}}";
        json_t* doc = jansson_parse(text.c_str());
        Fuzz_Check(VirtualManager_CreateDevice("TEST", doc, NULL) == 0);
        jansson_decref(doc);
    }
    const auto before = ReadFolder("virtual");
    const auto top = ReadFolder(".");

    FuzzCommand command = Fuzz_SplitCommand(data, size);
    json_t* body = jansson_parse(command.body.c_str());
    Run(command, command.method, body);
    if (Fuzz_CommandAuthenticated(command) && command.method == "set")
        Run(command, "commit", body);
    jansson_decref(body);

    const auto after = ReadFolder("virtual");
    // Contents are compared as well as names, so a file rewritten with other bytes fails too. The
    // 2 is the number of ids in kIds.
    if (!Fuzz_CommandAuthenticated(command)) {
        Fuzz_Check(after == before);
        Fuzz_Check(g_VirtualManager->devices.count == 2);
    }
    for (const auto& file : after) {
        json_t* parsed = jansson_parse(file.second.c_str());
        Fuzz_Check(jansson_is_object(parsed));
        jansson_decref(parsed);
    }
    Fuzz_Check(ReadFolder(".").size() == top.size());

    // The model goes while the manager still exists. The folder is removed last, so that device
    // files don't carry over into the next input's snapshot.
    model.Unregister();
    VirtualManager_Dispose();
    Scheduler_Dispose();
    Folder_RemoveAll("virtual");
    return 0;
}
