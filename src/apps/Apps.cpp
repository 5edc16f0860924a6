/*
 * Keeps the global list of Apps and drives it from two sides. The task "Apps" gives the listed
 * Apps their turns through Apps_Work, and the session "Services" brings cloud requests that read
 * the list or change an App's enabled flag. A request only stores the flag; the start or stop
 * follows on a later turn of the task. Both sides share g_Apps, so the registry must exist before
 * a module registers, and disposal empties the list before it lets go of session and task.
 */
#include "apps/Apps.h"

#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "wcom/wComSession.h"
#include "foundation/Folder.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cstring>

Apps* g_Apps = NULL;

int Apps_InitializeGlobal(void)
{
    if (g_Apps != NULL)
        return 1;
    Folder_Create("apps"); // logs "Folder_Create(apps): <result>" itself
    Apps* apps = (Apps*)WAllocator_Alloc(sizeof(Apps));
    if (apps == NULL)
        return -1;
    memset(apps, 0, sizeof(*apps));
    LinkedList_Initialize(&apps->apps);
    apps->task = StateMachineWorker_CreateTask(apps, Apps_Work, "Apps", "");
    if (apps->task == NULL) {
        WAllocator_Free(apps);
        return -2;
    }
    // The session "Services" below the core session. Without a core
    // session the spawn fails and the registry works without it.
    ComValue channel;
    memset(&channel, 0, sizeof channel);
    ComValue_SetString(&channel, "Services", 1);
    apps->session = NULL;
    int spawned = VornCore_SpawnSession(&channel, APPS_SESSION_TYPE, &apps->session);
    if (spawned != 0) {
        apps->session = NULL;
        wrintf("wComSession_Spawn(%s): %i\r\n", "Services", spawned);
    } else {
        apps->session->owner.context = apps;
        apps->session->owner.json = Apps_JSONMessageReceived;
    }
    // Published last: the failure returns above leave g_Apps NULL, so a later call can try again.
    g_Apps = apps;
    return 0;
}

int Apps_Register(const char* id, const char* name, const char* icon, uint8_t enabled, App** out)
{
    // The caller gets -1 for each failure; the logged number tells more: -3 no registry, otherwise
    // the result of App_InitializePtr, or -1 when the list had no room for the App.
    if (g_Apps == NULL) {
        wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", -3);
        return -1;
    }
    App* app = NULL;
    int result = App_InitializePtr(id, name, icon, enabled, &app);
    if (result != 0) {
        wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", result);
        return -1;
    }
    // Until the list has taken the App it belongs to this function, which therefore disposes it on
    // failure.
    if (LinkedList_AddLast(&g_Apps->apps, app) != 0) {
        wrintf("Apps_Register: Failed to initialize App. Errorocode: %i\r\n", -1);
        App_DisposePtr(&app);
        return -1;
    }
    if (out != NULL)
        *out = app;
    return 0;
}

int Apps_Get(const char* id, App** out)
{
    if (g_Apps == NULL || id == NULL)
        return 1;
    // The walk starts at the first registered App, so of two with the same id text the earlier one
    // is found. The comparison is exact, letter case included.
    for (LinkedListNode* node = LinkedList_GetFirstNode(&g_Apps->apps); node != NULL; node = node->next) {
        App* app = (App*)node->item;
        if (strcmp(app->id.text, id) == 0) {
            if (out != NULL)
                *out = app;
            return 0;
        }
    }
    return 1;
}

int Apps_Unregister(App* app)
{
    // Only the pointer is compared: a module may hand in an App the registry
    // has already disposed.
    if (g_Apps == NULL || app == NULL || LinkedList_Remove(&g_Apps->apps, app) == NULL)
        return 1;
    // Clears only this function's copy of the pointer; the caller's own pointer dangles after a
    // result of 0.
    App_DisposePtr(&app);
    return 0;
}

