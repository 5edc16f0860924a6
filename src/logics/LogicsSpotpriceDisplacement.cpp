/*
 * Places the current spot price between the lowest and highest known prices and offers the result
 * as a signed percentage on output ports. Initialize attaches the new object to the shared price
 * service, Work reads g_Spotprice on calls whose pulse is not negative, and Dispose detaches with
 * the same pointer before freeing. The block has no inputs.
 */
#include "logics/LogicsSpotpriceDisplacement.h"

#include "logics/LogicsBlockKit.h"
#include "services/Spotprice.h"

#include <cmath>
#include <cstddef>

struct LogicsSpotpriceDisplacement {
    LogicsBlock* block;
    double lower;
    double higher;
    double value;
    uint8_t error;
};

static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Lower", offsetof(LogicsSpotpriceDisplacement, lower)},
    {LOGICS_KIND_DEC, "Higher", offsetof(LogicsSpotpriceDisplacement, higher)},
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsSpotpriceDisplacement, value)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsSpotpriceDisplacement, error)},
};

int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* block, void** object)
{
    LogicsSpotpriceDisplacement* self = Logics_NewObject<LogicsSpotpriceDisplacement>(block);
    if (self == nullptr)
        return -1;
    int r = Spotprice_InitializeGlobal(self);
    if (r != 0) {
        wrintf("Spotprice_InitializeGlobal: %i", r);
        WAllocator_Free(self);
        return -1;
    }
    block->divider = 1;
    Logics_Install(block, Logics_SpotpriceDisplacement_GetOutputPtr, Logics_SpotpriceDisplacement_GetInputPtr,
                   Logics_SpotpriceDisplacement_Work, Logics_SpotpriceDisplacement_Dispose);
    *object = self;
    return 0;
}

int Logics_SpotpriceDisplacement_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_SpotpriceDisplacement_GetInputPtr(void*, const char*, const char*, void**) { return 0; }

void Logics_SpotpriceDisplacement_Work(void* object, double, int pulse)
{
    LogicsSpotpriceDisplacement* self = (LogicsSpotpriceDisplacement*)object;
    if (pulse < 0)
        return;
    Spotprice* sp = g_Spotprice;
    self->lower = self->higher = self->value = 0;
    // Without today's prices there is no position to give.
    if (sp == nullptr || sp->today.min > sp->today.max) {
        self->error = 1;
        return;
    }
    self->error = 0;
    // A flat day has no span to place the price in, so the zeros set above stand and Error stays
    // false.
    if (sp->today.min == sp->today.max)
        return;
    // The span covers today and the forward prices together. With lo 10, hi 30 and current 15, h
    // is 5 / 20 * -2 + 1 = 0.5, so Value and Higher are 50; with current 25, h is -0.5, giving
    // Value -50 and Lower 50.
    float lo = sp->today.min < sp->forward.min ? sp->today.min : sp->forward.min;
    float hi = sp->today.max > sp->forward.max ? sp->today.max : sp->forward.max;
    float h = (sp->current - lo) / (hi - lo) * -2.0f + 1.0f;
    // A NaN or infinite result must not reach the outputs, which keep their zeros.
    if (!std::isfinite(h))
        return;
    self->value = (double)(h * 100.0f);
    if (h < 0) {
        self->lower = (double)(std::fabs(h) * 100.0f);
        self->higher = 0;
    } else {
        self->higher = self->value;
        self->lower = 0;
    }
}

void Logics_SpotpriceDisplacement_Dispose(void* object)
{
    Spotprice_DisposeGlobal(object);
    WAllocator_Free(object);
}
