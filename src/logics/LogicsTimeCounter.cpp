/*
 * Adds up the time between successive passes on which an input is true. A mark holds the engine
 * time of the last counted pass, with 0 for no open interval. Initialize loads the total from the
 * block storage and Work writes it back, so a new object goes on where the stored value ended.
 */
#include "logics/LogicsTimeCounter.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsTimeCounter {
    LogicsBlock* block;
    const uint8_t* active;
    const uint8_t* reset;
    double time; // seconds counted
    double lastTime; // engine seconds; 0 not counting
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsTimeCounter, active)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsTimeCounter, reset)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Time", offsetof(LogicsTimeCounter, time)}};

int Logics_TimeCounter_Initialize(LogicsBlock* block, void** object)
{
    LogicsTimeCounter* self = Logics_NewObject<LogicsTimeCounter>(block);
    if (self == nullptr)
        return -1;
    // The count resumes from the stored value; the time the program was
    // stopped is not counted, since the first pass only starts an interval.
    self->time = Logics_StoredNumber(block, "time", 0.0);
    Logics_Install(block, Logics_TimeCounter_GetOutputPtr, Logics_TimeCounter_GetInputPtr, Logics_TimeCounter_Work,
                   Logics_TimeCounter_Dispose);
    *object = self;
    return 0;
}

int Logics_TimeCounter_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_TimeCounter_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_TimeCounter_Work(void* object, double now, int pulse)
{
    LogicsTimeCounter* self = (LogicsTimeCounter*)object;
    if (self->active != nullptr) {
        if (Logics_IsTrue(self->active)) {
            // True passes at 10, 12 and 15 add 0, 2 and 3. A false pass drops the mark, so the gap
            // up to the next true pass isn't counted.
            if (self->lastTime > 0)
                self->time += now - self->lastTime;
            self->lastTime = now;
        } else {
            self->lastTime = 0;
        }
    }
    // Done after the counting, so Reset wins when both inputs are true, and before the store, so
    // the cleared total is what gets stored.
    if (Logics_IsTrue(self->reset)) {
        self->time = 0;
        self->lastTime = 0;
    }
    if (pulse >= 0)
        Logics_StoreNumber(self->block, "time", self->time);
}

void Logics_TimeCounter_Dispose(void* object) { WAllocator_Free(object); }
