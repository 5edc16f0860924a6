/*
 * Keeps a list of file entries and moves each one through an upload state by state. Opening a path
 * makes or reuses an entry; a task on the state machine worker then calls quilClient_Step, which
 * reopens the network and session when they are missing and gives each listed entry one
 * quilClientFile_Work. An entry sends a "req" with size, MD5 and path, the answer's callback
 * stores URL and keys, and a PUT follows, whose callback reports the end. Callbacks mostly just
 * set the entry's state and leave the next action to a later pass. The code shares one client,
 * g_quilClient, and entries are detached from session, HTTP client and list before their memory is
 * freed.
 */
#include "cloud/quilClient.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudClientNetwork.h"
#include "cloud/CloudClientSession.h"
#include "core/EventHooks.h"
#include "core/StateMachineWorker.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/Hex.h"
#include "foundation/StringBuffer.h"
#include "foundation/SystemTime.h"
#include "foundation/URL.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "net/SimpleHTTPClient.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

// Set by quilClient_Initialize and null again after quilClient_Dispose. The upload callback looks
// entries up through it, so null also tells late callbacks that no entry is left.
quilClient* g_quilClient = nullptr;

// Indexed by the value of quilClientFile_State, so a new state needs its name at the same position
// here, and a larger bound in quilClientFile_State_ToString.
const char* const quilClientFile_State_PRI[15] = {
    "Init",         "NoLocalFile", "Send",    "SendTimeout", "SendRequested", "SendAccepted", "SendRejected",
    "SendNotNeeded", "Sending",    "Sent",    "Timeout",     "Failed",        "Restart",      "Error",
    "Done",
};

const char* quilClientFile_State_ToString(uint32_t state)
{
    // The parameter is unsigned, so one comparison is enough: a -1 passed in arrives as 4294967295
    // and gives "Unknown" as well.
    return state < 15 ? quilClientFile_State_PRI[state] : "Unknown";
}

// Keys must not linger in freed memory.
static void quil_Wipe(void* p, size_t n)
{
    // Through a volatile pointer the writes must really happen; a plain memset just before a free
    // or a return may be dropped as having no effect.
    volatile uint8_t* b = (volatile uint8_t*)p;
    for (size_t i = 0; i < n; i++)
        b[i] = 0;
}

