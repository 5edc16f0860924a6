/*
 * Gives the string output block its entry points by binding the shared output-port templates to
 * LogicsPortString; Work drops the time and pulse.
 */
#include "logics/LogicsStringOutput.h"

#include "logics/LogicsPortBlock.h"

// The value type is passed as an argument besides the template parameter, so the two must be
// changed together to keep describing the same type.
int Logics_StringOutput_Initialize(LogicsBlock* block, void** object)
{
    return LogicsOutputPort_Initialize<LogicsPortString>(block, object, Logics_StringOutput_GetOutputPtr,
        Logics_StringOutput_GetInputPtr, Logics_StringOutput_Work, Logics_StringOutput_Dispose, ComValue_Type_STRING, 0);
}

int Logics_StringOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputPort_GetOutputPtr<LogicsPortString>(object, kind, name, out);
}

int Logics_StringOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputPort_GetInputPtr<LogicsPortString>(object, kind, name, out);
}

void Logics_StringOutput_Work(void* object, double, int) { LogicsOutputPort_Work<LogicsPortString>(object); }

void Logics_StringOutput_Dispose(void* object) { LogicsOutputPort_Dispose<LogicsPortString>(object); }
