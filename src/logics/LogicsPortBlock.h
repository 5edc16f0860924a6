#pragma once
#include "Libs/JSON/jansson_api.h"
#include "com/ComValue.h"
#include "foundation/uuid.h"
#include "foundation/wString.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlockKit.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualPoint.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The six port blocks share two objects, an input port and an output port,
// over three value kinds (BOOL, DEC, STRING). Where the value comes from or
// goes to is the block's "Scope": 0 and 2 a port of the enclosing inline
// page, 1 (inputs only) the "Value" of the output port block named by
// "link" in the same application, 3 to 5 a point of the application's
// "LOGIC" device. Nested programs have no device, so page ports never
// publish.

enum : uint32_t {
    LOGICS_SCOPE_PAGE = 0,
    LOGICS_SCOPE_LINKED = 1,
    LOGICS_SCOPE_PUBLISHED = 3, // 3, 4 and 5 behave alike
    LOGICS_SCOPE_COUNT = 6,     // 6 and above read as 0
};

enum : uint32_t {
    LOGICS_TYPE_INLINEPAGE = 0,
    LOGICS_TYPE_BOOLEANINPUT = 2,
    LOGICS_TYPE_BOOLEANOUTPUT = 3,
    LOGICS_TYPE_DECIMALINPUT = 4,
    LOGICS_TYPE_DECIMALOUTPUT = 5,
    LOGICS_TYPE_STRINGINPUT = 6,
    LOGICS_TYPE_STRINGOUTPUT = 7,
};

// "Scope" through the saturating unsigned reader: -1 reads 0, a text or a
// missing one 0, 6 and above 0.
inline uint32_t LogicsPort_ReadScope(LogicsBlock* block)
{
    uint32_t scope = 0;
    LogicsBlock_GetConstant_ENUM(block, "Scope", &scope);
    return scope < LOGICS_SCOPE_COUNT ? scope : 0;
}

inline const char* LogicsPort_ConstantText(LogicsBlock* block, const char* name, const char* fallback)
{
    const char* text = fallback;
    LogicsBlock_GetConstant_STRING(block, name, &text);
    return text;
}

// ---- value kinds -----------------------------------------------------------

struct LogicsPortBool {
    using Value = uint8_t;
    static constexpr const char* kind = LOGICS_KIND_BOOL;
    static constexpr uint8_t comType = ComValue_Type_BOOL;
    static constexpr uint32_t outputType = LOGICS_TYPE_BOOLEANOUTPUT;
    static constexpr const char* inputName = "Logics_BooleanInput";
    static int Init(Value* v) { *v = 0; return 0; }
    static void Dispose(Value*) {}
    static int Equal(const Value* a, const Value* b) { return *a == *b; }
    static void Copy(Value* dst, const Value* src) { *dst = *src; }
    static void Take(Value* v, const ComValue* c) { *v = ComValue_ToBool(c); }
    static int Differs(const Value* v, const ComValue* c) { return c->type == comType && c->data.boolean != *v; }
    static void ToComValue(const Value* v, ComValue* c) { ComValue_SetBool(c, *v == 1); }
    static int PointDiffers(const ComValue*, const Value*) { return 1; }
};

struct LogicsPortDec {
    using Value = double;
    static constexpr const char* kind = LOGICS_KIND_DEC;
    static constexpr uint8_t comType = ComValue_Type_DOUBLE;
    static constexpr uint32_t outputType = LOGICS_TYPE_DECIMALOUTPUT;
    static constexpr const char* inputName = "Logics_DecimalInput";
    static int Init(Value* v) { *v = 0.0; return 0; }
    static void Dispose(Value*) {}
    // NaN counts as equal to NaN, so a NaN input is not taken on every cycle.
    static int Equal(const Value* a, const Value* b) { return *a == *b || (std::isnan(*a) && std::isnan(*b)); }
    static void Copy(Value* dst, const Value* src) { *dst = *src; }
    static void Take(Value* v, const ComValue* c) { *v = ComValue_ToDouble(c); }
    static int Differs(const Value* v, const ComValue* c) { return c->type == comType && !Equal(v, &c->data.f64); }
    static void ToComValue(const Value* v, ComValue* c)
    {
        ComValue_Clear(c);
        ComValue_SetDouble(c, *v, 1);
        ComValue_GetSize(c);
    }
    static int PointDiffers(const ComValue*, const Value*) { return 1; }
};

