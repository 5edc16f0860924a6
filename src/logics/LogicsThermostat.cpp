/*
 * Switches an output by comparing a temperature with a band around a setpoint. Initialize loads
 * the settings from constants, and Work lets connected inputs replace them before it compares.
 * Between the bounds nothing is written, so "Active" is itself the memory of the controller and
 * must survive from pass to pass.
 */
#include "logics/LogicsThermostat.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"

#include <cmath>
#include <cstddef>

struct LogicsThermostat {
    LogicsBlock* block;
    const double* temperature;
    const double* setPointIn;
    const double* hysteresisIn;
    uint8_t active;
    uint8_t error;
    // Setting in force: it starts as the constant and then keeps the last finite input value.
    double setpoint;
    double hysteresis;
    uint8_t cooling;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Temperature", offsetof(LogicsThermostat, temperature)},
    {LOGICS_KIND_DEC, "SetPoint", offsetof(LogicsThermostat, setPointIn)},
    {LOGICS_KIND_DEC, "Hysteresis", offsetof(LogicsThermostat, hysteresisIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsThermostat, active)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsThermostat, error)},
};

int Logics_Thermostat_Initialize(LogicsBlock* block, void** object)
{
    LogicsThermostat* self = Logics_NewObject<LogicsThermostat>(block);
    if (self == nullptr)
        return -1;
    self->setpoint = Logics_FiniteConstantDec(block, "SetPoint", 20.0);
    self->hysteresis = Logics_FiniteConstantDec(block, "Hysteresis", 2.0);
    self->cooling = Logics_ConstantBool(block, "Cooling", 0);
    Logics_Install(block, Logics_Thermostat_GetOutputPtr, Logics_Thermostat_GetInputPtr, Logics_Thermostat_Work,
                   Logics_Thermostat_Dispose);
    *object = self;
    return 0;
}

int Logics_Thermostat_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Thermostat_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Thermostat_Work(void* object, double, int)
{
    LogicsThermostat* self = (LogicsThermostat*)object;
    // Without a connected temperature both outputs keep their values.
    if (self->temperature == nullptr)
        return;
    double t = *self->temperature;
    if (std::isnan(t)) {
        self->active = 0;
        self->error = 1;
        return;
    }
    self->error = 0;
    // A NaN bound would fail both comparisons and hold "Active" for good
    // (a heater left on): only finite values replace the settings.
    Logics_TakeFinite(self->setPointIn, &self->setpoint);
    Logics_TakeFinite(self->hysteresisIn, &self->hysteresis);
    // With the defaults 20 and 2 the bounds are 18 and 22: heating turns on at 18, stays on at 20
    // and turns off at 22.
    double low = self->setpoint - self->hysteresis;
    double high = self->setpoint + self->hysteresis;
    // With a hysteresis of 0 both bounds meet at the setpoint, and the branch tested first wins: a
    // temperature equal to it turns the output on in either mode.
    if (!self->cooling) {
        if (t <= low)
            self->active = 1;
        else if (t >= high)
            self->active = 0;
    } else {
        if (t >= high)
            self->active = 1;
        else if (t <= low)
            self->active = 0;
    }
}

void Logics_Thermostat_Dispose(void* object) { WAllocator_Free(object); }
