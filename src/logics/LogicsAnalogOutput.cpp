#include "logics/LogicsAnalogOutput.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsPeripheral.h"

#include <cstddef>

struct LogicsAnalogOutput {
    LogicsBlock* block;
    const double* input;
    double feedback;
    uint8_t overriden;
    uint8_t error;
    wString description;
    uint32_t channel;
    LogicsPeripheralRef peripheral;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsAnalogOutput, input)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Feedback", offsetof(LogicsAnalogOutput, feedback)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(LogicsAnalogOutput, overriden)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsAnalogOutput, error)},
};

int Logics_AnalogOutput_Initialize(LogicsBlock* block, void** object)
{
    LogicsAnalogOutput* self = Logics_NewObject<LogicsAnalogOutput>(block);
    if (self == nullptr)
        return -1;
    if (LogicsPeripheral_Description(block, &self->description) != 0) {
        WAllocator_Free(self);
        return -1;
    }
    self->channel = LogicsPeripheral_Channel(block, 0);
    Logics_Install(block, Logics_AnalogOutput_GetOutputPtr, Logics_AnalogOutput_GetInputPtr, Logics_AnalogOutput_Work,
                   Logics_AnalogOutput_Dispose);
    *object = self;
    return 0;
}

int Logics_AnalogOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_AnalogOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_AnalogOutput_Work(void* object, double, int)
{
    LogicsAnalogOutput* self = (LogicsAnalogOutput*)object;
    const LogicsPeripheralLookup lookup = {nullptr, PeripheralType_AnalogOutput, (uint8_t)(self->channel & 0xFF),
                                           PeripheralDirection_Output};
    Peripheral* p = nullptr;
    int r = LogicsPeripheral_Get(&self->peripheral, &lookup, self, &p);
    if (r == LogicsPeripheral_NoLink) {
        self->error = 1;
        return;
    }
    ComValue value{}, feedback{};
    ComValue_SetFloat(&value, (float)Logics_Dec(self->input, 0.0), 1);
    if (r != LogicsPeripheral_Held || !LogicsPeripheral_Drive(p, &value, ComValue_Type_FLOAT, &feedback)) {
        self->feedback = 0.0;
        self->error = 1;
        return;
    }
    self->feedback = (double)feedback.data.f32;
    self->error = 0;
}

void Logics_AnalogOutput_Dispose(void* object)
{
    LogicsAnalogOutput* self = (LogicsAnalogOutput*)object;
    LogicsPeripheral_Release(&self->peripheral, self);
    wString_Dispose(&self->description);
    WAllocator_Free(self);
}
