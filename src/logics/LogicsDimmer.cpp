/*
 * Keeps a light level that buttons and inputs can fade, switch or set. Each pass of Work rebuilds
 * the settings from constants and connected inputs, runs the control handlers in a fixed order on
 * the one shared output, then clamps the result and derives the status flags. Later handlers
 * overwrite earlier ones, so their order is their priority. The handlers also share the fade clock
 * and the last level, and rely on the settings having been prepared first.
 */
#include "logics/LogicsDimmer.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"

#include <cmath>
#include <cstddef>

// Pointer fields are input slots, null while unconnected. Deadlines and clocks are absolute times
// on the scale of now, with 0 meaning not running. The edge bytes hold a button's state from the
// previous pass.
struct LogicsDimmer {
    LogicsBlock* block;
    const uint8_t* push;
    const uint8_t* toggle;
    const uint8_t* up;
    const uint8_t* down;
    const uint8_t* setMax;
    const uint8_t* setMin;
    const uint8_t* setLast;
    const uint8_t* setOff;
    const uint8_t* setInput;
    const uint8_t* holdInput;
    const uint8_t* tempInput;
    const double* input;
    const double* maxValueIn;
    const double* minValueIn;
    const double* speedIn;
    double output; // the level
    uint8_t active;
    uint8_t atMax;
    uint8_t atMin;
    double delayLeft; // the "Delay" output
    // this cycle's settings
    double maximum;
    double minimum;
    double offValue;
    double speed;
    double delay;
    // from the constants
    double constMaximum;
    double constMinimum;
    double constSpeed;
    double constDelay;
    double constOffValue;
    int32_t direction;    // 1 down, 0 up
    double holdDeadline;  // 0 none
    double windowEnd;     // double-press window; 0 none
    double rangeWaitEnd;  // wait at an end of the range; 0 none
    double lastFadeTime;  // 0 none
    // The level a switch-on returns to; Work keeps it at or above constMinimum.
    double lastLevel;
    uint8_t toggleEdge;
    uint8_t upEdge;
    uint8_t downEdge;
    uint8_t setInputEdge;
    uint8_t tempActive;
};

// Names are matched exactly, so "Toogle" is the spelling a program has to use.
static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Push", offsetof(LogicsDimmer, push)},
    {LOGICS_KIND_BOOL, "Toogle", offsetof(LogicsDimmer, toggle)},
    {LOGICS_KIND_BOOL, "Up", offsetof(LogicsDimmer, up)},
    {LOGICS_KIND_BOOL, "Down", offsetof(LogicsDimmer, down)},
    {LOGICS_KIND_BOOL, "SetMax", offsetof(LogicsDimmer, setMax)},
    {LOGICS_KIND_BOOL, "SetMin", offsetof(LogicsDimmer, setMin)},
    {LOGICS_KIND_BOOL, "SetLast", offsetof(LogicsDimmer, setLast)},
    {LOGICS_KIND_BOOL, "SetOff", offsetof(LogicsDimmer, setOff)},
    {LOGICS_KIND_BOOL, "SetInput", offsetof(LogicsDimmer, setInput)},
    {LOGICS_KIND_BOOL, "HoldInput", offsetof(LogicsDimmer, holdInput)},
    {LOGICS_KIND_BOOL, "TempInput", offsetof(LogicsDimmer, tempInput)},
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsDimmer, input)},
    {LOGICS_KIND_DEC, "MaxValue", offsetof(LogicsDimmer, maxValueIn)},
    {LOGICS_KIND_DEC, "MinValue", offsetof(LogicsDimmer, minValueIn)},
    {LOGICS_KIND_DEC, "Speed", offsetof(LogicsDimmer, speedIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsDimmer, output)},
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsDimmer, active)},
    {LOGICS_KIND_BOOL, "AtMax", offsetof(LogicsDimmer, atMax)},
    {LOGICS_KIND_BOOL, "AtMin", offsetof(LogicsDimmer, atMin)},
    {LOGICS_KIND_DEC, "Delay", offsetof(LogicsDimmer, delayLeft)},
};

