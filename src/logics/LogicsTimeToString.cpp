/*
 * Formats a time as text through strftime. Work picks the time from its input or the wall clock,
 * takes over a connected format and UTC choice, breaks the time down into a calendar record and
 * renews the output string. The object owns both strings, so the last format stays in force and
 * the last text stays readable when a pass ends early.
 */
#include "logics/LogicsTimeToString.h"

#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "foundation/wString.h"
#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>

struct LogicsTimeToString {
    LogicsBlock* block;
    const double* time;
    const wString* formatIn;
    const uint8_t* utcIn;
    wString string;
    wString format;
    uint8_t utc;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsTimeToString, time)},
    {LOGICS_KIND_STRING, "Format", offsetof(LogicsTimeToString, formatIn)},
    {LOGICS_KIND_BOOL, "UTC", offsetof(LogicsTimeToString, utcIn)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_STRING, "String", offsetof(LogicsTimeToString, string)}};

int Logics_TimeToString_Initialize(LogicsBlock* block, void** object)
{
    LogicsTimeToString* self = Logics_NewObject<LogicsTimeToString>(block);
    if (self == nullptr)
        return -1;
    // Preset, so that the copy below has a valid text when the constant gives none.
    const char* format = "";
    LogicsBlock_GetConstant_STRING(block, "Format", &format);
    self->utc = Logics_ConstantBool(block, "UTC", 0);
    // The chain stops at the first failure, so Dispose can meet a string that was never
    // initialised.
    if (wString_Initialize(&self->string, 8) != 0 || wString_Initialize(&self->format, 8) != 0 ||
        wString_Set(&self->format, format) != 0) {
        Logics_TimeToString_Dispose(self);
        return -1;
    }
    block->divider = 1;
    Logics_Install(block, Logics_TimeToString_GetOutputPtr, Logics_TimeToString_GetInputPtr, Logics_TimeToString_Work,
                   Logics_TimeToString_Dispose);
    *object = self;
    return 0;
}

int Logics_TimeToString_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_TimeToString_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_TimeToString_Work(void* object, double, int)
{
    LogicsTimeToString* self = (LogicsTimeToString*)object;
    time_t t;
    if (self->time != nullptr) {
        // A NaN or infinite time has no calendar date: the text stays.
        if (!std::isfinite(*self->time))
            return;
        // Truncated toward zero into time_t's range (32 bits on older C libraries).
        t = (time_t)Memory_DoubleToInt64(*self->time, (int64_t)std::numeric_limits<time_t>::min(),
                                         (int64_t)std::numeric_limits<time_t>::max());
    } else {
        t = (time_t)SystemTime();
    }
    // The format is copied only when it differs, which spares a rewrite on each pass.
    if (self->formatIn != nullptr && wString_Compare(self->formatIn, self->format.text) != 0)
        wString_Set(&self->format, self->formatIn->text);
    if (self->utcIn != nullptr)
        self->utc = Logics_IsTrue(self->utcIn);
    // The _r calls fill this local record; the plain gmtime and localtime use one shared by the
    // whole process.
    struct tm parts;
    // A time whose year does not fit the calendar record breaks down to
    // nothing: the text stays rather than formatting an undefined record.
    if ((self->utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) == nullptr)
        return;
    char text[1024];
    // 0 means the result did not fit (or is empty), and the area is undefined then.
    size_t n = self->format.length > 0 ? strftime(text, sizeof text, self->format.text, &parts) : 0;
    // On success n excludes the terminator and is below 1024. With an empty format strftime is
    // skipped, n is 0 and the text becomes empty.
    text[n < sizeof text ? n : 0] = '\0';
    // With "%H:%M", passes within the same minute leave the output string untouched.
    if (wString_Compare(&self->string, text) != 0)
        wString_Set(&self->string, text);
}

void Logics_TimeToString_Dispose(void* object)
{
    LogicsTimeToString* self = (LogicsTimeToString*)object;
    wString_Dispose(&self->string);
    wString_Dispose(&self->format);
    WAllocator_Free(self);
}
