/*
 * Sets up and tears down a block whose work step is empty, so its outputs keep their initial
 * values. Initialize builds a file path from the block's uuid, opens a store there and only then
 * installs the operations and hands out the object. The port lookups answer from two tables of
 * member offsets. Dispose releases what Initialize acquired.
 */
#include "logics/LogicsPreheatPlanner.h"

#include "foundation/FileEEPROM.h"
#include "foundation/Folder.h"
#include "foundation/wString.h"
#include "logics/LogicsBlockKit.h"

#include <cstddef>

// Each input member is a slot that holds the address of a value elsewhere; the outputs are held in
// the object itself, so their addresses are valid only as long as it lives.
struct LogicsPreheatPlanner {
    LogicsBlock* block;
    const double* indoorTemp;
    const double* setpoint;
    const double* outdoorTemp;
    const double* leadTime;
    uint8_t active;
    double timeToOn;
    FileEEPROM store;
    wString path;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "IndoorTemp", offsetof(LogicsPreheatPlanner, indoorTemp)},
    {LOGICS_KIND_DEC, "Setpoint", offsetof(LogicsPreheatPlanner, setpoint)},
    {LOGICS_KIND_DEC, "OutdoorTemp", offsetof(LogicsPreheatPlanner, outdoorTemp)},
    {LOGICS_KIND_DEC, "LeadTime", offsetof(LogicsPreheatPlanner, leadTime)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsPreheatPlanner, active)},
    {LOGICS_KIND_DEC, "TimeToOn", offsetof(LogicsPreheatPlanner, timeToOn)},
};

int Logics_PreheatPlanner_Initialize(LogicsBlock* block, void** object)
{
    LogicsPreheatPlanner* self = Logics_NewObject<LogicsPreheatPlanner>(block);
    if (self == nullptr)
        return -1;
    // The file name comes from the parsed uuid's own text (36 hexadecimal
    // digits and dashes), never from the program's "uuid" text itself.
    if (wString_Initialize(&self->path, 64) != 0 ||
        wString_sprintf(&self->path, "PH/%s.ph", block->blockUuid.text) != 0) {
        // Reached when either step failed, so the path is disposed even if only the formatting
        // went wrong. A complete name has 3 + 36 + 3 = 42 characters, within the 64 asked for.
        wString_Dispose(&self->path);
        WAllocator_Free(self);
        return -1;
    }
    // The folder must come before the store, whose file lies inside it.
    Folder_Create("PH");
    int r = FileEEPROM_Initialize(&self->store, self->path.text);
    // Only negative results count as failure; zero and positive ones go on.
    if (r < 0) {
        wrintf("FileEEPROM_Initialize: %i\r\n", r);
        FileEEPROM_Dispose(&self->store);
        wString_Dispose(&self->path);
        WAllocator_Free(self);
        return -2;
    }
    // Installed last, so a failed Initialize leaves neither operations on the block nor a freed
    // object in *object.
    Logics_Install(block, Logics_PreheatPlanner_GetOutputPtr, Logics_PreheatPlanner_GetInputPtr,
                   Logics_PreheatPlanner_Work, Logics_PreheatPlanner_Dispose);
    *object = self;
    return 0;
}

int Logics_PreheatPlanner_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_PreheatPlanner_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// The planner computes nothing yet: its outputs stay false and 0.
void Logics_PreheatPlanner_Work(void*, double, int) {}

void Logics_PreheatPlanner_Dispose(void* object)
{
    // Expects the object Initialize handed out, not null. The store goes before the path whose
    // text it was opened with, and the memory holding both goes last.
    LogicsPreheatPlanner* self = (LogicsPreheatPlanner*)object;
    FileEEPROM_Dispose(&self->store);
    wString_Dispose(&self->path);
    WAllocator_Free(self);
}
