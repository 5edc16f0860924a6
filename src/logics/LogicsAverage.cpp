/*
 * Mixes two numbers by a percentage: constants read at initialization seed the values, each pass
 * takes over what the connected inputs hold, and the port tables let the connecting code find the
 * fields by kind and name.
 */
#include "logics/LogicsAverage.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsAverage {
    LogicsBlock* block;
    // The three pointers are set while connecting and stay null for an input without a wire.
    const double* input1;
    const double* input2;
    const double* percent;
    double output;
    double value1;
    double value2;
    double weight; // of Input1, a fraction
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Input1", offsetof(LogicsAverage, input1)},
    {LOGICS_KIND_DEC, "Input2", offsetof(LogicsAverage, input2)},
    {LOGICS_KIND_DEC, "Percent", offsetof(LogicsAverage, percent)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Output", offsetof(LogicsAverage, output)}};

int Logics_Average_Initialize(LogicsBlock* block, void** object)
{
    LogicsAverage* self = Logics_NewObject<LogicsAverage>(block);
    if (self == nullptr)
        return -1;
    self->value1 = Logics_ConstantDec(block, "Input1", 1.0);
    self->value2 = Logics_ConstantDec(block, "Input2", 1.0);
    self->weight = Logics_ConstantDec(block, "Percent", 50.0) / 100.0;
    Logics_Install(block, Logics_Average_GetOutputPtr, Logics_Average_GetInputPtr, Logics_Average_Work,
                   Logics_Average_Dispose);
    *object = self;
    return 0;
}

int Logics_Average_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Average_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Average_Work(void* object, double, int)
{
    LogicsAverage* self = (LogicsAverage*)object;
    self->value1 = Logics_Dec(self->input1, self->value1);
    self->value2 = Logics_Dec(self->input2, self->value2);
    // Without a wire the weight keeps the value from the constant.
    if (self->percent != nullptr)
        self->weight = *self->percent / 100.0;
    // With 10 and 20 at 25 percent this gives 0.25 x 10 + 0.75 x 20 = 17.5. At 150 percent it
    // gives 1.5 x 10 - 0.5 x 20 = 5, outside the range of the two inputs.
    self->output = self->weight * self->value1 + (1.0 - self->weight) * self->value2;
}

void Logics_Average_Dispose(void* object) { WAllocator_Free(object); }
