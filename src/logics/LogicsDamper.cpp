/*
 * Limits how fast a decimal signal may move: on a pass that steps, the output goes toward the
 * input by no more than the elapsed time multiplied by a rate worked out from span and time.
 * Initialize reads the constants, computes the first rate and installs the other functions on the
 * block. Work then keeps the output, the settings and the clock in one object, and needs a first
 * pass to start the clock before a step can be measured.
 */
#include "logics/LogicsDamper.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

// The pointers are input slots, null while unconnected. spanIn and timeIn are such slots, while
// span and time hold the settings in use: first the constants, then the last finite value taken
// from a slot.
struct LogicsDamper {
    LogicsBlock* block;
    const double* input;
    const uint8_t* set;
    const uint8_t* pause;
    const double* spanIn;
    const double* timeIn;
    double output;
    double span;
    double time;
    double rate; // units per second, always >= 0
    double lastTime; // engine seconds; 0 none
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsDamper, input)},
    {LOGICS_KIND_BOOL, "Set", offsetof(LogicsDamper, set)},
    {LOGICS_KIND_BOOL, "Pause", offsetof(LogicsDamper, pause)},
    {LOGICS_KIND_DEC, "Span", offsetof(LogicsDamper, spanIn)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsDamper, timeIn)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Output", offsetof(LogicsDamper, output)}};

// By magnitude: a negative Span or Time would step the output away from its
// input without bound.
static double Logics_Damper_Rate(const LogicsDamper* self)
{
    // The 0 only avoids the division; Work does not use the rate while time is 0.
    return self->time == 0 ? 0.0 : fabs(self->span / self->time);
}

int Logics_Damper_Initialize(LogicsBlock* block, void** object)
{
    LogicsDamper* self = Logics_NewObject<LogicsDamper>(block);
    if (self == nullptr)
        return -1;
    self->span = Logics_ConstantFinite(block, "Span", 1.0);
    self->time = Logics_ConstantFinite(block, "Time", 1.0);
    self->rate = Logics_Damper_Rate(self);
    Logics_Install(block, Logics_Damper_GetOutputPtr, Logics_Damper_GetInputPtr, Logics_Damper_Work,
                   Logics_Damper_Dispose);
    *object = self;
    return 0;
}

int Logics_Damper_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Damper_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// A connected setting that is finite and differs replaces the held one: 1 changed.
static int Logics_Damper_Take(const double* slot, double* held)
{
    if (slot == nullptr || !std::isfinite(*slot) || *slot == *held)
        return 0;
    *held = *slot;
    return 1;
}

void Logics_Damper_Work(void* object, double now, int)
{
    LogicsDamper* self = (LogicsDamper*)object;
    if (self->lastTime == 0) {
        self->lastTime = now;
        return;
    }
    if (self->input != nullptr) {
        double x = *self->input;
        // Set is tested before Pause, so it wins when both are true.
        if (Logics_IsTrue(self->set)) {
            if (std::isfinite(x))
                self->output = x;
            return;
        }
        // A non-finite input is held through like a pause: following it
        // would leave the output NaN or infinite for good.
        if (Logics_IsTrue(self->pause) || !std::isfinite(x)) {
            self->lastTime = now;
            return;
        }
        int changed = Logics_Damper_Take(self->spanIn, &self->span);
        // The |= lets both calls run, so a new Time is taken even when Span has changed in the
        // same pass.
        changed |= Logics_Damper_Take(self->timeIn, &self->time);
        if (changed)
            self->rate = Logics_Damper_Rate(self);
        // A Span of 0 would give a rate of 0 and freeze the output, so a zero in either setting
        // means no limit.
        if (self->span == 0 || self->time == 0) {
            self->output = x;
        } else {
            // With Span 10 and Time 5 the rate is 2, so 0.5 s allows a step of 1: from 3 toward
            // 3.4 the fmin stops at 3.4 instead of overshooting to 4.
            double step = (now - self->lastTime) * self->rate;
            if (self->output < x)
                self->output = fmin(self->output + step, x);
            else
                self->output = fmax(self->output - step, x);
        }
        self->lastTime = now;
    }
    if (std::isnan(self->output))
        self->output = 0;
}

void Logics_Damper_Dispose(void* object) { WAllocator_Free(object); }
