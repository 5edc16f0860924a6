/*
 * Keeps key records in memory in step with their files and with a remote key service. The worker
 * task runs Auth_Client_Step, which obtains the network, opens one session and asks for its
 * encryption; each entry then sends "GetKey" when due, and the answer either replaces its keys or
 * leads to an upload with "SetKey". Session events set and clear the client's encrypted pointer,
 * without which neither key requests nor notifications and mails go out. The key service's own
 * public key comes by a separate HTTPS download. The global client g_AuthClient owns the entries.
 */
#include "cloud/Auth_Client.h"

#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudClientNetwork.h"
#include "cloud/CloudClientSession.h"
#include "core/EventHooks.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/SimpleHTTPClient.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

Auth_Client* g_AuthClient = nullptr;

static uuid Auth_Client_ServiceUuid(void)
{
    uuid u;
    uuid_Parse(&u, AUTH_CLIENT_SERVICE_ID);
    return u;
}

// ---- key files ---------------------------------------------------------------------------

static void Auth_ClientFileStamp_Read(const char* path, Auth_ClientFileStamp* out)
{
    // Zeroed first, so a path that is missing, cannot be resolved or is no regular file leaves a
    // stamp of zeros. Two absent files therefore compare as the same.
    memset(out, 0, sizeof *out);
    char resolved[FOLDER_PATH_SIZE];
    struct stat st;
    if (path == nullptr || Folder_ResolvePath(path, resolved, sizeof resolved) != 0 || stat(resolved, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return;
    out->present = 1;
    out->size = (uint64_t)st.st_size;
    out->mtimeSec = (int64_t)st.st_mtim.tv_sec;
    out->mtimeNsec = (int64_t)st.st_mtim.tv_nsec;
    out->inode = (uint64_t)st.st_ino;
}

static bool Auth_ClientFileStamp_Same(const Auth_ClientFileStamp* a, const Auth_ClientFileStamp* b)
{
    // A file renamed over the old one has another inode, so it counts as changed even with equal
    // size and time.
    return a->present == b->present && a->size == b->size && a->mtimeSec == b->mtimeSec &&
           a->mtimeNsec == b->mtimeNsec && a->inode == b->inode;
}

// Reads the private file (force, or when it changed or its key is missing
// while a file is there). 0; -1 the record set-up failed.
static int Auth_ClientKey_LoadPrivate(Auth_ClientKey* e, bool force)
{
    Auth_ClientFileStamp now;
    Auth_ClientFileStamp_Read(ComPrivateKey_GetPath(e->id.text), &now);
    bool missing = e->privateKey == nullptr && now.present;
    if (!force && !missing && Auth_ClientFileStamp_Same(&now, &e->privateStamp))
        return 0;
    // The stamp was taken before the load: a file that changes while it is being read differs from
    // the stored stamp at the next check and is read again.
    e->privateStamp = now;
    ComPrivateKey_DisposePtr(&e->privateKey);
    // A file that is gone takes the key in memory with it, and that is no error.
    if (!now.present)
        return 0;
    e->loads++;
    int r = ComPrivateKey_InitializePtr(e->id.text, &e->privateKey);
    // Only the result 1 keeps the record. Other results leave the entry without a private key; of
    // those only a negative one is reported as a failure.
    if (r != 1)
        ComPrivateKey_DisposePtr(&e->privateKey);
    return r < 0 ? -1 : 0;
}

// Works like Auth_ClientKey_LoadPrivate, but reports -2, so that the set-up of an entry can tell
// which half failed.
static int Auth_ClientKey_LoadPublic(Auth_ClientKey* e, bool force)
{
    Auth_ClientFileStamp now;
    Auth_ClientFileStamp_Read(ComPublicKey_GetPath(e->id.text), &now);
    bool missing = e->publicKey == nullptr && now.present;
    if (!force && !missing && Auth_ClientFileStamp_Same(&now, &e->publicStamp))
        return 0;
    e->publicStamp = now;
    ComPublicKey_DisposePtr(&e->publicKey);
    if (!now.present)
        return 0;
    e->loads++;
    int r = ComPublicKey_InitializePtr(e->id.text, &e->publicKey);
    if (r != 1)
        ComPublicKey_DisposePtr(&e->publicKey);
    // An unparsable peer file is removed by the load: the stamp follows.
    if (r != 1)
        Auth_ClientFileStamp_Read(ComPublicKey_GetPath(e->id.text), &e->publicStamp);
    return r < 0 ? -2 : 0;
}

// Gives -1 for bad arguments, no memory, an id that does not parse or a failed private half, and
// -2 for a failed public half. A key file that does not exist is no failure: the entry then starts
// without that key. *out is written only on success.
int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, uint8_t remoteOnly, Auth_ClientKey** out)
{
    if (out == nullptr || id == nullptr)
        return -1;
    wrintf("Auth_ClientKey_Initialize: %s\r\n", id);
    Auth_ClientKey* e = (Auth_ClientKey*)WAllocator_Alloc(sizeof(Auth_ClientKey));
    if (e == nullptr)
        return -1;
    memset(e, 0, sizeof *e);
    e->client = client;
    e->remoteOnly = remoteOnly;
    e->period = AUTH_CLIENT_PERIOD_MS;
    if (uuid_Parse(&e->id, id) != 0) {
        WAllocator_Free(e);
        return -1;
    }
    int r = Auth_ClientKey_LoadPrivate(e, true);
    if (r == 0)
        r = Auth_ClientKey_LoadPublic(e, true);
    if (r != 0) {
        Auth_ClientKey_DisposePtr(&e);
        return r;
    }
    // The query is due at once: a new identity is asked for at the next step.
    e->lastRequest = 0;
    // Both files were read just now, so the next look at them can wait a full check interval.
    e->nextFileCheck = SystemMonotonicMS(nullptr) + AUTH_CLIENT_FILE_CHECK_MS;
    *out = e;
    return 0;
}

// The device the client's messages are queued on.
static wComDevice* Auth_Client_Device(const Auth_Client* c)
{
    if (c == nullptr)
        return nullptr;
    // The network's device comes first; the encrypted session's device serves while no network, or
    // none with a device, is held.
    if (c->network != nullptr && c->network->device != nullptr)
        return c->network->device;
    return c->encrypted != nullptr ? c->encrypted->device : nullptr;
}

void Auth_ClientKey_Dispose(Auth_ClientKey* e)
{
    if (e == nullptr)
        return;
    // A request still queued must never call back into a freed entry.
    wComDevice* device = Auth_Client_Device(e->client);
    if (device != nullptr)
        wComDevice_RemoveCallbacks(device, e);
    ComPrivateKey_DisposePtr(&e->privateKey);
    ComPublicKey_DisposePtr(&e->publicKey);
}

// Frees the entry and its records in memory but leaves the key files. The client's list must no
// longer hold the entry, which is why the callers here remove it from the list first or have not
// added it yet.
void Auth_ClientKey_DisposePtr(Auth_ClientKey** e)
{
    if (e == nullptr || *e == nullptr)
        return;
    Auth_ClientKey_Dispose(*e);
    WAllocator_Free(*e);
    *e = nullptr;
}

// The public file goes first, and a failure there returns before the private file is tried: after
// -1 the private file has not been touched, after -2 the public one is already gone.
int Auth_ClientKey_Delete(Auth_ClientKey* e)
{
    if (e == nullptr)
        return -1;
    // A file that is not there counts as removed.
    Auth_ClientFileStamp stamp;
    const char* pub = ComPublicKey_GetPath(e->id.text);
    Auth_ClientFileStamp_Read(pub, &stamp);
    if (pub == nullptr || (stamp.present && File_Remove(pub) < 0))
        return -1;
    const char* priv = ComPrivateKey_GetPath(e->id.text);
    Auth_ClientFileStamp_Read(priv, &stamp);
    if (priv == nullptr || (stamp.present && File_Remove(priv) < 0))
        return -2;
    return 0;
}

// ---- the service key download ----------------------------------------------------------

static void Auth_Client_DownloadDone(void* user, int error, SimpleHTTPClient* http)
{
    Auth_Client* c = (Auth_Client*)user;
    // The pointer is compared before anything is read through it, so a late call for a client that
    // is no longer the global one ends here.
    if (c == nullptr || c != g_AuthClient)
        return;
    c->downloading = 0;
    uint64_t now = SystemMonotonicMS(nullptr);
    const char* target = ComPublicKey_GetPath(AUTH_CLIENT_SERVICE_ID);
    // Copied because the path text belongs to ComPublicKey_GetPath and further key functions run
    // before the rename needs it.
    char targetCopy[128];
    snprintf(targetCopy, sizeof targetCopy, "%s", target != nullptr ? target : "");
    bool ok = false;
    if (error != 0 || http == nullptr || http->code != 200) {
        wrintf("Auth_Client: service key download failed: %s (%i)\r\n",
               http != nullptr ? SimpleHTTPClient_GetErrorString(http) : "no client", http != nullptr ? http->code : -1);
    } else {
        // Only a public record of the service itself takes the place of its key.
        ComPublicKey key;
        int set = ComPublicKey_Initialize(&key, nullptr);
        // The download went to a side file, which is parsed and matched here before it is renamed.
        // A broken or foreign record thus leaves the present key file as it was. The value -100
        // marks a record that could not be set up, so that the file was not read.
        int loaded = set == 0 ? ComPublicKey_LoadFromFile(&key, AUTH_CLIENT_SERVICE_KEY_SIDE) : -100;
        uuid service = Auth_Client_ServiceUuid();
        if (loaded != 0) {
            wrintf("Auth_Client: the downloaded service key is no public key record (%i)\r\n", loaded);
        } else if (uuid_Compare(&key.owner, &service) != 0) {
            wrintf("Auth_Client: the downloaded service key belongs to %s, not to the key service\r\n", key.owner.text);
        } else if (File_Rename(AUTH_CLIENT_SERVICE_KEY_SIDE, targetCopy) != 0) {
            wrintf("Auth_Client: the downloaded service key could not be put in place\r\n");
        } else {
            wrintf("Auth_Client: service key stored: %s\r\n", targetCopy);
            ok = true;
        }
        // After -1 from the set-up there is no record to dispose.
        if (set != -1)
            ComPublicKey_Dispose(&key);
    }
    if (!ok) {
        File_Remove(AUTH_CLIENT_SERVICE_KEY_SIDE);
        c->nextDownload = now + AUTH_CLIENT_DOWNLOAD_RETRY_MS;
    }
    // Zero makes the next Auth_Client_CheckServiceKey look at once and find the new file. After a
    // failure the kept state stands until the retry is due.
    c->nextServiceKeyCheck = ok ? 0 : c->nextDownload;
}

// keycert as "https://host[:port]" and the fixed path: 0; -1 off or refused.
static int Auth_Client_ServiceKeyUrl(char* out, size_t size)
{
    // Gives -1 for an endpoint that is not set, and -2 for one that is not https, has nothing
    // after the scheme or makes too long an address. The caller words its log line by this
    // difference.
    const char* base = Endpoints_Get()->keyCert;
    if (base == nullptr || base[0] == '\0')
        return -1;
    if (strncasecmp(base, "https://", 8) != 0 || base[8] == '\0')
        return -2;
    size_t n = strlen(base);
    while (n > 8 && base[n - 1] == '/')
        n--;
    // snprintf returns the length it needed, so a value of size or more means the address was cut,
    // and it is refused.
    int w = snprintf(out, size, "%.*s%s", (int)n, base, AUTH_CLIENT_SERVICE_KEY_PATH);
    return w > 0 && (size_t)w < size ? 0 : -2;
}

// The check itself; Auth_Client_CheckServiceKey keeps its result for a while.
static int Auth_Client_LookForServiceKey(Auth_Client* c, uint64_t now)
{
    // Results: 0 the key file is there, 1 a download runs, 2 waiting for the next try, -1 no
    // usable endpoint, -2 the download could not be started.
    const char* target = ComPublicKey_GetPath(AUTH_CLIENT_SERVICE_ID);
    Auth_ClientFileStamp stamp;
    Auth_ClientFileStamp_Read(target, &stamp);
    // An empty file does not count as a key, so a download is still tried and may take its place.
    if (stamp.present && stamp.size > 0)
        return 0;
    if (c->downloading)
        return 1;
    // Zero in nextDownload means that no retry is pending.
    if (c->nextDownload != 0 && now < c->nextDownload)
        return 2;
    SimpleHTTPClient_Config config;
    memset(&config, 0, sizeof config);
    int url = Auth_Client_ServiceKeyUrl(config.url, sizeof config.url);
    if (url != 0) {
        // Said once for each client, since this check comes back again and again while the
        // endpoint stays unusable.
        if (!c->downloadOffLogged)
            wrintf(url == -1 ? "Auth_Client: no key-service certificate endpoint (\"keycert\"): the service key "
                               "must be placed in \"certs\" by hand\r\n"
                             : "Auth_Client: the key-service certificate endpoint is not an https address; refused\r\n");
        c->downloadOffLogged = 1;
        return -1;
    }
    snprintf(config.localFile, sizeof config.localFile, "%s", AUTH_CLIENT_SERVICE_KEY_SIDE);
    config.user = c;
    config.callback = Auth_Client_DownloadDone;
    config.timeout = AUTH_CLIENT_DOWNLOAD_TIMEOUT_MS;
    // Removes what an earlier, interrupted download may have left under this name.
    File_Remove(AUTH_CLIENT_SERVICE_KEY_SIDE);
    int r = SimpleHTTPClient_DOWNLOAD(&config);
    if (r != 0) {
        wrintf("SimpleHTTPClient_DOWNLOAD: %i\r\n", r);
        c->nextDownload = now + AUTH_CLIENT_DOWNLOAD_RETRY_MS;
        return -2;
    }
    c->downloading = 1;
    c->downloads++;
    return 1;
}

int Auth_Client_CheckServiceKey(Auth_Client* c, uint64_t now)
{
    if (c == nullptr)
        return -2;
    // Every signature check asks: the file is looked for at most once a
    // second, and not before a retry is due; a download's end looks again
    // at once.
    if (c->nextServiceKeyCheck != 0 && now < c->nextServiceKeyCheck)
        return c->serviceKeyState;
    int r = Auth_Client_LookForServiceKey(c, now);
    c->serviceKeyState = r;
    // While a retry is pending (2 or -2) the kept result stands until nextDownload, so a key file
    // placed by hand in the meantime is noticed only then. The other results are looked at again
    // after the usual check interval.
    c->nextServiceKeyCheck = (r == 2 || r == -2) ? c->nextDownload : now + AUTH_CLIENT_FILE_CHECK_MS;
    return r;
}

// ---- the client ----------------------------------------------------------------------------

static void Auth_Client_EnsureTask(Auth_Client* c)
{
    if (c->task != nullptr && !StateMachineWorker_HasTask(c->task))
        c->task = nullptr;   // the worker loop was ended (and maybe started again) under it
    // Nothing is created while the worker loop is not running. Auth_Client_AddKey calls this
    // again, so a client made before the loop started gets its task later.
    if (c->task != nullptr || c->disposing || !StateMachineWorker_IsRunning())
        return;
    c->task = StateMachineWorker_CreateTask(c, Auth_Client_Work, "Auth_Client", nullptr);
}

int Auth_Client_Initialize(Auth_Client* c)
{
    memset(c, 0, sizeof *c);
    LinkedList_Initialize(&c->keys);
    ComValue_Clear(&c->networkId);
    ComValue_Clear(&c->service);
    if (!Folder_Exists(COMKEY_CERTS_FOLDER) && Folder_Create(COMKEY_CERTS_FOLDER) != 0)
        return -1;
    ComValue_Parse(AUTH_CLIENT_SERVICE, &c->service);
    ComValue_Parse(AUTH_CLIENT_NETWORK, &c->networkId);
    // Only the presence of the key is reported. A running download, a pending retry or a missing
    // endpoint does not fail the set-up.
    if (Auth_Client_CheckServiceKey(c, SystemMonotonicMS(nullptr)) == 0)
        wrintf("Public key file already exists: %s\r\n", ComPublicKey_GetPath(AUTH_CLIENT_SERVICE_ID));
    Auth_Client_EnsureTask(c);
    // Zero lets the first step act at once instead of after a step interval.
    c->nextWork = 0;
    return 0;
}

int Auth_Client_InitializePtr(Auth_Client** out)
{
    if (out == nullptr)
        return -2;
    Auth_Client* c = (Auth_Client*)WAllocator_Alloc(sizeof(Auth_Client));
    if (c == nullptr)
        return -1;
    wrintf("Auth_Client_InitializePtr(%p)\r\n", (void*)c);
    // The download's callback recognises its client through g_AuthClient.
    Auth_Client* before = g_AuthClient;
    g_AuthClient = c;
    int r = Auth_Client_Initialize(c);
    // Put back in either case: publishing the client is left to Auth_Client_InitializeGlobal, and
    // a failed set-up must not leave the global pointer on memory freed below.
    g_AuthClient = before;
    if (r != 0) {
        // The set-up can fail only after the key list was initialised, so the ordinary disposal
        // can run on the half-made client.
        Auth_Client_Dispose(c);
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

// Called on demand by Auth_Client_AddKey and Auth_Client_GetKey. Gives 0 when the client exists
// already; after a failure g_AuthClient is still NULL and the next call tries again.
int Auth_Client_InitializeGlobal(void)
{
    if (g_AuthClient != nullptr)
        return 0;
    Auth_Client* c = nullptr;
    int r = Auth_Client_InitializePtr(&c);
    if (r != 0) {
        wrintf("Auth_Client_Initialize: %i\r\n", r);
        return r;
    }
    g_AuthClient = c;
    return 0;
}

static Auth_ClientKey* Auth_Client_Find(Auth_Client* c, const uuid* id)
{
    // Accepting a NULL client lets Auth_Client_IsTrusted pass g_AuthClient without a check of its
    // own.
    if (c == nullptr)
        return nullptr;
    for (LinkedListNode* n = c->keys.head; n != nullptr; n = n->next) {
        Auth_ClientKey* e = (Auth_ClientKey*)n->item;
        if (uuid_Compare(&e->id, id) == 0)
            return e;
    }
    return nullptr;
}

// Peer entries that count against the cap: the key service is exempt.
static bool Auth_Client_IsDroppable(const Auth_ClientKey* e)
{
    // Entries for the unit's own pairs, those with remoteOnly 0, are exempt as well.
    uuid service = Auth_Client_ServiceUuid();
    return e->remoteOnly && uuid_Compare(&e->id, &service) != 0;
}

// Makes room for one more peer entry: the least recently used peer (the
// first in the list, touched ones move to its end) goes; its files stay.
static void Auth_Client_MakeRoom(Auth_Client* c)
{
    uint32_t count = 0;
    Auth_ClientKey* oldest = nullptr;
    for (LinkedListNode* n = c->keys.head; n != nullptr; n = n->next) {
        Auth_ClientKey* e = (Auth_ClientKey*)n->item;
        if (!Auth_Client_IsDroppable(e))
            continue;
        if (oldest == nullptr)
            oldest = e;
        count++;
    }
    // Runs before the new entry is made. With the count at AUTH_CLIENT_REMOTE_MAX one entry goes
    // and the new one brings the count back to the limit; below the limit nothing is dropped.
    if (count < AUTH_CLIENT_REMOTE_MAX || oldest == nullptr)
        return;
    wrintf("Auth_Client: %u peer entries: %s dropped (files kept)\r\n", (unsigned)count, oldest->id.text);
    LinkedList_Remove(&c->keys, oldest);
    Auth_ClientKey_DisposePtr(&oldest);
}

// Finds or creates the entry for an id and reads its files when that is due. Only this call counts
// as use of a peer: Auth_Client_GetKey and Auth_Client_IsTrusted do not move an entry in the list.
// A peer entry got from here can be freed by a later call that adds another peer, so the pointer
// should not be kept across such calls. Gives -1 for an id that does not parse, and -2 when the
// client or the entry could not be made.
int Auth_Client_AddKey(const char* id, uint8_t remoteOnly, Auth_ClientKey** out)
{
    uuid u;
    if (id == nullptr || uuid_Parse(&u, id) != 0)
        return -1;
    if (Auth_Client_InitializeGlobal() != 0)
        return -2;
    Auth_Client* c = g_AuthClient;
    Auth_Client_EnsureTask(c);
    Auth_Client_CheckServiceKey(c, SystemMonotonicMS(nullptr));
    Auth_ClientKey* e = Auth_Client_Find(c, &u);
    // The mark only goes from peer to own: a later call with remoteOnly 1 does not turn an own
    // entry back into a peer that could be dropped.
    if (e != nullptr) {
        if (!remoteOnly)
            e->remoteOnly = 0;
        // Only a changed file is read again: a peer's signature check asks
        // on every message.
        uint64_t now = SystemMonotonicMS(nullptr);
        // A peer needs only its public key, an own entry both. While a needed key is missing the
        // files are looked at on each call, otherwise only once nextFileCheck has passed.
        bool missing = e->publicKey == nullptr || (!e->remoteOnly && e->privateKey == nullptr);
        if (missing || now >= e->nextFileCheck) {
            e->nextFileCheck = now + AUTH_CLIENT_FILE_CHECK_MS;
            Auth_ClientKey_LoadPrivate(e, false);
            Auth_ClientKey_LoadPublic(e, false);
        }
        if (Auth_Client_IsDroppable(e))
            LinkedList_MoveToEnd(&c->keys, e);
    } else {
        uuid service = Auth_Client_ServiceUuid();
        if (remoteOnly && uuid_Compare(&u, &service) != 0)
            Auth_Client_MakeRoom(c);
        // The file names are built from the parsed id's text, not from the caller's string.
        int r = Auth_ClientKey_InitializePtr(c, u.text, remoteOnly, &e);
        if (r != 0) {
            wrintf("Auth_ClientKey_InitializePtr: %i\r\n", r);
            return -2;
        }
        if (LinkedList_AddLast(&c->keys, e) != 0) {
            Auth_ClientKey_DisposePtr(&e);
            return -2;
        }
    }
    if (out != nullptr)
        *out = e;
    return 0;
}

// Looks up only: unlike Auth_Client_AddKey it creates no entry, reads no key file and leaves the
// order of the list alone. It does create the global client when there is none yet.
int Auth_Client_GetKey(const char* id, Auth_ClientKey** out)
{
    uuid u;
    if (id == nullptr || uuid_Parse(&u, id) != 0)
        return 1;
    if (Auth_Client_InitializeGlobal() != 0)
        return 1;
    Auth_ClientKey* e = Auth_Client_Find(g_AuthClient, &u);
    if (e == nullptr)
        return 1;
    if (out != nullptr)
        *out = e;
    return 0;
}

void Auth_Client_RemoveKey(const char* id)
{
    uuid u;
    if (id == nullptr || uuid_Parse(&u, id) != 0 || g_AuthClient == nullptr)
        return;
    Auth_ClientKey* e = Auth_Client_Find(g_AuthClient, &u);
    if (e == nullptr)
        return;
    // The entry leaves the list whether or not its files can be deleted. A file that stays behind
    // is loaded again if the id is added later.
    LinkedList_Remove(&g_AuthClient->keys, e);
    int r = Auth_ClientKey_Delete(e);
    if (r != 0)
        wrintf("Auth_ClientKey_Delete: %i\r\n", r);
    Auth_ClientKey_DisposePtr(&e);
}

int Auth_Client_IsTrusted(const uuid* id)
{
    if (id == nullptr || uuid_IsEmpty(id))
        return 0;
    // Answers from memory alone: an id with a key file on disk still gives 0 until
    // Auth_Client_AddKey has made its entry.
    Auth_ClientKey* e = Auth_Client_Find(g_AuthClient, id);
    return e != nullptr && e->publicKey != nullptr && ComPublicKey_IsValid(e->publicKey) == 1;
}

// 0 no session, 1 a session that is not encrypted, 2 an encrypted one.
int Auth_Client_SessionState(void)
{
    if (g_AuthClient == nullptr || g_AuthClient->session == nullptr)
        return 0;
    return g_AuthClient->encrypted != nullptr ? 2 : 1;
}

// ---- the session ------------------------------------------------------------------------

static void Auth_Client_ForgetSession(Auth_Client* c)
{
    // Only drops the pointers and closes nothing, so it belongs after the session was closed or is
    // known to be gone. The hook goes with the session that holds it.
    c->encrypted = nullptr;
    c->hook = nullptr;
    c->session = nullptr;
}

static void Auth_Client_SendPublicKey(Auth_Client* c, wComSession* session)
{
    wComDevice* device = Auth_Client_Device(c);
    if (device == nullptr || device->publicKey == nullptr || ComPublicKey_IsValid(device->publicKey) != 1) {
        wrintf("Warning! Remote auth server wants this device public key, but we do not have it!\r\n");
        return;
    }
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_Ack, "SetPublicKey", -1, &m) != 0 || m == nullptr)
        return;
    uint32_t written = 0;
    // The body is the byte 1 followed by the device's public record. Until the send returns 0 the
    // message still belongs to this function, which then has to destroy it.
    if (Buffer_AddUInt8(&m->body, 1) != 0 || ComPublicKey_ToBuffer(device->publicKey, &m->body, &written) != 0 ||
        wComSession_SendMessage(session, m, AUTH_CLIENT_REQUEST_TIMEOUT_MS, AUTH_CLIENT_REQUEST_TRIES,
                                Auth_Client_SetPublicKey_Callback, c) != 0) {
        wComSession_DestroyMessage(session, m);
        return;
    }
    // Puts off the next check of network and session by one request timeout. The entries' own
    // requests are not held back by this.
    c->nextWork = SystemMonotonicMS(nullptr) + AUTH_CLIENT_REQUEST_TIMEOUT_MS;
    wrintf("Auth_Client_SessionEvent: Sent public key to remote auth server.\r\n");
}

int Auth_Client_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data)
{
    (void)hooks;
    // The hook's data is the client that Auth_Client_OpenSession passed when it hooked the
    // session.
    Auth_Client* c = hook != nullptr ? (Auth_Client*)hook->data : nullptr;
    wrintf("Auth_Client_SessionEvent: %s\r\n", wComSession_Event_ToString(event));
    if (c == nullptr)
        return 0;
    switch (event) {
    case wComSession_Event_Encrypted:
        c->encrypted = (wComSession*)data;
        break;
    case wComSession_Event_EncryptFailed:
    case wComSession_Event_Uncrypted:
        // The session record is kept, so the step opens no second session. The entries just pause
        // until Encrypted is reported again.
        c->encrypted = nullptr;
        break;
    case wComSession_Event_RemoteMissingPublicKey: {
        // An event without data is taken to mean the client's own session, if it has one.
        wComSession* s = data != nullptr ? (wComSession*)data
                                         : (c->session != nullptr ? c->session->session : nullptr);
        wrintf("Remote auth server wants this device public key. (%s)\r\n",
               s != nullptr ? ComValue_ToString(&s->remote) : "none");
        if (s != nullptr)
            Auth_Client_SendPublicKey(c, s);
        break;
    }
    case wComSession_Event_Disposed:
        // The session goes with its hooks; the next step opens a new one.
        // Disposed by its cloud session record (the network going), that
        // record has let go of it already and goes itself; disposed on its
        // own, its record is closed here.
        if (c->session != nullptr && c->session->session != nullptr) {
            // Cleared before the close, so that CloudClientNetwork_CloseSession finds no session
            // in the record while that session is already being disposed.
            c->session->session = nullptr;
            if (c->network != nullptr)
                CloudClientNetwork_CloseSession(c->network, c->session);
        }
        Auth_Client_ForgetSession(c);
        break;
    default:
        break;
    }
    return 0;
}

