/*
 * Holds one device's points and its JSON document, and keeps both in step with a file on disk.
 * Initialisation takes the saved connections and values into the document and then calls the
 * model's create; points made through VirtualDevice_CreatePoint pick up both from there. Saving
 * goes the other way: the document is rebuilt from the live points and written out, from the work
 * pass once something is dirty. New model data waits in a separate ".save" file until a commit
 * destroys, recreates and saves, rolling back on failure. Lookups by name use a hash index that is
 * rebuilt when a point is created or destroyed.
 */
#include "virtual/VirtualDevice.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComValue.h"
#include "foundation/File.h"
#include "foundation/Folder.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualManager.h"
#include "virtual/VirtualPoint.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// folder + '/' + 36 + '.' + model + ".bad" fit the shared path buffer's size.
constexpr size_t VIRTUALDEVICE_PATH_SIZE = FOLDER_PATH_SIZE;

// Paths are built from this on each use instead of being stored, so they follow the manager's
// folder and also work before a manager exists.
static const char* VirtualDevice_Folder(void)
{
    return g_VirtualManager != NULL && g_VirtualManager->folder != NULL ? g_VirtualManager->folder
                                                                        : VIRTUALMANAGER_FOLDER;
}

// Returns 0 or -1. When out has room, a failure leaves it an empty string, also when the path
// would not fit, so a cut path never names another file.
int VirtualDevice_Path(const VirtualDevice* device, char* out, size_t size)
{
    if (out == NULL || size == 0)
        return -1;
    out[0] = '\0';
    if (device == NULL || device->model == NULL || device->model->name == NULL)
        return -1;
    // The file name comes from the parsed id's own text and the registered
    // model name, never from the document's "id" or "name".
    char component[256];
    int n = snprintf(component, sizeof component, "%s.%s", device->id.text, device->model->name);
    if (n < 0 || (size_t)n >= sizeof component || !Folder_IsSafeComponent(component))
        return -1;
    n = snprintf(out, size, "%s/%s", VirtualDevice_Folder(), component);
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

static int VirtualDevice_FileExists(const char* path)
{
    char resolved[FOLDER_PATH_SIZE];
    struct stat st;
    // lstat looks at the entry itself, so a link counts as existing even when its target is gone.
    return Folder_ResolvePath(path, resolved, sizeof resolved) == 0 && resolved[0] != '\0' && lstat(resolved, &st) == 0;
}

// The device file as an object (new reference), or NULL.
static json_t* VirtualDevice_ReadFile(const char* path)
{
    json_error_t error;
    json_t* file = jansson_load_file(path, 0, &error);
    if (file != NULL && !jansson_is_object(file)) {
        wrintf("VirtualDevice_LoadFile: %s is not an object", path);
        jansson_decref(file);
        file = NULL;
    }
    return file;
}

// Only these two entries come from the file; everything else, "data" included, stays as the given
// document has it. An entry that is missing or of the wrong type leaves the document's own in
// place. jansson_object_set takes its own reference, so the caller can release file afterwards.
static void VirtualDevice_TakeSaved(VirtualDevice* device, json_t* file, const char* path)
{
    json_t* connections = jansson_object_get(file, "connections");
    if (jansson_is_array(connections))
        jansson_object_set(device->document, "connections", connections);
    json_t* values = jansson_object_get(file, "values");
    if (jansson_is_object(values))
        jansson_object_set(device->document, "values", values);
    wrintf("VirtualDevice_LoadFile: %s", path);
}

// Returns 0 when the file was read and 1 when nothing was taken. Only the document changes: points
// that exist already get the loaded connections through VirtualDevice_ConnectPoints.
int VirtualDevice_LoadFile(VirtualDevice* device)
{
    char path[VIRTUALDEVICE_PATH_SIZE];
    if (device == NULL || device->document == NULL || VirtualDevice_Path(device, path, sizeof path) != 0)
        return 1;
    json_t* file = VirtualDevice_ReadFile(path);
    if (file == NULL)
        return 1;
    VirtualDevice_TakeSaved(device, file, path);
    jansson_decref(file);
    return 0;
}

// Hashes length bytes and not up to the terminator, so the name part of "name>target" gives the
// same value as the bare name. The seed enters each hash, so an index can only be searched under
// the seed it was built with. The last step folds high bits into the low ones, which are all that
// the slot mask keeps.
static uint32_t VirtualDevice_NameHash(const char* name, size_t length)
{
    uint32_t h = 2166136261u ^ (g_VirtualManager != NULL ? g_VirtualManager->seed : 0u);
    for (size_t i = 0; i < length; i++) {
        h ^= (uint8_t)name[i];
        h *= 16777619u;
    }
    return h ^ (h >> 15);
}

// Builds an open-addressing table of borrowed point pointers. Its size is a power of two, so that
// count - 1 works as a mask, and at least twice the number of points: 4 points give 8 slots, 5
// give 16. That leaves empty slots, and an empty slot is what ends a search.
static void VirtualDevice_IndexPoints(VirtualDevice* device)
{
    WAllocator_Free(device->pointSlots);
    device->pointSlots = NULL;
    device->pointSlotCount = 0;
    uint32_t count = 8;
    while (count < (uint32_t)device->points.count * 2)
        count *= 2;
    VirtualPoint** slots = (VirtualPoint**)WAllocator_Calloc(count * sizeof(VirtualPoint*));
    if (slots == NULL)
        return; // lookups walk the list
    for (LinkedListNode* n = device->points.head; n != NULL; n = n->next) {
        VirtualPoint* point = (VirtualPoint*)n->item;
        uint32_t slot = VirtualDevice_NameHash(point->name, strlen(point->name)) & (count - 1);
        // Probing stops at an equal name as well, so of points with the same name the first in the
        // list keeps the slot, just as a walk of the list would find it.
        while (slots[slot] != NULL && strcmp(slots[slot]->name, point->name) != 0)
            slot = (slot + 1) & (count - 1);
        if (slots[slot] == NULL)
            slots[slot] = point;
    }
    device->pointSlots = slots;
    device->pointSlotCount = count;
}

static void VirtualDevice_DisposePoints(VirtualDevice* device)
{
    WAllocator_Free(device->pointSlots);
    device->pointSlots = NULL;
    device->pointSlotCount = 0;
    VirtualPoint* point;
    while ((point = (VirtualPoint*)LinkedList_RemoveFirst(&device->points)) != NULL)
        VirtualPoint_DisposePtr(&point);
    LinkedList_Dispose(&device->points);
}

// Returns 0, -2 when the device file cannot be read, set aside or written, or -3 when the model's
// create fails. After a failure the contents are disposed already, and only the memory of the
// struct is left to the caller.
int VirtualDevice_Initialize(VirtualDevice* device, VirtualModel* model, json_t* document)
{
    if (device == NULL)
        return -2;
    memset(device, 0, sizeof(*device));
    device->model = model;
    // The document is shared with the caller and not copied, so later changes to its entries show
    // on both sides.
    device->document = jansson_incref(document);
    LinkedList_Initialize(&device->points);
    // The id must be settled before VirtualDevice_Path, which builds the file name from its text.
    if (uuid_Parse(&device->id, JSON_getString(document, "id", "", NULL)) != 0)
        uuid_Clear(&device->id);
    uuid_Update(&device->id);

    char path[VIRTUALDEVICE_PATH_SIZE];
    int pathOk = VirtualDevice_Path(device, path, sizeof path) == 0;
    int loaded = 0;
    if (pathOk && VirtualDevice_FileExists(path)) {
        json_t* file = VirtualDevice_ReadFile(path);
        if (file != NULL) {
            VirtualDevice_TakeSaved(device, file, path);
            jansson_decref(file);
            loaded = 1;
        } else {
            // A damaged file may be a hand edit or a newer firmware's: it is
            // kept aside, never silently replaced.
            char bad[VIRTUALDEVICE_PATH_SIZE];
            int n = snprintf(bad, sizeof bad, "%s.bad", path);
            int aside = n > 0 && (size_t)n < sizeof bad && File_Rename(path, bad) == 0;
            // Going on would let the save below overwrite the damaged file, so the device is
            // refused instead.
            if (!aside) {
                wrintf("VirtualDevice_Initialize: device file %s does not load and could not be kept aside; left as it is",
                       path);
                VirtualDevice_Dispose(device);
                return -2;
            }
            wrintf("VirtualDevice_Initialize: device file %s does not load, kept as %s; writing a fresh one", path, bad);
        }
    }
    // This runs for a new device and for one whose file was set aside. An unusable path also ends
    // here, since VirtualDevice_SaveFile refuses it. A device whose file was loaded is not saved:
    // without points yet, the rebuild would replace the connections just taken with an empty
    // array.
    if (!loaded && VirtualDevice_SaveFile(device) != 0) {
        VirtualDevice_Dispose(device);
        return -2;
    }

    // The create comes last because VirtualDevice_CreatePoint looks up the stored value and the
    // connections in the document.
    if (model != NULL && model->create != NULL) {
        int r = model->create(model, model->user, jansson_object_get(document, "data"), device);
        if (r != 0) {
            wrintf("VirtualDevice_Initialize: create > _Model->create failed: %i", r);
            VirtualDevice_Dispose(device);
            return -3;
        }
    }
    return 0;
}

// Returns 0, -1 without memory, or -2 for each failure of VirtualDevice_Initialize, its -3
// included. *out is written only on success.
int VirtualDevice_InitializePtr(VirtualModel* model, json_t* document, VirtualDevice** out)
{
    if (out == NULL)
        return -2;
    VirtualDevice* device = (VirtualDevice*)WAllocator_Alloc(sizeof(VirtualDevice));
    if (device == NULL)
        return -1;
    if (VirtualDevice_Initialize(device, model, document) != 0) {
        // VirtualDevice_Initialize has disposed the contents by now, so only the block itself is
        // freed.
        WAllocator_Free(device);
        return -2;
    }
    *out = device;
    return 0;
}

// Neither saves the device nor calls the model's destroy; a caller that needs either does it
// first. The struct itself is not freed.
void VirtualDevice_Dispose(VirtualDevice* device)
{
    if (device == NULL)
        return;
    VirtualDevice_DisposePoints(device);
    jansson_decrefp(&device->document);
    device->handle = NULL;
}

void VirtualDevice_DisposePtr(VirtualDevice** device)
{
    if (device == NULL || *device == NULL)
        return;
    VirtualDevice_Dispose(*device);
    WAllocator_Free(*device);
    *device = NULL;
}

// Rebuilds "connections" (point order, then slot order) and the input
// points' entries of "values"; other entries of "values" stay.
static int VirtualDevice_Rebuild(VirtualDevice* device)
{
    json_t* connections = jansson_array();
    if (connections == NULL)
        return -1;
    json_t* values = jansson_object_get(device->document, "values");
    if (!jansson_is_object(values)) {
        values = jansson_object();
        // jansson_object_set_new takes over the reference even when it fails, so values is not
        // released here, while connections still has to be.
        if (values == NULL || jansson_object_set_new(device->document, "values", values) != 0) {
            jansson_decref(connections);
            return -1;
        }
    }
    char text[1024];
    for (LinkedListNode* n = device->points.head; n != NULL; n = n->next) {
        VirtualPoint* point = (VirtualPoint*)n->item;
        for (int i = 0; i < VIRTUALPOINT_TARGETS; i++) {
            if (point->targets[i] == NULL)
                continue;
            int len = snprintf(text, sizeof text, "%s>%s", point->name, point->targets[i]);
            // A connection is stored whole or not at all, since a cut address would name another
            // target.
            if (len > 0 && (size_t)len < sizeof text)
                jansson_array_append_new(connections, jansson_string(text));
        }
        // The value is stored as text because VirtualDevice_CreatePoint reads it back with
        // jansson_string_value and passes it on as the point's stored value.
        if (point->direction == VirtualPointDirection_Input)
            jansson_object_set_new(values, point->name, jansson_string(ComValue_ToString(&point->received)));
    }
    return jansson_object_set_new(device->document, "connections", connections) == 0 ? 0 : -1;
}

// Returns 0, -1 without a device or document, or -2 when the path, the rebuild or the write fails.
int VirtualDevice_SaveFile(VirtualDevice* device)
{
    if (device == NULL || device->document == NULL)
        return -1;
    char path[VIRTUALDEVICE_PATH_SIZE];
    if (VirtualDevice_Path(device, path, sizeof path) != 0) {
        wrintf("jansson_dump_file: %i\r\n", -1);
        return -2;
    }
    if (VirtualDevice_Rebuild(device) != 0)
        return -2;
    int r = jansson_dump_file(device->document, path, JSON_INDENT(1));
    if (r == -6) {
        // The new content is in place; only the folder entry's sync failed.
        wrintf("VirtualDevice_SaveFile: %s saved, folder not synced", path);
    } else if (r != 0) {
        wrintf("jansson_dump_file: %i\r\n", r);
        return -2;
    }
    // The flags are cleared only after the write. A failed save leaves them and lastSave alone, so
    // the next VirtualDevice_Work tries again.
    for (LinkedListNode* n = device->points.head; n != NULL; n = n->next)
        ((VirtualPoint*)n->item)->dirty = 0;
    device->dirty = 0;
    device->lastSave = SystemMonotonicMS(NULL);
    return 0;
}

// A file that is not there counts as deleted. Only the device file is removed; a ".save" or ".bad"
// file beside it stays.
int VirtualDevice_Delete(VirtualDevice* device)
{
    char path[VIRTUALDEVICE_PATH_SIZE];
    if (VirtualDevice_Path(device, path, sizeof path) != 0)
        return -1;
    if (!VirtualDevice_FileExists(path))
        return 0;
    int r = File_Remove(path);
    if (r != 0) {
        wrintf("VirtualDevice_Delete: Failed to remove file %s with error code: %d\n", path, r);
        return -1;
    }
    return 0;
}

// Applies the saved connections; only those of the named point when only
// is given. The number newly made.
static int VirtualDevice_ApplyConnections(VirtualDevice* device, const char* only)
{
    json_t* connections = jansson_object_get(device->document, "connections");
    if (!jansson_is_array(connections))
        return 0;
    size_t onlyLength = only != NULL ? strlen(only) : 0;
    int made = 0;
    size_t i;
    json_t* entry;
    jansson_array_foreach(connections, i, entry)
    {
        const char* text = jansson_string_value(entry);
        if (text == NULL)
            continue;
        const char* arrow = strchr(text, '>');
        if (arrow == NULL)
            continue;
        // The length is compared first, so that "Out1" does not take the entries of "Out10": there
        // the arrow stands at 5 and onlyLength is 4.
        if (only != NULL && ((size_t)(arrow - text) != onlyLength || memcmp(text, only, onlyLength) != 0))
            continue;
        VirtualPoint* point = NULL;
        // The whole entry can be passed, because VirtualDevice_GetPoint stops reading the name at
        // '>'.
        if (VirtualDevice_GetPoint(device, text, &point) != 0)
            continue;
        if (VirtualPoint_Connect(point, arrow + 1) == 0)
            made++;
    }
    wrintf("%s: %i new connections made", device->id.text, made);
    return made;
}

int VirtualDevice_ConnectPoints(VirtualDevice* device)
{
    if (device == NULL || device->document == NULL)
        return 0;
    return VirtualDevice_ApplyConnections(device, NULL);
}

// Takes over the reference to definition on each path, failures included, so the caller must not
// release it. Returns 0, -1 without a device or name, or -2 when the point cannot be made or
// listed; out is written only on success. An equal name is not refused, which
// VirtualDevice_ModelCreate relies on when it remakes points.
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* definition, VirtualPoint** out)
{
    const char* name = JSON_getString(definition, "name", NULL, NULL);
    if (device == NULL || name == NULL) {
        wrintf("VirtualDevice_CreatePoint: name not found in _Data\r\n");
        jansson_decref(definition);
        return -1;
    }
    const char* stored = NULL;
    json_t* values = device->document != NULL ? jansson_object_get(device->document, "values") : NULL;
    if (jansson_is_object(values))
        stored = jansson_string_value(jansson_object_get(values, name));
    VirtualPoint* point = NULL;
    int r = VirtualPoint_InitializePtr(device, definition, stored, &point);
    // name belongs to definition and may be gone after this, so the code below uses point->name.
    jansson_decref(definition);
    if (r != 0)
        return -2;
    if (LinkedList_AddLast(&device->points, point) != 0) {
        VirtualPoint_DisposePtr(&point);
        return -2;
    }
    // The index comes before the connections, since applying them looks the new point up by name.
    VirtualDevice_IndexPoints(device);
    // Only the saved connections naming this point can be new: applying all
    // of them for every point would cost points x connections per device.
    VirtualDevice_ApplyConnections(device, point->name);
    if (out != NULL)
        *out = point;
    return 0;
}

