/*
 * Ties a logic block to one schedule in the global set. Initialization only reads the block's
 * constants; the schedule is opened by Logics_AdvancedSchedule_Work, once g_wSchedulesV2 exists.
 * From then on each pass hands the "Disabled" input to the schedule and copies its state to the
 * outputs. A failed open stops the block's work for good, and disposing takes the schedule out of
 * the set.
 */
#include "logics/LogicsAdvancedSchedule.h"

#include "logics/LogicsApp.h"
#include "logics/LogicsBlockKit.h"
#include "services/wScheduleV2Item.h"
#include "services/wSchedulesV2.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

struct LogicsAdvancedSchedule {
    LogicsBlock* block;
    const uint8_t* disabled;   // input slot
    uint8_t active;
    double value;
    double timeToNext;
    double timeToEnd;
    double nextStart;
    double nextEnd;
    wString nextTitle;
    double nextOutput;
    uint8_t output[wScheduleV2_Outputs];
    wString uuidText;
    char outputNames[wScheduleV2_Outputs][wScheduleV2_OutputNameMax + 1];
    wScheduleV2* schedule;   // owned; none until opened
    // Set when the open is refused and not cleared again, so the block stays idle until it is
    // created anew.
    uint8_t failed;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Disabled", offsetof(LogicsAdvancedSchedule, disabled)},
};
// "Output1" to "Output8" point at single bytes of one array, so wScheduleV2_Outputs must be at
// least 8 for these offsets to stay inside it.
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsAdvancedSchedule, active)},
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsAdvancedSchedule, value)},
    {LOGICS_KIND_DEC, "TimeToNext", offsetof(LogicsAdvancedSchedule, timeToNext)},
    {LOGICS_KIND_DEC, "TimeToEnd", offsetof(LogicsAdvancedSchedule, timeToEnd)},
    {LOGICS_KIND_DEC, "NextStart", offsetof(LogicsAdvancedSchedule, nextStart)},
    {LOGICS_KIND_DEC, "NextEnd", offsetof(LogicsAdvancedSchedule, nextEnd)},
    {LOGICS_KIND_STRING, "NextTitle", offsetof(LogicsAdvancedSchedule, nextTitle)},
    {LOGICS_KIND_DEC, "NextOutput", offsetof(LogicsAdvancedSchedule, nextOutput)},
    {LOGICS_KIND_BOOL, "Output1", offsetof(LogicsAdvancedSchedule, output) + 0},
    {LOGICS_KIND_BOOL, "Output2", offsetof(LogicsAdvancedSchedule, output) + 1},
    {LOGICS_KIND_BOOL, "Output3", offsetof(LogicsAdvancedSchedule, output) + 2},
    {LOGICS_KIND_BOOL, "Output4", offsetof(LogicsAdvancedSchedule, output) + 3},
    {LOGICS_KIND_BOOL, "Output5", offsetof(LogicsAdvancedSchedule, output) + 4},
    {LOGICS_KIND_BOOL, "Output6", offsetof(LogicsAdvancedSchedule, output) + 5},
    {LOGICS_KIND_BOOL, "Output7", offsetof(LogicsAdvancedSchedule, output) + 6},
    {LOGICS_KIND_BOOL, "Output8", offsetof(LogicsAdvancedSchedule, output) + 7},
};

int Logics_AdvancedSchedule_Initialize(LogicsBlock* block, void** object)
{
    LogicsAdvancedSchedule* self = Logics_NewObject<LogicsAdvancedSchedule>(block);
    if (self == nullptr)
        return -1;
    if (wString_Initialize(&self->nextTitle, 16) != 0 || wString_Initialize(&self->uuidText, 40) != 0) {
        wString_Dispose(&self->nextTitle);
        WAllocator_Free(self);
        return -1;
    }
    block->divider = 1;
    // An empty or malformed "UUID" would open a new schedule file at every
    // load of the program; the block's own uuid names the same one each time.
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, "UUID", &text) != 0 && text != nullptr && uuid_Validate(text) == 1)
        wString_Set(&self->uuidText, text);
    else
        wString_Set(&self->uuidText, block->blockUuid.text);
    // The constants count from 1 and the array from 0: "Output1" fills outputNames[0].
    for (int i = 0; i < wScheduleV2_Outputs; i++) {
        char name[16];
        snprintf(name, sizeof name, "Output%i", i + 1);
        const char* value = nullptr;
        if (LogicsBlock_GetConstant_STRING(block, name, &value) != 0 && value != nullptr) {
            // Passing the value through "%s" keeps percent signs in it literal, and a longer name
            // is cut to wScheduleV2_OutputNameMax characters.
            snprintf(self->outputNames[i], sizeof self->outputNames[i], "%s", value);
            wrintf(">Output%i = \"%s\"\r\n", i + 1, self->outputNames[i]);
        }
    }
    Logics_Install(block, Logics_AdvancedSchedule_GetOutputPtr, Logics_AdvancedSchedule_GetInputPtr,
                   Logics_AdvancedSchedule_Work, Logics_AdvancedSchedule_Dispose);
    *object = self;
    return 0;
}

