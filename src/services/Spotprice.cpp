/*
 * Fetches each day's electricity prices as a JSON file, keeps them in a store of 15-minute slots
 * and derives the current price and span statistics from that store. Spotprice_Work runs two
 * tasks. The polling step decides which days to request; the answer travels from
 * SpotpriceServer_Poll through Spotprice_Callback to Spotprice_ApplyFile, which writes the slots.
 * The update step never waits for a fetch: it reads what the store holds and refreshes the fields
 * of the shared record. Both steps need a working local time zone, and blocks attach through
 * Spotprice_InitializeGlobal before they use the record.
 */
#include "services/Spotprice.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/SimpleHTTPClient.h"
#include "services/ChronoDB.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// The one shared service. It is created when the first block attaches and is null while no service
// exists, so users test it first.
Spotprice* g_Spotprice = nullptr;

// ---- time helpers -------------------------------------------------------------

int Spotprice_LocalDay(uint64_t ms, uint64_t* start, uint64_t* end)
{
    // An argument of -1 leaves that field of the date as it is, so this sets only the time of day
    // to midnight. Both results are written only after every step has succeeded, and either
    // pointer may be null when the caller needs just the other one.
    DateTimeMS dt;
    if (DateTimeMS_SetEpoch(&dt, ms) != 0 || DateTimeMS_Set(&dt, -1, -1, -1, 0, 0, 0, 0) != 0)
        return -1;
    uint64_t s = dt.epoch;
    // The next midnight by the calendar: a local day holds 23, 24 or 25 hours.
    if (DateTimeMS_AddDays(&dt, 1) != 0 || DateTimeMS_Set(&dt, -1, -1, -1, 0, 0, 0, 0) != 0 || dt.epoch <= s)
        return -1;
    if (start != nullptr)
        *start = s;
    if (end != nullptr)
        *end = dt.epoch;
    return 0;
}

// The start of the local hour holding ms (a zone's offset need not be whole hours).
static uint64_t Spotprice_LocalHourStart(const DateTimeMS* dt)
{
    // Subtracts the part of the hour already gone: at 14:37:20.250 that is 37 * 60000 + 20 * 1000
    // + 250 = 2240250 ms, which leads back to 14:00. Minutes and seconds come from the local
    // fields, because dividing the epoch would give UTC hours.
    uint64_t into = (uint64_t)dt->local.tm.tm_min * 60000u + (uint64_t)dt->local.tm.tm_sec * 1000u + dt->epoch % 1000u;
    return dt->epoch >= into ? dt->epoch - into : 0;
}

// Local time of day h:m on the local day starting at dayStart.
static int Spotprice_LocalAt(uint64_t dayStart, int hour, int minute, uint64_t* out)
{
    // The clock time is set through the local fields instead of being added to midnight. On a day
    // of 23 hours, midnight plus 16 h 15 min would be 17:15 on the wall.
    DateTimeMS dt;
    if (DateTimeMS_SetEpoch(&dt, dayStart) != 0 || DateTimeMS_Set(&dt, -1, -1, -1, hour, minute, 0, 0) != 0)
        return -1;
    *out = dt.epoch;
    return 0;
}

// The text lives inside *dt, so it is valid only as long as that variable is. Two times in one log
// line need two variables, or the second would overwrite the first.
static const char* Spotprice_Text(uint64_t ms, DateTimeMS* dt)
{
    if (DateTimeMS_SetEpoch(dt, ms) != 0)
        return "?";
    return dt->local.text;
}