static void Auth_Client_OpenSession(Auth_Client* c)
{
    ComValue function, channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    ComValue_SetString(&function, "Core", 0);
    ComValue_SetString(&channel, "Auth", 0);
    int r = CloudClientNetwork_OpenSession(c->network, &function, &channel, &c->service, &c->session);
    // The record must also hold a session, since the hook and the encryption below work on it.
    // With the pointer back at NULL a later step tries again.
    if (r != 0 || c->session == nullptr || c->session->session == nullptr) {
        wrintf("CloudClientNetwork_OpenSession(Auth): %i\r\n", r);
        c->session = nullptr;
        return;
    }
    // Hooked before encryption is asked for, so that no event of that exchange is missed.
    c->hook = EventHooks_Hook(&c->session->session->hooks, c, Auth_Client_SessionEvent);
    // Keys travel only over the encrypted session: nothing is asked
    // before the session reports Encrypted.
    int e = wComSession_Encrypt(c->session->session);
    if (e < 0)
        wrintf("wComSession_Encrypt: %i\r\n", e);
}

// The network may have gone with the cloud link; then so did the session.
static void Auth_Client_CheckNetwork(Auth_Client* c)
{
    CloudClientNetwork* listed = nullptr;
    // The held pointer is compared with the one listed under the id and not followed, because the
    // network may already be freed. Its session went with it, so the pointers are dropped without
    // closing anything.
    if (c->network != nullptr && (CloudClient_GetNetwork(nullptr, &c->networkId, &listed) != 0 || listed != c->network)) {
        c->network = nullptr;
        Auth_Client_ForgetSession(c);
    }
}

