#pragma once
#include "com/ComValue.h"

#include <cstddef>
#include <cstdint>

// The WebHook App: local systems read and set points of "webhook" devices of
// the point database over HTTP(S) below "/api/webhook/", and points of
// "client" devices call outside URLs when their values change or on a poll
// interval. It is a door into the building from the LAN (a PUT can drive an
// output), so every request must carry the App's secret token as
// "Authorization: Bearer <token>". The token is "token" in the App's "app"
// settings; a missing or unusable one is replaced by a random one at start,
// and the settings file is kept mode 0600.

struct App;
struct SimpleHTTPServer;
struct SimpleHTTPServer_Request;
struct SimpleHTTPServer_Connection;
struct VirtualModel;
struct VirtualDevice;
struct VirtualPoint;
typedef struct json_t json_t;

constexpr const char* WEBHOOKVAPP_ID = "d3b07384-d113-4ec2-a386-1a7c2e5b8f00";
constexpr const char* WEBHOOKVAPP_MODEL = "webhook";
constexpr const char* WEBHOOKVAPP_PREFIX = "/api/webhook/";
constexpr uint16_t WEBHOOKVAPP_DEFAULT_PORT = 8080;
constexpr size_t WEBHOOKVAPP_TOKEN_MIN = 32;            // characters of 0x21..0x7E
constexpr size_t WEBHOOKVAPP_TOKEN_MAX = 248;           // "Bearer " and it fit the 255 of a request
constexpr size_t WEBHOOKVAPP_DEVICE_NAME_MAX = 256;
constexpr size_t WEBHOOKVAPP_URL_MAX = 1023;
constexpr uint32_t WEBHOOKVAPP_CALL_TIMEOUT_MS = 10000;
constexpr int WEBHOOKVAPP_CALLS_MAX = 8;                 // outgoing calls in flight, App-wide
constexpr uint64_t WEBHOOKVAPP_LISTEN_RETRY_MS = 10000;
constexpr uint64_t WEBHOOKVAPP_REFUSAL_LOG_MS = 60000;

enum WebHookTrigger : int32_t {
    WebHookTrigger_Change = 0,
    WebHookTrigger_Poll = 1,
    WebHookTrigger_Both = 2,
};

struct WebHookVAPP;

// One outgoing webhook of a client device's point, paired with its point by name.
struct WebHookClientPoint {
    char* url;                 // owned, or NULL
    uint32_t methodNotGet;     // 1 unless the method is "GET": such a point sends nothing
    int32_t trigger;           // WebHookTrigger
    int64_t pollIntervalS;     // 0 or negative: never polled
    ComValue lastSent;
    uint64_t lastCall;         // monotonic ms, 0 never
    uint8_t inFlight;          // not fired again while set
    uint8_t calling;           // a real call is running (counts against the App-wide limit)
    char* name;                // owned: the point's name
    WebHookVAPP* module;
};

// The model's handle of one webhook device.
struct WebHookDevice {
    char* mode;                    // "server" or "client", owned
    WebHookClientPoint* clients;   // client mode with points: count entries
    int32_t count;                 // points of the definition
};

// The outgoing call, a seam over the HTTP client (tests give their own). get starts a GET of url
// with a time-out and calls done(user, result, error) once when it ends
// (result 0 answered, 1 failed; error a text or NULL): 0 started, negative
// not started. cancel ends every call of user without calling done.
typedef void (*WebHookCall_Done)(void* user, int result, const char* error);
struct WebHookCalls {
    void* context;
    int (*get)(void* context, const char* url, uint32_t timeoutMs, WebHookCall_Done done, void* user);
    void (*cancel)(void* context, void* user);
};

struct WebHookVAPP {
    App* app;
    VirtualModel* model;          // registered once; looked up again when the database was remade
    SimpleHTTPServer* server;     // NULL while stopped or not listening
    uint16_t port;
    uint8_t tls;
    char* certPath;               // owned or NULL
    char* keyPath;
    char bind[16];                // "" any address
    char token[WEBHOOKVAPP_TOKEN_MAX + 1];
    uint64_t now;                 // the last work's now
    uint64_t lastListenTry;       // monotonic ms, 0 none
    uint8_t listenFailLogged;
    uint64_t lastRefusalLog;      // monotonic ms, 0 none
    int32_t calls;                // real calls in flight
    uint32_t cursor;              // where the walk over client points resumes
};

extern WebHookVAPP* g_WebHookVAPP;

// Installs the outgoing call (NULL: the default, SimpleHTTPClient_GET with
// SimpleHTTPClient_CancelByUser).
void WebHook_SetCalls(const WebHookCalls* calls);

// 0; -1 no memory; -2 Apps_Register failed (logged). 1 exists already.
int WebHookVAPP_Initialize(void);
// App hooks. Start: 0; -1 no module; -2 model not registered; -3 server not
// made. A listen that fails is logged once and retried every 10 s by work.
int WebHookVAPP_Start(void* module);
json_t* WebHookVAPP_Configure(void* module, json_t* config);
void WebHookVAPP_Work(void* module, uint64_t now);
// 0 (server disposed); reason 0 (disposal) also ends every call and frees
// every handle; -1 no module.
int WebHookVAPP_Stop(void* module, int reason);
// Frees the module and every device handle as the App record goes away.
void WebHookVAPP_Release(void* module);
void WebHookVAPP_Dispose(void);

// 1 when the text is a usable token: 32..248 characters of 0x21..0x7E.
int WebHook_TokenUsable(const char* token);

// Model operations.
int WebHook_Create(VirtualModel* model, void* user, json_t* data, VirtualDevice* device);
json_t* WebHook_Get(void* user);
int WebHook_Destroy(void* user, const char* id);

void WebHook_HTTPHandler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void* user);
VirtualDevice* WebHook_FindDeviceByName(const char* name);
// Decodes %XX (a '%' without two hex digits stays) of length bytes into out
// (size bytes, NUL added). 0; -1 it does not fit.
int WebHook_DecodeName(const char* text, size_t length, char* out, size_t size);
// The call's url: url, '?' (or '&' when url holds one), "value=", "name=",
// "unit=" with each value percent-encoded. 0; -1 longer than 1023.
int WebHook_BuildURL(const char* url, const char* value, const char* name, const char* unit, char* out, size_t size);
void WebHook_FireWebhook(WebHookClientPoint* client, VirtualPoint* point, uint64_t now);
void WebHook_ClientCallback(void* client, int result, const char* error);
