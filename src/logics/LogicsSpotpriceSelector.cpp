/*
 * Switches an output on during the cheapest quarter-hours of the local day and tells when the next
 * switches come. On each pass Work fixes the time and the quarter count, finds the bounds of today
 * and tomorrow, and has GetOutput refresh each day's cached records, which SortSetOutput then
 * marks and maps. GetNext scans those marks from the current quarter on, once for a selected and
 * once for an unselected slot, and the two results set Output and the times. The marks must be
 * renewed before the scans, because the flag bit lives in the cached records themselves.
 */
#include "logics/LogicsSpotpriceSelector.h"

#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "foundation/wString.h"
#include "logics/LogicsBlockKit.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

struct LogicsSpotpriceSelector {
    LogicsBlock* block;
    const double* quarters;
    const double* time;
    uint8_t output;
    double nextOn;
    double nextOff;
    double timeToNextOn;
    double timeToNextOff;
    wString mapToday;
    wString mapTomorrow;
    uint8_t error;
    double quarterCount;
    // The local day's quarters (92, 96 or 100) in time order.
    SpotpriceValue today[SPOTPRICE_DAY_MAX];
    SpotpriceValue tomorrow[SPOTPRICE_DAY_MAX];
    size_t todayCount;
    size_t tomorrowCount;
};

// Input offsets lead to pointer fields, null while unconnected, and output offsets to the values
// themselves. A field's type must match its kind: double for DEC, uint8_t for BOOL, wString for
// STRING.
static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "Quarters", offsetof(LogicsSpotpriceSelector, quarters)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsSpotpriceSelector, time)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsSpotpriceSelector, output)},
    {LOGICS_KIND_DEC, "NextOn", offsetof(LogicsSpotpriceSelector, nextOn)},
    {LOGICS_KIND_DEC, "NextOff", offsetof(LogicsSpotpriceSelector, nextOff)},
    {LOGICS_KIND_DEC, "TimeToNextOn", offsetof(LogicsSpotpriceSelector, timeToNextOn)},
    {LOGICS_KIND_DEC, "TimeToNextOff", offsetof(LogicsSpotpriceSelector, timeToNextOff)},
    {LOGICS_KIND_STRING, "MapToday", offsetof(LogicsSpotpriceSelector, mapToday)},
    {LOGICS_KIND_STRING, "MapTomorrow", offsetof(LogicsSpotpriceSelector, mapTomorrow)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsSpotpriceSelector, error)},
};

int Logics_SpotpriceSelector_Initialize(LogicsBlock* block, void** object)
{
    LogicsSpotpriceSelector* self = Logics_NewObject<LogicsSpotpriceSelector>(block);
    if (self == nullptr)
        return -1;
    if (wString_Initialize(&self->mapToday, 8) != 0 || wString_Initialize(&self->mapTomorrow, 8) != 0) {
        wString_Dispose(&self->mapToday);
        wString_Dispose(&self->mapTomorrow);
        WAllocator_Free(self);
        return -1;
    }
    int r = Spotprice_InitializeGlobal(self);
    if (r != 0) {
        wrintf("Spotprice_InitializeGlobal: %i", r);
        wString_Dispose(&self->mapToday);
        wString_Dispose(&self->mapTomorrow);
        WAllocator_Free(self);
        return -1;
    }
    // Used by Work as long as the Quarters input is unconnected; a connected input overwrites it
    // on each pass.
    self->quarterCount = Logics_ConstantDec(block, "Quarters", 5.0);
    block->divider = 1;
    Logics_Install(block, Logics_SpotpriceSelector_GetOutputPtr, Logics_SpotpriceSelector_GetInputPtr,
                   Logics_SpotpriceSelector_Work, Logics_SpotpriceSelector_Dispose);
    *object = self;
    return 0;
}

int Logics_SpotpriceSelector_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_SpotpriceSelector_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// Leaves the cached records and quarterCount alone, so a later pass can reuse the day without a
// new read.
void Logics_SpotpriceSelector_ClearOutputs(void* object)
{
    LogicsSpotpriceSelector* self = (LogicsSpotpriceSelector*)object;
    self->output = 0;
    self->nextOn = self->nextOff = self->timeToNextOn = self->timeToNextOff = 0;
    wString_Set(&self->mapToday, "");
    wString_Set(&self->mapTomorrow, "");
    self->error = 0;
}