void Auth_Client_Step(Auth_Client* c, uint64_t now)
{
    if (c == nullptr || c->disposing)
        return;
    c->started = 1;
    // The interval limits only the care for network and session. The entries below get their turn
    // on each call and keep their own time.
    if (now >= c->nextWork) {
        c->nextWork = now + AUTH_CLIENT_STEP_MS;
        Auth_Client_CheckNetwork(c);
        if (c->network == nullptr && g_CloudClient != nullptr) {
            int r = CloudClient_NewNetwork(nullptr, &c->networkId, &c->network);
            if (r != 0) {
                wrintf("CloudClient_NewNetwork: %i\r\n", r);
                c->network = nullptr;
            }
        }
        if (c->network != nullptr && c->session == nullptr)
            Auth_Client_OpenSession(c);
    }
    // By index: a send never changes the list, but nothing here relies on that.
    for (int32_t i = 0; i < (int32_t)c->keys.count; i++) {
        Auth_ClientKey* e = (Auth_ClientKey*)LinkedList_Get(&c->keys, i);
        if (e != nullptr)
            Auth_ClientKey_Work(e, now);
    }
}

void Auth_Client_Work(StateMachineWorkerTask* task, uint64_t now)
{
    Auth_Client_Step(task != nullptr ? (Auth_Client*)task->context : nullptr, now);
}

