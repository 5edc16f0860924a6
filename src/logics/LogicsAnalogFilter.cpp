/*
 * Smooths an analog value by moving the output a fraction of the way to the input on each pass.
 * Work first waits out a startup time, then picks a strength from the size of the change and
 * divides the change by it. The output is its own memory: each pass starts from the last one, and
 * Initialize restores it from the block storage, so filtering goes on from the stored value.
 */
#include "logics/LogicsAnalogFilter.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

// Wired settings replace the constants in level, threshold and aggression; startupEnd and lastTime
// use 0 as "not set yet".
struct LogicsAnalogFilter {
    LogicsBlock* block;
    const double* input;
    const uint8_t* bypass;
    const double* levelIn;
    const double* thresholdIn;
    const double* aggressionIn;
    double output;
    double strength;
    double startupTime; // seconds
    double level;
    double threshold;
    double aggression;
    double startupEnd; // engine seconds; 0 not started
    double lastTime; // engine seconds; 0 none
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsAnalogFilter, input)},
    {LOGICS_KIND_BOOL, "Bypass", offsetof(LogicsAnalogFilter, bypass)},
    {LOGICS_KIND_DEC, "Level", offsetof(LogicsAnalogFilter, levelIn)},
    {LOGICS_KIND_DEC, "Threshold", offsetof(LogicsAnalogFilter, thresholdIn)},
    {LOGICS_KIND_DEC, "Aggression", offsetof(LogicsAnalogFilter, aggressionIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsAnalogFilter, output)},
    {LOGICS_KIND_DEC, "Strength", offsetof(LogicsAnalogFilter, strength)},
};

int Logics_AnalogFilter_Initialize(LogicsBlock* block, void** object)
{
    LogicsAnalogFilter* self = Logics_NewObject<LogicsAnalogFilter>(block);
    if (self == nullptr)
        return -1;
    self->startupTime = Logics_ConstantFinite(block, "StartupTime", 10.0);
    self->level = Logics_ConstantFinite(block, "Level", 10.0);
    self->threshold = Logics_ConstantFinite(block, "Threshold", 10.0);
    self->aggression = Logics_ConstantFinite(block, "Aggression", 10.0);
    // This value is also what "Output" shows until the startup time is over.
    self->output = Logics_StoredNumber(block, "output", 0.0);
    Logics_Install(block, Logics_AnalogFilter_GetOutputPtr, Logics_AnalogFilter_GetInputPtr, Logics_AnalogFilter_Work,
                   Logics_AnalogFilter_Dispose);
    *object = self;
    return 0;
}

int Logics_AnalogFilter_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_AnalogFilter_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// An unwired or non-finite setting leaves the held one in force, so a bad reading falls back to
// the last good value.
static void Logics_AnalogFilter_Take(const double* slot, double* held)
{
    if (slot != nullptr && std::isfinite(*slot))
        *held = *slot;
}

void Logics_AnalogFilter_Work(void* object, double now, int pulse)
{
    LogicsAnalogFilter* self = (LogicsAnalogFilter*)object;
    if (self->input == nullptr)
        return;
    Logics_AnalogFilter_Take(self->levelIn, &self->level);
    Logics_AnalogFilter_Take(self->thresholdIn, &self->threshold);
    Logics_AnalogFilter_Take(self->aggressionIn, &self->aggression);
    // The wait begins at the first pass with a wired input: a first pass at 100 with StartupTime
    // 10 gives the first new output at 110. Bypass has to wait as well.
    if (self->startupEnd == 0) {
        self->startupEnd = now + self->startupTime;
        return;
    }
    if (now < self->startupEnd)
        return;
    // Makes the elapsed time 0 on the first filtering pass instead of counting from engine start.
    if (self->lastTime == 0)
        self->lastTime = now;
    double x = *self->input;
    // A non-finite input would stay in the output for good: skipped.
    if (std::isfinite(x)) {
        // Bypass writes the output itself, so filtering later resumes from the last bypassed value
        // without a jump back. "Strength" is left as it was.
        if (Logics_IsTrue(self->bypass)) {
            self->output = x;
        } else {
            double diff = x - self->output;
            // Small changes are damped more. With all settings at 10 and no time elapsed, going
            // from 20 to 25 has strength 20 and moves by 5/21 to about 20.24; going from 20 to 120
            // has strength 10 and moves by 100/11 to about 29.09.
            double strength = fabs(diff) < self->threshold ? self->level + self->aggression : self->level;
            self->strength = strength * (1.0 + (now - self->lastTime) / 1000.0);
            // A divisor below 1 overshoots the input, below 0.5 it diverges.
            double divisor = fmax(self->strength + 1.0, 1.0);
            double output = self->output + diff / divisor;
            // Two finite values can still overflow when subtracted; the old output is then kept,
            // as it feeds the next pass.
            if (std::isfinite(output))
                self->output = output;
        }
    }
    // Also advanced when the input was skipped, so a run of bad readings does not count as elapsed
    // time later.
    self->lastTime = now;
    // Passes with a negative pulse update the output but do not store it.
    if (pulse >= 0)
        Logics_StoreNumber(self->block, "output", self->output);
}

void Logics_AnalogFilter_Dispose(void* object) { WAllocator_Free(object); }
