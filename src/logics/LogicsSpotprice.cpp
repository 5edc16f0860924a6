/*
 * Publishes one electricity price, or one statistic over prices, from the shared spot price
 * service. Work first decides which value is wanted, by type and optionally by a span of hours,
 * and remembers the choice as pointers to the price, its time and the statistics it belongs to.
 * Later passes reuse these pointers and only copy the values out, until the type or the span
 * changes. Initialize registers the object with the global service and Dispose withdraws it.
 */
#include "logics/LogicsSpotprice.h"

#include "foundation/DateTimeMS.h"
#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "logics/LogicsBlockKit.h"
#include "services/Spotprice.h"

#include <cstddef>
#include <cstring>

struct LogicsSpotprice {
    LogicsBlock* block;
    const double* type;
    const double* startTime;
    const double* endTime;
    double price;
    double time;
    double timeToPrice;
    uint8_t error;
    // The type for which the pointers below were chosen; a different wanted type forces a new
    // choice.
    uint32_t heldType;
    uint32_t constType;
    uint64_t spanStart; // ms of the held span's hours; 0 none
    uint64_t spanEnd;
    // The block's own statistics for a span. priceAt and timeAt may point in here, so a new query
    // must not run while they are still relied upon.
    SpotpriceSpanStats stats;
    // Gives the single price of type 0 in a span a lasting place that priceAt can point to.
    float spanPrice;
    // A pointer and not a copy: a price that changes in place in the service shows on the next
    // pass without a new choice.
    const float* priceAt;       // into the service or stats; NULL none chosen
    const DateTimeMS* timeAt;   // its slot start, or NULL
    const SpotpriceSpanStats* from; // the statistics the choice reads, or NULL
};

static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Type", offsetof(LogicsSpotprice, type)},
    {LOGICS_KIND_DEC, "StartTime", offsetof(LogicsSpotprice, startTime)},
    {LOGICS_KIND_DEC, "EndTime", offsetof(LogicsSpotprice, endTime)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Price", offsetof(LogicsSpotprice, price)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsSpotprice, time)},
    {LOGICS_KIND_DEC, "TimeToPrice", offsetof(LogicsSpotprice, timeToPrice)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsSpotprice, error)},
};

int Logics_Spotprice_Initialize(LogicsBlock* block, void** object)
{
    LogicsSpotprice* self = Logics_NewObject<LogicsSpotprice>(block);
    if (self == nullptr)
        return -1;
    // The object itself is the user handed to the service; Dispose passes the same pointer.
    int r = Spotprice_InitializeGlobal(self);
    if (r != 0) {
        wrintf("Spotprice_InitializeGlobal: %i", r);
        WAllocator_Free(self);
        return -1;
    }
    LogicsBlock_GetConstant_ENUM(block, "Type", &self->constType);
    self->heldType = self->constType;
    block->divider = 1;
    Logics_Install(block, Logics_Spotprice_GetOutputPtr, Logics_Spotprice_GetInputPtr, Logics_Spotprice_Work,
                   Logics_Spotprice_Dispose);
    *object = self;
    return 0;
}

int Logics_Spotprice_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Spotprice_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// Clears Error as well, so a caller that wants to report one must set it afterwards.
void Logics_Spotprice_ClearOutputs(void* object)
{
    LogicsSpotprice* self = (LogicsSpotprice*)object;
    self->price = 0;
    self->time = 0;
    self->timeToPrice = 0;
    self->error = 0;
}

// Picks the statistic of a type inside one span's statistics (0-4 forms).
static void Logics_Spotprice_Pick(LogicsSpotprice* self, const SpotpriceSpanStats* s, uint32_t form)
{
    // Kept for the check in Work for statistics without prices.
    self->from = s;
    switch (form) {
    case 1:
        self->priceAt = &s->min;
        self->timeAt = &s->minTime;
        break;
    // The middle and average prices belong to no single slot. timeAt is left alone here, so the
    // caller must have cleared it before.
    case 2:
        self->priceAt = &s->mid;
        break;
    case 3:
        self->priceAt = &s->average;
        break;
    case 4:
        self->priceAt = &s->max;
        self->timeAt = &s->maxTime;
        break;
    default:
        self->from = nullptr;
        break;
    }
}

static void Logics_Spotprice_Choose(LogicsSpotprice* self, Spotprice* sp, uint32_t type)
{
    self->priceAt = nullptr;
    self->timeAt = nullptr;
    self->from = nullptr;
    // Each group of four types uses the forms 1 to 4 of one set of statistics: type 6 is form 2 of
    // today, the middle price, and type 16 is form 4 of the month, the highest. A type above 16
    // chooses nothing, which Work reports as an error.
    if (type == 0)
        self->priceAt = &sp->current;
    else if (type <= 4)
        Logics_Spotprice_Pick(self, &sp->forward, type);
    else if (type <= 8)
        Logics_Spotprice_Pick(self, &sp->today, type - 4);
    else if (type <= 12)
        Logics_Spotprice_Pick(self, &sp->forward, type - 8);
    else if (type <= 16)
        Logics_Spotprice_Pick(self, &sp->month, type - 12);
}