// ---- the entries' conversation ------------------------------------------------------------

int Auth_ClientKey_QueryBody(const Auth_ClientKey* e, Buffer* body)
{
    // The query is the byte 2, the 16 id bytes and a flag. With flag 0 it ends there, at 18 bytes.
    // With flag 1 the signed and self-signed bytes and two hashes of 16 bytes follow, which makes
    // 52.
    if (Buffer_AddUInt8(body, 2) != 0 || Buffer_AddBuffer(body, e->id.bytes, 16) != 0)
        return -1;
    // One valid key alone counts as having none, so the query then carries the flag 0 and no hash.
    bool both = e->privateKey != nullptr && ComPrivateKey_IsValid(e->privateKey) == 1 && e->publicKey != nullptr &&
                ComPublicKey_IsValid(e->publicKey) == 1;
    if (!both)
        return Buffer_AddUInt8(body, 0) == 0 ? 0 : -1;
    uint8_t privateHash[16], publicHash[16];
    // A failure from here on leaves a partly filled body; the caller destroys the whole message.
    if (ComPrivateKey_GetHash(e->privateKey, privateHash) != 0 || ComPublicKey_GetHash(e->publicKey, publicHash) != 0)
        return -1;
    if (Buffer_AddUInt8(body, 1) != 0 || Buffer_AddUInt8(body, e->publicKey->isSigned ? 1 : 0) != 0 ||
        Buffer_AddUInt8(body, e->publicKey->isSelfSigned ? 1 : 0) != 0 || Buffer_AddBuffer(body, privateHash, 16) != 0 ||
        Buffer_AddBuffer(body, publicHash, 16) != 0)
        return -1;
    return 0;
}