int Logics_AdvancedSchedule_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_AdvancedSchedule_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

static void LogicsAdvancedSchedule_Open(LogicsAdvancedSchedule* self)
{
    if (g_wSchedulesV2 == nullptr) {
        // Opening is left to a later pass, which tests the global again and repeats this call if
        // it is still NULL.
        wSchedulesV2_InitializeGlobal();
        return;
    }
    const char* full = LogicsApp_GetFullName(self->block->application);
    const char* given = nullptr;
    LogicsBlock_GetConstant_STRING(self->block, "Name", &given);
    // A missing "Name" and an empty one differ. Below an application "Plant", the name "Pump"
    // gives "Plant/Pump", no constant gives "Plant/NoName", and an empty text gives just "Plant".
    if (given == nullptr)
        given = "NoName";
    wString name;
    // Leaves failed at 0, so running out of memory here is retried on the next pass, unlike a
    // refused open.
    if (wString_Initialize(&name, 32) != 0)
        return;
    wString_Set(&name, full != nullptr ? full : "");
    if (given[0] != '\0') {
        wString_Append(&name, "/", 1);
        wString_Append(&name, given, 0);
    }
    wScheduleV2* schedule = nullptr;
    int r = wSchedulesV2_OpenOrCreate(g_wSchedulesV2, self->uuidText.text, name.text, self->outputNames, &schedule);
    wString_Dispose(&name);
    if (r != 0) {
        // 1: another block owns that schedule, which stays its own.
        wrintf("Failed to initialize new wSchedulesV2! Errorcode: %i\r\n", r);
        self->failed = 1;
        return;
    }
    self->schedule = schedule;
}

void Logics_AdvancedSchedule_Work(void* object, double, int)
{
    LogicsAdvancedSchedule* self = (LogicsAdvancedSchedule*)object;
    if (self->failed)
        return;
    // The pass that opens the schedule does not touch the outputs; the next one fills them first.
    if (self->schedule == nullptr) {
        LogicsAdvancedSchedule_Open(self);
        return;
    }
    wScheduleV2* s = self->schedule;
    // An unconnected input leaves the schedule's own flag as it is instead of forcing it to 0.
    if (self->disabled != nullptr)
        s->disabled = *self->disabled;
    self->active = s->active;
    self->timeToNext = (double)s->secondsToStart;
    self->timeToEnd = (double)s->secondsToEnd;
    // The item is read during this pass only: the set frees ended items.
    const wScheduleV2Item* item = s->hasCurrentItem ? s->currentItem : nullptr;
    if (item != nullptr) {
        self->nextStart = (double)item->occurrenceStart.epoch;
        self->nextEnd = (double)item->occurrenceEnd.epoch;
        // The title is copied, since the item may be freed after this pass, and only when it
        // differs, which spares a rewrite on every pass.
        if (strcmp(self->nextTitle.text, item->title.text) != 0)
            wString_Set(&self->nextTitle, item->title.text);
        // Bit i drives output[i]: outputBits of 5 switches on Output1 and Output3 and clears the
        // others.
        for (int i = 0; i < wScheduleV2_Outputs; i++)
            self->output[i] = (uint8_t)((s->outputBits >> i) & 1);
        return;
    }
    // Without a current item the values copied above are overwritten, so the block reads inactive
    // whatever the schedule says, and -1 marks a time that does not exist.
    self->active = 0;
    self->timeToNext = -1.0;
    self->timeToEnd = -1.0;
    self->nextStart = -1.0;
    self->nextEnd = -1.0;
    if (self->nextTitle.length != 0)
        wString_Set(&self->nextTitle, "");
    memset(self->output, 0, sizeof self->output);
}

void Logics_AdvancedSchedule_Dispose(void* object)
{
    LogicsAdvancedSchedule* self = (LogicsAdvancedSchedule*)object;
    // Removal goes through the set, so when the set is already gone the schedule pointer is
    // dropped without being used.
    if (self->schedule != nullptr && g_wSchedulesV2 != nullptr)
        wSchedulesV2_RemoveSchedule(g_wSchedulesV2, self->schedule);
    self->schedule = nullptr;
    wString_Dispose(&self->nextTitle);
    wString_Dispose(&self->uuidText);
    WAllocator_Free(self);
}
