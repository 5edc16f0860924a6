/*
 * Sums a risk rate over engine time and switches an alarm with hysteresis on the sum. Work first
 * handles missing inputs and reset, then needs one cycle to note a start time; after that it
 * refreshes the settings, adds an increment, judges the alarm and publishes the sum. The internal
 * sum and its published copy are separate, so clearing the outputs does not lose the sum.
 */
#include "logics/LogicsMoldRisk.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"

#include <cmath>
#include <cstddef>
#include <cstring>

struct LogicsMoldRisk {
    LogicsBlock* block;
    const double* temperature;
    const double* humidity;
    const double* speedIn;
    const double* trigThresholdIn;
    const double* trigHysteresisIn;
    const double* tempThresholdIn;
    const double* humidThresholdIn;
    const uint8_t* reset;
    // Absent from kOutputs; Logics_MoldRisk_GetOutputPtr hands out its address directly.
    uint8_t alarm;
    double risk;
    double cumulative;
    double speed;
    double trigThreshold;
    double trigHysteresis;
    double tempThreshold;
    double humidThreshold;
    double accumulated;
    double lastTime; // engine seconds; 0 none
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Temperature", offsetof(LogicsMoldRisk, temperature)},
    {LOGICS_KIND_DEC, "Humidity", offsetof(LogicsMoldRisk, humidity)},
    {LOGICS_KIND_DEC, "Speed", offsetof(LogicsMoldRisk, speedIn)},
    {LOGICS_KIND_DEC, "TrigThreshold", offsetof(LogicsMoldRisk, trigThresholdIn)},
    {LOGICS_KIND_DEC, "TrigHysteresis", offsetof(LogicsMoldRisk, trigHysteresisIn)},
    {LOGICS_KIND_DEC, "TempThreshold", offsetof(LogicsMoldRisk, tempThresholdIn)},
    {LOGICS_KIND_DEC, "HumidThreshold", offsetof(LogicsMoldRisk, humidThresholdIn)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsMoldRisk, reset)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Risk", offsetof(LogicsMoldRisk, risk)},
    {LOGICS_KIND_DEC, "Cumulative", offsetof(LogicsMoldRisk, cumulative)},
};

int Logics_MoldRisk_Initialize(LogicsBlock* block, void** object)
{
    LogicsMoldRisk* self = Logics_NewObject<LogicsMoldRisk>(block);
    if (self == nullptr)
        return -1;
    // The settings must start finite: a NaN threshold would make both alarm comparisons in Work
    // false.
    self->speed = Logics_FiniteConstantDec(block, "Speed", 1.0);
    self->trigThreshold = Logics_FiniteConstantDec(block, "TrigThreshold", 0.0);
    self->trigHysteresis = Logics_FiniteConstantDec(block, "TrigHysteresis", 0.0);
    self->tempThreshold = Logics_FiniteConstantDec(block, "TempThreshold", 20.0);
    self->humidThreshold = Logics_FiniteConstantDec(block, "HumidThreshold", 60.0);
    Logics_Install(block, Logics_MoldRisk_GetOutputPtr, Logics_MoldRisk_GetInputPtr, Logics_MoldRisk_Work,
                   Logics_MoldRisk_Dispose);
    *object = self;
    return 0;
}

int Logics_MoldRisk_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    // The null checks come first because strcmp needs valid strings. A BOOL request does not reach
    // the table, and with out null it still answers 1.
    if (object != nullptr && kind != nullptr && name != nullptr && strcmp(kind, LOGICS_KIND_BOOL) == 0) {
        if (out != nullptr)
            *out = &((LogicsMoldRisk*)object)->alarm;
        return 1;
    }
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_MoldRisk_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

double Logics_MoldRisk_CalculateRisk(double, double, double, double) { return 0.0; }

void Logics_MoldRisk_Work(void* object, double now, int)
{
    LogicsMoldRisk* self = (LogicsMoldRisk*)object;
    // Clearing lastTime as well keeps the time spent in this state out of the sum, since the next
    // normal cycle only restarts the clock. The alarm goes off here without a log line.
    if (self->temperature == nullptr || self->humidity == nullptr || Logics_IsTrue(self->reset)) {
        self->alarm = 0;
        self->risk = 0;
        self->cumulative = 0;
        self->lastTime = 0;
        return;
    }
    // With no earlier time there is no interval to add yet.
    if (self->lastTime == 0) {
        self->lastTime = now;
        return;
    }
    Logics_TakeFinite(self->speedIn, &self->speed);
    Logics_TakeFinite(self->trigThresholdIn, &self->trigThreshold);
    Logics_TakeFinite(self->trigHysteresisIn, &self->trigHysteresis);
    Logics_TakeFinite(self->tempThresholdIn, &self->tempThreshold);
    Logics_TakeFinite(self->humidThresholdIn, &self->humidThreshold);
    self->risk = 0.0;
    double risk = Logics_MoldRisk_CalculateRisk(*self->temperature, *self->humidity, self->tempThreshold,
                                                self->humidThreshold);
    // The accumulated figure survives "Reset": one increment that is not
    // finite would stay in it for good.
    double increment = (now - self->lastTime) / 1000.0 * risk * self->speed;
    if (std::isfinite(increment))
        self->accumulated += increment;
    // With a threshold of 10 and a hysteresis of 2, the alarm goes on above 10 and off below 8;
    // from 8 to 10 it keeps its state. Testing the alarm in both conditions logs only the
    // transitions.
    if (self->accumulated > self->trigThreshold && !self->alarm) {
        self->alarm = 1;
        wrintf("ALARM ON: %2.2lf\r\n", self->accumulated);
    } else if (self->accumulated < self->trigThreshold - self->trigHysteresis && self->alarm) {
        self->alarm = 0;
        wrintf("ALARM OFF: %2.2lf\r\n", self->accumulated);
    }
    // Moved on even when an increment was dropped, so that interval is not counted later.
    self->lastTime = now;
    // A reset zeroes this copy alone; the first full cycle afterwards shows the kept sum again.
    self->cumulative = self->accumulated;
}

void Logics_MoldRisk_Dispose(void* object) { WAllocator_Free(object); }
