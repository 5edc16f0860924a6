/*
 * Bridges virtual device points and HTTP in both directions. An embedded server answers
 * token-protected GET and PUT requests on points, while client-mode devices send GET calls when a
 * value changes or a poll interval runs out. Registration installs the App callbacks. Configure
 * has to supply a usable token before Start, which registers the device model and opens the
 * server. Work then drives a round in a fixed order: listen retry, server, taking in point values,
 * outgoing calls. A module object holds the token, settings and count of running calls, and a
 * handle per device holds its client points, whose addresses identify the calls.
 */
#include "services/WebHookVAPP.h"

#include "Libs/Encryption/KVD_Random.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "foundation/Folder.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/SimpleHTTPClient.h"
#include "net/SimpleHTTPServer.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// NULL while no module exists. WebHookVAPP_Initialize sets it as its last step and refuses a
// second run while it is set; WebHookVAPP_Release clears it again.
WebHookVAPP* g_WebHookVAPP = NULL;

// ---- the outgoing call seam ------------------------------------------------

// The default: the HTTP client. Its callback hands over the request, whose
// error text the App logs.
static void WebHook_HTTPClientDone(void* user, int error, SimpleHTTPClient* request)
{
    // Any nonzero client error becomes result 1, the value WebHook_ClientCallback logs. The error
    // text is asked for only on an error and only when a request object came along.
    WebHook_ClientCallback(user, error != 0 ? 1 : 0,
                           error != 0 ? (request != NULL ? SimpleHTTPClient_GetErrorString(request) : NULL) : NULL);
}

static int WebHook_HTTPClientGet(void*, const char* url, uint32_t timeoutMs, WebHookCall_Done, void* user)
{
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof(config));
    // A url that does not fit with its terminator is refused with -3 rather than cut, because a
    // shortened url would call a different address. WebHook_FireWebhook logs the code and frees
    // the slot.
    if (strlen(url) >= sizeof(config.url))
        return -3;
    snprintf(config.url, sizeof(config.url), "%s", url);
    config.user = user;
    config.callback = WebHook_HTTPClientDone;
    config.timeout = timeoutMs;
    return SimpleHTTPClient_GET(&config);
}

static void WebHook_HTTPClientCancel(void*, void* user)
{
    // The user pointer is the key for cancelling. It is the address of the client point, so a
    // point has to keep its address while its call runs.
    SimpleHTTPClient_CancelByUser(user);
}

static const WebHookCalls kHTTPClientCalls = {NULL, WebHook_HTTPClientGet, WebHook_HTTPClientCancel};
// Shared by the start and the cancel of calls. A call is cancelled through the table in force at
// that moment, not the one that started it, so a table should be set before calls are running.
static WebHookCalls g_Calls = kHTTPClientCalls;

// Copies the table, so the caller's struct may go away afterwards, while whatever its context
// points to must live on. NULL brings back the HTTP client.
void WebHook_SetCalls(const WebHookCalls* calls)
{
    g_Calls = calls != NULL ? *calls : kHTTPClientCalls;
}

// ---- small helpers -----------------------------------------------------------

// Log lines show a url only up to its query, which may carry values or keys.
static void WebHook_LogURL(const char* url, char* out, size_t size)
{
    if (url == NULL) {
        snprintf(out, size, "?");
        return;
    }
    // With no '?' in the url, strcspn gives the full length, so the whole url is shown. A longer
    // text is cut to size - 1 characters, which requires a size of at least 1.
    size_t n = strcspn(url, "?");
    if (n >= size)
        n = size - 1;
    memcpy(out, url, n);
    out[n] = '\0';
}

// Accepts printable ASCII without the blank, 0x21 to 0x7E, within the two length limits. The same
// test guards configuring, starting and authorizing, so an empty token counts as no token in all
// three.
int WebHook_TokenUsable(const char* token)
{
    if (token == NULL)
        return 0;
    size_t n = strlen(token);
    if (n < WEBHOOKVAPP_TOKEN_MIN || n > WEBHOOKVAPP_TOKEN_MAX)
        return 0;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)token[i] < 0x21 || (unsigned char)token[i] > 0x7E)
            return 0;
    return 1;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which lets WebHook_DecodeName leave a
// malformed escape as it stands.
static int WebHook_HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes percent escapes in one path segment and terminates the result. For "a%20b" the '%' at
// index 1 yields 2 * 16 + 0 = 32, a blank, and i skips the two digits, giving "a b". A '%' without
// two hex digits behind it inside the length stays a plain '%'. On -1 the output has no terminator
// and must not be read.
int WebHook_DecodeName(const char* text, size_t length, char* out, size_t size)
{
    size_t o = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '%' && i + 2 < length) {
            int hi = WebHook_HexValue(text[i + 1]);
            int lo = WebHook_HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = (char)(hi * 16 + lo);
                i += 2;
            }
        }
        // One byte is held back for the terminator, so a buffer of size 4 takes 3 decoded
        // characters.
        if (o + 1 >= size)
            return -1;
        out[o++] = c;
    }
    if (size == 0)
        return -1;
    out[o] = '\0';
    return 0;
}

// Characters a query component keeps as they are; '&', '=', '+', '#', '%',
// blanks, controls and non-ASCII bytes are encoded.
static bool WebHook_QueryKeeps(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminator of its string, so without the second test a zero byte would
    // count as a kept character.
    return strchr("-._~!$'()*,;:@/?", c) != NULL && c != '\0';
}

