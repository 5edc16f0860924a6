/*
 * Turns one JSON wire element into a LogicsConnection and supplies the strict unsigned reader that
 * block headers use as well.
 */
#include "logics/LogicsConnection.h"

#include "Libs/JSON/jansson_api.h"

int LogicsConnection_ReadUInt32(json_t* object, const char* key, uint32_t* out)
{
    // The path getters saturate: -1 would read as 0 and wire block 0.
    json_t* value = jansson_object_get(object, key);
    // A real such as 3.0 is refused too; *out is written only on success.
    if (!jansson_is_integer(value))
        return -1;
    json_int_t v = jansson_integer_value(value);
    if (v < 0 || v > (json_int_t)UINT32_MAX)
        return -1;
    *out = (uint32_t)v;
    return 0;
}

int LogicsConnection_Read(json_t* element, LogicsConnection* out)
{
    if (!jansson_is_object(element) || out == nullptr)
        return -1;
    // jansson_string_value gives NULL for an absent or non-text member, so one test covers both.
    // After -1, out may be partly filled.
    out->type = jansson_string_value(jansson_object_get(element, "type"));
    out->name = jansson_string_value(jansson_object_get(element, "name"));
    out->output = jansson_string_value(jansson_object_get(element, "output"));
    if (out->type == nullptr || out->name == nullptr || out->output == nullptr)
        return -1;
    return LogicsConnection_ReadUInt32(element, "block", &out->block);
}
