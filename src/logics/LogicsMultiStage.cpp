#include "logics/LogicsMultiStage.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"

#include <cstddef>
#include <cstdio>

struct LogicsMultiStage {
    LogicsBlock* block;
    const uint8_t* enabledIn;
    const uint8_t* pause;
    const uint8_t* nextStage;
    const uint8_t* inhibit;
    const double* forceStage;
    const double* stageTimeIn[LOGICS_MULTISTAGE_STAGES];
    uint8_t active;
    double currentStage;
    double timeToNext;
    uint8_t stage[LOGICS_MULTISTAGE_STAGES];
    double delay;
    double stageTime[LOGICS_MULTISTAGE_STAGES];
    int32_t index;         // 0..7, or -1: no stage
    double nextSwitch;     // engine seconds; 0 at the start
    double delayEnd;       // 0: no dead time running
    double pauseRemaining; // 0: not paused
    uint8_t nextEdge;
};

#define LOGICS_MULTISTAGE_TIME(n) {LOGICS_KIND_DEC, "Stage" #n "Time", offsetof(LogicsMultiStage, stageTimeIn) + (n - 1) * sizeof(const double*)}
#define LOGICS_MULTISTAGE_OUT(n) {LOGICS_KIND_BOOL, "Stage" #n, offsetof(LogicsMultiStage, stage) + (n - 1)}

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Enabled", offsetof(LogicsMultiStage, enabledIn)},
    {LOGICS_KIND_BOOL, "Pause", offsetof(LogicsMultiStage, pause)},
    {LOGICS_KIND_BOOL, "NextStage", offsetof(LogicsMultiStage, nextStage)},
    {LOGICS_KIND_BOOL, "Inhibit", offsetof(LogicsMultiStage, inhibit)},
    {LOGICS_KIND_DEC, "ForceStage", offsetof(LogicsMultiStage, forceStage)},
    LOGICS_MULTISTAGE_TIME(1), LOGICS_MULTISTAGE_TIME(2), LOGICS_MULTISTAGE_TIME(3), LOGICS_MULTISTAGE_TIME(4),
    LOGICS_MULTISTAGE_TIME(5), LOGICS_MULTISTAGE_TIME(6), LOGICS_MULTISTAGE_TIME(7), LOGICS_MULTISTAGE_TIME(8),
};
// Exactly "Stage1".."Stage8" (and "Stage1Time".."Stage8Time"): "Stage0",
// "Stage9", "Stage01" and "Stage1x" are no ports.
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsMultiStage, active)},
    {LOGICS_KIND_DEC, "CurrentStage", offsetof(LogicsMultiStage, currentStage)},
    {LOGICS_KIND_DEC, "TimeToNext", offsetof(LogicsMultiStage, timeToNext)},
    LOGICS_MULTISTAGE_OUT(1), LOGICS_MULTISTAGE_OUT(2), LOGICS_MULTISTAGE_OUT(3), LOGICS_MULTISTAGE_OUT(4),
    LOGICS_MULTISTAGE_OUT(5), LOGICS_MULTISTAGE_OUT(6), LOGICS_MULTISTAGE_OUT(7), LOGICS_MULTISTAGE_OUT(8),
};

#undef LOGICS_MULTISTAGE_TIME
#undef LOGICS_MULTISTAGE_OUT

int Logics_MultiStage_Initialize(LogicsBlock* block, void** object)
{
    LogicsMultiStage* self = Logics_NewObject<LogicsMultiStage>(block);
    if (self == nullptr)
        return -1;
    self->delay = Logics_FiniteConstantDec(block, "Delay", 1.0);
    char name[16];
    for (int i = 0; i < LOGICS_MULTISTAGE_STAGES; i++) {
        snprintf(name, sizeof name, "Stage%iTime", i + 1);
        self->stageTime[i] = Logics_FiniteConstantDec(block, name, 10.0);
    }
    Logics_Install(block, Logics_MultiStage_GetOutputPtr, Logics_MultiStage_GetInputPtr, Logics_MultiStage_Work,
                   Logics_MultiStage_Dispose);
    *object = self;
    return 0;
}

int Logics_MultiStage_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_MultiStage_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

static void Logics_MultiStage_AllOff(LogicsMultiStage* self)
{
    for (uint8_t& s : self->stage)
        s = 0;
}