// Appends text at *at and moves *at on, so successive calls build one string. An escape is written
// whole or not at all: it needs three bytes plus the terminator. The byte 0xE9, for instance,
// becomes "%E9" from its high half 14 and low half 9. After false the output may lack its
// terminator, so the caller has to discard it.
static bool WebHook_Append(char* out, size_t size, size_t* at, const char* text, bool encode)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; p++) {
        if (!encode || WebHook_QueryKeeps(*p)) {
            if (*at + 1 >= size)
                return false;
            out[(*at)++] = (char)*p;
        } else {
            if (*at + 3 >= size)
                return false;
            out[(*at)++] = '%';
            out[(*at)++] = hex[*p >> 4];
            out[(*at)++] = hex[*p & 15];
        }
    }
    out[*at] = '\0';
    return true;
}

// Adds value, name and unit to the configured url, which is itself copied unencoded. With url
// "a?k=1", value "FLOAT(21.5)", name "Room 1" and unit "%" the result is
// "a?k=1&value=FLOAT(21.5)&name=Room%201&unit=%25". A NULL value, name or unit is sent as an empty
// parameter.
int WebHook_BuildURL(const char* url, const char* value, const char* name, const char* unit, char* out, size_t size)
{
    if (url == NULL || out == NULL || size == 0)
        return -1;
    // The smaller of the buffer and the url limit counts, both including the terminator, so a
    // large buffer does not allow a longer url.
    size_t limit = size < WEBHOOKVAPP_URL_MAX + 1 ? size : WEBHOOKVAPP_URL_MAX + 1;
    size_t at = 0;
    out[0] = '\0';
    // The first part that does not fit ends the chain, and the half-built url is emptied below
    // instead of being sent.
    bool ok = WebHook_Append(out, limit, &at, url, false) &&
              WebHook_Append(out, limit, &at, strchr(url, '?') != NULL ? "&value=" : "?value=", false) &&
              WebHook_Append(out, limit, &at, value != NULL ? value : "", true) &&
              WebHook_Append(out, limit, &at, "&name=", false) &&
              WebHook_Append(out, limit, &at, name != NULL ? name : "", true) &&
              WebHook_Append(out, limit, &at, "&unit=", false) &&
              WebHook_Append(out, limit, &at, unit != NULL ? unit : "", true);
    if (!ok) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// The name lives in the device's document and is NULL when it is missing there, so callers test
// for that. The text belongs to the document.
static const char* WebHook_DeviceName(const VirtualDevice* device)
{
    const char* name = JSON_getString(device->document, "name", NULL, NULL);
    return name;
}

// Ownership is decided by the model name. WebHook_ForEachDevice relies on it before it treats a
// device's handle as a WebHookDevice.
static bool WebHook_IsOurs(const VirtualDevice* device)
{
    return device != NULL && device->model != NULL && device->model->name != NULL &&
           strcmp(device->model->name, WEBHOOKVAPP_MODEL) == 0;
}

// The first point of the exact name (the database's lookup would cut a
// name at '>'), or NULL.
static VirtualPoint* WebHook_PointByName(VirtualDevice* device, const char* name)
{
    for (LinkedListNode* node = device->points.head; name != NULL && node != NULL; node = node->next) {
        VirtualPoint* point = (VirtualPoint*)node->item;
        if (point->name != NULL && strcmp(point->name, name) == 0)
            return point;
    }
    return NULL;
}

// ---- handles -----------------------------------------------------------------

static void WebHook_EndCalls(WebHookDevice* handle)
{
    for (int32_t i = 0; handle->clients != NULL && i < handle->count; i++) {
        WebHookClientPoint* client = &handle->clients[i];
        if (client->calling) {
            g_Calls.cancel(g_Calls.context, client);
            if (client->module != NULL && client->module->calls > 0)
                client->module->calls--;
        }
        client->calling = 0;
        client->inFlight = 0;
    }
}

// Takes NULL and also the half-built handles of a failed WebHook_Create, where clients may still
// be NULL. Calls end before the memory goes, since a running call holds the address of a client
// point inside the array.
static void WebHook_FreeHandle(WebHookDevice* handle)
{
    if (handle == NULL)
        return;
    WebHook_EndCalls(handle);
    for (int32_t i = 0; handle->clients != NULL && i < handle->count; i++) {
        WAllocator_Free(handle->clients[i].url);
        WAllocator_Free(handle->clients[i].name);
    }
    WAllocator_Free(handle->clients);
    WAllocator_Free(handle->mode);
    WAllocator_Free(handle);
}

// Builds a complete point definition from a configured element, filling gaps with name "unnamed",
// direction 1, type FLOAT and value "FLOAT(0.0)". The casts to json_int_t matter: the format "I"
// reads that type from a variable argument list, where no conversion takes place.
static json_t* WebHook_PointDefinition(json_t* element)
{
    const char* name = JSON_getString(element, "name", "unnamed", NULL);
    json_t* direction = jansson_object_get(element, "direction");
    json_t* type = jansson_object_get(element, "type");
    return jansson_pack("{s:s, s:I, s:I, s:s, s:s}", "name", name, "direction",
                        (json_int_t)(jansson_is_integer(direction) ? jansson_integer_value(direction) : 1), "type",
                        (json_int_t)(jansson_is_integer(type) ? jansson_integer_value(type) : (json_int_t)ComValue_Type_FLOAT),
                        "value", JSON_getString(element, "value", "FLOAT(0.0)", NULL), "unit",
                        JSON_getString(element, "unit", "", NULL));
}

// Fills a client point with defaults first and then with whatever the "webhook" object provides,
// so an entry without one ends up with no url and WebHook_Due never picks it. Wrongly typed
// settings leave their defaults in place.
static void WebHook_ReadClient(WebHookClientPoint* client, json_t* element, WebHookVAPP* module)
{
    memset(client, 0, sizeof(*client));
    // A hook without a method counts as not GET, so nothing is sent for it until "GET" is spelled
    // out in the configuration.
    client->methodNotGet = 1;
    client->trigger = WebHookTrigger_Change;
    client->pollIntervalS = 60;
    ComValue_Clear(&client->lastSent);
    client->module = module;
    // The default has to match the one in WebHook_PointDefinition, because the name is the link
    // between this entry and its point. Entries sharing a name all resolve to the first point that
    // has it.
    client->name = strdup_(JSON_getString(element, "name", "unnamed", NULL));
    json_t* hook = jansson_object_get(element, "webhook");
    if (!jansson_is_object(hook))
        return;
    const char* url = jansson_string_value(jansson_object_get(hook, "url"));
    if (url != NULL)
        client->url = strdup_(url);
    const char* method = jansson_string_value(jansson_object_get(hook, "method"));
    if (method != NULL)
        client->methodNotGet = strcmp(method, "GET") != 0 ? 1 : 0;
    const char* trigger = jansson_string_value(jansson_object_get(hook, "trigger"));
    // Any text other than "poll" or "both" selects the change trigger.
    if (trigger != NULL)
        client->trigger = strcmp(trigger, "poll") == 0   ? WebHookTrigger_Poll
                          : strcmp(trigger, "both") == 0 ? WebHookTrigger_Both
                                                         : WebHookTrigger_Change;
    json_t* interval = jansson_object_get(hook, "poll_interval_s");
    if (jansson_is_integer(interval))
        client->pollIntervalS = (int64_t)jansson_integer_value(interval);
}

// Creates the points of a device from its configuration and, in client mode, a parallel array of
// client points. Returns -1 without a device and -2 when memory runs out. Any mode text other than
// "client" gets no client array, so such a device takes no part in outgoing calls.
int WebHook_Create(VirtualModel*, void* user, json_t* data, VirtualDevice* device)
{
    if (device == NULL)
        return -1;
    WebHookVAPP* module = (WebHookVAPP*)user;
    WebHookDevice* handle = (WebHookDevice*)WAllocator_Calloc(sizeof(WebHookDevice));
    if (handle == NULL)
        return -2;
    const char* mode = JSON_getString(data, "mode", "server", NULL);
    handle->mode = strdup_(mode);
    if (handle->mode == NULL) {
        WebHook_FreeHandle(handle);
        return -2;
    }
    json_t* points = jansson_object_get(data, "points");
    int32_t count = jansson_is_array(points) ? (int32_t)jansson_array_size(points) : 0;
    bool client = strcmp(handle->mode, "client") == 0;
    if (client && count > 0) {
        // Allocated once at its final size. Running calls keep pointers to its elements, so the
        // array must not be moved or resized while the handle lives.
        handle->clients = (WebHookClientPoint*)WAllocator_Calloc(sizeof(WebHookClientPoint) * (size_t)count);
        if (handle->clients == NULL) {
            WebHook_FreeHandle(handle);
            return -2;
        }
    }
    handle->count = handle->clients != NULL ? count : 0;
    for (int32_t i = 0; i < count; i++) {
        json_t* element = jansson_array_get(points, (size_t)i);
        json_t* definition = WebHook_PointDefinition(element);
        VirtualPoint* point = NULL;
        // A point that cannot be created is logged and the rest carry on. Its client entry is
        // still read, to keep array and configuration in step, and WebHook_Calls passes over an
        // entry whose point is not found.
        if (definition == NULL || VirtualDevice_CreatePoint(device, definition, &point) != 0)
            wrintf("WebHookVAPP: point %i of device '%s' not created\r\n", (int)i,
                   WebHook_DeviceName(device) != NULL ? WebHook_DeviceName(device) : "?");
        if (handle->clients != NULL)
            WebHook_ReadClient(&handle->clients[i], element, module);
    }
    // Attached once the handle is complete, so the error returns above never leave the device
    // pointing at freed memory.
    device->handle = handle;
    wrintf("WebHookVAPP: Created %s-mode device '%s' with %i points\r\n", handle->mode,
           WebHook_DeviceName(device) != NULL ? WebHook_DeviceName(device) : "?", (int)count);
    return 0;
}

json_t* WebHook_Get(void* user)
{
    WebHookVAPP* module = (WebHookVAPP*)user;
    return jansson_pack("{s:s, s:i}", "description", "WebHook integration (server and client modes)", "port",
                        module != NULL ? (int)module->port : (int)WEBHOOKVAPP_DEFAULT_PORT);
}

// An unknown or missing id counts as success, since there is nothing to tear down.
int WebHook_Destroy(void*, const char* id)
{
    VirtualDevice* device = NULL;
    if (id == NULL || VirtualManager_GetDeviceByID(id, &device) != 0 || device == NULL)
        return 0;
    // Calls end first: their callbacks would reach the freed handle.
    WebHook_FreeHandle((WebHookDevice*)device->handle);
    // The walks over the devices test for NULL, so a device that is still listed after this is
    // passed over instead of being read through a freed handle.
    device->handle = NULL;
    return 0;
}

// ---- outgoing calls ----------------------------------------------------------

void WebHook_ClientCallback(void* user, int result, const char* error)
{
    WebHookClientPoint* client = (WebHookClientPoint*)user;
    if (client == NULL)
        return;
    if (result == 1) {
        char shown[256];
        WebHook_LogURL(client->url, shown, sizeof(shown));
        wrintf("WebHookVAPP: Webhook error for %s: %s\r\n", shown, error != NULL ? error : "unknown");
    }
    if (client->calling && client->module != NULL && client->module->calls > 0)
        client->module->calls--;
    client->calling = 0;
    client->inFlight = 0;
}

// Sends the point's current value once. Value and time are recorded before the attempt, so a
// failed call is not repeated for the same value by the change trigger; a new value or the next
// poll brings the next try.
void WebHook_FireWebhook(WebHookClientPoint* client, VirtualPoint* point, uint64_t now)
{
    if (client == NULL || point == NULL)
        return;
    client->lastSent = point->current;
    client->lastCall = now;
    client->inFlight = 1;
    if (client->methodNotGet)
        return; // only GET is sent; the mark stays, so it is not fired again
    char value[COMVALUE_STRING_MAX * 2 + 32];
    snprintf(value, sizeof(value), "%s", ComValue_ToString(&point->current));
    char url[WEBHOOKVAPP_URL_MAX + 1];
    char shown[256];
    WebHook_LogURL(client->url, shown, sizeof(shown));
    // Here no call was counted yet, so clearing inFlight is enough.
    if (WebHook_BuildURL(client->url, value, point->name, point->unit, url, sizeof(url)) != 0) {
        wrintf("WebHookVAPP: GET failed to start for %s: %i\r\n", shown, -1);
        client->inFlight = 0;
        return;
    }
    // Marked and counted before the start, because the call may finish inside get. The callback
    // has then already cleared calling, and the test in the failure branch below keeps the count
    // from dropping a second time.
    client->calling = 1;
    if (client->module != NULL)
        client->module->calls++;
    int started = g_Calls.get(g_Calls.context, url, WEBHOOKVAPP_CALL_TIMEOUT_MS, WebHook_ClientCallback, client);
    if (started != 0) {
        wrintf("WebHookVAPP: GET failed to start for %s: %i\r\n", shown, started);
        if (client->calling && client->module != NULL && client->module->calls > 0)
            client->module->calls--;
        client->calling = 0;
        client->inFlight = 0;
    }
}

// Decides whether a point is to be sent now. An entry without a url or with a call still in flight
// never is, which limits a point to one call at a time. A changed value counts at once unless the
// trigger is poll; otherwise the interval decides, and 0 or less turns polling off.
static bool WebHook_Due(const WebHookClientPoint* client, const VirtualPoint* point, uint64_t now)
{
    if (client->url == NULL || client->url[0] == '\0' || client->inFlight)
        return false;
    bool changed = client->trigger != WebHookTrigger_Poll && ComValue_Compare(&point->current, &client->lastSent) != 0;
    if (changed)
        return true;
    if (client->trigger == WebHookTrigger_Change || client->pollIntervalS <= 0)
        return false;
    // 64 bits: an interval of years neither wraps nor fires early.
    uint64_t interval = (uint64_t)client->pollIntervalS > UINT64_MAX / 1000 ? UINT64_MAX
                                                                           : (uint64_t)client->pollIntervalS * 1000;
    // The first test keeps the unsigned subtraction from wrapping if now lies before the last
    // call. An interval of 60 gives 60000 ms: with the last call at 5000 the point is due from
    // 65000. Calls caused by a change move lastCall too, so with "both" they put off the next
    // poll.
    return now >= client->lastCall && now - client->lastCall >= interval;
}

// f(device, handle) for every webhook device, in the database's order.
template <typename F>
static void WebHook_ForEachDevice(F f)
{
    if (g_VirtualManager == NULL)
        return;
    for (LinkedListNode* node = g_VirtualManager->devices.head; node != NULL; node = node->next) {
        VirtualDevice* device = (VirtualDevice*)node->item;
        if (!WebHook_IsOurs(device))
            continue;
        WebHookDevice* handle = (WebHookDevice*)device->handle;
        f(device, handle);
    }
}

// Fires the due client points, with at most WEBHOOKVAPP_CALLS_MAX calls running across the App.
static void WebHook_Calls(WebHookVAPP* module, uint64_t now)
{
    // Client points are numbered in walk order; the walk starts where the
    // App-wide limit stopped the last one, so every point gets its turn.
    uint32_t total = 0;
    WebHook_ForEachDevice([&](VirtualDevice*, WebHookDevice* handle) {
        if (handle != NULL && handle->clients != NULL)
            total += (uint32_t)handle->count;
    });
    if (total == 0)
        return;
    // Devices may have been deleted since the last walk, leaving the cursor beyond the end.
    if (module->cursor >= total)
        module->cursor = 0;
    uint32_t start = module->cursor;
    bool stopped = false;
    // Two passes make a ring: the first covers start to the end, the second 0 to start - 1. With 5
    // points and start 3 the order is 3, 4, 0, 1, 2. If the limit is met at 1, the next walk
    // begins there and runs 1, 2, 3, 4, 0.
    for (int pass = 0; pass < 2 && !stopped; pass++) {
        uint32_t ordinal = 0;
        WebHook_ForEachDevice([&](VirtualDevice* device, WebHookDevice* handle) {
            if (handle == NULL || handle->clients == NULL)
                return;
            // The ordinal advances on the continue paths as well. Numbering would otherwise depend
            // on which points were skipped, and the cursor would no longer name the same point in
            // both passes.
            for (int32_t i = 0; i < handle->count; i++, ordinal++) {
                if (stopped || (pass == 0 && ordinal < start) || (pass == 1 && ordinal >= start))
                    continue;
                WebHookClientPoint* client = &handle->clients[i];
                VirtualPoint* point = NULL;
                if ((point = WebHook_PointByName(device, client->name)) == NULL)
                    continue;
                if (!WebHook_Due(client, point, now))
                    continue;
                // Entries that are not GET pass the limit, as firing them sets marks without
                // starting a call. A point held back here was not marked as sent, so it is still
                // due when the next walk starts with it.
                if (!client->methodNotGet && module->calls >= WEBHOOKVAPP_CALLS_MAX) {
                    module->cursor = ordinal;
                    stopped = true;
                    continue;
                }
                WebHook_FireWebhook(client, point, now);
            }
        });
    }
    if (!stopped)
        module->cursor = start;
}

// The App owns the points of its devices: it takes in what arrived from
// outside or from connections, so the value shows, is pushed and reported.
static void WebHook_TakeValues(void)
{
    WebHook_ForEachDevice([&](VirtualDevice* device, WebHookDevice*) {
        for (LinkedListNode* node = device->points.head; node != NULL; node = node->next)
            VirtualPoint_GetValue((VirtualPoint*)node->item, NULL);
    });
}

// ---- the HTTP side -----------------------------------------------------------

static json_t* WebHook_PointObject(const VirtualPoint* point)
{
    return jansson_pack("{s:s, s:i, s:i, s:s, s:s}", "name", point->name != NULL ? point->name : "", "direction",
                        (int)point->direction, "type", (int)point->current.type, "value",
                        ComValue_ToString(&point->current), "unit", point->unit != NULL ? point->unit : "");
}

// Collects the webhook devices with their points. One failure discards the whole list and gives
// NULL, so a client gets an error instead of a list with gaps.
static json_t* WebHook_List(void)
{
    json_t* list = jansson_array();
    if (list == NULL)
        return NULL;
    bool failed = false;
    WebHook_ForEachDevice([&](VirtualDevice* device, WebHookDevice* handle) {
        json_t* points = jansson_array();
        // The append takes over the new object and fails on NULL, so this one test also catches a
        // point object that could not be built.
        for (LinkedListNode* node = device->points.head; points != NULL && node != NULL; node = node->next)
            if (jansson_array_append_new(points, WebHook_PointObject((VirtualPoint*)node->item)) != 0)
                failed = true;
        const char* name = WebHook_DeviceName(device);
        // The format "o" hands the reference to points over to the new item, so it is not released
        // separately.
        json_t* item = points == NULL ? NULL
                                      : jansson_pack("{s:s, s:s, s:s, s:o}", "name", name != NULL ? name : "", "id",
                                                     device->id.text, "mode",
                                                     handle != NULL && handle->mode != NULL ? handle->mode : "server",
                                                     "points", points);
        if (item == NULL || jansson_array_append_new(list, item) != 0)
            failed = true;
    });
    if (failed) {
        jansson_decref(list);
        return NULL;
    }
    return list;
}

// If several devices carry the same name, the first in database order is found and the others
// cannot be reached by name.
VirtualDevice* WebHook_FindDeviceByName(const char* name)
{
    VirtualDevice* found = NULL;
    if (name == NULL)
        return NULL;
    WebHook_ForEachDevice([&](VirtualDevice* device, WebHookDevice*) {
        const char* own = WebHook_DeviceName(device);
        if (found == NULL && own != NULL && strcmp(own, name) == 0)
            found = device;
    });
    return found;
}

// Compares the offered credentials with "Bearer <token>" in time that does
// not depend on where they differ.
static bool WebHook_Authorized(const WebHookVAPP* module, const char* authorization)
{
    // The token is empty after WebHookVAPP_Stop, and this test makes sure an empty token never
    // matches an empty credential.
    if (!WebHook_TokenUsable(module->token) || authorization == NULL)
        return false;
    static const char scheme[] = "bearer ";
    size_t n = strlen(authorization);
    if (n < 7)
        return false;
    unsigned diff = 0;
    // The scheme is compared without regard to case, so "Bearer" and "BEARER" both pass.
    // Differences are gathered in diff rather than returned at once.
    for (size_t i = 0; i < 7; i++) {
        char c = authorization[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        diff |= (unsigned)(c ^ scheme[i]);
    }
    const char* offered = authorization + 7;
    size_t offeredLength = n - 7;
    size_t tokenLength = strlen(module->token);
    // The loop below covers just the length of the real token, so a longer credential with the
    // right beginning has to be caught here: lengths 33 and 32 give 33 ^ 32 = 1, which is a
    // mismatch.
    diff |= (unsigned)(offeredLength ^ tokenLength);
    for (size_t i = 0; i < tokenLength; i++) {
        char o = i < offeredLength ? offered[i] : 0;
        diff |= (unsigned)(unsigned char)(o ^ module->token[i]);
    }
    return diff == 0;
}

// Answers each refused request with 401 but logs at most one per WEBHOOKVAPP_REFUSAL_LOG_MS, so
// repeated requests cannot flood the log. A lastRefusalLog of 0 means nothing logged yet, which is
// why a time of 0 is stored as 1.
static void WebHook_Refuse(WebHookVAPP* module, SimpleHTTPServer_Request* request,
                           SimpleHTTPServer_Connection* connection)
{
    if (module->lastRefusalLog == 0 || module->now >= module->lastRefusalLog + WEBHOOKVAPP_REFUSAL_LOG_MS) {
        struct in_addr peer;
        // The server hands over the address in host order, while inet_ntop expects network order.
        peer.s_addr = htonl(request->peerAddress);
        char text[16];
        inet_ntop(AF_INET, &peer, text, sizeof(text));
        wrintf("WebHookVAPP: Refused a request without a valid token from %s\r\n", text);
        module->lastRefusalLog = module->now != 0 ? module->now : 1;
    }
    SimpleHTTPServer_SendErrorEx(connection, 401, "Unauthorized", "Missing or invalid token",
                                 "WWW-Authenticate: Bearer\r\n");
}

// Sets a point from a body such as {"value": "FLOAT(21.5)"}. The value has to be a JSON string; a
// bare number is answered with 400.
static void WebHook_Put(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection,
                        VirtualPoint* point)
{
    if (request->bodyLength <= 0) {
        SimpleHTTPServer_SendError(connection, 400, "Bad Request", "Empty body");
        return;
    }
    json_t* body = jansson_loadb(request->body, (size_t)request->bodyLength, 0, NULL);
    if (body == NULL) {
        SimpleHTTPServer_SendError(connection, 400, "Bad Request", "Invalid JSON in request body");
        return;
    }
    const char* text = jansson_string_value(jansson_object_get(body, "value"));
    if (!jansson_is_object(body) || text == NULL) {
        jansson_decref(body);
        SimpleHTTPServer_SendError(connection, 400, "Bad Request", "Missing or invalid 'value' field");
        return;
    }
    ComValue value;
    ComValue_Clear(&value);
    // Parsed before the body is released, because text points into it.
    int parsed = ComValue_Parse(text, &value);
    jansson_decref(body);
    if (parsed < 0) {
        SimpleHTTPServer_SendError(connection, 400, "Bad Request", "Failed to parse ComValue string");
        return;
    }
    int result = VirtualPoint_ReceivedValue(point, &value);
    // Takes in the received value right away, so the reply shows what the point holds after the
    // write, which need not be what was sent. The outcome of the write travels in "result", with
    // status 200 in either case.
    VirtualPoint_GetValue(point, NULL);
    SimpleHTTPServer_SendJSON(connection, 200, "OK",
                              jansson_pack("{s:s, s:i}", "value", ComValue_ToString(&point->current), "result", result));
}

// Runs inside SimpleHTTPServer_Work. Checks go from general to specific: token, prefix, the list,
// both names, the method, and last the lookup of device and point.
void WebHook_HTTPHandler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void* user)
{
    WebHookVAPP* module = (WebHookVAPP*)user;
    if (request == NULL || connection == NULL)
        return;
    // Before any routing: without the token nothing is read, changed or named.
    if (module == NULL || !WebHook_Authorized(module, request->authorization)) {
        if (module != NULL)
            WebHook_Refuse(module, request, connection);
        else
            SimpleHTTPServer_SendError(connection, 500, "Internal Server Error", "No module");
        return;
    }
    size_t prefix = strlen(WEBHOOKVAPP_PREFIX);
    if (strncmp(request->path, WEBHOOKVAPP_PREFIX, prefix) != 0) {
        SimpleHTTPServer_SendError(connection, 404, "Not Found", "Unknown endpoint. Use /api/webhook/...");
        return;
    }
    const char* rest = request->path + prefix;
    // The list is matched for GET alone. Another method on "list" falls through to the slash test
    // and gets 400.
    if (request->method == SimpleHTTPServer_Method_GET && strcmp(rest, "list") == 0) {
        json_t* list = WebHook_List();
        if (list == NULL)
            SimpleHTTPServer_SendError(connection, 500, "Internal Server Error", "JSON serialization failed");
        else
            SimpleHTTPServer_SendJSON(connection, 200, "OK", list);
        return;
    }
    // Split at the first slash before decoding, so an escaped slash can be part of a device name.
    // "Boiler%2F1/Temp/In" gives device "Boiler/1" and point "Temp/In".
    const char* slash = strchr(rest, '/');
    if (slash == NULL) {
        SimpleHTTPServer_SendError(connection, 400, "Bad Request", "Expected /api/webhook/{deviceName}/{pointName}");
        return;
    }
    // Decoding never makes a text longer, so buffers of the path's maximum length plus terminator
    // are enough for either name.
    char deviceName[SIMPLEHTTPSERVER_PATH_MAX + 1];
    char pointName[SIMPLEHTTPSERVER_PATH_MAX + 1];
    size_t deviceLength = (size_t)(slash - rest);
    if (WebHook_DecodeName(rest, deviceLength, deviceName, sizeof(deviceName)) != 0 || deviceName[0] == '\0' ||
        strlen(deviceName) > WEBHOOKVAPP_DEVICE_NAME_MAX) {
        SimpleHTTPServer_SendError(connection, 400, "Bad Request", "Invalid device name");
        return;
    }
    if (WebHook_DecodeName(slash + 1, strlen(slash + 1), pointName, sizeof(pointName)) != 0 || pointName[0] == '\0') {
        SimpleHTTPServer_SendError(connection, 400, "Bad Request", "Point name is empty");
        return;
    }
    if (request->method != SimpleHTTPServer_Method_GET && request->method != SimpleHTTPServer_Method_PUT) {
        SimpleHTTPServer_SendError(connection, 405, "Method Not Allowed", "Use GET or PUT");
        return;
    }
    VirtualDevice* device = WebHook_FindDeviceByName(deviceName);
    if (device == NULL) {
        SimpleHTTPServer_SendError(connection, 404, "Not Found", "Device not found");
        return;
    }
    VirtualPoint* point = WebHook_PointByName(device, pointName);
    if (point == NULL) {
        SimpleHTTPServer_SendError(connection, 404, "Not Found", "Point not found");
        return;
    }
    if (request->method == SimpleHTTPServer_Method_GET) {
        json_t* object = WebHook_PointObject(point);
        if (object == NULL)
            SimpleHTTPServer_SendError(connection, 500, "Internal Server Error", "JSON serialization failed");
        else
            SimpleHTTPServer_SendJSON(connection, 200, "OK", object);
        return;
    }
    WebHook_Put(request, connection, point);
}

// ---- settings ------------------------------------------------------------------

static void WebHook_NewToken(char* out)
{
    uint8_t bytes[32];
    s_read_KVD_ChosenRandomFunc(bytes, sizeof(bytes));
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(bytes); i++) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    out[64] = '\0';
    memset(bytes, 0, sizeof(bytes));
}

