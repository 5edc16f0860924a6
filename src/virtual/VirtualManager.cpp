/*
 * Keeps the one registry of device models and their devices, moves values between points, reports
 * point changes to the cloud and answers its commands. Devices sit in an owning list, which sets
 * the order of work and listings, and in a hash index by id, which resolves addresses; both must
 * change together. A changed point puts its text into a fixed ring queue that holds one entry per
 * source, and a pump sends from its head while places in flight are free. Commands enter through
 * one dispatcher. Initialize must have succeeded first, since the functions reach their state
 * through the global it sets.
 */
#include "virtual/VirtualManager.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "com/ComValue.h"
#include "core/Scheduler.h"
#include "core/StateMachineWorker.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/Random.h"
#include "foundation/StringUtils.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualPoint.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <cstring>

// The only instance. Initialize sets it once sessions and folder stand, and Dispose clears it as
// its last step; the functions below read NULL as "not running" and return early.
VirtualManager* g_VirtualManager = NULL;

// ---- the cloud side ----------------------------------------------------------

static int VirtualManager_NoLinkOpen(void*, wComSession** out)
{
    *out = NULL;
    // A positive result means "no link here", as opposed to a negative one for failure. Initialize
    // goes on without sessions in this case, and reports then collect in the queue.
    return 1;
}
static void VirtualManager_NoLinkClose(void*, wComSession*) {}
static int VirtualManager_NoLinkSend(void*, wComSession*, json_t*, int (*)(void*, uint32_t, ComMessage*, ComMessage*, uint64_t),
                                     void*, ComMessage**)
{
    return -1;
}
static void VirtualManager_NoLinkRemove(void*, ComMessage*, void*) {}
static int VirtualManager_NoLinkSpawn(void*, VirtualManager_CommandFn, void*, wComSession** out)
{
    *out = NULL;
    return 1;
}

// Filled by position, so the entries must keep the order of the struct's fields. Closing the
// update session and ending the command session share one empty function, as their signatures are
// the same.
static const VirtualManagerSessions s_noLink = {
    NULL, VirtualManager_NoLinkOpen, VirtualManager_NoLinkClose, VirtualManager_NoLinkSend,
    VirtualManager_NoLinkRemove, VirtualManager_NoLinkSpawn, VirtualManager_NoLinkClose,
};
static VirtualManagerSessions s_sessions = s_noLink;

// The table is copied, so the caller's struct may go afterwards, but what its context points to
// must live on. Call it before VirtualManager_Initialize: sessions opened through one table would
// otherwise be closed through another. NULL puts the table without a link back.
void VirtualManager_SetSessions(const VirtualManagerSessions* sessions)
{
    s_sessions = sessions != NULL ? *sessions : s_noLink;
}

// ---- identifiers --------------------------------------------------------------

static int VirtualManager_HexValue(char c)
{
    // The terminating zero gives -1 like any other character that is no hex digit, and
    // VirtualManager_ParseId relies on that to stop inside a text that is too short.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The 16 bytes of a UUID text of exactly the 8-4-4-4-12 form at the start of
// text (ending at end or at its 37th character): 0, else -1. Push and pull
// resolve every target through this, so it neither measures the whole text
// nor rewrites a uuid's own text as uuid_Parse does.
static int VirtualManager_ParseId(const char* text, uint8_t bytes[16], char end)
{
    int stored = 0;
    for (int i = 0; i < 36; i++) {
        char c = text[i];
        // The hyphen positions of the 8-4-4-4-12 form. Every group between them has an even
        // length, so a digit pair read from its first digit never runs across a hyphen.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return -1;
            continue;
        }
        int hi = VirtualManager_HexValue(c);
        // The second digit is read only when the first was valid, so the loop never looks beyond
        // the terminating zero.
        int lo = hi >= 0 ? VirtualManager_HexValue(text[i + 1]) : -1;
        if (lo < 0)
            return -1;
        // Two digits make one byte: "af" gives hi 10 and lo 15, so 10 << 4 | 15 = 175. Upper and
        // lower case give the same bytes, so both spellings find the same device.
        bytes[stored++] = (uint8_t)(hi << 4 | lo);
        i++;
    }
    // Reaching this point means that 36 characters other than zero were read, so index 36 is still
    // inside the text or is its terminator.
    return text[36] == end ? 0 : -1;
}

// ---- hashing -----------------------------------------------------------------

