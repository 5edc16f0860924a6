/*
 * Generates a sine wave by adding up a phase from pass to pass. Work checks Enable, Sync and Pause
 * in this order, takes over the connected settings and then lets generate_sine_wave advance the
 * phase by the time since lastTime. Because the phase is accumulated and not computed from the
 * absolute time, a new frequency bends the wave without a jump.
 */
#include "logics/LogicsSineWave.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

struct LogicsSineWave {
    LogicsBlock* block;
    const uint8_t* enable;
    const uint8_t* sync;
    const uint8_t* pause;
    const double* frequencyIn;
    const double* amplitudeIn;
    const double* offsetIn;
    double output;
    double phase; // degrees
    // Frequency, amplitude and offset start from the constants and afterwards keep the last finite
    // value seen on their input.
    double frequency; // Hz
    double amplitude;
    double offset;
    double lastTime; // engine seconds; 0 none
    // 1 once the current true period of Sync has done its restart; a false Sync arms it again.
    uint8_t syncEdge;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Enable", offsetof(LogicsSineWave, enable)},
    {LOGICS_KIND_BOOL, "Sync", offsetof(LogicsSineWave, sync)},
    {LOGICS_KIND_BOOL, "Pause", offsetof(LogicsSineWave, pause)},
    {LOGICS_KIND_DEC, "Frequency", offsetof(LogicsSineWave, frequencyIn)},
    {LOGICS_KIND_DEC, "Amplitude", offsetof(LogicsSineWave, amplitudeIn)},
    {LOGICS_KIND_DEC, "Offset", offsetof(LogicsSineWave, offsetIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsSineWave, output)},
    {LOGICS_KIND_DEC, "Phase", offsetof(LogicsSineWave, phase)},
};

int Logics_SineWave_Initialize(LogicsBlock* block, void** object)
{
    LogicsSineWave* self = Logics_NewObject<LogicsSineWave>(block);
    if (self == nullptr)
        return -1;
    self->frequency = Logics_ConstantFinite(block, "Frequency", 1.0);
    self->amplitude = Logics_ConstantFinite(block, "Amplitude", 1.0);
    self->offset = Logics_ConstantFinite(block, "Offset", 1.0);
    Logics_Install(block, Logics_SineWave_GetOutputPtr, Logics_SineWave_GetInputPtr, Logics_SineWave_Work,
                   Logics_SineWave_Dispose);
    *object = self;
    return 0;
}

int Logics_SineWave_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_SineWave_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// A NaN phase would feed itself on every later pass: only finite settings are taken.
static void Logics_SineWave_Take(const double* slot, double* held)
{
    if (slot != nullptr && std::isfinite(*slot))
        *held = *slot;
}

static void generate_sine_wave(LogicsSineWave* self, double now)
{
    // One turn is 360 degrees: from phase 0, 0.25 Hz over 1 second gives 90, and amplitude 2 with
    // offset 1 then puts out 3. fmod keeps the sign, so a negative frequency runs the phase from 0
    // down towards -360.
    double phase = fmod(self->phase + self->frequency * 360.0 * (now - self->lastTime), 360.0);
    // A frequency near the largest double overflows the product; the phase holds then.
    if (std::isfinite(phase))
        self->phase = phase;
    self->output = sin(self->phase * 3.141592653589793 / 180.0) * self->amplitude + self->offset;
    self->lastTime = now;
}

void Logics_SineWave_Work(void* object, double now, int)
{
    LogicsSineWave* self = (LogicsSineWave*)object;
    // Comes first, so Sync and Pause have no effect while the block is disabled. An unconnected
    // Enable counts as true.
    if (self->enable != nullptr && !Logics_IsTrue(self->enable)) {
        self->output = 0;
        self->phase = 0;
        return;
    }
    if (self->sync != nullptr) {
        if (!Logics_IsTrue(self->sync)) {
            self->syncEdge = 0;
        } else if (!self->syncEdge) {
            // With no time elapsed and phase 0, the same pass puts out just the offset, unless
            // Pause holds the output.
            self->lastTime = now;
            self->phase = 0;
            self->syncEdge = 1;
        }
    }
    if (Logics_IsTrue(self->pause)) {
        // The reference time moves along during a pause, so the wave resumes at the phase where it
        // stopped.
        self->lastTime = now;
        return;
    }
    Logics_SineWave_Take(self->frequencyIn, &self->frequency);
    Logics_SineWave_Take(self->amplitudeIn, &self->amplitude);
    Logics_SineWave_Take(self->offsetIn, &self->offset);
    // The first pass only sets the reference, rounded down to a full second: started at 12.3 it
    // takes 12, and a pass at 12.4 advances the phase by 0.4 seconds.
    if (self->lastTime == 0) {
        self->lastTime = floor(now);
        return;
    }
    generate_sine_wave(self, now);
}

void Logics_SineWave_Dispose(void* object) { WAllocator_Free(object); }
