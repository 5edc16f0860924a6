/*
 * Converts one connected input into a boolean, a number and a text, all three refreshed together.
 * Work takes the first connected input in the order Boolean, Decimal, String and ignores the
 * others. It compares that input with the output of the same kind and returns early when nothing
 * changed, so the text is not rebuilt on each pass.
 */
#include "logics/LogicsConverter.h"

#include "foundation/wString.h"
#include "logics/LogicsBlockKit.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

struct LogicsConverter {
    LogicsBlock* block;
    // Input slots, null while unconnected; Work reads through them and never writes to them.
    const uint8_t* booleanIn;
    const double* decimalIn;
    const wString* stringIn;
    uint8_t boolean;
    double decimal;
    wString string;
    uint8_t hasValue; // false until the first conversion
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_BOOL, "Boolean", offsetof(LogicsConverter, booleanIn)},
    {LOGICS_KIND_DEC, "Decimal", offsetof(LogicsConverter, decimalIn)},
    {LOGICS_KIND_STRING, "String", offsetof(LogicsConverter, stringIn)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Boolean", offsetof(LogicsConverter, boolean)},
    {LOGICS_KIND_DEC, "Decimal", offsetof(LogicsConverter, decimal)},
    {LOGICS_KIND_STRING, "String", offsetof(LogicsConverter, string)},
};

int Logics_Converter_Initialize(LogicsBlock* block, void** object)
{
    LogicsConverter* self = Logics_NewObject<LogicsConverter>(block);
    if (self == nullptr)
        return -1;
    if (wString_Initialize(&self->string, 8) != 0) {
        // Only the object itself is freed, since its string was never set up.
        WAllocator_Free(self);
        return -1;
    }
    Logics_Install(block, Logics_Converter_GetOutputPtr, Logics_Converter_GetInputPtr, Logics_Converter_Work,
                   Logics_Converter_Dispose);
    *object = self;
    return 0;
}

int Logics_Converter_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Converter_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

static int Logics_Converter_IsTrueWord(const char* text)
{
    return strcmp(text, "True") == 0 || strcmp(text, "true") == 0 || strcmp(text, "TRUE") == 0;
}

static int Logics_Converter_SameText(const wString* a, const wString* b)
{
    // Lengths are compared first, and memcmp is skipped for empty texts, whose pointer may be
    // null.
    return a->length == b->length && (a->length == 0 || memcmp(a->text, b->text, a->length) == 0);
}

void Logics_Converter_Work(void* object, double, int)
{
    LogicsConverter* self = (LogicsConverter*)object;
    if (self->booleanIn != nullptr) {
        uint8_t b = Logics_IsTrue(self->booleanIn);
        // Without hasValue a first false would equal the zeroed output and return, leaving the
        // text empty instead of "false".
        if (self->hasValue && b == self->boolean)
            return;
        self->boolean = b;
        self->decimal = b ? 1.0 : 0.0;
        wString_Set(&self->string, b ? "true" : "false");
    } else if (self->decimalIn != nullptr) {
        double d = *self->decimalIn;
        // NaN never equals itself: without this a held NaN is re-formatted on every pass.
        if (self->hasValue && (d == self->decimal || (std::isnan(d) && std::isnan(self->decimal))))
            return;
        // The threshold is 1, not nonzero: 0.5 and -3 give false, and so does NaN, which fails
        // every comparison.
        self->boolean = d >= 1.0 ? 1 : 0;
        self->decimal = d;
        char text[400]; // "%2.4lf" of the largest double is 314 characters
        // Four decimals are always written, so 2.5 becomes "2.5000"; the Decimal output keeps full
        // precision.
        snprintf(text, sizeof text, "%2.4lf", d);
        wString_Set(&self->string, text);
    } else if (self->stringIn != nullptr) {
        const wString* t = self->stringIn;
        if (self->hasValue && Logics_Converter_SameText(t, &self->string))
            return;
        const char* text = t->text != nullptr ? t->text : "";
        int word = Logics_Converter_IsTrueWord(text);
        double d = 0;
        self->boolean = word ? 1 : 0;
        // A leading number wins, else a true word counts as 1. "12.5 kW" gives Decimal 12.5 with
        // Boolean 0, and "true" gives 1 for both.
        self->decimal = sscanf(text, "%lf", &d) == 1 ? d : (word ? 1.0 : 0.0);
        if (t->length == 0)
            wString_Set(&self->string, "");
        else
            wString_SetBuffer(&self->string, t->text, t->length);
    } else {
        // With nothing connected the outputs keep their initial zero and empty values, and
        // hasValue stays clear.
        return;
    }
    self->hasValue = 1;
}

void Logics_Converter_Dispose(void* object)
{
    LogicsConverter* self = (LogicsConverter*)object;
    wString_Dispose(&self->string);
    WAllocator_Free(self);
}