static uint32_t VirtualManager_Hash(uint32_t seed, const uint8_t* bytes, size_t n)
{
    // Each byte is xored in and then multiplied, in the FNV-1a way. The shifts after the loop
    // bring high bits down, because callers keep only the low bits of the result as their slot.
    uint32_t h = 2166136261u ^ seed;
    for (size_t i = 0; i < n; i++) {
        h ^= bytes[i];
        h *= 16777619u;
    }
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

// The seed is drawn once per manager, so slots differ from one run to the next and must not be
// stored anywhere.
static uint32_t VirtualManager_IdHash(const VirtualManager* vm, const uint8_t* id)
{
    return VirtualManager_Hash(vm->seed, id, 16);
}

// Doubles the table, starting at 128 buckets, and relinks the devices without allocating anything
// per device. The size must stay a power of two because slots are taken with "& (count - 1)". If
// the allocation fails, the old table has not been touched and -1 is returned.
static int VirtualManager_IndexGrow(VirtualManager* vm)
{
    uint32_t count = vm->bucketCount != 0 ? vm->bucketCount * 2 : 128;
    VirtualDevice** buckets = (VirtualDevice**)WAllocator_Calloc(count * sizeof(VirtualDevice*));
    if (buckets == NULL)
        return -1;
    for (uint32_t b = 0; b < vm->bucketCount; b++) {
        VirtualDevice* d = vm->buckets[b];
        while (d != NULL) {
            // Read first, because the next lines reuse indexNext for the chain in the new table.
            VirtualDevice* next = d->indexNext;
            uint32_t slot = VirtualManager_IdHash(vm, d->id.bytes) & (count - 1);
            d->indexNext = buckets[slot];
            buckets[slot] = d;
            d = next;
        }
    }
    WAllocator_Free(vm->buckets);
    vm->buckets = buckets;
    vm->bucketCount = count;
    return 0;
}

// Grows before the table is more than half full: with 128 buckets the 64th device gives 64 * 2 =
// 128 and fits, the 65th gives 130 and doubles the table. The caller must have checked that the id
// is not listed yet, since duplicates are not looked for here.
static int VirtualManager_IndexAdd(VirtualManager* vm, VirtualDevice* device)
{
    // A failed growth keeps the table in use, only with longer chains.
    if ((vm->indexed + 1) * 2 > vm->bucketCount && VirtualManager_IndexGrow(vm) != 0 && vm->bucketCount == 0)
        return -1;
    // Computed after the possible growth, because the mask depends on the bucket count in force
    // now.
    uint32_t slot = VirtualManager_IdHash(vm, device->id.bytes) & (vm->bucketCount - 1);
    device->indexNext = vm->buckets[slot];
    vm->buckets[slot] = device;
    vm->indexed++;
    return 0;
}

// Needs the device's id unchanged since it was added, and the device not yet freed, as the slot is
// computed from the id. A device that is not in the index is left alone. The table never shrinks.
static void VirtualManager_IndexRemove(VirtualManager* vm, VirtualDevice* device)
{
    if (vm->bucketCount == 0)
        return;
    uint32_t slot = VirtualManager_IdHash(vm, device->id.bytes) & (vm->bucketCount - 1);
    // p points at the link that leads to the device, so the first of a chain and a later one are
    // taken out in the same way.
    for (VirtualDevice** p = &vm->buckets[slot]; *p != NULL; p = &(*p)->indexNext) {
        if (*p == device) {
            *p = device->indexNext;
            device->indexNext = NULL;
            vm->indexed--;
            return;
        }
    }
}

// The manager never lists two devices of one id.
static VirtualDevice* VirtualManager_IndexFind(const VirtualManager* vm, const uint8_t* id)
{
    // No table exists until the first device is added, and the mask below would be useless with a
    // count of 0.
    if (vm->bucketCount == 0)
        return NULL;
    uint32_t slot = VirtualManager_IdHash(vm, id) & (vm->bucketCount - 1);
    for (VirtualDevice* d = vm->buckets[slot]; d != NULL; d = d->indexNext)
        if (memcmp(d->id.bytes, id, 16) == 0)
            return d;
    return NULL;
}

// The mask needs VIRTUALMANAGER_FIFO_BUCKETS to be a power of two. Pass the text as the queue
// entry holds it, already cut to length; a longer original would hash to another slot than the one
// used for removal.
static uint32_t VirtualManager_SourceSlot(const VirtualManager* vm, const char* src)
{
    return VirtualManager_Hash(vm->seed, (const uint8_t*)src, strlen(src)) & (VIRTUALMANAGER_FIFO_BUCKETS - 1);
}

// ---- life cycle --------------------------------------------------------------

static void VirtualManager_LoadJob(void* context, uint64_t, uint64_t, uint64_t);

// Also serves a model that was only partly built by VirtualManager_RegisterModel. The user pointer
// is not freed; it stays with whoever registered the model.
static void VirtualManager_FreeModel(VirtualModel* model)
{
    if (model == NULL)
        return;
    WAllocator_Free(model->type);
    WAllocator_Free(model->name);
    WAllocator_Free(model->description);
    WAllocator_Free(model);
}

// Drops the devices of one model, or all of them when only is NULL. The model callbacks are not
// run and the device files stay, so a later registration of the model can load the devices again.
static void VirtualManager_FreeDevices(VirtualManager* vm, const VirtualModel* only)
{
    LinkedListNode* n = vm->devices.head;
    while (n != NULL) {
        // Taken before the device is unlisted, since the node may not be used after that.
        LinkedListNode* next = n->next;
        VirtualDevice* device = (VirtualDevice*)n->item;
        if (only == NULL || device->model == only) {
            // Must come before the dispose, because finding the slot reads the device's id.
            VirtualManager_IndexRemove(vm, device);
            LinkedList_Remove(&vm->devices, device);
            VirtualDevice_DisposePtr(&device);
        }
        n = next;
    }
}

// Returns 0 when started, 1 when a manager already runs, -1 without memory or when the update
// session fails, -2 when the command session fails, -3 when the folder text cannot be copied and
// -4 when the folder cannot be made. Every failure leaves the global NULL.
int VirtualManager_Initialize(void)
{
    if (g_VirtualManager != NULL)
        return 1;
    VirtualManager* vm = (VirtualManager*)WAllocator_Calloc(sizeof(VirtualManager));
    if (vm == NULL)
        return -1;
    LinkedList_Initialize(&vm->models);
    LinkedList_Initialize(&vm->devices);
    // The zeroed memory will not do here: 0 is a valid queue index, so an empty bucket has to be
    // marked with -1.
    for (int i = 0; i < VIRTUALMANAGER_FIFO_BUCKETS; i++)
        vm->fifoBuckets[i] = -1;
    // Drawn before anything is hashed. A seed changed later would leave devices and queue entries
    // in slots where no lookup finds them.
    generateRandom(&vm->seed, sizeof vm->seed);

    int opened = s_sessions.openUpdate(s_sessions.context, &vm->updateSession);
    if (opened < 0) {
        WAllocator_Free(vm);
        return -1;
    }
    // No link is not an error: devices still load and work, and VirtualManager_PumpUpdates returns
    // early while updateSession is NULL. The command session is not tried either in this case.
    if (opened != 0) {
        vm->updateSession = NULL;
        wrintf("VirtualManager_Initialize: no cloud link, running without sessions (reports wait in the queue)");
    } else {
        // The session gets the manager before the global is set. A command that arrives in between
        // is refused by VirtualManager_JSON_Received, which compares the two.
        int spawned =
            s_sessions.spawnCommand(s_sessions.context, VirtualManager_JSON_Received, vm, &vm->commandSession);
        if (spawned < 0) {
            s_sessions.closeUpdate(s_sessions.context, vm->updateSession);
            WAllocator_Free(vm);
            return -2;
        }
        if (spawned != 0)
            vm->commandSession = NULL;
    }

    vm->folder = strdup_(VIRTUALMANAGER_FOLDER);
    if (vm->folder == NULL) {
        s_sessions.unspawnCommand(s_sessions.context, vm->commandSession);
        s_sessions.closeUpdate(s_sessions.context, vm->updateSession);
        WAllocator_Free(vm);
        return -3;
    }
    if (Folder_Create(vm->folder) < 0) {
        wrintf("Failed to create folder: %s\n", vm->folder);
        s_sessions.unspawnCommand(s_sessions.context, vm->commandSession);
        s_sessions.closeUpdate(s_sessions.context, vm->updateSession);
        WAllocator_Free(vm->folder);
        WAllocator_Free(vm);
        return -4;
    }
    // Set before the built-in model is registered, because VirtualManager_RegisterModel works on
    // the global.
    g_VirtualManager = vm;
    VirtualManager_RegisterModel(NULL, "process", "process", "Process controller");
    vm->task = StateMachineWorker_CreateTask(vm, VirtualManager_TaskWork, "VirtualManager", NULL);
    // A missing task is only logged and the manager stays up. Reports are then still pumped when a
    // point changes or a message in flight is removed, but this task's periodic device cycles do
    // not happen.
    if (vm->task == NULL)
        wrintf("VirtualManager_Initialize: task not created");
    return 0;
}

// Takes things down from the outside in: callbacks, sessions, devices, models, then the manager's
// own memory. The global stays set until the end, so functions called on the way still find the
// manager. Reports still in the queue are dropped.
void VirtualManager_Dispose(void)
{
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL)
        return;
    // Messages still in flight would call back into the freed manager.
    for (int i = 0; i < VIRTUALMANAGER_IN_FLIGHT; i++) {
        if (vm->flight[i] != NULL)
            s_sessions.removeCallbacks(s_sessions.context, vm->flight[i], vm);
        vm->flight[i] = NULL;
    }
    if (vm->commandSession != NULL)
        s_sessions.unspawnCommand(s_sessions.context, vm->commandSession);
    if (vm->updateSession != NULL)
        s_sessions.closeUpdate(s_sessions.context, vm->updateSession);
    vm->commandSession = NULL;
    vm->updateSession = NULL;

    // Devices go before the models, because each device holds a pointer to its model.
    VirtualManager_FreeDevices(vm, NULL);
    VirtualModel* model;
    while ((model = (VirtualModel*)LinkedList_RemoveFirst(&vm->models)) != NULL) {
        // The load job was scheduled with the model as its context, so it has to go before the
        // model is freed.
        Scheduler_Remove(model);
        VirtualManager_FreeModel(model);
    }
    LinkedList_Dispose(&vm->models);
    LinkedList_Dispose(&vm->devices);
    if (vm->task != NULL)
        StateMachineWorker_DeleteTask(vm->task);
    WAllocator_Free(vm->buckets);
    WAllocator_Free(vm->folder);
    WAllocator_Free(vm);
    g_VirtualManager = NULL;
}