// Checks new settings and returns the copy to be used, owned by the caller, or NULL to refuse
// them. A usable token is taken over; without one, a token is generated if none usable is saved
// yet. Settings that leave the token out are therefore refused once one exists.
json_t* WebHookVAPP_Configure(void* user, json_t* config)
{
    WebHookVAPP* module = (WebHookVAPP*)user;
    if (module == NULL || !jansson_is_object(config))
        return NULL;
    // Works on a copy, so a generated token does not appear in the caller's object.
    json_t* result = jansson_deep_copy(config);
    if (result == NULL)
        return NULL;
    const char* token = jansson_string_value(jansson_object_get(result, "token"));
    if (!WebHook_TokenUsable(token)) {
        json_t* current = App_GetConfig(module->app);
        int kept = WebHook_TokenUsable(jansson_string_value(jansson_object_get(current, "token")));
        jansson_decref(current);
        if (kept) {
            // A token in force is replaced only by a usable one.
            jansson_decref(result);
            wrintf("WebHookVAPP: refused a token that is not 32 to 248 characters of 0x21..0x7E\r\n");
            return NULL;
        }
        char fresh[65];
        WebHook_NewToken(fresh);
        int set = jansson_object_set_new(result, "token", jansson_string(fresh));
        memset(fresh, 0, sizeof(fresh));
        if (set != 0) {
            jansson_decref(result);
            return NULL;
        }
        wrintf("WebHookVAPP: Created a new access token; it is kept in the App's settings\r\n");
        // The earlier pointer referred to the rejected text or was NULL, so it is fetched again
        // from the string now held by result.
        token = jansson_string_value(jansson_object_get(result, "token"));
    }
    // Takes effect at once: a running server checks its next request against the new token.
    snprintf(module->token, sizeof(module->token), "%s", token);
    return result;
}