void Auth_ClientKey_Work(Auth_ClientKey* e, uint64_t now)
{
    Auth_Client* c = e->client;
    // One request at a time for each entry: the state returns to Idle only when the message is
    // removed, as its callback is told.
    if (e->state != Auth_ClientKey_State_Idle || c == nullptr || c->encrypted == nullptr)
        return;
    // Zero means never asked and is due at once. Otherwise a full period must pass: after a
    // request at 1000 with a period of 500 the next one goes out at 1500.
    if (e->lastRequest != 0 && now < e->lastRequest + e->period)
        return;
    // Set before the message is built, so a failure to create or send it also waits a period
    // instead of being repeated on each step.
    e->lastRequest = now;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(c->encrypted, nullptr, ComMessage_Type_Request, "GetKey", -1, &m) != 0 ||
        m == nullptr)
        return;
    if (Auth_ClientKey_QueryBody(e, &m->body) != 0 ||
        wComSession_SendMessage(c->encrypted, m, AUTH_CLIENT_REQUEST_TIMEOUT_MS, AUTH_CLIENT_REQUEST_TRIES,
                                Auth_ClientKet_GetKey_Callback, e) != 0) {
        wComSession_DestroyMessage(c->encrypted, m);
        return;
    }
    e->state = Auth_ClientKey_State_GetKey;
}

