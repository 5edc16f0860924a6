/*
 * Passes one of two decimal values on, chosen by a boolean input. Initialize loads a constant for
 * each value, and Work replaces it with what a connected input delivers before choosing.
 */
#include "logics/LogicsDecimalSelector.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

// The pointers are input slots, null while unconnected; GetInputPtr finds them through their
// offsets in kInputs.
struct LogicsDecimalSelector {
    LogicsBlock* block;
    const uint8_t* select;
    const double* input1;
    const double* input2;
    double output;
    double value1; // the constant, then the last value of a connected input
    double value2;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Select", offsetof(LogicsDecimalSelector, select)},
    {LOGICS_KIND_DEC, "Input1", offsetof(LogicsDecimalSelector, input1)},
    {LOGICS_KIND_DEC, "Input2", offsetof(LogicsDecimalSelector, input2)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Output", offsetof(LogicsDecimalSelector, output)}};

int Logics_DecimalSelector_Initialize(LogicsBlock* block, void** object)
{
    LogicsDecimalSelector* self = Logics_NewObject<LogicsDecimalSelector>(block);
    if (self == nullptr)
        return -1;
    self->value1 = Logics_ConstantDec(block, "Input1", 0.0);
    self->value2 = Logics_ConstantDec(block, "Input2", 0.0);
    Logics_Install(block, Logics_DecimalSelector_GetOutputPtr, Logics_DecimalSelector_GetInputPtr,
                   Logics_DecimalSelector_Work, Logics_DecimalSelector_Dispose);
    *object = self;
    return 0;
}

int Logics_DecimalSelector_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_DecimalSelector_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_DecimalSelector_Work(void* object, double, int)
{
    LogicsDecimalSelector* self = (LogicsDecimalSelector*)object;
    // Without a selection nothing is refreshed either: output, value1 and value2 all stay as they
    // were.
    if (self->select == nullptr)
        return;
    // Both values are refreshed whichever is selected, so the one not chosen is also up to date if
    // its input is later disconnected. With a constant of 3 for Input1 and 7.5 arriving on Input2,
    // Select 1 gives 7.5 and Select 0 gives 3.
    self->value1 = Logics_Dec(self->input1, self->value1);
    self->value2 = Logics_Dec(self->input2, self->value2);
    // Any non-zero byte selects Input2, unlike the "exactly 1" of the gates.
    self->output = *self->select != 0 ? self->value2 : self->value1;
}

void Logics_DecimalSelector_Dispose(void* object) { WAllocator_Free(object); }
