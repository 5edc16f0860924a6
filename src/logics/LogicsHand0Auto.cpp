/*
 * Turns overrides and mode inputs into mode flags and a number. Work clears the previous result,
 * then tests its sources in falling priority and returns at the first that decides: the three
 * override bits, the override number, the three mode inputs, and last the inputs that are not
 * wired. No result is carried into the next cycle, so the outputs depend only on what the slots
 * read now. Initialize must run first, since it creates the object and installs the other
 * functions on the block.
 */
#include "logics/LogicsHand0Auto.h"

#include "foundation/Memory.h"
#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

// The pointers are input slots, null while nothing is wired. The plain members are outputs handed
// out by address, so their types must keep matching the port kinds below: uint8_t for BOOL, double
// for DEC.
struct LogicsHand0Auto {
    LogicsBlock* block;
    const uint8_t* handInput;
    const uint8_t* offInput;
    const uint8_t* autoInput;
    const uint8_t* handOverride;
    const uint8_t* offOverride;
    const uint8_t* autoOverride;
    const double* overrideValue;
    uint8_t hand;
    uint8_t off;
    uint8_t autoMode;
    uint8_t overriden;
    double value;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "HandInput", offsetof(LogicsHand0Auto, handInput)},
    {LOGICS_KIND_BOOL, "OffInput", offsetof(LogicsHand0Auto, offInput)},
    {LOGICS_KIND_BOOL, "AutoInput", offsetof(LogicsHand0Auto, autoInput)},
    {LOGICS_KIND_BOOL, "HandOverride", offsetof(LogicsHand0Auto, handOverride)},
    {LOGICS_KIND_BOOL, "OffOverride", offsetof(LogicsHand0Auto, offOverride)},
    {LOGICS_KIND_BOOL, "AutoOverride", offsetof(LogicsHand0Auto, autoOverride)},
    {LOGICS_KIND_DEC, "OverrideValue", offsetof(LogicsHand0Auto, overrideValue)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Hand", offsetof(LogicsHand0Auto, hand)},
    {LOGICS_KIND_BOOL, "Off", offsetof(LogicsHand0Auto, off)},
    {LOGICS_KIND_BOOL, "Auto", offsetof(LogicsHand0Auto, autoMode)},
    {LOGICS_KIND_BOOL, "Overriden", offsetof(LogicsHand0Auto, overriden)},
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsHand0Auto, value)},
};

int Logics_Hand0Auto_Initialize(LogicsBlock* block, void** object)
{
    LogicsHand0Auto* self = Logics_NewObject<LogicsHand0Auto>(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_Hand0Auto_GetOutputPtr, Logics_Hand0Auto_GetInputPtr, Logics_Hand0Auto_Work,
                   Logics_Hand0Auto_Dispose);
    *object = self;
    return 0;
}

int Logics_Hand0Auto_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Hand0Auto_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Hand0Auto_Work(void* object, double, int)
{
    LogicsHand0Auto* self = (LogicsHand0Auto*)object;
    // Cleared first because each branch sets only its own flags. The Hand branches also rely on
    // value staying at the 0.0 set here, which is Hand's number.
    self->hand = self->off = self->autoMode = self->overriden = 0;
    self->value = 0.0;
    if (Logics_IsTrue(self->handOverride)) {
        self->hand = self->overriden = 1;
        return;
    }
    if (Logics_IsTrue(self->offOverride)) {
        self->off = self->overriden = 1;
        self->value = 1.0;
        return;
    }
    if (Logics_IsTrue(self->autoOverride)) {
        self->autoMode = self->overriden = 1;
        self->value = 2.0;
        return;
    }
    // A NaN override (a failed computation upstream) falls through like a
    // negative one: the saturating conversion would make it 0 and force Hand.
    if (self->overrideValue != nullptr && !std::isnan(*self->overrideValue)) {
        // An override of 0 gives Hand, 1 gives Off, and 5 gives Auto with value 5 rather than 2.
        // An override of -1 decides nothing and leaves the choice to the mode inputs.
        int64_t n = Memory_DoubleToInt64(*self->overrideValue, INT64_MIN, INT64_MAX);
        if (n >= 0) {
            self->overriden = 1;
            self->hand = n == 0 ? 1 : 0;
            self->off = n == 1 ? 1 : 0;
            self->autoMode = n > 1 ? 1 : 0;
            self->value = (double)n;
            return;
        }
    }
    // From here on overriden stays 0. When several inputs are true at once, Hand wins over Off and
    // Off over Auto.
    if (Logics_IsTrue(self->handInput)) {
        self->hand = 1;
        return;
    }
    if (Logics_IsTrue(self->offInput)) {
        self->off = 1;
        self->value = 1.0;
        return;
    }
    if (Logics_IsTrue(self->autoInput)) {
        self->autoMode = 1;
        self->value = 2.0;
        return;
    }
    if (self->handInput == nullptr)
        self->hand = 1;
    if (self->offInput == nullptr) {
        self->off = 1;
        self->value = 1.0;
    }
    if (self->autoInput == nullptr) {
        self->autoMode = 1;
        self->value = 2.0;
    }
    // With all three inputs wired but false, no test above has set a flag, so the mode falls back
    // to Auto with value 2.
    if (!self->hand && !self->off) {
        self->autoMode = 1;
        self->value = 2.0;
    }
}

void Logics_Hand0Auto_Dispose(void* object) { WAllocator_Free(object); }