// The file's size from a 64-bit stat: 0 present (size set); -1 not there
// or no regular file.
static int quil_FileSize(const char* path, int64_t* size)
{
    // The path is resolved before stat. On failure *size is left alone, which is why the callers
    // start it at 0.
    char resolved[FOLDER_PATH_SIZE];
    struct stat st;
    if (path == nullptr || Folder_ResolvePath(path, resolved, sizeof resolved) != 0 || stat(resolved, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return -1;
    *size = (int64_t)st.st_size;
    return 0;
}

// Both links are checked because quilClient_SessionEvent sets the inner session to null before it
// closes the outer record.
static wComSession* quil_Session(const quilClient* c)
{
    return c != nullptr && c->session != nullptr ? c->session->session : nullptr;
}

// ---- the client --------------------------------------------------------------------------

static void quilClient_EnsureTask(quilClient* c)
{
    if (c->task != nullptr && !StateMachineWorker_HasTask(c->task))
        c->task = nullptr;   // the worker loop was ended (and maybe started again) under it
    // With the worker not running, the client simply stays without a task. Each
    // quilClient_OpenFile comes through here by way of quilClient_Initialize, so a later open
    // catches up.
    if (c->task != nullptr || c->disposing || !StateMachineWorker_IsRunning())
        return;
    c->task = StateMachineWorker_CreateTask(c, quilClient_Work, "quilClient", nullptr);
}

int quilClient_Initialize(void)
{
    // A second call keeps the client and its entries and serves to replace a task that was lost
    // with the worker loop.
    if (g_quilClient != nullptr) {
        quilClient_EnsureTask(g_quilClient);
        return 0;
    }
    quilClient* c = (quilClient*)WAllocator_Alloc(sizeof(quilClient));
    if (c == nullptr)
        return -1;
    // Zero is the wanted start for the rest: no network, session, hook or task, and a nextStart of
    // 0, so the first step that finds a cloud client tries to connect at once.
    memset(c, 0, sizeof *c);
    ComValue_Clear(&c->networkId);
    ComValue_Clear(&c->remote);
    ComValue_Parse(QUILCLIENT_NETWORK, &c->networkId);
    ComValue_Parse(QUILCLIENT_SERVICE, &c->remote);
    LinkedList_Initialize(&c->files);
    // Published before the task is created, because the task's step reaches quilClient_Start,
    // which takes the client from the global.
    g_quilClient = c;
    quilClient_EnsureTask(c);
    return 0;
}

// Drops the pointers only; nothing is unhooked or closed. Callers must have done that already or
// know that the session is gone.
static void quilClient_ForgetSession(quilClient* c)
{
    c->hook = nullptr;
    c->session = nullptr;
}

// Opens whatever is missing. When the session fails to open, the network is kept, so the next call
// retries only the session; 1 means that both were there already.
int quilClient_Start(void)
{
    quilClient* c = g_quilClient;
    if (c == nullptr || c->disposing)
        return -1;
    if (c->network != nullptr && c->session != nullptr)
        return 1;
    int r = 0;
    if (c->network == nullptr) {
        wrintf("quilClient_Start()\r\n");
        r = CloudClient_NewNetwork(nullptr, &c->networkId, &c->network);
        if (r != 0 || c->network == nullptr) {
            wrintf("CloudClient_NewNetwork: %i\r\n", r);
            // Cleared for an error result too, or the next call would take whatever was left there
            // for an open network.
            c->network = nullptr;
            return -1;
        }
    }
    if (c->session != nullptr)
        return 0;
    ComValue function, channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    ComValue_SetString(&function, "Core", 0);
    ComValue_SetString(&channel, "Quil", 0);
    r = CloudClientNetwork_OpenSession(c->network, &function, &channel, &c->remote, &c->session);
    if (r != 0 || c->session == nullptr || c->session->session == nullptr) {
        wrintf("CloudClientNetwork_OpenSession(Quil): %i\r\n", r);
        c->session = nullptr;
        return -1;
    }
    // The client given here comes back as hook->data in quilClient_SessionEvent. Hooked before the
    // encryption is started, so a session disposed from here on is noticed.
    c->hook = EventHooks_Hook(&c->session->session->hooks, c, quilClient_SessionEvent);
    // The result is only logged. A return of 0 from this function therefore does not mean that the
    // session can carry a request yet; quilClientFile_Request checks for the Established state
    // itself.
    int e = wComSession_Encrypt(c->session->session);
    wrintf("wComSession_Encrypt: %i\r\n", e);
    CloudClientSession_OnMessage(c->session, c, quilClient_JSONMessageReceived);
    // After OnMessage, which clears the raw handler.
    c->session->session->owner.received = quilClient_MessageReceived;
    return 0;
}

// Takes down callbacks, hook, session and network in that order, each while the object it hangs on
// still exists. The entries stay listed, and unless the client is being disposed the next step may
// connect again.
void quilClient_Stop(void)
{
    quilClient* c = g_quilClient;
    if (c == nullptr)
        return;
    // The network may have gone with the cloud link; then so did the session.
    CloudClientNetwork* listed = nullptr;
    // The stored pointer is only compared with the one listed under the same id, not followed,
    // since it may point at a network that no longer exists.
    if (c->network != nullptr &&
        (CloudClient_GetNetwork(nullptr, &c->networkId, &listed) != 0 || listed != c->network)) {
        c->network = nullptr;
        quilClient_ForgetSession(c);
    }
    if (c->session != nullptr) {
        wComSession* s = quil_Session(c);
        if (s != nullptr) {
            // Each "req" was sent with its entry as owner, so the callbacks are taken off entry by
            // entry.
            for (LinkedListNode* n = c->files.head; n != nullptr; n = n->next)
                wComSession_RemoveCallbacks(s, n->item);
            // Unhooked before the close below: a Disposed event from it would otherwise enter
            // quilClient_SessionEvent, which closes the same record itself.
            if (c->hook != nullptr)
                EventHooks_Unhook(&s->hooks, c->hook);
        }
        if (c->network != nullptr)
            CloudClientNetwork_CloseSession(c->network, c->session);
    }
    quilClient_ForgetSession(c);
    if (c->network != nullptr)
        CloudClient_RemoveNetwork(nullptr, &c->network);
    c->network = nullptr;
}

void quilClient_Dispose(void)
{
    quilClient* c = g_quilClient;
    if (c == nullptr)
        return;
    // Set first, because quilClient_EnsureTask, quilClient_Start and quilClient_Step all return
    // early on it. Nothing can then bring back a task or a session while the rest is taken apart.
    c->disposing = 1;
    if (StateMachineWorker_HasTask(c->task))
        StateMachineWorker_DeleteTask(c->task);
    c->task = nullptr;
    // The entries first: each takes its callbacks off the session.
    while (c->files.count > 0) {
        // Disposing an entry also unlists it through quilClient_DequeueFile; that is what lowers
        // the count and ends this loop.
        quilClientFile* f = (quilClientFile*)LinkedList_GetFirst(&c->files);
        quilClientFile_DisposePtr(&f);
    }
    quilClient_Stop();
    LinkedList_Dispose(&c->files);
    ComValue_Clear(&c->networkId);
    ComValue_Clear(&c->remote);
    g_quilClient = nullptr;
    WAllocator_Free(c);
}

// Compares the path as the caller wrote it, not the resolved one, so two spellings of one file get
// two entries. Entries made without a path are skipped and can't be found again.
static quilClientFile* quilClient_Find(quilClient* c, const char* path)
{
    for (LinkedListNode* n = c->files.head; n != nullptr; n = n->next) {
        quilClientFile* f = (quilClientFile*)n->item;
        if (!f->noPath && wString_Compare(&f->path, path) == 0)
            return f;
    }
    return nullptr;
}

// No handle is attached here, so the entry may be timed out and freed by a later step. A caller
// that wants to keep it needs quilClient_OpenFile. A null path answers 1, like an unknown one.
int quilClient_GetFile(const char* path, quilClientFile** out)
{
    if (g_quilClient == nullptr)
        return -1;
    quilClientFile* f = path != nullptr ? quilClient_Find(g_quilClient, path) : nullptr;
    if (f == nullptr)
        return 1;
    if (out != nullptr)
        *out = f;
    return 0;
}

// The handle's file must be null or a live entry on the way in, because it is compared and
// possibly detached. An entry that exists already is reused in whatever state it is: opening a
// path that is Done does not upload it again, quilClientFile_Send does. Each null path makes a new
// entry that has no file to send.
int quilClient_OpenFile(const char* path, quilClientHandle* handle)
{
    if (handle == nullptr || quilClient_Initialize() != 0)
        return -1;
    quilClient* c = g_quilClient;
    quilClientFile* f = path != nullptr ? quilClient_Find(c, path) : nullptr;
    if (f == nullptr) {
        int r = quilClientFile_InitializePtr(c, path, &f);
        if (r != 0) {
            wrintf("quilClientFile_InitializePtr: %i\r\n", r);
            return -1;
        }
    }
    // The old entry is let go only after the new one was found or made, so a failure up to here
    // leaves the handle where it was.
    if (handle->file != nullptr && handle->file != f)
        quilClient_CloseFile(handle);
    return quilClientFile_Attach(f, handle) == 0 ? 0 : -1;
}

void quilClient_CloseFile(quilClientHandle* handle)
{
    if (handle == nullptr || handle->file == nullptr)
        return;
    // The entry itself stays listed. Once no handle is left, quilClientFile_Work lets it run into
    // its time-out and quilClient_Step disposes it.
    quilClientFile_Detach(handle->file, handle);
}

int quilClient_QueueFile(quilClientFile* f, quilClient* c, const char* path)
{
    (void)path;
    if (c == nullptr)
        return -1;
    // Asked before the limit, so an entry that is listed already still gets 0 when the list is
    // full. With 10 listed an eleventh is taken; with 11 the answer is -2.
    if (LinkedList_IndexOf(&c->files, f) >= 0)
        return 0;
    if (c->files.count >= QUILCLIENT_MAX_FILES)
        return -2;
    return LinkedList_AddLast(&c->files, f) == 0 ? 0 : -1;
}

void quilClient_DequeueFile(quilClientFile* f)
{
    if (f != nullptr && f->client != nullptr)
        LinkedList_Remove(&f->client->files, f);
}

// Runs in three parts: forget a network that is no longer listed, reconnect if something is
// missing, then work the entries. The entries are worked even without a session, since waiting for
// a local file and timing out don't need one.
void quilClient_Step(quilClient* c, uint64_t now)
{
    if (c == nullptr || c->disposing)
        return;
    // The network may have gone with the cloud link; then so did the session.
    CloudClientNetwork* listed = nullptr;
    if (c->network != nullptr &&
        (CloudClient_GetNetwork(nullptr, &c->networkId, &listed) != 0 || listed != c->network)) {
        c->network = nullptr;
        quilClient_ForgetSession(c);
    }
    if ((c->network == nullptr || c->session == nullptr) && g_CloudClient != nullptr && now >= c->nextStart) {
        // Moved on before the attempt, so a failing start is repeated at most once per second:
        // tried at 5000, the next try comes at 6000 or later.
        c->nextStart = now + QUILCLIENT_START_STEP_MS;
        quilClient_Start();
    }
    // A step may end entries (a time-out here, a callback under a send):
    // walk a copy and work only what is still listed.
    quilClientFile* snapshot[QUILCLIENT_MAX_FILES];
    // quilClient_QueueFile holds the list to the same maximum, so the copy has room for each
    // entry.
    int32_t count = 0;
    for (LinkedListNode* n = c->files.head; n != nullptr && count < QUILCLIENT_MAX_FILES; n = n->next)
        snapshot[count++] = (quilClientFile*)n->item;
    for (int32_t i = 0; i < count; i++) {
        quilClientFile* f = snapshot[i];
        // Compares addresses only, so it can be asked about an entry that was freed earlier in
        // this loop.
        if (LinkedList_IndexOf(&c->files, f) < 0)
            continue;
        quilClientFile_Work(f, now);
        // The work may have ended the entry, so it must be found in the list again before its
        // state is read. A timed-out entry is freed here and not in quilClientFile_Work, which may
        // thus go on using its entry until it returns.
        if (LinkedList_IndexOf(&c->files, f) >= 0 && f->state == quilClientFile_State_Timeout)
            quilClientFile_DisposePtr(&f);
    }
}

void quilClient_Work(StateMachineWorkerTask* task, uint64_t now)
{
    quilClient_Step(task != nullptr ? (quilClient*)task->context : nullptr, now);
}

int quilClient_SessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data)
{
    (void)hooks;
    (void)data;
    // Events other than Disposed are only logged.
    quilClient* c = hook != nullptr ? (quilClient*)hook->data : nullptr;
    wrintf("quilClient_SessionEvent: %s\r\n", wComSession_Event_ToString(event));
    if (c != nullptr && event == wComSession_Event_Disposed) {
        // The session goes with its hooks; the next step opens a new one.
        if (c->session != nullptr && c->session->session != nullptr) {
            // Cleared first, so that closing the record does not lead back into a session that is
            // already being disposed.
            c->session->session = nullptr;
            if (c->network != nullptr)
                CloudClientNetwork_CloseSession(c->network, c->session);
        }
        // Disposed by its network going (the cloud link), the record has let
        // go of it already and the network is not ours to remove: the next
        // step finds it unlisted. Disposed on its own, the next step opens a
        // new one on the same network.
        quilClient_ForgetSession(c);
    }
    return 0;
}

int quilClient_MessageReceived(void* context, ComMessage* message, uint64_t now)
{
    (void)context;
    (void)now;
    // A "req" answer that comes after its entry is gone lands here, and it
    // holds the upload's keys: what came encrypted is printed without its body.
    if (message != nullptr && (message->cryptography.AES_Decrypted || message->cryptography.RSA_Decrypted))
        ComMessage_PrintHead("quilClient_MessageReceived", message);
    else
        ComMessage_Print("quilClient_MessageReceived", message);
    return 0;
}

int quilClient_JSONMessageReceived(void* context, ComMessage* message, json_t* document, json_t** reply, uint64_t now)
{
    (void)context;
    (void)reply;
    (void)now;
    // The service sends nothing the client acts on.
    if (message == nullptr || message->method.type != ComValue_Type_STRING) {
        // Without a string method there is no name to log, so the message is printed as a whole.
        ComMessage_Print("quilClient_JSONMessageReceived", message);
        return 0;
    }
    char* text = document != nullptr ? jansson_dumps(document, JSON_COMPACT) : nullptr;
    wrintf("quilClient_JSONMessageReceived(%s): %s\r\n", message->method.data.string, text != nullptr ? text : "");
    WAllocator_Free(text);
    return 0;
}

// ---- the entries -------------------------------------------------------------------------

int quilClientFile_Initialize(quilClientFile* f, quilClient* c, const char* path)
{
    // Zeroed and given its client and handle list before the first exit, because
    // quilClientFile_InitializePtr runs quilClientFile_Dispose on an entry that failed half-way
    // too.
    memset(f, 0, sizeof *f);
    f->client = c;
    LinkedList_Initialize(&f->handles);
    int64_t size = 0;
    bool exists = path != nullptr && quil_FileSize(path, &size) == 0;
    // Checked on the 64-bit size: narrowed first, 4 GiB and more would wrap under the cap.
    if (exists && size > QUILCLIENT_MAX_SIZE) {
        wrintf("quilClientFile_Initialize: \"%s\" is larger than %lli bytes\r\n", path,
               (long long)QUILCLIENT_MAX_SIZE);
        return -2;
    }
    if (wString_Initialize(&f->path, 64) != 0 || wString_Initialize(&f->url, 64) != 0)
        return -1;
    // A full list, -2 from the queue, becomes -1 here. The entry is not freed at this point; that
    // is left to the caller.
    if (quilClient_QueueFile(f, c, path) != 0)
        return -1;
    if (path != nullptr)
        wString_Set(&f->path, path);
    else
        f->noPath = 1;
    // The narrowing can't lose anything: sizes above 10485760 were turned away above. A missing
    // file is no error, the entry waits in NoLocalFile until it appears.
    f->size = exists ? (int32_t)size : 0;
    f->state = exists ? quilClientFile_State_Init : quilClientFile_State_NoLocalFile;
    // An existing file goes from Init straight to Send. For a missing one the call answers -2,
    // which is logged and does not fail the initialization.
    int r = quilClientFile_Send(f);
    wrintf("quilClientFile_Send: %i\r\n", r);
    wrintf("quilClientFile_Initialize(%p): \"%s\" > %s\r\n", (void*)f, path != nullptr ? path : "",
           quilClientFile_State_ToString(f->state));
    return 0;
}

int quilClientFile_InitializePtr(quilClient* c, const char* path, quilClientFile** out)
{
    if (out == nullptr)
        return -2;
    quilClientFile* f = (quilClientFile*)WAllocator_Alloc(sizeof(quilClientFile));
    if (f == nullptr)
        return -1;
    int r = quilClientFile_Initialize(f, c, path);
    if (r != 0) {
        wrintf("quilClientFile_Initialize: %i\r\n", r);
        // Undoes whatever was reached, including the place in the list, and frees the memory. *out
        // is not written on failure.
        quilClientFile_DisposePtr(&f);
        return -2;
    }
    *out = f;
    return 0;
}

int quilClientFile_Attach(quilClientFile* f, quilClientHandle* h)
{
    if (f == nullptr || h == nullptr)
        return -1;
    // The list keeps the handle's address, so the handle must neither move nor go away while
    // attached; copying the struct does not attach the copy. Attaching the same handle twice lists
    // it once.
    if (LinkedList_IndexOf(&f->handles, h) < 0 && LinkedList_AddLast(&f->handles, h) != 0)
        return -1;
    h->file = f;
    // There is no clock value at hand here; 0 makes the next quilClientFile_Work start a full new
    // time-out.
    f->timeout = 0;
    return 0;
}

void quilClientFile_Detach(quilClientFile* f, quilClientHandle* h)
{
    if (f == nullptr || h == nullptr)
        return;
    LinkedList_Remove(&f->handles, h);
    // A handle that has since been pointed at another entry keeps that one.
    if (h->file == f)
        h->file = nullptr;
}

// Only marks the entry; the request goes out in a later quilClientFile_Work. Called on an entry in
// Done or Error it starts the whole exchange again.
int quilClientFile_Send(quilClientFile* f)
{
    if (f->state == quilClientFile_State_NoLocalFile)
        return -2;
    if (f->state == quilClientFile_State_Send || f->state == quilClientFile_State_SendRequested ||
        f->state == quilClientFile_State_Sending)
        return 1;
    // Grown past the cap since the entry was made: the service would be
    // told a size that no longer holds.
    int64_t size = 0;
    // A file that can't be examined passes this check and goes to Send; opening it in
    // quilClientFile_Request then decides.
    if (!f->noPath && quil_FileSize(f->path.text, &size) == 0 && size > QUILCLIENT_MAX_SIZE) {
        wrintf("quilClientFile_Send: \"%s\" is larger than %lli bytes\r\n", f->path.text,
               (long long)QUILCLIENT_MAX_SIZE);
        f->state = quilClientFile_State_Error;
        return -3;
    }
    f->state = quilClientFile_State_Send;
    return 0;
}

const char* quilClientFile_GetURL(quilClientFile* f, int write)
{
    // 16 key bytes give 32 hex digits, plus the terminator. The digits are copied here first, so
    // that the text below is not built from a conversion result that shares its buffer.
    char key[33];
    const char* hex = hex_toString(write == 1 ? f->writeKey : f->readKey, 16);
    snprintf(key, sizeof key, "%s", hex != nullptr ? hex : "");
    snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "%s?key=%s", f->url.text != nullptr ? f->url.text : "", key);
    quil_Wipe(key, sizeof key);
    return g_StringBuffer;
}

