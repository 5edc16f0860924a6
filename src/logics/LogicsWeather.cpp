/*
 * Polls a forecast service and keeps the last good reading as block outputs. Work compares the
 * wall clock with nextFetch and either checks the reading's age or starts a request; the reply
 * arrives later through the callback, which hands the body to TakeReply. That function alone turns
 * a reply into outputs and moves nextFetch to the time of the next reading. Outputs are written to
 * the block storage as they change, and Initialize loads them back, so a recreated block starts
 * with its last known values.
 */
#include "logics/LogicsWeather.h"

#include "core/Endpoints.h"
#include "core/VornCore.h"
#include "foundation/DateTimeMS.h"
#include "foundation/Random.h"
#include "foundation/SystemTime.h"
#include "Libs/JSON/JSON.h"
#include "logics/LogicsBlockKit.h"
#include "net/SimpleHTTPClient.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

static constexpr double WEATHER_RETRY_S = 60.0;
static constexpr uint16_t WEATHER_DEFAULT_PORT = 443;
static constexpr uint64_t WEATHER_TIMEOUT_MS = 10000;

struct LogicsWeather {
    LogicsBlock* block;
    const void* timeSlot;          // input slots, never read
    const void* displacementSlot;
    double output;
    double time;
    double interval;
    double probability;
    // Independent of error: after a failed request the last reading can stay valid until its
    // interval has run out.
    uint8_t valid;
    uint8_t error;
    double nextFetch;   // wall-clock epoch seconds
    uint8_t offLogged;  // the missing endpoint was logged
};

static constexpr LogicsPort kOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsWeather, output)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsWeather, time)},
    {LOGICS_KIND_DEC, "Interval", offsetof(LogicsWeather, interval)},
    {LOGICS_KIND_DEC, "Probability", offsetof(LogicsWeather, probability)},
    {LOGICS_KIND_BOOL, "Valid", offsetof(LogicsWeather, valid)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsWeather, error)},
};

// Epoch seconds, because they are compared with the timestamp of the reading; the engine time
// passed to Work cannot serve for that.
static double LogicsWeather_Wall(void)
{
    return (double)SystemTimeMS(nullptr) / 1000.0;
}

// Leaves *out untouched when the stored value is absent, not a number or not finite, so a preset
// such as the 900 s interval survives.
static void LogicsWeather_LoadDec(LogicsBlock* block, const char* key, double* out)
{
    json_t* v = Logics_StoredValue(block, key);
    if (v != nullptr && jansson_is_number(v) && std::isfinite(jansson_number_value(v)))
        *out = jansson_number_value(v);
}

static void LogicsWeather_LoadBool(LogicsBlock* block, const char* key, uint8_t* out)
{
    json_t* v = Logics_StoredValue(block, key);
    if (v != nullptr && jansson_is_boolean(v))
        *out = jansson_is_true(v) ? 1 : 0;
}

// Numbers are stored only when they changed.
static void LogicsWeather_StoreDec(LogicsBlock* block, const char* key, double value)
{
    json_t* old = nullptr;
    // An equal number already in storage ends the call without a write.
    if (LogicsBlock_GetStorageValue(block, key, &old) == 0 && jansson_is_number(old) &&
        jansson_number_value(old) == value)
        return;
    LogicsBlock_SetStorageValue(block, key, jansson_real(value), 0);
}

static void LogicsWeather_StoreBool(LogicsBlock* block, const char* key, uint8_t value)
{
    LogicsBlock_SetStorageValue(block, key, jansson_boolean(value != 0), 0);
}

// Touches neither valid nor nextFetch: the old reading stays in use, and the retry time already
// set by Work stands.
static void LogicsWeather_Fail(LogicsWeather* self)
{
    self->error = 1;
    LogicsWeather_StoreBool(self->block, "Error", 1);
}

int Logics_Weather_Initialize(LogicsBlock* block, void** object)
{
    LogicsWeather* self = Logics_NewObject<LogicsWeather>(block);
    if (self == nullptr)
        return -1;
    block->divider = 1;
    self->interval = 900.0;
    LogicsWeather_LoadDec(block, "Output", &self->output);
    LogicsWeather_LoadDec(block, "Time", &self->time);
    LogicsWeather_LoadDec(block, "Interval", &self->interval);
    LogicsWeather_LoadDec(block, "Probability", &self->probability);
    LogicsWeather_LoadBool(block, "Valid", &self->valid);
    LogicsWeather_LoadBool(block, "Error", &self->error);
    // The schedule is not stored, so a recreated block waits 60 to 120 s again even when its
    // restored reading is old; until then Work can mark that reading as not valid.
    self->nextFetch = LogicsWeather_Wall() + getRandomFloat(60.0, 120.0);
    Logics_Install(block, Logics_Weather_GetOutputPtr, Logics_Weather_GetInputPtr, Logics_Weather_Work,
                   Logics_Weather_Dispose);
    *object = self;
    return 0;
}

int Logics_Weather_GetOutputPtr(void* object, const char* kind, const char* name, void** out)
{
    return Logics_FindPort(kOutputs, object, kind, name, out);
}

