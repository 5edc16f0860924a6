/*
 * Keeps the texts of one alarm and exposes its ports through two tables of field offsets.
 * Initialize builds the object, reads the constants and installs the other entry points on the
 * block, which then work on that object until Dispose frees it. The inputs can be wired but are
 * not read here, so no wiring changes an output.
 */
#include "logics/LogicsAlarm.h"

#include "foundation/wString.h"
#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"

#include <cstddef>

// Inputs are held as pointers to the wired value, outputs as values inside the object. Ports are
// reached by offset, so a field's type must match the kind in its table: uint8_t for BOOL, double
// for DEC.
struct LogicsAlarm {
    LogicsBlock* block;
    const uint8_t* state;
    const uint8_t* sign;
    const uint8_t* blockIn;
    const double* delayIn;
    uint8_t active;
    uint8_t signedOut;
    uint8_t blocked;
    double counter;
    double delayOut;
    wString title;
    wString description;
    double delay;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "State", offsetof(LogicsAlarm, state)},
    {LOGICS_KIND_BOOL, "Sign", offsetof(LogicsAlarm, sign)},
    {LOGICS_KIND_BOOL, "Block", offsetof(LogicsAlarm, blockIn)},
    {LOGICS_KIND_DEC, "Delay", offsetof(LogicsAlarm, delayIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsAlarm, active)},
    {LOGICS_KIND_BOOL, "Signed", offsetof(LogicsAlarm, signedOut)},
    {LOGICS_KIND_BOOL, "Blocked", offsetof(LogicsAlarm, blocked)},
    {LOGICS_KIND_DEC, "Counter", offsetof(LogicsAlarm, counter)},
    {LOGICS_KIND_DEC, "Delay", offsetof(LogicsAlarm, delayOut)},
};

int Logics_Alarm_Initialize(LogicsBlock* block, void** object)
{
    LogicsAlarm* self = Logics_NewObject<LogicsAlarm>(block);
    if (self == nullptr)
        return -1;
    // From here on each failure goes through Dispose, so the strings and the object are released
    // together and *object is left unwritten.
    if (wString_Initialize(&self->title, 8) != 0 || wString_Initialize(&self->description, 8) != 0) {
        Logics_Alarm_Dispose(self);
        return -1;
    }
    const char* text = nullptr;
    // A missing or empty title is no error: the string just stays as initialized. Only a failed
    // wString_Set ends the setup.
    if (LogicsBlock_GetConstant_STRING(block, "Title", &text) > 0 && wString_Set(&self->title, text) != 0) {
        Logics_Alarm_Dispose(self);
        return -1;
    }
    text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "Description", &text) > 0 && wString_Set(&self->description, text) != 0) {
        Logics_Alarm_Dispose(self);
        return -1;
    }
    self->delay = Logics_FiniteConstantDec(block, "Delay", 0.0);
    Logics_Install(block, Logics_Alarm_GetOutputPtr, Logics_Alarm_GetInputPtr, Logics_Alarm_Work, Logics_Alarm_Dispose);
    *object = self;
    return 0;
}

int Logics_Alarm_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Alarm_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Alarm_Work(void* object, double, int)
{
    LogicsAlarm* self = (LogicsAlarm*)object;
    self->delayOut = 0.0;
}

const char* Logics_Alarm_GetTitle(void* object)
{
    LogicsAlarm* self = (LogicsAlarm*)object;
    // Callers get "" instead of null. The text belongs to the object and must not be used after
    // Dispose; object itself must not be null.
    return self->title.text != nullptr ? self->title.text : "";
}

const char* Logics_Alarm_GetDescription(void* object)
{
    LogicsAlarm* self = (LogicsAlarm*)object;
    return self->description.text != nullptr ? self->description.text : "";
}

void Logics_Alarm_Dispose(void* object)
{
    LogicsAlarm* self = (LogicsAlarm*)object;
    if (self == nullptr)
        return;
    // The strings live inside the object, so they go first.
    wString_Dispose(&self->title);
    wString_Dispose(&self->description);
    WAllocator_Free(self);
}
