#pragma once
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "foundation/LinkedList.h"
#include "foundation/uuid.h"

#include <cstdint>

// The key pairs of the wCom identities the unit deals with, kept in step
// with the cloud's key service: the unit itself and each peer whose
// signature or encrypted session it checks. An identity is trusted when its
// public key file is in "certs" (placed there by hand or fetched from the
// key service); nothing else writes there.
//
// Every entry asks the service every 10000 ms over an encrypted session
// ("GetKey") whether its copies are current. Newer keys in the answer are
// written only when the answer came through the encrypted session, every
// record of it parsed whole and each record is owned by the entry's own
// identity. When the service has no usable pair of the unit's own identity,
// the pair is uploaded ("SetKey"), the private record only when it is
// locked. The service's own public key is fetched over HTTPS (certificate
// verified) from the "keycert" endpoint when the file is missing.
//
// Entries made for peers (remote-only) are capped at 32: a new one drops
// the least recently used peer entry (its files stay). Entries of the
// unit's own identities and of the key service are never dropped. An entry
// pointer stays valid until the next Auth_Client_AddKey of another identity
// or Auth_Client_RemoveKey; callers look entries up again rather than keep them.

struct ComPrivateKey;
struct ComPublicKey;
struct Auth_Client;
struct CloudClientNetwork;
struct CloudClientSession;
struct EventHook;
struct EventHooks;
struct StateMachineWorkerTask;
struct wComSession;

#define AUTH_CLIENT_NETWORK "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)"
#define AUTH_CLIENT_SERVICE "UUID(53455256-0000-0000-0000-ff2a05746b16)"
#define AUTH_CLIENT_SERVICE_ID "53455256-0000-0000-0000-ff2a05746b16"
#define AUTH_CLIENT_SERVICE_KEY_PATH "/certs/53455256-0000-0000-0000-ff2a05746b16.public"
// The download's side name: it starts with '.', so it is never a protected
// name and a failed download can always be removed.
#define AUTH_CLIENT_SERVICE_KEY_SIDE "certs/.keyservice.public.download"

constexpr uint64_t AUTH_CLIENT_PERIOD_MS = 10000;
constexpr uint64_t AUTH_CLIENT_STEP_MS = 1000;
constexpr uint64_t AUTH_CLIENT_REQUEST_TIMEOUT_MS = 4000;
constexpr int32_t AUTH_CLIENT_REQUEST_TRIES = 4;
constexpr uint64_t AUTH_CLIENT_DOWNLOAD_TIMEOUT_MS = 5000;
constexpr uint64_t AUTH_CLIENT_DOWNLOAD_RETRY_MS = 10000;
constexpr uint32_t AUTH_CLIENT_REMOTE_MAX = 32;
// A signature check looks up its signer on every message: key files that
// gave a key are looked at (stat) at most this often, so a replaced file
// counts within a second and a lookup costs no file work in between. A
// missing key is looked for on every lookup.
constexpr uint64_t AUTH_CLIENT_FILE_CHECK_MS = 1000;
// A plain answer (not through the encrypted session) leaves the request
// waiting for a real one until its time-out.
constexpr int AUTH_CLIENT_ANSWER_KEEP_WAITING = 3;

enum Auth_ClientKey_State : uint8_t {
    Auth_ClientKey_State_Idle = 0,
    Auth_ClientKey_State_GetKey = 1,
    Auth_ClientKey_State_SetKey = 2,
};

// What a key file looked like when it was last read: a file is read again
// only when this changes (an atomic rewrite makes a new inode).
struct Auth_ClientFileStamp {
    uint8_t present;
    uint64_t size;
    int64_t mtimeSec;
    int64_t mtimeNsec;
    uint64_t inode;
};

struct Auth_ClientKey {
    Auth_Client* client;
    uuid id;
    ComPrivateKey* privateKey;   // certs/<id>.private, or NULL
    ComPublicKey* publicKey;     // certs/<id>.public, or NULL
    uint8_t remoteOnly;          // 1 for peers: never uploaded
    uint8_t state;               // Auth_ClientKey_State
    uint64_t period;             // ms between queries
    uint64_t lastRequest;        // monotonic ms
    Auth_ClientFileStamp privateStamp;
    Auth_ClientFileStamp publicStamp;
    uint32_t loads;              // key-file reads since the entry was made
    uint64_t nextFileCheck;      // monotonic ms: files holding keys are looked at no more often
};