// Uploads the unit's own pair; a private record stored in clear never
// leaves the unit.
static void Auth_ClientKey_Upload(Auth_ClientKey* e)
{
    Auth_Client* c = e->client;
    if (e->remoteOnly || c == nullptr || c->encrypted == nullptr)
        return;
    if (e->privateKey == nullptr || ComPrivateKey_IsValid(e->privateKey) != 1 || e->publicKey == nullptr ||
        ComPublicKey_IsValid(e->publicKey) != 1)
        return;
    if (ComPrivateKey_IsLocked(e->privateKey) != 1) {
        wrintf("Auth_Client: the private key of %s is stored in clear; not uploaded\r\n", e->id.text);
        return;
    }
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(c->encrypted, nullptr, ComMessage_Type_Request, "SetKey", -1, &m) != 0 ||
        m == nullptr)
        return;
    uint32_t a = 0, b = 0;
    // The body is the byte 1, then the private record, then the public one.
    if (Buffer_AddUInt8(&m->body, 1) != 0 || ComPrivateKey_ToBuffer(e->privateKey, &m->body, &a) != 0 ||
        ComPublicKey_ToBuffer(e->publicKey, &m->body, &b) != 0 ||
        wComSession_SendMessage(c->encrypted, m, AUTH_CLIENT_REQUEST_TIMEOUT_MS, AUTH_CLIENT_REQUEST_TRIES,
                                Auth_ClientKet_SetKey_Callback, e) != 0) {
        wComSession_DestroyMessage(c->encrypted, m);
        return;
    }
    // Usually set while the "GetKey" answer is still being handled; Auth_ClientKet_GetKey_Callback
    // leaves this state alone when its own message is removed afterwards.
    e->state = Auth_ClientKey_State_SetKey;
}