int Logics_Dimmer_Initialize(LogicsBlock* block, void** object)
{
    LogicsDimmer* self = Logics_NewObject<LogicsDimmer>(block);
    if (self == nullptr)
        return -1;
    self->constMaximum = Logics_FiniteConstantDec(block, "MaxValue", 100.0);
    self->constMinimum = Logics_FiniteConstantDec(block, "MinValue", 10.0);
    self->constOffValue = Logics_FiniteConstantDec(block, "OffValue", 0.0);
    self->constSpeed = Logics_FiniteConstantDec(block, "Speed", 5.0);
    self->constDelay = Logics_FiniteConstantDec(block, "Delay", 1.0);
    // A negative delay would put a deadline before the press that starts it.
    if (self->constDelay < 0)
        self->constDelay = 0;
    // The first long press fades down. Fields not set here are expected to start at zero, which
    // stands for no deadline and a stopped clock.
    self->direction = 1;
    Logics_Install(block, Logics_Dimmer_GetOutputPtr, Logics_Dimmer_GetInputPtr, Logics_Dimmer_Work,
                   Logics_Dimmer_Dispose);
    *object = self;
    return 0;
}

int Logics_Dimmer_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Dimmer_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// The level to return to takes only finite values: a NaN there would make
// every later switch-on switch off.
static void Logics_Dimmer_SetLastLevel(LogicsDimmer* self, double level)
{
    if (std::isfinite(level))
        self->lastLevel = level;
}

// Moves the level by the time since the previous call. The first call after the clock was cleared
// only records the time, so movement starts one pass later.
void Logics_Dimmer_Fade(LogicsDimmer* self, int down, double now)
{
    if (self->lastFadeTime > 0) {
        // Speed is the number of seconds for the whole range: from 10 to 100 at Speed 5 the level
        // moves 18 units per second, or 1.8 in a pass of 0.1 s.
        double step = (self->maximum - self->minimum) / self->speed * (now - self->lastFadeTime);
        // A speed of 0 (or a range of 0 over it) gives no finite step: the
        // level stays rather than jumping or turning NaN (and so off).
        if (std::isfinite(step)) {
            double level = self->output + (down ? -step : step);
            // A step longer than the way to the minimum (a fast speed, or a
            // late cycle) would pass below the off level, and the clamp
            // would switch the light off: fading down stops at the minimum.
            if (down && self->output >= self->minimum && level < self->minimum)
                level = self->minimum;
            self->output = level;
        }
    }
    // Recorded even when no step was made, so time lost to a non-finite step is not made up later
    // in one jump.
    self->lastFadeTime = now;
}

// Off when on, else back to the last level.
static void Logics_Dimmer_Toggle(LogicsDimmer* self)
{
    if (self->output > self->offValue) {
        Logics_Dimmer_SetLastLevel(self, self->output);
        self->output = self->offValue;
    } else {
        self->output = self->lastLevel;
    }
}

// At an end of the range: wait one delay there, then reverse to direction.
static void Logics_Dimmer_WaitAtEnd(LogicsDimmer* self, double now, int32_t direction)
{
    // The fade clock stops while waiting, so the fade back starts from the
    // end instead of jumping by the whole wait.
    self->lastFadeTime = 0;
    // The first call sets the deadline, later ones show the time left, and the call that finds it
    // passed reverses the direction, so the next pass fades away from this end.
    if (self->rangeWaitEnd == 0) {
        self->rangeWaitEnd = now + self->delay;
    } else if (self->rangeWaitEnd > now) {
        self->delayLeft = self->rangeWaitEnd - now;
    } else {
        self->rangeWaitEnd = 0;
        self->direction = direction;
    }
}