// ---- models ------------------------------------------------------------------

VirtualModel* VirtualManager_RegisterModel(void* user, const char* type, const char* name, const char* description)
{
    // The three texts are copied, while user is kept as a plain pointer and must outlive the
    // model. The model returned has no callbacks yet; the caller sets them on it.
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL || name == NULL)
        return NULL;
    VirtualModel* model = (VirtualModel*)WAllocator_Calloc(sizeof(VirtualModel));
    if (model == NULL)
        return NULL;
    model->user = user;
    model->type = strdup_(type != NULL ? type : "");
    model->name = strdup_(name);
    model->description = strdup_(description != NULL ? description : "");
    // Listing is the last condition, so a model that lacks one of its texts never gets into the
    // list and can simply be freed.
    if (model->type == NULL || model->name == NULL || model->description == NULL ||
        LinkedList_AddLast(&vm->models, model) != 0) {
        VirtualManager_FreeModel(model);
        return NULL;
    }
    // Saved devices load later and not within this call, which leaves the caller time to set the
    // callbacks: VirtualManager_LoadDevice refuses a model whose create is still NULL. If
    // scheduling fails, the model stays registered without its saved devices being loaded by this
    // job.
    if (Scheduler_New(model, VirtualManager_LoadJob, VIRTUALMANAGER_MODEL_LOAD_MS, 0) == NULL)
        wrintf("VirtualManager_RegisterModel(%s): load job not scheduled", name);
    return model;
}

void VirtualManager_UnregisterModel(VirtualModel* model)
{
    VirtualManager* vm = g_VirtualManager;
    // Taking the model off the list doubles as the check that it is registered. An unknown or
    // already removed pointer ends here without being dereferenced.
    if (vm == NULL || model == NULL || LinkedList_Remove(&vm->models, model) == NULL)
        return;
    // The load job and the model's devices hold the model: both go first.
    Scheduler_Remove(model);
    VirtualManager_FreeDevices(vm, model);
    VirtualManager_FreeModel(model);
}

VirtualModel* VirtualManager_GetModel(const char* name)
{
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL || name == NULL)
        return NULL;
    // New models are appended, so the one registered first wins when two share a name. The
    // comparison is case-sensitive.
    for (LinkedListNode* n = vm->models.head; n != NULL; n = n->next) {
        VirtualModel* model = (VirtualModel*)n->item;
        if (strcmp(model->name, name) == 0)
            return model;
    }
    return NULL;
}

// ---- devices -----------------------------------------------------------------

int VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out)
{
    VirtualManager* vm = g_VirtualManager;
    uint8_t bytes[16];
    // Running without a manager, a malformed id and an unknown id all give 1, and out is written
    // only when a device is found. Text after the 36th character makes the id malformed.
    if (vm == NULL || id == NULL || VirtualManager_ParseId(id, bytes, '\0') != 0)
        return 1;
    VirtualDevice* device = VirtualManager_IndexFind(vm, bytes);
    if (device == NULL)
        return 1;
    if (out != NULL)
        *out = device;
    return 0;
}

// Walks the whole list and reads each document, unlike the indexed search by id. Names need not be
// unique, so the device listed first wins; a device without a name is passed over.
int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out)
{
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL || name == NULL)
        return 1;
    for (LinkedListNode* n = vm->devices.head; n != NULL; n = n->next) {
        VirtualDevice* device = (VirtualDevice*)n->item;
        const char* text = JSON_getString(device->document, "name", NULL, NULL);
        if (text != NULL && strcmp(text, name) == 0) {
            if (out != NULL)
                *out = device;
            return 0;
        }
    }
    return 1;
}

// Returns 0 for a new device, 1 when it exists already (out then gets the existing one), -1 for a
// bad model or document, -2 without a usable name and -3 when building or listing fails. The
// caller's document is changed on the way: "type" is set, and "id" too when it held no valid one.
int VirtualManager_CreateDevice(const char* modelName, json_t* document, VirtualDevice** out)
{
    VirtualManager* vm = g_VirtualManager;
    VirtualModel* model = VirtualManager_GetModel(modelName);
    if (vm == NULL || model == NULL || !jansson_is_object(document))
        return -1;
    jansson_object_set_new(document, "type", jansson_string(model->type));

    VirtualDevice* existing = NULL;
    uuid id;
    const char* idText = JSON_getString(document, "id", NULL, NULL);
    // A valid id alone decides whether the device exists, so devices with different ids may share
    // a name. Without one, an id is generated and the name takes over that role, which is why an
    // empty name is refused only on that branch.
    if (idText != NULL && uuid_Parse(&id, idText) == 0) {
        VirtualManager_GetDeviceByID(id.text, &existing);
    } else {
        uuid_Generate(&id);
        jansson_object_set_new(document, "id", jansson_string(id.text));
        const char* name = JSON_getString(document, "name", NULL, NULL);
        if (name == NULL || name[0] == '\0') {
            wrintf("VirtualManager_CreateDevice: Device name is empty or not set.\n");
            return -2;
        }
        VirtualManager_GetDeviceByName(name, &existing);
    }
    if (existing != NULL) {
        // The given document is not attached to the existing device, which stays as it is. Callers
        // that want a new device must treat 1 as a refusal.
        if (out != NULL)
            *out = existing;
        return 1;
    }

    VirtualDevice* device = NULL;
    if (VirtualDevice_InitializePtr(model, document, &device) != 0)
        return -3;
    if (LinkedList_AddLast(&vm->devices, device) != 0) {
        VirtualDevice_DisposePtr(&device);
        return -3;
    }
    if (VirtualManager_IndexAdd(vm, device) != 0) {
        // Listed but not indexed, the device would be worked on yet no address could reach it, so
        // the listing is undone.
        LinkedList_Remove(&vm->devices, device);
        VirtualDevice_DisposePtr(&device);
        return -3;
    }
    wrintf("Virtual device added: %s (%s)\n", JSON_getString(document, "name", VIRTUALPOINT_DEFAULT_NAME, NULL),
           device->id.text);
    if (out != NULL)
        *out = device;
    return 0;
}

