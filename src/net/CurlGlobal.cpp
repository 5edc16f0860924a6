/*
 * Runs libcurl transfers from one cooperative task. CurlGlobal_StartHandle puts an entry both into
 * the multi handle and into the handles list and wakes the task; CurlGlobal_Work then advances the
 * transfers and reports completions and time-outs through the entries' callbacks. An entry stays
 * registered after its callback until its owner stops or disposes of it. The shared state is in
 * g_CurlGlobal, whose ready flag is set only after a full start. Without libcurl, the second set
 * of functions refuses or does nothing.
 */
#include "net/CurlGlobal.h"

#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstring>

CurlGlobal g_CurlGlobal;

#if VORN_HAVE_LIBCURL
#include <curl/curl.h>
#include <fcntl.h>

// libcurl makes its descriptors (the multi handle's wake-up pair, the
// transfers' sockets) without close-on-exec; this process starts other
// programs, which must inherit none of them.
constexpr int CURLGLOBAL_FD_SCAN = 1024;

// A closed descriptor makes fcntl give -1 and is passed over; other flags are kept.
static void MarkCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// libcurl calls this once a socket is created and before it connects; CURL_SOCKOPT_OK lets the
// connection go on.
static int OnSocket(void*, curl_socket_t fd, curlsocktype)
{
    MarkCloseOnExec((int)fd);
    return CURL_SOCKOPT_OK;
}

int CurlGlobal_Initialize(void)
{
    memset(&g_CurlGlobal, 0, sizeof(g_CurlGlobal));
    LinkedList_Initialize(&g_CurlGlobal.handles);
    g_CurlGlobal.task = StateMachineWorker_CreateTask(&g_CurlGlobal, CurlGlobal_Work, "CurlGlobal", "");
    if (g_CurlGlobal.task == NULL)
        return -1;
    // Notes which descriptors from 3 to 1023 are open before libcurl starts. Those that appear by
    // the end of curl_multi_init are marked in the second loop, while descriptors opened earlier
    // by other code keep their flags.
    static uint8_t before[CURLGLOBAL_FD_SCAN];
    for (int fd = 3; fd < CURLGLOBAL_FD_SCAN; fd++)
        before[fd] = fcntl(fd, F_GETFD) >= 0;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        StateMachineWorker_DeleteTask(g_CurlGlobal.task);
        g_CurlGlobal.task = NULL;
        return -2;
    }
    g_CurlGlobal.multi = curl_multi_init();
    if (g_CurlGlobal.multi == NULL) {
        // Undoes the steps in reverse order. As ready is still 0, CurlGlobal_NewHandle and
        // CurlGlobal_StartHandle go on refusing.
        curl_global_cleanup();
        StateMachineWorker_DeleteTask(g_CurlGlobal.task);
        g_CurlGlobal.task = NULL;
        return -2;
    }
    for (int fd = 3; fd < CURLGLOBAL_FD_SCAN; fd++)
        if (!before[fd])
            MarkCloseOnExec(fd);
    g_CurlGlobal.ready = 1;
    return 0;
}

CurlGlobal_Handle* CurlGlobal_NewHandle(void)
{
    if (!g_CurlGlobal.ready)
        return NULL;
    CurlGlobal_Handle* entry = (CurlGlobal_Handle*)WAllocator_Calloc(sizeof(*entry));
    if (entry == NULL)
        return NULL;
    CURL* easy = curl_easy_init();
    if (easy == NULL) {
        WAllocator_Free(entry);
        return NULL;
    }
    // No signals from a resolver thread in a single-threaded process; the
    // peer is verified against the system's CA setting.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, Endpoints_Get()->caBundle);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl require that the certificate names the host it connects to.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sockets are opened long after the scan in CurlGlobal_Initialize, so each is marked as it is
    // created.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    entry->handle = easy;
    entry->result = -1;
    return entry;
}

// Gives the entry its full time-out again from now: with timeout 3000 and a clock at 5000 the
// deadline becomes 8000, whatever was left before.
void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle* entry)
{
    uint64_t now = 0;
    SystemMonotonicMS(&now);
    entry->deadline = now + entry->timeout;
}

int CurlGlobal_StartHandle(CurlGlobal_Handle* entry, uint64_t timeoutMs, CurlGlobal_Callback callback, void* user)
{
    if (entry == NULL || entry->started || !g_CurlGlobal.ready)
        return -1;
    CURLMcode added = curl_multi_add_handle((CURLM*)g_CurlGlobal.multi, (CURL*)entry->handle);
    if (added != CURLM_OK) {
        wrintf("curl_multi_add_handle: %i\r\n", (int)added);
        return -1;
    }
    // Both registrations stand or fall together: CurlGlobal_Work reports only to entries in the
    // list, so a transfer in the multi handle alone would run with neither its end nor its
    // time-out noticed.
    if (LinkedList_AddLast(&g_CurlGlobal.handles, entry) != 0) {
        curl_multi_remove_handle((CURLM*)g_CurlGlobal.multi, (CURL*)entry->handle);
        return -1;
    }
    entry->timeout = timeoutMs;
    CurlGlobal_ResetHandleTimeout(entry);
    entry->callback = callback;
    entry->user = user;
    // An entry started again still holds the CURLcode of its last transfer.
    entry->result = -1;
    entry->started = 1;
    // CurlGlobal_Work suspends the task when idle; without this call the new transfer would not be
    // pumped.
    StateMachineWorker_ResumeTask(g_CurlGlobal.task);
    return 0;
}