int Logics_Weather_GetInputPtr(void* object, const char*, const char* name, void** out)
{
    LogicsWeather* self = (LogicsWeather*)object;
    if (self == nullptr || name == nullptr)
        return 0;
    const void** slot = nullptr;
    if (strcmp(name, "Time") == 0)
        slot = &self->timeSlot;
    else if (strcmp(name, "TimeDisplacement") == 0)
        slot = &self->displacementSlot;
    else
        return 0;
    // With a null out the call only tells whether the port exists.
    if (out != nullptr)
        *out = slot;
    return 1;
}

// The coordinates of "location" in "config.json": 0, or -1 (logged).
static int LogicsWeather_Location(double* lat, double* lon)
{
    json_t* config = nullptr;
    VornCore_ReadConfig(&config);
    if (config == nullptr) {
        wrintf("Logics_Weather_Work: Failed to read data from config\r\n");
        return -1;
    }
    int r = 0;
    json_t* location = jansson_object_get(config, "location");
    if (location == nullptr || !jansson_is_object(location)) {
        wrintf("Logics_Weather_Work: Failed to get location from config\r\n");
        r = -1;
    } else {
        JSONStatus s1 = 0, s2 = 0;
        *lat = JSON_getDouble(location, "lat", 0.0, &s1);
        *lon = JSON_getDouble(location, "lon", 0.0, &s2);
        // A coordinate of exactly 0 is treated as not set, so both values must be present, finite
        // and nonzero.
        if (s1 != JSONStatus_Found || s2 != JSONStatus_Found || *lat == 0.0 || *lon == 0.0 || !std::isfinite(*lat) ||
            !std::isfinite(*lon)) {
            wrintf("Logics_Weather_Work: Failed to get valid lat/lon from config\r\n");
            r = -1;
        }
    }
    // Releases the config on success and failure alike; location belongs to it and must not be
    // used afterwards.
    jansson_decref(config);
    return r;
}

// Sends one request. The returns before the GET only log and leave Error as it was; a GET that
// cannot be started sets it. In each case the next try comes from the time Work has set.
static void LogicsWeather_Fetch(LogicsWeather* self)
{
    double lat = 0.0, lon = 0.0;
    if (LogicsWeather_Location(&lat, &lon) != 0)
        return;
    char host[256];
    uint16_t port = 0;
    if (Endpoints_SplitHostPort(Endpoints_Get()->weather, host, sizeof host, &port, WEATHER_DEFAULT_PORT) != 0) {
        // Logged once per block object, since this path is taken again at every retry while no
        // endpoint is set.
        if (!self->offLogged)
            wrintf("Logics_Weather_Work: no \"weather\" endpoint set; nothing is fetched\r\n");
        self->offLogged = 1;
        return;
    }
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof config);
    // Coordinates are sent with four decimals: 55.67612 becomes 55.6761.
    int n = snprintf(config.url, sizeof config.url,
                     "https://%s:%u/v1/forecast?latitude=%2.4f&longitude=%2.4f&current=temperature_2m", host,
                     (unsigned)port, lat, lon);
    // snprintf returns the length the whole text needs, so a value of at least the buffer size
    // means the address was cut off.
    if (n < 0 || (size_t)n >= sizeof config.url) {
        wrintf("Logics_Weather_Work: The weather address is longer than 1024 characters; nothing is sent\r\n");
        return;
    }
    wrintf("Weather url: %s\r\n", config.url);
    // The callback gets this pointer back, and Dispose cancels by the same pointer, so the two
    // must stay identical.
    config.user = self;
    config.callback = Logics_Weather_Callback;
    config.timeout = WEATHER_TIMEOUT_MS;
    int r = SimpleHTTPClient_GET(&config);
    if (r != 0) {
        wrintf("Logics_Weather_Work: SimpleHTTPClient_GET: %i\r\n", r);
        LogicsWeather_Fail(self);
    }
}

void Logics_Weather_Work(void* object, double, int)
{
    LogicsWeather* self = (LogicsWeather*)object;
    double wall = LogicsWeather_Wall();
    if (wall < self->nextFetch) {
        // A reading from 1000 with interval 900 that was fetched at 1890 has its next fetch at
        // 1950, so it turns not valid just after 1900. The flag is cleared here, which keeps the
        // log and the store to one pass.
        if (self->valid && self->time + self->interval < wall) {
            wrintf("Logics_Weather_Work: Data is stale, setting Valid to false. Time since last update: %f seconds\r\n",
                   wall - self->time);
            self->valid = 0;
            LogicsWeather_StoreBool(self->block, "Valid", 0);
        }
        return;
    }
    // Set before the request goes out: passes during a pending request do not start a second one
    // for 60 s, and any failure is retried after that time.
    self->nextFetch = wall + WEATHER_RETRY_S;
    LogicsWeather_Fetch(self);
}