static uint64_t Logics_Spotprice_HourOf(double seconds)
{
    uint64_t ms = Memory_DoubleToUInt64(seconds * 1000.0, UINT64_MAX);
    DateTimeMS dt;
    if (DateTimeMS_SetEpoch(&dt, ms) != 0)
        return 0;
    // Goes back to the start of the local hour by subtracting what has passed of it: at
    // 13:42:05.250 that is 2525250 ms. Using the local minutes keeps this right in zones whose
    // offset is not a full hour. The result 0 stands for no usable time.
    uint64_t into = (uint64_t)dt.local.tm.tm_min * 60000u + (uint64_t)dt.local.tm.tm_sec * 1000u + ms % 1000u;
    return ms >= into ? ms - into : 0;
}

void Logics_Spotprice_Work(void* object, double, int pulse)
{
    LogicsSpotprice* self = (LogicsSpotprice*)object;
    if (pulse < 0)
        return;
    Spotprice* sp = g_Spotprice;
    if (sp == nullptr) {
        // The chosen pointers may lead into the service, so none may survive its absence; the null
        // priceAt also forces a new choice once it is there again.
        self->spanStart = self->spanEnd = 0;
        self->priceAt = nullptr;
        self->timeAt = nullptr;
        self->from = nullptr;
        Logics_Spotprice_ClearOutputs(self);
        self->error = 1;
        return;
    }
    self->error = 0;
    uint32_t wanted = self->constType;
    if (self->type != nullptr) {
        int64_t v = Memory_DoubleToInt64(*self->type, INT64_MIN, INT64_MAX);
        // A connected type outside 0 to 16 falls back to the current price.
        wanted = v < 0 || v > 16 ? 0 : (uint32_t)v;
    }
    // A span needs both ends; with just one connected the block works as if there were none.
    if (self->startTime == nullptr || self->endTime == nullptr) {
        // Leaving a span also needs a new choice, since the pointers may still lead to the span's
        // statistics.
        if (self->spanStart != 0 || wanted != self->heldType || self->priceAt == nullptr) {
            self->spanStart = self->spanEnd = 0;
            Logics_Spotprice_Choose(self, sp, wanted);
            self->heldType = wanted;
        }
    } else {
        uint64_t start = Logics_Spotprice_HourOf(*self->startTime);
        uint64_t end = Logics_Spotprice_HourOf(*self->endTime);
        // Compared by hour, so a StartTime moving from 13:05 to 13:50 causes no new query. After a
        // failure priceAt is still null and the query is repeated on the next pass.
        if (start != self->spanStart || end != self->spanEnd || wanted != self->heldType || self->priceAt == nullptr) {
            // Dropped before the query, which writes to the statistics they may point into. If it
            // fails, no old price is left to be shown.
            self->priceAt = nullptr;
            self->timeAt = nullptr;
            self->from = nullptr;
            self->heldType = wanted;
            self->spanStart = self->spanEnd = 0;
            DateTimeMS a, b;
            if (start != 0 && end != 0 && DateTimeMS_SetEpoch(&a, start) == 0 && DateTimeMS_SetEpoch(&b, end) == 0 &&
                SpotpriceServer_GetSpanStats(sp, &a, &b, &self->stats) == 0) {
                // Stored only after a successful query, so a non-zero spanStart means that stats
                // belongs to this span.
                self->spanStart = start;
                self->spanEnd = end;
                if (wanted == 0) {
                    // No price at StartTime is an error, not the span's midpoint.
                    if (SpotpriceServer_GetValue(sp, &a, &self->spanPrice) == 0)
                        self->priceAt = &self->spanPrice;
                } else if (wanted <= 4) {
                    Logics_Spotprice_Pick(self, &self->stats, wanted);
                } else {
                    // Types 5 to 16 bring a period of their own and give no price together with a
                    // span.
                    self->error = 1;
                }
            } else {
                self->error = 1;
            }
        }
    }
    // A statistic without prices (min above max) is no price.
    bool empty = self->from != nullptr && self->from->min > self->from->max;
    // Also catches a choice that failed on an earlier pass, so Error stays set although it was
    // cleared above.
    if (self->priceAt == nullptr || empty) {
        self->price = 0;
        self->time = 0;
        self->timeToPrice = 0;
        self->error = 1;
        return;
    }
    self->price = (double)*self->priceAt;
    if (self->timeAt != nullptr) {
        // The slot time is in milliseconds and the outputs are in seconds. TimeToPrice goes
        // negative once the slot has begun.
        self->time = (double)(self->timeAt->epoch / 1000u);
        self->timeToPrice = self->time - (double)(SystemTimeMS(nullptr) / 1000u);
    } else {
        self->time = 0;
        self->timeToPrice = 0;
    }
}

void Logics_Spotprice_Dispose(void* object)
{
    // The object leaves the service before its memory is freed, as its address is what identifies
    // it there.
    Spotprice_DisposeGlobal(object);
    WAllocator_Free(object);
}