static void quil_LogPart(const char* name, const char* value)
{
    // Parts that the URL lacks are null, and a null must not reach %s.
    wrintf("%s: %s\r\n", name, value != nullptr ? value : "NULL");
}

int quilClientFile_UploadAddress(const char* url, const uint8_t writeKey[16], char* out, size_t size)
{
    yuarel u;
    int r = yuarel_init(&u, url);
    if (r != 0) {
        wrintf("quilClientFile: the service's URL is no address (%i)\r\n", r);
        yuarel_dispose(&u);
        return -1;
    }
    wrintf("----------yuarel-----------\r\n");
    quil_LogPart("scheme", u.scheme);
    quil_LogPart("username", u.username);
    // Shows only whether there is a password, not its text.
    quil_LogPart("password", u.password != nullptr ? "******" : nullptr);
    quil_LogPart("host", u.host);
    wrintf("port: %i\r\n", u.port);
    quil_LogPart("path", u.path);
    quil_LogPart("query", u.query);
    quil_LogPart("fragment", u.fragment);
    wrintf("---------------------------\r\n");
    // The scheme is kept: an https service gets a verified upload, and the
    // key never travels in clear when the service did not ask for that.
    const char* scheme = nullptr;
    // Compared without regard to case and replaced by the literal, so "HTTPS" goes on as "https"
    // and nothing but these two words can reach the address.
    if (u.scheme != nullptr && strcasecmp(u.scheme, "http") == 0)
        scheme = "http";
    else if (u.scheme != nullptr && strcasecmp(u.scheme, "https") == 0)
        scheme = "https";
    if (scheme == nullptr || u.host == nullptr || u.host[0] == '\0') {
        wrintf("quilClientFile: no upload to \"%s\" (scheme or host refused)\r\n",
               u.scheme != nullptr ? u.scheme : "NULL");
        yuarel_dispose(&u);
        return -1;
    }
    char key[33];
    const char* hex = hex_toString(writeKey, 16);
    snprintf(key, sizeof key, "%s", hex != nullptr ? hex : "");
    // The hex text passes through the shared buffer, so its 32 digits and terminator are cleared
    // there too.
    quil_Wipe(g_StringBuffer, 33);
    int w = snprintf(out, size, "%s://%s/%s?key=%s", scheme, u.host, u.path != nullptr ? u.path : "", key);
    quil_Wipe(key, sizeof key);
    yuarel_dispose(&u);
    // snprintf returns the length it needed, not what it wrote. With a size of 100, a text of 99
    // characters fits and one of 100 was cut, which counts as failure. The buffer may then still
    // hold part of the key; the caller wipes it.
    return w > 0 && (size_t)w < size ? 0 : -1;
}