// Tells three gestures of one button apart. A short press switches the light, but only after a
// window of half a delay has passed without another press; a second press inside that window
// reverses the fade direction; a press held beyond the delay fades until release, turning round at
// the ends of the range.
void Logics_Dimmer_WorkPush(LogicsDimmer* self, double now)
{
    if (self->push == nullptr)
        return;
    if (Logics_IsTrue(self->push)) {
        if (self->windowEnd > 0) {
            // the second press of a double press
            self->windowEnd = 0;
            self->direction = self->direction == 1 ? 0 : 1;
        }
        // No deadline means the button has just gone down. The fade clock is cleared too, or the
        // first step would cover the time since the last fade.
        if (self->holdDeadline == 0) {
            self->holdDeadline = now + self->delay;
            self->rangeWaitEnd = 0;
            self->lastFadeTime = 0;
            return;
        }
        if (self->holdDeadline > now) {
            self->delayLeft = self->holdDeadline - now;
            return;
        }
        // Cleared on each pass of the fade; waiting at an end sets it again.
        self->delayLeft = 0;
        if (self->direction == 1) {
            if (self->minimum < self->output) {
                Logics_Dimmer_Fade(self, 1, now);
                self->rangeWaitEnd = 0;
            } else {
                Logics_Dimmer_WaitAtEnd(self, now, 0);
            }
        } else {
            if (self->maximum > self->output) {
                Logics_Dimmer_Fade(self, 0, now);
                self->rangeWaitEnd = 0;
            } else {
                Logics_Dimmer_WaitAtEnd(self, now, 1);
            }
        }
        return;
    }
    // With Delay 1, a press at 10.0 has its deadline at 11.0. Release at 10.3 opens the window
    // until 10.8, and the first pass at or after 10.8 toggles. Release after 11.0 opens no window,
    // so ending a fade does not switch the light.
    if (self->windowEnd == 0) {
        if (self->holdDeadline > 0 && self->holdDeadline > now)
            self->windowEnd = now + self->delay * 0.5;
        self->delayLeft = 0;
    } else if (now < self->windowEnd) {
        self->delayLeft = self->windowEnd - now;
    } else {
        self->windowEnd = 0;
        Logics_Dimmer_Toggle(self);
    }
    // Cleared on release so that the next press counts as new.
    self->holdDeadline = 0;
}

void Logics_Dimmer_WorkToggle(LogicsDimmer* self, double)
{
    if (self->toggle == nullptr)
        return;
    uint8_t level = Logics_IsTrue(self->toggle);
    // Acts only on the change from false to true; a button held down would otherwise switch on
    // every pass.
    if (level && !self->toggleEdge)
        Logics_Dimmer_Toggle(self);
    self->toggleEdge = level;
}

static void Logics_Dimmer_WorkFadeButton(LogicsDimmer* self, const uint8_t* slot, uint8_t* edge, int down, double now)
{
    if (slot == nullptr)
        return;
    uint8_t level = Logics_IsTrue(slot);
    // A new press restarts the clock, so the pause since the last fade is not turned into a step.
    if (level && !*edge)
        self->lastFadeTime = 0;
    *edge = level;
    if (level)
        Logics_Dimmer_Fade(self, down, now);
}

// Up runs before Down and both use the same clock: with both held, Up spends the elapsed time and
// Down is left with a step of 0.
void Logics_Dimmer_WorkUp(LogicsDimmer* self, double now) { Logics_Dimmer_WorkFadeButton(self, self->up, &self->upEdge, 0, now); }

void Logics_Dimmer_WorkDown(LogicsDimmer* self, double now)
{
    Logics_Dimmer_WorkFadeButton(self, self->down, &self->downEdge, 1, now);
}

// Acts by level, not by edge: while the input is true the output is set again on each pass, over
// what the handlers before it did.
void Logics_Dimmer_WorkSetMax(LogicsDimmer* self, double)
{
    if (Logics_IsTrue(self->setMax))
        self->output = self->maximum;
}

void Logics_Dimmer_WorkSetMin(LogicsDimmer* self, double)
{
    if (Logics_IsTrue(self->setMin))
        self->output = self->minimum;
}

void Logics_Dimmer_WorkSetLast(LogicsDimmer* self, double)
{
    if (Logics_IsTrue(self->setLast))
        self->output = self->lastLevel;
}

void Logics_Dimmer_WorkSetOff(LogicsDimmer* self, double)
{
    if (Logics_IsTrue(self->setOff))
        self->output = self->offValue;
}

