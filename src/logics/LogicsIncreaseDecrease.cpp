#include "logics/LogicsIncreaseDecrease.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

struct LogicsIncreaseDecrease {
    LogicsBlock* block;
    const double* input;
    const uint8_t* disable;
    double position; // estimated, never measured
    uint8_t increase;
    uint8_t decrease;
    double startup; // seconds left of the closing run
    double time; // full-stroke seconds
    double max;
    double min;
    double edges;
    double deadZone;
    double lastTime; // engine seconds; 0 none
    uint8_t moving;
    double closingEnd; // engine seconds; 0 not started, -1.0 finished
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsIncreaseDecrease, input)},
    {LOGICS_KIND_BOOL, "Disable", offsetof(LogicsIncreaseDecrease, disable)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Position", offsetof(LogicsIncreaseDecrease, position)},
    {LOGICS_KIND_BOOL, "Increase", offsetof(LogicsIncreaseDecrease, increase)},
    {LOGICS_KIND_BOOL, "Decrease", offsetof(LogicsIncreaseDecrease, decrease)},
    {LOGICS_KIND_DEC, "Startup", offsetof(LogicsIncreaseDecrease, startup)},
};

int Logics_IncreaseDecrease_Initialize(LogicsBlock* block, void** object)
{
    LogicsIncreaseDecrease* self = Logics_NewObject<LogicsIncreaseDecrease>(block);
    if (self == nullptr)
        return -1;
    self->time = Logics_ConstantFinite(block, "Time", 120.0);
    // A stroke of no time or a negative one has no speed.
    if (self->time <= 0)
        self->time = 120.0;
    self->max = Logics_ConstantFinite(block, "Max", 100.0);
    self->min = Logics_ConstantFinite(block, "Min", 0.0);
    // A range that is empty or upside down would make the speed 0 or negative.
    if (!(self->max > self->min)) {
        wrintf("IncreaseDecrease: Max %f not above Min %f, using 100 and 0\r\n", self->max, self->min);
        self->max = 100.0;
        self->min = 0.0;
    }
    self->edges = Logics_ConstantFinite(block, "Edges", 0.2);
    self->deadZone = Logics_ConstantFinite(block, "DeadZone", 0.2);
    if (self->deadZone < 0)
        self->deadZone = 0.2;
    Logics_Install(block, Logics_IncreaseDecrease_GetOutputPtr, Logics_IncreaseDecrease_GetInputPtr,
                   Logics_IncreaseDecrease_Work, Logics_IncreaseDecrease_Dispose);
    *object = self;
    return 0;
}

int Logics_IncreaseDecrease_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_IncreaseDecrease_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_IncreaseDecrease_Work(void* object, double now, int)
{
    LogicsIncreaseDecrease* self = (LogicsIncreaseDecrease*)object;
    self->increase = 0;
    self->decrease = 0;
    // A NaN or infinite setpoint counts as Disable for the pass: chasing it
    // would run the estimate past Min with Decrease held.
    if (Logics_IsTrue(self->disable) || (self->input != nullptr && !std::isfinite(*self->input))) {
        self->lastTime = now;
        return;
    }
    // The closing run: the position is estimated, so a full stroke toward
    // Min first makes the estimate true.
    if (self->closingEnd == 0) {
        self->closingEnd = now + self->time;
        self->startup = self->time;
        return;
    }
    if (self->closingEnd > 0) {
        if (now < self->closingEnd) {
            self->position = 0;
            self->decrease = 1;
            self->startup = self->closingEnd - now;
            return;
        }
        self->startup = 0;
        self->closingEnd = -1.0;
    }
    if (self->input == nullptr)
        return;
    if (self->lastTime == 0) {
        self->lastTime = now;
        return;
    }
    double target = fmin(fmax(*self->input, self->min), self->max);
    if (!self->moving && fabs(self->position - target) > self->deadZone)
        self->moving = 1;
    if (self->moving) {
        double step = (self->max - self->min) / self->time * (now - self->lastTime);
        if (self->position < target) {
            self->increase = 1;
            self->position += step;
            if (self->position >= target) {
                self->position = target;
                self->moving = 0;
            }
        } else {
            self->decrease = 1;
            self->position -= step;
            if (self->position <= target) {
                self->position = target;
                self->moving = 0;
            }
        }
    }
    // Near an end the actuator is driven against its stop for as long as the
    // setpoint stays there.
    if (target < self->min + self->edges)
        self->decrease = 1;
    else if (target > self->max - self->edges)
        self->increase = 1;
    self->lastTime = now;
}

void Logics_IncreaseDecrease_Dispose(void* object) { WAllocator_Free(object); }
