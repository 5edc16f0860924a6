#pragma once
#include "logics/LogicsBlockKit.h"

#include <cstddef>

// Min and Max share one object and differ only in which product they keep.
struct LogicsMinMax {
    LogicsBlock* block;
    const double* input1;
    const double* input2;
    double output;
    uint8_t selected; // 1 when the second product was chosen
    double value1;
    double value2;
    double factor1;
    double factor2;
};

inline constexpr LogicsPort kLogicsMinMaxInputs[] = {
    {LOGICS_KIND_DEC, "Input1", offsetof(LogicsMinMax, input1)},
    {LOGICS_KIND_DEC, "Input2", offsetof(LogicsMinMax, input2)},
};
inline constexpr LogicsPort kLogicsMinMaxOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsMinMax, output)},
    {LOGICS_KIND_BOOL, "Selected", offsetof(LogicsMinMax, selected)},
};

inline LogicsMinMax* LogicsMinMax_New(LogicsBlock* block)
{
    LogicsMinMax* self = Logics_NewObject<LogicsMinMax>(block);
    if (self == nullptr)
        return nullptr;
    self->value1 = Logics_ConstantDec(block, "Input1", 1.0);
    self->value2 = Logics_ConstantDec(block, "Input2", 1.0);
    self->factor1 = Logics_ConstantDec(block, "Factor1", 1.0);
    self->factor2 = Logics_ConstantDec(block, "Factor2", 1.0);
    return self;
}

// Keeps a when FirstWins(a, b), else b: ties and NaN choose b.
template <bool (*FirstWins)(double, double)>
void LogicsMinMax_Work(void* object)
{
    LogicsMinMax* self = (LogicsMinMax*)object;
    double a = self->factor1 * Logics_Dec(self->input1, self->value1);
    double b = self->factor2 * Logics_Dec(self->input2, self->value2);
    bool first = FirstWins(a, b);
    self->output = first ? a : b;
    self->selected = first ? 0 : 1;
}
