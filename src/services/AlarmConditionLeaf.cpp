#include "services/AlarmConditionLeaf.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "foundation/WAllocator.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

#include <cmath>
#include <cstring>

const char* const AlarmConditionOperator_Str[6] = {">", "<", "==", "!=", ">=", "<="};

namespace {

// A text reference longer than a value holds is cut at 128 bytes, which can
// split a UTF-8 character; the split bytes are dropped so that the reference
// stays text that the file form can hold.
void DropCutCharacter(ComValue* value)
{
    size_t n = strnlen(value->data.string, COMVALUE_STRING_MAX);
    size_t start = n; // after the continuation bytes at the end
    while (start > 0 && n - start < 3 && ((uint8_t)value->data.string[start - 1] & 0xC0) == 0x80)
        start--;
    if (start == 0)
        return;
    uint8_t lead = (uint8_t)value->data.string[start - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead < 0xC0 || n - (start - 1) >= need)
        return;
    char text[COMVALUE_STRING_MAX + 1];
    memcpy(text, value->data.string, start - 1);
    text[start - 1] = '\0';
    ComValue_SetString(value, text, 1);
}

} // namespace

int AlarmConditionOperator_Parse(const char* text)
{
    for (int i = 0; text != nullptr && i < 6; i++)
        if (strcmp(text, AlarmConditionOperator_Str[i]) == 0)
            return i;
    return AlarmConditionOperator_Equal;
}

int AlarmConditionLeaf_Create(const json_t* object, AlarmConditionLeaf** out)
{
    if (object == nullptr || out == nullptr)
        return -1;
    *out = nullptr;
    JSONStatus ps;
    JSONStatus os;
    JSONStatus vs;
    const char* point = JSON_getString(object, "point", nullptr, &ps);
    const char* op = JSON_getString(object, "operator", nullptr, &os);
    const char* value = JSON_getString(object, "value", nullptr, &vs);
    if (ps != JSONStatus_Found || os != JSONStatus_Found || vs != JSONStatus_Found)
        return -2;
    ComValue reference;
    ComValue_Clear(&reference);
    if (ComValue_Parse(value, &reference) <= 0)
        return -3;
    if (reference.type == ComValue_Type_STRING)
        DropCutCharacter(&reference);
    // What cannot be written as JSON text would make the stored file unreadable.
    json_t* written = jansson_string(ComValue_ToString(&reference));
    if (written == nullptr)
        return -3;
    jansson_decref(written);
    auto* leaf = static_cast<AlarmConditionLeaf*>(WAllocator_Calloc(sizeof(AlarmConditionLeaf)));
    size_t n = strlen(point);
    char* address = static_cast<char*>(WAllocator_Alloc(n + 1));
    if (leaf == nullptr || address == nullptr) {
        WAllocator_Free(leaf);
        WAllocator_Free(address);
        return -4;
    }
    memcpy(address, point, n + 1);
    leaf->point = address;
    leaf->op = AlarmConditionOperator_Parse(op);
    leaf->reference = reference;
    *out = leaf;
    return 0;
}

int AlarmConditionLeaf_Evaluate(AlarmConditionLeaf* leaf)
{
    if (leaf == nullptr)
        return 0;
    VirtualPoint* point = nullptr;
    if (VirtualManager_GetPoint(leaf->point, &point) != 0 || point == nullptr)
        return 0;
    // A look, not the owner's read: VirtualPoint_GetValue hands the owner the
    // value received from outside and makes it current, which on an output
    // point would throw away what its owner published and push the stale
    // value on. An output point shows current; an input point the value it
    // was given, which its owner takes over on its next read.
    ComValue value;
    ComValue_Clear(&value);
    value = point->direction == VirtualPointDirection_Output ? point->current : point->received;
    const ComValue& r = leaf->reference;
    if (value.type == ComValue_Type_STRING && r.type == ComValue_Type_STRING) {
        bool equal = strcmp(value.data.string, r.data.string) == 0;
        if (leaf->op == AlarmConditionOperator_Equal)
            return equal ? 1 : 0;
        if (leaf->op == AlarmConditionOperator_NotEqual)
            return equal ? 0 : 1;
        return 0;
    }
    if (value.type == ComValue_Type_BOOL && r.type == ComValue_Type_BOOL) {
        bool equal = (value.data.boolean != 0) == (r.data.boolean != 0);
        if (leaf->op == AlarmConditionOperator_Equal)
            return equal ? 1 : 0;
        if (leaf->op == AlarmConditionOperator_NotEqual)
            return equal ? 0 : 1;
        return 0;
    }
    double a = ComValue_ToDouble(&value);
    double b = ComValue_ToDouble(&r);
    switch (leaf->op) {
    case AlarmConditionOperator_Greater: return a > b ? 1 : 0;
    case AlarmConditionOperator_Less: return a < b ? 1 : 0;
    case AlarmConditionOperator_Equal: return std::fabs(a - b) < 0.0001 ? 1 : 0;
    case AlarmConditionOperator_NotEqual: return std::fabs(a - b) >= 0.0001 ? 1 : 0;
    case AlarmConditionOperator_GreaterEqual: return a >= b ? 1 : 0;
    case AlarmConditionOperator_LessEqual: return a <= b ? 1 : 0;
    default: return 0;
    }
}

json_t* AlarmConditionLeaf_ToJSON(const AlarmConditionLeaf* leaf)
{
    if (leaf == nullptr)
        return nullptr;
    json_t* object = jansson_object();
    if (object == nullptr)
        return nullptr;
    int op = leaf->op >= 0 && leaf->op < 6 ? leaf->op : AlarmConditionOperator_Equal;
    if (jansson_object_set_new(object, "point", jansson_string(leaf->point)) != 0 ||
        jansson_object_set_new(object, "operator", jansson_string(AlarmConditionOperator_Str[op])) != 0 ||
        jansson_object_set_new(object, "value", jansson_string(ComValue_ToString(&leaf->reference))) != 0) {
        jansson_decref(object);
        return nullptr;
    }
    return object;
}

void AlarmConditionLeaf_Dispose(AlarmConditionLeaf* leaf)
{
    if (leaf == nullptr)
        return;
    WAllocator_Free(leaf->point);
    WAllocator_Free(leaf);
}
