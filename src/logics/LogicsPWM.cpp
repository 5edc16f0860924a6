/*
 * Switches an output on and off slowly, with the share of on time set by a duty in percent. Work
 * derives both phase lengths afresh on each pass, so a changed duty or interval already affects
 * the running phase. The phase in progress is known from the output and the time of the last
 * switch, and a switch happens only when Work is called.
 */
#include "logics/LogicsPWM.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

struct LogicsPWM {
    LogicsBlock* block;
    const double* duty;
    const double* intervalIn;
    uint8_t output;
    double timeToNext;
    double interval;
    double minWidth;
    uint8_t startMode;
    double lastSwitch; // engine seconds; -1.0 before the first switch
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Duty", offsetof(LogicsPWM, duty)},
    {LOGICS_KIND_DEC, "Interval", offsetof(LogicsPWM, intervalIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsPWM, output)},
    {LOGICS_KIND_DEC, "TimeToNext", offsetof(LogicsPWM, timeToNext)},
};

int Logics_PWM_Initialize(LogicsBlock* block, void** object)
{
    LogicsPWM* self = Logics_NewObject<LogicsPWM>(block);
    if (self == nullptr)
        return -1;
    self->interval = Logics_ConstantDec(block, "Interval", 240.0);
    self->minWidth = Logics_ConstantDec(block, "MinWidth", 1.0);
    self->startMode = Logics_ConstantBool(block, "StartMode", 0);
    self->lastSwitch = -1.0;
    Logics_Install(block, Logics_PWM_GetOutputPtr, Logics_PWM_GetInputPtr, Logics_PWM_Work, Logics_PWM_Dispose);
    *object = self;
    return 0;
}

int Logics_PWM_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_PWM_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_PWM_Work(void* object, double now, int)
{
    LogicsPWM* self = (LogicsPWM*)object;
    // A NaN duty is treated as unconnected for the pass: no phase length can
    // be computed from it.
    if (self->duty == nullptr || std::isnan(*self->duty))
        return;
    double duty = *self->duty;
    // The input only overrides for this pass; once it is disconnected or NaN, the constant applies
    // again.
    double interval = self->intervalIn != nullptr && !std::isnan(*self->intervalIn) ? *self->intervalIn : self->interval;
    // At 0 or below and at 100 or above the output is constant, and the minimum width plays no
    // part.
    if (duty <= 0) {
        self->output = 0;
        self->timeToNext = 0;
        return;
    }
    if (duty >= 100) {
        self->output = 1;
        self->timeToNext = 0;
        return;
    }
    // Duty 25 over 240 s gives 60 s on and 180 s off.
    double on = duty / 100.0 * interval;
    double off;
    // A phase that is too short is widened at the cost of the other, so the interval stays whole:
    // duty 0.2 of 240 s would be 0.48 s on and becomes 1 s on, 239 s off.
    if (self->minWidth > on) {
        on = self->minWidth;
        off = interval - self->minWidth;
    } else {
        off = interval - on;
        if (self->minWidth > off) {
            on = interval - self->minWidth;
            off = self->minWidth;
        }
    }
    // A true start mode begins with one whole off phase from this pass;
    // afterwards both modes alternate alike.
    if (self->startMode && self->lastSwitch == -1.0) {
        self->output = 0;
        self->lastSwitch = now;
    }
    // Before the first switch lastSwitch is -1.0, so without StartMode an off phase of 180 s ends
    // at engine second 179, or at once if that has passed.
    double switchTime = self->lastSwitch + (self->output ? on : off);
    if (switchTime <= now) {
        self->output = self->output ? 0 : 1;
        // The next phase is timed from this pass, not from the planned moment, so a late pass
        // delays all later switches.
        self->lastSwitch = now;
    }
    self->timeToNext = switchTime - now > 0 ? switchTime - now : 0;
}

void Logics_PWM_Dispose(void* object) { WAllocator_Free(object); }