static void quilClientFile_Request(quilClientFile* f)
{
    wComSession* s = quil_Session(f->client);
    // The state stays Send, so each later pass tries again until the session is encrypted. A
    // message that can't be created is handled the same way.
    if (s == nullptr || s->encryptionState != wComSession_EncryptionState_Established)
        return;
    // Once created, the message belongs to this function until wComSession_SendMessage succeeds;
    // each failure exit after that has to destroy it.
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(s, nullptr, ComMessage_Type_Request, "req", -1, &m) != 0 || m == nullptr)
        return;
    FILE* file = nullptr;
    int r = File_Open(&file, f->path.text, "rb");
    if (r != 0 || file == nullptr) {
        wrintf("File_Open(\"%s\") failed! (%i)\r\n", f->path.text, r);
        wComSession_DestroyMessage(s, m);
        f->state = quilClientFile_State_Error;
        return;
    }
    // Measured on the open file, because it may have changed since quilClientFile_Send looked at
    // it. The size and the hash below come from the same open file.
    int64_t size = File_GetSize(file);
    if (size < 0 || size > QUILCLIENT_MAX_SIZE) {
        // Grown since it was opened: what the service would be told no longer holds.
        wrintf("quilClientFile: \"%s\" is larger than %lli bytes or of unknown size\r\n", f->path.text,
               (long long)QUILCLIENT_MAX_SIZE);
        File_Close(file);
        wComSession_DestroyMessage(s, m);
        f->state = quilClientFile_State_Error;
        return;
    }
    f->size = (int32_t)size;
    uint8_t md5[16];
    r = File_Hash(file, nullptr, md5);
    File_Close(file);
    if (r != 0) {
        wrintf("File_Hash: %i\r\n", r);
        wComSession_DestroyMessage(s, m);
        f->state = quilClientFile_State_Error;
        return;
    }
    // The order is the layout the service reads: a byte 1, the size, another byte 1, the MD5, then
    // the path with its terminator. For a path of 9 characters that is 1 + 4 + 1 + 16 + 10 = 32
    // bytes of data. The first failed addition skips the rest.
    bool ok = Buffer_AddUInt8(&m->body, 1) == 0 && Buffer_AddUInt32(&m->body, (uint32_t)f->size) == 0 &&
              Buffer_AddUInt8(&m->body, 1) == 0 && Buffer_AddBuffer(&m->body, md5, 16) == 0 &&
              Buffer_AddBuffer(&m->body, f->path.text, f->path.length + 1) == 0;
    if (!ok) {
        wComSession_DestroyMessage(s, m);
        f->state = quilClientFile_State_Error;
        return;
    }
    // The entry is passed as owner: the callback gets it back, and wComSession_RemoveCallbacks
    // finds the request by it.
    r = wComSession_SendMessage(s, m, QUILCLIENT_REQUEST_TIMEOUT_MS, QUILCLIENT_REQUEST_TRIES,
                                quilClientFile_req_callback, f);
    if (r != 0) {
        wrintf("wComSession_SendMessage: %i\r\n", r);
        wComSession_DestroyMessage(s, m);
        f->state = quilClientFile_State_Error;
        return;
    }
    f->state = quilClientFile_State_SendRequested;
}

