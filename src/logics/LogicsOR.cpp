/*
 * Supplies the OR rule and its port functions to a two-input gate whose object, port tables and
 * evaluation come from the shared gate code.
 */
#include "logics/LogicsOR.h"

#include "logics/LogicsGate.h"

// Only an exact 1 counts as true: 1 and 0 give 1, while 2 and 0 give 0.
static uint8_t Logics_OR_Rule(uint8_t a, uint8_t b) { return a == 1 || b == 1 ? 1 : 0; }

int Logics_OR_Initialize(LogicsBlock* block, void** object)
{
    LogicsGate* self = LogicsGate_New(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_OR_GetOutputPtr, Logics_OR_GetInputPtr, Logics_OR_Work, Logics_OR_Dispose);
    *object = self;
    return 0;
}

int Logics_OR_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsGateOutputs, object, kind, name, out);
}

int Logics_OR_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsGateInputs, object, kind, name, out);
}

void Logics_OR_Work(void* object, double, int) { LogicsGate_Work<Logics_OR_Rule>(object); }

void Logics_OR_Dispose(void* object) { WAllocator_Free(object); }
