#pragma once
// JSON values as compact text, and texts as values, for test expectations.
#include "Libs/JSON/jansson_api.h"
#include "foundation/WAllocator.h"

#include <string>

namespace jsontext {

// Compact text of any value; "<none>" for NULL.
inline std::string Compact(const json_t* value)
{
    if (value == nullptr)
        return "<none>";
    char* text = jansson_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string result = text != nullptr ? text : "<dump failed>";
    WAllocator_Free(text);
    return result;
}

// A new value (the caller releases it), or NULL when the text is no JSON.
inline json_t* Parse(const char* text)
{
    json_error_t error;
    return jansson_loads(text, 0, &error);
}

} // namespace jsontext