// Returns 0 when loaded, -1 for a bad id, path or file, -2 when the device was not created, -4
// when the model has no create callback and -5 when "data" is no object.
int VirtualManager_LoadDevice(VirtualModel* model, const char* id)
{
    VirtualManager* vm = g_VirtualManager;
    uuid parsed;
    if (vm == NULL || model == NULL || id == NULL || uuid_Parse(&parsed, id) != 0)
        return -1;
    char path[FOLDER_PATH_SIZE];
    char component[256];
    int n = snprintf(component, sizeof component, "%s.%s", parsed.text, model->name);
    // snprintf returns the length it wanted, so sizeof or more means the text was cut. With 256
    // bytes, 36 id characters, a dot and a model name of 218 make 255 and fit; 219 make 256 and
    // are refused. The name is checked before it is joined to the folder, so it has to be
    // acceptable as a single path component.
    if (n < 0 || (size_t)n >= sizeof component || !Folder_IsSafeComponent(component) ||
        snprintf(path, sizeof path, "%s/%s", vm->folder, component) >= (int)sizeof path) {
        wrintf("Failed to load virtual device data from file: %s\n", component);
        return -1;
    }
    json_error_t error;
    json_t* document = jansson_load_file(path, 0, &error);
    if (document == NULL || !jansson_is_object(document)) {
        wrintf("Failed to load virtual device data from file: %s\n", path);
        jansson_decref(document);
        return -1;
    }
    int result = 0;
    if (model->create == NULL) {
        wrintf("Virtual %s/%s create function not implemented!", model->type, model->name);
        result = -4;
    } else if (!jansson_is_object(jansson_object_get(document, "data"))) {
        wrintf("Data object missing in device file: %s\n", path);
        result = -5;
    } else {
        // The file name only located the file; the device's identity comes from "id" inside the
        // document. A device already listed gives 1, which counts as a failure here, so loading
        // twice makes no second device.
        int r = VirtualManager_CreateDevice(model->name, document, NULL);
        if (r != 0) {
            wrintf("VirtualManager_LoadDevice: VirtualManager_CreateDevice(%s) failed with error code: %d\n", parsed.text,
                   r);
            result = -2;
        }
    }
    // The device holds its own reference by now, so this one is released on success and failure
    // alike.
    jansson_decref(document);
    return result;
}

int VirtualManager_LoadDevices(VirtualModel* model)
{
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL || model == NULL)
        return 0;
    FolderIterator it;
    if (Folder_Open(&it, vm->folder) != 0)
        return 0;
    // The names first: a model's create may add files to the folder.
    LinkedList names;
    LinkedList_Initialize(&names);
    FolderItem item;
    for (; Folder_HasNext(&it); Folder_Next(&it)) {
        if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory || item.isLink || !item.isRegularFile)
            continue;
        size_t length = strlen(item.name);
        const char* dot = strrchr(item.name, '.');
        // Only the part after the last dot is compared, so "<uuid>.process" belongs to the model
        // "process", while a damaged file kept as "<uuid>.process.bad" is passed over by it. A
        // model name that contains a dot can never match.
        if (length < 8 || dot == NULL || strcmp(dot + 1, model->name) != 0)
            continue;
        char* copy = strdup_(item.name);
        // Without memory only this file is skipped; the scan goes on with the next.
        if (copy != NULL && LinkedList_AddLast(&names, copy) != 0)
            WAllocator_Free(copy);
    }
    Folder_Close(&it);
    char* name;
    while ((name = (char*)LinkedList_RemoveFirst(&names)) != NULL) {
        wrintf("Found file: %s\n", name);
        uuid id;
        // 36 is the length of a UUID text, so files whose names do not begin with one are skipped.
        // uuid_Update has to run before id.text is used.
        if (uuid_ParseL(&id, name) == 36) {
            uuid_Update(&id);
            int r = VirtualManager_LoadDevice(model, id.text);
            // One device that fails to load is logged and does not keep the others from loading.
            if (r != 0)
                wrintf("VirtualManager_LoadDevices(%s): %i\n", name, r);
        }
        WAllocator_Free(name);
    }
    LinkedList_Dispose(&names);
    return 0;
}

static void VirtualManager_LoadJob(void* context, uint64_t, uint64_t, uint64_t)
{
    VirtualModel* model = (VirtualModel*)context;
    // Looks for the pointer in the model list without dereferencing it, so a run after the model
    // was unregistered does nothing.
    if (g_VirtualManager == NULL || LinkedList_IndexOf(&g_VirtualManager->models, model) < 0)
        return;
    VirtualManager_LoadDevices(model);
}

// Returns 0, -1 without a device or -2 when the file could not be removed. With removeFile 0 the
// file stays and the device can be loaded again. The model's destroy callback is not called here;
// VirtualManager_DeleteCommand does that itself beforehand.
int VirtualManager_DestroyDevice(VirtualDevice** device, int removeFile)
{
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL || device == NULL || *device == NULL)
        return -1;
    // The file goes first: if that fails, the device is still listed, indexed and complete, and
    // the caller can carry on with it.
    if (removeFile) {
        int r = VirtualDevice_Delete(*device);
        if (r != 0) {
            wrintf("VirtualManager_DestroyDevice: VirtualDevice_Delete failed with error code: %d\n", r);
            return -2;
        }
    }
    VirtualManager_IndexRemove(vm, *device);
    LinkedList_Remove(&vm->devices, *device);
    VirtualDevice_DisposePtr(device);
    return 0;
}

// Splits "<uuid>.<point>" without checking that the device or the point exists. Returns -1 for no
// address, -4 without a dot and -5 when the part before the first dot is no UUID. name points into
// address, so it is valid only as long as that text, and it may be empty.
int VirtualManager_ParseDestination(const char* address, uuid* id, const char** name)
{
    if (address == NULL)
        return -1;
    const char* dot = strchr(address, '.');
    if (dot == NULL)
        return -4;
    uint8_t bytes[16];
    if (dot - address != 36 || VirtualManager_ParseId(address, bytes, '.') != 0)
        return -5;
    if (id != NULL)
        uuid_Set(id, bytes);
    if (name != NULL)
        *name = dot + 1;
    return 0;
}

