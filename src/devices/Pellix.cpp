/*
 * Runs a wCom bus over a serial port and keeps the list of devices found on it. Received data
 * climbs from the serial carrier through link, network and transport to a session, whose messages
 * reach Pellix_MessageReceived. Devices enter the list in two ways, from JSON files at start or
 * through a "Bind" request while the bind window is open, and both go through Pellix_CreateDevice.
 * Pellix_Work must be called regularly, by the worker task or by the owner, to drive the layers
 * and the devices.
 */
#include "devices/Pellix.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComID.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "devices/PellixDevice.h"
#include "foundation/Folder.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <cstring>

// ---- The serial carrier ----------------------------------------------------

static int Pellix_CarrierConnect(void* context)
{
    // outageLogged turns a series of failed tries into one log line, and also limits the "open
    // again" line to ports that had failed before.
    Pellix* n = (Pellix*)context;
    int r = Serial_Open(&n->serial);
    if (r == 0) {
        if (n->outageLogged)
            wrintf("Pellix: serial port %s open again\r\n", n->serial.path.text);
        n->outageLogged = 0;
        return 0;
    }
    // The link retries every second or so: one line per outage, not per try.
    if (!n->outageLogged)
        wrintf("Pellix: serial port %s does not open (%i); retrying quietly\r\n", n->serial.path.text, r);
    n->outageLogged = 1;
    return 1;
}

static int Pellix_CarrierRead(void* context, uint8_t* buffer, uint32_t capacity)
{
    return Serial_Read(&((Pellix*)context)->serial, buffer, capacity);
}

static int Pellix_CarrierWrite(void* context, const uint8_t* bytes, uint32_t count)
{
    return Serial_Write(&((Pellix*)context)->serial, bytes, count);
}

static void Pellix_CarrierClose(void* context) { Serial_Close(&((Pellix*)context)->serial); }

static void Pellix_Task(StateMachineWorkerTask* task, uint64_t now) { Pellix_Work((Pellix*)task->context, now); }

// ---- Life cycle --------------------------------------------------------------

