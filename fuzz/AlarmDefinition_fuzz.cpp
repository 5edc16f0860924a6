// Alarm definitions as the cloud's commands and the stored files give them:
// any text that jansson reads is made a definition, written in its file
// form, made a definition again and written again; the two file forms must
// be equal. The definition is then evaluated a few times against the point
// database, which holds one device "3f1c2b7a-9d4e-4c1a-8b2f-5e6d7c8b9a01"
// with the points F (FLOAT), S (STRING) and B (BOOL), so leaves that address
// them read real values.
#include "../tests/support/VirtualTestModel.h"
#include "FuzzSupport.h"
#include "Libs/JSON/jansson_api.h"
#include "core/StateMachineWorker.h"
#include "services/AlarmDefinition.h"
#include "virtual/VirtualManager.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

char g_folder[] = "/tmp/vorn-alarm-fuzz-XXXXXX";
VirtualTestModel g_model;

void Setup()
{
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    Fuzz_EnterScratchFolder(g_folder);
    Fuzz_Check(StateMachineWorker_Initialize() == 0);
    Fuzz_Check(VirtualManager_Initialize() == 0);
    Fuzz_Check(g_model.Register("TEST") != nullptr);
    const char* document = R"J({"id": "3f1c2b7a-9d4e-4c1a-8b2f-5e6d7c8b9a01", "name": "Sensors", "model": "TEST",
        "data": {"points": [{"name": "F", "type": 10, "direction": 0, "value": "FLOAT(20.5)"},
                            {"name": "S", "type": 12, "direction": 0, "value": "STRING(abc)"},
                            {"name": "B", "type": 9, "direction": 0, "value": "BOOL(true)"}]}})J";
    json_error_t error;
    json_t* doc = jansson_loads(document, 0, &error);
    VirtualDevice* device = nullptr;
    Fuzz_Check(VirtualManager_CreateDevice("TEST", doc, &device) == 0);
    jansson_decref(doc);
}

std::string FileForm(const AlarmDefinition* d)
{
    json_t* file = AlarmDefinition_ToFileJSON(d);
    Fuzz_Check(file != nullptr);
    char* text = jansson_dumps(file, JSON_COMPACT);
    Fuzz_Check(text != nullptr);
    std::string s = text;
    WAllocator_Free(text);
    jansson_decref(file);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int ready = (Setup(), 1);
    (void)ready;
    json_error_t error;
    json_t* input = jansson_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, &error);
    if (input == nullptr)
        return 0;
    AlarmDefinition* d = nullptr;
    int r = AlarmDefinition_Create(input, &d);
    Fuzz_Check(jansson_is_object(input) ? r == 0 : r == 0 || r == -1);
    if (d == nullptr) {
        jansson_decref(input);
        return 0;
    }
    std::string first = FileForm(d);
    json_error_t e2;
    json_t* stored = jansson_loads(first.c_str(), 0, &e2);
    Fuzz_Check(stored != nullptr);
    AlarmDefinition* again = nullptr;
    Fuzz_Check(AlarmDefinition_Create(stored, &again) == 0);
    Fuzz_Check(FileForm(again) == first);
    jansson_decref(stored);
    AlarmDefinition_Dispose(again);

    for (uint64_t now = 0; now < 5; now++) {
        AlarmDefinition_Evaluate(d, now * 1000);
        Fuzz_Check(d->state <= 1);
        if (now == 2)
            AlarmDefinition_Sign(d);
    }
    json_t* full = AlarmDefinition_ToJSON(d);
    Fuzz_Check(full != nullptr);
    jansson_decref(full);
    Fuzz_Check(AlarmDefinition_UpdateFromJSON(d, input) == (d->dynamic ? -2 : 0));
    AlarmDefinition_Dispose(d);
    jansson_decref(input);
    return 0;
}
