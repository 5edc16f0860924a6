/*
 * Keeps a list of JSON display descriptors and answers commands about them. Displays_Initialize
 * spawns a session below the core session and sets Displays_JSONMessageReceived as its handler
 * with the registry as context. Registration, removal and the commands find a descriptor through
 * the same search by "uuid". An upload advances over repeated "GetDisplay" commands, each acting
 * on the state the transfer client reports at that moment. Disposal is refused while descriptors
 * are listed, so they must be unregistered first or dropped by Displays_DisposeForce.
 */
#include "services/Displays.h"

#include "Libs/JSON/jansson_api.h"
#include "cloud/quilClient.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "core/VornCore.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/MD5.h"
#include "foundation/WAllocator.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"
#include "wcom/wComSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

Displays* g_Displays = nullptr;

// Gives null for a missing or non-string "uuid". The text is borrowed from the descriptor and
// lives no longer than that JSON string.
static const char* Displays_UuidOf(json_t* display)
{
    json_t* u = display != nullptr ? jansson_object_get(display, "uuid") : nullptr;
    return u != nullptr && jansson_is_string(u) ? jansson_string_value(u) : nullptr;
}

// The uuid names a file under /tmp: only its canonical text (no '/', no "..").
static bool Displays_IsCanonicalUuid(const char* text)
{
    uuid u;
    // The comparison with u.text also keeps the registry's keys unique: Displays_GetDisplay
    // compares with strcmp, so two spellings of one uuid would count as two displays.
    return text != nullptr && strlen(text) == 36 && uuid_Parse(&u, text) == 0 && strcmp(u.text, text) == 0;
}

int Displays_Initialize(Displays* d, const char* folder)
{
    // Clearing the record and preparing the list come before the first step that can fail, because
    // Displays_InitializePtr passes a half-built record to Displays_Dispose.
    memset(d, 0, sizeof *d);
    LinkedList_Initialize(&d->displays);
    if (wString_Initialize(&d->folder, 16) != 0 || wString_Set(&d->folder, folder) != 0)
        return -1;
    if (!Folder_Exists(folder) && Folder_Create(folder) != 0)
        return -1;
    ComValue* parsed = ComValue_QuickParse("STRING(Displays)");
    ComValue function;
    ComValue_Clear(&function);
    if (parsed != nullptr)
        function = *parsed;
    else
        wrintf("ComValue_QuickParse: Failed to parse string: \"%s\" error: %i\r\n", "STRING(Displays)", -1);
    ComValue channel;
    ComValue_Clear(&channel);
    uuid id;
    uuid_Parse(&id, DISPLAYS_APP_ID);
    ComValue_SetUUID(&channel, id.bytes);
    wComSession* s = nullptr;
    // A missing core session or a failed spawn is no error: the registry then works without a
    // session of its own, d->session stays null, and Displays_Dispose tests for that.
    if (g_VornCore.coreSession != nullptr &&
        wComSession_Spawn(g_VornCore.coreSession, nullptr, parsed != nullptr ? &function : nullptr, &channel, nullptr,
                          &s) == 0 &&
        s != nullptr) {
        d->session = s;
        s->owner.context = d;
        s->owner.next = nullptr;
        s->owner.received = nullptr;
        s->owner.json = Displays_JSONMessageReceived;
    }
    return 0;
}

int Displays_InitializePtr(const char* folder, Displays** out)
{
    if (out == nullptr)
        return -2;
    Displays* d = (Displays*)WAllocator_Alloc(sizeof(Displays));
    if (d == nullptr)
        return -1;
    if (Displays_Initialize(d, folder) != 0) {
        Displays_Dispose(d);
        WAllocator_Free(d);
        return -2;
    }
    *out = d;
    return 0;
}

int Displays_InitializeGlobal(void)
{
    // A start after a refused stop finds the registry still live.
    if (g_Displays != nullptr)
        return 1;
    return Displays_InitializePtr("Displays", &g_Displays);
}

int Displays_RegisterDisplay(Displays* d, json_t* display)
{
    const char* id = Displays_UuidOf(display);
    if (d == nullptr || !Displays_IsCanonicalUuid(id))
        return -1;
    // A duplicate is refused before the list or the reference count is touched, so on 1 the
    // descriptor registered first stays in place.
    if (Displays_GetDisplay(d, id) != nullptr)
        return 1;
    if (LinkedList_AddLast(&d->displays, display) != 0)
        return -1;
    // The list's own reference is taken only after the descriptor was added; a failed add
    // therefore leaves the caller's count as it was.
    jansson_incref(display);
    return 0;
}