// Reads the keys of a code-0 answer, all of them before anything is
// written: 0 read whole; negative: the answer is refused (logged).
static int Auth_ClientKey_ReadKeys(Auth_ClientKey* e, uint8_t version, Buffer* body, ComPrivateKey** priv,
                                   ComPublicKey** pub)
{
    // Version 1 has no flag bytes, so both records are expected. In version 2 a flag stands before
    // each record: the bytes 0, 1 and a record mean a public key only. On refusal *priv and *pub
    // may already hold records, which the caller frees.
    uint8_t hasPrivate = 1, hasPublic = 1;
    if (version == 2 && Buffer_ReadUInt8(body, &hasPrivate) != 0) {
        wrintf("Auth_ClientKet_GetKey_Callback: answer cut before its private record\r\n");
        return -1;
    }
    if (hasPrivate) {
        if (ComPrivateKey_InitializePtr(nullptr, priv) != 0 || *priv == nullptr)
            return -2;
        int r = ComPrivateKey_FromBuffer(*priv, body);
        if (r != 0) {
            wrintf("ComPrivateKey_FromBuffer: %i\r\n", r);
            return -3;
        }
        // The record is later saved under its own owner, so one for another id would replace the
        // key file of a different entry.
        if (uuid_Compare(&(*priv)->owner, &e->id) != 0) {
            wrintf("Auth_ClientKet_GetKey_Callback: private record of %s in the answer for %s; refused\r\n",
                   (*priv)->owner.text, e->id.text);
            return -4;
        }
    }
    if (version == 2 && Buffer_ReadUInt8(body, &hasPublic) != 0) {
        wrintf("Auth_ClientKet_GetKey_Callback: answer cut before its public record\r\n");
        return -1;
    }
    if (hasPublic) {
        if (ComPublicKey_InitializePtr(nullptr, pub) != 0 || *pub == nullptr)
            return -2;
        int r = ComPublicKey_FromBuffer(*pub, body);
        if (r != 0) {
            wrintf("ComPublicKey_FromBuffer: %i\r\n", r);
            return -5;
        }
        if (uuid_Compare(&(*pub)->owner, &e->id) != 0) {
            wrintf("Auth_ClientKet_GetKey_Callback: public record of %s in the answer for %s; refused\r\n",
                   (*pub)->owner.text, e->id.text);
            return -6;
        }
    }
    return 0;
}

static void Auth_ClientKey_StoreKeys(Auth_ClientKey* e, uint8_t version, Buffer* body)
{
    ComPrivateKey* priv = nullptr;
    ComPublicKey* pub = nullptr;
    // The two records are saved independently. When one cannot be saved, the entry keeps its old
    // key of that kind and the other record is still stored.
    if (Auth_ClientKey_ReadKeys(e, version, body, &priv, &pub) == 0) {
        // Each record is written to the file its parsed owner names (the
        // entry's own id, checked above); the private one 0600.
        if (priv != nullptr) {
            int r = ComPrivateKey_SaveToFile(priv, nullptr);
            if (r != 0) {
                wrintf("ComPrivateKey_Save: %i\r\n", r);
            } else {
                wrintf("Auth_Client: private key of %s stored (%s)\r\n", e->id.text,
                       ComPrivateKey_IsLocked(priv) == 1 ? "locked" : "clear");
                ComPrivateKey_DisposePtr(&e->privateKey);
                e->privateKey = priv;
                // Ownership has moved to the entry, and NULL keeps the disposal at the end from
                // freeing the key now in use.
                priv = nullptr;
                // Takes over the stamp of the file just written, so the next file check does not
                // read it again as a change.
                Auth_ClientFileStamp_Read(ComPrivateKey_GetPath(e->id.text), &e->privateStamp);
            }
        }
        if (pub != nullptr) {
            int r = ComPublicKey_SaveToFile(pub, nullptr);
            if (r != 0) {
                wrintf("ComPublicKey_Save: %i\r\n", r);
            } else {
                wrintf("Auth_Client: public key of %s stored\r\n", e->id.text);
                ComPublicKey_DisposePtr(&e->publicKey);
                e->publicKey = pub;
                pub = nullptr;
                Auth_ClientFileStamp_Read(ComPublicKey_GetPath(e->id.text), &e->publicStamp);
            }
        }
    }
    ComPrivateKey_DisposePtr(&priv);
    ComPublicKey_DisposePtr(&pub);
}

int Auth_ClientKet_GetKey_Callback(void* owner, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    (void)message;
    Auth_ClientKey* e = (Auth_ClientKey*)owner;
    if (e == nullptr)
        return 0;
    if (event == ComMessage_Event_REMOVED) {
        // The period counts from the end of the request, not from its sending.
        e->lastRequest = now;
        // When the answer led to an upload, the entry already waits for "SetKey". Going to Idle
        // here would allow a new query while that upload is still under way.
        if (e->state != Auth_ClientKey_State_SetKey)
            e->state = Auth_ClientKey_State_Idle;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr)
        return 0;
    // Keys come only through the encrypted session: anyone on the path can
    // send a plain answer.
    if (!answer->cryptography.AES_Decrypted) {
        wrintf("Auth_ClientKet_GetKey_Callback: plain answer for %s ignored\r\n", e->id.text);
        return AUTH_CLIENT_ANSWER_KEEP_WAITING;
    }
    Buffer* body = &answer->body;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(body, &version) != 0 || (version != 1 && version != 2)) {
        wrintf("Received unknown response version! > %u\r\n", (unsigned)version);
        return 0;
    }
    int8_t code = -1;
    // An answer without a code byte is handled like one with code -1.
    if (Buffer_ReadInt8(body, &code) != 0)
        code = -1;
    // Code 0 brings keys to store and code 1 asks for nothing. Other codes make the unit offer its
    // own pair, which Auth_ClientKey_Upload refuses for peers and for incomplete or unlocked
    // pairs.
    if (code == 0) {
        Auth_ClientKey_StoreKeys(e, version, body);
    } else if (code != 1) {
        wrintf("Auth_ClientKet_GetKey_Callback: server response code = %i\r\n", (int)code);
        Auth_ClientKey_Upload(e);
    }
    return 1;
}

