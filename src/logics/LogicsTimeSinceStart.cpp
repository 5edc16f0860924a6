/*
 * Measures how long its object has existed. Initialize notes the monotonic time once, and each
 * Work pass publishes the distance from that mark to the engine's now. The mark isn't written to
 * storage, so a newly created object counts from zero again.
 */
#include "logics/LogicsTimeSinceStart.h"

#include "foundation/SystemTime.h"
#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsTimeSinceStart {
    LogicsBlock* block;
    double time;
    double start; // monotonic seconds at creation
};

static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Time", offsetof(LogicsTimeSinceStart, time)}};

int Logics_TimeSinceStart_Initialize(LogicsBlock* block, void** object)
{
    LogicsTimeSinceStart* self = Logics_NewObject<LogicsTimeSinceStart>(block);
    if (self == nullptr)
        return -1;
    // The engine's now is the same monotonic clock in seconds, so the two subtract.
    self->start = (double)SystemMonotonicMS(nullptr) / 1000.0;
    Logics_Install(block, Logics_TimeSinceStart_GetOutputPtr, Logics_TimeSinceStart_GetInputPtr,
                   Logics_TimeSinceStart_Work, Logics_TimeSinceStart_Dispose);
    *object = self;
    return 0;
}

int Logics_TimeSinceStart_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

// A clock has no inputs.
int Logics_TimeSinceStart_GetInputPtr(void*, const char*, const char*, void**) { return 0; }

void Logics_TimeSinceStart_Work(void* object, double now, int)
{
    LogicsTimeSinceStart* self = (LogicsTimeSinceStart*)object;
    // Created at 12.5, a pass at 20.0 gives 7.5. The start must stay in seconds like now, which is
    // why Initialize divides the milliseconds.
    self->time = now - self->start;
}

void Logics_TimeSinceStart_Dispose(void* object) { WAllocator_Free(object); }
