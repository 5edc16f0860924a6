/*
 * Logical NOT for one boolean signal of a logic program. Initialize allocates the object and
 * installs the other functions on the block; the port tables map a kind and name to members by
 * offset, and Work writes the output from the byte the input pointer reaches.
 */
#include "logics/LogicsInverter.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsInverter {
    LogicsBlock* block;
    const uint8_t* input;
    uint8_t output;
};

static constexpr LogicsPort kInputs[] = {{LOGICS_KIND_BOOL, "Input", offsetof(LogicsInverter, input)}};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_BOOL, "Output", offsetof(LogicsInverter, output)}};

int Logics_Inverter_Initialize(LogicsBlock* block, void** object)
{
    LogicsInverter* self = Logics_NewObject<LogicsInverter>(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_Inverter_GetOutputPtr, Logics_Inverter_GetInputPtr, Logics_Inverter_Work, Logics_Inverter_Dispose);
    *object = self;
    return 0;
}

int Logics_Inverter_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Inverter_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Inverter_Work(void* object, double, int)
{
    LogicsInverter* self = (LogicsInverter*)object;
    // Only the exact byte 1 gives 0: an input of 0 or of 2 gives 1.
    if (self->input != nullptr)
        self->output = *self->input == 1 ? 0 : 1;
}

void Logics_Inverter_Dispose(void* object) { WAllocator_Free(object); }