void Logics_SpotpriceSelector_SortSetOutput(SpotpriceValue* records, size_t count, int n, char* map)
{
    if (count > SPOTPRICE_DAY_MAX) {
        // Never more than a day's records here; a longer run is sorted in place.
        SpotpriceServer_Sortvalues(records, count, 1, 0);
        count = SPOTPRICE_DAY_MAX;
    }
    // Checked first so that a day already in order skips the sort; map positions and GetNext both
    // depend on time order.
    bool timeOrder = true;
    for (size_t i = 1; i < count && timeOrder; i++)
        timeOrder = records[i - 1].start.epoch <= records[i].start.epoch;
    if (!timeOrder)
        SpotpriceServer_Sortvalues(records, count, 1, 0);
    // The records stay in time order; an index array is sorted by the same
    // total order as SpotpriceServer_Sortvalues (priced first, by price,
    // ties to the earlier slot), so no record of some 500 bytes moves.
    uint8_t order[SPOTPRICE_DAY_MAX];
    for (size_t i = 0; i < count; i++)
        order[i] = (uint8_t)i;
    std::sort(order, order + count, [records](uint8_t a, uint8_t b) {
        const SpotpriceValue& x = records[a];
        const SpotpriceValue& y = records[b];
        bool hx = (x.flags & SPOTPRICE_FLAG_PRICE) != 0, hy = (y.flags & SPOTPRICE_FLAG_PRICE) != 0;
        if (hx != hy)
            return hx;
        if (hx && x.price != y.price)
            return x.price < y.price;
        return x.start.epoch < y.start.epoch;
    });
    // Walks from cheapest to dearest, marking until n are taken. Prices 5, 2, 2 and none with n =
    // 2 give the order 1, 2, 0, 3, marks on 1 and 2, and the map "011?". With n above the priced
    // count, the unpriced slots still stay unmarked.
    int marked = 0;
    for (size_t i = 0; i < count; i++) {
        SpotpriceValue& r = records[order[i]];
        if ((r.flags & SPOTPRICE_FLAG_PRICE) != 0 && marked < n) {
            r.flags |= SPOTPRICE_FLAG_CLEARED;
            marked++;
        } else {
            // Reused records carry the marks of the last pass, so slots no longer chosen must be
            // cleared when n changes.
            r.flags &= (uint8_t)~SPOTPRICE_FLAG_CLEARED;
        }
    }
    for (size_t i = 0; i < count; i++)
        map[i] = (records[i].flags & SPOTPRICE_FLAG_PRICE) == 0 ? '?'
                 : (records[i].flags & SPOTPRICE_FLAG_CLEARED) != 0 ? '1'
                                                                     : '0';
    map[count] = '\0';
}

// One day's records and map: reused while the day is the same and fully
// priced, else read again from the store.
static void Logics_SpotpriceSelector_GetOutput(Spotprice* sp, SpotpriceValue* records, size_t* held, uint64_t dayStart,
                                               size_t count, int n, wString* map)
{
    // One unpriced slot is enough to force a new read, so prices that arrive late are picked up.
    // After midnight the first record's start no longer matches, which reloads the day.
    bool reuse = *held == count && records[0].start.epoch == dayStart;
    for (size_t i = 0; reuse && i < count; i++)
        reuse = (records[i].flags & SPOTPRICE_FLAG_PRICE) != 0;
    if (!reuse) {
        DateTimeMS day;
        if (DateTimeMS_SetEpoch(&day, dayStart) != 0 || SpotpriceServer_Getvalues(sp, &day, records, count) != 0) {
            wString_Set(map, "");
            return;
        }
        *held = count;
    }
    char text[SPOTPRICE_DAY_MAX + 1];
    // Runs on reused records too, since n may differ from the last pass.
    Logics_SpotpriceSelector_SortSetOutput(records, count, n, text);
    if (map->text == nullptr || strcmp(map->text, text) != 0)
        wString_Set(map, text);
}

// The first record from index at on (today) then of tomorrow whose bit 6 is
// wanted, or NULL.
static const SpotpriceValue* Logics_SpotpriceSelector_GetNext(const LogicsSpotpriceSelector* self, size_t at,
                                                              bool selected)
{
    // An unpriced slot never bears the mark, so it counts as unselected and ends a run of selected
    // ones. An index past today's records goes straight on to tomorrow.
    for (size_t i = at; i < self->todayCount; i++)
        if (((self->today[i].flags & SPOTPRICE_FLAG_CLEARED) != 0) == selected)
            return &self->today[i];
    for (size_t i = 0; i < self->tomorrowCount; i++)
        if (((self->tomorrow[i].flags & SPOTPRICE_FLAG_CLEARED) != 0) == selected)
            return &self->tomorrow[i];
    return nullptr;
}