// "%Y-%m-%dT%H:%M" in UTC, the whole text, seconds 0: epoch ms.
static int LogicsWeather_ParseTime(const char* text, uint64_t* ms)
{
    DateTimeMSFields fields = {0, -1, -1, -1, -1, -1, -1};
    const char* end = my_strptime(text, "%Y-%m-%dT%H:%M", &fields);
    // Text left over after the minutes, such as seconds or a zone letter, refuses the whole time.
    if (end == nullptr || *end != '\0')
        return -1;
    fields.seconds = 0;
    DateTimeMS dt;
    DateTimeMS_Clear(&dt);
    if (DateTimeMS_SetTM(&dt, &fields, 1) != 0)
        return -1;
    *ms = dt.epoch;
    return 0;
}

int Logics_Weather_TakeReply(void* object, const char* body, size_t length)
{
    LogicsWeather* self = (LogicsWeather*)object;
    json_error_t jerr;
    json_t* doc = jansson_loadb(body, length, 0, &jerr);
    if (doc == nullptr) {
        wrintf("Logics_Weather_Callback: Failed to parse JSON response\r\n");
        LogicsWeather_Fail(self);
        return -1;
    }
    // Stays -1 until every check has passed, so each refused branch ends in the shared failure
    // step below.
    int r = -1;
    // jansson returns borrowed references, so current and temperature live only as long as doc. On
    // a document that is not an object the lookup gives null.
    json_t* current = jansson_object_get(doc, "current");
    json_t* temperature = current != nullptr ? jansson_object_get(current, "temperature_2m") : nullptr;
    if (current == nullptr || !jansson_is_object(current)) {
        wrintf("Logics_Weather_Callback: Failed to get 'current' object from JSON response\r\n");
    } else {
        JSONStatus status = 0;
        const char* time = JSON_getString(current, "time", "", &status);
        int32_t interval = JSON_getInt(current, "interval", 0, &status);
        // Only a JSON number is a reading: a text would read as 0 °C.
        double celsius = temperature != nullptr && jansson_is_number(temperature) ? jansson_number_value(temperature)
                                                                                 : -100.0;
        uint64_t ms = 0;
        // Both checks come before the first write to self, so a refused reply cannot leave a mix
        // of old and new outputs. The temperature test is negated so that NaN fails too, as does
        // the -100 that marks a missing reading.
        if (LogicsWeather_ParseTime(time, &ms) != 0) {
            wrintf("Logics_Weather_Callback: Failed to parse time string: %s\r\n", time);
        } else if (!(celsius > -100.0) || !std::isfinite(celsius)) {
            wrintf("Logics_Weather_Callback: No valid 'temperature_2m' in the JSON response\r\n");
        } else {
            // Every check passed: only now does the reply become outputs.
            double wall = LogicsWeather_Wall();
            self->time = std::ceil((double)ms / 1000.0);
            LogicsWeather_StoreDec(self->block, "Time", self->time);
            // An interval of 0 or less keeps the previous one, and a short one is raised: 30
            // becomes 60.
            if (interval > 0) {
                self->interval = interval < 60 ? 60.0 : (double)interval;
                LogicsWeather_StoreDec(self->block, "Interval", self->interval);
            }
            self->output = celsius;
            LogicsWeather_StoreDec(self->block, "Output", self->output);
            // Reading time 1000 and interval 900 give 1900. A reply at 1100 schedules 1900, but
            // one at 1890 schedules 1950, because requests stay at least 60 s apart.
            double next = self->time + self->interval;
            self->nextFetch = next > wall + WEATHER_RETRY_S ? next : wall + WEATHER_RETRY_S;
            self->valid = 1;
            self->error = 0;
            LogicsWeather_StoreBool(self->block, "Valid", 1);
            LogicsWeather_StoreBool(self->block, "Error", 0);
            r = 0;
        }
    }
    if (r != 0)
        LogicsWeather_Fail(self);
    jansson_decref(doc);
    return r;
}

void Logics_Weather_Callback(void* user, int error, SimpleHTTPClient* client)
{
    LogicsWeather* self = (LogicsWeather*)user;
    if (self == nullptr || client == nullptr)
        return;
    // A failed transfer and a status outside 2xx end here, so an error page is never parsed as a
    // reading.
    if (error != 0) {
        wrintf("Error: %s\r\n", SimpleHTTPClient_GetErrorString(client));
        LogicsWeather_Fail(self);
        return;
    }
    if (client->status < 200 || client->status > 299) {
        wrintf("Error: HTTP status %i\r\n", client->status);
        LogicsWeather_Fail(self);
        return;
    }
    size_t length = 0;
    const uint8_t* body = SimpleHTTPClient_Body(client, &length);
    // The body comes with a length, so the precision bounds the print, here to 4096 bytes at most;
    // parsing below still gets the full length.
    wrintf("Response: %.*s\r\n", (int)(length > 4096 ? 4096 : length), body != nullptr ? (const char*)body : "");
    // A missing body is passed on with length 0, which fails to parse and so sets Error like any
    // other bad reply.
    Logics_Weather_TakeReply(self, body != nullptr ? (const char*)body : "", body != nullptr ? length : 0);
}

void Logics_Weather_Dispose(void* object)
{
    LogicsWeather* self = (LogicsWeather*)object;
    // Must come before the free, because a pending request still holds this pointer as its user.
    SimpleHTTPClient_CancelByUser(self);
    WAllocator_Free(self);
}
