#pragma once
#include "foundation/LinkedList.h"

#include <cstdint>

// libcurl started once for the process, with one multi handle pumped from
// the ordinary task "CurlGlobal". A transfer is an entry: its easy handle
// (preset with CURLOPT_NOSIGNAL and the "cabundle" CA file; verification
// stays on), a deadline and a completion callback. The pump never blocks:
// each pass is one curl_multi_perform and one curl_multi_info_read; the
// task suspends itself while nothing is registered and running.
//
// Builds without libcurl (the static cross builds) keep these functions:
// Initialize gives -2 and no entry is ever made.

typedef void CURL_Handle; // a CURL* easy handle

// timedOut 1: the deadline has passed (again on every pass until the owner
// stops the entry); 0: the transfer completed, its CURLcode in entry->result.
typedef void (*CurlGlobal_Callback)(void* user, int timedOut);

struct CurlGlobal_Handle {
    CURL_Handle* handle;
    uint64_t deadline; // monotonic ms
    uint64_t timeout;  // ms
    int result;        // the CURLcode of the completed transfer; -1 while running
    uint8_t started;   // in the multi handle and the list
    CurlGlobal_Callback callback;
    void* user;
};

struct StateMachineWorkerTask;

struct CurlGlobal {
    void* multi; // CURLM*
    int running;
    LinkedList handles; // of CurlGlobal_Handle
    StateMachineWorkerTask* task;
    uint8_t ready;
};

extern CurlGlobal g_CurlGlobal;

// 0; -1 no task; -2 libcurl or its multi handle did not start.
int CurlGlobal_Initialize(void);
// A new entry with a new easy handle, or NULL. The caller sets its options
// and frees it with CurlGlobal_DisposeHandle.
CurlGlobal_Handle* CurlGlobal_NewHandle(void);
// Adds the transfer to the pump with the time-out from now: 0; -1 the multi
// handle refused it ("curl_multi_add_handle: %i"), or it runs already.
int CurlGlobal_StartHandle(CurlGlobal_Handle* entry, uint64_t timeoutMs, CurlGlobal_Callback callback, void* user);
void CurlGlobal_ResetHandleTimeout(CurlGlobal_Handle* entry);
// Takes the transfer out of the pump (safe inside its callback): the
// curl_multi_remove_handle result, 0 when it was not running.
int CurlGlobal_StopHandle(CurlGlobal_Handle* entry);
// Stops it when running, cleans up the easy handle, frees the entry. Safe
// inside its callback.
void CurlGlobal_DisposeHandle(CurlGlobal_Handle* entry);
void CurlGlobal_Work(StateMachineWorkerTask* task, uint64_t now);
// Frees entries left (logged), the multi handle and the task, and ends
// libcurl.
void CurlGlobal_Dispose(void);
