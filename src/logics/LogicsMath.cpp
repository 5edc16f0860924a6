/*
 * Arithmetic on one or two decimal inputs, with the operation read once from a block constant in
 * Initialize. Each Work call refreshes both operands, puts the result in output and then derives
 * error from that stored output, so the steps must keep this order.
 */
#include "logics/LogicsMath.h"

#include "logics/LogicsTwoInputs.h"

#include <cmath>

struct LogicsMath {
    LogicsBlock* block;
    const double* input1;
    const double* input2;
    double output;
    uint8_t error;
    uint32_t operation;
    double value1;
    double value2;
};

static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsMath, output)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsMath, error)},
};

int Logics_Math_Initialize(LogicsBlock* block, void** object)
{
    LogicsMath* self = Logics_NewObject<LogicsMath>(block);
    if (self == nullptr)
        return -1;
    LogicsBlock_GetConstant_ENUM(block, "Type", &self->operation);
    self->value1 = Logics_ConstantDec(block, "Input1", 0.0);
    self->value2 = Logics_ConstantDec(block, "Input2", 0.0);
    Logics_Install(block, Logics_Math_GetOutputPtr, Logics_Math_GetInputPtr, Logics_Math_Work, Logics_Math_Dispose);
    *object = self;
    return 0;
}

int Logics_Math_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Math_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsTwoInputs<LogicsMath>, object, kind, name, out);
}

void Logics_Math_Work(void* object, double, int)
{
    LogicsMath* self = (LogicsMath*)object;
    // The operand is written back, so value1 starts as the constant and then holds the last value
    // taken, which is the fallback passed on the next cycle.
    self->value1 = Logics_Dec(self->input1, self->value1);
    self->value2 = Logics_Dec(self->input2, self->value2);
    double a = self->value1;
    double b = self->value2;
    switch (self->operation) {
    case LOGICS_MATH_ADD: self->output = a + b; break;
    case LOGICS_MATH_SUBTRACT: self->output = a - b; break;
    case LOGICS_MATH_MULTIPLY: self->output = a * b; break;
    // A zero on either side gives 0, never an infinity or NaN from x/0.
    case LOGICS_MATH_DIVIDE: self->output = a == 0 || b == 0 ? 0.0 : a / b; break;
    // fmod keeps the sign of a: -7 and 3 give -1, 7 and -3 give 1.
    case LOGICS_MATH_REMAINDER: self->output = a == 0 || b == 0 ? 0.0 : fmod(a, b); break;
    case LOGICS_MATH_ABSOLUTE: self->output = fabs(a); break;
    case LOGICS_MATH_FLOOR: self->output = floor(a); break;
    case LOGICS_MATH_CEILING: self->output = ceil(a); break;
    // The angle is in radians.
    case LOGICS_MATH_SINE: self->output = sin(a); break;
    case LOGICS_MATH_COSINE: self->output = cos(a); break;
    // An operation outside the enum leaves output as it was, and the test below judges that old
    // value.
    default: break;
    }
    // Only NaN counts: an infinity from an overflowing product leaves error at 0.
    self->error = std::isnan(self->output) ? 1 : 0;
}

void Logics_Math_Dispose(void* object) { WAllocator_Free(object); }
