#include "logics/LogicsInternalDigtalOutput.h"

#include "logics/LogicsBlockKit.h"
#include "hardware/Hardware.h"
#include "logics/LogicsPeripheral.h"

#include <cstddef>

struct LogicsInternalDigtalOutput {
    LogicsBlock* block;
    const uint8_t* input;
    uint8_t feedback;
    uint8_t overriden;
    uint8_t error;
    wString description;
    uint32_t channel;
    LogicsPeripheralRef peripheral;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsInternalDigtalOutput, input)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Feedback", offsetof(LogicsInternalDigtalOutput, feedback)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(LogicsInternalDigtalOutput, overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsInternalDigtalOutput, error)},
};

int Logics_InternalDigtalOutput_Initialize(LogicsBlock* block, void** object)
{
    LogicsInternalDigtalOutput* self = Logics_NewObject<LogicsInternalDigtalOutput>(block);
    if (self == nullptr)
        return -1;
    if (LogicsPeripheral_Description(block, &self->description) != 0) {
        WAllocator_Free(self);
        return -1;
    }
    self->channel = LogicsPeripheral_Channel(block, 1);
    block->divider = 0;
    Logics_Install(block, Logics_InternalDigtalOutput_GetOutputPtr, Logics_InternalDigtalOutput_GetInputPtr, Logics_InternalDigtalOutput_Work,
                   Logics_InternalDigtalOutput_Dispose);
    *object = self;
    return 0;
}

int Logics_InternalDigtalOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_InternalDigtalOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_InternalDigtalOutput_Work(void* object, double, int)
{
    LogicsInternalDigtalOutput* self = (LogicsInternalDigtalOutput*)object;
    if (g_Hardware == nullptr) {
        self->error = 1;
        return;
    }
    if (self->channel != 1) {
        self->feedback = 0;
        self->error = 1;
        return;
    }
    const LogicsPeripheralLookup lookup = {"INT/A5V_OUT_ENABLE", 0, 0, 0};
    Peripheral* p = nullptr;
    int r = LogicsPeripheral_Get(&self->peripheral, &lookup, self, &p);
    if (r == LogicsPeripheral_Refused)
        return; // another module switches it: try again next cycle
    ComValue value{}, feedback{};
    ComValue_SetBool(&value, Logics_RawBool(self->input));
    if (r != LogicsPeripheral_Held || !LogicsPeripheral_Drive(p, &value, ComValue_Type_BOOL, &feedback)) {
        self->feedback = 0;
        self->error = 1;
        return;
    }
    self->feedback = feedback.data.boolean != 0 ? 1 : 0;
    self->error = 0;
}

void Logics_InternalDigtalOutput_Dispose(void* object)
{
    LogicsInternalDigtalOutput* self = (LogicsInternalDigtalOutput*)object;
    LogicsPeripheral_Release(&self->peripheral, self);
    wString_Dispose(&self->description);
    WAllocator_Free(self);
}
