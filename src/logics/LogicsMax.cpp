/*
 * Picks the larger of two weighted inputs. The object, its port tables and the selection come from
 * the shared MinMax code; this block adds the comparison and the functions installed on the block.
 */
#include "logics/LogicsMax.h"

#include "logics/LogicsMinMax.h"

// Strict, so 3 against 3 is false: the second is kept and selected becomes 1.
static bool Logics_Max_FirstWins(double a, double b) { return a > b; }

int Logics_Max_Initialize(LogicsBlock* block, void** object)
{
    LogicsMinMax* self = LogicsMinMax_New(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_Max_GetOutputPtr, Logics_Max_GetInputPtr, Logics_Max_Work, Logics_Max_Dispose);
    *object = self;
    return 0;
}

int Logics_Max_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsMinMaxOutputs, object, kind, name, out);
}

int Logics_Max_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kLogicsMinMaxInputs, object, kind, name, out);
}

void Logics_Max_Work(void* object, double, int) { LogicsMinMax_Work<Logics_Max_FirstWins>(object); }

void Logics_Max_Dispose(void* object) { WAllocator_Free(object); }