int Pellix_Initialize(Pellix* n, const char* folder, const char* port, int withTask, uint64_t now)
{
    if (n == nullptr || folder == nullptr)
        return -1;
    // Clears the pointers that Pellix_Dispose tests, so it can clean up after a failure further
    // down. An object already in use must be disposed before it is initialized again, or its
    // contents are lost.
    memset(n, 0, sizeof(*n));
    LinkedList_Initialize(&n->devices);
    if (wString_Initialize(&n->folder, 32) != 0 || wString_Set(&n->folder, folder) != 0) {
        wString_Dispose(&n->folder);
        return -1;
    }
    if (Folder_Create(folder) < 0) {
        // Up to the serial port only the folder string needs releasing, so these exits do not call
        // Pellix_Dispose, whose other parts are not initialized yet.
        wString_Dispose(&n->folder);
        return -1;
    }
    // An empty port text counts the same as none.
    n->hasPort = port != nullptr && port[0] != '\0';
    if (Serial_Initialize(&n->serial, n->hasPort ? port : nullptr, PELLIX_BAUD, 'N', 8, 1) != 0) {
        wString_Dispose(&n->folder);
        return -3;
    }
    DataLink_Initialize(&n->link);
    wComNetwork_Initialize(&n->network);
    wComTransport_Initialize(&n->transport);
    if (n->hasPort) {
        DataLinkCarrier carrier = {n, Pellix_CarrierConnect, Pellix_CarrierRead, Pellix_CarrierWrite, nullptr, nullptr,
                                   Pellix_CarrierClose};
        DataLink_Setup(&n->link, &carrier);
    } else {
        // A development machine must never write to a serial adapter it
        // happens to have: without a configured port there is no bus.
        wrintf("Pellix: no serial port configured, running without a bus\r\n");
    }
    // The layers are linked in both directions: funcOut leads from link to network to transport
    // for fetching the next message and delivering received ones, funcIn leads back down to ask
    // for the maximum size. These links, like the carrier, hold addresses inside this object, so
    // it must not be copied or moved once initialized.
    n->link.funcOut = {0, &n->network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
    n->network.funcOut = {0, &n->transport, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
    n->network.funcIn = {0, &n->link, DataLink_GetMaxSize};
    n->transport.funcIn = {0, &n->network, wComNetwork_GetMaxSizeFn};
    // A bus device must not set the clock: the "UTC" service stays off.
    wComNetwork_SetUTCService(&n->network, 0);

    ComValue address;
    ComValue_Clear(&address);
    ComID_ToComValue(&g_VornCore.id, &address);
    // The bus address is the controller's own id, so g_VornCore must have its id and network
    // before this runs.
    int r = wComTransport_CreateDevice(&n->transport, &address, &g_VornCore.network, &n->device);
    if (r == 0)
        r = wComDevice_CreateSession(n->device, PELLIX_SESSION_TYPE, nullptr, nullptr, nullptr, &n->session);
    if (r != 0 || n->device == nullptr || n->session == nullptr) {
        wrintf("Pellix: the wCom device or its session was not created: %i\r\n", r);
        Pellix_Dispose(n);
        return -3;
    }
    // Connected before the files are loaded, because each loaded device is given this session.
    n->session->owner.context = n;
    n->session->owner.received = Pellix_MessageReceived;

    // The number of loaded devices is not checked: an empty folder is a normal start.
    Pellix_Load(n, folder, now);
    Pellix_StopListeningForDevices(n);
    if (withTask) {
        // Created last, so the task's first run finds the layers, the session and the loaded
        // devices in place.
        n->task = StateMachineWorker_CreatePrio(n, Pellix_Task);
        if (n->task == nullptr) {
            Pellix_Dispose(n);
            return -2;
        }
    }
    return 0;
}

int Pellix_InitializePtr(const char* folder, const char* port, int withTask, uint64_t now, Pellix** out)
{
    if (out == nullptr)
        return -1;
    Pellix* n = (Pellix*)WAllocator_Calloc(sizeof(Pellix));
    if (n == nullptr)
        return -1;
    // The detailed code goes to the log only; the caller gets -2 and out stays untouched. Freeing
    // the memory is enough here, since Pellix_Initialize releases its own parts when it fails.
    int r = Pellix_Initialize(n, folder, port, withTask, now);
    if (r != 0) {
        WAllocator_Free(n);
        wrintf("Pellix_Initialize: %i\r\n", r);
        return -2;
    }
    *out = n;
    return 0;
}

void Pellix_Work(Pellix* n, uint64_t now)
{
    if (n == nullptr)
        return;
    if (n->hasPort)
        DataLink_Work(&n->link, now);
    wComTransport_Work(&n->transport, now);
    // The next node is read after the device has worked, so a device must not remove itself from
    // the list in PellixDevice_Work.
    for (LinkedListNode* node = n->devices.head; node != nullptr; node = node->next)
        PellixDevice_Work((PellixDevice*)node->item, now);
}

// ---- Loading -----------------------------------------------------------------

static int Pellix_EndsWith(const char* text, const char* end)
{
    // The length test keeps text + a - b from pointing before the text. The comparison is
    // case-sensitive, so "x.JSON" is not loaded.
    size_t a = strlen(text), b = strlen(end);
    return a >= b && strcmp(text + a - b, end) == 0;
}

// Type and device id of a stored file, established from the file itself:
// "type", and the ComID of "remote" (else of the file name's "UUID(...)"
// text, the name "Bind" gives it). 0; -1 unreadable; -2 no type; -3 no id.
static int Pellix_Identify(const char* path, const char* name, PellixDevice_Create* record)
{
    json_error_t error;
    json_t* doc = jansson_load_file(path, 0, &error);
    if (doc == nullptr || !jansson_is_object(doc)) {
        if (doc != nullptr)
            jansson_decref(doc);
        return -1;
    }
    const char* type = JSON_getString(doc, "type", "", nullptr);
    // An unknown type is not reported at once; the id is still looked for, and -2 then takes
    // precedence over -3.
    record->type = strcmp(type, "master") == 0  ? PellixDevice_Type_Master
                 : strcmp(type, "slave") == 0   ? PellixDevice_Type_Slave
                                                : PellixDevice_Type_Unknown;
    int found = 0;
    ComValue v;
    ComValue_Clear(&v);
    const char* remote = JSON_getString(doc, "remote", nullptr, nullptr);
    if (remote != nullptr && ComValue_Parse(remote, &v) > 0 && ComID_FromComValue(&record->id, &v) == 0)
        found = 1;
    jansson_decref(doc);
    if (!found) {
        char stem[256];
        // Relies on the caller having checked the ".json" ending; a name shorter than five
        // characters would wrap around. "ab.json" has 7 characters and leaves a stem of 2.
        size_t length = strlen(name) - 5;   // without ".json"
        if (length < sizeof stem) {
            memcpy(stem, name, length);
            stem[length] = '\0';
            ComValue_Clear(&v);
            // The whole stem has to parse, so a file name with extra text after the UUID gives no
            // id.
            if (ComValue_Parse(stem, &v) == (int)length && ComID_FromComValue(&record->id, &v) == 0)
                found = 1;
        }
    }
    if (record->type == PellixDevice_Type_Unknown)
        return -2;
    return found ? 0 : -3;
}

// Returns the number of devices created, subfolders included. A folder that does not open counts 0
// and does not stop the rest. The top folder has depth 0, so 16 levels below it are still read.
static int Pellix_LoadFolder(Pellix* n, const char* folder, uint64_t now, int depth)
{
    // Links are never entered, so no loop can form; the depth bound only
    // guards against an absurdly deep tree.
    if (depth > 16)
        return 0;
    FolderIterator it;
    if (Folder_Open(&it, folder) != 0)
        return 0;
    int made = 0;
    FolderItem item;
    for (; Folder_HasNext(&it); Folder_Next(&it)) {
        if (Folder_ReadItem(&it, &item) != 0 || strcmp(item.name, ".") == 0 || strcmp(item.name, "..") == 0)
            continue;
        if (item.isLink)
            continue;
        if (item.isDirectory) {
            made += Pellix_LoadFolder(n, item.path, now, depth + 1);
            continue;
        }
        if (!item.isRegularFile || !Pellix_EndsWith(item.name, ".json"))
            continue;
        wrintf("Pellix: \"%s\"", item.path);
        PellixDevice_Create record;
        memset(&record, 0, sizeof record);
        int r = Pellix_Identify(item.path, item.name, &record);
        if (r != 0) {
            wrintf("Pellix: %s skipped, left as it is (%s)\r\n", item.path,
                   r == -1 ? "does not load" : r == -2 ? "no type" : "no device id");
            continue;
        }
        // Of two files with the same id the one met first wins, and the order is that of the
        // folder iterator.
        if (Pellix_GetDevice(n, &record.id) != nullptr) {
            wrintf("Pellix: %s skipped, left as it is (device %s is loaded already)\r\n", item.path,
                   ComID_ToString(&record.id));
            continue;
        }
        record.writeOnFailure = 0;
        if (Pellix_CreateDevice(n, item.path, &record, now) == nullptr)
            wrintf("Pellix_CreateDevice failed!");
        else
            made++;
    }
    Folder_Close(&it);
    return made;
}

int Pellix_Load(Pellix* n, const char* folder, uint64_t now)
{
    wrintf("Pellix_Load: \"%s\"", folder);
    return Pellix_LoadFolder(n, folder, now, 0);
}

PellixDevice* Pellix_GetDevice(Pellix* n, const ComID* id)
{
    if (n == nullptr || id == nullptr)
        return nullptr;
    // ComID_Compare is used as a test for equality: non-zero means the same id, unlike strcmp.
    for (LinkedListNode* node = n->devices.head; node != nullptr; node = node->next) {
        PellixDevice* d = (PellixDevice*)node->item;
        if (ComID_Compare(&d->id, id))
            return d;
    }
    return nullptr;
}

// Returns the existing device unchanged when the id is already listed, ignoring path and record. A
// new device belongs to the list once it was added; before that, each failure after its creation
// disposes it here.
PellixDevice* Pellix_CreateDevice(Pellix* n, const char* path, const PellixDevice_Create* record, uint64_t now)
{
    PellixDevice* d = Pellix_GetDevice(n, &record->id);
    if (d != nullptr)
        return d;
    int r = PellixDevice_InitializePtr(n, n->session, path, record, now, &d);
    if (r != 0) {
        wrintf("PellixDevice_InitializePtr failed: %i", r);
        return nullptr;
    }
    // A device's id is what its file says (the loader compares it); one
    // whose remote names another device would otherwise be listed twice.
    if (!ComID_Compare(&d->id, &record->id)) {
        // Reached when the device's final id differs from the one asked for, so the lookup at the
        // top did not cover it. If the id in remote is not listed yet, the device is kept.
        ComID fromRemote;
        if (ComID_FromComValue(&fromRemote, &d->remote) == 0 && Pellix_GetDevice(n, &fromRemote) != nullptr) {
            wrintf("Pellix: %s names device %s, loaded already; skipped\r\n", path, ComID_ToString(&fromRemote));
            PellixDevice_DisposePtr(&d);
            return nullptr;
        }
    }
    if (LinkedList_AddLast(&n->devices, d) != 0) {
        PellixDevice_DisposePtr(&d);
        return nullptr;
    }
    return d;
}

PellixPeripheral* Pellix_GetPeripheral(Pellix* n, const ComID* deviceId, const ComID* id)
{
    return PellixDevice_GetPeripheral(Pellix_GetDevice(n, deviceId), id);
}

// bindUntil is an absolute time in the unit of now, and a new call replaces the old window. With
// now 50000 and duration 30000, a request at 80000 is still accepted and one at 80001 is refused.
void Pellix_ListenForDevices(Pellix* n, uint64_t duration, uint64_t now) { n->bindUntil = now + duration; }

void Pellix_StopListeningForDevices(Pellix* n) { n->bindUntil = 0; }

// ---- "Bind" --------------------------------------------------------------------

static int Pellix_Bind(Pellix* n, ComMessage* m, uint64_t now)
{
    // 0 stands for closed and needs its own test. A successful bind leaves the window open, so
    // several devices can bind in one window.
    if (n->bindUntil == 0 || now > n->bindUntil) {
        wrintf("Pellix: Bind refused, the bind window is closed\r\n");
        return 0;
    }
    uint8_t marker = 0;
    ComValue function, channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    // The three fields must be read in this order, since each read continues where the last one
    // ended. marker is not used further.
    if (Buffer_ReadUInt8(&m->body, &marker) != 0 || ComMessage_ReadValue(m, &function) != 0 ||
        ComMessage_ReadValue(m, &channel) != 0) {
        wrintf("Pellix: Bind body does not parse\r\n");
        return 0;
    }
    // The src names the file: only a UUID whose bytes are a device id does.
    ComID id;
    if (ComID_FromComValue(&id, &m->src) != 0) {
        wrintf("Pellix: Bind from %s refused, not a device id\r\n", ComValue_ToString(&m->src));
        return 0;
    }
    // A device that is listed already is not created again but still gets an answer, so it can
    // repeat its request.
    int known = Pellix_GetDevice(n, &id) != nullptr;
    if (!known) {
        char name[256];
        // The file name is the text form of the source id, so Pellix_Identify can recover the id
        // from the name. A name cut short by snprintf is refused, as it would give a different id.
        int length = snprintf(name, sizeof name, "%s.json", ComValue_ToString(&m->src));
        if (length <= 0 || (size_t)length >= sizeof name || !Folder_IsSafeComponent(name))
            return 0;
        char path[4096];
        length = snprintf(path, sizeof path, "%s/%s", n->folder.text, name);
        if (length <= 0 || (size_t)length >= sizeof path)
            return 0;
        PellixDevice_Create record;
        memset(&record, 0, sizeof record);
        record.type = PellixDevice_Type_Master;
        ComID_Set(&record.id, &id);
        record.network = g_VornCore.network;
        record.function = function;
        record.channel = channel;
        record.remote = m->src;
        // Set for a device that has just bound; the loader leaves it 0 for files that are already
        // there.
        record.writeOnFailure = 1;
        if (Pellix_CreateDevice(n, path, &record, now) == nullptr)
            return 0;
    }
    ComMessage* a = nullptr;
    // From here on the result is 1 even if the answer cannot be made or sent, because the device
    // is already listed.
    if (wComSession_CreateResponseMessage(n->session, -1, m, &a) != 0 || a == nullptr)
        return 1;
    ComValue network = g_VornCore.network;
    int r = Buffer_AddUInt8(&a->body, 1);
    // The second byte tells the device whether it was known before: 0 for a new one, 1 for a
    // repeated bind.
    r |= Buffer_AddInt8(&a->body, known ? 1 : 0);
    r |= ComMessage_WriteValue(a, &network) < 0 ? -1 : 0;
    // The message is destroyed here only if it was not filled or not sent; after a successful send
    // it is no longer touched.
    if (r != 0 || wComSession_SendMessage(n->session, a, 1000, 1, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(n->session, a);
    return 1;
}

int Pellix_MessageReceived(void* context, ComMessage* m, uint64_t now)
{
    Pellix* n = (Pellix*)context;
    if (n == nullptr || m == nullptr)
        return 0;
    ComMessage_Print("Pellix_MessageReceived", m);
    // The type is tested before data.string is read, because a method can hold a value that is not
    // a string. Other messages return 0.
    if (m->type == ComMessage_Type_Request && m->method.type == ComValue_Type_STRING &&
        strcmp(m->method.data.string, "Bind") == 0)
        return Pellix_Bind(n, m, now);
    return 0;
}

void Pellix_Dispose(Pellix* n)
{
    if (n == nullptr)
        return;
    wrintf("Pellix_Dispose(%p): %i\r\n", (void*)n, (int)n->devices.count);
    // Devices go first because they were created with the session, then the session before the
    // device it belongs to, and the layers from the transport down to the serial port.
    while (n->devices.count > 0) {
        PellixDevice* d = (PellixDevice*)LinkedList_RemoveFirst(&n->devices);
        PellixDevice_DisposePtr(&d);
    }
    LinkedList_Dispose(&n->devices);
    // Both can be missing when Pellix_Initialize failed halfway and called this function.
    if (n->session != nullptr && n->device != nullptr)
        wComDevice_DestroySession(n->device, n->session);
    n->session = nullptr;
    if (n->device != nullptr)
        wComTransport_RemoveDevice(&n->transport, &n->device);
    wComTransport_Dispose(&n->transport);
    wComNetwork_Dispose(&n->network);
    DataLink_Dispose(&n->link);
    Serial_Dispose(&n->serial);
    if (n->task != nullptr)
        StateMachineWorker_DeleteTask(n->task);
    n->task = nullptr;
    wString_Dispose(&n->folder);
}

// Only for objects made by Pellix_InitializePtr, since it frees the memory too. The caller's
// pointer is cleared, so a second call does nothing.
void Pellix_DisposePtr(Pellix** n)
{
    if (n == nullptr || *n == nullptr)
        return;
    Pellix_Dispose(*n);
    WAllocator_Free(*n);
    *n = nullptr;
}
