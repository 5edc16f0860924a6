#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/LinkedList.h"
#include "foundation/wString.h"

#include <cstdint>

// Uploads local files to the cloud's file-sharing service so that they can
// be fetched by URL. A module opens a file by path with a handle of its
// own; the client keeps one entry per path, asks the service over the
// encrypted session "Quil" where to put it ("req"), PUTs it with the write
// key and hands out its URL with the read key.
//
// The answer counts only when it came AES-decrypted through the client's
// own session. The upload keeps the scheme the service gave ("https" is
// verified against "cabundle"); any other scheme is refused. The write key
// never reaches a log, and both keys are wiped when an entry goes.

struct CloudClientNetwork;
struct CloudClientSession;
struct EventHook;
struct EventHooks;
struct SimpleHTTPClient;
struct StateMachineWorkerTask;
struct quilClient;
struct quilClientFile;
struct json_t;

#define QUILCLIENT_NETWORK "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)"
#define QUILCLIENT_SERVICE "UUID(53455256-0000-0000-0000-5155494c0a01)"
#define QUILCLIENT_SERVICE_ID "53455256-0000-0000-0000-5155494c0a01"

constexpr int32_t QUILCLIENT_MAX_FILES = 11;
constexpr int64_t QUILCLIENT_MAX_SIZE = 10485760;
constexpr uint64_t QUILCLIENT_TIMEOUT_MS = 10000;
constexpr uint64_t QUILCLIENT_RETRY_MS = 5000;
constexpr uint64_t QUILCLIENT_REQUEST_TIMEOUT_MS = 4000;
constexpr int32_t QUILCLIENT_REQUEST_TRIES = 4;
constexpr uint64_t QUILCLIENT_UPLOAD_TIMEOUT_MS = 10000;
constexpr uint64_t QUILCLIENT_START_STEP_MS = 1000;
// A plain answer leaves the request waiting for the real one.
constexpr int QUILCLIENT_ANSWER_KEEP_WAITING = 3;

enum quilClientFile_State : uint8_t {
    quilClientFile_State_Init = 0,
    quilClientFile_State_NoLocalFile = 1,
    quilClientFile_State_Send = 2,
    quilClientFile_State_SendTimeout = 3,
    quilClientFile_State_SendRequested = 4,
    quilClientFile_State_SendAccepted = 5,
    quilClientFile_State_SendRejected = 6,
    quilClientFile_State_SendNotNeeded = 7,
    quilClientFile_State_Sending = 8,
    quilClientFile_State_Sent = 9,
    quilClientFile_State_Timeout = 10,
    quilClientFile_State_Failed = 11,
    quilClientFile_State_Restart = 12,
    quilClientFile_State_Error = 13,
    quilClientFile_State_Done = 14,
};
extern const char* const quilClientFile_State_PRI[15];
const char* quilClientFile_State_ToString(uint32_t state);   // "Unknown" outside 0-14

// A caller-owned handle: its first field is the entry (set by attach,
// cleared by detach and when the entry goes).
struct quilClientHandle {
    quilClientFile* file;
};

struct quilClient {
    ComValue networkId;
    CloudClientNetwork* network;
    StateMachineWorkerTask* task;
    CloudClientSession* session;
    EventHook* hook;
    LinkedList files;            // of quilClientFile, owned, at most 11
    ComValue remote;
    uint64_t nextStart;          // monotonic ms of the next try to open the session
    uint8_t disposing;
};

struct quilClientFile {
    quilClient* client;
    wString path;
    wString url;
    uint8_t noPath;
    int32_t size;
    uint8_t state;               // quilClientFile_State
    uint64_t timeout;            // monotonic ms; 0: to be armed
    uint64_t retryTime;          // monotonic ms; 0: none
    uint8_t writeKey[16];
    uint8_t readKey[16];
    float progress;
    LinkedList handles;          // of quilClientHandle, the callers'
};

extern quilClient* g_quilClient;

// 0 (also when it exists); -1 no memory.
int quilClient_Initialize(void);
// 0; 1 the network exists already; -1 failed.
int quilClient_Start(void);
void quilClient_Stop(void);
void quilClient_Dispose(void);

// 0; -1 failed (no client, 11 entries, file over 10 MiB).
int quilClient_OpenFile(const char* path, quilClientHandle* handle);
void quilClient_CloseFile(quilClientHandle* handle);
// 0 found; 1 none; -1 no client.
int quilClient_GetFile(const char* path, quilClientFile** out);
// 0; -1 no client; -2 11 entries listed already.
int quilClient_QueueFile(quilClientFile* file, quilClient* client, const char* path);
void quilClient_DequeueFile(quilClientFile* file);
void quilClient_Work(StateMachineWorkerTask* task, uint64_t now);
// One pass over the entries; an entry that reached Timeout is disposed.
void quilClient_Step(quilClient* client, uint64_t now);
int quilClient_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data);
// The session's raw handler: prints the message; 0 (the service sends
// nothing raw the client acts on).
int quilClient_MessageReceived(void* context, ComMessage* message, uint64_t now);
int quilClient_JSONMessageReceived(void* context, ComMessage* message, json_t* document, json_t** reply, uint64_t now);

// 0; -1 not queued; -2 file larger than 10 MiB.
int quilClientFile_Initialize(quilClientFile* file, quilClient* client, const char* path);
// 0; -1 no memory; -2 failed ("quilClientFile_Initialize: %i").
int quilClientFile_InitializePtr(quilClient* client, const char* path, quilClientFile** out);
int quilClientFile_Attach(quilClientFile* file, quilClientHandle* handle);
void quilClientFile_Detach(quilClientFile* file, quilClientHandle* handle);
// 0 state Send; 1 already Send, SendRequested or Sending; -2 NoLocalFile;
// -3 the file grew past 10 MiB (state Error).
int quilClientFile_Send(quilClientFile* file);
// "url?key=<32 hex>" with the read key (write 1: the write key) in the
// shared text buffer; the caller copies it.
const char* quilClientFile_GetURL(quilClientFile* file, int write);
void quilClientFile_Work(quilClientFile* file, uint64_t now);
int quilClientFile_req_callback(void* file, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now);
void quilClientFile_UPLOAD_Callback(void* file, int result, SimpleHTTPClient* http);
// The PUT address for the service's URL and the write key: 0; -1 no
// address, no host or a scheme other than http/https (logged).
int quilClientFile_UploadAddress(const char* url, const uint8_t writeKey[16], char* out, size_t size);
// Removes its callbacks, cancels its PUT, lets go of its handles, unlists
// it, wipes its keys and frees its strings.
void quilClientFile_Dispose(quilClientFile* file);
void quilClientFile_DisposePtr(quilClientFile** file);