void Logics_SpotpriceSelector_Work(void* object, double, int pulse)
{
    LogicsSpotpriceSelector* self = (LogicsSpotpriceSelector*)object;
    if (pulse < 0)
        return;
    Spotprice* sp = g_Spotprice;
    if (sp == nullptr) {
        // ClearOutputs resets error as well, so the flag has to be set after it.
        Logics_SpotpriceSelector_ClearOutputs(self);
        self->error = 1;
        return;
    }
    self->error = 0;
    if (self->quarters != nullptr)
        self->quarterCount = *self->quarters;
    int n = (int)Memory_DoubleToInt64(self->quarterCount, 0, 96);
    // Both comparisons fail for NaN, which passes through here and is turned into 0 by the test
    // that follows.
    self->quarterCount = self->quarterCount > 96.0 ? 96.0 : self->quarterCount < 0.0 ? 0.0 : self->quarterCount;
    if (self->quarterCount != self->quarterCount)
        self->quarterCount = 0;
    // A connected Time is in seconds and is scaled to milliseconds; the time argument of this
    // method goes unused.
    uint64_t now = self->time != nullptr ? Memory_DoubleToUInt64(*self->time * 1000.0, UINT64_MAX) : SystemTimeMS(nullptr);
    uint64_t dayStart = 0, dayEnd = 0, nextEnd = 0;
    // The end of today is also the first instant of tomorrow, so the second call yields tomorrow's
    // end.
    if (Spotprice_LocalDay(now, &dayStart, &dayEnd) != 0 || Spotprice_LocalDay(dayEnd, nullptr, &nextEnd) != 0) {
        self->error = 1;
        return;
    }
    // The day's length is measured, not assumed: 23 hours give 92 quarters and 25 hours give 100.
    // The caps below keep the counts inside the arrays.
    size_t todayCount = (size_t)((dayEnd - dayStart) / SPOTPRICE_INTERVAL_MS);
    size_t tomorrowCount = (size_t)((nextEnd - dayEnd) / SPOTPRICE_INTERVAL_MS);
    if (todayCount > SPOTPRICE_DAY_MAX)
        todayCount = SPOTPRICE_DAY_MAX;
    if (tomorrowCount > SPOTPRICE_DAY_MAX)
        tomorrowCount = SPOTPRICE_DAY_MAX;
    Logics_SpotpriceSelector_GetOutput(sp, self->today, &self->todayCount, dayStart, todayCount, n, &self->mapToday);
    Logics_SpotpriceSelector_GetOutput(sp, self->tomorrow, &self->tomorrowCount, dayEnd, tomorrowCount, n,
                                       &self->mapTomorrow);
    self->nextOn = self->nextOff = self->timeToNextOn = self->timeToNextOff = 0;
    // The current quarter counts from the day's first slot: an hour-based
    // index is an hour off after a daylight-saving change.
    size_t at = now > dayStart ? (size_t)((now - dayStart) / SPOTPRICE_INTERVAL_MS) : 0;
    // Thirty-seven minutes into the day, at is 2. A selected current quarter is itself the result,
    // so NextOn is then that quarter's start, already reached, and TimeToNextOn is 0.
    const SpotpriceValue* on = Logics_SpotpriceSelector_GetNext(self, at, true);
    if (on != nullptr) {
        self->nextOn = (double)(on->start.epoch / 1000u);
        if (now < on->start.epoch) {
            self->output = 0;
            self->timeToNextOn = (double)(on->start.epoch - now) / 1000.0;
        } else {
            self->output = 1;
            self->timeToNextOn = 0;
        }
    } else {
        self->output = 0;
        self->nextOn = -1.0;
        self->timeToNextOn = -1.0;
    }
    // Comes after the on scan and has the final say on output. If the current quarter is
    // unselected, off has already started and output is 0; if it is selected, off lies ahead and
    // output is 1.
    const SpotpriceValue* off = Logics_SpotpriceSelector_GetNext(self, at, false);
    if (off != nullptr) {
        self->nextOff = (double)(off->start.epoch / 1000u);
        if (now < off->start.epoch) {
            self->output = 1;
            self->timeToNextOff = (double)(off->start.epoch - now) / 1000.0;
        } else {
            self->output = 0;
            self->timeToNextOff = 0;
        }
    } else {
        // No unselected slot remains: output is on if a selected one was found, and off when the
        // scans had no records at all.
        self->output = on != nullptr ? 1 : 0;
        self->nextOff = -1.0;
        self->timeToNextOff = -1.0;
    }
}

void Logics_SpotpriceSelector_Dispose(void* object)
{
    LogicsSpotpriceSelector* self = (LogicsSpotpriceSelector*)object;
    Spotprice_DisposeGlobal(object);
    wString_Dispose(&self->mapToday);
    wString_Dispose(&self->mapTomorrow);
    WAllocator_Free(object);
}
