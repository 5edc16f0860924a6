#include "logics/LogicsDigitalOutput.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsPeripheral.h"

#include <cstddef>

struct LogicsDigitalOutput {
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
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsDigitalOutput, input)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Feedback", offsetof(LogicsDigitalOutput, feedback)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(LogicsDigitalOutput, overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsDigitalOutput, error)},
};

int Logics_DigitalOutput_Initialize(LogicsBlock* block, void** object)
{
    LogicsDigitalOutput* self = Logics_NewObject<LogicsDigitalOutput>(block);
    if (self == nullptr)
        return -1;
    if (LogicsPeripheral_Description(block, &self->description) != 0) {
        WAllocator_Free(self);
        return -1;
    }
    self->channel = LogicsPeripheral_Channel(block, 0);
    Logics_Install(block, Logics_DigitalOutput_GetOutputPtr, Logics_DigitalOutput_GetInputPtr, Logics_DigitalOutput_Work,
                   Logics_DigitalOutput_Dispose);
    *object = self;
    return 0;
}

int Logics_DigitalOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_DigitalOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_DigitalOutput_Work(void* object, double, int)
{
    LogicsDigitalOutput* self = (LogicsDigitalOutput*)object;
    const LogicsPeripheralLookup lookup = {nullptr, PeripheralType_DigitalOutput, (uint8_t)(self->channel & 0xFF),
                                           PeripheralDirection_Output};
    Peripheral* p = nullptr;
    int r = LogicsPeripheral_Get(&self->peripheral, &lookup, self, &p);
    if (r == LogicsPeripheral_NoLink) {
        self->error = 1;
        return;
    }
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

void Logics_DigitalOutput_Dispose(void* object)
{
    LogicsDigitalOutput* self = (LogicsDigitalOutput*)object;
    LogicsPeripheral_Release(&self->peripheral, self);
    wString_Dispose(&self->description);
    WAllocator_Free(self);
}
