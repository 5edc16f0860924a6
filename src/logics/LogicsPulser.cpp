/*
 * Switches a boolean output on and off in turn, each phase with its own period, and reports the
 * seconds left until the next switch. Work runs in a fixed order: disabled state, reset edge, new
 * periods, then the phase itself. The phases share one switch time, which moves forward by a
 * period at each switch. Starting, enabling again and a reset edge all clear that time, so the
 * cycle begins with an on phase on the same pass.
 */
#include "logics/LogicsPulser.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

// Keeps every period above zero, so the switch time moves forward even when an input is 0 or
// negative.
constexpr double kShortestPeriod = 0.001;

struct LogicsPulser {
    LogicsBlock* block;
    const uint8_t* enabled;
    const uint8_t* reset;
    const double* onIn;
    const double* offIn;
    uint8_t state;
    double timeToOn;
    double timeToOff;
    double onPeriod;
    double offPeriod;
    // While false, the next pass switches at once, whatever the clock says.
    uint8_t started;
    double next; // engine seconds of the next switch; 0 none
    // Remembers that the present Reset has been acted on, so holding it restarts the cycle once
    // instead of on every pass.
    uint8_t resetEdge;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Enabled", offsetof(LogicsPulser, enabled)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsPulser, reset)},
    {LOGICS_KIND_DEC, "OnPeriod", offsetof(LogicsPulser, onIn)},
    {LOGICS_KIND_DEC, "OffPeriod", offsetof(LogicsPulser, offIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "State", offsetof(LogicsPulser, state)},
    {LOGICS_KIND_DEC, "TimeToOn", offsetof(LogicsPulser, timeToOn)},
    {LOGICS_KIND_DEC, "TimeToOff", offsetof(LogicsPulser, timeToOff)},
};

// NaN is refused by the caller; everything below the shortest period is raised.
static double Logics_Pulser_Period(double value) { return value < kShortestPeriod ? kShortestPeriod : value; }

int Logics_Pulser_Initialize(LogicsBlock* block, void** object)
{
    LogicsPulser* self = Logics_NewObject<LogicsPulser>(block);
    if (self == nullptr)
        return -1;
    // These constants apply until a connected input delivers a number; from then on the last such
    // number is kept.
    self->onPeriod = Logics_Pulser_Period(Logics_ConstantDec(block, "OnPeriod", 1.0));
    self->offPeriod = Logics_Pulser_Period(Logics_ConstantDec(block, "OffPeriod", 1.0));
    Logics_Install(block, Logics_Pulser_GetOutputPtr, Logics_Pulser_GetInputPtr, Logics_Pulser_Work,
                   Logics_Pulser_Dispose);
    *object = self;
    return 0;
}

int Logics_Pulser_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Pulser_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Pulser_Work(void* object, double now, int)
{
    LogicsPulser* self = (LogicsPulser*)object;
    // An unconnected Enabled lets the pulser run; a connected one must hold exactly 1.
    if (self->enabled != nullptr && *self->enabled != 1) {
        self->state = 0;
        self->timeToOn = self->timeToOff = 0;
        self->started = 0;
        self->next = 0;
        self->resetEdge = 0;
        return;
    }
    if (self->reset != nullptr) {
        if (*self->reset != 1) {
            self->resetEdge = 0;
        } else if (!self->resetEdge) {
            self->resetEdge = 1;
            // Going to off with started cleared makes the code below switch on in this same pass.
            // Clearing next makes the new phase count from now, not from the old schedule.
            self->state = 0;
            self->started = 0;
            self->next = 0;
        }
    }
    // A NaN period would make the next switch time NaN, never reached: the
    // previous period stays.
    if (self->offIn != nullptr && !std::isnan(*self->offIn))
        self->offPeriod = Logics_Pulser_Period(*self->offIn);
    if (self->onIn != nullptr && !std::isnan(*self->onIn))
        self->onPeriod = Logics_Pulser_Period(*self->onIn);
    // At most one switch happens per pass, so after a long gap the missed phases are worked off
    // one pass at a time.
    bool due = !self->started || now >= self->next;
    if (self->state) {
        if (due) {
            self->timeToOff = 0;
            self->timeToOn = self->offPeriod;
            // Counts from the planned time, not from now, so late passes do not add up: an off
            // switch planned for 102 but run at 102.3, with an off period of 3, still plans the
            // next on for 105.
            self->next = (self->next != 0 ? self->next : now) + self->offPeriod;
            self->state = 0;
            self->started = 1;
        } else {
            self->timeToOn = 0;
            self->timeToOff = self->next - now;
            // Lets a shortened period act on the running phase: with 7 seconds left and a new
            // period of 2, the switch moves to 2 seconds from now. A lengthened period leaves this
            // phase alone and counts from the next on phase.
            if (self->timeToOff > self->onPeriod) {
                self->timeToOff = self->onPeriod;
                self->next = now + self->onPeriod;
            }
        }
    } else {
        if (due) {
            self->timeToOn = 0;
            self->timeToOff = self->onPeriod;
            // On the first pass next is 0, so the phase counts from now: started at 100 with an on
            // period of 2, it ends at 102.
            self->next = (self->next != 0 ? self->next : now) + self->onPeriod;
            self->state = 1;
            self->started = 1;
        } else {
            self->timeToOff = 0;
            self->timeToOn = self->next - now;
            // The same limit for the off phase, measured against offPeriod.
            if (self->timeToOn > self->offPeriod) {
                self->timeToOn = self->offPeriod;
                self->next = now + self->offPeriod;
            }
        }
    }
}

void Logics_Pulser_Dispose(void* object) { WAllocator_Free(object); }
