/*
 * Switches up to six on/off stages from one input value, with a separate on and off threshold per
 * stage. Initialize reads the constants and fixes each stage's mode; Work then passes the used
 * stages in ascending order to SetState, which makes at most one switch per call. Two kinds of
 * timer restrain the switching: a hold of its own for each stage, and the two times nextOn and
 * nextOff that the stages share. All times are compared with the engine time handed to Work.
 */
#include "logics/LogicsSequencer.h"

#include "logics/LogicsBlockKit.h"
#include "logics/LogicsFinite.h"

#include <cstddef>
#include <cstdio>

struct LogicsSequencer {
    LogicsBlock* block;
    // Null when unconnected, which counts as enabled; a null input, in contrast, stops the block.
    const uint8_t* enable;
    const double* input;
    uint8_t enabled;
    uint8_t stage[LOGICS_SEQUENCER_STAGES];
    double stageCount;
    double minOn;
    double minOff;
    double stageDelayOn;
    double stageDelayOff;
    double onThreshold[LOGICS_SEQUENCER_STAGES];
    double offThreshold[LOGICS_SEQUENCER_STAGES];
    // Earliest time at which a stage may switch on. Switching off has its own limit in nextOff, so
    // a switch on does not delay a switch off.
    double nextOn;  // shared by all stages; 0 at start
    double nextOff;
    uint8_t mode[LOGICS_SEQUENCER_STAGES];
    // Engine time until which the stage keeps its state, whatever the input does.
    double hold[LOGICS_SEQUENCER_STAGES]; // 0 none
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Enable", offsetof(LogicsSequencer, enable)},
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsSequencer, input)},
};
// Exactly "Stage1".."Stage6": "Stage0", "Stage7", "Stage01" and "Stage1x" are no ports.
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Enabled", offsetof(LogicsSequencer, enabled)},
    {LOGICS_KIND_BOOL, "Stage1", offsetof(LogicsSequencer, stage) + 0},
    {LOGICS_KIND_BOOL, "Stage2", offsetof(LogicsSequencer, stage) + 1},
    {LOGICS_KIND_BOOL, "Stage3", offsetof(LogicsSequencer, stage) + 2},
    {LOGICS_KIND_BOOL, "Stage4", offsetof(LogicsSequencer, stage) + 3},
    {LOGICS_KIND_BOOL, "Stage5", offsetof(LogicsSequencer, stage) + 4},
    {LOGICS_KIND_BOOL, "Stage6", offsetof(LogicsSequencer, stage) + 5},
    {LOGICS_KIND_DEC, "StageCount", offsetof(LogicsSequencer, stageCount)},
};

uint8_t Logics_Sequencer_GetMode(double on, double off)
{
    if (on > off)
        return 1;
    if (on < off)
        return 2;
    return 0;
}

int Logics_Sequencer_Initialize(LogicsBlock* block, void** object)
{
    LogicsSequencer* self = Logics_NewObject<LogicsSequencer>(block);
    if (self == nullptr)
        return -1;
    // A NaN delay would never come due and stop the sequencer for good.
    self->minOn = Logics_FiniteConstantDec(block, "MinOn", 1.0);
    self->minOff = Logics_FiniteConstantDec(block, "MinOff", 1.0);
    self->stageDelayOn = Logics_FiniteConstantDec(block, "StageDelayOn", 2.0);
    self->stageDelayOff = Logics_FiniteConstantDec(block, "StageDelayOff", 1.0);
    char name[16];
    // The constants count from 1 and the arrays from 0: index 0 reads "Stage1_ON" and
    // "Stage1_OFF". A stage whose two thresholds both stay at the default 0.0 gets mode 0 and is
    // passed over by Work.
    for (int i = 0; i < LOGICS_SEQUENCER_STAGES; i++) {
        snprintf(name, sizeof name, "Stage%i_ON", i + 1);
        self->onThreshold[i] = Logics_FiniteConstantDec(block, name, 0.0);
        snprintf(name, sizeof name, "Stage%i_OFF", i + 1);
        self->offThreshold[i] = Logics_FiniteConstantDec(block, name, 0.0);
        self->mode[i] = Logics_Sequencer_GetMode(self->onThreshold[i], self->offThreshold[i]);
    }
    Logics_Install(block, Logics_Sequencer_GetOutputPtr, Logics_Sequencer_GetInputPtr, Logics_Sequencer_Work,
                   Logics_Sequencer_Dispose);
    *object = self;
    return 0;
}

int Logics_Sequencer_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Sequencer_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Sequencer_SetState(LogicsSequencer* self, int i, double x, double now)
{
    // The pass that finds the hold expired only clears it and returns, so the stage can switch
    // again on the following pass at the earliest.
    if (self->hold[i] > 0) {
        if (self->hold[i] <= now)
            self->hold[i] = 0;
        return;
    }
    bool on = self->stage[i] != 0;
    bool switchOn = false;
    bool switchOff = false;
    // A NaN input fails every comparison: the stages hold.
    if (self->mode[i] == 1) {
        // The gap between the thresholds is the hysteresis. With on 50 and off 40 the stage comes
        // on at 50, stays on at 45 and goes off below 40.
        switchOn = !on && x >= self->onThreshold[i];
        switchOff = on && x < self->offThreshold[i];
    } else if (self->mode[i] == 2) {
        // Falling stages mirror this: with on 20 and off 25 the stage comes on below 20 and goes
        // off at 25 or above.
        switchOn = !on && x < self->onThreshold[i];
        switchOff = on && x >= self->offThreshold[i];
    }
    // The first stage that switches moves the shared time on, so lower stages go first. With a
    // delay of 2, a switch on at 10 sets nextOn to 12 and the later stages of the same pass have
    // to wait.
    if (switchOn && self->nextOn <= now) {
        self->stage[i] = 1;
        self->hold[i] = now + self->minOn;
        self->nextOn = now + self->stageDelayOn;
    } else if (switchOff && self->nextOff <= now) {
        self->stage[i] = 0;
        self->hold[i] = now + self->minOff;
        self->nextOff = now + self->stageDelayOff;
    }
}

void Logics_Sequencer_Work(void* object, double now, int)
{
    LogicsSequencer* self = (LogicsSequencer*)object;
    bool running = self->input != nullptr && (self->enable == nullptr || *self->enable != 0);
    if (!running) {
        // Runs once, on the pass that stops the block. The stages go off at once, even within
        // their minimum on time, while nextOn and nextOff stay and still apply after a restart.
        if (self->enabled) {
            for (int i = 0; i < LOGICS_SEQUENCER_STAGES; i++) {
                self->hold[i] = 0;
                self->stage[i] = 0;
            }
            self->enabled = 0;
            self->stageCount = 0;
        }
        return;
    }
    self->enabled = 1;
    // Counted anew on each running pass from the states that SetState leaves behind.
    self->stageCount = 0;
    double x = *self->input;
    for (int i = 0; i < LOGICS_SEQUENCER_STAGES; i++) {
        if (self->mode[i] == 0)
            continue;
        Logics_Sequencer_SetState(self, i, x, now);
        if (self->stage[i])
            self->stageCount += 1;
    }
}

void Logics_Sequencer_Dispose(void* object) { WAllocator_Free(object); }
