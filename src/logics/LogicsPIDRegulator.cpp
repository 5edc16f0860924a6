/*
 * Regulates a measured temperature towards a setpoint and limits how fast the result may move.
 * Settings start from the block's constants, and connected inputs can replace them while it runs.
 * Each Work refreshes the settings, passes changed ones to PID2, lets PID2 compute when it is due,
 * and then shapes the result into the output. PID2 exchanges values with the object through field
 * addresses given at Initialize, so the object must stay at one address for its whole life.
 */
#include "logics/LogicsPIDRegulator.h"

#include "foundation/Memory.h"
#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"
#include "logics/support/PID2.h"

#include <cmath>
#include <cstddef>

struct LogicsPIDRegulator {
    LogicsBlock* block;
    // The pointers down to position are input slots, null while unconnected. The plain fields
    // further down hold the settings in use.
    const double* temperature;
    const double* setPointIn;
    const double* proportionalIn;
    const double* integralIn;
    const double* derivativeIn;
    const double* lowLimitIn;
    const double* highLimitIn;
    const uint8_t* pilot;
    const double* position;
    double output;
    double undamped;
    double raw;
    double error;
    uint8_t integralActive;
    double setpoint;
    double proportional;
    double integral;
    double derivative;
    double lowLimit;
    double highLimit;
    double integrErrLimit;
    double offset;
    double sampleTime;
    double deadZone;
    double damping;
    uint32_t direction;
    double controllerInput;
    double controllerOutput;
    // 0 until the first pass with a finite temperature, which computes regardless of dead zone and
    // sample time.
    uint8_t started;
    PID2 pid;
    // Ramp position at full precision. Ramping from the two-decimal output instead would lose
    // every step smaller than 0.01.
    double damped;
    double lastDampingTime; // engine seconds; 0 none
    double dampingRate;     // per second
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Temperature", offsetof(LogicsPIDRegulator, temperature)},
    {LOGICS_KIND_DEC, "SetPoint", offsetof(LogicsPIDRegulator, setPointIn)},
    {LOGICS_KIND_DEC, "Proportional", offsetof(LogicsPIDRegulator, proportionalIn)},
    {LOGICS_KIND_DEC, "Integral", offsetof(LogicsPIDRegulator, integralIn)},
    {LOGICS_KIND_DEC, "Derivative", offsetof(LogicsPIDRegulator, derivativeIn)},
    {LOGICS_KIND_DEC, "LowLimit", offsetof(LogicsPIDRegulator, lowLimitIn)},
    {LOGICS_KIND_DEC, "HighLimit", offsetof(LogicsPIDRegulator, highLimitIn)},
    {LOGICS_KIND_BOOL, "Pilot", offsetof(LogicsPIDRegulator, pilot)},
    {LOGICS_KIND_DEC, "Position", offsetof(LogicsPIDRegulator, position)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsPIDRegulator, output)},
    {LOGICS_KIND_DEC, "Undamped", offsetof(LogicsPIDRegulator, undamped)},
    {LOGICS_KIND_DEC, "Raw", offsetof(LogicsPIDRegulator, raw)},
    {LOGICS_KIND_DEC, "Error", offsetof(LogicsPIDRegulator, error)},
    {LOGICS_KIND_BOOL, "IntegralActive", offsetof(LogicsPIDRegulator, integralActive)},
};

