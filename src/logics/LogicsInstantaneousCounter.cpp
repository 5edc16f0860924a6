/*
 * Integrates a rate over time into a running total that is kept in the block storage. Initialize
 * restores the total, and each Work adds the share for the seconds since the previous one, then
 * applies the reset, then stores on a pulse. That order matters: a reset wins over the same
 * cycle's increment, and the zero is what gets stored.
 */
#include "logics/LogicsInstantaneousCounter.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

struct LogicsInstantaneousCounter {
    LogicsBlock* block;
    const uint8_t* enable;
    const double* value;
    const double* factorIn;
    const uint8_t* reset;
    double output;
    double timeframe; // seconds the rate is given per
    double factor;
    double lastTime; // engine seconds; 0 none
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Enable", offsetof(LogicsInstantaneousCounter, enable)},
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsInstantaneousCounter, value)},
    {LOGICS_KIND_DEC, "Factor", offsetof(LogicsInstantaneousCounter, factorIn)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsInstantaneousCounter, reset)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Output", offsetof(LogicsInstantaneousCounter, output)}};

int Logics_InstantaneousCounter_Initialize(LogicsBlock* block, void** object)
{
    LogicsInstantaneousCounter* self = Logics_NewObject<LogicsInstantaneousCounter>(block);
    if (self == nullptr)
        return -1;
    self->timeframe = Logics_ConstantFinite(block, "Timeframe", 3600.0);
    // A time base of 0 or less would divide by zero or count backwards.
    if (self->timeframe <= 0)
        self->timeframe = 3600.0;
    self->factor = Logics_ConstantFinite(block, "Factor", 1.0);
    self->output = Logics_StoredNumber(block, "output", 0.0);
    Logics_Install(block, Logics_InstantaneousCounter_GetOutputPtr, Logics_InstantaneousCounter_GetInputPtr,
                   Logics_InstantaneousCounter_Work, Logics_InstantaneousCounter_Dispose);
    *object = self;
    return 0;
}

int Logics_InstantaneousCounter_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_InstantaneousCounter_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_InstantaneousCounter_Work(void* object, double now, int pulse)
{
    LogicsInstantaneousCounter* self = (LogicsInstantaneousCounter*)object;
    if (self->value == nullptr)
        return;
    // The first pass only starts the clock. Without it the first increment would cover all engine
    // time since 0.
    if (self->lastTime == 0) {
        self->lastTime = now;
        return;
    }
    // A finite wired factor replaces the constant for good, so a later NaN reading leaves the last
    // good factor in use.
    if (self->factorIn != nullptr && std::isfinite(*self->factorIn))
        self->factor = *self->factorIn;
    // With value 1800, timeframe 3600, factor 1 and 2 seconds elapsed, the increment is 2 / 3600 *
    // 1800 = 1.
    if (self->enable == nullptr || Logics_IsTrue(self->enable)) {
        // One NaN or infinity would stay in the sum for good (and the file
        // would keep the old number while the block shows NaN): skipped, while
        // the time base still advances.
        double increment = (now - self->lastTime) / self->timeframe * *self->value * self->factor;
        if (std::isfinite(increment) && std::isfinite(self->output + increment))
            self->output += increment;
    }
    // Advanced even while disabled, so the time spent disabled is not added in one jump when
    // counting resumes.
    self->lastTime = now;
    if (Logics_IsTrue(self->reset))
        self->output = 0;
    // Storing waits for a pulse, so the stored total can lag behind output between pulses.
    if (pulse >= 0)
        Logics_StoreNumber(self->block, "output", self->output);
}

void Logics_InstantaneousCounter_Dispose(void* object) { WAllocator_Free(object); }
