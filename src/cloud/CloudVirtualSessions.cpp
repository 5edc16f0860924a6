/*
 * Gives the VirtualManager the functions with which it reaches the cloud, handed over as one
 * table. Values go out on an update session created on g_CloudNetwork's device, while commands
 * come in on a session spawned through the core, whose JSON handler the manager supplies. The
 * table's context is NULL and none of the functions use it; they work from the globals and their
 * arguments. Opening either kind of session needs its base first: the cloud network's device for
 * updates, the core session for commands.
 */
#include "cloud/CloudVirtualSessions.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/CloudClientNetwork.h"
#include "com/ComMessage.h"
#include "core/VornCore.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualManager.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSession.h"

#define CLOUDVIRTUAL_UPDATE_TYPE "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b"
#define CLOUDVIRTUAL_COMMAND_TYPE "7374f867-4d7e-4414-8ac9-11c5ff4b213c"

static int CloudVirtualSessions_OpenUpdate(void* context, wComSession** out)
{
    (void)context;
    *out = nullptr;
    // Returns 1, without logging, when there is no network or device to open on; this keeps it
    // apart from -1, a creation that failed.
    if (g_CloudNetwork == nullptr || g_CloudNetwork->device == nullptr)
        return 1;
    ComValue function, channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    ComValue_SetString(&function, "VirtualDevice", 0);
    ComValue_SetUInt8(&channel, 0);
    // No remote is given: the session is described by its type, the function "VirtualDevice" and
    // channel 0.
    int r = wComDevice_CreateSession(g_CloudNetwork->device, CLOUDVIRTUAL_UPDATE_TYPE, &function, &channel, nullptr, out);
    if (r != 0) {
        wrintf("wComDevice_CreateSession(VirtualDevice): %i\r\n", r);
        *out = nullptr;
        return -1;
    }
    return 0;
}

static void CloudVirtualSessions_CloseUpdate(void* context, wComSession* session)
{
    (void)context;
    if (session == nullptr)
        return;
    if (session->device != nullptr)
        wComDevice_DestroySession(session->device, session);
    else
        wComSession_Dispose(session);
}

static int CloudVirtualSessions_SendValue(void* context, wComSession* session, json_t* body,
                                          int (*callback)(void*, uint32_t, ComMessage*, ComMessage*, uint64_t),
                                          void* owner, ComMessage** sent)
{
    (void)context;
    *sent = nullptr;
    if (session == nullptr || body == nullptr)
        return -1;
    // The body is borrowed; the message creation releases one reference.
    jansson_incref(body);
    ComMessage* m = nullptr;
    // With the reference taken above, a body that arrives with a count of 1 goes to 2 and is back
    // at 1 after the creation, so the caller still holds its own.
    if (wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_UnAck, "value", body, &m) != 0 || m == nullptr)
        return -1;
    int r = wComSession_SendMessage(session, m, 0, 1, callback, owner);
    if (r != 0) {
        // After a failed send the message still belongs to this function, so it is destroyed here.
        // Positive codes are turned into -2 so that a failure is negative: 3 gives -2, while -4
        // stays -4.
        wComSession_DestroyMessage(session, m);
        return r < 0 ? r : -2;
    }
    *sent = m;
    return 0;
}

// Detaches owner from a message that sendValue returned through sent, for an owner that goes away
// before the callback has run.
static void CloudVirtualSessions_RemoveCallbacks(void* context, ComMessage* message, void* owner)
{
    (void)context;
    if (message != nullptr)
        ComMessage_RemoveCallback(message, owner);
}

static int CloudVirtualSessions_SpawnCommand(void* context, VirtualManager_CommandFn handler, void* handlerContext,
                                             wComSession** out)
{
    (void)context;
    *out = nullptr;
    // As with the update session, 1 means that the base is absent, not that spawning failed.
    if (g_VornCore.coreSession == nullptr)
        return 1;
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_SetString(&channel, "VirtualDevice", 0);
    int r = VornCore_SpawnSession(&channel, CLOUDVIRTUAL_COMMAND_TYPE, out);
    // A result of 0 without a session also counts as failure. Codes that are not negative become
    // -1, so 1 keeps its one meaning from above.
    if (r != 0 || *out == nullptr) {
        *out = nullptr;
        return r < 0 ? r : -1;
    }
    (*out)->owner.context = handlerContext;
    (*out)->owner.next = nullptr;
    (*out)->owner.received = nullptr;
    (*out)->owner.json = handler;
    return 0;
}

static void CloudVirtualSessions_UnspawnCommand(void* context, wComSession* session)
{
    (void)context;
    // Only the local copy of the pointer is passed by address, so the caller must drop its own.
    VornCore_UnspawnSession(&session);
}

void CloudVirtualSessions_Install(void)
{
    // Value-initialised, so a member not assigned below is null instead of undefined.
    VirtualManagerSessions s{};
    s.context = nullptr;
    s.openUpdate = CloudVirtualSessions_OpenUpdate;
    s.closeUpdate = CloudVirtualSessions_CloseUpdate;
    s.sendValue = CloudVirtualSessions_SendValue;
    s.removeCallbacks = CloudVirtualSessions_RemoveCallbacks;
    s.spawnCommand = CloudVirtualSessions_SpawnCommand;
    s.unspawnCommand = CloudVirtualSessions_UnspawnCommand;
    VirtualManager_SetSessions(&s);
}

void CloudVirtualSessions_Uninstall(void)
{
    // NULL in place of a table withdraws the functions set by CloudVirtualSessions_Install.
    VirtualManager_SetSessions(nullptr);
}