// Starts from defaults, so a setting that was removed does not survive from the previous start.
// Invalid values are replaced by the default instead of stopping the App.
static void WebHook_ReadSettings(WebHookVAPP* module)
{
    module->port = WEBHOOKVAPP_DEFAULT_PORT;
    module->tls = 0;
    WAllocator_Free(module->certPath);
    WAllocator_Free(module->keyPath);
    module->certPath = NULL;
    module->keyPath = NULL;
    module->bind[0] = '\0';
    json_t* config = App_GetConfig(module->app);
    if (config == NULL)
        return;
    json_t* port = jansson_object_get(config, "port");
    if (port != NULL) {
        // Anything but an integer becomes 0 and fails the range test like 70000 would, so both
        // cases share one message and the default port.
        json_int_t p = jansson_is_integer(port) ? jansson_integer_value(port) : 0;
        if (p >= 1 && p <= 65535)
            module->port = (uint16_t)p;
        else
            wrintf("WebHookVAPP: \"port\" is no port number 1..65535; using %u\r\n", (unsigned)WEBHOOKVAPP_DEFAULT_PORT);
    }
    json_t* tls = jansson_object_get(config, "tls");
    if (jansson_is_boolean(tls))
        module->tls = jansson_is_true(tls) ? 1 : 0;
    const char* cert = jansson_string_value(jansson_object_get(config, "cert_path"));
    const char* key = jansson_string_value(jansson_object_get(config, "key_path"));
    if (cert != NULL)
        module->certPath = strdup_(cert);
    if (key != NULL)
        module->keyPath = strdup_(key);
    json_t* bind = jansson_object_get(config, "bind");
    if (bind != NULL) {
        const char* text = jansson_string_value(bind);
        struct in_addr parsed;
        // The length test comes first so that the address fits module->bind uncut; inet_pton then
        // accepts dotted IPv4 alone, so host names are turned down.
        if (text != NULL && strlen(text) < sizeof(module->bind) && inet_pton(AF_INET, text, &parsed) == 1)
            snprintf(module->bind, sizeof(module->bind), "%s", text);
        else
            wrintf("WebHookVAPP: \"bind\" is no dotted IPv4 address; listening on any address\r\n");
    }
    // The strings above belong to config, which is why they were copied before this release.
    jansson_decref(config);
}

