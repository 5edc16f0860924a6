#pragma once
#include <cstddef>
#include <cstdint>

// The firmware-update manager g_OTA: keeps the program at the version
// "firmware/version" of the configuration asks for (0: the newest). Once a
// minute, while that differs from the running version, it reads the image
// list of the configured channel from the "firmware" endpoint and hands the
// chosen image's address and MD5 digest to its backend's start operation,
// which the controller fills (download, check, install, restart). The cloud
// drives it through the session "OTA" below "Core": "start", "stop",
// "pause", "resume", "status", each only for an authenticated peer.

typedef struct json_t json_t;
struct ComMessage;
struct SimpleHTTPClient;
struct StateMachineWorkerTask;
struct wComSession;

constexpr const char* OTA_SESSION_CHANNEL = "OTA";
constexpr const char* OTA_SESSION_TYPE = "0b02c2fc-309c-41fe-aa13-7ca7e3bd1e0a";
constexpr const char* OTA_HARDWARE_TYPE = "a3d1e733-06cb-4741-8570-15393e262402";
constexpr int OTA_HARDWARE_NUMBER = 0;
constexpr const char* OTA_DEFAULT_CHANNEL = "stable";
constexpr size_t OTA_CHANNEL_MAX = 32;
constexpr uint64_t OTA_CHECK_MS = 60000;
constexpr uint64_t OTA_LIST_TIMEOUT_MS = 15000;
constexpr size_t OTA_URL_SIZE = 1024;

struct OTABackend {
    void (*work)(uint64_t now);
    int (*pause)(void);
    int (*resume)(void);
    int (*stop)(void);
    int (*status)(int* progress);
    int (*start)(const char* url, const uint8_t md5[16]);
    uint32_t targetVersion;     // the version of the last start; 0 before any
    wComSession* session;       // NULL without a cloud link
    StateMachineWorkerTask* task;
    uint64_t nextCheck;         // monotonic ms; 0: due at once
    uint8_t updateRunning;
    uint8_t offLogged;          // the endpoint being off was logged
    uint8_t confirmPending;     // an install marker waits for the first heartbeat answer
    uint32_t skipLogged;        // the skipped version whose skip was logged
};

extern OTABackend* g_OTA;

// 0; 1 the record exists; -1 no memory (or the task not created).
int OTA_Initialize(void);
// Stops a running update, unspawns the session, deletes the task, frees the record.
void OTA_Dispose(void);
void OTA_TaskFunc(StateMachineWorkerTask* task, uint64_t now);
// The list request's completion (user: the record).
void OTA_CheckLatestCallback(void* user, int error, SimpleHTTPClient* client);
// Chooses and starts an image from a list body (what the callback does with
// a successful answer). 0 an image was started; 1 nothing to start; -1 the
// body is no JSON object with a "list"; -2 the start failed.
int OTA_HandleList(OTABackend* ota, const char* body, size_t length);

// 0; -1 no record; -2 the running update cannot be stopped; -3 no start
// operation; -4 the start operation failed (or no image address: the
// endpoint is off).
int OTA_Start(uint32_t version, const uint8_t md5[16]);
int OTA_Stop(void);    // 0 stopped; 1 nothing running; -1 no record; -2 the stop operation failed
int OTA_Pause(void);   // 0; -1 no record or operation; -2 it failed
int OTA_Resume(void);  // 0; -1 no record or operation; -2 it failed
int OTA_Status(int* progress); // the status operation's state; -1 without record or operation
// The backend reports that its download or install failed: back to idle,
// so that the next check tries again.
void OTA_StartFailed(void);

// The session's handler. -1 and no reply for a refused message, a
// non-STRING method; else the method's code with a reply.
int OTA_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now);

// Address texts. The endpoint must be "https://host[:port]" (a trailing '/'
// allowed): else 0 is given and nothing may be requested. The channel must
// pass OTA_ChannelIsSafe. 1 written, 0 not.
int OTA_ListURL(const char* endpoint, const char* channel, char* out, size_t size);
int OTA_ImageURL(const char* endpoint, const char* channel, uint32_t version, char* out, size_t size);
// 1 for [A-Za-z0-9._-]{1,32} that is not all dots, else 0.
int OTA_ChannelIsSafe(const char* channel);
// The configured channel when safe, else "stable" (logged).
const char* OTA_Channel(void);
// "<digits>.bin" with a value of 0 .. 4294967295: 1 and *version; else 0.
int OTA_ParseImageName(const char* name, uint32_t* version);
