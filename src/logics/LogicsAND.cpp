/*
 * Sets the output to 1 when both inputs are 1. The object, port tables and work routine are the
 * shared gate's; this code adds only the rule, passed as a template argument.
 */
#include "logics/LogicsAND.h"

#include "logics/LogicsGate.h"

// Only the exact value 1 counts as true: 2 and 1 give 0.
static uint8_t Logics_AND_Rule(uint8_t a, uint8_t b) { return a == 1 && b == 1 ? 1 : 0; }

int Logics_AND_Initialize(LogicsBlock* block, void** object)
{
    LogicsGate* self = LogicsGate_New(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_AND_GetOutputPtr, Logics_AND_GetInputPtr, Logics_AND_Work, Logics_AND_Dispose);
    *object = self;
    return 0;
}

int Logics_AND_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsGateOutputs, object, kind, name, out);
}

int Logics_AND_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsGateInputs, object, kind, name, out);
}

void Logics_AND_Work(void* object, double, int) { LogicsGate_Work<Logics_AND_Rule>(object); }

void Logics_AND_Dispose(void* object) { WAllocator_Free(object); }