int VirtualManager_GetPoint(const char* address, VirtualPoint** out)
{
    VirtualManager* vm = g_VirtualManager;
    uint8_t bytes[16];
    // The first '.' ends the UUID part: a UUID text holds none.
    if (vm == NULL || address == NULL || VirtualManager_ParseId(address, bytes, '.') != 0)
        return -1;
    VirtualDevice* device = VirtualManager_IndexFind(vm, bytes);
    if (device == NULL)
        return -3;
    // 37 skips the 36 characters of the UUID and the dot. Results: -1 for a malformed address, -3
    // for an unknown device, -2 for a device without that point; the callers map them to their own
    // codes.
    return VirtualDevice_GetPoint(device, address + 37, out) == 0 ? 0 : -2;
}

// ---- value flow --------------------------------------------------------------

int VirtualManager_TransmitPoint(VirtualPoint*, const char* address, const ComValue* value)
{
    // An empty address means there is nothing to send to and counts as success.
    if (address == NULL || address[0] == '\0')
        return 0;
    VirtualPoint* target = NULL;
    int r = VirtualManager_GetPoint(address, &target);
    if (r == -1)
        return -1;
    // An unknown device becomes -4, because -3 is this function's code for a value the target
    // refused.
    if (r == -3)
        return -4;
    if (r != 0) {
        wrintf("VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i", address, r);
        return -2;
    }
    // Only negative results are failures. A target that reports no difference returns 1, and that
    // is a success for the sender.
    return VirtualPoint_ReceivedValue(target, value) < 0 ? -3 : 0;
}

// Reads a point's current value by address. An unknown device gives 1 and not an error code, a
// missing point gives -2, and value is written only on 0.
int VirtualManager_ReceivePoint(const char* address, ComValue* value)
{
    if (value == NULL)
        return -1;
    VirtualPoint* point = NULL;
    int r = VirtualManager_GetPoint(address, &point);
    if (r == -1)
        return -1;
    if (r == -3)
        return 1;
    if (r != 0)
        return -2;
    *value = point->current;
    return 0;
}

// dst must hold VIRTUALUPDATE_TEXT bytes. Longer text is cut to leave room for the terminating
// zero, and strnlen keeps a very long source from being measured to its end.
static void VirtualManager_CopyText(char* dst, const char* src)
{
    size_t n = strnlen(src, VIRTUALUPDATE_TEXT - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// point (may be NULL) is the point the report is of. A refused point logs
// once until it gets a place.
static int VirtualManager_Enqueue(const char* src, const char* value, VirtualPoint* point)
{
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL || src == NULL || value == NULL)
        return -1;
    // The source is cut to the entry's width before it is hashed and compared, so that a long
    // source matches its own waiting entry.
    char key[VIRTUALUPDATE_TEXT];
    VirtualManager_CopyText(key, src);
    uint32_t slot = VirtualManager_SourceSlot(vm, key);
    // A source that already waits keeps its place and only its value is replaced. The cloud thus
    // gets the newest value, and values overwritten while waiting are never sent.
    for (int16_t i = vm->fifoBuckets[slot]; i >= 0; i = vm->fifo[i].indexNext) {
        if (strcmp(vm->fifo[i].src, key) == 0) {
            VirtualManager_CopyText(vm->fifo[i].value, value);
            // An entry made without a point is taken over by the point now reporting, so that its
            // next change goes straight to the entry. An entry that has a point keeps it.
            if (point != NULL && vm->fifo[i].point == NULL) {
                vm->fifo[i].point = point;
                point->queued = i;
            }
            return 0;
        }
    }
    // Tested after the search for a waiting entry, so a full queue still accepts newer values for
    // sources that are already in it.
    if (vm->count >= VIRTUALMANAGER_FIFO_SIZE) {
        if (point == NULL || !point->queueRefused)
            wrintf("VirtualManager_EnqueueUpdate: queue full, dropping update for %s\n", key);
        if (point != NULL)
            point->queueRefused = 1;
        return -2;
    }
    // With count below the queue size, the slot at tail is free. It becomes the head of its hash
    // chain, and point and entry are linked both ways so that either side can clear the link.
    VirtualUpdate* entry = &vm->fifo[vm->tail];
    memcpy(entry->src, key, sizeof key);
    VirtualManager_CopyText(entry->value, value);
    entry->point = point;
    entry->indexNext = vm->fifoBuckets[slot];
    vm->fifoBuckets[slot] = (int16_t)vm->tail;
    if (point != NULL) {
        point->queued = (int16_t)vm->tail;
        point->queueRefused = 0;
    }
    // The ring wraps: after the last slot, VIRTUALMANAGER_FIFO_SIZE - 1, tail returns to 0. Since
    // head and tail are equal both when empty and when full, count tells the two apart.
    vm->tail = (vm->tail + 1) % VIRTUALMANAGER_FIFO_SIZE;
    vm->count++;
    return 0;
}

// Queues a report that belongs to no point object. It does not start sending; the entry leaves
// with the next pump.
int VirtualManager_EnqueueUpdate(const char* src, const char* value)
{
    return VirtualManager_Enqueue(src, value, NULL);
}

int VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value)
{
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL || point == NULL || value == NULL || point->device == NULL)
        return -1;
    int r;
    // queued is the index of the point's entry in the ring, and 0 is a valid one, so a point
    // without an entry must hold -1.
    if (point->queued >= 0) {
        // Already waiting: the newer value takes its place.
        VirtualManager_CopyText(vm->fifo[point->queued].value, ComValue_ToString(value));
        r = 0;
    } else if (vm->count >= VIRTUALMANAGER_FIFO_SIZE && point->queueRefused) {
        // Refused before and still no place: neither texts nor a lookup.
        r = -2;
    } else {
        char src[VIRTUALUPDATE_TEXT];
        snprintf(src, sizeof src, "%s.%s", point->device->id.text, point->name);
        r = VirtualManager_Enqueue(src, ComValue_ToString(value), point);
    }
    // The pump may send the new entry at once, so point->queued can be -1 again when this returns.
    if (r == 0)
        VirtualManager_PumpUpdates();
    return r;
}

// Must be called before a queued point is freed: sending the entry would otherwise write to the
// point through the stale pointer. The report itself stays in the queue and is still sent under
// its source text.
void VirtualManager_ForgetPoint(VirtualPoint* point)
{
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL || point == NULL || point->queued < 0)
        return;
    if (vm->fifo[point->queued].point == point)
        vm->fifo[point->queued].point = NULL;
    point->queued = -1;
}

// Call it before head moves on and while the entry still holds its source, since the chain is
// found by hashing that text again. Afterwards the point counts as not waiting, and its next
// change takes a new entry at the tail.
static void VirtualManager_UnindexHead(VirtualManager* vm)
{
    int16_t head = (int16_t)vm->head;
    uint32_t slot = VirtualManager_SourceSlot(vm, vm->fifo[head].src);
    for (int16_t* p = &vm->fifoBuckets[slot]; *p >= 0; p = &vm->fifo[*p].indexNext) {
        if (*p == head) {
            *p = vm->fifo[head].indexNext;
            break;
        }
    }
    vm->fifo[head].indexNext = -1;
    if (vm->fifo[head].point != NULL)
        vm->fifo[head].point->queued = -1;
    vm->fifo[head].point = NULL;
}

