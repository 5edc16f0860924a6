/*
 * Watches one analog value against a shifted limit and raises a status once the value has stayed
 * past it for a delay. Work is a small state machine over two fields: delayStart marks a running
 * delay and status a raised alarm, and Reset takes both back to idle. Initialize fills the
 * settings from constants, and Work then overwrites those same fields from the wired inputs. Time
 * comes only from the now argument, so the delay is as fine as the calls to Work.
 */
#include "logics/LogicsAnalogAlarm.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"

#include <cmath>
#include <cstddef>

// The "In" pointers are the wired inputs; the doubles of the same name hold the setting in use,
// first from the constant and later from the wire.
struct LogicsAnalogAlarm {
    LogicsBlock* block;
    const double* input;
    const double* referenceIn;
    const double* referenceShiftIn;
    const double* differentialIn;
    const double* delayTimeIn;
    const uint8_t* disable;
    uint8_t status;
    double timeToAlarm;
    uint32_t type;
    double reference;
    double referenceShift;
    double differential;
    double delayTime;
    double delayStart; // engine seconds; 0 none
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsAnalogAlarm, input)},
    {LOGICS_KIND_DEC, "Reference", offsetof(LogicsAnalogAlarm, referenceIn)},
    {LOGICS_KIND_DEC, "ReferenceShift", offsetof(LogicsAnalogAlarm, referenceShiftIn)},
    {LOGICS_KIND_DEC, "Differential", offsetof(LogicsAnalogAlarm, differentialIn)},
    {LOGICS_KIND_DEC, "DelayTime", offsetof(LogicsAnalogAlarm, delayTimeIn)},
    {LOGICS_KIND_BOOL, "Disable", offsetof(LogicsAnalogAlarm, disable)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Status", offsetof(LogicsAnalogAlarm, status)},
    {LOGICS_KIND_DEC, "TimeToAlarm", offsetof(LogicsAnalogAlarm, timeToAlarm)},
};

int Logics_AnalogAlarm_Initialize(LogicsBlock* block, void** object)
{
    LogicsAnalogAlarm* self = Logics_NewObject<LogicsAnalogAlarm>(block);
    if (self == nullptr)
        return -1;
    // Preset before the read, so that HIGH is the type in use if the constant does not supply one.
    self->type = LOGICS_ANALOGALARM_HIGH;
    LogicsBlock_GetConstant_ENUM(block, "Type", &self->type);
    self->reference = Logics_FiniteConstantDec(block, "Reference", 0.0);
    self->referenceShift = Logics_FiniteConstantDec(block, "ReferenceShift", 0.0);
    self->differential = Logics_FiniteConstantDec(block, "Differential", 0.0);
    self->delayTime = Logics_FiniteConstantDec(block, "DelayTime", 0.0);
    Logics_Install(block, Logics_AnalogAlarm_GetOutputPtr, Logics_AnalogAlarm_GetInputPtr, Logics_AnalogAlarm_Work,
                   Logics_AnalogAlarm_Dispose);
    *object = self;
    return 0;
}

int Logics_AnalogAlarm_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_AnalogAlarm_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

static void Logics_AnalogAlarm_Reset(LogicsAnalogAlarm* self)
{
    self->status = 0;
    self->timeToAlarm = 0;
    self->delayStart = 0;
}

void Logics_AnalogAlarm_Work(void* object, double now, int)
{
    LogicsAnalogAlarm* self = (LogicsAnalogAlarm*)object;
    // Without a wired input nothing is evaluated, not even "Disable": the outputs keep their last
    // state.
    if (self->input == nullptr)
        return;
    // Disabling also drops a running delay, so the full delay has to pass again afterwards.
    if (Logics_IsTrue(self->disable)) {
        Logics_AnalogAlarm_Reset(self);
        return;
    }
    // A NaN delay would never come due (no alarm ever), a NaN limit never
    // compare: only finite values are taken.
    Logics_TakeFinite(self->referenceIn, &self->reference);
    Logics_TakeFinite(self->referenceShiftIn, &self->referenceShift);
    Logics_TakeFinite(self->differentialIn, &self->differential);
    Logics_TakeFinite(self->delayTimeIn, &self->delayTime);
    double x = *self->input;
    double limit = self->reference + self->referenceShift;
    // A raised alarm only looks for its return. With Reference 50, ReferenceShift 5 and
    // Differential 2, a HIGH alarm raised at 55 clears at 53 or below; a LOW one clears at 57 or
    // above.
    if (self->status) {
        // A NaN reading neither stays past the limit nor returns from it: a
        // raised alarm is kept until a real value clears it.
        bool clear = false;
        if (self->type == LOGICS_ANALOGALARM_HIGH)
            clear = x <= limit - self->differential;
        else if (self->type == LOGICS_ANALOGALARM_LOW)
            clear = x >= limit + self->differential;
        if (clear)
            Logics_AnalogAlarm_Reset(self);
        return;
    }
    bool met = false;
    if (self->type == LOGICS_ANALOGALARM_HIGH)
        met = x >= limit;
    else if (self->type == LOGICS_ANALOGALARM_LOW)
        met = x <= limit;
    // One pass off the limit restarts the delay from nothing. A NaN reading fails both comparisons
    // and so counts as off the limit here.
    if (!met) {
        Logics_AnalogAlarm_Reset(self);
    } else if (self->delayStart <= 0) {
        // The first pass past the limit only stamps the time. Even with a delay of 0 the alarm
        // therefore comes on a later pass.
        self->delayStart = now;
        self->timeToAlarm = self->delayTime;
    } else if (self->delayStart + self->delayTime <= now) {
        self->status = 1;
        self->timeToAlarm = 0;
    } else {
        self->timeToAlarm = self->delayStart + self->delayTime - now;
    }
}

void Logics_AnalogAlarm_Dispose(void* object) { WAllocator_Free(object); }