void Displays_UnregisterDisplay(Displays* d, json_t* display)
{
    const char* id = Displays_UuidOf(display);
    // The match is by uuid, not by pointer: a different object with the same "uuid" removes the
    // registered one. The reference given back below belongs to found, the object counted at
    // registration, and it is dropped only after the list has let go of it.
    json_t* found = d != nullptr && id != nullptr ? Displays_GetDisplay(d, id) : nullptr;
    if (found == nullptr)
        return;
    LinkedList_Remove(&d->displays, found);
    jansson_decref(found);
}

// Searches the list from its head. The result is borrowed: the list keeps its reference, so a
// caller must not release it and must not use it after the display is unregistered, unless it
// takes a reference itself.
json_t* Displays_GetDisplay(Displays* d, const char* id)
{
    if (d == nullptr || id == nullptr)
        return nullptr;
    for (LinkedListNode* n = d->displays.head; n != nullptr; n = n->next) {
        const char* other = Displays_UuidOf((json_t*)n->item);
        if (other != nullptr && strcmp(other, id) == 0)
            return (json_t*)n->item;
    }
    return nullptr;
}

static const char* Displays_Text(json_t* object, const char* key)
{
    json_t* v = object != nullptr ? jansson_object_get(object, key) : nullptr;
    // An empty text stands for a missing or non-string value, because the "s" format of
    // jansson_pack fails on a null pointer and one incomplete descriptor would then spoil its
    // entry.
    return v != nullptr && jansson_is_string(v) ? jansson_string_value(v) : "";
}

static json_t* Displays_List(Displays* d)
{
    json_t* config = g_VornCore.config;
    json_t* apps = jansson_array();
    for (LinkedListNode* n = d->displays.head; n != nullptr; n = n->next) {
        json_t* e = (json_t*)n->item;
        json_t* editable = jansson_object_get(e, "editable");
        json_t* time = jansson_object_get(e, "time");
        // Each argument must have the type its format letter reads from the variable arguments:
        // "b" takes an int and "I" a json_int_t, hence the cast on the time. The array takes over
        // the new object's reference.
        jansson_array_append_new(
            apps, jansson_pack("{s:s, s:s, s:s, s:s, s:b s:I}", "uuid", Displays_Text(e, "uuid"), "path",
                               Displays_Text(e, "path"), "description", Displays_Text(e, "description"), "icon",
                               Displays_Text(e, "icon"), "editable", editable != nullptr && jansson_is_true(editable),
                               "time", (json_int_t)(time != nullptr && jansson_is_integer(time) ? jansson_integer_value(time) : 0)));
    }
    // The "o" format hands the reference of apps to the new object, so it is not released here.
    return jansson_pack("{s:s, s:s, s:s, s:o}", "uuid", g_VornCore.idText, "name", Displays_Text(config, "name"),
                        "area", Displays_Text(config, "area"), "apps", apps);
}

