/*
 * Builds the exclusive-or block from the shared gate code, which supplies the object, the port
 * tables and the work routine. Only the rule is defined here; the handlers forward to the shared
 * parts.
 */
#include "logics/LogicsXOR.h"

#include "logics/LogicsGate.h"

// Compares values, not truth: 2 and 2 give 0, while 0 and 2 give 1.
static uint8_t Logics_XOR_Rule(uint8_t a, uint8_t b) { return a != b ? 1 : 0; }

int Logics_XOR_Initialize(LogicsBlock* block, void** object)
{
    LogicsGate* self = LogicsGate_New(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_XOR_GetOutputPtr, Logics_XOR_GetInputPtr, Logics_XOR_Work, Logics_XOR_Dispose);
    *object = self;
    return 0;
}

int Logics_XOR_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsGateOutputs, object, kind, name, out);
}

int Logics_XOR_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsGateInputs, object, kind, name, out);
}

void Logics_XOR_Work(void* object, double, int) { LogicsGate_Work<Logics_XOR_Rule>(object); }

void Logics_XOR_Dispose(void* object) { WAllocator_Free(object); }
