// Schedule files and booking replies are read with json-parser and the
// named-member getters: every getter on every member of any parsed text.
#include "Libs/JSON/JsonParser.h"

#include <cstdint>
#include <json-parser/json.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char error[JSONPARSER_ERROR_MAX];
    json_value* doc = JsonParser_Parse((const char*)data, size, error);
    if (doc == nullptr)
        return 0;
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
        }
    }
    JsonParser_Free(doc);
    return 0;
}
