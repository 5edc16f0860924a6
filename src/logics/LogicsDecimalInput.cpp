/*
 * Binds the five functions of this block type to the shared LogicsInputPort templates,
 * instantiated for LogicsPortDec, and keeps no state of its own. Initialize hands the other four
 * functions to the template.
 */
#include "logics/LogicsDecimalInput.h"

#include "logics/LogicsPortBlock.h"

int Logics_DecimalInput_Initialize(LogicsBlock* block, void** object)
{
    return LogicsInputPort_Initialize<LogicsPortDec>(block, object, Logics_DecimalInput_GetOutputPtr,
        Logics_DecimalInput_GetInputPtr, Logics_DecimalInput_Work, Logics_DecimalInput_Dispose);
}

int Logics_DecimalInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsInputPort_GetOutputPtr<LogicsPortDec>(object, kind, name, out);
}

int Logics_DecimalInput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    // This helper takes no kind as template argument, unlike the others used here.
    return LogicsInputPort_GetInputPtr(object, kind, name, out);
}

void Logics_DecimalInput_Work(void* object, double, int) { LogicsInputPort_Work<LogicsPortDec>(object); }

void Logics_DecimalInput_Dispose(void* object) { LogicsInputPort_Dispose<LogicsPortDec>(object); }
