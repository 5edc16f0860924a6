/*
 * Follows a boolean input but holds each new state for a minimum time. Work is a small state
 * machine around blockedUntil: zero allows a change, a change sets a deadline, and an expired
 * deadline is cleared on a cycle of its own. Both of these steps update block storage, from which
 * Initialize restores output and deadline.
 */
#include "logics/LogicsMinOnMinOff.h"

#include "foundation/SystemTime.h"
#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

struct LogicsMinOnMinOff {
    LogicsBlock* block;
    const uint8_t* input;
    const double* minOnIn;
    const double* minOffIn;
    uint8_t output;
    uint8_t blocked;
    double time;
    double minOn;
    double minOff;
    uint8_t started;
    double blockedUntil; // wall-clock seconds since 1970; 0 not blocked
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsMinOnMinOff, input)},
    {LOGICS_KIND_DEC, "MinOn", offsetof(LogicsMinOnMinOff, minOnIn)},
    {LOGICS_KIND_DEC, "MinOff", offsetof(LogicsMinOnMinOff, minOffIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsMinOnMinOff, output)},
    {LOGICS_KIND_BOOL, "Blocked", offsetof(LogicsMinOnMinOff, blocked)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsMinOnMinOff, time)},
};

int Logics_MinOnMinOff_Initialize(LogicsBlock* block, void** object)
{
    LogicsMinOnMinOff* self = Logics_NewObject<LogicsMinOnMinOff>(block);
    if (self == nullptr)
        return -1;
    self->minOn = Logics_ConstantDec(block, "MinOn", 60.0);
    self->minOff = Logics_ConstantDec(block, "MinOff", 60.0);
    // Only a JSON true restores 1; a value of another type counts as 0.
    json_t* output = Logics_StoredValue(block, "currentOutput");
    if (output != nullptr)
        self->output = jansson_is_true(output) ? 1 : 0;
    json_t* next = Logics_StoredValue(block, "nextTime");
    if (next != nullptr && jansson_is_number(next))
        self->blockedUntil = jansson_number_value(next);
    Logics_Install(block, Logics_MinOnMinOff_GetOutputPtr, Logics_MinOnMinOff_GetInputPtr, Logics_MinOnMinOff_Work,
                   Logics_MinOnMinOff_Dispose);
    *object = self;
    return 0;
}

int Logics_MinOnMinOff_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_MinOnMinOff_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// "currentOutput" at the storage interval; "nextTime" at once when it changed.
static void Logics_MinOnMinOff_Store(LogicsMinOnMinOff* self)
{
    LogicsBlock* block = self->block;
    LogicsBlock_SetStorageValue(block, "currentOutput", jansson_boolean(self->output != 0), block->saveNow);
    // The stored deadline is read back and compared, so an unchanged one is not written again; a
    // missing or non-numeric one counts as changed.
    json_t* stored = nullptr;
    bool same = LogicsBlock_GetStorageValue(block, "nextTime", &stored) == 0 && jansson_is_number(stored) &&
                jansson_number_value(stored) == self->blockedUntil;
    if (!same)
        LogicsBlock_SetStorageValue(block, "nextTime", jansson_real(self->blockedUntil), 1);
}

void Logics_MinOnMinOff_Work(void* object, double, int)
{
    LogicsMinOnMinOff* self = (LogicsMinOnMinOff*)object;
    // blockedUntil is left alone here, so a minimum still running applies again once the input is
    // connected.
    if (self->input == nullptr) {
        self->output = 0;
        self->time = 0;
        return;
    }
    // The first connected cycle does not act on the input, so a restored output stands until the
    // next one.
    if (!self->started) {
        self->started = 1;
        return;
    }
    // Wall clock instead of the engine time passed in, because the stored deadline must still be
    // comparable after a restart.
    double now = (double)SystemTimeMS(nullptr) / 1000.0;
    // A NaN time could not even be stored (JSON has no NaN): the constant.
    double minOn = self->minOnIn != nullptr && !std::isnan(*self->minOnIn) ? *self->minOnIn : self->minOn;
    double minOff = self->minOffIn != nullptr && !std::isnan(*self->minOffIn) ? *self->minOffIn : self->minOff;
    // After the wall clock was set back (or a deadline stored while it ran
    // far ahead) the block would stay blocked for the size of the jump: no
    // block lasts longer than the longer minimum from now.
    double longest = minOn > minOff ? minOn : minOff;
    // With minima of 60 and 300 and now at 1000, a deadline of 5000 is cut to 1300.
    if (self->blockedUntil > now + longest)
        self->blockedUntil = now + longest;
    uint8_t input = Logics_IsTrue(self->input);
    // At 1000 with minOn 60, a rising input sets output 1 and blockedUntil 1060. If the input
    // falls at 1010, output stays 1 until a cycle at or after 1060 clears the deadline; the cycle
    // after that turns it off.
    if (self->blockedUntil == 0 && input != self->output) {
        self->blockedUntil = now + (input ? minOn : minOff);
        self->output = input;
        Logics_MinOnMinOff_Store(self);
    } else if (self->blockedUntil != 0 && self->blockedUntil <= now) {
        self->blockedUntil = 0;
        Logics_MinOnMinOff_Store(self);
    }
    if (self->blockedUntil > now) {
        self->blocked = 1;
        self->time = self->blockedUntil - now;
    } else {
        self->blocked = 0;
        self->time = 0;
    }
}

void Logics_MinOnMinOff_Dispose(void* object) { WAllocator_Free(object); }
