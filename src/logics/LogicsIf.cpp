/*
 * Compares two numbers each cycle and gives the result as a bool. Initialize reads the comparison
 * and both operands from the block's constants, then Work refreshes the operands from their input
 * slots and applies the comparison. The operands live in the object, so they carry over from cycle
 * to cycle.
 */
#include "logics/LogicsIf.h"

#include "logics/LogicsTwoInputs.h"

struct LogicsIf {
    LogicsBlock* block;
    const double* input1;
    const double* input2;
    uint8_t output;
    uint32_t comparison;
    double value1;
    double value2;
};

static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_BOOL, "Output", offsetof(LogicsIf, output)}};

int Logics_If_Initialize(LogicsBlock* block, void** object)
{
    LogicsIf* self = Logics_NewObject<LogicsIf>(block);
    if (self == nullptr)
        return -1;
    LogicsBlock_GetConstant_ENUM(block, "Type", &self->comparison);
    self->value1 = Logics_ConstantDec(block, "Input1", 0.0);
    self->value2 = Logics_ConstantDec(block, "Input2", 0.0);
    Logics_Install(block, Logics_If_GetOutputPtr, Logics_If_GetInputPtr, Logics_If_Work, Logics_If_Dispose);
    *object = self;
    return 0;
}

int Logics_If_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_If_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsTwoInputs<LogicsIf>, object, kind, name, out);
}

void Logics_If_Work(void* object, double, int)
{
    LogicsIf* self = (LogicsIf*)object;
    // The stored operand is passed as the fallback of its own read, so the constant from
    // Initialize serves until a wired value replaces it.
    self->value1 = Logics_Dec(self->input1, self->value1);
    self->value2 = Logics_Dec(self->input2, self->value2);
    double a = self->value1;
    double b = self->value2;
    // Exact comparisons: a NaN on either side makes each of them false.
    switch (self->comparison) {
    // There is no tolerance: 0.1 + 0.2 against 0.3 gives 0, because the two doubles differ in
    // their last bits.
    case LOGICS_COMPARE_EQUAL: self->output = a == b ? 1 : 0; break;
    case LOGICS_COMPARE_GREATER: self->output = a > b ? 1 : 0; break;
    case LOGICS_COMPARE_LESS: self->output = a < b ? 1 : 0; break;
    case LOGICS_COMPARE_GREATER_OR_EQUAL: self->output = a >= b ? 1 : 0; break;
    case LOGICS_COMPARE_LESS_OR_EQUAL: self->output = a <= b ? 1 : 0; break;
    // A comparison outside 0 to 4 leaves output as it was.
    default: break;
    }
}

void Logics_If_Dispose(void* object) { WAllocator_Free(object); }
