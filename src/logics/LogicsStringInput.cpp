/*
 * Gives the string input block its entry points by binding the shared input-port templates to
 * LogicsPortString; each function forwards to its counterpart there, and Work drops the time and
 * pulse.
 */
#include "logics/LogicsStringInput.h"

#include "logics/LogicsPortBlock.h"

int Logics_StringInput_Initialize(LogicsBlock* block, void** object)
{
    return LogicsInputPort_Initialize<LogicsPortString>(block, object, Logics_StringInput_GetOutputPtr,
        Logics_StringInput_GetInputPtr, Logics_StringInput_Work, Logics_StringInput_Dispose);
}

int Logics_StringInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsInputPort_GetOutputPtr<LogicsPortString>(object, kind, name, out);
}

// Unlike the other four forwards, this lookup does not name the port type.
int Logics_StringInput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsInputPort_GetInputPtr(object, kind, name, out);
}

void Logics_StringInput_Work(void* object, double, int) { LogicsInputPort_Work<LogicsPortString>(object); }

void Logics_StringInput_Dispose(void* object) { LogicsInputPort_Dispose<LogicsPortString>(object); }