// A settings file that others can read is rewritten 0600.
static void WebHook_NarrowSettingsFile(WebHookVAPP* module)
{
    char path[96];
    snprintf(path, sizeof(path), "apps/%s/config.json", module->app->id.text);
    struct stat st;
    // The mask 077 picks the rights of group and others: 0640 leaves 040 and triggers the rewrite,
    // 0600 leaves 0. If the file does not exist, stat fails and nothing is done.
    if (stat(Folder_GetFullPath(path), &st) == 0 && (st.st_mode & 077) != 0) {
        int saved = App_SaveConfig(module->app, 0);
        wrintf("WebHookVAPP: settings file narrowed to its owner: %i\r\n", saved);
    }
}

// Called from Start and from each Work round; does nothing while the server listens or the retry
// time has not passed. Both callers' times are compared with lastListenTry, so they have to come
// from the same clock.
static void WebHook_TryListen(WebHookVAPP* module, uint64_t now)
{
    if (module->server == NULL || module->server->listening)
        return;
    if (module->lastListenTry != 0 && now < module->lastListenTry + WEBHOOKVAPP_LISTEN_RETRY_MS)
        return;
    // 0 is reserved for "try at once", so a time of 0 is stored as 1.
    module->lastListenTry = now != 0 ? now : 1;
    int result = SimpleHTTPServer_Listen(module->server, module->port);
    if (result == 0) {
        module->listenFailLogged = 0;
        wrintf("WebHookVAPP: Started on port %u\r\n", (unsigned)module->server->port);
        return;
    }
    // Logged for the first failure of a series; a successful listen clears the mark, so a later
    // series is reported again.
    if (!module->listenFailLogged)
        wrintf("WebHookVAPP: HTTP server listen failed: %i (retried every %u s)\r\n", result,
               (unsigned)(WEBHOOKVAPP_LISTEN_RETRY_MS / 1000));
    module->listenFailLogged = 1;
    // The listening socket is closed after a failed listen: a new server
    // object brings a new one for the next try.
    SimpleHTTPServer_Config config = {};
    // The same fields as in WebHookVAPP_Start. A setting added there has to be added here too, or
    // it is lost after the first failed listen.
    config.tls = module->tls;
    config.certificatePath = module->certPath;
    config.keyPath = module->keyPath;
    config.handler = WebHook_HTTPHandler;
    config.user = module;
    config.bindAddress = module->bind[0] != '\0' ? module->bind : NULL;
    SimpleHTTPServer_DisposePtr(&module->server);
    SimpleHTTPServer_InitializePtr(&config, &module->server);
}