static void quilClientFile_Upload(quilClientFile* f)
{
    // Will contain the write key, so it is wiped on both ways out, also when building it failed.
    char address[SIMPLEHTTPCLIENT_TEXT_SIZE];
    if (quilClientFile_UploadAddress(f->url.text, f->writeKey, address, sizeof address) != 0) {
        quil_Wipe(address, sizeof address);
        f->state = quilClientFile_State_Error;
        return;
    }
    // The log line stops before the '?', which keeps the key out of it: with the '?' at offset 40,
    // exactly 40 characters are printed.
    const char* q = strchr(address, '?');
    wrintf("quilClientFile_PostCallback: Uploading file \"%s\" to URL: \"%.*s\"\r\n", f->path.text,
           (int)(q != nullptr ? q - address : (long)strlen(address)), address);
    int r = SimpleHTTPClient_PUT(address, f->path.text, QUILCLIENT_UPLOAD_TIMEOUT_MS, quilClientFile_UPLOAD_Callback, f);
    quil_Wipe(address, sizeof address);
    if (r != 0) {
        wrintf("SimpleHTTPClient_PUT: %i\r\n", r);
        f->state = quilClientFile_State_Error;
        return;
    }
    f->state = quilClientFile_State_Sending;
}

// Makes one move per call, according to the state that the last pass or a callback left. A failure
// at 20000 sets Restart with a retry time of 25000; the first pass from then on sets Send, and the
// one after it sends the request.
void quilClientFile_Work(quilClientFile* f, uint64_t now)
{
    if (f == nullptr)
        return;
    if (f->timeout == 0)
        f->timeout = now + QUILCLIENT_TIMEOUT_MS;
    if (f->retryTime != 0) {
        // Returns before the time-out check at the end, so an entry waiting for its retry is not
        // ended meanwhile.
        if (now < f->retryTime)
            return;
        f->retryTime = 0;
    }
    switch (f->state) {
    case quilClientFile_State_NoLocalFile: {
        int64_t size = 0;
        // Looked for again on each pass. The size is not judged here; quilClientFile_Request does
        // that on the open file.
        if (!f->noPath && quil_FileSize(f->path.text, &size) == 0)
            f->state = quilClientFile_State_Send;
        break;
    }
    case quilClientFile_State_Restart:
        f->state = quilClientFile_State_Send;
        break;
    case quilClientFile_State_Send:
        quilClientFile_Request(f);
        break;
    case quilClientFile_State_SendTimeout:
        wrintf("quilClient failed to send file! Timeout occured when requesting to send file!\r\n");
        // Asks again on the next pass, without the pause that follows Failed.
        f->state = quilClientFile_State_Send;
        break;
    case quilClientFile_State_SendAccepted:
        quilClientFile_Upload(f);
        break;
    case quilClientFile_State_SendRejected:
        f->state = quilClientFile_State_Error;
        break;
    case quilClientFile_State_SendNotNeeded:
    case quilClientFile_State_Sent:
        f->state = quilClientFile_State_Done;
        break;
    case quilClientFile_State_Failed:
        f->retryTime = now + QUILCLIENT_RETRY_MS;
        f->state = quilClientFile_State_Restart;
        break;
    default:
        break;
    }
    // Only entries without handles end here. One armed at 1000 is due at 11000; if its request or
    // PUT is still running then, it is given until 21000, otherwise it becomes Timeout and the
    // step frees it.
    if (f->handles.count == 0 && now >= f->timeout) {
        if (f->state == quilClientFile_State_SendRequested || f->state == quilClientFile_State_Sending) {
            f->timeout = now + QUILCLIENT_TIMEOUT_MS;
            wrintf("Pushed quilFile timeout 10 seconds forward!\r\n");
        } else {
            f->state = quilClientFile_State_Timeout;
        }
    }
}