int Spotprice_ParseTime(const char* text, uint64_t* ms)
{
    if (text == nullptr || ms == nullptr)
        return -1;
    DateTimeMSFields f = {0, 0, 0, 1, 0, 70, 0};
    // Every field starts at -1, so one that the format did not fill is caught by the range test
    // below and not taken for a real zero. Months count from 0 and years from 1900, hence the
    // lower bounds 0 and 70.
    f.seconds = f.minutes = f.hours = f.day = f.month = f.year = -1;
    const char* rest = my_strptime(text, "%Y-%m-%dT%H:%M:%S", &f);
    if (rest == nullptr || f.seconds < 0 || f.minutes < 0 || f.hours < 0 || f.day < 1 || f.month < 0 || f.year < 70)
        return -1;
    // A fraction of a second may stand before the zone.
    if (*rest == '.') {
        // The digits are passed over and dropped; the result has whole seconds.
        rest++;
        while (*rest >= '0' && *rest <= '9')
            rest++;
    }
    int offsetMinutes = 0;
    bool instant = false;
    // "Z" or a complete offset makes the text a fixed instant; with anything else after the
    // seconds it is read as local time. The digit tests run left to right and stop at the first
    // mismatch, so a short text is not read beyond its end.
    if (*rest == 'Z') {
        instant = true;
    } else if ((*rest == '+' || *rest == '-') && rest[1] >= '0' && rest[1] <= '9' && rest[2] >= '0' && rest[2] <= '9' &&
               rest[3] == ':' && rest[4] >= '0' && rest[4] <= '9' && rest[5] >= '0' && rest[5] <= '9') {
        int h = (rest[1] - '0') * 10 + (rest[2] - '0');
        int m = (rest[4] - '0') * 10 + (rest[5] - '0');
        if (h > 23 || m > 59)
            return -1;
        offsetMinutes = (h * 60 + m) * (*rest == '-' ? -1 : 1);
        instant = true;
    }
    DateTimeMS dt;
    memset(&dt, 0, sizeof dt);
    if (DateTimeMS_SetTM(&dt, &f, instant ? 1 : 0) != 0)
        return -1;
    // The fields were read as if they were UTC, so the offset is taken off again:
    // "2025-11-02T00:00:00+01:00" becomes 23:00 UTC on 1 November. The sum is signed because an
    // offset can push a time near the epoch below zero, which is refused.
    int64_t t = (int64_t)dt.epoch - (int64_t)offsetMinutes * 60000;
    if (t <= 0)
        return -1;
    *ms = (uint64_t)t;
    return 0;
}

// ---- store ---------------------------------------------------------------------

static int Spotprice_Read(Spotprice* sp, uint64_t t, float* out)
{
    // Without a store the result is -2, for a failed read -1. *out is written only on success, so
    // a caller must not use it otherwise.
    if (sp->db == nullptr)
        return -2;
    ComValue v;
    ComValue_Clear(&v);
    uint64_t at = t;
    if (ChronoDB_GetValue(sp->db, &at, &v, 0) != 0)
        return -1;
    *out = ComValue_ToFloat(&v);
    return 0;
}

// ChronoDB_InitializePtr gives 0 for a store loaded from disk and 1 when there is none yet and it
// must be created; other values are errors. A failure is only logged: the service goes on without
// a store, and the queries and Spotprice_Update report that.
void Spotprice_CreateDatabase(Spotprice* sp)
{
    int r = ChronoDB_InitializePtr(nullptr, SPOTPRICE_UUID, &sp->db);
    if (r == 0) {
        wrintf("CDB loaded from disk");
        ChronoDB_Print(sp->db);
        if (sp->db->header.interval == SPOTPRICE_INTERVAL_MS)
            return;
        // All slot arithmetic here uses SPOTPRICE_INTERVAL_MS, so a store with another interval
        // cannot be used. Its prices are given up and an empty store takes its place.
        wrintf("CDB interval mismatch. Expected %llu, got %llu! Resetting database!",
               (unsigned long long)SPOTPRICE_INTERVAL_MS, (unsigned long long)sp->db->header.interval);
        ChronoDB_Delete(sp->db);
        ChronoDB_DisposePtr(&sp->db);
        r = ChronoDB_InitializePtr(nullptr, SPOTPRICE_UUID, &sp->db);
        // After the deletion only 1 is acceptable, since 0 would mean that a store was loaded from
        // disk again. With 1 the code falls through to the creation below.
        if (r != 1) {
            wrintf("Failed to re-initiate empty CDB. Errorcode: %i", r);
            if (sp->db != nullptr)
                ChronoDB_DisposePtr(&sp->db);
            return;
        }
    }
    if (r == 1) {
        int c = ChronoDB_Create(sp->db, SPOTPRICE_STORE_START_MS, SPOTPRICE_INTERVAL_MS, ComValue_Type_FLOAT);
        if (c != 0) {
            wrintf("Failed to create CDB on disk. Errorcode: %i", c);
            ChronoDB_DisposePtr(&sp->db);
            return;
        }
        wrintf("CDB created on disk");
        ChronoDB_SetUnit(sp->db, "öre/kWh");
        // The unit is set after the store was created, so the header is written once more to carry
        // it to disk.
        ChronoDB_WriteHeader(sp->db);
        ChronoDB_Print(sp->db);
        return;
    }
    wrintf("Failed to initiate CDB. Errorcode: %i", r);
    if (sp->db != nullptr)
        ChronoDB_DisposePtr(&sp->db);
}

// ---- statistics -------------------------------------------------------------------