// Returns -1 and leaves the point alone when it is not in this device's list. The document is not
// touched, so the point's saved connections stay there until the next rebuild, and a point remade
// before that can take them up again.
int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point)
{
    if (device == NULL || point == NULL || *point == NULL)
        return -1;
    if (LinkedList_Remove(&device->points, *point) == NULL)
        return -1;
    VirtualPoint_DisposePtr(point);
    // The old index still holds the pointer just freed, so it must be rebuilt before the next
    // lookup.
    VirtualDevice_IndexPoints(device);
    return 0;
}

// Returns 0 when found and 1 when not; out may be NULL for a mere test. Anything from '>' on is
// ignored, so "Out1>x" finds the point "Out1".
int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out)
{
    if (device == NULL || name == NULL)
        return 1;
    const char* arrow = strchr(name, '>');
    size_t length = arrow != NULL ? (size_t)(arrow - name) : strlen(name);
    if (device->pointSlots != NULL) {
        uint32_t mask = device->pointSlotCount - 1;
        for (uint32_t slot = VirtualDevice_NameHash(name, length) & mask; device->pointSlots[slot] != NULL;
             slot = (slot + 1) & mask) {
            VirtualPoint* point = device->pointSlots[slot];
            // The terminator check makes the match exact: for "Out1" the name "Out10" passes
            // strncmp over 4 characters but has '0' at index 4.
            if (strncmp(point->name, name, length) == 0 && point->name[length] == '\0') {
                if (out != NULL)
                    *out = point;
                return 0;
            }
        }
        return 1;
    }
    // Without an index, as after a failed allocation, the list gives the same answer, only slower.
    for (LinkedListNode* n = device->points.head; n != NULL; n = n->next) {
        VirtualPoint* point = (VirtualPoint*)n->item;
        if (strncmp(point->name, name, length) == 0 && point->name[length] == '\0') {
            if (out != NULL)
                *out = point;
            return 0;
        }
    }
    return 1;
}