int Auth_ClientKet_SetKey_Callback(void* owner, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    (void)message;
    (void)answer;
    Auth_ClientKey* e = (Auth_ClientKey*)owner;
    if (e != nullptr && event == ComMessage_Event_REMOVED) {
        // What the service answered is not examined. The end of the upload starts a new period,
        // after which the next query shows the service the hashes of the pair held by then.
        e->lastRequest = now;
        if (e->state != Auth_ClientKey_State_GetKey)
            e->state = Auth_ClientKey_State_Idle;
    }
    return 0;
}

// Nothing in the client waits for this outcome, so event and answer are ignored; the same holds
// for the next two callbacks.
int Auth_Client_SetPublicKey_Callback(void*, uint32_t, ComMessage*, ComMessage*, uint64_t)
{
    return 0;
}

int Auth_Client_SendNotification_Callback(void*, uint32_t, ComMessage*, ComMessage*, uint64_t)
{
    return 0;
}

int Auth_Client_SendMail_Callback(void*, uint32_t, ComMessage*, ComMessage*, uint64_t)
{
    return 0;
}

static int Auth_Client_SendTexts(Auth_Client* c, const char* method, const uint8_t* id, const char* const* texts,
                                 int count, ComMessage_Callback callback)
{
    // Results: -1 no network, -2 no encrypted session, -3 the message could not be made or filled,
    // -4 it was not sent. Nothing is queued for later, so the caller has to repeat a failed call
    // itself.
    if (c == nullptr || c->network == nullptr)
        return -1;
    if (c->encrypted == nullptr)
        return -2;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(c->encrypted, nullptr, ComMessage_Type_Request, method, -1, &m) != 0 || m == nullptr)
        return -3;
    // The body is the byte 1, the 16 id bytes if an id is given, and the texts, each with its
    // closing zero. The title "Hi" and the text "ok" with an id make 1 + 16 + 3 + 3 = 23 bytes.
    bool ok = Buffer_AddUInt8(&m->body, 1) == 0 && (id == nullptr || Buffer_AddBuffer(&m->body, id, 16) == 0);
    for (int i = 0; ok && i < count; i++) {
        // A NULL text is sent as an empty one, so the texts after it keep their position.
        const char* t = texts[i] != nullptr ? texts[i] : "";
        ok = Buffer_AddBuffer(&m->body, t, (uint32_t)strlen(t) + 1) == 0;
    }
    if (!ok) {
        wComSession_DestroyMessage(c->encrypted, m);
        return -3;
    }
    if (wComSession_SendMessage(c->encrypted, m, AUTH_CLIENT_REQUEST_TIMEOUT_MS, 1, callback, c) != 0) {
        wComSession_DestroyMessage(c->encrypted, m);
        return -4;
    }
    return 0;
}

int Auth_Client_SendNotification(Auth_Client* c, const uint8_t id[16], const char* title, const char* text)
{
    static const uint8_t none[16] = {};
    const char* texts[] = {title, text};
    // With a NULL id the helper would leave the field out and shift the texts, so 16 filler bytes
    // take its place.
    return Auth_Client_SendTexts(c, "SendNotification", id != nullptr ? id : none, texts, 2,
                                 Auth_Client_SendNotification_Callback);
}

int Auth_Client_SendMail(Auth_Client* c, const char* to, const char* subject, const char* text)
{
    const char* texts[] = {to, subject, text};
    // Mail has no id field: the address follows directly on the version byte.
    return Auth_Client_SendTexts(c, "SendMail", nullptr, texts, 3, Auth_Client_SendMail_Callback);
}

// ---- disposal ------------------------------------------------------------------------------

void Auth_Client_Dispose(Auth_Client* c)
{
    if (c == nullptr)
        return;
    // Set first, so that a step or a call for the task arriving during the disposal does nothing.
    c->disposing = 1;
    // Ends the download before the client goes, since the request carries the client as its user
    // pointer.
    SimpleHTTPClient_CancelByUser(c);
    if (c->downloading)
        File_Remove(AUTH_CLIENT_SERVICE_KEY_SIDE);
    c->downloading = 0;
    // Must come before the entries are disposed: each of them reaches through the network pointer
    // for the device, and that pointer may be stale once the cloud link has gone.
    Auth_Client_CheckNetwork(c);
    // The entries go before the session is closed, so requests removed by the closing find no
    // callback into a freed entry.
    while (c->keys.count > 0) {
        Auth_ClientKey* e = (Auth_ClientKey*)LinkedList_RemoveFirst(&c->keys);
        Auth_ClientKey_DisposePtr(&e);
    }
    if (c->session != nullptr) {
        // Unhooked before the close, or the Disposed event would come back into
        // Auth_Client_SessionEvent and close the same record a second time.
        if (c->hook != nullptr && c->session->session != nullptr)
            EventHooks_Unhook(&c->session->session->hooks, c->hook);
        c->hook = nullptr;
        if (c->network != nullptr)
            CloudClientNetwork_CloseSession(c->network, c->session);
        else
            CloudClientSession_DisposePtr(&c->session);
    }
    Auth_Client_ForgetSession(c);
    if (c->network != nullptr)
        CloudClient_RemoveNetwork(nullptr, &c->network);
    c->network = nullptr;
    // The worker loop may have ended and taken the task with it, so the pointer is used only while
    // the loop still knows it.
    if (StateMachineWorker_HasTask(c->task))
        StateMachineWorker_DeleteTask(c->task);
    c->task = nullptr;
    LinkedList_Dispose(&c->keys);
}

void Auth_Client_DisposePtr(Auth_Client** c)
{
    if (c == nullptr || *c == nullptr)
        return;
    Auth_Client_Dispose(*c);
    WAllocator_Free(*c);
    *c = nullptr;
}

void Auth_Client_DisposeGlobal(void)
{
    if (g_AuthClient == nullptr)
        return;
    Auth_Client* c = g_AuthClient;
    // The global pointer stays set during the disposal, so a call to Auth_Client_InitializeGlobal
    // from within it finds this client and does not create a new one.
    Auth_Client_Dispose(c);
    g_AuthClient = nullptr;
    WAllocator_Free(c);
}
