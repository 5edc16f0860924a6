/*
 * Turns repeated rises of a binary input into a held alarm. Each pass handles the reset first,
 * then an existing latch, and only then counts edges or opens a new time window, so a reset wins
 * over everything else. The counter, the window start and the last input seen carry the state from
 * pass to pass.
 */
#include "logics/LogicsBinaryAlarm.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"

#include <cmath>
#include <cstddef>

struct LogicsBinaryAlarm {
    LogicsBlock* block;
    const uint8_t* input;
    const uint8_t* reset;
    const double* latchTimeIn;
    const double* latchCountIn;
    uint8_t status;
    uint8_t latch;
    double latchTimer;
    double latchCounter;
    double latchTime;
    double latchCount;
    // Not cleared by a reset, so an input that simply stays high afterwards is no new rise; it has
    // to be seen low first.
    uint8_t lastInput;
    double windowStart; // engine seconds; 0 none
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsBinaryAlarm, input)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsBinaryAlarm, reset)},
    {LOGICS_KIND_DEC, "LatchTime", offsetof(LogicsBinaryAlarm, latchTimeIn)},
    {LOGICS_KIND_DEC, "LatchCount", offsetof(LogicsBinaryAlarm, latchCountIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Status", offsetof(LogicsBinaryAlarm, status)},
    {LOGICS_KIND_BOOL, "Latch", offsetof(LogicsBinaryAlarm, latch)},
    {LOGICS_KIND_DEC, "LatchTimer", offsetof(LogicsBinaryAlarm, latchTimer)},
    {LOGICS_KIND_DEC, "LatchCounter", offsetof(LogicsBinaryAlarm, latchCounter)},
};

int Logics_BinaryAlarm_Initialize(LogicsBlock* block, void** object)
{
    LogicsBinaryAlarm* self = Logics_NewObject<LogicsBinaryAlarm>(block);
    if (self == nullptr)
        return -1;
    self->latchTime = Logics_FiniteConstantDec(block, "LatchTime", 0.0);
    self->latchCount = Logics_FiniteConstantDec(block, "LatchCount", 0.0);
    Logics_Install(block, Logics_BinaryAlarm_GetOutputPtr, Logics_BinaryAlarm_GetInputPtr, Logics_BinaryAlarm_Work,
                   Logics_BinaryAlarm_Dispose);
    *object = self;
    return 0;
}

int Logics_BinaryAlarm_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_BinaryAlarm_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_BinaryAlarm_Work(void* object, double now, int)
{
    LogicsBinaryAlarm* self = (LogicsBinaryAlarm*)object;
    // A NaN window never ends (a new window on every pass would count
    // nothing): such an input uses the constant for the cycle.
    double t = Logics_FiniteDec(self->latchTimeIn, self->latchTime);
    double c = Logics_FiniteDec(self->latchCountIn, self->latchCount);
    if (Logics_IsTrue(self->reset)) {
        self->status = 0;
        self->latch = 0;
        self->latchTimer = 0;
        self->latchCounter = 0;
        self->windowStart = 0;
        return;
    }
    if (self->input == nullptr)
        return;
    if (self->latch) {
        self->status = 1;
        // A held latch shows fixed values: the full window time and one more than the count
        // needed, so 10 and 4 for 3 rises within 10 s.
        self->latchTimer = t;
        self->latchCounter = c + 1;
        return;
    }
    // Opened at 100 with t = 10, a window still counts at 109.9; the pass at 110 opens the next
    // one.
    if (t <= 0 || (self->windowStart != 0 && self->windowStart + t > now)) {
        uint8_t in = *self->input;
        if (in != self->lastInput) {
            if (in == 1) {
                self->latchCounter += 1;
                if (self->latchCounter >= c)
                    self->latch = 1;
            }
            self->lastInput = in;
        }
        self->status = self->latch ? 1 : in;
        if (t <= 0) {
            self->latchTimer = 0;
            return;
        }
    } else {
        // The opening pass does not look at the input or update lastInput, so a rise in it is
        // counted by the next pass if the input is still high.
        self->windowStart = now;
        self->latchCounter = 0;
    }
    // Opened at 100 with t = 10, a pass at 107.4 shows floor(2.6) = 2.
    self->latchTimer = floor(t + self->windowStart - now);
}

void Logics_BinaryAlarm_Dispose(void* object) { WAllocator_Free(object); }