int Spotprice_SpanStats(Spotprice* sp, uint64_t from, uint64_t to, SpotpriceSpanStats* out)
{
    // Steps through the span one slot at a time and leaves out slots without a price, so the
    // average covers only the prices found. Prices of 40, 60 and 110 give min 40, max 110, mid 75
    // and average 70. The comparisons are strict, so among equal prices the earliest slot is
    // reported. If no price is found, min and max keep their start values; the return value 0
    // tells the caller.
    double sum = 0;
    int count = 0;
    float min = SPOTPRICE_MIN_START, max = SPOTPRICE_MAX_START;
    uint64_t minAt = 0, maxAt = 0;
    for (uint64_t t = from; t < to; t += SPOTPRICE_INTERVAL_MS) {
        float p;
        if (Spotprice_Read(sp, t, &p) != 0)
            continue;
        sum += p;
        count++;
        if (p < min) {
            min = p;
            minAt = t;
        }
        if (p > max) {
            max = p;
            maxAt = t;
        }
    }
    out->min = min;
    out->max = max;
    if (count > 0) {
        // The slot start, as the store keeps it.
        minAt -= (minAt - SPOTPRICE_STORE_START_MS) % SPOTPRICE_INTERVAL_MS;
        // The probes start at from, which need not be a quarter: from 10:07 the second probe is
        // 10:22, and a price found there is reported as the slot 10:15.
        maxAt -= (maxAt - SPOTPRICE_STORE_START_MS) % SPOTPRICE_INTERVAL_MS;
        DateTimeMS_SetEpoch(&out->minTime, minAt);
        DateTimeMS_SetEpoch(&out->maxTime, maxAt);
        out->mid = (max - min) * 0.5f + min;
        out->average = (float)(sum / count);
    } else {
        // Without a price nothing must read as one: no NaN average.
        DateTimeMS_Clear(&out->minTime);
        DateTimeMS_Clear(&out->maxTime);
        out->mid = 0;
        out->average = 0;
    }
    return count;
}

// Each failure leaves the statistics of the last good run in place. The caller tells the cases
// apart: on -2 Spotprice_UpdateStep just tries again later, while after -1 it still looks for a
// changed area.
int Spotprice_Update(Spotprice* sp)
{
    wrintf("Spotprice_Update");
    DateTimeMS now;
    if (DateTimeMS_Now(&now) != 0) {
        // The flag is shared with Spotprice_PollStep and is not reset, so the missing zone is
        // logged once for the whole service, by whichever step meets it first.
        if (!sp->zoneLogged)
            wrintf("Spotprice_Update: the time zone is not set yet; nothing done");
        sp->zoneLogged = 1;
        return -2;
    }
    wrintf("Updating Spotprice at %s\r\n", now.local.text);
    if (sp->db == nullptr) {
        wrintf("No database!");
        return -1;
    }
    float p;
    int r = Spotprice_Read(sp, now.epoch, &p);
    if (r == 0)
        sp->current = p;
    else
        wrintf("ChronoDB_GetValue(%i): %s\r\n", r, now.local.text);
    // dayEnd is already tomorrow's midnight, so asking for the day that holds it gives the end of
    // tomorrow in nextEnd. The forward span therefore runs from the start of the current hour to
    // the end of tomorrow, also across a clock change.
    uint64_t dayStart = 0, dayEnd = 0, nextEnd = 0, monthStart = 0;
    if (Spotprice_LocalDay(now.epoch, &dayStart, &dayEnd) != 0 || Spotprice_LocalDay(dayEnd, nullptr, &nextEnd) != 0)
        return -2;
    DateTimeMS a, b;
    wrintf("Finding today values from %s to %s\r\n", Spotprice_Text(dayStart, &a), Spotprice_Text(dayEnd, &b));
    Spotprice_SpanStats(sp, dayStart, dayEnd, &sp->today);
    uint64_t hour = Spotprice_LocalHourStart(&now);
    wrintf("Finding forward values from %s to %s\r\n", Spotprice_Text(hour, &a), Spotprice_Text(nextEnd, &b));
    Spotprice_SpanStats(sp, hour, nextEnd, &sp->forward);
    DateTimeMS first = now;
    if (DateTimeMS_Set(&first, -1, -1, 1, 0, 0, 0, 0) == 0)
        monthStart = first.epoch;
    else
        monthStart = dayStart;
    wrintf("Finding month values from %s to %s\r\n", Spotprice_Text(monthStart, &a), now.local.text);
    // The month ends at now, so prices already known for later today or tomorrow do not enter its
    // average.
    Spotprice_SpanStats(sp, monthStart, now.epoch, &sp->month);
    wrintf("Spotprice_Update: Now: %.2f öre/kWh", (double)sp->current);
    return 0;
}

// ---- block queries ---------------------------------------------------------------------

int SpotpriceServer_GetValue(Spotprice* sp, const DateTimeMS* time, float* out)
{
    if (sp == nullptr || sp->db == nullptr)
        return -2;
    if (time == nullptr || out == nullptr)
        return -1;
    return Spotprice_Read(sp, time->epoch, out) == 0 ? 0 : -1;
}

