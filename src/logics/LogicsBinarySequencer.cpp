/*
 * Turns a percentage into a binary pattern on up to four stage outputs, where each further stage
 * weighs twice the one before. A pass limits the stage number and the input, handles an input of
 * 100 or more apart, then searches the interval that holds the input and writes its number out bit
 * by bit. The type decides how the range is cut and whether the pattern is rounded up.
 */
#include "logics/LogicsBinarySequencer.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"

#include <cmath>
#include <cstddef>

struct LogicsBinarySequencer {
    LogicsBlock* block;
    const double* input;
    const uint8_t* disable;
    const double* stageNumberIn;
    uint8_t stage[4];
    double effective;
    double remaining;
    double stageNumber;
    uint32_t type;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsBinarySequencer, input)},
    {LOGICS_KIND_BOOL, "Disable", offsetof(LogicsBinarySequencer, disable)},
    {LOGICS_KIND_DEC, "StageNumber", offsetof(LogicsBinarySequencer, stageNumberIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Stage1", offsetof(LogicsBinarySequencer, stage) + 0},
    {LOGICS_KIND_BOOL, "Stage2", offsetof(LogicsBinarySequencer, stage) + 1},
    {LOGICS_KIND_BOOL, "Stage3", offsetof(LogicsBinarySequencer, stage) + 2},
    {LOGICS_KIND_BOOL, "Stage4", offsetof(LogicsBinarySequencer, stage) + 3},
    {LOGICS_KIND_DEC, "Effective", offsetof(LogicsBinarySequencer, effective)},
    {LOGICS_KIND_DEC, "Remaining", offsetof(LogicsBinarySequencer, remaining)},
};

int Logics_BinarySequencer_Initialize(LogicsBlock* block, void** object)
{
    LogicsBinarySequencer* self = Logics_NewObject<LogicsBinarySequencer>(block);
    if (self == nullptr)
        return -1;
    self->stageNumber = Logics_FiniteConstantDec(block, "StageNumber", 0.0);
    self->type = 0;
    LogicsBlock_GetConstant_ENUM(block, "Type", &self->type);
    Logics_Install(block, Logics_BinarySequencer_GetOutputPtr, Logics_BinarySequencer_GetInputPtr,
                   Logics_BinarySequencer_Work, Logics_BinarySequencer_Dispose);
    *object = self;
    return 0;
}

int Logics_BinarySequencer_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_BinarySequencer_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_BinarySequencer_Work(void* object, double, int)
{
    LogicsBinarySequencer* self = (LogicsBinarySequencer*)object;
    if (self->input == nullptr)
        return;
    double n = self->stageNumberIn != nullptr ? *self->stageNumberIn : self->stageNumber;
    // A stage number of 1 also ends here, with everything off.
    if (!std::isfinite(n) || n <= 1) {
        for (uint8_t& s : self->stage)
            s = 0;
        self->effective = 0;
        self->remaining = 0;
        return;
    }
    if (n > 4)
        n = 4;
    // Below 0 (or NaN) no interval would hold the input and the search would
    // run out: type 1 would switch every stage on, type 0 one past the set.
    double x = *self->input;
    if (!(x >= 0))
        x = 0;
    if (x >= 100.0) {
        self->stage[0] = 1;
        if (n > 1)
            self->stage[1] = 1;
        if (n > 2)
            self->stage[2] = 1;
        if (n > 3)
            self->stage[3] = 1;
        self->effective = 100.0;
        self->remaining = 0;
        return;
    }
    // For n = 2, w is 4, the number of patterns. Type 1 cuts the range into 3 steps of 33.3, any
    // other type into 4 steps of 25.
    double w = pow(2.0, n);
    bool up = self->type == 1;
    double b = up ? 100.0 / (w - 1) : 100.0 / w;
    double intervals = up ? w - 1 : w + 1;
    uint32_t c = 0;
    for (uint32_t i = 0; (double)i < intervals; i++) {
        // Type 1 counts from 1, so an input of 0 already gives pattern 1; otherwise the first
        // interval gives pattern 0.
        if (up || i != 0)
            c++;
        if (i * b <= x && x < (i + 1) * b)
            break;
    }
    c &= 0xFF;
    for (int bit = 0; bit < 4; bit++)
        self->stage[bit] = (uint8_t)((c >> bit) & 1);
    if (up) {
        // Input 40 with n = 2 gives c = 2 and effective 66.7; remaining, 26.7, is what the stages
        // give beyond the input.
        self->effective = c * b;
        self->remaining = self->effective - x;
    } else {
        // Input 40 with n = 2 lies between 25 and 50: c = 1, effective 33.3, remaining 6.7.
        // Remaining can be negative: input 80 gives c = 3, effective 100 and remaining -20.
        self->effective = c * 100.0 / (w - 1);
        self->remaining = x - self->effective;
    }
}

void Logics_BinarySequencer_Dispose(void* object) { WAllocator_Free(object); }
