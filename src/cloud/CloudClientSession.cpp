/*
 * Wraps one wCom session, created on the device of a cloud network, for the clients that talk over
 * it. After initialisation a caller sets the session type and the JSON handler as needed, then
 * creates messages and sends them. Type, handler and messages all go straight to the wCom session;
 * the wrapper keeps only the pointer, its network and an active flag. Without a wCom session the
 * calls do nothing beyond returning their failure code, if they have one.
 */
#include "cloud/CloudClientSession.h"

#include "cloud/CloudClientNetwork.h"
#include "foundation/WAllocator.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"
#include "wcom/wComDevice.h"

#include <cstring>

int CloudClientSession_Initialize(CloudClientSession* session, CloudClientNetwork* network, const ComValue* function,
                                  const ComValue* channel, const ComValue* remote)
{
    memset(session, 0, sizeof(*session));
    // Set before the checks, so that a failed call still leaves defined contents: the network, no
    // session and active 0.
    session->network = network;
    if (network == nullptr || network->device == nullptr)
        return -1;
    int r = wComDevice_CreateSession(network->device, nullptr, function, channel, remote, &session->session);
    if (r != 0) {
        wrintf("wComDevice_CreateSession: %i\r\n", r);
        session->session = nullptr;
        return -1;
    }
    wrintf("CloudClientSession_Initialize(%p): %s\r\n", (void*)session, ComValue_ToString(&network->id));
    session->active = 1;
    return 0;
}

int CloudClientSession_InitializePtr(CloudClientNetwork* network, const ComValue* function, const ComValue* channel,
                                     const ComValue* remote, CloudClientSession** out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    CloudClientSession* s = (CloudClientSession*)WAllocator_Calloc(sizeof(CloudClientSession));
    if (s == nullptr)
        return -1;
    // Freed without disposal, because a failed initialisation leaves no wCom session behind.
    if (CloudClientSession_Initialize(s, network, function, channel, remote) != 0) {
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

int CloudClientSession_SetUtilizer(CloudClientSession* session, const char* type)
{
    if (session == nullptr || session->session == nullptr)
        return 1;
    uuid parsed;
    // Parsed into a local first, so text that is not a uuid leaves the session's present type
    // unchanged. A NULL type takes the same path with r = -1.
    int r = type != nullptr ? uuid_Parse(&parsed, type) : -1;
    if (r != 0) {
        wrintf("uuid_Parse(%s) failed: %i\r\n", type != nullptr ? type : "NULL", r);
        return -1;
    }
    session->session->type = parsed;
    return 0;
}

void CloudClientSession_OnMessage(CloudClientSession* session, void* owner,
                                  int (*json)(void* context, ComMessage* message, json_t* document, json_t** reply,
                                              uint64_t now))
{
    if (session == nullptr || session->session == nullptr)
        return;
    // The handler lives in the wCom session, and a second call replaces the first. owner is kept
    // as a bare pointer, so it must stay valid as long as the handler can be called.
    wComSession_Owner* o = &session->session->owner;
    o->context = owner;
    o->next = nullptr;
    o->received = nullptr;
    o->json = json;
}

int CloudClientSession_CreateMessage(CloudClientSession* session, uint32_t type, const char* method, int32_t bodySize,
                                     ComMessage** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (session == nullptr || session->session == nullptr || out == nullptr)
        return -1;
    // Sizes of zero or less are folded into -1: 64 is passed on as 64, while 0 and -5 both become
    // -1.
    int r = wComSession_CreateMessage(session->session, nullptr, type, method, bodySize > 0 ? bodySize : -1, out);
    if (r != 0) {
        wrintf("wComSession_CreateMessage: %i\r\n", r);
        *out = nullptr;
        return -1;
    }
    return 0;
}

int CloudClientSession_SendMessage(CloudClientSession* session, ComMessage* message, uint64_t timeout, int32_t tries,
                                   wComSession_Callback callback, void* owner)
{
    if (session == nullptr || session->session == nullptr)
        return -1;
    // Callers see only -1 for a failed send; the underlying code appears in the log alone.
    int r = wComSession_SendMessage(session->session, message, timeout, tries, callback, owner);
    if (r != 0) {
        wrintf("wComSession_SendMessage: %i\r\n", r);
        return -1;
    }
    return 0;
}

// CloudClientNetwork_Work calls this while walking its session list, so anything added here must
// not unlist or free the session.
int CloudClientSession_Work(CloudClientSession* session)
{
    (void)session;
    return 0;
}

void CloudClientSession_Dispose(CloudClientSession* session)
{
    if (session == nullptr)
        return;
    wrintf("CloudClientSession_Dispose(%p)\r\n", (void*)session);
    wComSession* s = session->session;
    // Detached before the destruction, so code that looks at the wrapper meanwhile finds no
    // session, and a second disposal does not destroy it again.
    session->session = nullptr;
    if (s != nullptr) {
        // A session that still has a device is destroyed through it, as it was created there; one
        // without a device is disposed directly.
        if (s->device != nullptr)
            wComDevice_DestroySession(s->device, s);
        else
            wComSession_Dispose(s);
    }
    session->active = 0;
}

void CloudClientSession_DisposePtr(CloudClientSession** session)
{
    if (session == nullptr || *session == nullptr)
        return;
    // The wrapper must already be off its network's list here, as CloudClientNetwork_CloseSession
    // arranges, because its memory goes next.
    CloudClientSession_Dispose(*session);
    WAllocator_Free(*session);
    *session = nullptr;
}