int SpotpriceServer_Getvalues(Spotprice* sp, const DateTimeMS* start, SpotpriceValue* values, size_t count)
{
    if (sp == nullptr || sp->db == nullptr)
        return -1;
    if (start == nullptr || values == nullptr)
        return 0;
    // The records start at the full hour, not at the given time: start 14:37 with count 8 gives
    // the slots 14:00 to 15:45.
    uint64_t t = Spotprice_LocalHourStart(start);
    for (size_t i = 0; i < count; i++, t += SPOTPRICE_INTERVAL_MS) {
        SpotpriceValue* v = &values[i];
        // Only the two flag bits handled here change; the others keep what the caller had in them,
        // so the records must be initialised before the call.
        v->flags &= (uint8_t)~SPOTPRICE_FLAG_CLEARED;
        v->price = 0;
        DateTimeMS_SetEpoch(&v->start, t);
        float p;
        if (Spotprice_Read(sp, t, &p) == 0) {
            v->price = p;
            v->flags |= SPOTPRICE_FLAG_PRICE;
        } else {
            v->flags &= (uint8_t)~SPOTPRICE_FLAG_PRICE;
        }
    }
    return 0;
}

// A total order, so every C library picks the same slots among equal prices.
static bool Spotprice_Before(const SpotpriceValue& a, const SpotpriceValue& b, int byTime, int descending)
{
    if (byTime)
        return descending ? a.start.epoch > b.start.epoch : a.start.epoch < b.start.epoch;
    bool ha = (a.flags & SPOTPRICE_FLAG_PRICE) != 0, hb = (b.flags & SPOTPRICE_FLAG_PRICE) != 0;
    // Records with a price come first in both directions; descending turns only the order of the
    // prices. With 50 at 01:00, 30 at 02:00, 50 at 00:00 and one record without a price,
    // descending gives 00:00, 01:00, 02:00 and then the priceless one.
    if (ha != hb)
        return ha;
    if (ha && a.price != b.price)
        return descending ? a.price > b.price : a.price < b.price;
    return a.start.epoch < b.start.epoch;
}

void SpotpriceServer_Sortvalues(SpotpriceValue* values, size_t count, int byTime, int descending)
{
    if (values == nullptr || count < 2)
        return;
    // std::sort does not keep the order of equal elements, so the comparison itself has to settle
    // ties.
    std::sort(values, values + count, [byTime, descending](const SpotpriceValue& a, const SpotpriceValue& b) {
        return Spotprice_Before(a, b, byTime, descending);
    });
}

int SpotpriceServer_GetSpanStats(Spotprice* sp, const DateTimeMS* from, const DateTimeMS* to, SpotpriceSpanStats* out)
{
    if (sp == nullptr || sp->db == nullptr || out == nullptr)
        return -1;
    uint64_t f;
    if (from != nullptr) {
        f = from->epoch;
    } else {
        DateTimeMS now;
        if (DateTimeMS_Now(&now) != 0)
            return -1;
        f = Spotprice_LocalHourStart(&now);
    }
    uint64_t t;
    if (to != nullptr) {
        t = to->epoch;
    } else {
        DateTimeMS fd;
        if (DateTimeMS_SetEpoch(&fd, f) != 0)
            return -1;
        t = Spotprice_LocalHourStart(&fd);
    }
    // Spotprice_SpanStats fills *out even when it finds nothing and -1 is returned here. The
    // earlier returns leave it untouched.
    return Spotprice_SpanStats(sp, f, t, out) > 0 ? 0 : -1;
}

// ---- fetching ---------------------------------------------------------------------------

