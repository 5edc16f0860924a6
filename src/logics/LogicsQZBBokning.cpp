/*
 * Holds one booking (start, end, title and heat), turns it into the block's outputs on each work
 * pass and refreshes it over HTTP. Work computes the outputs from what is stored, then lets Poll
 * start a request when one is due. The answer arrives in PostStatus, which hands a 2xx body to
 * TakeReply; that stores the booking, and the next pass shows it. client and inFlight tie the two
 * halves together: the callback only clears inFlight, and Poll disposes of the finished client on
 * a later pass.
 */
#include "logics/LogicsQZBBokning.h"

#include "core/TimeText.h"
#include "foundation/Memory.h"
#include "foundation/SystemTime.h"
#include "Libs/JSON/JsonParser.h"
#include "logics/LogicsBlockKit.h"
#include "net/wHTTPClient.h"

#include <cstddef>
#include <cstring>

// Marks start and end as unset. It must be tested before any comparison with the clock, since as
// an end time it would look like a booking that lies far ahead.
static constexpr uint32_t BOOKING_NONE = UINT32_MAX;
static constexpr uint32_t BOOKING_RETRY_S = 10;
static constexpr uint32_t BOOKING_FIRST_POLL_S = 2;
static constexpr int BOOKING_TIMEOUT_S = 20;
static constexpr double BOOKING_NEVER = 4294967295.0;

// The pointers are input slots and stay null while unwired, so each is checked before use. The
// outputs are plain members whose addresses the port table gives out, so they must stay in place
// as long as the object lives.
struct LogicsQZBBokning {
    LogicsBlock* block;
    const double* setpHigh;   // input slots
    const double* setpLow;
    const double* setpClean;
    const double* setpoint[5];
    const double* setpMax;
    uint8_t hasBooking;
    uint8_t active;
    double timeToStart;
    double timeToEnd;
    wString nextTitle;
    double nextSetpoint;
    wString infoText;
    wString address;
    double port;
    wString url;
    double updateInterval;
    wString uuidText;
    uint32_t nextPoll;   // monotonic whole seconds
    wString title;
    uint32_t start;      // epoch seconds, BOOKING_NONE: none
    uint32_t end;
    int32_t heat;
    wHTTPClient* client; // none between requests
    // Together with client this gives three states: no client is idle, client with inFlight set is
    // a running request, and client with inFlight clear is a finished one waiting for Poll to
    // dispose of it.
    uint8_t inFlight;
};

// The five numbered setpoints share one array, so port "Setpoint1" is index 0 and "Setpoint5" is
// index 4. The heat codes in LogicsQZBBokning_Setpoint count on this order.
static constexpr LogicsPort kInputs[] = {
    {LOGICS_KIND_DEC, "SetpHigh", offsetof(LogicsQZBBokning, setpHigh)},
    {LOGICS_KIND_DEC, "SetpLow", offsetof(LogicsQZBBokning, setpLow)},
    {LOGICS_KIND_DEC, "SetpClean", offsetof(LogicsQZBBokning, setpClean)},
    {LOGICS_KIND_DEC, "Setpoint1", offsetof(LogicsQZBBokning, setpoint) + 0 * sizeof(const double*)},
    {LOGICS_KIND_DEC, "Setpoint2", offsetof(LogicsQZBBokning, setpoint) + 1 * sizeof(const double*)},
    {LOGICS_KIND_DEC, "Setpoint3", offsetof(LogicsQZBBokning, setpoint) + 2 * sizeof(const double*)},
    {LOGICS_KIND_DEC, "Setpoint4", offsetof(LogicsQZBBokning, setpoint) + 3 * sizeof(const double*)},
    {LOGICS_KIND_DEC, "Setpoint5", offsetof(LogicsQZBBokning, setpoint) + 4 * sizeof(const double*)},
    {LOGICS_KIND_DEC, "SetpMax", offsetof(LogicsQZBBokning, setpMax)},
};
static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_BOOL, "HasBooking", offsetof(LogicsQZBBokning, hasBooking)},
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsQZBBokning, active)},
    {LOGICS_KIND_DEC, "TimeToStart", offsetof(LogicsQZBBokning, timeToStart)},
    {LOGICS_KIND_DEC, "TimeToEnd", offsetof(LogicsQZBBokning, timeToEnd)},
    {LOGICS_KIND_STRING, "NextTitle", offsetof(LogicsQZBBokning, nextTitle)},
    {LOGICS_KIND_DEC, "NextSetpoint", offsetof(LogicsQZBBokning, nextSetpoint)},
    {LOGICS_KIND_STRING, "InfoText", offsetof(LogicsQZBBokning, infoText)},
};