int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* name, const char* address)
{
    VirtualPoint* point = NULL;
    if (VirtualDevice_GetPoint(device, name, &point) != 0)
        return -1;
    return VirtualPoint_Connect(point, address);
}

int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* name, const char* address)
{
    VirtualPoint* point = NULL;
    if (VirtualDevice_GetPoint(device, name, &point) != 0)
        return -1;
    return VirtualPoint_Disconnect(point, address);
}

// now must be on the clock of SystemMonotonicMS, because it is compared with lastSave, which
// VirtualDevice_SaveFile takes from there. The result is 0 even when a save fails.
int VirtualDevice_Work(VirtualDevice* device, uint64_t now)
{
    if (device == NULL)
        return 0;
    int dirty = device->dirty;
    for (LinkedListNode* n = device->points.head; n != NULL; n = n->next) {
        VirtualPoint* point = (VirtualPoint*)n->item;
        VirtualPoint_Work(point, now);
        // Read after the point has worked, so a change made in this pass counts at once.
        dirty |= point->dirty;
    }
    // The interval limits how often a device that keeps changing writes its file; changes in
    // between are gathered into one save.
    if (dirty && now >= device->lastSave + VIRTUALDEVICE_SAVE_MS)
        VirtualDevice_SaveFile(device);
    return 0;
}