int SpotpriceServer_Poll(Spotprice* sp, const DateTimeMS* day)
{
    // The area becomes part of the file name, and it may still be 0 if the configuration has not
    // been read.
    if (sp->area < 1 || sp->area > 4) {
        wrintf("Spotprice: Invalid area (%i)\r\n", sp->area);
        return -1;
    }
    char host[256];
    uint16_t port = 0;
    if (Endpoints_SplitHostPort(Endpoints_Get()->prices, host, sizeof host, &port, SPOTPRICE_DEFAULT_PORT) != 0) {
        if (!sp->offLogged)
            wrintf("Spotprice: no \"prices\" endpoint set; nothing is fetched");
        sp->offLogged = 1;
        return -2;
    }
    uint64_t dayStart, dayEnd;
    if (Spotprice_LocalDay(day->epoch, &dayStart, &dayEnd) != 0)
        return -5;
    // A busy slot belongs to a fetch in flight, whose callback will still read its day limits, so
    // only a free one may be refilled.
    SpotpriceRequest* slot = nullptr;
    for (SpotpriceRequest& r : sp->requests)
        if (!r.busy) {
            slot = &r;
            break;
        }
    if (slot == nullptr)
        return -3;
    DateTimeMS d;
    if (DateTimeMS_SetEpoch(&d, dayStart) != 0)
        return -5;
    SimpleHTTPClient_Config config = {};
    // tm_year counts from 1900 and tm_mon from 0. For 2 November 2025 and area 4 the path is
    // /spotprice/2025/11_02_SE4.json.
    snprintf(config.url, sizeof config.url, "https://%s:%u/spotprice/%i/%02d_%02d_SE%i.json", host, (unsigned)port,
             d.local.tm.tm_year + 1900, d.local.tm.tm_mon + 1, d.local.tm.tm_mday, sp->area);
    config.user = slot;
    config.callback = Spotprice_Callback;
    config.timeout = SPOTPRICE_TIMEOUT_MS;
    wrintf("Fetching spotprice from %s\r\n", config.url);
    // The slot is complete before the request starts, so the callback finds its owner and day
    // whenever it comes. If the start fails, busy is cleared again, or the slot would be lost to
    // later fetches.
    slot->owner = sp;
    slot->dayStart = dayStart;
    slot->dayEnd = dayEnd;
    slot->busy = 1;
    if (SimpleHTTPClient_GET(&config) != 0) {
        slot->busy = 0;
        return -4;
    }
    return 0;
}

// One checked element, held in memory between the checking pass and the writing pass.
struct SpotpriceParsed {
    uint64_t time;
    float price;
};

// Works in two passes: the first copies the usable elements into an array, the second writes them
// to the store. The day limits come from the request and not from the answer, so a file for
// another day cannot change slots outside the day asked for.
int Spotprice_ApplyFile(Spotprice* sp, const char* body, size_t length, uint64_t dayStart, uint64_t dayEnd)
{
    if (sp->db == nullptr)
        return -1;
    json_error_t error;
    json_t* root = jansson_loadb(body, length, 0, &error);
    if (root == nullptr) {
        wrintf("Spotprice_Callback: Failed to parse JSON response.\r\n");
        return -2;
    }
    if (!jansson_is_array(root)) {
        wrintf("Spotprice_Callback: the answer is no array; nothing stored");
        jansson_decref(root);
        return -3;
    }
    // Everything is checked before the first slot is written: the store
    // writes in place, so a bad answer must not leave half of itself there.
    size_t n = jansson_array_size(root);
    // The array is bounded by the smaller of the answer's length and 200 records, so 96 elements
    // take 96 records and a huge answer still takes 200. If the allocation fails, the loop ends at
    // the first usable element and the function returns -4.
    SpotpriceParsed* good =
        n > 0 ? static_cast<SpotpriceParsed*>(WAllocator_Calloc(std::min(n, SPOTPRICE_DAY_MAX * 2) * sizeof(SpotpriceParsed)))
              : nullptr;
    size_t count = 0;
    size_t index;
    json_t* element;
    jansson_array_foreach(root, index, element)
    {
        // An element that is no object, or has no numeric price, is passed over and does not spoil
        // the rest of the file.
        json_t* price = jansson_object_get(element, "SEK_per_kWh");
        if (price == nullptr || !jansson_is_number(price))
            continue;
        const char* text = JSON_getString(element, "time_start", nullptr, nullptr);
        uint64_t t = 0;
        if (text == nullptr || Spotprice_ParseTime(text, &t) != 0) {
            wrintf("Failed to parse time \"%s\"\r\n", text != nullptr ? text : "");
            continue;
        }
        // The end is exclusive: midnight of the next day belongs to the next day's file.
        if (t < dayStart || t >= dayEnd) {
            wrintf("Spotprice_Callback: time \"%s\" lies outside the day asked for; skipped", text);
            continue;
        }
        // Turns SEK into öre, so 0.4512 becomes 45.12. The finite test comes after the narrowing
        // to float, because a large double may fit before it and not after it.
        float f = (float)(jansson_number_value(price) * 100.0);
        if (!std::isfinite(f)) {
            wrintf("Spotprice_Callback: price at \"%s\" is no finite number; skipped", text);
            continue;
        }
        if (good == nullptr || count >= std::min(n, SPOTPRICE_DAY_MAX * 2))
            break;
        good[count].time = t;
        good[count].price = f;
        count++;
    }
    // price and text point into this tree, so it is released only after the loop; the array holds
    // plain copies.
    jansson_decref(root);
    if (count == 0) {
        wrintf("Spotprice_Callback: no usable price in the answer; nothing stored");
        WAllocator_Free(good);
        return -4;
    }
    int stored = 0;
    for (size_t i = 0; i < count; i++) {
        ComValue v;
        ComValue_Clear(&v);
        ComValue_SetFloat(&v, good[i].price, 1);
        uint64_t t = good[i].time;
        DateTimeMS a;
        Spotprice_Text(t, &a);
        wrintf("Inserting %f at %s (%s)\r\n", (double)good[i].price, a.local.text, a.utc.text);
        // The last argument forces the write, so a newer file replaces prices already stored.
        // Results 0 and 1 both count as stored; another result is logged and the remaining slots
        // are still tried.
        int r = ChronoDB_SetValue(sp->db, &t, &v, 1);
        if (r < 0 || r > 1)
            wrintf("Spotprice_Callback: Failed to insert value into ChronoDB. Errorcode: %i\r\n", r);
        else
            stored++;
    }
    WAllocator_Free(good);
    // One sync after the last slot covers the whole day.
    ChronoDB_Sync(sp->db);
    return stored;
}