// Runs for the "req" sent by quilClientFile_Request. The answer's body is read in order: version,
// code, URL, read key and, for code 0 only, the write key. Once an answer came encrypted the
// result is 1, whether it was usable or not.
int quilClientFile_req_callback(void* owner, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    (void)message;
    (void)now;
    quilClientFile* f = (quilClientFile*)owner;
    if (f == nullptr)
        return 0;
    if (event == ComMessage_Event_TIMEOUT) {
        f->state = quilClientFile_State_SendTimeout;
        return 0;
    }
    if (event == ComMessage_Event_ERROR) {
        // Error is not retried, as quilClientFile_Work has no case for it; it lasts until
        // quilClientFile_Send is called again or the entry goes. Failed, used for bad answers
        // below, leads to a new try after 5 seconds.
        f->state = quilClientFile_State_Error;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr)
        return 0;
    // Anyone on the path can send a plain answer: upload address and keys
    // count only through the encrypted session.
    if (!answer->cryptography.AES_Decrypted) {
        wrintf("quilClientFile_req_callback: plain answer ignored\r\n");
        return QUILCLIENT_ANSWER_KEEP_WAITING;
    }
    // The entry has moved on since it asked; a late answer must not replace the URL and keys in
    // use.
    if (f->state != quilClientFile_State_SendRequested)
        return 1;
    Buffer* body = &answer->body;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(body, &version) != 0 || version != 1) {
        wrintf("quilClientFile_req_callback: unknown answer version %u\r\n", (unsigned)version);
        f->state = quilClientFile_State_Failed;
        return 1;
    }
    int8_t code = 0;
    if (Buffer_ReadInt8(body, &code) != 0) {
        f->state = quilClientFile_State_Failed;
        return 1;
    }
    // 0 asks for the upload, 1 says that it isn't needed. Both carry a URL and a read key, so
    // other codes stop before anything is stored.
    if (code != 0 && code != 1) {
        wrintf("Failed to request a quilTransfer! Server returned errorcode: %i\r\n", (int)code);
        f->state = quilClientFile_State_Failed;
        return 1;
    }
    // Keys of an earlier round go first, so that an exit below can't leave them standing next to a
    // new URL.
    quil_Wipe(f->readKey, sizeof f->readKey);
    quil_Wipe(f->writeKey, sizeof f->writeKey);
    char* url = nullptr;
    if (Buffer_ReadString(body, &url) != 0 || url == nullptr || wString_Set(&f->url, url) != 0) {
        wrintf("Failed to read url from quilServer response!\r\n");
        wString_Set(&f->url, "");
        f->state = quilClientFile_State_Failed;
        return 1;
    }
    wrintf("URL: \"%s\"\r\n", f->url.text);
    if (Buffer_ReadBuffer(body, f->readKey, 16) != 16) {
        wrintf("Failed to read readKey from quilServer response!\r\n");
        // A short read may have filled part of the key; half a key is not kept.
        quil_Wipe(f->readKey, sizeof f->readKey);
        f->state = quilClientFile_State_Failed;
        return 1;
    }
    // No write key is read in this case. URL and read key are enough for quilClientFile_GetURL,
    // and the next pass turns the state into Done.
    if (code == 1) {
        wrintf("quilTransfer not neccessary!\r\n");
        f->state = quilClientFile_State_SendNotNeeded;
        return 1;
    }
    if (Buffer_ReadBuffer(body, f->writeKey, 16) != 16) {
        wrintf("Failed to read writeKey from quilServer response!\r\n");
        quil_Wipe(f->writeKey, sizeof f->writeKey);
        f->state = quilClientFile_State_Failed;
        return 1;
    }
    // The PUT is not started from inside the session's callback; the next quilClientFile_Work does
    // it.
    f->state = quilClientFile_State_SendAccepted;
    return 1;
}

