/*
 * Drives one fixed internal peripheral from a bool input, using the shared output block code for
 * everything but the choice of peripheral. Work checks for the hardware and the channel, looks the
 * peripheral up, and hands the input value to the shared drive step.
 */
#include "logics/LogicsInternalDigtalOutput.h"

#include "hardware/Hardware.h"
#include "logics/LogicsOutputBlock.h"

using LogicsInternalDigtalOutput = LogicsOutputBlock<uint8_t>;

int Logics_InternalDigtalOutput_Initialize(LogicsBlock* block, void** object)
{
    block->divider = 0;
    return LogicsOutputBlock_Initialize<uint8_t>(block, object, 1, Logics_InternalDigtalOutput_GetOutputPtr,
                                                 Logics_InternalDigtalOutput_GetInputPtr, Logics_InternalDigtalOutput_Work,
                                                 Logics_InternalDigtalOutput_Dispose);
}

int Logics_InternalDigtalOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputBlock_GetOutputPtr<uint8_t>(object, kind, name, out);
}

int Logics_InternalDigtalOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputBlock_GetInputPtr<uint8_t>(object, kind, name, out);
}

void Logics_InternalDigtalOutput_Work(void* object, double, int)
{
    LogicsInternalDigtalOutput* self = (LogicsInternalDigtalOutput*)object;
    if (g_Hardware == nullptr) {
        self->error = 1;
        return;
    }
    // Only channel 1 exists here. Another channel reports an error and clears feedback, while
    // missing hardware above leaves feedback as it was.
    if (self->channel != 1) {
        self->feedback = 0;
        self->error = 1;
        return;
    }
    const LogicsPeripheralLookup lookup = {"INT/A5V_OUT_ENABLE", 0, 0, 0};
    Peripheral* p = nullptr;
    int r = LogicsPeripheral_Get(&self->peripheral, &lookup, self, &p);
    // Returns before the drive step, leaving error and feedback as they were. Other lookup results
    // are passed on in r for that step to handle.
    if (r == LogicsPeripheral_Refused)
        return; // another module switches it: try again next cycle
    ComValue value{};
    ComValue_SetBool(&value, Logics_RawBool(self->input));
    LogicsOutputBlock_Drive(self, r, p, &value, ComValue_Type_BOOL);
}

void Logics_InternalDigtalOutput_Dispose(void* object) { LogicsOutputBlock_Dispose<uint8_t>(object); }
