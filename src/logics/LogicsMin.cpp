/*
 * Picks the smaller of two weighted inputs by handing its comparison to the shared MinMax
 * template, which computes the products and fills the outputs.
 */
#include "logics/LogicsMin.h"

#include "logics/LogicsMinMax.h"

// False when either side is NaN, so b is kept: NaN and 5 give 5, 5 and NaN give NaN.
static bool Logics_Min_FirstWins(double a, double b) { return a < b; }

int Logics_Min_Initialize(LogicsBlock* block, void** object)
{
    LogicsMinMax* self = LogicsMinMax_New(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_Min_GetOutputPtr, Logics_Min_GetInputPtr, Logics_Min_Work, Logics_Min_Dispose);
    *object = self;
    return 0;
}

int Logics_Min_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsMinMaxOutputs, object, kind, name, out);
}

int Logics_Min_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsMinMaxInputs, object, kind, name, out);
}

void Logics_Min_Work(void* object, double, int) { LogicsMinMax_Work<Logics_Min_FirstWins>(object); }

void Logics_Min_Dispose(void* object) { WAllocator_Free(object); }