struct LogicsPortString {
    using Value = wString;
    static constexpr const char* kind = LOGICS_KIND_STRING;
    static constexpr uint8_t comType = ComValue_Type_STRING;
    static constexpr uint32_t outputType = LOGICS_TYPE_STRINGOUTPUT;
    static constexpr const char* inputName = "Logics_StringInput";
    static int Init(Value* v) { return wString_Initialize(v, 8); }
    static void Dispose(Value* v) { wString_Dispose(v); }
    static const char* Text(const Value* v) { return v->text != nullptr ? v->text : ""; }
    static int Equal(const Value* a, const Value* b) { return strcmp(Text(a), Text(b)) == 0; }
    // Copied into the block's own string, which grows only for a longer text.
    static void Copy(Value* dst, const Value* src)
    {
        if (!Equal(dst, src))
            wString_Set(dst, Text(src));
    }
    static const char* ComText(const ComValue* c)
    {
        return c->type == ComValue_Type_STRING ? c->data.string : ComValue_ToString_ex(c);
    }
    static void Take(Value* v, const ComValue* c)
    {
        const char* text = ComText(c);
        if (strcmp(Text(v), text) != 0)
            wString_Set(v, text);
    }
    static int Differs(const Value* v, const ComValue* c)
    {
        return c->type == comType && strcmp(c->data.string, Text(v)) != 0;
    }
    static void ToComValue(const Value* v, ComValue* c)
    {
        ComValue_Clear(c);
        ComValue_SetString(c, Text(v), 1);
    }
    // A point holds at most 128 characters: equal when it holds the text cut so.
    static int PointDiffers(const ComValue* current, const Value* v)
    {
        return current->type != ComValue_Type_STRING || strncmp(current->data.string, Text(v), COMVALUE_STRING_MAX) != 0;
    }
};

// ---- what both port objects share -----------------------------------------

// A port object (LogicsInputPort<K> or LogicsOutputPort<K>) with its value
// made, the block's operations installed, *object set and "Scope" read;
// nullptr when memory is exhausted (nothing kept).
template <typename Port, typename K>
Port* LogicsPort_NewObject(LogicsBlock* block, void** object, LogicsBlock_PortFn getOutput, LogicsBlock_PortFn getInput,
                           LogicsBlock_WorkFn work, LogicsBlock_DisposeFn dispose)
{
    auto* self = Logics_NewObject<Port>(block);
    if (self == nullptr)
        return nullptr;
    if (K::Init(&self->value) != 0) {
        WAllocator_Free(self);
        return nullptr;
    }
    Logics_Install(block, getOutput, getInput, work, dispose);
    *object = self;
    self->scope = LogicsPort_ReadScope(block);
    return self;
}

// The published point destroyed, the value disposed, the object freed.
template <typename Port, typename K>
void LogicsPort_DisposeObject(void* object)
{
    auto* self = static_cast<Port*>(object);
    if (self == nullptr)
        return;
    if (self->point != nullptr && self->block != nullptr && self->block->application != nullptr)
        VirtualDevice_DestroyPoint(self->block->application->device, &self->point);
    K::Dispose(&self->value);
    WAllocator_Free(self);
}

// ---- input port blocks (2, 4, 6) -------------------------------------------

template <typename K>
struct LogicsInputPort {
    LogicsBlock* block;
    const typename K::Value* slot; // page port (or the linked output), NULL while unconnected
    typename K::Value value;       // "Value"
    uint8_t error;                 // "Error": once set the block stops working
    uint32_t scope;
    LogicsBlock* linked;           // the output port block of "link", cached
    uuid link;                     // zero without "link"
    VirtualPoint* point;           // published, or NULL
};

template <typename K>
void* LogicsInputPort_PageSlot(void* object)
{
    return &static_cast<LogicsInputPort<K>*>(object)->slot;
}