struct Auth_Client {
    uint8_t disposing;
    CloudClientNetwork* network;
    CloudClientSession* session;
    EventHook* hook;             // on the session's events
    wComSession* encrypted;      // handed over by the event Encrypted; NULL while not encrypted
    LinkedList keys;             // of Auth_ClientKey, owned
    StateMachineWorkerTask* task;
    uint64_t nextWork;           // monotonic ms of the next session step
    ComValue networkId;
    ComValue service;
    uint8_t started;
    // The service key download: one in flight, none sooner than 10000 ms
    // after a failed one.
    uint8_t downloading;
    uint8_t downloadOffLogged;
    uint64_t nextDownload;
    uint32_t downloads;          // downloads started
    uint64_t nextServiceKeyCheck; // monotonic ms: the service key file is looked for again then
    int serviceKeyState;          // the last result of Auth_Client_CheckServiceKey
};

extern Auth_Client* g_AuthClient;

// Creates g_AuthClient once: 0 (also when it exists); -1 no memory; -2
// failed ("Auth_Client_Initialize: %i").
int Auth_Client_InitializeGlobal(void);
// Start values, the folder "certs", the service key check and the task
// "Auth_Client" (a worker loop not yet there is tried again by AddKey).
// 0; -1 the folder "certs" was not created.
int Auth_Client_Initialize(Auth_Client* client);
// 0; -1 no memory; -2 failed.
int Auth_Client_InitializePtr(Auth_Client** out);

// Creates the client when needed, fetches the service key when it is
// missing, finds or creates the entry of the identity. An existing entry
// reads a key file again only when it changed or its key is missing;
// remoteOnly 0 makes a peer entry an own one. 0; -1 id is no uuid; -2 entry
// not created ("Auth_ClientKey_InitializePtr: %i"). The entry stays the client's.
int Auth_Client_AddKey(const char* id, uint8_t remoteOnly, Auth_ClientKey** out);
// 0 found; 1 none.
int Auth_Client_GetKey(const char* id, Auth_ClientKey** out);
// Unlists the entry, removes both key files (the unit's own and the
// service's are spared by the file module), disposes it.
void Auth_Client_RemoveKey(const char* id);
// 1 when the identity has an entry holding a usable public key.
int Auth_Client_IsTrusted(const uuid* id);
// 0 no client or no session; 1 the session is open; 2 it is encrypted.
int Auth_Client_SessionState(void);
// Checks for the service key file and starts its download when it is
// missing (keycert set, https only, none in flight, not within 10000 ms of
// a failure). 0 present; 1 download started or in flight; 2 waiting after
// a failure; -1 off ("keycert" empty or not https, logged once); -2 the
// download did not start. The file is looked for at most once a second
// (a download's end looks again at once); in between the last result holds.
int Auth_Client_CheckServiceKey(Auth_Client* client, uint64_t now);

// On the encrypted session. 0; -1 no network; -2 no session; -3 not
// created; -4 not sent.
int Auth_Client_SendNotification(Auth_Client* client, const uint8_t id[16], const char* title, const char* text);
int Auth_Client_SendMail(Auth_Client* client, const char* to, const char* subject, const char* text);

void Auth_Client_Work(StateMachineWorkerTask* task, uint64_t now);
// One step of the client (the task's body): the session at most every
// 1000 ms, then every entry in list order.
void Auth_Client_Step(Auth_Client* client, uint64_t now);
int Auth_Client_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data);

void Auth_Client_Dispose(Auth_Client* client);
void Auth_Client_DisposePtr(Auth_Client** client);
// Frees every entry and the client; g_AuthClient is NULL after.
void Auth_Client_DisposeGlobal(void);

// 0; -1 id is no uuid or the private record failed; -2 public record failed.
int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, uint8_t remoteOnly, Auth_ClientKey** out);
// Sends "GetKey" when idle, due and an encrypted session exists.
void Auth_ClientKey_Work(Auth_ClientKey* entry, uint64_t now);
// Removes certs/<id>.public and certs/<id>.private: 0; -1 public file not
// removed; -2 private file not removed.
int Auth_ClientKey_Delete(Auth_ClientKey* entry);
// Removes the entry's callbacks from the cloud device's messages, frees both records.
void Auth_ClientKey_Dispose(Auth_ClientKey* entry);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry);

// The "GetKey" answer: 1 handled (known version); 0 unknown version or
// another event; 3 a plain answer (no key material is taken from it).
int Auth_ClientKet_GetKey_Callback(void* entry, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now);
int Auth_ClientKet_SetKey_Callback(void* entry, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now);
int Auth_Client_SetPublicKey_Callback(void* client, uint32_t event, ComMessage* message, ComMessage* answer,
                                      uint64_t now);
int Auth_Client_SendNotification_Callback(void* client, uint32_t event, ComMessage* message, ComMessage* answer,
                                          uint64_t now);
int Auth_Client_SendMail_Callback(void* client, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now);

// The body of "GetKey" for the entry (appended to body): 0; -1 a hash failed.
struct Buffer;
int Auth_ClientKey_QueryBody(const Auth_ClientKey* entry, Buffer* body);