void Spotprice_Callback(void* user, int error, SimpleHTTPClient* client)
{
    SpotpriceRequest* request = static_cast<SpotpriceRequest*>(user);
    if (request == nullptr || request->owner == nullptr)
        return;
    // Cleared before any of the later returns, so a failed or empty answer also gives the slot
    // back. The day limits stay readable until the next poll fills the slot.
    request->busy = 0;
    Spotprice* sp = request->owner;
    if (error == 1) {
        wrintf("Spotprice_Callback: Error fetching spotprice! Errorcode: %i", client->code);
        return;
    }
    if (error != 0)
        return;
    size_t length = 0;
    const uint8_t* body = SimpleHTTPClient_Body(client, &length);
    if (body == nullptr || length == 0) {
        wrintf("Spotprice_Callback: No data received.\r\n");
        return;
    }
    wrintf("Spotprice_Callback: Data received: %s\r\n", (const char*)body);
    if (sp->db == nullptr)
        return;
    Spotprice_ApplyFile(sp, (const char*)body, length, request->dayStart, request->dayEnd);
}

// ---- tasks -------------------------------------------------------------------------------

// Until the wall clock passes wallMS, and at most as long by the monotonic
// clock, so a wall clock stepped back never holds the task longer.
static void Spotprice_SleepUntil(StateMachineWorkerTask* task, uint64_t wallMS, uint64_t wallNow)
{
    StateMachineWorker_SuspendTaskUntil(task, wallMS);
    // At 12:00:20 with a target of 12:01:00 the span is 40000 ms; a target already passed gives 1
    // ms, so the subtraction cannot wrap. suspendedUntil is set after the call above so that the
    // monotonic bound is the one that stands.
    uint64_t span = wallMS > wallNow ? wallMS - wallNow : 1;
    task->suspendedUntil = SystemMonotonicMS(nullptr) + span;
}

static int Spotprice_ConfiguredArea(void)
{
    // Reads the configuration afresh on each call, which is how a change is noticed while the
    // service runs. The default is 4; the value is not checked here, as SpotpriceServer_Poll
    // refuses areas outside 1 to 4.
    json_t* config = nullptr;
    VornCore_ReadConfig(&config);
    int area = JSON_getInt(config, "area", 4, nullptr);
    if (config != nullptr)
        jansson_decref(config);
    return area;
}

static bool Spotprice_HasPrice(Spotprice* sp, uint64_t t)
{
    float p;
    return Spotprice_Read(sp, t, &p) == 0;
}

