/*
 * Inverts one boolean input: Initialize creates the object and gives the block its operations, the
 * port functions resolve addresses inside that object, and Work recomputes the output on each pass
 * with no memory of earlier ones.
 */
#include "logics/LogicsNOT.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsNOT {
    LogicsBlock* block;
    const uint8_t* input;
    uint8_t output;
};

static constexpr LogicsPort kInputs[] = {{LOGICS_KIND_BOOL, "Input", offsetof(LogicsNOT, input)}};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_BOOL, "Output", offsetof(LogicsNOT, output)}};

int Logics_NOT_Initialize(LogicsBlock* block, void** object)
{
    LogicsNOT* self = Logics_NewObject<LogicsNOT>(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_NOT_GetOutputPtr, Logics_NOT_GetInputPtr, Logics_NOT_Work, Logics_NOT_Dispose);
    *object = self;
    return 0;
}

int Logics_NOT_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_NOT_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_NOT_Work(void* object, double, int)
{
    LogicsNOT* self = (LogicsNOT*)object;
    // Only the exact value 1 counts as true, so an input byte of 2 gives 1. An unconnected input
    // gives 0, not the inverse of false.
    self->output = self->input != nullptr && *self->input != 1 ? 1 : 0;
}

void Logics_NOT_Dispose(void* object) { WAllocator_Free(object); }