// The stage after index (after 8 comes 1; from -1, none, it is stage 1).
static int32_t Logics_MultiStage_After(int32_t index)
{
    return index < 0 || index >= LOGICS_MULTISTAGE_STAGES - 1 ? 0 : index + 1;
}

// Picks the next stage: the first of up to eight candidates with a time;
// reaching the eighth gives -1 (none) with that candidate's time.
static void Logics_MultiStage_Advance(LogicsMultiStage* self, double now)
{
    self->delayEnd = 0;
    bool start = self->nextSwitch == 0;
    int32_t candidate = self->index;
    double t = 0;
    for (int k = 0; k < LOGICS_MULTISTAGE_STAGES; k++) {
        candidate = start ? 0 : Logics_MultiStage_After(candidate);
        t = self->stageTime[candidate];
        if (k == LOGICS_MULTISTAGE_STAGES - 1) {
            self->index = -1;
            break;
        }
        if (t != 0) {
            self->index = candidate;
            break;
        }
    }
    if (!(t > 0))
        t = 1.0;
    self->nextSwitch = now + t;
    self->currentStage = self->index + 1;
    self->timeToNext = t;
}

void Logics_MultiStage_Work(void* object, double now, int)
{
    LogicsMultiStage* self = (LogicsMultiStage*)object;
    if (self->enabledIn != nullptr && *self->enabledIn == 0) {
        self->active = 0;
        self->currentStage = 0;
        self->timeToNext = 0;
        Logics_MultiStage_AllOff(self);
        self->nextSwitch = 0;
        self->index = 0;
        // Back to the start: no dead time or pause carried into it.
        self->delayEnd = 0;
        self->pauseRemaining = 0;
        return;
    }

    // A pause stands the running stage's clock still. Its remaining time is
    // taken only while a stage runs (switch time ahead): at the start or in
    // a dead time it would be 0 or negative, and pushing the switch time by
    // that would advance a stage on every dead time for as long as the
    // pause lasts.
    if (!Logics_IsTrue(self->pause) && !Logics_IsTrue(self->inhibit)) {
        self->pauseRemaining = 0;
    } else if (self->pauseRemaining == 0) {
        if (self->nextSwitch > now)
            self->pauseRemaining = self->nextSwitch - now;
    } else {
        self->nextSwitch = now + self->pauseRemaining;
    }

    // A NaN time would never come due (now >= NaN fails): the sequence
    // would stop for good.
    for (int i = 0; i < LOGICS_MULTISTAGE_STAGES; i++)
        Logics_TakeFinite(self->stageTimeIn[i], &self->stageTime[i]);

    if (self->forceStage != nullptr && *self->forceStage >= 1.0 && *self->forceStage <= 8.0) {
        double forced = *self->forceStage;
        for (int n = 1; n <= LOGICS_MULTISTAGE_STAGES; n++)
            self->stage[n - 1] = (double)n == forced ? 1 : 0;
        self->currentStage = forced;
        self->timeToNext = 0;
        return;
    }

    if (self->nextStage != nullptr) {
        uint8_t level = *self->nextStage == 1 ? 1 : 0;
        if (level && !self->nextEdge)
            self->nextSwitch = now;
        self->nextEdge = level;
    }

    if (now >= self->nextSwitch) {
        if (self->nextSwitch > 0 && self->delay > 0 && self->delayEnd == 0) {
            self->delayEnd = now + self->delay;
            Logics_MultiStage_AllOff(self);
        } else if (self->delayEnd > 0 && now < self->delayEnd) {
            // the dead time runs
        } else {
            Logics_MultiStage_Advance(self, now);
        }
    }

    if (self->index >= 0) {
        self->currentStage = self->index + 1;
        self->timeToNext = self->nextSwitch - now + self->delay;
    } else {
        self->currentStage = 0;
        self->timeToNext = 0;
    }

    if (Logics_IsTrue(self->inhibit)) {
        self->active = 0;
        self->currentStage = 0;
        Logics_MultiStage_AllOff(self);
        return;
    }
    if (self->delayEnd == 0) {
        for (int n = 0; n < LOGICS_MULTISTAGE_STAGES; n++)
            self->stage[n] = n == self->index ? 1 : 0;
    }
    self->active = 1;
}

void Logics_MultiStage_Dispose(void* object) { WAllocator_Free(object); }