// Writes the descriptor for the upload: only a file this call creates
// (no link followed, nothing already there), readable by the unit only.
static int Displays_WriteDescriptor(const char* path, json_t* display)
{
    char resolved[FOLDER_PATH_SIZE];
    if (Folder_ResolvePath(path, resolved, sizeof resolved) != 0)
        return -1;
    char* text = jansson_dumps(display, JSON_COMPACT);
    if (text == nullptr)
        return -1;
    int fd = open(resolved, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int r = -1;
    if (fd >= 0) {
        size_t n = strlen(text);
        size_t done = 0;
        // write may take fewer bytes than asked, so the loop goes on from done. An error or a zero
        // result ends it early, and done != n then reports the failure.
        while (done < n) {
            ssize_t w = write(fd, text + done, n - done);
            if (w <= 0)
                break;
            done += (size_t)w;
        }
        r = done == n ? 0 : -1;
        // Some file systems report a failed write only at close, so its result counts as well.
        if (close(fd) != 0)
            r = -1;
        // A partial file must not stay: O_EXCL would refuse the name at the next attempt.
        if (r != 0)
            unlink(resolved);
    }
    WAllocator_Free(text);
    return r;
}

// Runs one step of an upload and returns how far it is: 0 done with "url" in the reply, 1
// descriptor written or a state not handled here, 2 sending with "progress", -1 unknown uuid, -2
// the client did not open the file, -3 the write or the transfer failed. On -1 and -2 the reply
// stays null.
static int Displays_GetDisplayCommand(Displays* d, json_t* body, json_t** reply)
{
    json_t* display = Displays_GetDisplay(d, Displays_Text(body, "uuid"));
    if (display == nullptr)
        return -1;
    char path[64];
    // The name takes 5 + 36 + 5 = 46 characters, well within 64; the uuid's form was checked when
    // the descriptor was registered.
    snprintf(path, sizeof path, "/tmp/%s.json", Displays_UuidOf(display));
    // A new upload entry starts from nothing: whatever stands at the name
    // (a file or link planted in the shared folder) is not what we wrote.
    if (quilClient_GetFile(path, nullptr) != 0) {
        char resolved[FOLDER_PATH_SIZE];
        if (Folder_ResolvePath(path, resolved, sizeof resolved) == 0)
            unlink(resolved);
    }
    quilClientHandle h{};
    int opened = quilClient_OpenFile(path, &h);
    wrintf("quilClient_OpenFile: %i\r\n", opened);
    if (opened != 0 || h.file == nullptr)
        return -2;
    quilClientFile* f = h.file;
    int code = 1;
    *reply = jansson_pack("{s:i, s:i}", "version", 1, "state", (int)f->state);
    switch (f->state) {
    case quilClientFile_State_NoLocalFile:
        // The file is written only when the client reports that it has none. The reply was packed
        // before, so its "state" is the one found at opening, not the one after this write.
        code = Displays_WriteDescriptor(path, display) == 0 ? 1 : -3;
        if (code != 1)
            wrintf("jansson_dump_file: %i\r\n", -1);
        break;
    case quilClientFile_State_Sending:
        jansson_object_set_new(*reply, "progress", jansson_real((double)f->progress));
        code = 2;
        break;
    case quilClientFile_State_Done: {
        char resolved[FOLDER_PATH_SIZE];
        // The local copy has served its purpose once the transfer is done, and removing it frees
        // the name for the exclusive create of a later upload.
        if (Folder_ResolvePath(path, resolved, sizeof resolved) == 0)
            unlink(resolved);
        // jansson_string copies the URL, so the reply does not depend on the handle closed below.
        jansson_object_set_new(*reply, "url", jansson_string(quilClientFile_GetURL(f, 0)));
        code = 0;
        break;
    }
    case quilClientFile_State_Error:
        code = -3;
        break;
    default:
        wrintf("Unhandled quilClientFile_State: %i\r\n", (int)f->state);
        code = 1;
        break;
    }
    quilClient_CloseFile(&h);
    wrintf("GetDisplay: %i\r\n", code);
    return code;
}

int Displays_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    (void)now;
    json_t* ignored = nullptr;
    if (reply == nullptr)
        reply = &ignored;
    *reply = nullptr;
    Displays* d = (Displays*)context;
    if (d == nullptr || message == nullptr)
        return -1;
    // Every method, "Discover" too: only for a sender whose signature was
    // checked against a trusted key.
    if (!wComSession_IsAuthenticated(message)) {
        wrintf("Displays_JSONMessageReceived: Message not decrypted!\r\n");
        return -1;
    }
    // A method that is not a string is no command for the registry: 0 and no reply, unlike the
    // refusals above.
    if (message->method.type != ComValue_Type_STRING)
        return 0;
    const char* method = message->method.data.string;
    wrintf("Displays_JSONMessageReceived: %s\r\n", method);
    if (strcmp(method, "Discover") == 0) {
        *reply = jansson_pack("{s:s}", "uuid", g_VornCore.idText);
        return 0;
    }
    if (strcmp(method, "GetStartpage") == 0) {
        quilClientHandle h{};
        int r = quilClient_OpenFile(DISPLAYS_STARTPAGE, &h);
        wrintf("quilClient_OpenFile: %i\r\n", r);
        // The reply is set only when the transfer is done; in every other state the command still
        // returns 0, with a null reply.
        if (r == 0 && h.file != nullptr && h.file->state == quilClientFile_State_Done)
            *reply = jansson_pack("{s:i, s:s}", "version", 1, "url", quilClientFile_GetURL(h.file, 0));
        // Closed as "GetDisplay" does: an entry left open never expires.
        quilClient_CloseFile(&h);
        return 0;
    }
    if (strcmp(method, "SetStartpage") == 0) {
        // Without a body the start page file is not opened, so the previous page stays; the sender
        // gets -2 as for a failed write.
        int r = body != nullptr ? jansson_dump_file(body, DISPLAYS_STARTPAGE, JSON_INDENT(1)) : -1;
        if (r != 0)
            wrintf("jansson_dump_file: %i\r\n", r);
        int code = r == 0 ? 0 : -2;
        wrintf("SetStartpage: %i\r\n", code);
        *reply = jansson_object();
        return code;
    }
    if (strcmp(method, "GetList") == 0) {
        json_t* list = Displays_List(d);
        if (list == nullptr)
            return 0;
        // The digest is taken over the compact text of the whole list. It therefore changes with
        // the name, the area, a field of a descriptor or the order of registration.
        char* text = jansson_dumps(list, JSON_COMPACT);
        if (text == nullptr) {
            jansson_decref(list);
            return 0;
        }
        wrintf("%s\r\n", text);
        char hash[33];
        snprintf(hash, sizeof hash, "%s", MD5_HashToString(text, strlen(text)));
        WAllocator_Free(text);
        json_t* asked = body != nullptr ? jansson_object_get(body, "hash") : nullptr;
        // An asker that sends the digest it already holds gets 1 and no list, which spares sending
        // the same content again.
        if (asked != nullptr && jansson_is_string(asked) && strcmp(jansson_string_value(asked), hash) == 0) {
            jansson_decref(list);
            return 1;
        }
        // Added after hashing, so the digest does not cover itself; a digest computed over the
        // reply as sent would differ.
        jansson_object_set_new(list, "hash", jansson_string(hash));
        wrintf("LOAD SENT: %s\r\n", hash);
        *reply = list;
        return 0;
    }
    // Only checks that the uuid is registered and prints the message; the reply stays null even on
    // 0.
    if (strcmp(method, "get") == 0) {
        json_t* u = body != nullptr ? jansson_object_get(body, "uuid") : nullptr;
        if (u == nullptr || !jansson_is_string(u))
            return -1;
        if (Displays_GetDisplay(d, jansson_string_value(u)) == nullptr)
            return -2;
        ComMessage_Print("Displays_JSONMessageReceived", message);
        return 0;
    }
    if (strcmp(method, "GetDisplay") == 0)
        return Displays_GetDisplayCommand(d, body, reply);
    ComMessage_Print("Displays_JSONMessageReceived", message);
    return 0;
}

