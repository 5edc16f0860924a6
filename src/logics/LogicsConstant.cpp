/*
 * Converts one constant text into three outputs while the block is created; afterwards only port
 * lookups and Dispose touch the object.
 */
#include "logics/LogicsConstant.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

struct LogicsConstant {
    LogicsBlock* block;
    uint8_t boolean;
    double decimal;
    wString string;
};

static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Boolean", offsetof(LogicsConstant, boolean)},
    {LOGICS_KIND_DEC, "Decimal", offsetof(LogicsConstant, decimal)},
    {LOGICS_KIND_STRING, "String", offsetof(LogicsConstant, string)},
};

int Logics_Constant_Initialize(LogicsBlock* block, void** object)
{
    LogicsConstant* self = Logics_NewObject<LogicsConstant>(block);
    if (self == nullptr)
        return -1;
    // An absent or non-text "Value" leaves this empty text, which gives false, 0 and an empty
    // string.
    const char* value = "";
    LogicsBlock_GetConstant_STRING(block, "Value", &value);
    if (wString_Initialize(&self->string, 8) != 0 || wString_Set(&self->string, value) != 0) {
        // *object is not set yet, so the caller could not free this one.
        Logics_Constant_Dispose(self);
        return -1;
    }
    // Only these three spellings count, independently of the number below: "1" gives Boolean 0 and
    // Decimal 1, while "true" gives Boolean 1 and Decimal 0.
    self->boolean = strcmp(value, "true") == 0 || strcmp(value, "True") == 0 || strcmp(value, "TRUE") == 0 ? 1 : 0;
    // The number at the start of the text ("12.5 kW" gives 12.5), 0 without one.
    double decimal = 0.0;
    if (sscanf(value, "%lf", &decimal) == 1)
        self->decimal = decimal;
    // Its outputs are fixed here: no Work runs.
    Logics_Install(block, Logics_Constant_GetOutputPtr, Logics_Constant_GetInputPtr, nullptr, Logics_Constant_Dispose);
    *object = self;
    return 0;
}

int Logics_Constant_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

// With no inputs, every lookup is answered as an unknown port.
int Logics_Constant_GetInputPtr(void*, const char*, const char*, void**) { return 0; }

void Logics_Constant_Work(void*, double, int) {}

void Logics_Constant_Dispose(void* object)
{
    LogicsConstant* self = (LogicsConstant*)object;
    wString_Dispose(&self->string);
    WAllocator_Free(self);
}