// The point definition of a published input port; NULL when memory is short.
json_t* LogicsInputPort_BoolDefinition(LogicsBlock* block, const char* name, const char* description);
json_t* LogicsInputPort_DecDefinition(LogicsBlock* block, const char* name, const char* description);
json_t* LogicsInputPort_StringDefinition(LogicsBlock* block, const char* name, const char* description);
json_t* LogicsOutputPort_Definition(const char* name, const char* description, int type, const char* unit);

template <typename K>
json_t* LogicsInputPort_Definition(LogicsBlock* block, const char* name, const char* description)
{
    if constexpr (K::comType == ComValue_Type_BOOL)
        return LogicsInputPort_BoolDefinition(block, name, description);
    else if constexpr (K::comType == ComValue_Type_DOUBLE)
        return LogicsInputPort_DecDefinition(block, name, description);
    else
        return LogicsInputPort_StringDefinition(block, name, description);
}

template <typename K>
void LogicsInputPort_Dispose(void* object)
{
    LogicsPort_DisposeObject<LogicsInputPort<K>, K>(object);
}

template <typename K>
int LogicsInputPort_Initialize(LogicsBlock* block, void** object, LogicsBlock_PortFn getOutput, LogicsBlock_PortFn getInput,
                               LogicsBlock_WorkFn work, LogicsBlock_DisposeFn dispose)
{
    auto* self = LogicsPort_NewObject<LogicsInputPort<K>, K>(block, object, getOutput, getInput, work, dispose);
    if (self == nullptr)
        return -1;
    uuid_Clear(&self->link);
    const char* link = jansson_string_value(jansson_object_get(block->json, "link"));
    if (link != nullptr && uuid_Parse(&self->link, link) != 0)
        uuid_Clear(&self->link);
    if (self->scope < LOGICS_SCOPE_PUBLISHED)
        return 0;
    VirtualDevice* device = block->application != nullptr ? block->application->device : nullptr;
    if (device == nullptr) {
        if constexpr (K::comType == ComValue_Type_BOOL)
            wrintf("VirtualDevice not initialized!");
        return 0;
    }
    const char* name = LogicsPort_ConstantText(block, "Name", "NoName");
    const char* description = LogicsPort_ConstantText(block, "Description", "");
    json_t* definition = LogicsInputPort_Definition<K>(block, name, description);
    if (definition != nullptr && VirtualDevice_CreatePoint(device, definition, &self->point) != 0)
        self->point = nullptr;
    return 0;
}

// The linked output port block's "Value", resolved once; a failure is
// final (Error set, the block inert, consumers read its own "Value").
template <typename K>
void* LogicsInputPort_ResolveLink(LogicsInputPort<K>* self)
{
    if (self->error)
        return &self->value;
    if (self->linked != nullptr && self->slot != nullptr)
        return const_cast<typename K::Value*>(self->slot); // resolved already
    LogicsApp* app = self->block != nullptr ? self->block->application : nullptr;
    if (self->linked == nullptr)
        self->linked = LogicsApp_GetBlockByUUID(app, self->link.text);
    if (self->linked == nullptr) {
        wrintf("%s: Failed to find linked block!", K::inputName);
        self->error = 1;
        return &self->value;
    }
    if (self->linked->type != K::outputType) {
        wrintf("%s: Linked block is not a %s!", K::inputName, K::kind);
        self->error = 1;
        return &self->value;
    }
    void* address = nullptr;
    if (LogicsBlock_GetOutput(self->linked, K::kind, "Value", &address) != 1 || address == nullptr) {
        wrintf("%s: Failed to get output from linked block!", K::inputName);
        self->error = 1;
        return &self->value;
    }
    self->slot = static_cast<const typename K::Value*>(address);
    wrintf("%s: Connected to linked block!", K::inputName);
    return address;
}

template <typename K>
inline constexpr LogicsPort kLogicsInputPortOutputs[] = {
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsInputPort<K>, error)},
    {K::kind, "Value", offsetof(LogicsInputPort<K>, value)},
};