// ---- the App -------------------------------------------------------------------

int WebHookVAPP_Initialize(void)
{
    if (g_WebHookVAPP != NULL)
        return 1;
    WebHookVAPP* module = (WebHookVAPP*)WAllocator_Calloc(sizeof(WebHookVAPP));
    if (module == NULL)
        return -1;
    int r = Apps_Register(WEBHOOKVAPP_ID, "WebHook", "9854241", 1, &module->app);
    if (r != 0) {
        wrintf("WebHookVAPP: Apps_Register failed: %i\r\n", r);
        WAllocator_Free(module);
        return -2;
    }
    module->app->secret = 1;
    module->app->user = module;
    module->app->start = WebHookVAPP_Start;
    module->app->configure = WebHookVAPP_Configure;
    module->app->work = WebHookVAPP_Work;
    module->app->stop = WebHookVAPP_Stop;
    module->app->release = WebHookVAPP_Release;
    g_WebHookVAPP = module;
    return 0;
}

// Returns -1 without module or App, -2 if the model cannot be registered, and -3 without a usable
// token or server. WebHookVAPP_Stop clears the token, so WebHookVAPP_Configure has to run again
// before a restart.
int WebHookVAPP_Start(void* user)
{
    WebHookVAPP* module = (WebHookVAPP*)user;
    if (module == NULL || module->app == NULL)
        return -1;
    WebHook_ReadSettings(module);
    WebHook_NarrowSettingsFile(module);
    if (!WebHook_TokenUsable(module->token)) {
        // The configure step did not run or was refused: nothing is served
        // without a usable token.
        wrintf("WebHookVAPP: no usable token\r\n");
        return -3;
    }

    // One model for the program's life: a second registration would load
    // every device twice. A database made anew has none of ours.
    VirtualModel* model = VirtualManager_GetModel(WEBHOOKVAPP_MODEL);
    // The registered model is reused only if it is the one this module registered and still refers
    // to this module. Otherwise it is registered again and gets its callbacks.
    if (model == NULL || model != module->model || model->user != module) {
        model = VirtualManager_RegisterModel(module, "device", WEBHOOKVAPP_MODEL, "WebHook Device");
        if (model == NULL) {
            wrintf("WebHookVAPP: Failed to register model\r\n");
            return -2;
        }
        model->create = WebHook_Create;
        model->get = WebHook_Get;
        model->destroy = WebHook_Destroy;
        module->model = model;
    }

    SimpleHTTPServer_Config config = {};
    config.tls = module->tls;
    config.certificatePath = module->certPath;
    config.keyPath = module->keyPath;
    config.handler = WebHook_HTTPHandler;
    config.user = module;
    config.bindAddress = module->bind[0] != '\0' ? module->bind : NULL;
    int r = SimpleHTTPServer_InitializePtr(&config, &module->server);
    if (r != 0) {
        wrintf("WebHookVAPP: HTTP server init failed: %i\r\n", r);
        return -3;
    }
    // Cleared so that a restart tries to listen right away instead of waiting out an old retry
    // time. A port in use does not fail the start, because Work keeps retrying.
    module->lastListenTry = 0;
    module->listenFailLogged = 0;
    WebHook_TryListen(module, SystemMonotonicMS(NULL));
    return 0;
}