// The started flag makes a repeated stop harmless: the second call returns 0 and touches neither
// the list nor the multi handle.
int CurlGlobal_StopHandle(CurlGlobal_Handle* entry)
{
    if (entry == NULL || !entry->started)
        return 0;
    entry->started = 0;
    LinkedList_Remove(&g_CurlGlobal.handles, entry);
    return (int)curl_multi_remove_handle((CURLM*)g_CurlGlobal.multi, (CURL*)entry->handle);
}

void CurlGlobal_DisposeHandle(CurlGlobal_Handle* entry)
{
    if (entry == NULL)
        return;
    // libcurl wants an easy handle out of its multi handle before it is cleaned up.
    CurlGlobal_StopHandle(entry);
    curl_easy_cleanup((CURL*)entry->handle);
    WAllocator_Free(entry);
}

// Whether the entry is still registered: a callback may stop or free any
// entry, so the walk re-finds its place after every call.
static bool IsRegistered(const CurlGlobal_Handle* entry)
{
    // Compares addresses only and does not read through entry, which may already be freed.
    for (LinkedListNode* node = g_CurlGlobal.handles.head; node != NULL; node = node->next)
        if (node->item == entry)
            return true;
    return false;
}

void CurlGlobal_Work(StateMachineWorkerTask* task, uint64_t now)
{
    if (!g_CurlGlobal.ready)
        return;
    CURLM* multi = (CURLM*)g_CurlGlobal.multi;
    curl_multi_perform(multi, &g_CurlGlobal.running);
    // The message lives inside libcurl until the handle is removed or
    // cleaned up, which a callback may do: keep a copy.
    int left = 0;
    // One message is taken per pass. When two transfers finish together, the second message stays
    // queued in libcurl, and its entry, still in the list, keeps the task awake for the next pass.
    CURLMsg* message = curl_multi_info_read(multi, &left);
    bool haveMessage = message != NULL;
    CURL* doneHandle = haveMessage ? message->easy_handle : NULL;
    bool completed = haveMessage && message->msg == CURLMSG_DONE;
    CURLcode code = completed ? message->data.result : CURLE_OK;

    // Entries are called in list order; the list is walked by a snapshot
    // of its entries taken before any callback runs.
    int count = g_CurlGlobal.handles.count;
    CurlGlobal_Handle* stack[32];
    // Up to 32 entries fit on the stack; from 33 on the snapshot is allocated, and the comparison
    // with stack after the walk decides whether to free it.
    CurlGlobal_Handle** entries = count <= 32 ? stack
                                              : (CurlGlobal_Handle**)WAllocator_Alloc(sizeof(CurlGlobal_Handle*) * (size_t)count);
    if (entries == NULL)
        return;
    int n = 0;
    for (LinkedListNode* node = g_CurlGlobal.handles.head; node != NULL && n < count; node = node->next)
        entries[n++] = (CurlGlobal_Handle*)node->item;
    for (int i = 0; i < n; i++) {
        CurlGlobal_Handle* entry = entries[i];
        if (!IsRegistered(entry))
            continue; // stopped or freed by an earlier callback
        // The deadline is tested before the completion: an entry that finishes in the pass in
        // which its time is up is reported as timed out, and its result stays -1.
        if (now >= entry->deadline) {
            if (entry->callback != NULL)
                entry->callback(entry->user, 1);
        } else if (haveMessage && (CURL*)entry->handle == doneHandle) {
            haveMessage = false;
            if (completed) {
                entry->result = (int)code;
                if (entry->callback != NULL)
                    entry->callback(entry->user, 0);
            }
        }
    }
    if (entries != stack)
        WAllocator_Free(entries);
    // Both counts must be 0: a registered entry still needs its deadline watched even when libcurl
    // has nothing running.
    if (g_CurlGlobal.handles.count == 0 && g_CurlGlobal.running == 0)
        StateMachineWorker_SuspendTask(task, 0);
}

void CurlGlobal_Dispose(void)
{
    if (!g_CurlGlobal.ready)
        return;
    if (g_CurlGlobal.handles.count > 0)
        wrintf("CurlGlobal: %i transfers left at shut-down, freed\r\n", (int)g_CurlGlobal.handles.count);
    // Disposing of an entry also takes it off the list, so the count falls with each turn. The
    // callbacks are not called.
    while (g_CurlGlobal.handles.count > 0) {
        CurlGlobal_Handle* entry = (CurlGlobal_Handle*)LinkedList_GetFirst(&g_CurlGlobal.handles);
        CurlGlobal_DisposeHandle(entry);
    }
    LinkedList_Dispose(&g_CurlGlobal.handles);
    // The easy handles are gone by now; the multi handle follows, and libcurl's global state goes
    // last.
    curl_multi_cleanup((CURLM*)g_CurlGlobal.multi);
    if (g_CurlGlobal.task != NULL)
        StateMachineWorker_DeleteTask(g_CurlGlobal.task);
    curl_global_cleanup();
    memset(&g_CurlGlobal, 0, sizeof(g_CurlGlobal));
}

#else // built without libcurl

// Gives the same result as a libcurl that failed to start, so a caller can treat both alike.
int CurlGlobal_Initialize(void)
{
    memset(&g_CurlGlobal, 0, sizeof(g_CurlGlobal));
    return -2;
}
CurlGlobal_Handle* CurlGlobal_NewHandle(void) { return NULL; }
int CurlGlobal_StartHandle(CurlGlobal_Handle*, uint64_t, CurlGlobal_Callback, void*) { return -1; }
void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle*) {}
int CurlGlobal_StopHandle(CurlGlobal_Handle*) { return 0; }
void CurlGlobal_DisposeHandle(CurlGlobal_Handle*) {}
void CurlGlobal_Work(StateMachineWorkerTask*, uint64_t) {}
void CurlGlobal_Dispose(void) {}

#endif