int Logics_PIDRegulator_Initialize(LogicsBlock* block, void** object)
{
    LogicsPIDRegulator* self = Logics_NewObject<LogicsPIDRegulator>(block);
    if (self == nullptr)
        return -1;
    self->setpoint = Logics_FiniteConstantDec(block, "SetPoint", 20.0);
    // A band of 0 divides by zero and a negative gain or sample time makes
    // PID2 refuse the tune and run with no gains: such values take the default.
    self->proportional = Logics_FiniteConstantDec(block, "Proportional", 1.0);
    if (self->proportional <= 0)
        self->proportional = 1.0;
    self->integral = Logics_FiniteConstantDec(block, "Integral", 1200.0);
    // Unlike the other two gains, an integral of 0 is accepted here; only negative values fall
    // back to the default.
    if (self->integral < 0)
        self->integral = 1200.0;
    self->derivative = Logics_FiniteConstantDec(block, "Derivative", 1.0);
    if (self->derivative <= 0)
        self->derivative = 1.0;
    self->lowLimit = Logics_FiniteConstantDec(block, "LowLimit", 0.0);
    self->highLimit = Logics_FiniteConstantDec(block, "HighLimit", 100.0);
    self->integrErrLimit = Logics_FiniteConstantDec(block, "IntegrErrLimit", 0.0);
    self->offset = Logics_FiniteConstantDec(block, "Offset", 0.0);
    self->sampleTime = Logics_FiniteConstantDec(block, "SampleTime", 1.0);
    if (self->sampleTime <= 0)
        self->sampleTime = 1.0;
    self->deadZone = Logics_FiniteConstantDec(block, "DeadZone", 0.0);
    self->damping = Logics_FiniteConstantDec(block, "Damping", 100.0);
    self->direction = 0;
    LogicsBlock_GetConstant_ENUM(block, "Direction", &self->direction);

    // PID2 gets the addresses of its input, output and setpoint, but copies of the gains. A new
    // setpoint therefore takes effect by plain assignment, while changed gains need PID2_tune.
    PID2_init(&self->pid, &self->controllerInput, &self->controllerOutput, &self->setpoint, self->proportional,
              self->integral, self->derivative, self->integrErrLimit, self->offset);
    PID2_limits(&self->pid, self->lowLimit, self->highLimit);
    PID2_setsampletime(&self->pid, self->sampleTime);

    // Kept when damping is 0 or less, where the ramp is not used, or when both limits are equal
    // and give no span to divide.
    self->dampingRate = 1.0;
    double span = self->highLimit - self->lowLimit;
    // Limits 0 and 100 with a damping of 50 s give 2 units per second. The absolute value keeps
    // the rate positive if the limits are swapped. The rate is set only here, so limits that
    // arrive later through inputs do not change it.
    if (self->damping > 0 && span != 0)
        self->dampingRate = fabs(span) / self->damping;

    Logics_Install(block, Logics_PIDRegulator_GetOutputPtr, Logics_PIDRegulator_GetInputPtr,
                   Logics_PIDRegulator_Work, Logics_PIDRegulator_Dispose);
    *object = self;
    return 0;
}

int Logics_PIDRegulator_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_PIDRegulator_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// A connected input's finite value that differs from the setting (and, with
// positive, is above 0; with nonNegative, at least 0) replaces it; 1 then.
static int Logics_PIDRegulator_TakeChanged(const double* slot, double* setting, bool positive, bool nonNegative)
{
    // An equal value returns 0, which spares PID2 a retune on every pass. Since the setting is
    // overwritten, a disconnected input leaves its last accepted value in force, not the block's
    // constant.
    if (slot == nullptr || !std::isfinite(*slot) || *slot == *setting)
        return 0;
    // With positive set, an input of 0 is ignored and the old setting stays; with nonNegative set,
    // 0 is accepted.
    if ((positive && !(*slot > 0)) || (nonNegative && !(*slot >= 0)))
        return 0;
    *setting = *slot;
    return 1;
}