// Decides which files to request and when to look again. It always suspends sp->polling by name,
// because Spotprice_UpdateStep also calls it directly from the other task.
static void Spotprice_PollStep(Spotprice* sp)
{
    DateTimeMS now;
    if (DateTimeMS_Now(&now) != 0) {
        if (!sp->zoneLogged)
            wrintf("Spotprice_Work: the time zone is not set yet; nothing fetched");
        sp->zoneLogged = 1;
        StateMachineWorker_SuspendTask(sp->polling, SPOTPRICE_FIRST_DELAY_MS);
        return;
    }
    if (sp->area == 0)
        sp->area = Spotprice_ConfiguredArea();
    uint64_t mono = SystemMonotonicMS(nullptr);
    uint64_t dayStart, dayEnd;
    uint64_t at1615 = 0, next1615 = 0;
    if (Spotprice_LocalDay(now.epoch, &dayStart, &dayEnd) != 0 || Spotprice_LocalAt(dayStart, 16, 15, &at1615) != 0 ||
        Spotprice_LocalAt(dayEnd, 16, 15, &next1615) != 0) {
        StateMachineWorker_SuspendTask(sp->polling, SPOTPRICE_RETRY_MS);
        return;
    }
    bool afternoon = now.epoch >= at1615;
    // The next regular poll: at 10:00 it is today's 16:15, at 18:00 tomorrow's.
    uint64_t wake = afternoon ? next1615 : at1615;
    if (now.epoch < SPOTPRICE_STORE_START_MS) {
        // A clock not yet set: no file of that day exists in the store's range.
        StateMachineWorker_SuspendTask(sp->polling, SPOTPRICE_RETRY_MS);
        return;
    }
    // The regular poll is due when forced, on the first run, or when either clock has reached its
    // planned time. The monotonic bound makes it happen even if the wall clock was set back.
    bool daily = sp->forcePoll || sp->nextDailyWall == 0 || now.epoch >= sp->nextDailyWall || mono >= sp->nextDailyMono;
    // Cleared only here, after the early returns, so a forced poll that could not run yet is kept
    // for the next attempt.
    sp->forcePoll = 0;
    // Rounds down to the slot, 14:37 to 14:30. The test against the store's start above must come
    // first, since the unsigned subtraction would wrap for an earlier time.
    uint64_t quarter = now.epoch - (now.epoch - SPOTPRICE_STORE_START_MS) % SPOTPRICE_INTERVAL_MS;
    // One slot stands for a whole file: the current quarter for today, the first slot after
    // midnight for tomorrow.
    bool todayMissing = !Spotprice_HasPrice(sp, quarter);
    bool tomorrowMissing = afternoon && !Spotprice_HasPrice(sp, dayEnd);
    DateTimeMS day;
    if (daily || todayMissing) {
        DateTimeMS_SetEpoch(&day, dayStart);
        SpotpriceServer_Poll(sp, &day);
    }
    if (afternoon && (daily || tomorrowMissing)) {
        DateTimeMS_SetEpoch(&day, dayEnd);
        SpotpriceServer_Poll(sp, &day);
    }
    // The plan moves on even if a request could not be started; the shorter retry below takes care
    // of that. Planned at 10:00, the monotonic bound lies 6 h 15 min ahead, 22500000 ms.
    if (daily) {
        sp->nextDailyWall = wake;
        sp->nextDailyMono = mono + (wake - now.epoch);
    }
    // The answers are not in yet: check again in 15 minutes whether they came.
    bool retry = sp->area >= 1 && sp->area <= 4 && Endpoints_Get()->prices[0] != '\0' &&
                 (todayMissing || tomorrowMissing || daily);
    // A retry never delays the regular poll: at 16:05 it would fall at 16:20, so the task wakes at
    // 16:15 as planned. Once the prices are there, a later run finds nothing missing and sleeps
    // until the regular time.
    if (retry && now.epoch + SPOTPRICE_RETRY_MS < wake)
        wake = now.epoch + SPOTPRICE_RETRY_MS;
    DateTimeMS w;
    wrintf("Spotprice_Work: Sleeping until %s", Spotprice_Text(wake, &w));
    Spotprice_SleepUntil(sp->polling, wake, now.epoch);
}

static void Spotprice_UpdateStep(Spotprice* sp)
{
    if (Spotprice_Update(sp) == -2) {
        StateMachineWorker_SuspendTask(sp->update, 60000);
        return;
    }
    uint64_t wall = SystemTimeMS(nullptr);
    // The start of the next full minute: 12:00:20 gives 12:01:00, and exactly 12:01:00 gives
    // 12:02:00.
    uint64_t next = (wall / 60000 + 1) * 60000;
    DateTimeMS w;
    wrintf("Spotprice_Work: Update complete. Sleeping until %s", Spotprice_Text(next, &w));
    // The sleep is set before the area is compared, because the usual case returns right after
    // that comparison.
    Spotprice_SleepUntil(sp->update, next, wall);
    int area = Spotprice_ConfiguredArea();
    if (area == sp->area)
        return;
    int before = sp->area;
    sp->area = area;
    // The first reading is no change: the polling task fetches then anyway.
    if (before == 0)
        return;
    wrintf("Spotprice: Change in area-code detected! Forcing a poll...");
    // Polls at once instead of waiting for the polling task's own wake. The files of the new area
    // then overwrite the requested days' slots, which still hold the former area's prices.
    sp->forcePoll = 1;
    Spotprice_PollStep(sp);
}

void Spotprice_Work(StateMachineWorkerTask* task, uint64_t now)
{
    (void)now;
    Spotprice* sp = static_cast<Spotprice*>(task->context);
    if (sp == nullptr)
        return;
    // Both tasks share this function and the same context, so the task pointer decides which step
    // runs.
    if (task == sp->update)
        Spotprice_UpdateStep(sp);
    else if (task == sp->polling)
        Spotprice_PollStep(sp);
}

// ---- life cycle --------------------------------------------------------------------------

