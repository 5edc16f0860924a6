/*
 * Counts rising edges of a boolean input in steps of a factor and keeps the total in the block's
 * storage. Initialize loads the constants and the stored total, so counting resumes where it
 * stopped. On each pass Work deals with Reset first, then compares the input with the level it
 * last saw. Storage is written only when a reset clears a nonzero total or an edge is counted.
 */
#include "logics/LogicsPulseCounter.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsPulseCounter {
    LogicsBlock* block;
    const uint8_t* input;
    const uint8_t* reset;
    double output;
    double factor;
    double autoResetAt; // 0 off
    uint8_t lastInput; // starts false: an Input true on the first pass counts once
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsPulseCounter, input)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsPulseCounter, reset)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Output", offsetof(LogicsPulseCounter, output)}};

int Logics_PulseCounter_Initialize(LogicsBlock* block, void** object)
{
    LogicsPulseCounter* self = Logics_NewObject<LogicsPulseCounter>(block);
    if (self == nullptr)
        return -1;
    self->factor = Logics_ConstantFinite(block, "Factor", 1.0);
    self->autoResetAt = Logics_ConstantFinite(block, "AutoResetAt", 0.0);
    wrintf("_PulseCounter->m_AutoResetAt: %2.2f\r\n", self->autoResetAt);
    // The restored total is not compared with autoResetAt here; that happens at the next counted
    // edge.
    self->output = Logics_StoredNumber(block, "output", 0.0);
    Logics_Install(block, Logics_PulseCounter_GetOutputPtr, Logics_PulseCounter_GetInputPtr, Logics_PulseCounter_Work,
                   Logics_PulseCounter_Dispose);
    *object = self;
    return 0;
}

int Logics_PulseCounter_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_PulseCounter_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_PulseCounter_Work(void* object, double, int)
{
    LogicsPulseCounter* self = (LogicsPulseCounter*)object;
    // With Input unconnected the whole pass ends here, so Reset has no effect either.
    if (self->input == nullptr)
        return;
    // Edges are not watched while Reset holds, so an edge during it is lost.
    if (Logics_IsTrue(self->reset)) {
        // The zero check makes a held Reset write to storage once, not on every pass.
        if (self->output != 0) {
            self->output = 0;
            Logics_StoreNumber(self->block, "output", self->output);
        }
        // Leaves lastInput as it was before Reset: an Input that rose meanwhile and is still true
        // afterwards counts on the first pass after it.
        return;
    }
    uint8_t input = Logics_IsTrue(self->input);
    if (input == self->lastInput)
        return;
    // Falling edges are recorded too, or the next rise would look like no change.
    self->lastInput = input;
    if (!input)
        return;
    self->output += self->factor;
    // Reaching the limit shows 0 at once and drops any excess: with factor 2 and limit 5 the
    // output runs 2, 4, 0.
    if (self->autoResetAt > 0 && self->output >= self->autoResetAt)
        self->output = 0;
    Logics_StoreNumber(self->block, "output", self->output);
}

void Logics_PulseCounter_Dispose(void* object) { WAllocator_Free(object); }
