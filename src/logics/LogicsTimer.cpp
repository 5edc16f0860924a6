/*
 * Drives an on/off output and a remaining time from a trigger, in one of seven modes. Work takes
 * over the duration, merges Enabled and Toggle into one trigger and hands it to the handler of the
 * mode. The handlers keep their progress in the shared start, running and edge fields, whose exact
 * meaning differs by mode. Time moves only through the now argument, so an expiry takes effect on
 * the first pass that sees it.
 */
#include "logics/LogicsTimer.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

struct LogicsTimer {
    LogicsBlock* block;
    const uint8_t* enabled;
    const uint8_t* reset;
    const uint8_t* toggle;
    const double* timeIn;
    uint8_t active;
    double time; // remaining
    uint32_t mode;
    double duration;
    // A cycle is open. It can stay 1 after the time is up while the trigger holds, which keeps a
    // held trigger from starting a new cycle.
    uint8_t running;
    uint8_t waitRelease; // mode 1: after a Reset, until Reset and trigger are both false
    uint8_t retrigEdge;  // mode 1
    uint8_t toggleEdge;
    double start; // engine seconds; 0 none
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Enabled", offsetof(LogicsTimer, enabled)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsTimer, reset)},
    {LOGICS_KIND_BOOL, "Toggle", offsetof(LogicsTimer, toggle)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsTimer, timeIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsTimer, active)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsTimer, time)},
};

int Logics_Timer_Initialize(LogicsBlock* block, void** object)
{
    LogicsTimer* self = Logics_NewObject<LogicsTimer>(block);
    if (self == nullptr)
        return -1;
    // Set before the constant is read, so it is the mode when the constant gives none.
    self->mode = LOGICS_TIMER_RETRIG_PULSE;
    LogicsBlock_GetConstant_ENUM(block, "Type", &self->mode);
    self->duration = Logics_ConstantDec(block, "Time", 1.0);
    Logics_Install(block, Logics_Timer_GetOutputPtr, Logics_Timer_GetInputPtr, Logics_Timer_Work, Logics_Timer_Dispose);
    *object = self;
    return 0;
}

int Logics_Timer_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Timer_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// Opens a cycle with the full duration left. Pulse, off delay and minimum or maximum on start with
// the output on, the on delays with it off; MinOff passes 0 as now because its start marks
// something else.
static void Logics_Timer_Start(LogicsTimer* self, double now, uint8_t active)
{
    self->start = now;
    self->active = active;
    self->time = self->duration;
    self->running = 1;
}

static void Logics_Timer_Internal_Work_RetrigPulse(LogicsTimer* self, uint8_t trigger, double now)
{
    uint8_t reset = Logics_IsTrue(self->reset);
    if (!self->running) {
        // After a Reset, a trigger that stayed true must not start a pulse at once: one pass has
        // to see both inputs false, and a later pass can start again.
        if (self->reset != nullptr && self->waitRelease) {
            if (reset || trigger)
                return;
            self->active = 0;
            self->time = self->duration;
            self->waitRelease = 0;
        } else if (trigger) {
            Logics_Timer_Start(self, now, 1);
        } else {
            self->active = 0;
            self->time = self->duration;
            self->waitRelease = 0;
        }
        return;
    }
    if (reset) {
        self->active = 0;
        self->time = self->duration;
        self->start = 0;
        self->running = 0;
        self->waitRelease = 1;
    } else if (now > self->start + self->duration) {
        self->active = 0;
        self->time = 0;
        self->start = 0;
        // A trigger still held keeps the cycle open, so one long trigger doesn't turn into a row
        // of pulses.
        if (!trigger)
            self->running = 0;
    } else {
        // A pass without trigger arms the edge, and the next trigger restarts the running pulse.
        // With duration 10 and a start at 100, a release at 103 and a trigger at 104 move the end
        // from 110 to 114.
        if (!trigger) {
            self->retrigEdge = 0;
        } else if (!self->retrigEdge) {
            self->start = now;
            self->active = 1;
            self->waitRelease = 0;
            self->retrigEdge = 1;
        }
        self->time = self->duration - (now - self->start);
    }
}

// Serves both on delays. With duration 5 and a trigger at 100, the output turns on at the first
// pass later than 105. Losing the trigger ends the plain mode at once, while the latched one keeps
// counting and then stays on until Reset or a Toggle edge.
static void Logics_Timer_Internal_Work_OnDelay(LogicsTimer* self, uint8_t trigger, double now)
{
    if (!self->running) {
        if (trigger)
            Logics_Timer_Start(self, now, 0);
        self->active = 0;
        self->time = self->duration;
        return;
    }
    if (Logics_IsTrue(self->reset)) {
        self->active = 0;
        self->time = self->duration;
        self->start = 0;
        self->running = 0;
    } else if (!trigger && self->mode == LOGICS_TIMER_ON_DELAY) {
        self->start = 0;
        self->active = 0;
        self->time = 0;
        self->running = 0;
    } else if (now > self->start + self->duration) {
        self->active = 1;
        self->time = 0;
    } else {
        self->time = self->duration - (now - self->start);
    }
}

