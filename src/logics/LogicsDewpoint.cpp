/*
 * Computes a dew point from two connected inputs on each pass, with no memory apart from the last
 * output. Initialize creates the object and installs the other functions, and Work does the
 * arithmetic.
 */
#include "logics/LogicsDewpoint.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

// The Magnus coefficients. b is the single-precision 243.04 widened, as the
// controllers in the field compute it; results then agree to the last digit
// the units show.
constexpr double kMagnusA = 17.625;
constexpr double kMagnusB = (double)243.04f;

struct LogicsDewpoint {
    LogicsBlock* block;
    const double* temperature;
    const double* humidity;
    double output;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Temperature", offsetof(LogicsDewpoint, temperature)},
    {LOGICS_KIND_DEC, "Humidity", offsetof(LogicsDewpoint, humidity)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Output", offsetof(LogicsDewpoint, output)}};

int Logics_Dewpoint_Initialize(LogicsBlock* block, void** object)
{
    LogicsDewpoint* self = Logics_NewObject<LogicsDewpoint>(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_Dewpoint_GetOutputPtr, Logics_Dewpoint_GetInputPtr, Logics_Dewpoint_Work,
                   Logics_Dewpoint_Dispose);
    *object = self;
    return 0;
}

int Logics_Dewpoint_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Dewpoint_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Dewpoint_Work(void* object, double, int)
{
    LogicsDewpoint* self = (LogicsDewpoint*)object;
    // Both inputs are needed; while either is unconnected the last output stays.
    if (self->temperature == nullptr || self->humidity == nullptr)
        return;
    double t = *self->temperature;
    double rh = *self->humidity;
    // The logarithm below has no finite value for a humidity of 0 or less, so the output is set to
    // 0 instead.
    if (rh <= 0) {
        self->output = 0.0;
        return;
    }
    // For 20 degrees and 50 % the logarithm is about -0.693 and the quotient about 1.340, so g is
    // about 0.647 and the output about 9.26. At 100 % the logarithm is 0 and the formula gives
    // back the temperature itself.
    double g = log(rh / 100.0) + kMagnusA * t / (kMagnusB + t);
    self->output = kMagnusB * g / (kMagnusA - g);
}

void Logics_Dewpoint_Dispose(void* object) { WAllocator_Free(object); }
