/*
 * Binds the five functions of this block type to the shared LogicsOutputPort templates for
 * LogicsPortDec; the working logic and the state belong to those templates.
 */
#include "logics/LogicsDecimalOutput.h"

#include "logics/LogicsPortBlock.h"

int Logics_DecimalOutput_Initialize(LogicsBlock* block, void** object)
{
    // The value type passed here has to suit LogicsPortDec, so a copy of this block for another
    // kind must change both together.
    return LogicsOutputPort_Initialize<LogicsPortDec>(block, object, Logics_DecimalOutput_GetOutputPtr,
        Logics_DecimalOutput_GetInputPtr, Logics_DecimalOutput_Work, Logics_DecimalOutput_Dispose, ComValue_Type_DOUBLE, 1);
}

int Logics_DecimalOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputPort_GetOutputPtr<LogicsPortDec>(object, kind, name, out);
}

int Logics_DecimalOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputPort_GetInputPtr<LogicsPortDec>(object, kind, name, out);
}

void Logics_DecimalOutput_Work(void* object, double, int) { LogicsOutputPort_Work<LogicsPortDec>(object); }

void Logics_DecimalOutput_Dispose(void* object) { LogicsOutputPort_Dispose<LogicsPortDec>(object); }