int Displays_Dispose(Displays* d)
{
    if (d == nullptr)
        return 0;
    // Tested before anything is released, so a refusal leaves the list, the session and the folder
    // text in use.
    if (d->displays.count > 0)
        return 1;
    LinkedList_Dispose(&d->displays);
    if (d->session != nullptr)
        VornCore_UnspawnSession(&d->session);
    d->session = nullptr;
    wString_Dispose(&d->folder);
    return 0;
}

int Displays_DisposePtr(Displays** d)
{
    if (d == nullptr || *d == nullptr)
        return 0;
    // On a refusal the pointer is kept, so g_Displays still names the live registry and a later
    // Displays_InitializeGlobal answers 1 for it.
    int r = Displays_Dispose(*d);
    if (r != 0)
        return r;
    WAllocator_Free(*d);
    *d = nullptr;
    return 0;
}

int Displays_DisposeGlobal(void)
{
    return Displays_DisposePtr(&g_Displays);
}

void Displays_DisposeForce(void)
{
    if (g_Displays == nullptr)
        return;
    // Emptying the list gives back the reference each registration took, and it brings the count
    // to 0, without which Displays_DisposeGlobal would refuse.
    while (g_Displays->displays.count > 0) {
        json_t* e = (json_t*)LinkedList_RemoveFirst(&g_Displays->displays);
        jansson_decref(e);
    }
    Displays_DisposeGlobal();
}

int Displays_LoadPath(Displays* registry, const char* path)
{
    (void)registry;
    // Displays come from the running logic applications, not from files:
    // the walk reads each entry and keeps nothing.
    FolderIterator it;
    if (path == nullptr || Folder_Open(&it, path) != 0)
        return 0;
    while (Folder_HasNext(&it)) {
        // The result of the read is ignored and the step to the next entry is made in either case,
        // so an unreadable entry cannot hold up the walk.
        FolderItem item;
        (void)Folder_ReadItem(&it, &item);
        Folder_Next(&it);
    }
    Folder_Close(&it);
    return 0;
}
