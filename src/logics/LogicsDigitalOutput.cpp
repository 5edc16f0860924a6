/*
 * Sends a boolean input to a board output through the shared LogicsOutputBlock templates,
 * instantiated for uint8_t. Only Work adds something of its own: it finds the board output, packs
 * the input as a BOOL value and passes both to the shared drive step.
 */
#include "logics/LogicsDigitalOutput.h"

#include "logics/LogicsOutputBlock.h"

using LogicsDigitalOutput = LogicsOutputBlock<uint8_t>;

int Logics_DigitalOutput_Initialize(LogicsBlock* block, void** object)
{
    return LogicsOutputBlock_Initialize<uint8_t>(block, object, 0, Logics_DigitalOutput_GetOutputPtr,
                                                 Logics_DigitalOutput_GetInputPtr, Logics_DigitalOutput_Work,
                                                 Logics_DigitalOutput_Dispose);
}

int Logics_DigitalOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputBlock_GetOutputPtr<uint8_t>(object, kind, name, out);
}

int Logics_DigitalOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputBlock_GetInputPtr<uint8_t>(object, kind, name, out);
}

void Logics_DigitalOutput_Work(void* object, double, int)
{
    LogicsDigitalOutput* self = (LogicsDigitalOutput*)object;
    Peripheral* p = nullptr;
    int r = LogicsOutputBlock_BoardOutput(self, PeripheralType_DigitalOutput, &p);
    // Without a link the pass ends before a value is built or driven.
    if (r == LogicsPeripheral_NoLink)
        return;
    ComValue value{};
    ComValue_SetBool(&value, Logics_RawBool(self->input));
    // Other results of the lookup are passed on in r, so it is the drive step that has to deal
    // with a p that was not obtained.
    LogicsOutputBlock_Drive(self, r, p, &value, ComValue_Type_BOOL);
}

void Logics_DigitalOutput_Dispose(void* object) { LogicsOutputBlock_Dispose<uint8_t>(object); }