int VirtualManager_PumpUpdates(void)
{
    VirtualManager* vm = g_VirtualManager;
    // Without the update session the reports wait in the queue.
    if (vm == NULL || vm->updateSession == NULL)
        return 0;
    // Sends in queue order until the queue is empty or all places in flight are taken. On any
    // failure the entry stays at the head and is tried again by the next pump, so no report is
    // lost or overtaken.
    while (vm->count > 0 && vm->inFlight < VIRTUALMANAGER_IN_FLIGHT) {
        VirtualUpdate* entry = &vm->fifo[vm->head];
        json_t* body = jansson_pack("{s:s, s:s}", "src", entry->src, "value", entry->value);
        if (body == NULL) {
            wrintf("VirtualManager_PumpUpdates: wComSession_CreateJSONMessage failed for %s\n", entry->src);
            break;
        }
        ComMessage* sent = NULL;
        int r = s_sessions.sendValue(s_sessions.context, vm->updateSession, body, VirtualManager_PointUpdateCallback, vm,
                                     &sent);
        jansson_decref(body);
        if (r == -1) {
            wrintf("VirtualManager_PumpUpdates: wComSession_CreateJSONMessage failed for %s\n", entry->src);
            break;
        }
        if (r != 0) {
            wrintf("VirtualManager_PumpUpdates: wComSession_SendMessage failed with error code: %d\n", r);
            break;
        }
        // The message is remembered so that VirtualManager_Dispose can detach its callback.
        for (int i = 0; i < VIRTUALMANAGER_IN_FLIGHT; i++) {
            if (vm->flight[i] == NULL) {
                vm->flight[i] = sent;
                break;
            }
        }
        vm->inFlight++;
        // The entry leaves the queue only after a successful send, and its chain is cleaned before
        // head advances because the cleanup works on the entry at head.
        VirtualManager_UnindexHead(vm);
        vm->head = (vm->head + 1) % VIRTUALMANAGER_FIFO_SIZE;
        vm->count--;
    }
    return 0;
}

int VirtualManager_PointUpdateCallback(void* owner, uint32_t event, ComMessage* message, ComMessage*, uint64_t)
{
    VirtualManager* vm = (VirtualManager*)owner;
    // The owner is only compared here, not read, so a message that outlived its manager is
    // ignored. Events other than the removal do not free a place.
    if (vm == NULL || vm != g_VirtualManager || event != ComMessage_Event_REMOVED)
        return 0;
    for (int i = 0; i < VIRTUALMANAGER_IN_FLIGHT; i++)
        if (vm->flight[i] == message)
            vm->flight[i] = NULL;
    if (vm->inFlight > 0)
        vm->inFlight--;
    // The freed place is used at once, which keeps the queue moving between the periodic cycles.
    VirtualManager_PumpUpdates();
    return 0;
}

// now must come from the same clock as the time given to VirtualManager_Work, which compares the
// two. 0 stands for "no viewer".
void VirtualManager_SetViewerHeartbeat(uint64_t now)
{
    if (g_VirtualManager != NULL)
        g_VirtualManager->viewerHeartbeat = now;
}

int VirtualManager_Work(uint64_t now)
{
    VirtualManager* vm = g_VirtualManager;
    if (vm == NULL)
        return 0;
    // Clearing the time makes the timeout show up once and not in every cycle; the next heartbeat
    // starts the watch again.
    if (vm->viewerHeartbeat != 0 && now > vm->viewerHeartbeat + VIRTUALMANAGER_HEARTBEAT_MS) {
        vm->viewerHeartbeat = 0;
        wrintf("VirtualManager_Work: Heartbeat timeout\r\n");
    }
    // The next node is read after the device's cycle, so that cycle must not remove its own
    // device. Devices run before the pump, so what they report can leave in the same pass.
    for (LinkedListNode* n = vm->devices.head; n != NULL; n = n->next)
        VirtualDevice_Work((VirtualDevice*)n->item, now);
    VirtualManager_PumpUpdates();
    // lastFifoLog is 0 at the start, so the first cycle logs the queue state straight away and
    // later ones at the set spacing.
    if (vm->lastFifoLog == 0 || now >= vm->lastFifoLog + VIRTUALMANAGER_FIFO_LOG_MS) {
        vm->lastFifoLog = now;
        wrintf("VirtualManager FIFO: queued=%d/%d inFlight=%d/%d head=%d tail=%d\n", vm->count,
               VIRTUALMANAGER_FIFO_SIZE, vm->inFlight, VIRTUALMANAGER_IN_FLIGHT, vm->head, vm->tail);
    }
    return 0;
}

void VirtualManager_TaskWork(StateMachineWorkerTask* task, uint64_t now)
{
    // A task whose context is not the present manager is ignored.
    if (task == NULL || task->context != g_VirtualManager)
        return;
    VirtualManager_Work(now);
}

// ---- the cloud commands ---------------------------------------------------------

static json_t* VirtualManager_DeviceSummary(VirtualDevice* device, int listModel)
{
    json_t* doc = device->document;
    json_t* points = jansson_array();
    // jansson_array_append_new takes over the new value, so nothing has to be released here.
    // Without memory for the array the loop is skipped.
    for (LinkedListNode* n = device->points.head; n != NULL && points != NULL; n = n->next)
        jansson_array_append_new(points, VirtualPoint_GetData((VirtualPoint*)n->item));
    const char* model = listModel && device->model != NULL ? device->model->name : JSON_getString(doc, "model", "", NULL);
    // Every "s" needs a text, hence the defaults for keys the document may lack. "o*" hands over
    // the array's reference and leaves "points" out when the array is NULL.
    return jansson_pack("{s:s, s:s, s:s, s:s, s:o*}", "id", device->id.text, "type",
                        JSON_getString(doc, "type", "device", NULL), "model", model, "name",
                        JSON_getString(doc, "name", VIRTUALPOINT_DEFAULT_NAME, NULL), "points", points);
}

static json_t* VirtualManager_ModelSummary(const VirtualModel* model)
{
    // The keys differ from the field names: the model's name goes out as "model" and its
    // description as "name".
    return jansson_pack("{ s:s s:s s:s }", "type", model->type, "model", model->name, "name", model->description);
}

