/*
 * Samples the system clock on each pass and publishes it as decimal seconds. Initialize creates
 * the object and installs the handlers, GetOutputPtr resolves the one port, and Work refreshes the
 * value behind it.
 */
#include "logics/LogicsSystemTime.h"

#include "foundation/SystemTime.h"
#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsSystemTime {
    LogicsBlock* block;
    double time;
};

static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Time", offsetof(LogicsSystemTime, time)}};

int Logics_SystemTime_Initialize(LogicsBlock* block, void** object)
{
    LogicsSystemTime* self = Logics_NewObject<LogicsSystemTime>(block);
    if (self == nullptr)
        return -1;
    Logics_Install(block, Logics_SystemTime_GetOutputPtr, Logics_SystemTime_GetInputPtr, Logics_SystemTime_Work,
                   Logics_SystemTime_Dispose);
    *object = self;
    return 0;
}

int Logics_SystemTime_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

// A clock has no inputs.
int Logics_SystemTime_GetInputPtr(void*, const char*, const char*, void**) { return 0; }

// The engine's now is ignored, as the value comes from the clock at the moment of the call. The
// division is done in double to keep the fraction: 1500 ms gives 1.5, not 1.
void Logics_SystemTime_Work(void* object, double, int)
{
    LogicsSystemTime* self = (LogicsSystemTime*)object;
    // Milliseconds kept: 0 while the clock gives 0.
    self->time = (double)SystemTimeMS(nullptr) / 1000.0;
}

void Logics_SystemTime_Dispose(void* object) { WAllocator_Free(object); }
