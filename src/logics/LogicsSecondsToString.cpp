/*
 * Splits a count of seconds into days, hours, minutes and seconds and publishes them as text.
 * Initialize creates the object with its output string and installs the other four functions on
 * the block. Work then reads the connected input and renews the string, which lives inside the
 * object until Dispose releases both.
 */
#include "logics/LogicsSecondsToString.h"

#include "foundation/Memory.h"
#include "foundation/wString.h"
#include "logics/LogicsBlockKit.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

struct LogicsSecondsToString {
    LogicsBlock* block;
    // Null while nothing is connected; Work then leaves the text as it was.
    const double* input;
    wString output;
};

static constexpr LogicsPort kInputs[] = {{LOGICS_KIND_DEC, "Input", offsetof(LogicsSecondsToString, input)}};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_STRING, "Output", offsetof(LogicsSecondsToString, output)}};

int Logics_SecondsToString_Initialize(LogicsBlock* block, void** object)
{
    LogicsSecondsToString* self = Logics_NewObject<LogicsSecondsToString>(block);
    if (self == nullptr)
        return -1;
    if (wString_Initialize(&self->output, 8) != 0) {
        // *object is not set yet, so the caller has no handle to release this memory with.
        WAllocator_Free(self);
        return -1;
    }
    block->divider = 1;
    Logics_Install(block, Logics_SecondsToString_GetOutputPtr, Logics_SecondsToString_GetInputPtr,
                   Logics_SecondsToString_Work, Logics_SecondsToString_Dispose);
    *object = self;
    return 0;
}

int Logics_SecondsToString_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_SecondsToString_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_SecondsToString_Work(void* object, double, int)
{
    LogicsSecondsToString* self = (LogicsSecondsToString*)object;
    if (self->input == nullptr)
        return;
    // Negative and NaN inputs give 0, inputs past 32 bits the largest count.
    uint32_t s = (uint32_t)Memory_DoubleToUInt64(*self->input, UINT32_MAX);
    // Each remainder strips the larger units first: 90061 leaves 3661 past the full day, hence 1
    // hour, then 61 past the full hour, hence 1 minute and 1 second.
    unsigned days = s / 86400u;
    unsigned hours = s % 86400u / 3600u;
    unsigned minutes = s % 3600u / 60u;
    unsigned seconds = s % 60u;
    char text[64];
    // The largest non-zero unit picks the form, and the smaller ones are printed even when zero:
    // 3600 gives "1h 0m 0s" and 0 gives "0s".
    if (days > 0)
        snprintf(text, sizeof text, "%ud %uh %um %us", days, hours, minutes, seconds);
    else if (hours > 0)
        snprintf(text, sizeof text, "%uh %um %us", hours, minutes, seconds);
    else if (minutes > 0)
        snprintf(text, sizeof text, "%um %us", minutes, seconds);
    else
        snprintf(text, sizeof text, "%us", seconds);
    // An unchanged text is not written again.
    if (wString_Compare(&self->output, text) != 0)
        wString_Set(&self->output, text);
}

void Logics_SecondsToString_Dispose(void* object)
{
    LogicsSecondsToString* self = (LogicsSecondsToString*)object;
    wString_Dispose(&self->output);
    WAllocator_Free(self);
}
