/*
 * Computes sunset and sunrise for a position and tells whether it is day or night there. Work
 * picks the time to look at, refreshes position and offsets from their inputs and derives the two
 * flags and the start of the UTC day. It then calls Track once for sunset and once for sunrise;
 * Track gets the day's event, and where needed the following day's, from Event. The results are
 * epoch seconds, with -1 for a day without the event.
 */
#include "logics/LogicsSolar.h"

#include "foundation/SystemTime.h"
#include "logics/LogicsBlockKit.h"
#include "logics/support/clock.h"
#include "logics/support/solar.h"

#include <cmath>
#include <cstddef>

struct LogicsSolar {
    LogicsBlock* block;
    const double* time;
    const double* latitudeIn;
    const double* longitudeIn;
    const double* nightOffsetIn;
    const double* dayOffsetIn;
    double systemTime;
    double todaysSunset;
    double nextSunset;
    double timeToNextSunset;
    double todaysSunrise;
    double nextSunrise;
    double timeToNextSunrise;
    uint8_t isNight;
    uint8_t isDay;
    // Position and offsets start from the constants and then keep the last finite value of their
    // input.
    double latitude;
    double longitude;
    double nightOffset;
    double dayOffset;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsSolar, time)},
    {LOGICS_KIND_DEC, "Latitude", offsetof(LogicsSolar, latitudeIn)},
    {LOGICS_KIND_DEC, "Longitude", offsetof(LogicsSolar, longitudeIn)},
    {LOGICS_KIND_DEC, "IsNightOffset", offsetof(LogicsSolar, nightOffsetIn)},
    {LOGICS_KIND_DEC, "IsDayOffset", offsetof(LogicsSolar, dayOffsetIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "SystemTime", offsetof(LogicsSolar, systemTime)},
    {LOGICS_KIND_DEC, "TodaysSunset", offsetof(LogicsSolar, todaysSunset)},
    {LOGICS_KIND_DEC, "NextSunset", offsetof(LogicsSolar, nextSunset)},
    {LOGICS_KIND_DEC, "TimeToNextSunset", offsetof(LogicsSolar, timeToNextSunset)},
    {LOGICS_KIND_DEC, "TodaysSunrise", offsetof(LogicsSolar, todaysSunrise)},
    {LOGICS_KIND_DEC, "NextSunrise", offsetof(LogicsSolar, nextSunrise)},
    {LOGICS_KIND_DEC, "TimeToNextSunrise", offsetof(LogicsSolar, timeToNextSunrise)},
    {LOGICS_KIND_BOOL, "IsNight", offsetof(LogicsSolar, isNight)},
    {LOGICS_KIND_BOOL, "IsDay", offsetof(LogicsSolar, isDay)},
};

int Logics_Solar_Initialize(LogicsBlock* block, void** object)
{
    LogicsSolar* self = Logics_NewObject<LogicsSolar>(block);
    if (self == nullptr)
        return -1;
    self->latitude = Logics_ConstantFinite(block, "Latitude", 0.0);
    self->longitude = Logics_ConstantFinite(block, "Longitude", 0.0);
    self->nightOffset = Logics_ConstantFinite(block, "IsNightOffset", 0.0);
    self->dayOffset = Logics_ConstantFinite(block, "IsDayOffset", 0.0);
    block->divider = 1;
    Logics_Install(block, Logics_Solar_GetOutputPtr, Logics_Solar_GetInputPtr, Logics_Solar_Work, Logics_Solar_Dispose);
    *object = self;
    return 0;
}

int Logics_Solar_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Solar_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// A non-finite position or offset would give no date and no event: not taken.
static void Logics_Solar_Take(const double* slot, double* held)
{
    if (slot != nullptr && std::isfinite(*slot))
        *held = *slot;
}

// The event (flag 1 sunrise, 0 sunset) of the UTC day that starts at
// midnight, as epoch seconds: 1 found, 0 the sun stays up or down.
static int Logics_Solar_Event(const LogicsSolar* self, double midnight, int flag, double* at)
{
    int year, month, day, hour, minute, second;
    // Only the date is wanted here; the hour, minute and second are overwritten by sunTime below.
    Clock_PrintDate(midnight, &year, &month, &day, &hour, &minute, &second);
    // The time of day found is added to midnight: 18:30:15 becomes midnight + 66615. On failure
    // *at stays untouched.
    if (sunTime(year, month, day, self->latitude, self->longitude, flag, &hour, &minute, &second) != 0)
        return 0;
    *at = midnight + hour * 3600.0 + minute * 60.0 + second;
    return 1;
}

// Today's event, and the next one: today's unless it lies before now, else
// the next UTC day's; a next day without one keeps the previous next values.
static void Logics_Solar_Track(const LogicsSolar* self, double midnight, double now, int flag, double* today,
                               double* next, double* timeToNext)
{
    // Without an event today the next day is not searched, and all three values show -1.
    if (!Logics_Solar_Event(self, midnight, flag, today)) {
        *today = -1.0;
        *next = -1.0;
        *timeToNext = -1.0;
        return;
    }
    // An event exactly at now still counts as the next one, with 0 seconds left. For an event at
    // 06:00, a now of 05:00 gives 3600, while a now of 07:00 moves on to the following day's
    // event.
    if (*today >= now) {
        *next = *today;
    } else {
        // Epoch time has 86400 seconds in every UTC day, so adding them lands exactly on the next
        // midnight.
        double tomorrow = 0;
        if (!Logics_Solar_Event(self, midnight + 86400.0, flag, &tomorrow))
            return;
        *next = tomorrow;
    }
    *timeToNext = *next - now;
}

void Logics_Solar_Work(void* object, double, int)
{
    LogicsSolar* self = (LogicsSolar*)object;
    // The wall clock is read once, so that all outputs of a pass refer to the same moment. It is
    // also what Track compares with and counts from, while the time t below selects the day and
    // the flags.
    double now = (double)SystemTime();
    self->systemTime = now;
    // A non-finite Time has no date: the wall clock stands in, as unconnected.
    double t = self->time != nullptr && std::isfinite(*self->time) ? *self->time : now;
    Logics_Solar_Take(self->latitudeIn, &self->latitude);
    Logics_Solar_Take(self->longitudeIn, &self->longitude);
    Logics_Solar_Take(self->nightOffsetIn, &self->nightOffset);
    Logics_Solar_Take(self->dayOffsetIn, &self->dayOffset);
    // The offset shifts the moment that is tested: with 600 the flag answers for ten minutes ahead
    // and so changes ten minutes early, at dusk and at dawn alike.
    self->isNight = isNightPeriod(t + self->nightOffset, self->latitude, self->longitude) ? 1 : 0;
    // Tested at its own shifted time, so it is not simply the opposite of IsNight. With a night
    // offset of 600 and a day offset of 0, both flags are 1 five minutes before dusk.
    self->isDay = isNightPeriod(t + self->dayOffset, self->latitude, self->longitude) ? 0 : 1;
    // Rounds down to the UTC midnight: 100000 gives 86400. floor also keeps this right before
    // 1970, where -1 gives -86400.
    double midnight = floor(t / 86400.0) * 86400.0;
    Logics_Solar_Track(self, midnight, now, 0, &self->todaysSunset, &self->nextSunset, &self->timeToNextSunset);
    Logics_Solar_Track(self, midnight, now, 1, &self->todaysSunrise, &self->nextSunrise, &self->timeToNextSunrise);
}

void Logics_Solar_Dispose(void* object) { WAllocator_Free(object); }
