// Outside JSON (cloud commands, webhook bodies, device files) parsed and then
// read the way modules read it: path getters, dotted paths, named members and
// a merge into a held document. Input: a path line, then the JSON text.
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "foundation/WAllocator.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Runs during static initialization, so jansson is set up before the first input arrives.
static const int g_jansson = jansson_InitializeGlobal();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)g_jansson;
    std::string input((const char*)data, size);
    size_t nl = input.find('\n');
    // Only the first newline splits: "a.b\n[1]" gives path "a.b" and text "[1]". Without a newline
    // the path is empty and the whole input is JSON.
    std::string path = nl == std::string::npos ? std::string() : input.substr(0, nl);
    std::string text = nl == std::string::npos ? input : input.substr(nl + 1);

    json_error_t error;
    // The length goes along, so a NUL inside the text does not cut it short, while the path,
    // passed as a C string below, ends at its first NUL.
    json_t* doc = jansson_loadb(text.data(), text.size(), 0, &error);
    if (doc == NULL)
        return 0;
    JSONStatus status;
    (void)JSON_getString(doc, path.c_str(), "", &status);
    (void)JSON_getInt(doc, path.c_str(), 0, &status);
    (void)JSON_getUInt8(doc, path.c_str(), 0, &status);
    (void)JSON_getUInt64(doc, path.c_str(), 0, &status);
    (void)JSON_getDouble(doc, path.c_str(), 0, &status);
    (void)jansson_loadUInt(doc, path.c_str(), 0);
    (void)jansson_loadFloat(doc, path.c_str(), 0);
    // Read before the merges below change doc, and not freed on its own.
    json_t* node = jansson_getPath(doc, path.c_str());
    // Left unset and never read here: only the getters' own behaviour is under test.
    int32_t i;
    uint32_t u;
    uint64_t u64;
    double d;
    float f;
    uint8_t b;
    const char* s;
    (void)jansson_extend_getIntValueByName(node, NULL, &i);
    (void)jansson_extend_getUIntValueByName(node, NULL, &u);
    (void)jansson_extend_getUInt64ValueByName(node, NULL, &u64);
    (void)jansson_extend_getDblValueByName(node, NULL, &d);
    (void)jansson_extend_getFloatValueByName(node, NULL, &f);
    (void)jansson_extend_getBoolValueByName(node, NULL, &b);
    (void)jansson_extend_getStringValueByName(node, NULL, &s);
    (void)jansson_readString(doc, path.c_str());

    // Merged both ways, so the second merge takes in a doc that the first has already changed.
    // Input members such as "firmware" or "n" collide with the held ones.
    json_t* held = jansson_parse(R"({"timezone": {"TZ": "UTC0"}, "firmware": {"channel": "stable"}, "n": 1})");
    (void)jansson_update(doc, held);
    (void)jansson_update(held, doc);
    // Dumping walks the whole merged tree; the text is the caller's to free, through WAllocator.
    char* dumped = jansson_dumps(held, JSON_INDENT(1));
    WAllocator_Free(dumped);
    jansson_free(held);
    jansson_free(doc);
    return 0;
}