void Apps_DisposeGlobal(void)
{
    if (g_Apps == NULL)
        return;
    // g_Apps stays set until the list is empty, so a module's stop can still call Apps_Get or
    // Apps_Unregister. An App registered by such a stop is taken by the same loop.
    Apps* apps = g_Apps;
    // Unlisted before its stop runs, so a stop that unregisters other Apps
    // (or this one) finds only Apps that are still alive.
    App* app;
    while ((app = (App*)LinkedList_RemoveLast(&apps->apps)) != NULL)
        App_DisposePtr(&app);
    // Session and task both carry the registry as their context, so they go before its memory is
    // freed.
    VornCore_UnspawnSession(&apps->session);
    if (apps->task != NULL)
        StateMachineWorker_DeleteTask(apps->task);
    LinkedList_Dispose(&apps->apps);
    g_Apps = NULL;
    WAllocator_Free(apps);
}

void Apps_Work(StateMachineWorkerTask* task, uint64_t now)
{
    Apps* apps = task != NULL ? (Apps*)task->context : g_Apps;
    if (apps == NULL)
        return;
    // By index, not by node: an App's start or stop may register or
    // unregister Apps, which would leave a held node dangling.
    for (int32_t i = 0; i < apps->apps.count; i++)
        App_Work((App*)LinkedList_Get(&apps->apps, i), now);
}

// Gives the whole list or NULL: one App whose entry cannot be built drops the entire answer.
static json_t* Apps_List(const Apps* apps)
{
    json_t* list = jansson_array();
    if (list == NULL)
        return NULL;
    for (LinkedListNode* node = LinkedList_GetFirstNode(&apps->apps); node != NULL; node = node->next) {
        const App* app = (const App*)node->item;
        json_t* entry = jansson_object();
        if (entry == NULL || jansson_object_set_new(entry, "id", jansson_string(app->id.text)) != 0 ||
            jansson_object_set_new(entry, "name", jansson_string(app->name)) != 0 ||
            jansson_object_set_new(entry, "icon", jansson_string(app->icon)) != 0 ||
            jansson_object_set_new(entry, "enabled", jansson_boolean(app->enabled != 0)) != 0 ||
            jansson_array_append_new(list, entry) != 0) {
            jansson_decref(list);
            return NULL;
        }
    }
    return list;
}

// "enable" and "disable": the App named by "id" gets the flag.
static int Apps_SetEnabled(json_t* json, json_t** reply, uint8_t enabled)
{
    // A NULL body or one that is no object gives NULL here, which is no string either, so it ends
    // in -1.
    json_t* id = jansson_object_get(json, "id");
    if (!jansson_is_string(id))
        return -1;
    App* app = NULL;
    if (Apps_Get(jansson_string_value(id), &app) != 0)
        return -2;
    int result = enabled ? App_Enable(app) : App_Disable(app);
    if (result != 0) {
        wrintf(enabled ? "Failed to enable app %s! Errorcode: %i\r\n" : "Failed to disable app %s! Errorcode: %i\r\n",
               app->id.text, result);
        return -3;
    }
    // The flag is already stored at this point, so a failure to build the answer does not change
    // the result.
    if (reply != NULL) {
        json_t* answer = jansson_object();
        if (answer != NULL && (jansson_object_set_new(answer, "id", jansson_string(app->id.text)) != 0 ||
                               jansson_object_set_new(answer, "enabled", jansson_boolean(enabled != 0)) != 0))
            jansson_decrefp(&answer);
        *reply = answer;
    }
    return 0;
}

int Apps_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** reply, uint64_t now)
{
    (void)now;
    Apps* apps = (Apps*)context;
    if (message == NULL)
        return 0;
    ComMessage_Print("Apps_JSONMessageReceived", message);
    if (message->method.type != ComValue_Type_STRING)
        return 0;
    const char* method = message->method.data.string;
    // Must stay above the authentication check, or plain messages would get -1 instead of {}.
    if (strcmp(method, "Discover") == 0) {
        if (reply != NULL)
            *reply = jansson_object();
        return 0;
    }
    if (!wComSession_IsAuthenticated(message))
        return -1;
    // Without a context the global registry is used; when that is NULL too, "list" returns 0
    // without a reply.
    if (apps == NULL)
        apps = g_Apps;
    if (strcmp(method, "list") == 0) {
        if (reply != NULL && apps != NULL)
            *reply = Apps_List(apps);
        return 0;
    }
    if (strcmp(method, "enable") == 0)
        return Apps_SetEnabled(json, reply, 1);
    if (strcmp(method, "disable") == 0)
        return Apps_SetEnabled(json, reply, 0);
    return 0;
}