static void Logics_PIDRegulator_Damp(LogicsPIDRegulator* self, double now)
{
    // The first call has no earlier time to measure from, so dt is 0 and the ramp does not move in
    // that pass.
    double dt = self->lastDampingTime > 0 ? now - self->lastDampingTime : 0;
    self->lastDampingTime = now;
    // The limits may have moved since the last pass, so the ramp position is brought back between
    // them before it steps.
    if (self->damped > self->highLimit)
        self->damped = self->highLimit;
    else if (self->damped < self->lowLimit)
        self->damped = self->lowLimit;
    double target = self->controllerOutput;
    if (target > self->damped) {
        // Steps by the elapsed time but never past the target: from 20 towards 50 at 1 per second,
        // a pass 0.5 s later gives 20.5, and from 49.8 it stops at 50.
        double next = self->damped + dt * self->dampingRate;
        self->damped = next < target ? next : target;
    } else if (target < self->damped) {
        double next = self->damped - dt * self->dampingRate;
        self->damped = next > target ? next : target;
    }
    // Two decimals, cut toward zero (-0.005 gives 0.0, not -0.0).
    self->output = (double)Memory_DoubleToInt64(self->damped * 100.0, INT64_MIN, INT64_MAX) / 100.0;
}

void Logics_PIDRegulator_Work(void* object, double now, int)
{
    LogicsPIDRegulator* self = (LogicsPIDRegulator*)object;
    // A reading that is not finite counts as no reading for this pass: the
    // controller keeps its state and resumes from it.
    if (self->temperature == nullptr || !std::isfinite(*self->temperature)) {
        // Only the shown output is zeroed. The ramp position stays, so damping later continues
        // from there and not from 0.
        self->output = 0.0;
        self->error = 0.0;
    } else {
        double temperature = *self->temperature;
        self->controllerInput = temperature;
        Logics_TakeFinite(self->setPointIn, &self->setpoint);

        bool gains = false;
        // The non-short-circuit |= matters: each input must be taken over even when an earlier one
        // has already changed.
        gains |= Logics_PIDRegulator_TakeChanged(self->proportionalIn, &self->proportional, true, false) != 0;
        gains |= Logics_PIDRegulator_TakeChanged(self->integralIn, &self->integral, false, true) != 0;
        gains |= Logics_PIDRegulator_TakeChanged(self->derivativeIn, &self->derivative, true, false) != 0;
        bool low = Logics_PIDRegulator_TakeChanged(self->lowLimitIn, &self->lowLimit, false, false) != 0;
        // The call stands left of || so the high limit is taken over even when the low one
        // changed; swapping the operands would skip it in that pass.
        if (Logics_PIDRegulator_TakeChanged(self->highLimitIn, &self->highLimit, false, false) || low) {
            PID2_limits(&self->pid, self->lowLimit, self->highLimit);
            gains = true;
        }
        if (gains)
            PID2_tune(&self->pid, self->proportional, self->integral, self->derivative);

        // Pilot mode needs both inputs connected; Pilot at 1 without a Position leaves normal
        // control running.
        bool pilot = self->pilot != nullptr && self->position != nullptr && *self->pilot == 1;
        if (pilot)
            PID2_setOutput(&self->pid, *self->position);

        if (!self->started)
            PID2_compute(&self->pid, now);
        else if (fabs(temperature - self->setpoint) > self->deadZone && PID2_need_compute(&self->pid, now))
            PID2_compute(&self->pid, now);
        self->started = 1;

        self->integralActive = self->pid.integrated;
        self->undamped = self->controllerOutput;
        if (pilot) {
            self->output = self->controllerOutput;
            // The ramp position follows the pilot value, so damping starts from that value once
            // pilot mode ends.
            self->damped = self->controllerOutput;
        } else if (self->damping <= 0) {
            // Without damping the output is passed on at full precision; the cut to two decimals
            // belongs to the ramp.
            self->output = self->controllerOutput;
        } else {
            Logics_PIDRegulator_Damp(self, now);
        }
        self->error = temperature - self->setpoint;
    }
    // Last guard for whatever reads these ports: an infinite or NaN result is shown as 0.
    if (!std::isfinite(self->output))
        self->output = 0.0;
    if (!std::isfinite(self->undamped))
        self->undamped = 0.0;
    self->raw = self->pid.lastOutput;
}

void Logics_PIDRegulator_Dispose(void* object) { WAllocator_Free(object); }
