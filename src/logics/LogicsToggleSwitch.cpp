/*
 * Turns a held input into a remembered on/off state. Initialize loads the constants and the last
 * stored output, then installs the handlers; the port lookups hand out field addresses from the
 * two tables, and Work reads and writes through those fields. Between passes, deadline and latched
 * carry the progress of a press: idle, being timed, or waiting for release.
 */
#include "logics/LogicsToggleSwitch.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsToggleSwitch {
    LogicsBlock* block;
    const uint8_t* input;
    uint8_t output;
    double minTime;
    uint8_t invertInput;  // read, changes nothing
    uint8_t invertOutput; // read, changes nothing
    uint8_t latched;      // toggled; waits for the input to go to 0
    double deadline;      // engine seconds; 0 none
};

static constexpr LogicsPort kInputs[] = {{LOGICS_KIND_BOOL, "Input", offsetof(LogicsToggleSwitch, input)}};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_BOOL, "Output", offsetof(LogicsToggleSwitch, output)}};

int Logics_ToggleSwitch_Initialize(LogicsBlock* block, void** object)
{
    LogicsToggleSwitch* self = Logics_NewObject<LogicsToggleSwitch>(block);
    if (self == nullptr)
        return -1;
    self->minTime = Logics_ConstantDec(block, "MinTime", 0.1);
    self->invertInput = Logics_ConstantBool(block, "InvertInput", 0);
    self->invertOutput = Logics_ConstantBool(block, "InvertOutput", 0);
    json_t* stored = Logics_StoredValue(block, "output");
    self->output = stored != nullptr && jansson_is_true(stored) ? 1 : 0;
    Logics_Install(block, Logics_ToggleSwitch_GetOutputPtr, Logics_ToggleSwitch_GetInputPtr, Logics_ToggleSwitch_Work,
                   Logics_ToggleSwitch_Dispose);
    *object = self;
    return 0;
}

int Logics_ToggleSwitch_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_ToggleSwitch_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_ToggleSwitch_Work(void* object, double now, int)
{
    LogicsToggleSwitch* self = (LogicsToggleSwitch*)object;
    if (self->input == nullptr)
        return;
    // After a toggle only a 0 frees the block, and the pass ends here either way, so a press that
    // stays held cannot invert twice.
    if (self->latched) {
        if (*self->input == 0)
            self->latched = 0;
        return;
    }
    // Only exactly 1 counts as pressed. Any other value drops the running hold, so short presses
    // do not add up.
    if (*self->input != 1) {
        self->deadline = 0;
        return;
    }
    // With minTime 0.1, a press first seen at 5.0 sets the deadline to 5.1; a pass at 5.05 changes
    // nothing and one at 5.12 toggles.
    if (self->deadline == 0) {
        self->deadline = now + self->minTime;
        // A "MinTime" of 0 or less is reached on this very pass.
        if (self->deadline > now)
            return;
    }
    if (self->deadline <= now) {
        self->output = self->output ? 0 : 1;
        self->latched = 1;
        // Without this the next press would meet an expired deadline and toggle at once.
        self->deadline = 0;
        LogicsBlock_SetStorageValue(self->block, "output", jansson_boolean(self->output != 0), 0);
    }
}

void Logics_ToggleSwitch_Dispose(void* object) { WAllocator_Free(object); }
