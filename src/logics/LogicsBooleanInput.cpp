/*
 * Binds the shared input port templates to LogicsPortBool; Initialize hands them the other four
 * functions, which then forward each call.
 */
#include "logics/LogicsBooleanInput.h"

#include "logics/LogicsPortBlock.h"

int Logics_BooleanInput_Initialize(LogicsBlock* block, void** object)
{
    return LogicsInputPort_Initialize<LogicsPortBool>(block, object, Logics_BooleanInput_GetOutputPtr,
        Logics_BooleanInput_GetInputPtr, Logics_BooleanInput_Work, Logics_BooleanInput_Dispose);
}

int Logics_BooleanInput_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return LogicsInputPort_GetOutputPtr<LogicsPortBool>(object, kind, name, out);
}

int Logics_BooleanInput_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    // The only forward without a value type argument: the same input lookup serves whatever type
    // the port carries.
    return LogicsInputPort_GetInputPtr(object, kind, name, out);
}

// Time and pulse are dropped, as the template works from the object alone.
void Logics_BooleanInput_Work(void* object, double, int) { LogicsInputPort_Work<LogicsPortBool>(object); }

void Logics_BooleanInput_Dispose(void* object) { LogicsInputPort_Dispose<LogicsPortBool>(object); }
