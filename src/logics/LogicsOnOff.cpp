/*
 * A latch with set, clear and toggle inputs that keeps its state in the block's storage.
 * Initialize restores the stored state before the block runs, and Work then looks at the inputs in
 * order of priority and ends at the first that applies. State changes in Work go through one
 * helper, so the output and its stored copy stay the same.
 */
#include "logics/LogicsOnOff.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsOnOff {
    LogicsBlock* block;
    const uint8_t* on;
    const uint8_t* off;
    const uint8_t* trigger;
    uint8_t output;
    // 1 while the trigger's current high level has already been used, so a held trigger toggles
    // once.
    uint8_t triggerEdge;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "On", offsetof(LogicsOnOff, on)},
    {LOGICS_KIND_BOOL, "Off", offsetof(LogicsOnOff, off)},
    {LOGICS_KIND_BOOL, "Trigger", offsetof(LogicsOnOff, trigger)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_BOOL, "Output", offsetof(LogicsOnOff, output)}};

int Logics_OnOff_Initialize(LogicsBlock* block, void** object)
{
    LogicsOnOff* self = Logics_NewObject<LogicsOnOff>(block);
    if (self == nullptr)
        return -1;
    json_t* stored = Logics_StoredValue(block, "output");
    // A missing value, or one that is not JSON true, starts the output at 0.
    self->output = stored != nullptr && jansson_is_true(stored) ? 1 : 0;
    Logics_Install(block, Logics_OnOff_GetOutputPtr, Logics_OnOff_GetInputPtr, Logics_OnOff_Work, Logics_OnOff_Dispose);
    *object = self;
    return 0;
}

int Logics_OnOff_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_OnOff_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

static void Logics_OnOff_Set(LogicsOnOff* self, uint8_t value)
{
    self->output = value;
    LogicsBlock_SetStorageValue(self->block, "output", jansson_boolean(value != 0), 0);
}

void Logics_OnOff_Work(void* object, double, int)
{
    LogicsOnOff* self = (LogicsOnOff*)object;
    if (Logics_IsTrue(self->on)) {
        Logics_OnOff_Set(self, 1);
        // Returning here leaves triggerEdge untouched: a trigger that rises while On is held and
        // is still 1 afterwards toggles then.
        return;
    }
    if (Logics_IsTrue(self->off)) {
        Logics_OnOff_Set(self, 0);
        return;
    }
    if (self->trigger == nullptr)
        return;
    if (*self->trigger != 1) {
        self->triggerEdge = 0;
    } else if (!self->triggerEdge) {
        self->triggerEdge = 1;
        Logics_OnOff_Set(self, self->output ? 0 : 1);
    }
}

void Logics_OnOff_Dispose(void* object) { WAllocator_Free(object); }
