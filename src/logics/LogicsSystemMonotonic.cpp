/*
 * Publishes the engine's pass time as a decimal output that other blocks read by address.
 * Initialize creates the object and installs the four handlers; a reader then looks the field up
 * through GetOutputPtr, and each Work pass overwrites it in place.
 */
#include "logics/LogicsSystemMonotonic.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsSystemMonotonic {
    LogicsBlock* block;
    double monotonic;
};

// The table ties the port name to a byte offset, so the field must stay a double to match
// LOGICS_KIND_DEC.
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Monotonic", offsetof(LogicsSystemMonotonic, monotonic)}};

int Logics_SystemMonotonic_Initialize(LogicsBlock* block, void** object)
{
    LogicsSystemMonotonic* self = Logics_NewObject<LogicsSystemMonotonic>(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_SystemMonotonic_GetOutputPtr, Logics_SystemMonotonic_GetInputPtr,
                   Logics_SystemMonotonic_Work, Logics_SystemMonotonic_Dispose);
    *object = self;
    return 0;
}

int Logics_SystemMonotonic_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

// A clock has no inputs.
int Logics_SystemMonotonic_GetInputPtr(void*, const char*, const char*, void**) { return 0; }

void Logics_SystemMonotonic_Work(void* object, double now, int)
{
    LogicsSystemMonotonic* self = (LogicsSystemMonotonic*)object;
    self->monotonic = now;
}

void Logics_SystemMonotonic_Dispose(void* object) { WAllocator_Free(object); }