template <typename K>
int LogicsInputPort_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    auto* self = static_cast<LogicsInputPort<K>*>(object);
    if (self == nullptr || kind == nullptr || name == nullptr)
        return 0;
    if (self->scope != LOGICS_SCOPE_LINKED || strcmp(kind, K::kind) != 0 || strcmp(name, "Value") != 0)
        return Logics_FindPort(kLogicsInputPortOutputs<K>, object, kind, name, out);
    void* address = LogicsInputPort_ResolveLink(self);
    if (out != nullptr)
        *out = address;
    return 1;
}

// Wired only through an inline page or a link, never by a wire of its own.
inline int LogicsInputPort_GetInputPtr(void*, const char*, const char*, void**) { return 0; }

template <typename K>
void LogicsInputPort_Work(void* object)
{
    auto* self = static_cast<LogicsInputPort<K>*>(object);
    if (self->error)
        return;
    if (self->slot != nullptr)
        K::Copy(&self->value, self->slot);
    if (self->point == nullptr)
        return;
    ComValue current;
    int changed = VirtualPoint_GetValue(self->point, &current) == 0;
    if (changed || (self->point->connected && K::Differs(&self->value, &current)))
        K::Take(&self->value, &current);
}

// ---- output port blocks (3, 5, 7) ------------------------------------------

template <typename K>
struct LogicsOutputPort {
    LogicsBlock* block;
    const typename K::Value* input; // "Value" input, NULL while unconnected
    uint8_t online;                 // "Online": always false
    typename K::Value value;        // "Value"
    uint8_t error;                  // "Error": always false
    uint32_t scope;                 // 1 behaves as 0
    VirtualPoint* point;            // published, or NULL
};

template <typename K>
void* LogicsOutputPort_Value(void* object)
{
    return &static_cast<LogicsOutputPort<K>*>(object)->value;
}

template <typename K>
inline constexpr LogicsPort kLogicsOutputPortInputs[] = {{K::kind, "Value", offsetof(LogicsOutputPort<K>, input)}};
template <typename K>
inline constexpr LogicsPort kLogicsOutputPortOutputs[] = {
    {LOGICS_KIND_BOOL, "Online", offsetof(LogicsOutputPort<K>, online)},
    {K::kind, "Value", offsetof(LogicsOutputPort<K>, value)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsOutputPort<K>, error)},
};

template <typename K>
int LogicsOutputPort_Initialize(LogicsBlock* block, void** object, LogicsBlock_PortFn getOutput,
                                LogicsBlock_PortFn getInput, LogicsBlock_WorkFn work, LogicsBlock_DisposeFn dispose,
                                int pointType, int hasUnit)
{
    auto* self = LogicsPort_NewObject<LogicsOutputPort<K>, K>(block, object, getOutput, getInput, work, dispose);
    if (self == nullptr)
        return -1;
    VirtualDevice* device = block->application != nullptr ? block->application->device : nullptr;
    if (self->scope < LOGICS_SCOPE_PUBLISHED || device == nullptr)
        return 0;
    const char* name = LogicsPort_ConstantText(block, "Name", "NoName");
    const char* description = LogicsPort_ConstantText(block, "Description", "");
    const char* unit = hasUnit ? LogicsPort_ConstantText(block, "Unit", "") : nullptr;
    json_t* definition = LogicsOutputPort_Definition(name, description, pointType, unit);
    if (definition != nullptr && VirtualDevice_CreatePoint(device, definition, &self->point) != 0)
        self->point = nullptr;
    return 0;
}

template <typename K>
int LogicsOutputPort_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsOutputPortOutputs<K>, object, kind, name, out);
}

template <typename K>
int LogicsOutputPort_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsOutputPortInputs<K>, object, kind, name, out);
}

template <typename K>
void LogicsOutputPort_Work(void* object)
{
    auto* self = static_cast<LogicsOutputPort<K>*>(object);
    if (self->input == nullptr)
        return;
    K::Copy(&self->value, self->input);
    if (self->point == nullptr || !K::PointDiffers(&self->point->current, &self->value))
        return;
    ComValue value;
    K::ToComValue(&self->value, &value);
    VirtualPoint_SetValue(self->point, &value);
}

template <typename K>
void LogicsOutputPort_Dispose(void* object)
{
    LogicsPort_DisposeObject<LogicsOutputPort<K>, K>(object);
}