// Does not touch client, so a caller that may have one must dispose of it first. Initialize also
// comes here with a half-built object.
static void LogicsQZBBokning_Free(LogicsQZBBokning* self)
{
    wString_Dispose(&self->nextTitle);
    wString_Dispose(&self->infoText);
    wString_Dispose(&self->address);
    wString_Dispose(&self->url);
    wString_Dispose(&self->uuidText);
    wString_Dispose(&self->title);
    WAllocator_Free(self);
}

static void LogicsQZBBokning_Text(LogicsBlock* block, const char* name, wString* out)
{
    const char* text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, name, &text) != 0 && text != nullptr)
        wString_Set(out, text);
}

int Logics_QZBBokning_Initialize(LogicsBlock* block, void** object)
{
    LogicsQZBBokning* self = Logics_NewObject<LogicsQZBBokning>(block);
    if (self == nullptr)
        return -1;
    // The chain stops at the first failure, so the strings after it have not been initialized when
    // Free runs.
    if (wString_Initialize(&self->nextTitle, 16) != 0 || wString_Initialize(&self->infoText, 16) != 0 ||
        wString_Initialize(&self->address, 16) != 0 || wString_Initialize(&self->url, 16) != 0 ||
        wString_Initialize(&self->uuidText, 40) != 0 || wString_Initialize(&self->title, 33) != 0) {
        LogicsQZBBokning_Free(self);
        return -1;
    }
    block->divider = 1;
    LogicsQZBBokning_Text(block, "Address", &self->address);
    LogicsQZBBokning_Text(block, "URL", &self->url);
    LogicsQZBBokning_Text(block, "UUID", &self->uuidText);
    self->port = Logics_ConstantDec(block, "Port", 80.0);
    self->updateInterval = Logics_ConstantDec(block, "UpdateInterval", 300.0);
    // Zero would not do as "none": 0 is a valid epoch second, and Outputs would take it for a
    // booking that has already ended.
    self->start = BOOKING_NONE;
    self->end = BOOKING_NONE;
    self->nextPoll = SystemMonotonic() + BOOKING_FIRST_POLL_S;
    Logics_Install(block, Logics_QZBBokning_GetOutputPtr, Logics_QZBBokning_GetInputPtr, Logics_QZBBokning_Work,
                   Logics_QZBBokning_Dispose);
    *object = self;
    return 0;
}

int Logics_QZBBokning_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_QZBBokning_GetInputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kInputs, object, kind, name, out);
}

// Writes only on a difference, because Outputs calls this on every pass with text that seldom
// changes.
static void LogicsQZBBokning_SetText(wString* s, const char* text)
{
    if (strcmp(s->text, text) != 0)
        wString_Set(s, text);
}

static void LogicsQZBBokning_Duration(wString* s, const char* prefix, uint32_t seconds)
{
    wString_Set(s, prefix);
    time_PrintFromSeconds(s, seconds);
}

// The setpoint a heat selects; SetpHigh stands in for an unwired one.
static double LogicsQZBBokning_Setpoint(const LogicsQZBBokning* self)
{
    // Read without a check, so the caller must have made sure that SetpHigh is wired.
    double high = *self->setpHigh;
    int32_t heat = self->heat;
    if (heat == -1)
        return Logics_Dec(self->setpLow, high);
    if (heat == -3)
        return Logics_Dec(self->setpClean, high);
    // Codes -4 to -8 map to array indexes 0 to 4: heat -6 gives index 2, which is "Setpoint3".
    if (heat <= -4 && heat >= -8)
        return Logics_Dec(self->setpoint[-heat - 4], high);
    // A positive heat is itself the setpoint, limited by SetpMax when that is wired: heat 25 with
    // SetpMax 22 gives 22. What is left over (0, -2 and anything below -8) falls through to
    // SetpHigh.
    if (heat > 0) {
        double value = (double)heat;
        if (self->setpMax != nullptr && *self->setpMax < value)
            value = *self->setpMax;
        return value;
    }
    return high;
}

