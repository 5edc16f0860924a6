// Schedule files and booking replies are read with json-parser and the
// named-member getters: every getter on every member of any parsed text.
#include "Libs/JSON/JsonParser.h"

#include <cstdint>
#include <json-parser/json.h>
#include <string>

namespace {

void Members(const json_value* doc)
{
    const json_value* objects[] = {doc, nullptr, doc};
    if (doc->type == json_object) {
        for (const json_object_entry& entry : doc->u.object) {
            std::string name(entry.name, entry.name_length);
            const char* n = name.c_str();
            int32_t i32;
            uint32_t u32;
            uint64_t u64;
            double d;
            float f;
            uint8_t b;
            const char* s;
            const json_value* v;
            json_extend_getNodeByName(doc, n, &v);
            json_extend_getIntValueByName(doc, n, &i32);
            json_extend_getUIntValueByName(doc, n, &u32);
            json_extend_getUInt64ValueByName(doc, n, &u64);
            json_extend_getDblValueByName(doc, n, &d);
            json_extend_getFloatValueByName(doc, n, &f);
            json_extend_getBoolValueByName(doc, n, &b);
            json_extend_getStringValueByName(doc, n, &s);
            json_extend_getArrayByName(doc, n, &v);
            json_extend_getIntValueByName_(objects, 3, n, &i32);
            json_extend_getBoolValueByName_(objects, 3, n, &b);
        }
    }
}

void ParseAndRead(const std::string& text)
{
    char error[JSONPARSER_ERROR_MAX];
    json_value* doc = JsonParser_Parse(text.data(), text.size(), error);
    if (doc != nullptr)
        Members(doc);
    JsonParser_Free(doc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    ParseAndRead(text);
    // The parser is not instrumented, so the fuzzer finds few whole objects
    // on its own: offer the input also as the value of a member.
    ParseAndRead("{\"m\": " + text + ", \"m\": 0}");
    return 0;
}