void WebHookVAPP_Work(void* user, uint64_t now)
{
    WebHookVAPP* module = (WebHookVAPP*)user;
    if (module == NULL)
        return;
    // Set before the server runs, since WebHook_Refuse reads it to space out its log lines.
    module->now = now;
    WebHook_TryListen(module, now);
    if (module->server != NULL)
        SimpleHTTPServer_Work(module->server, now);
    // Placed between server and calls, so a value that arrived over HTTP in this round can trigger
    // its outgoing call in the same round.
    WebHook_TakeValues();
    WebHook_Calls(module, now);
}

// Closes the server and forgets the token but keeps the module, the model and the device handles.
// Calls still running can therefore finish into valid client points.
int WebHookVAPP_Stop(void* user, int reason)
{
    WebHookVAPP* module = (WebHookVAPP*)user;
    if (module == NULL)
        return -1;
    (void)reason;
    SimpleHTTPServer_DisposePtr(&module->server);
    memset(module->token, 0, sizeof(module->token));
    wrintf("WebHookVAPP: Stopped\r\n");
    return 0;
}

void WebHookVAPP_Release(void* user)
{
    WebHookVAPP* module = (WebHookVAPP*)user;
    if (module == NULL)
        return;
    // The database frees its devices without the destroy callback: the
    // handles and their calls end here, also for an App disabled at exit.
    WebHook_ForEachDevice([&](VirtualDevice* device, WebHookDevice* handle) {
        // Has to come before the module is freed, because ending a call lowers the count inside
        // the module.
        WebHook_FreeHandle(handle);
        device->handle = NULL;
    });
    SimpleHTTPServer_DisposePtr(&module->server);
    memset(module->token, 0, sizeof(module->token));
    // The registry frees the App right after: nothing is left for the
    // program's final leak report.
    WAllocator_Free(module->certPath);
    WAllocator_Free(module->keyPath);
    if (g_WebHookVAPP == module)
        g_WebHookVAPP = NULL;
    WAllocator_Free(module);
}

// Does nothing if no module exists, so a repeated call is harmless.
void WebHookVAPP_Dispose(void)
{
    WebHookVAPP* module = g_WebHookVAPP;
    if (module == NULL)
        return;
    // Unlisting disposes the App, whose release frees the module.
    if (module->app != NULL && Apps_Unregister(module->app) == 0)
        return;
    WebHookVAPP_Stop(module, App_StopReason_Disposal);
    WebHookVAPP_Release(module);
}