// Copies the input once per press, so later changes of the input are not followed while the button
// stays down.
void Logics_Dimmer_WorkSetInput(LogicsDimmer* self, double)
{
    if (self->setInput == nullptr || self->input == nullptr)
        return;
    uint8_t level = Logics_IsTrue(self->setInput);
    if (level && !self->setInputEdge)
        self->output = *self->input;
    self->setInputEdge = level;
}

// Follows the input on every pass while held, in contrast to the single copy of SetInput.
void Logics_Dimmer_WorkHoldInput(LogicsDimmer* self, double)
{
    if (self->input != nullptr && Logics_IsTrue(self->holdInput))
        self->output = *self->input;
}

// Takes the input once when the button goes on and writes lastLevel to the output when it goes
// off. tempActive remembers that the first half has run, so an off state without it changes
// nothing.
void Logics_Dimmer_WorkTempInput(LogicsDimmer* self, double)
{
    if (self->tempInput == nullptr || self->input == nullptr)
        return;
    uint8_t level = Logics_IsTrue(self->tempInput);
    if (level && !self->tempActive) {
        Logics_Dimmer_SetLastLevel(self, self->output);
        self->output = *self->input;
        self->tempActive = 1;
    } else if (!level && self->tempActive) {
        self->output = self->lastLevel;
        self->tempActive = 0;
    }
}

void Logics_Dimmer_Work(void* object, double now, int)
{
    LogicsDimmer* self = (LogicsDimmer*)object;
    // Starting from the constants on each pass lets a setting fall back when its input is
    // disconnected.
    self->maximum = self->constMaximum;
    self->minimum = self->constMinimum;
    self->offValue = self->constOffValue;
    self->speed = self->constSpeed;
    self->delay = self->constDelay;
    // Gives the first switch-on a visible level: with a lastLevel of 0 and MinValue 10 it goes to
    // 10.
    if (self->constMinimum > self->lastLevel)
        self->lastLevel = self->constMinimum;
    // Inputs that are not finite leave this cycle's constant.
    Logics_TakeFinite(self->maxValueIn, &self->maximum);
    Logics_TakeFinite(self->minValueIn, &self->minimum);
    Logics_TakeFinite(self->speedIn, &self->speed);
    // Establishes offValue <= minimum <= maximum, which the fades and the clamp below rely on. The
    // minimum is raised first because the maximum is then compared with it.
    if (self->offValue > self->minimum)
        self->minimum = self->offValue;
    if (self->maximum < self->minimum)
        self->maximum = self->minimum;

    Logics_Dimmer_WorkPush(self, now);
    Logics_Dimmer_WorkToggle(self, now);
    Logics_Dimmer_WorkUp(self, now);
    Logics_Dimmer_WorkDown(self, now);
    Logics_Dimmer_WorkSetMax(self, now);
    Logics_Dimmer_WorkSetMin(self, now);
    Logics_Dimmer_WorkSetLast(self, now);
    Logics_Dimmer_WorkSetOff(self, now);
    Logics_Dimmer_WorkSetInput(self, now);
    Logics_Dimmer_WorkHoldInput(self, now);
    Logics_Dimmer_WorkTempInput(self, now);

    // Has to come before the clamp, since comparisons with NaN are false and would let it through.
    if (std::isnan(self->output))
        self->output = 0.0;
    // The level ends up either exactly off or within minimum to maximum. With the defaults 105
    // becomes 100, -3 becomes 0, 4 becomes 10 and 0 stays 0. That also lets a fade up from off
    // start at the minimum.
    if (self->output > self->maximum)
        self->output = self->maximum;
    else if (self->output < self->offValue)
        self->output = self->offValue;
    else if (self->output != self->offValue && self->output < self->minimum)
        self->output = self->minimum;
    // Exact comparison works here because the clamp assigns the limits themselves.
    self->atMax = self->output == self->maximum ? 1 : 0;
    self->atMin = self->output == self->minimum ? 1 : 0;
    self->active = self->output != self->offValue ? 1 : 0;
}

void Logics_Dimmer_Dispose(void* object) { WAllocator_Free(object); }
