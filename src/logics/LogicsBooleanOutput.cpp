/*
 * Binds the shared output port templates to LogicsPortBool; Initialize passes the other four
 * functions along with the matching ComValue type, and each of them forwards to its template.
 */
#include "logics/LogicsBooleanOutput.h"

#include "logics/LogicsPortBlock.h"

int Logics_BooleanOutput_Initialize(LogicsBlock* block, void** object)
{
    // LogicsPortBool and ComValue_Type_BOOL describe the same value and have to be changed
    // together.
    return LogicsOutputPort_Initialize<LogicsPortBool>(block, object, Logics_BooleanOutput_GetOutputPtr,
        Logics_BooleanOutput_GetInputPtr, Logics_BooleanOutput_Work, Logics_BooleanOutput_Dispose, ComValue_Type_BOOL, 0);
}

int Logics_BooleanOutput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputPort_GetOutputPtr<LogicsPortBool>(object, kind, name, out);
}

int Logics_BooleanOutput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsOutputPort_GetInputPtr<LogicsPortBool>(object, kind, name, out);
}

void Logics_BooleanOutput_Work(void* object, double, int) { LogicsOutputPort_Work<LogicsPortBool>(object); }

void Logics_BooleanOutput_Dispose(void* object) { LogicsOutputPort_Dispose<LogicsPortBool>(object); }