// This and the next two functions only forward to the manager; the device argument has no effect
// on the result.
int VirtualDevice_TransmitPoint(VirtualDevice*, VirtualPoint* point, const char* address, const ComValue* value)
{
    return VirtualManager_TransmitPoint(point, address, value);
}

int VirtualDevice_PointUpdate(VirtualDevice*, VirtualPoint* point, const ComValue* value)
{
    return VirtualManager_PointUpdate(point, value);
}

int VirtualDevice_ReceivePoint(VirtualDevice*, const char* address, ComValue* value)
{
    return VirtualManager_ReceivePoint(address, value);
}

// ---- staging and commit --------------------------------------------------------

int VirtualDevice_SavePath(const VirtualDevice* device, char* out, size_t size)
{
    if (out == NULL || size == 0)
        return -1;
    out[0] = '\0';
    if (device == NULL)
        return -1;
    // The staging name carries the id but not the model, unlike the device file's, so the two
    // paths differ. As in VirtualDevice_Path, out is left empty on failure.
    char component[64];
    int n = snprintf(component, sizeof component, "%s.save", device->id.text);
    if (n < 0 || (size_t)n >= sizeof component || !Folder_IsSafeComponent(component))
        return -1;
    n = snprintf(out, size, "%s/%s", VirtualDevice_Folder(), component);
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Runs the model's create on a device that may still have its old points, and returns create's
// result, or 0 when the model has none. With old points A and B and a create that makes B and C,
// the list goes from A, B, B, C to A, B, C, where the new B has replaced the old one.
int VirtualDevice_ModelCreate(VirtualDevice* device, json_t* data)
{
    if (device == NULL || device->model == NULL || device->model->create == NULL)
        return 0;
    // Points are appended: those past the old count are the create's own.
    size_t before = device->points.count;
    int r = device->model->create(device->model, device->model->user, data, device);
    // Skips the old points. With 3 before and 2 made, n ends on the fourth node; when create made
    // none, it ends on NULL.
    LinkedListNode* n = device->points.head;
    for (size_t i = 0; n != NULL && i < before; i++)
        n = n->next;
    LinkedListNode* firstNew = n;
    // A failed create loses only the points it added itself, so the older ones stay as they were.
    // The next node is read first, because destroying a point unlinks its node.
    if (r != 0) {
        while (n != NULL) {
            LinkedListNode* next = n->next;
            VirtualPoint* point = (VirtualPoint*)n->item;
            VirtualDevice_DestroyPoint(device, &point);
            n = next;
        }
        return r;
    }
    // Old points whose names were not made again are kept. The walk ends at firstNew, so the new
    // points are never compared with themselves and removed.
    if (firstNew != NULL) {
        n = device->points.head;
        while (n != NULL && n != firstNew) {
            LinkedListNode* next = n->next;
            VirtualPoint* old = (VirtualPoint*)n->item;
            int remade = 0;
            for (LinkedListNode* m = firstNew; m != NULL && !remade; m = m->next)
                remade = strcmp(((VirtualPoint*)m->item)->name, old->name) == 0;
            if (remade)
                VirtualDevice_DestroyPoint(device, &old);
            n = next;
        }
    }
    // While the old point of the same name was still listed, lookups by name found that one, so a
    // remade point may have missed its connections. With the old ones gone, all saved connections
    // are applied once more.
    VirtualDevice_ConnectPoints(device);
    return 0;
}

// The staging file as an object (new reference), NULL when it does not
// load; *exists tells whether it is there at all.
static json_t* VirtualDevice_ReadStaged(const char* path, int* exists)
{
    *exists = VirtualDevice_FileExists(path);
    if (!*exists)
        return NULL;
    json_error_t error;
    json_t* staged = jansson_load_file(path, 0, &error);
    if (staged != NULL && !jansson_is_object(staged)) {
        jansson_decref(staged);
        staged = NULL;
    }
    return staged;
}

// Returns a new reference that the caller releases, or NULL when there is no data. Staged data
// goes before the data in use, and "commited" tells the caller which of the two it got.
json_t* VirtualDevice_GetData(VirtualDevice* device)
{
    char path[VIRTUALDEVICE_PATH_SIZE];
    if (device == NULL || device->document == NULL || VirtualDevice_SavePath(device, path, sizeof path) != 0)
        return NULL;
    int exists = 0;
    json_t* staged = VirtualDevice_ReadStaged(path, &exists);
    // staged was just parsed from the file and is shared with nobody, so the flag can be set on it
    // directly.
    if (staged != NULL) {
        jansson_object_set_new(staged, "commited", jansson_false());
        return staged;
    }
    // A staging file that does not load is removed, and the data in use is returned in its place.
    if (exists) {
        wrintf("VirtualDevice_GetData: Failed to load save file for device %s, deleting save file\n", device->id.text);
        File_Remove(path);
    }
    json_t* data = jansson_object_get(device->document, "data");
    if (data == NULL)
        return NULL;
    // A copy: "commited" belongs to the answer, never to the device file.
    json_t* copy = jansson_deep_copy(data);
    if (jansson_is_object(copy))
        jansson_object_set_new(copy, "commited", jansson_true());
    return copy;
}

// Replaces the staging file and changes nothing on the running device; VirtualDevice_CommitData
// applies it. The reference to data stays with the caller. Returns 0, -1 for a bad argument or
// path, or else the code of the failed write.
int VirtualDevice_SetData(VirtualDevice* device, json_t* data)
{
    char path[VIRTUALDEVICE_PATH_SIZE];
    if (device == NULL || data == NULL || VirtualDevice_SavePath(device, path, sizeof path) != 0) {
        wrintf("jansson_dump_file: %i\r\n", -1);
        return -1;
    }
    int r = jansson_dump_file(data, path, JSON_INDENT(1));
    if (r == -6)
        return 0; // the content is in place; only the folder sync failed
    if (r != 0)
        wrintf("jansson_dump_file: %i\r\n", r);
    return r;
}

// Runs create again on the earlier data. A failure is only logged, as the commit has already
// failed with its own code; rollback just selects the message. Without earlier data there is
// nothing to recreate.
static void VirtualDevice_RestoreCreate(VirtualDevice* device, json_t* old, int rollback)
{
    if (old == NULL)
        return;
    int r = VirtualDevice_ModelCreate(device, old);
    if (r != 0 && rollback)
        wrintf("VirtualDevice_CommitData: Rollback create failed for device %s with error code: %d\n", device->id.text, r);
    else if (r != 0)
        wrintf("VirtualDevice_CommitData: Restore create also failed for device %s with error code: %d\n", device->id.text, r);
}

// The names of the device's points as one block of copies (WAllocator_Free),
// NULL when there are none or no memory.
static char** VirtualDevice_PointNames(VirtualDevice* device, size_t* count)
{
    *count = 0;
    // The total includes a terminator for each name: "A" and "Out1" need 2 + 5 = 7 bytes of text
    // after the two pointers.
    size_t n = device->points.count, bytes = 0;
    if (n == 0)
        return NULL;
    for (LinkedListNode* node = device->points.head; node != NULL; node = node->next)
        bytes += strlen(((VirtualPoint*)node->item)->name) + 1;
    char** names = (char**)WAllocator_Alloc(n * sizeof(char*) + bytes);
    if (names == NULL)
        return NULL;
    // The texts start right behind the pointer array, so a single free releases both. They are
    // copies because the points may be destroyed before the names are compared.
    char* text = (char*)(names + n);
    for (LinkedListNode* node = device->points.head; node != NULL && *count < n; node = node->next) {
        size_t len = strlen(((VirtualPoint*)node->item)->name) + 1;
        memcpy(text, ((VirtualPoint*)node->item)->name, len);
        names[(*count)++] = text;
        text += len;
    }
    return names;
}

// After a rollback: a point whose name the device did not have before the
// commit was made by the refused data and goes with it.
static void VirtualDevice_DropPointsNotIn(VirtualDevice* device, char** names, size_t count)
{
    LinkedListNode* node = device->points.head;
    while (node != NULL) {
        LinkedListNode* next = node->next;
        VirtualPoint* point = (VirtualPoint*)node->item;
        int known = 0;
        for (size_t i = 0; i < count && !known; i++)
            known = strcmp(names[i], point->name) == 0;
        // With a count of 0 no name is known, so this removes all points, which is right only for
        // a device that had none before.
        if (!known)
            VirtualDevice_DestroyPoint(device, &point);
        node = next;
    }
}

// Returns 0 when the staged data is in use and saved; -1 without a staging file or usable path; -2
// when the file does not load, which also removes it; -3 when destroy refuses; -4 when create
// fails; -5 when the save fails. After -3, -4 and -5 the staging file stays, so the commit can be
// tried again.
int VirtualDevice_CommitData(VirtualDevice* device)
{
    char path[VIRTUALDEVICE_PATH_SIZE];
    if (device == NULL || device->document == NULL || VirtualDevice_SavePath(device, path, sizeof path) != 0)
        return -1;
    const char* id = device->id.text;
    int exists = 0;
    json_t* staged = VirtualDevice_ReadStaged(path, &exists);
    if (!exists) {
        wrintf("VirtualDevice_CommitData: No save file found for device %s\n", id);
        return -1;
    }
    if (staged == NULL) {
        wrintf("VirtualDevice_CommitData: Failed to load save file for device %s\n", id);
        File_Remove(path);
        return -2;
    }
    VirtualModel* model = device->model;
    // The live connections and received values go into the document first,
    // as a save would: the points that create remakes take them from there.
    VirtualDevice_Rebuild(device);
    // The names before destroy: a module whose destroy removes its own
    // points (the logic engine's port blocks) leaves none to list after it.
    size_t nameCount = 0, pointsBefore = device->points.count;
    char** names = VirtualDevice_PointNames(device, &nameCount);
    // The destroy comes before create, so the model lets go of the old data first. If it refuses,
    // the document still has its old "data" and no point has been replaced by create.
    if (model != NULL && model->destroy != NULL) {
        int r = model->destroy(model->user, id);
        if (r != 0) {
            wrintf("VirtualDevice_CommitData: Model destroy function failed for device %s with error code: %d\n", id, r);
            WAllocator_Free(names);
            jansson_decref(staged);
            return -3;
        }
    }
    // Holds the old data by a reference of its own, since setting "data" below drops the
    // document's. It is NULL when the device had none.
    json_t* old = jansson_incref(jansson_object_get(device->document, "data"));
    int r = VirtualDevice_ModelCreate(device, staged);
    if (r != 0) {
        wrintf("VirtualDevice_CommitData: Model create failed for device %s with error code: %d\n", id, r);
        wrintf("Restoring old data for device %s\n", id);
        // The failed create has already removed its own points, and the document still has the old
        // "data", so running create on it is all that is left to undo.
        VirtualDevice_RestoreCreate(device, old, 0);
        WAllocator_Free(names);
        jansson_decref(old);
        jansson_decref(staged);
        return -4;
    }
    // The document takes its own reference here, so staged is still released at the end. It must
    // be set before the save, which writes the document.
    jansson_object_set(device->document, "data", staged);
    r = VirtualDevice_SaveFile(device);
    if (r != 0) {
        wrintf("VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: %d\n", r);
        // The document goes back first, with the key deleted when there was none, so that a later
        // save does not write the refused data.
        if (old != NULL)
            jansson_object_set(device->document, "data", old);
        else
            jansson_object_del(device->document, "data");
        // This time create had succeeded, so the model holds the new data and must drop it before
        // the old data is created again.
        if (model != NULL && model->destroy != NULL) {
            int d = model->destroy(model->user, id);
            if (d != 0)
                wrintf("VirtualDevice_CommitData: Rollback destroy failed for device %s with error code: %d\n", id, d);
        }
        VirtualDevice_RestoreCreate(device, old, 1);
        // Without the list (no memory for it) nothing is dropped.
        if (names != NULL || pointsBefore == 0)
            VirtualDevice_DropPointsNotIn(device, names, nameCount);
        WAllocator_Free(names);
        jansson_decref(old);
        jansson_decref(staged);
        return -5;
    }
    WAllocator_Free(names);
    jansson_decref(old);
    jansson_decref(staged);
    // The staging file goes last, once the device file holds the data, so an interruption before
    // this point leaves the staged data on disk.
    File_Remove(path);
    return 0;
}