static void LogicsQZBBokning_Outputs(LogicsQZBBokning* self, uint32_t now)
{
    // Both time comparisons are strict. For a booking from 1000 to 1600, now = 1000 still counts
    // as upcoming with 0 s left, 1001 is active, 1600 is active with TimeToEnd 0, and 1601 is
    // over.
    if (self->start == BOOKING_NONE || self->end == BOOKING_NONE || self->end < now) {
        // Tells a booking that has run out from none at all; only the former resets NextSetpoint
        // to SetpHigh and clears InfoText.
        bool over = self->start != BOOKING_NONE && self->end != BOOKING_NONE;
        self->hasBooking = 0;
        self->active = 0;
        self->timeToStart = BOOKING_NEVER;
        self->timeToEnd = BOOKING_NEVER;
        LogicsQZBBokning_SetText(&self->nextTitle, "Ingen bokning");
        if (over) {
            if (self->setpHigh != nullptr)
                self->nextSetpoint = *self->setpHigh;
            LogicsQZBBokning_SetText(&self->infoText, "");
        }
        return;
    }
    self->hasBooking = 1;
    LogicsQZBBokning_SetText(&self->nextTitle, self->title.text);
    if (self->start < now) {
        self->active = 1;
        self->timeToStart = 0.0;
        // Cannot wrap below zero: an end before now was sorted out above. The same holds for start
        // - now further down, where start is at least now.
        self->timeToEnd = (double)(self->end - now);
        LogicsQZBBokning_Duration(&self->infoText, "Avslutas om ", self->end - now);
        return;
    }
    self->active = 0;
    self->timeToStart = (double)(self->start - now);
    self->timeToEnd = (double)(self->end - now);
    LogicsQZBBokning_Duration(&self->infoText, "Bokad om: ", self->start - now);
    if (self->setpHigh != nullptr)
        self->nextSetpoint = LogicsQZBBokning_Setpoint(self);
}

static void LogicsQZBBokning_Poll(LogicsQZBBokning* self, uint32_t mono)
{
    // The finished client is released here and not in PostStatus, because that callback is called
    // with the client itself, which must outlive the call.
    if (self->client != nullptr && !self->inFlight)
        wHTTPClient_Dispose(self->client), self->client = nullptr;
    if (mono < self->nextPoll)
        return;
    // One request at a time: if the last one is still running when the next falls due, look again
    // in 10 s.
    if (self->inFlight) {
        self->nextPoll = mono + BOOKING_RETRY_S;
        return;
    }
    // Set before anything can fail, so a missing UUID or a bad reply waits the full interval,
    // while the paths that could not start a request overwrite it with the short retry.
    self->nextPoll = mono + (uint32_t)Memory_DoubleToUInt64(self->updateInterval, UINT32_MAX / 2);
    if (self->uuidText.length == 0) {
        wrintf("Warning! No Schedule-UUID set for Logics_QZBBokning!\r\n");
        return;
    }
    wString body;
    wString uuid;
    if (wString_Initialize(&body, 64) != 0) {
        wrintf("Warning! Out of memory. Could not allocate data for POST-string for Logics_QZBBokning_Work!\r\n");
        self->nextPoll = mono + BOOKING_RETRY_S;
        return;
    }
    // The uuid goes as a JSON string: a '"' in the setting cannot end it.
    if (wString_Initialize(&uuid, 40) != 0 || wString_Set(&uuid, self->uuidText.text) != 0 ||
        wString_ToJSONSafe(&uuid) != 0 || wString_Set(&body, "{\"method\":\"getNext\",\"uuid\":\"") != 0 ||
        wString_Append(&body, uuid.text, uuid.length) != 0 || wString_Append(&body, "\"}", 2) != 0) {
        wrintf("Warning! Out of memory. Could not allocate data for POST-string for Logics_QZBBokning_Work!\r\n");
        wString_Dispose(&uuid);
        wString_Dispose(&body);
        self->nextPoll = mono + BOOKING_RETRY_S;
        return;
    }
    wString_Dispose(&uuid);
    // Only the low 16 bits are kept, so 65616 would become port 80.
    uint16_t port = (uint16_t)(Memory_DoubleToUInt64(self->port, UINT64_MAX) & 0xFFFF);
    int r = wHTTPClient_Initialize(self->address.text, port, &self->client);
    if (r != 0) {
        wrintf("Logics_QZBBokning: wHTTPClient_Initialize: %i\r\n", r);
        // Must be null again, or the next pass would dispose of a client that was never set up.
        self->client = nullptr;
        self->nextPoll = mono + BOOKING_RETRY_S;
        wString_Dispose(&body);
        return;
    }
    wrintf("Logics_QZBBokning_Post: \"%s\"\r\n", body.text);
    r = wHTTPClient_POST(self->client, self->url.text, body.text, Logics_QZBBokning_PostStatus, BOOKING_TIMEOUT_S,
                         self);
    wString_Dispose(&body);
    if (r != 0) {
        wrintf("Logics_QZBBokning: wHTTPClient_POST: %i\r\n", r);
        wHTTPClient_Dispose(self->client);
        self->client = nullptr;
        self->nextPoll = mono + BOOKING_RETRY_S;
        return;
    }
    // From here the client is left alone until the callback reports the end of the request.
    self->inFlight = 1;
}