void quilClientFile_UPLOAD_Callback(void* owner, int result, SimpleHTTPClient* http)
{
    quilClientFile* f = (quilClientFile*)owner;
    // The owner is looked up by address before it is followed, since the entry may be gone by the
    // time the transfer ends.
    if (f == nullptr || g_quilClient == nullptr || LinkedList_IndexOf(&g_quilClient->files, f) < 0)
        return;
    // A refusing status is no upload.
    bool accepted = http != nullptr && http->code >= 200 && http->code < 300;
    // Both are needed: a transfer that ran through (0) with status 204 is Sent, with 404 it is
    // Failed and tried again later. Results other than 0 and 1 leave the state as it is.
    if (result == 0 && accepted) {
        f->progress = 100.0f;
        f->state = quilClientFile_State_Sent;
    } else if (result == 0 || result == 1) {
        wrintf("quilClientFile: upload failed: %s (%i)\r\n",
               http != nullptr ? SimpleHTTPClient_GetErrorString(http) : "no client", http != nullptr ? http->code : -1);
        f->state = quilClientFile_State_Failed;
    }
}

void quilClientFile_Dispose(quilClientFile* f)
{
    if (f == nullptr)
        return;
    wrintf("quilClientFile_Dispose(%p)\r\n", (void*)f);
    // Nothing may call back into the entry once it is gone: a queued "req"
    // still reports REMOVED, a running PUT its end.
    wComSession* s = quil_Session(f->client);
    if (s != nullptr)
        wComSession_RemoveCallbacks(s, f);
    SimpleHTTPClient_CancelByUser(f);
    // The handles belong to the callers, so they are emptied and not freed; a caller sees from the
    // null that its entry is gone.
    while (f->handles.count > 0) {
        quilClientHandle* h = (quilClientHandle*)LinkedList_RemoveFirst(&f->handles);
        if (h != nullptr && h->file == f)
            h->file = nullptr;
    }
    LinkedList_Dispose(&f->handles);
    // Safe to call for an entry that never got into the list, as happens after a failed
    // initialization.
    quilClient_DequeueFile(f);
    quil_Wipe(f->writeKey, sizeof f->writeKey);
    quil_Wipe(f->readKey, sizeof f->readKey);
    wString_Dispose(&f->path);
    wString_Dispose(&f->url);
}

// For entries from quilClientFile_InitializePtr, whose memory comes from WAllocator. Only the
// pointer passed in becomes null; the handles are cleared by quilClientFile_Dispose, and other
// copies have to be checked against the list, as quilClient_Step does.
void quilClientFile_DisposePtr(quilClientFile** f)
{
    if (f == nullptr || *f == nullptr)
        return;
    quilClientFile_Dispose(*f);
    WAllocator_Free(*f);
    *f = nullptr;
}
