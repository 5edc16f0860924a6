/*
 * Passes one of two texts on to the output, chosen by a boolean input. Initialize prepares the
 * output and both constant texts; Work follows the select pointer, picks a side, takes that side's
 * constant if its input is unconnected, and copies the text only when it differs from the output.
 * Dispose frees the strings and the object, and Initialize calls it too when preparing the texts
 * fails.
 */
#include "logics/LogicsStringSelector.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>
#include <cstring>

struct LogicsStringSelector {
    LogicsBlock* block;
    const uint8_t* select;
    const wString* input1;
    const wString* input2;
    wString output;
    wString text1; // the constants, used while the input of that name is unconnected
    wString text2;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Select", offsetof(LogicsStringSelector, select)},
    {LOGICS_KIND_STRING, "Input1", offsetof(LogicsStringSelector, input1)},
    {LOGICS_KIND_STRING, "Input2", offsetof(LogicsStringSelector, input2)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_STRING, "Output", offsetof(LogicsStringSelector, output)}};

int Logics_StringSelector_Initialize(LogicsBlock* block, void** object)
{
    LogicsStringSelector* self = Logics_NewObject<LogicsStringSelector>(block);
    if (self == nullptr)
        return -1;
    if (Logics_InitTwoTexts(block, &self->output, &self->text1, &self->text2) != 0) {
        Logics_StringSelector_Dispose(self);
        return -1;
    }
    Logics_Install(block, Logics_StringSelector_GetOutputPtr, Logics_StringSelector_GetInputPtr,
                   Logics_StringSelector_Work, Logics_StringSelector_Dispose);
    *object = self;
    return 0;
}

int Logics_StringSelector_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_StringSelector_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_StringSelector_Work(void* object, double, int)
{
    LogicsStringSelector* self = (LogicsStringSelector*)object;
    // Select has no constant to fall back on, so while it is unconnected the output keeps what it
    // held.
    if (self->select == nullptr)
        return;
    // Only the exact value 1 takes the second side; 0 and, say, 2 both take the first.
    const wString* chosen = *self->select == 1 ? (self->input2 != nullptr ? self->input2 : &self->text2)
                                               : (self->input1 != nullptr ? self->input1 : &self->text1);
    // Copied only on a change: Work runs every pass and must not allocate.
    if (chosen->length == self->output.length &&
        (chosen->length == 0 || memcmp(chosen->text, self->output.text, chosen->length) == 0))
        return;
    // An empty text may come with a null pointer, so it is set from a literal and its text pointer
    // is not passed on.
    if (chosen->length == 0)
        wString_Set(&self->output, "");
    else
        wString_SetBuffer(&self->output, chosen->text, chosen->length);
}

void Logics_StringSelector_Dispose(void* object)
{
    LogicsStringSelector* self = (LogicsStringSelector*)object;
    Logics_DisposeTwoTexts(&self->output, &self->text1, &self->text2);
    WAllocator_Free(self);
}