static int VirtualManager_PointCommand(json_t* body, json_t** reply)
{
    const char* cmd = JSON_getString(body, "cmd", NULL, NULL);
    if (cmd == NULL) {
        wrintf("VirtualManager_JSON_Received: point > cmd missing\r\n");
        *reply = jansson_object();
        return -1;
    }
    const char* address = JSON_getString(body, "id", NULL, NULL);
    uuid id;
    const char* name = NULL;
    // On success name points into the body's text, so it may be used only while the body lives.
    int r = VirtualManager_ParseDestination(address, &id, &name);
    if (r != 0) {
        wrintf("VirtualManager_JSON_Received: point > ParseDestination failed: %d\r\n", r);
        *reply = jansson_object();
        return -1;
    }
    wrintf("VirtualManager_JSON_Received: point > cmd = %s, id = %s, name = %s\r\n", cmd, id.text, name);
    VirtualDevice* device = NULL;
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0)
        return 0;
    VirtualPoint* point = NULL;
    if (VirtualDevice_GetPoint(device, name, &point) != 0) {
        *reply = jansson_string("Point not found!");
        return -2;
    }
    // Answers with the point's current value; a successful "set" below answers with the received
    // one.
    if (strcmp(cmd, "get") == 0) {
        *reply = jansson_pack("{s:s}", "value", ComValue_ToString(&point->current));
        return 0;
    }
    int pulse = strcmp(cmd, "pulse") == 0;
    if (!pulse && strcmp(cmd, "set") != 0) {
        *reply = jansson_string("Unknown command!");
        return -3;
    }
    const char* text = JSON_getString(body, "value", NULL, NULL);
    ComValue value{};
    // A positive result means the text was parsed. "set" needs both a text and such a result,
    // while "pulse" may come without a value.
    int parsed = text != NULL ? ComValue_Parse(text, &value) : 0;
    if (!pulse && text == NULL) {
        *reply = jansson_string("Value missing!");
        return -5;
    }
    if (!pulse && parsed <= 0) {
        *reply = jansson_string("Invalid value!");
        return -6;
    }
    // A value of type NONE is passed on as NULL, so the point can tell that no value was given.
    r = VirtualPoint_ReceivedValue(point, value.type == ComValue_Type_NONE ? NULL : &value);
    if (r == 0) {
        *reply = jansson_pack("{s:s}", "value", ComValue_ToString(&point->received));
        return 0;
    }
    // An unchanged value is no error: the sender gets a text saying so and the positive result 1.
    if (r == 1) {
        *reply = jansson_string("No difference in value!");
        return 1;
    }
    wrintf("VirtualManager_JSON_Received: point > set > VirtualPoint_ReceivedValue failed: %d\r\n", r);
    *reply = jansson_string("Failed to set value!");
    return 1;
}

static int VirtualManager_ConnectCommand(json_t* body, json_t** reply, int connect)
{
    const char* src = JSON_getString(body, "src", NULL, NULL);
    const char* dst = JSON_getString(body, "dst", NULL, NULL);
    if (src == NULL || dst == NULL)
        return 0;
    wrintf("VirtualManager_JSON_Received: connect > src = %s, dst = %s\r\n", src, dst);
    uuid srcId;
    uuid dstId;
    // Both ends must begin with a UUID, but only the source's device is looked up. The destination
    // is not searched for here, so the request may name a device that is not listed.
    if (uuid_ParseL(&srcId, src) != 36 || uuid_ParseL(&dstId, dst) != 36) {
        wrintf("VirtualManager_JSON_Received: connect > uuid_tryParse failed");
        return 0;
    }
    uuid_Update(&srcId);
    VirtualDevice* device = NULL;
    if (VirtualManager_GetDeviceByID(srcId.text, &device) != 0) {
        wrintf("VirtualManager_JSON_Received: connect > srcDevice not found");
        return 0;
    }
    const char* dot = strchr(src, '.');
    if (dot == NULL) {
        wrintf("Name not found in destination: \"%s\"", src);
        return 0;
    }
    if (dot[1] == '\0') {
        wrintf("Name to short in destination: \"%s\"", src);
        return 0;
    }
    // The connection is kept on the source's side: its point gets the whole destination text. The
    // result is passed back as it is, with an empty object as the reply in either case.
    int r = connect ? VirtualDevice_ConnectPoint(device, dot + 1, dst) : VirtualDevice_DisconnectPoint(device, dot + 1, dst);
    wrintf("VirtualManager_JSON_Received: connect > result = %d\r\n", r);
    *reply = jansson_object();
    return r;
}

static int VirtualManager_ModelCommand(json_t* body, json_t** reply)
{
    VirtualManager* vm = g_VirtualManager;
    const char* cmd = JSON_getString(body, "cmd", NULL, NULL);
    if (cmd == NULL) {
        *reply = jansson_object();
        return -1;
    }
    if (strcmp(cmd, "list") == 0) {
        json_t* list = jansson_array();
        for (LinkedListNode* n = vm->models.head; n != NULL && list != NULL; n = n->next)
            jansson_array_append_new(list, VirtualManager_ModelSummary((VirtualModel*)n->item));
        *reply = list;
        return 0;
    }
    if (strcmp(cmd, "get") != 0)
        return -3;
    const char* name = JSON_getString(body, "model", NULL, NULL);
    if (name == NULL)
        return -1;
    VirtualModel* model = VirtualManager_GetModel(name);
    if (model == NULL)
        return -2;
    json_t* summary = VirtualManager_ModelSummary(model);
    if (model->get != NULL) {
        json_t* data = model->get(model->user);
        // jansson_object_set takes its own reference, so the one received from the callback is
        // released right after. Anything but an object is dropped and the summary goes out without
        // "data".
        if (jansson_is_object(data) && summary != NULL)
            jansson_object_set(summary, "data", data);
        jansson_decref(data);
    }
    *reply = summary;
    return 0;
}

static int VirtualManager_CreateCommand(json_t* body, json_t** reply)
{
    char* text = jansson_dumps(body, JSON_COMPACT);
    wrintf("VirtualManager_JSON_Received: create > %s\r\n", text != NULL ? text : "");
    WAllocator_Free(text);
    const char* name = JSON_getString(body, "model", NULL, NULL);
    if (name == NULL)
        return -1;
    VirtualModel* model = VirtualManager_GetModel(name);
    if (model == NULL)
        return -2;
    if (model->create == NULL) {
        wrintf("Virtual %s create function not implemented!", model->name);
        return -3;
    }
    // Checked before VirtualManager_CreateDevice, which writes into the body.
    if (!jansson_is_object(jansson_object_get(body, "data")))
        return -4;
    // The device takes its own reference on the body: the session releases its one.
    VirtualDevice* device = NULL;
    int r = VirtualManager_CreateDevice(model->name, body, &device);
    // An existing device, reported as 1, is refused as well: a "create" with a known id, or with a
    // known name and no valid id, answers -5 and leaves that device unchanged.
    if (r != 0) {
        wrintf("VirtualManager_JSON_Received: create > VirtualManager_CreateDevice failed: %i", r);
        return -5;
    }
    *reply = VirtualManager_DeviceSummary(device, 0);
    return 0;
}