void Logics_QZBBokning_Work(void* object, double, int)
{
    LogicsQZBBokning* self = (LogicsQZBBokning*)object;
    // Bookings are in epoch seconds and need the wall clock; polling uses the monotonic one, so
    // setting the clock neither delays nor bunches requests.
    LogicsQZBBokning_Outputs(self, SystemTime());
    LogicsQZBBokning_Poll(self, SystemMonotonic());
}

int Logics_QZBBokning_TakeReply(void* object, const char* body, size_t length)
{
    LogicsQZBBokning* self = (LogicsQZBBokning*)object;
    char error[JSONPARSER_ERROR_MAX];
    error[0] = '\0';
    struct _json_value* doc = JsonParser_Parse(body, length, error);
    if (doc == nullptr) {
        wrintf("JSON error: %s\r\n", error);
        return -1;
    }
    // Stays -1 unless a branch has stored a whole answer, and every branch leads to the one
    // JsonParser_Free below.
    int r = -1;
    int32_t success = 0;
    if (json_extend_getIntValueByName(doc, "success", &success) != 0) {
        wrintf("Logics_QZBBokning: Server responded without \"success\"\r\n");
    } else if (success == 1) {
        self->start = BOOKING_NONE;
        self->end = BOOKING_NONE;
        wString_Set(&self->title, "Ingen bokning");
        r = 0;
    } else if (success == 0) {
        uint32_t start = 0, end = 0;
        if (json_extend_getUIntValueByName(doc, "start", &start) != 0 ||
            json_extend_getUIntValueByName(doc, "end", &end) != 0) {
            // A booking without its times is no booking: nothing changes.
            wrintf("Logics_QZBBokning: Server responded with no \"start\"-node or no \"end\"-node!\r\n");
        } else {
            // Belongs to the parsed document, so it has to be copied into the block before the
            // document is freed.
            const char* title = nullptr;
            if (json_extend_getStringValueByName(doc, "title", &title) == 0 && title != nullptr &&
                strcmp(title, self->title.text) != 0)
                wString_Set(&self->title, title);
            self->start = start;
            self->end = end;
            if (self->title.length == 0)
                wString_Set(&self->title, "Extern bokning");
            // Heat is optional: missing or unreadable it counts as 0, which selects SetpHigh. A
            // value left from the previous booking is thus not carried over.
            int32_t heat = 0;
            if (json_extend_getIntValueByName(doc, "heat", &heat) != 0)
                heat = 0;
            self->heat = heat;
            r = 0;
        }
    } else {
        wrintf("Logics_QZBBokning: Failed to fetch data. Server responded with error: %i\r\n", (int)success);
    }
    JsonParser_Free(doc);
    return r;
}

int Logics_QZBBokning_PostStatus(wHTTPClient* client, int event, void* user)
{
    LogicsQZBBokning* self = (LogicsQZBBokning*)user;
    if (self == nullptr || client == nullptr)
        return 0;
    // Both final events clear inFlight, whatever the status code, or Poll would wait for this
    // request forever. Other events change nothing, and on a failure the stored booking stays in
    // force.
    if (event == WHTTPCLIENT_EVENT_DONE) {
        self->inFlight = 0;
        if (client->statusCode < 200 || client->statusCode > 299) {
            wrintf("Logics_QZBBokning: Failed to fetch data. Server responded with status %i\r\n", client->statusCode);
            return 0;
        }
        // The printf precision is an int, so the length is capped before the cast; only the log is
        // cut, TakeReply gets the whole body.
        wrintf("%.*s\r\n", (int)(client->response.length > 4096 ? 4096 : client->response.length), client->response.text);
        Logics_QZBBokning_TakeReply(self, client->response.text, client->response.length);
    } else if (event == WHTTPCLIENT_EVENT_FAILED) {
        self->inFlight = 0;
        wrintf("Logics_QZBBokning_PostStatus: wHTTPClient_STATUS_TIMEOUT\r\n");
    }
    return 0;
}

void Logics_QZBBokning_Dispose(void* object)
{
    LogicsQZBBokning* self = (LogicsQZBBokning*)object;
    if (self->client != nullptr)
        wHTTPClient_Dispose(self->client);
    self->client = nullptr;
    LogicsQZBBokning_Free(self);
}