static void Logics_Timer_Internal_Work_OffDelay(LogicsTimer* self, uint8_t trigger, double now)
{
    // Tested before the trigger, so a held Reset keeps the output off even while the trigger is
    // true.
    if (Logics_IsTrue(self->reset)) {
        self->active = 0;
        self->time = self->duration;
        self->start = 0;
        self->running = 0;
        return;
    }
    if (!self->running) {
        if (trigger) {
            Logics_Timer_Start(self, now, 1);
        } else {
            self->active = 0;
            self->time = self->duration;
        }
        return;
    }
    if (trigger) {
        // Restarted on each pass with the trigger, so the delay runs from the last true pass: last
        // seen at 100 with duration 5, the output falls at 105.
        Logics_Timer_Start(self, now, 1);
    } else if (now >= self->start + self->duration) {
        self->active = 0;
        self->time = 0;
    } else {
        self->time = self->duration - (now - self->start);
    }
}

// Reset isn't read here, nor in MinOff and MaxOn.
static void Logics_Timer_Internal_Work_MinOn(LogicsTimer* self, uint8_t trigger, double now)
{
    if (!self->running) {
        if (trigger) {
            Logics_Timer_Start(self, now, 1);
        } else {
            self->active = 0;
            self->time = self->duration;
        }
        return;
    }
    // With duration 10 and a trigger at 100, a release at 103 leaves the output on until 110. A
    // trigger held beyond 110 keeps it on with 0 remaining, and the first pass without it turns it
    // off.
    bool over = now >= self->start + self->duration;
    if (trigger) {
        self->time = over ? 0 : self->duration - (now - self->start);
        return;
    }
    self->time = self->duration - (now - self->start);
    if (over) {
        self->active = 0;
        self->time = 0;
        self->running = 0;
    }
}

// start is the beginning of the off period here, 0 while none runs.
static void Logics_Timer_Internal_Work_MinOff(LogicsTimer* self, uint8_t trigger, double now)
{
    if (!self->running) {
        if (trigger) {
            Logics_Timer_Start(self, 0, 1);
        } else {
            self->active = 0;
            self->time = self->duration;
        }
        return;
    }
    if (self->start > 0) {
        // The trigger is ignored until the off period ends: dropped at 100 and back at 103 with
        // duration 10, it turns the output on again at 110.
        if (now < self->start + self->duration) {
            self->active = 0;
            self->time = self->duration - (now - self->start);
            return;
        }
        self->start = 0;
        self->time = self->duration;
        // The off period is over, so the output follows the trigger as it is now; without one the
        // cycle closes.
        self->active = trigger;
        if (!trigger)
            self->running = 0;
        return;
    }
    if (trigger) {
        self->active = 1;
        self->time = self->duration;
    } else {
        self->start = now;
        self->active = 0;
        self->time = self->duration;
    }
}

static void Logics_Timer_Internal_Work_MaxOn(LogicsTimer* self, uint8_t trigger, double now)
{
    if (!self->running) {
        if (trigger)
            Logics_Timer_Start(self, now, 1);
        else
            self->active = 0;
        return;
    }
    if (!trigger) {
        self->active = 0;
        self->time = 0;
        self->running = 0;
    } else if (self->start + self->duration > now) {
        self->time = self->duration - (now - self->start);
    } else {
        // The cycle stays open here, so the output can't come back until a pass without the
        // trigger has closed it.
        self->active = 0;
        self->time = 0;
    }
}

void Logics_Timer_Work(void* object, double now, int)
{
    LogicsTimer* self = (LogicsTimer*)object;
    // A NaN duration (a failed computation upstream) would never be reached
    // and freeze the timer: the previous duration stays.
    if (self->timeIn != nullptr && !std::isnan(*self->timeIn))
        self->duration = *self->timeIn;
    // An unconnected Enabled counts as true.
    uint8_t trigger = self->enabled == nullptr ? 1 : Logics_IsTrue(self->enabled);
    if (self->toggle != nullptr) {
        if (*self->toggle != 1) {
            self->toggleEdge = 0;
        } else if (!self->toggleEdge) {
            self->toggleEdge = 1;
            // Acts once per rise of Toggle. An active output is switched off with its whole cycle
            // state, and the return keeps the mode handler from starting a new cycle in the same
            // pass.
            if (self->active) {
                self->active = 0;
                self->time = 0;
                self->running = 0;
                self->waitRelease = 0;
                self->retrigEdge = 0;
                self->start = 0;
                return;
            }
            // Holds for this pass only; the next one takes the trigger from Enabled again.
            trigger = 1;
        }
    }
    switch (self->mode) {
    case LOGICS_TIMER_RETRIG_PULSE: Logics_Timer_Internal_Work_RetrigPulse(self, trigger, now); break;
    case LOGICS_TIMER_ON_DELAY:
    case LOGICS_TIMER_ON_DELAY_LATCHED: Logics_Timer_Internal_Work_OnDelay(self, trigger, now); break;
    case LOGICS_TIMER_OFF_DELAY: Logics_Timer_Internal_Work_OffDelay(self, trigger, now); break;
    case LOGICS_TIMER_MIN_ON: Logics_Timer_Internal_Work_MinOn(self, trigger, now); break;
    case LOGICS_TIMER_MIN_OFF: Logics_Timer_Internal_Work_MinOff(self, trigger, now); break;
    case LOGICS_TIMER_MAX_ON: Logics_Timer_Internal_Work_MaxOn(self, trigger, now); break;
    // An unknown mode leaves the outputs as they are.
    default: break;
    }
}

void Logics_Timer_Dispose(void* object) { WAllocator_Free(object); }
