/*
 * Drives an analog board output by binding the shared output block template to double. The entry
 * points forward to that template, which holds the object and its ports; only Work adds steps of
 * its own, finding the board output and handing it the input as a float.
 */
#include "logics/LogicsAnalogOutput.h"

#include "logics/LogicsOutputBlock.h"

using LogicsAnalogOutput = LogicsOutputBlock<double>;

int Logics_AnalogOutput_Initialize(LogicsBlock* block, void** object)
{
    return LogicsOutputBlock_Initialize<double>(block, object, 0, Logics_AnalogOutput_GetOutputPtr,
                                                 Logics_AnalogOutput_GetInputPtr, Logics_AnalogOutput_Work,
                                                 Logics_AnalogOutput_Dispose);
}

int Logics_AnalogOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputBlock_GetOutputPtr<double>(object, kind, name, out);
}

int Logics_AnalogOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputBlock_GetInputPtr<double>(object, kind, name, out);
}

void Logics_AnalogOutput_Work(void* object, double, int)
{
    LogicsAnalogOutput* self = (LogicsAnalogOutput*)object;
    Peripheral* p = nullptr;
    int r = LogicsOutputBlock_BoardOutput(self, PeripheralType_AnalogOutput, &p);
    // With no link there is nothing to drive. Any other result goes on to Drive together with r,
    // so the outcome of the lookup is dealt with there.
    if (r == LogicsPeripheral_NoLink)
        return;
    ComValue value{};
    ComValue_SetFloat(&value, (float)Logics_Dec(self->input, 0.0), 1);
    LogicsOutputBlock_Drive(self, r, p, &value, ComValue_Type_FLOAT);
}

void Logics_AnalogOutput_Dispose(void* object) { LogicsOutputBlock_Dispose<double>(object); }