// Finds the device a command names in "id". Gives -1 in result when the key is missing and -2 when
// no such device is listed; callers test the returned pointer and pass the result on.
static VirtualDevice* VirtualManager_CommandDevice(json_t* body, int* result)
{
    const char* id = JSON_getString(body, "id", NULL, NULL);
    if (id == NULL) {
        *result = -1;
        return NULL;
    }
    VirtualDevice* device = NULL;
    *result = VirtualManager_GetDeviceByID(id, &device) == 0 ? 0 : -2;
    return device;
}

static int VirtualManager_DeleteCommand(VirtualDevice* device, json_t** reply)
{
    char path[FOLDER_PATH_SIZE];
    // A file the files module spares could not go: refused before the
    // module side is torn down.
    if (VirtualDevice_Path(device, path, sizeof path) != 0 || File_IsProtected(path)) {
        wrintf("VirtualManager_JSON_Received: delete > VirtualManager_DestroyDevice failed: %i", -2);
        return -3;
    }
    VirtualModel* model = device->model;
    // Runs while the device still exists, because the callback is given the device's own id text.
    if (model != NULL && model->destroy != NULL)
        model->destroy(model->user, device->id.text);
    int r = VirtualManager_DestroyDevice(&device, 1);
    // A file that could not be removed makes VirtualManager_DestroyDevice return before it unlists
    // anything, so device is still valid below.
    if (r != 0) {
        wrintf("VirtualManager_JSON_Received: delete > VirtualManager_DestroyDevice failed: %i", r);
        // The device stays listed: its module side comes back.
        int c = VirtualDevice_ModelCreate(device, jansson_object_get(device->document, "data"));
        wrintf("VirtualManager_JSON_Received: delete > module side re-created: %i", c);
        return -3;
    }
    *reply = jansson_object();
    return 0;
}

// Checks the message, then picks the handler by method name. Each value put into reply is a new
// one for the caller to release; it stays NULL when a command has no answer. 0 is the usual
// success code, negative ones are errors of the single command.
int VirtualManager_JSON_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    json_t* unused = NULL;
    if (reply == NULL)
        reply = &unused;
    *reply = NULL;
    VirtualManager* vm = (VirtualManager*)context;
    if (message == NULL || message->method.type != ComValue_Type_STRING)
        return 0;
    // Comes before the method is looked at, so a message that fails this check triggers no command
    // and gets no reply.
    if (!wComSession_IsAuthenticated(message)) {
        ComMessage_Print("VirtualManager_JSON_Received: Message not decrypted and signed by a trusted key!", message);
        return -1;
    }
    // Refuses commands while Initialize has not finished, or when the session belongs to another
    // manager.
    if (vm == NULL || vm != g_VirtualManager)
        return -1;
    const char* method = message->method.data.string;
    wrintf("VirtualManager_JSON_Received: method = %s\r\n", method);
    int r = 0;
    if (strcmp(method, "list") == 0) {
        json_t* list = jansson_array();
        for (LinkedListNode* n = vm->devices.head; n != NULL && list != NULL; n = n->next)
            jansson_array_append_new(list, VirtualManager_DeviceSummary((VirtualDevice*)n->item, 1));
        *reply = list;
        return 0;
    }
    if (strcmp(method, "heartbeat") == 0) {
        VirtualManager_SetViewerHeartbeat(now);
        *reply = jansson_pack("{s:s}", "status", "alive");
        return 0;
    }
    if (strcmp(method, "points") == 0) {
        const char* cmd = JSON_getString(body, "cmd", NULL, NULL);
        if (cmd == NULL) {
            *reply = jansson_object();
            return -1;
        }
        json_t* list = jansson_array();
        // Any other "cmd" answers with an empty list.
        if (strcmp(cmd, "get") == 0) {
            for (LinkedListNode* n = vm->devices.head; n != NULL && list != NULL; n = n->next) {
                VirtualDevice* device = (VirtualDevice*)n->item;
                for (LinkedListNode* p = device->points.head; p != NULL; p = p->next)
                    jansson_array_append_new(list, jansson_pack("{s:s, s:s}", "id", device->id.text, "name",
                                                                ((VirtualPoint*)p->item)->name));
            }
        }
        *reply = list;
        return 0;
    }
    if (strcmp(method, "point") == 0)
        return VirtualManager_PointCommand(body, reply);
    // One of the two names matched already, so the first letter is enough to tell "connect" from
    // "disconnect".
    if (strcmp(method, "connect") == 0 || strcmp(method, "disconnect") == 0)
        return VirtualManager_ConnectCommand(body, reply, method[0] == 'c');
    if (strcmp(method, "model") == 0)
        return VirtualManager_ModelCommand(body, reply);
    if (strcmp(method, "create") == 0)
        return VirtualManager_CreateCommand(body, reply);
    if (strcmp(method, "get") == 0) {
        VirtualDevice* device = VirtualManager_CommandDevice(body, &r);
        if (device == NULL)
            return r;
        const char* type = JSON_getString(body, "type", NULL, NULL);
        if (type != NULL && strcmp(type, "device") == 0) {
            *reply = VirtualManager_DeviceSummary(device, 0);
            return 0;
        }
        // Without "type": "device" the answer is the configuration: the staged one if there is
        // any, else the one in force.
        json_t* data = VirtualDevice_GetData(device);
        if (data == NULL) {
            wrintf("VirtualManager_JSON_Received: VirtualDevice_GetData failed!");
            return -3;
        }
        *reply = data;
        return 0;
    }
    if (strcmp(method, "set") == 0) {
        VirtualDevice* device = VirtualManager_CommandDevice(body, &r);
        if (device == NULL)
            return r;
        // A borrowed reference that lives with the body, so it is not released here.
        json_t* data = jansson_object_get(body, "data");
        if (!jansson_is_object(data))
            return -3;
        // Only stages the configuration; the running device changes with a later "commit".
        // Repeating "set" before that leaves the latest data staged.
        r = VirtualDevice_SetData(device, data);
        if (r != 0) {
            wrintf("VirtualManager_JSON_Received: set > VirtualDevice_SetData failed: %i", r);
            return -4;
        }
        *reply = jansson_object();
        return 0;
    }
    if (strcmp(method, "commit") == 0) {
        VirtualDevice* device = VirtualManager_CommandDevice(body, &r);
        if (device == NULL)
            return r;
        r = VirtualDevice_CommitData(device);
        // The exact reason is only logged; the sender gets -4 for each kind of failure.
        if (r != 0) {
            wrintf("VirtualManager_JSON_Received: commit > VirtualDevice_CommitData failed: %i", r);
            return -4;
        }
        *reply = jansson_object();
        return 0;
    }
    if (strcmp(method, "delete") == 0) {
        VirtualDevice* device = VirtualManager_CommandDevice(body, &r);
        if (device == NULL)
            return r;
        return VirtualManager_DeleteCommand(device, reply);
    }
    // An unknown method is ignored: result 0 and no reply.
    return 0;
}
