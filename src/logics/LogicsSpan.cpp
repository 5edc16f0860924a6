/*
 * Maps a value from one range linearly onto another. Initialize loads the four range limits and
 * the two clamp flags from the constants; on each pass Work refreshes the limits from their inputs
 * and computes the output from the current input value. Without a connected input the output keeps
 * its last value.
 */
#include "logics/LogicsSpan.h"

#include "logics/LogicsBlockKit.h"

#include <cstddef>

struct LogicsSpan {
    LogicsBlock* block;
    const double* input;
    const double* x1In;
    const double* x2In;
    const double* y1In;
    const double* y2In;
    double output;
    double x1;
    double x2;
    double y1;
    double y2;
    // The clamp flags are read from the constants alone; no port changes them later.
    uint8_t y1Clamp;
    uint8_t y2Clamp;
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsSpan, input)}, {LOGICS_KIND_DEC, "X1", offsetof(LogicsSpan, x1In)},
    {LOGICS_KIND_DEC, "X2", offsetof(LogicsSpan, x2In)},     {LOGICS_KIND_DEC, "Y1", offsetof(LogicsSpan, y1In)},
    {LOGICS_KIND_DEC, "Y2", offsetof(LogicsSpan, y2In)},
};
static constexpr LogicsPort kOutputs[] = {{LOGICS_KIND_DEC, "Output", offsetof(LogicsSpan, output)}};

int Logics_Span_Initialize(LogicsBlock* block, void** object)
{
    LogicsSpan* self = Logics_NewObject<LogicsSpan>(block);
    if (self == nullptr)
        return -1;
    self->x1 = Logics_ConstantDec(block, "X1", 0.0);
    self->x2 = Logics_ConstantDec(block, "X2", 0.0);
    self->y1 = Logics_ConstantDec(block, "Y1", 0.0);
    self->y2 = Logics_ConstantDec(block, "Y2", 0.0);
    self->y1Clamp = Logics_ConstantBool(block, "Y1Clamp", 1);
    self->y2Clamp = Logics_ConstantBool(block, "Y2Clamp", 1);
    Logics_Install(block, Logics_Span_GetOutputPtr, Logics_Span_GetInputPtr, Logics_Span_Work, Logics_Span_Dispose);
    *object = self;
    return 0;
}

int Logics_Span_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Span_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

void Logics_Span_Work(void* object, double, int)
{
    LogicsSpan* self = (LogicsSpan*)object;
    if (self->input == nullptr)
        return;
    double x = *self->input;
    // The held limit is the fallback for its input, and the result is stored back as the new held
    // limit.
    self->x1 = Logics_Dec(self->x1In, self->x1);
    self->x2 = Logics_Dec(self->x2In, self->x2);
    self->y1 = Logics_Dec(self->y1In, self->y1);
    self->y2 = Logics_Dec(self->y2In, self->y2);
    // Expects X1 not above X2, as otherwise no number reaches the linear branch. With X 4..20 and
    // Y 0..100 an input of 12 gives 100 * 8 / 16 = 50; Y2 may lie below Y1 for a falling line.
    // Outside the range an unclamped side passes the input itself and does not extend the line, so
    // 25 gives 25. The last branch handles X1 equal to X2, where the slope would divide by zero.
    if (x < self->x1)
        self->output = self->y1Clamp ? self->y1 : x;
    else if (x > self->x2)
        self->output = self->y2Clamp ? self->y2 : x;
    else if (self->x2 - self->x1 != 0)
        self->output = (self->y2 - self->y1) * (x - self->x1) / (self->x2 - self->x1) + self->y1;
    else
        self->output = self->y1Clamp ? self->y1 : x;
}

void Logics_Span_Dispose(void* object) { WAllocator_Free(object); }
