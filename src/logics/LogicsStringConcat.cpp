/*
 * Joins two texts into one output and rewrites that output only when the joined text differs.
 * Initialize prepares the output and the two constant texts and installs the port lookups; Work
 * then reads each side through its input pointer, or from the constant while that pointer is null.
 * Dispose releases the three strings with the object and also serves as Initialize's way out when
 * preparing them fails.
 */
#include "logics/LogicsStringConcat.h"

#include "foundation/wString.h"
#include "logics/LogicsBlockKit.h"

#include <cstddef>
#include <cstring>

struct LogicsStringConcat {
    LogicsBlock* block;
    const wString* input1;
    const wString* input2;
    wString output;
    wString text1; // the constants, used while the input of that name is unconnected
    wString text2;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_STRING, "Input1", offsetof(LogicsStringConcat, input1)},
    {LOGICS_KIND_STRING, "Input2", offsetof(LogicsStringConcat, input2)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_STRING, "Output", offsetof(LogicsStringConcat, output)}};

int Logics_StringConcat_Initialize(LogicsBlock* block, void** object)
{
    LogicsStringConcat* self = Logics_NewObject<LogicsStringConcat>(block);
    if (self == nullptr)
        return -1;
    if (Logics_InitTwoTexts(block, &self->output, &self->text1, &self->text2) != 0) {
        Logics_StringConcat_Dispose(self);
        return -1;
    }
    block->divider = 1;
    Logics_Install(block, Logics_StringConcat_GetOutputPtr, Logics_StringConcat_GetInputPtr, Logics_StringConcat_Work,
                   Logics_StringConcat_Dispose);
    *object = self;
    return 0;
}

int Logics_StringConcat_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_StringConcat_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_StringConcat_Work(void* object, double, int)
{
    LogicsStringConcat* self = (LogicsStringConcat*)object;
    const wString* a = self->input1 != nullptr ? self->input1 : &self->text1;
    const wString* b = self->input2 != nullptr ? self->input2 : &self->text2;
    // The lengths are compared first, so both memcmp calls stay inside out->text. With "abc" held,
    // "ab" + "c" returns early, and so does "a" + "bc", because only the joined text counts. An
    // empty side skips memcmp, which needs valid pointers even for length 0.
    wString* out = &self->output;
    // Rebuilt only on a change, so a steady text costs no allocation.
    if (out->length == a->length + b->length && (a->length == 0 || memcmp(out->text, a->text, a->length) == 0) &&
        (b->length == 0 || memcmp(out->text + a->length, b->text, b->length) == 0))
        return;
    // Emptied first because both parts are appended.
    wString_Set(out, "");
    if (a->length > 0)
        wString_Append(out, a->text, a->length);
    if (b->length > 0)
        wString_Append(out, b->text, b->length);
}

void Logics_StringConcat_Dispose(void* object)
{
    LogicsStringConcat* self = (LogicsStringConcat*)object;
    Logics_DisposeTwoTexts(&self->output, &self->text1, &self->text2);
    WAllocator_Free(self);
}