int Spotprice_Initialize(Spotprice* sp)
{
    // Zeroed first, so that Spotprice_Dispose can take down a record that was only partly set up.
    memset(sp, 0, sizeof *sp);
    LinkedList_Initialize(&sp->blocks);
    Spotprice_CreateDatabase(sp);
    // Fills the fields from prices already on disk before the first task runs. The result is not
    // needed: without a zone or a store the update task tries again.
    Spotprice_Update(sp);
    sp->polling = StateMachineWorker_CreateTask(sp, Spotprice_Work, "Spotprice", "Polling");
    sp->update = StateMachineWorker_CreateTask(sp, Spotprice_Work, "Spotprice", "Update");
    if (sp->polling == nullptr || sp->update == nullptr) {
        Spotprice_Dispose(sp);
        return -1;
    }
    StateMachineWorker_SuspendTask(sp->polling, SPOTPRICE_FIRST_DELAY_MS);
    StateMachineWorker_SuspendTask(sp->update, SPOTPRICE_FIRST_DELAY_MS);
    return 0;
}

int Spotprice_InitializePtr(Spotprice** out)
{
    if (out == nullptr)
        return -1;
    auto* sp = static_cast<Spotprice*>(WAllocator_Calloc(sizeof(Spotprice)));
    if (sp == nullptr)
        return -1;
    int r = Spotprice_Initialize(sp);
    if (r != 0) {
        WAllocator_Free(sp);
        // Shifts the error by one, so a task that could not be made gives -2 and stays distinct
        // from -1 for no memory.
        return r - 1;
    }
    *out = sp;
    return 0;
}

void Spotprice_Dispose(Spotprice* sp)
{
    if (sp == nullptr)
        return;
    wrintf("Spotprice_Dispose: %p\r\n", (void*)sp);
    // A fetch still running would call back into freed memory.
    for (SpotpriceRequest& r : sp->requests) {
        SimpleHTTPClient_CancelByUser(&r);
        r.busy = 0;
        r.owner = nullptr;
    }
    // The tasks go before the store, because their steps read it. The requests were ended even
    // earlier, as their callback writes to it.
    if (sp->polling != nullptr)
        StateMachineWorker_DeleteTask(sp->polling);
    if (sp->update != nullptr)
        StateMachineWorker_DeleteTask(sp->update);
    sp->polling = sp->update = nullptr;
    if (sp->db != nullptr)
        ChronoDB_DisposePtr(&sp->db);
    LinkedList_Dispose(&sp->blocks);
}

void Spotprice_DisposePtr(Spotprice** sp)
{
    if (sp == nullptr || *sp == nullptr)
        return;
    Spotprice_Dispose(*sp);
    if (g_Spotprice == *sp)
        g_Spotprice = nullptr;
    WAllocator_Free(*sp);
    *sp = nullptr;
}

int Spotprice_InitializeGlobal(void* block)
{
    if (block == nullptr)
        return -1;
    if (g_Spotprice == nullptr) {
        int r = Spotprice_InitializePtr(&g_Spotprice);
        if (r != 0) {
            wrintf("Spotprice_InitializePtr: %i", r);
            g_Spotprice = nullptr;
            return -2;
        }
    }
    // A block already in the list is not added again, so attaching twice still needs only one
    // detach. If the first block cannot be added, the service just created has no user and is
    // taken down again.
    if (LinkedList_IndexOf(&g_Spotprice->blocks, block) < 0 && LinkedList_AddLast(&g_Spotprice->blocks, block) != 0) {
        if (g_Spotprice->blocks.count == 0)
            Spotprice_DisposePtr(&g_Spotprice);
        return -2;
    }
    return 0;
}

void Spotprice_DisposeGlobal(void* block)
{
    if (g_Spotprice == nullptr)
        return;
    LinkedList_Remove(&g_Spotprice->blocks, block);
    // The service stays up while another block remains, since blocks read the record's fields in
    // place.
    if (g_Spotprice->blocks.count > 0) {
        wrintf("Spotprice_DisposeGlobal: Still %i instances attached.\r\n", (int)g_Spotprice->blocks.count);
        return;
    }
    Spotprice_DisposePtr(&g_Spotprice);
}

int Spotprice_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now)
{
    (void)context;
    (void)json;
    (void)now;
    // Set before any return, so the caller finds either a reply or null, whatever the outcome.
    if (reply != nullptr)
        *reply = nullptr;
    if (message == nullptr || message->method.type != ComValue_Type_STRING)
        return -1;
    // Another method is accepted with 0 and no reply. The packed object is a new reference, which
    // the caller has to release.
    if (strcmp(message->method.data.string, "Discover") == 0 && reply != nullptr)
        *reply = jansson_pack("{s:i}", "version", 1);
    return 0;
}
