/*
 * Shows the engine's pass time on a decimal port, without any offset. Initialize creates the
 * object and installs the handlers, and Work renews the value that readers reach through the
 * address from GetOutputPtr.
 */
#include "logics/LogicsTimeSinceBoot.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsTimeSinceBoot {
    LogicsBlock* block;
    double time;
};

static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Time", offsetof(LogicsTimeSinceBoot, time)}};

int Logics_TimeSinceBoot_Initialize(LogicsBlock* block, void** object)
{
    LogicsTimeSinceBoot* self = Logics_NewObject<LogicsTimeSinceBoot>(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_TimeSinceBoot_GetOutputPtr, Logics_TimeSinceBoot_GetInputPtr,
                   Logics_TimeSinceBoot_Work, Logics_TimeSinceBoot_Dispose);
    *object = self;
    return 0;
}

int Logics_TimeSinceBoot_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

// A clock has no inputs.
int Logics_TimeSinceBoot_GetInputPtr(void*, const char*, const char*, void**) { return 0; }

void Logics_TimeSinceBoot_Work(void* object, double now, int)
{
    LogicsTimeSinceBoot* self = (LogicsTimeSinceBoot*)object;
    // Taken from the argument instead of reading a clock here, so blocks that are given the same
    // now show the same value.
    self->time = now;
}

void Logics_TimeSinceBoot_Dispose(void* object) { WAllocator_Free(object); }
