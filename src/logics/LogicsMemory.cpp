/*
 * Sample and hold for one decimal value that outlives a restart. Initialize reloads the value from
 * block storage, and Work replaces it and writes it back when the gated input brings something
 * new, so object and storage change together.
 */
#include "logics/LogicsMemory.h"

#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>

struct LogicsMemory {
    LogicsBlock* block;
    const double* valueIn;
    const uint8_t* store;
    double value;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsMemory, valueIn)},
    {LOGICS_KIND_BOOL, "Store", offsetof(LogicsMemory, store)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Value", offsetof(LogicsMemory, value)}};

int Logics_Memory_Initialize(LogicsBlock* block, void** object)
{
    LogicsMemory* self = Logics_NewObject<LogicsMemory>(block);
    if (self == nullptr)
        return -1;
    // Loaded before the first Work call, so the output shows the stored value, or the default 0.0,
    // even while nothing is connected.
    self->value = Logics_StoredNumber(block, "value", 0.0);
    Logics_Install(block, Logics_Memory_GetOutputPtr, Logics_Memory_GetInputPtr, Logics_Memory_Work,
                   Logics_Memory_Dispose);
    *object = self;
    return 0;
}

int Logics_Memory_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Memory_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Memory_Work(void* object, double, int)
{
    LogicsMemory* self = (LogicsMemory*)object;
    if (self->valueIn == nullptr || (self->store != nullptr && !Logics_IsTrue(self->store)))
        return;
    double x = *self->valueIn;
    // A NaN or infinity cannot be stored (the file would keep the old value
    // while the block shows another): it is not taken.
    if (!std::isfinite(x) || x == self->value)
        return;
    // Reached only when a finite input differs from the held value, so a steady input causes no
    // repeated storage writes.
    self->value = x;
    Logics_StoreNumber(self->block, "value", self->value);
}

void Logics_Memory_Dispose(void* object) { WAllocator_Free(object); }
