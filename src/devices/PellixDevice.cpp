/*
 * Keeps one field device in step between its JSON file, its radio session and its list of
 * switchable points. Initialize copies the creation record, lets the file override it, builds the
 * point-database device, restores the peripherals and spawns the session whose callbacks lead back
 * here. After that Work is the periodic driver: it writes requested saves and sends at most one
 * message per call, while MessageReceived learns peripherals and passes their states on. Bind and
 * its callback replace the network id and remote address. The session and queued messages hold the
 * device's plain address, so it must stay in place until Dispose has detached them.
 */
#include "devices/PellixDevice.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "devices/Pellix.h"
#include "devices/PellixPeripheral.h"
#include "foundation/File.h"
#include "foundation/WAllocator.h"
#include "foundation/uuid.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualManager.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSession.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// Both tables are indexed by the enum values, and the bound 2 in the two functions below must grow
// with them. Type 2 gives "Slave", while type 3 gives "Unknown" without touching the table.
static const char* const PELLIXDEVICE_TYPES[] = {"Unknown", "Master", "Slave"};
static const char* const PELLIXDEVICE_POWERS[] = {"Unknown", "Constant", "Battery"};

const char* PellixDevice_Type_String(uint32_t type) { return type <= 2 ? PELLIXDEVICE_TYPES[type] : "Unknown"; }
const char* PellixDevice_Power_String(uint32_t power) { return power <= 2 ? PELLIXDEVICE_POWERS[power] : "Unknown"; }

// Sets a flag and does no file access; the next Work that finds the spacing satisfied does the
// writing.
void PellixDevice_RequestSave(PellixDevice* d)
{
    if (d != nullptr)
        d->saveRequested = 1;
}

// The model named by the function's value text when one is registered, else
// the built-in "process": no listed model is a Pellix function, and a device
// must still get its points.
static void PellixDevice_CreateVirtual(PellixDevice* d)
{
    // Without a manager virtualDevice stays NULL from the memset in Initialize, and the device
    // carries on without a point-database device.
    if (g_VirtualManager == nullptr)
        return;
    char remoteText[160];
    snprintf(remoteText, sizeof remoteText, "%s", ComValue_ToString(&d->remote));
    uuid id;
    // The id is a hash of the remote address text, so the same address gives the same id after
    // every restart, and a different address gives another one.
    uuid_GenerateHash(&id, remoteText);
    char model[160];
    snprintf(model, sizeof model, "%s", ComValue_ToString_ex(&d->function));
    if (VirtualManager_GetModel(model) == nullptr) {
        wrintf("PellixDevice: no model \"%s\", using \"process\"\r\n", model);
        snprintf(model, sizeof model, "process");
    }
    json_t* document = jansson_object();
    if (document == nullptr)
        return;
    jansson_object_set_new(document, "id", jansson_string(id.text));
    jansson_object_set_new(document, "name", jansson_string(ComValue_ToString_ex(&d->remote)));
    VirtualDevice* vd = nullptr;
    int r = VirtualManager_CreateDevice(model, document, &vd);
    jansson_decref(document);
    wrintf("PellixDevice: VirtualManager_CreateDevice: %i", r);
    // A failed creation is logged and otherwise tolerated: virtualDevice stays NULL and Initialize
    // goes on.
    if (r >= 0)
        d->virtualDevice = vd;
}

int PellixDevice_Initialize(PellixDevice* d, Pellix* network, wComSession* parent, const char* path,
                            const PellixDevice_Create* record, uint64_t now)
{
    if (d == nullptr || record == nullptr || path == nullptr)
        return -1;
    // Clearing everything first is what lets the later failure paths call Dispose on a half-built
    // device: it finds no session and an empty peripheral list.
    memset(d, 0, sizeof(*d));
    LinkedList_Initialize(&d->peripherals);
    d->network = network;
    d->parent = parent;
    if (wString_Initialize(&d->path, 64) != 0 || wString_Set(&d->path, path) != 0) {
        wString_Dispose(&d->path);
        return -2;
    }
    // An out-of-range type from the record becomes Unknown, which makes Load take the type from
    // the file instead.
    d->type = record->type <= 2 ? record->type : PellixDevice_Type_Unknown;
    ComID_Set(&d->id, &record->id);
    d->networkId = record->network;
    d->function = record->function;
    d->channel = record->channel;
    d->remote = record->remote;
    d->power = record->power <= 2 ? record->power : PellixDevice_Power_Unknown;
    // The first save is not held back by the spacing.
    d->lastSave = 0;
    // The first heartbeat is due at once, on the first Work that meets its other conditions,
    // instead of one full interval later.
    d->nextHeartbeat = now;

    json_t* document = nullptr;
    // On success document holds a reference that this function must release after the peripherals
    // are read. On failure it is NULL, and the device still has the record's values, ready to be
    // saved.
    int r = PellixDevice_Load(d, &document);
    wrintf("PellixDevice_Load: %i\r\n", r);
    if (r != 0) {
        wrintf("PellixDevice_Load failed: %i", r);
        if (!record->writeOnFailure) {
            // The loader's file stays byte for byte: it may be a newer
            // firmware's or a hand edit.
            PellixDevice_Dispose(d);
            return -2;
        }
        struct stat st;
        // Nothing at the path is the plain case of a new device, and the save follows directly.
        // Since lstat does not follow links, a dangling link also counts as present and is moved
        // aside.
        if (lstat(path, &st) == 0) {
            char bad[4200];
            int n = snprintf(bad, sizeof bad, "%s.bad", path);
            // A cut-off name must not be used as the rename target. A path of 4195 characters
            // gives n = 4199 and just fits with its terminator; 4196 gives 4200 and is refused.
            if (n <= 0 || (size_t)n >= sizeof bad || File_Rename(path, bad) != 0) {
                wrintf("PellixDevice: %s does not load and could not be kept aside\r\n", path);
                PellixDevice_Dispose(d);
                return -2;
            }
            wrintf("PellixDevice: %s does not load, kept as %s\r\n", path, bad);
        }
        // Forced, because the file has to exist before the device is accepted. No peripherals are
        // known yet, so the list is written empty.
        int s = PellixDevice_Save(d, 1, now);
        if (s != 0) {
            wrintf("PellixDevice_Save failed: %i", s);
            PellixDevice_Dispose(d);
            return -2;
        }
        wrintf("PellixDevice_Save success");
    } else {
        wrintf("PellixDevice_Load success");
    }
    PellixDevice_Print(d);
    // The stack's device is shared by the whole network, so a Slave's stored network id is applied
    // to it here. A Master leaves it unchanged.
    if (d->type == PellixDevice_Type_Slave && network != nullptr && network->device != nullptr)
        wComDevice_SetNetworkID(network->device, &d->networkId);
    // Runs before the peripherals are loaded, so virtualDevice is already filled in when each of
    // them is attached to this device.
    PellixDevice_CreateVirtual(d);

    // A NULL document, left by a file that was just written from the record, counts as a device
    // without peripherals and gives 0.
    r = PellixDevice_LoadPeripherals(d, document);
    if (document != nullptr)
        jansson_decref(document);
    if (r != 0) {
        wrintf("PellixDevice_LoadPeripherals failed: %i", r);
        PellixDevice_Dispose(d);
        return -3;
    }
    // Without a parent there is no session: Work then handles saves alone and Bind returns 1.
    if (parent != nullptr) {
        r = wComSession_Spawn(parent, PELLIXDEVICE_SESSION_TYPE, &d->function, &d->channel, &d->remote, &d->session);
        if (r != 0 || d->session == nullptr) {
            wrintf("wComSession_Spawn failed: %i", r);
            // Cleared so that Dispose does not remove callbacks from, or unspawn, a session that
            // was not properly made.
            d->session = nullptr;
            PellixDevice_Dispose(d);
            return -4;
        }
        // The session now calls back with this raw pointer. Moving or freeing the struct without
        // Dispose would leave the session calling into dead memory.
        d->session->owner.context = d;
        d->session->owner.next = PellixDevice_NextMessage;
        d->session->owner.received = PellixDevice_MessageReceivedFn;
        d->session->owner.json = nullptr;
    }
    return 0;
}

int PellixDevice_InitializePtr(Pellix* network, wComSession* parent, const char* path,
                               const PellixDevice_Create* record, uint64_t now, PellixDevice** out)
{
    if (out == nullptr)
        return -1;
    PellixDevice* d = (PellixDevice*)WAllocator_Calloc(sizeof(PellixDevice));
    if (d == nullptr)
        return -1;
    if (PellixDevice_Initialize(d, network, parent, path, record, now) != 0) {
        // Initialize has already disposed what it built when it fails, so just the block itself is
        // left to free. The caller's out pointer is not written in that case.
        WAllocator_Free(d);
        return -2;
    }
    *out = d;
    return 0;
}

static int PellixDevice_ParseText(json_t* document, const char* name, ComValue* out)
{
    const char* text = JSON_getString(document, name, nullptr, nullptr);
    // Cleared before parsing, so a missing text leaves an empty value rather than the previous
    // one. Callers that want to keep an old value must therefore parse into a temporary.
    ComValue_Clear(out);
    return text != nullptr && ComValue_Parse(text, out) > 0 ? 0 : -1;
}

int PellixDevice_Load(PellixDevice* d, json_t** out)
{
    if (out != nullptr)
        *out = nullptr;
    const char* path = d->path.text;
    wrintf("Loading PellixDevice data from: %s", path);
    json_error_t error;
    json_t* document = jansson_load_file(path, 0, &error);
    if (document == nullptr || !jansson_is_object(document)) {
        if (document != nullptr)
            jansson_decref(document);
        return -1;
    }
    // A type given by the record wins and the file's "type" is not read. The file decides just
    // when the record says Unknown, and any text other than "master" or "slave" then ends in -6.
    uint32_t type = d->type;
    if (type == PellixDevice_Type_Unknown) {
        const char* t = JSON_getString(document, "type", "", nullptr);
        type = strcmp(t, "master") == 0 ? PellixDevice_Type_Master
             : strcmp(t, "slave") == 0  ? PellixDevice_Type_Slave
                                        : PellixDevice_Type_Unknown;
    }
    // All reading goes into local copies, which are stored in the device together at the end. A
    // file that fails halfway thus leaves the record's values intact, and Initialize relies on
    // this when it writes a fresh file after a failed load.
    ComValue function = d->function, channel = d->channel, network = d->networkId, remote;
    uint32_t power = d->power;
    int r = 0;
    if (type == PellixDevice_Type_Master) {
        wrintf("Loading master data...");
        if (PellixDevice_ParseText(document, "function", &function) != 0)
            r = -3;
        else if (PellixDevice_ParseText(document, "channel", &channel) != 0)
            r = -4;
        else {
            // A missing or out-of-range power becomes 0, Unknown: 2 is kept, 5 and -1 both give 0.
            int32_t p = JSON_getInt(document, "power", 0, nullptr);
            power = p >= 0 && p <= 2 ? (uint32_t)p : 0;
        }
    } else if (type == PellixDevice_Type_Slave) {
        if (PellixDevice_ParseText(document, "network", &network) != 0)
            r = -5;
        // Optional for a Slave: a session needs a channel, and the power
        // decides its heartbeats.
        ComValue v;
        // Parsed into v because a failed parse would wipe the value taken from the record.
        if (PellixDevice_ParseText(document, "function", &v) == 0)
            function = v;
        if (PellixDevice_ParseText(document, "channel", &v) == 0)
            channel = v;
        // The default is the power already known: with Constant (1) in the record and no "power"
        // in the file it stays 1, but a 7 in the file gives 0.
        int32_t p = JSON_getInt(document, "power", (int32_t)power, nullptr);
        power = p >= 0 && p <= 2 ? (uint32_t)p : 0;
    } else {
        r = -6;
    }
    // Required for both types. The local remote has no value before this call, so it may be stored
    // in the device only after the parse succeeds.
    if (r == 0 && PellixDevice_ParseText(document, "remote", &remote) != 0)
        r = -7;
    if (r != 0) {
        jansson_decref(document);
        return r;
    }
    d->type = type;
    d->function = function;
    d->channel = channel;
    d->networkId = network;
    d->remote = remote;
    d->power = power;
    if (out != nullptr)
        *out = document;
    else
        jansson_decref(document);
    return 0;
}

// Writes the text form that PellixDevice_ParseText reads back. The new reference goes to
// jansson_object_set_new, which takes it over.
static json_t* PellixDevice_ValueText(const ComValue* v) { return jansson_string(ComValue_ToString(v)); }

int PellixDevice_Save(PellixDevice* d, int force, uint64_t now)
{
    wrintf("PellixDevice_Save: %s > ", d->path.text);
    // Monotonic spacing: the wall clock can be stepped by hours.
    if (!force && d->lastSave != 0 && now - d->lastSave < PELLIXDEVICE_SAVE_MS) {
        wrintf("Save time not reached yet!");
        // The request is remembered for Work. With the last save at 100000 and a call at 130000,
        // only 30000 ms have passed, so 1 is returned and Work writes from 160000 on.
        d->saveRequested = 1;
        return 1;
    }
    wrintf("Saving data to: %s", d->path.text);
    json_t* doc = jansson_object();
    json_t* list = jansson_array();
    if (doc == nullptr || list == nullptr) {
        if (doc != nullptr)
            jansson_decref(doc);
        if (list != nullptr)
            jansson_decref(list);
        return -2;
    }
    jansson_object_set_new(doc, "version", jansson_integer(1));
    if (d->type == PellixDevice_Type_Master) {
        jansson_object_set_new(doc, "type", jansson_string("master"));
        jansson_object_set_new(doc, "function", PellixDevice_ValueText(&d->function));
        jansson_object_set_new(doc, "channel", PellixDevice_ValueText(&d->channel));
        jansson_object_set_new(doc, "power", jansson_integer(d->power));
    } else if (d->type == PellixDevice_Type_Slave) {
        jansson_object_set_new(doc, "type", jansson_string("slave"));
        jansson_object_set_new(doc, "network", PellixDevice_ValueText(&d->networkId));
        // Unset optional values are left out of a Slave's file, so the next Load falls back to the
        // record for them.
        if (d->function.type != ComValue_Type_NONE)
            jansson_object_set_new(doc, "function", PellixDevice_ValueText(&d->function));
        if (d->channel.type != ComValue_Type_NONE)
            jansson_object_set_new(doc, "channel", PellixDevice_ValueText(&d->channel));
        if (d->power != PellixDevice_Power_Unknown)
            jansson_object_set_new(doc, "power", jansson_integer(d->power));
    }
    jansson_object_set_new(doc, "remote", PellixDevice_ValueText(&d->remote));
    // In learned order, whatever the rotation did to the list, so the point
    // names ("Output", "Output2", ...) come back the same after a restart.
    for (uint32_t order = 1; order <= d->learned; order++) {
        // One scan of the list for each order number, which leaves the serving order of the list
        // alone. With the list standing at 2, 3, 1 the file gets 1, 2, 3. A number whose
        // peripheral was unregistered matches nothing, and the next load closes the gap by
        // numbering from 1 again.
        for (LinkedListNode* n = d->peripherals.head; n != nullptr; n = n->next) {
            PellixPeripheral* p = (PellixPeripheral*)n->item;
            if (p->order != order)
                continue;
            json_t* e = jansson_object();
            if (e == nullptr)
                continue;
            jansson_object_set_new(e, "id", jansson_string(ComID_ToString(&p->id)));
            jansson_object_set_new(e, "local", PellixDevice_ValueText(&p->local));
            jansson_object_set_new(e, "remote", PellixDevice_ValueText(&p->remote));
            jansson_array_append_new(list, e);
        }
    }
    // The document takes over the list here, so the single decref after the dump releases both.
    jansson_object_set_new(doc, "peripherals", list);
    int r = jansson_dump_file(doc, d->path.text, JSON_INDENT(1));
    jansson_decref(doc);
    // Returning before lastSave and saveRequested change keeps a pending request alive, so Work
    // tries the write again.
    if (r != 0) {
        wrintf("Failed to save PellixDevice data! Jansson dump Errorcode: %i", r);
        return -2;
    }
    // Zero means "not saved yet" in the spacing tests, so a save at clock 0 is recorded as 1.
    d->lastSave = now != 0 ? now : 1;
    d->saveRequested = 0;
    return 0;
}

void PellixDevice_Print(PellixDevice* d)
{
    char text[160];
    wrintf("----------------New PellixDevice Loaded----------------");
    wrintf("type: %s", PellixDevice_Type_String(d->type));
    if (d->type == PellixDevice_Type_Slave)
        wrintf("network: %s", ComValue_ToString(&d->networkId));
    snprintf(text, sizeof text, "%s", ComValue_ToString(&d->function));
    wrintf("function: %s", text);
    snprintf(text, sizeof text, "%s", ComValue_ToString(&d->channel));
    wrintf("channel: %s", text);
    snprintf(text, sizeof text, "%s", ComValue_ToString(&d->remote));
    wrintf("remote: %s", text);
    wrintf("power: %s", PellixDevice_Power_String(d->power));
    wrintf("--------------------------------------------------------");
}

int PellixDevice_LoadPeripherals(PellixDevice* d, json_t* document)
{
    if (d == nullptr)
        return -1;
    json_t* list = document != nullptr ? jansson_object_get(document, "peripherals") : nullptr;
    // A missing list is normal and not an error. Bad entries inside a list are skipped one by one,
    // whereas a failed allocation or registration below ends the load and fails the device.
    if (!jansson_is_array(list)) {
        wrintf("No peripherals found in device data");
        return 0;
    }
    wrintf("Loading peripherals...");
    for (size_t i = 0; i < jansson_array_size(list); i++) {
        json_t* e = jansson_array_get(list, i);
        const char* idText = JSON_getString(e, "id", nullptr, nullptr);
        if (idText == nullptr) {
            wrintf("No id found!");
            continue;
        }
        ComID id;
        if (ComID_Parse(idText, &id) != 1) {
            wrintf("Failed to parse peripheral id: %s", idText);
            continue;
        }
        // For a repeated id the first entry wins. Testing this before the limit means that
        // duplicates do not use up any of the 32 places.
        if (PellixDevice_GetPeripheral(d, &id) != nullptr)
            continue;
        if (d->learned >= PELLIXDEVICE_MAX_PERIPHERALS) {
            wrintf("PellixDevice: more than %u peripherals in the file, the rest ignored",
                   (unsigned)PELLIXDEVICE_MAX_PERIPHERALS);
            break;
        }
        PellixPeripheral* p = nullptr;
        if (PellixPeripheral_InitializePtr(&id, &p) != 0)
            return -2;
        ComValue v;
        // Values that are not BOOL are ignored and the peripheral keeps what its initialization
        // gave it. Both values are set before registration, so they are in place when the
        // peripheral is attached.
        if (PellixDevice_ParseText(e, "local", &v) == 0 && (v.type == ComValue_Type_BOOL))
            p->local = v;
        if (PellixDevice_ParseText(e, "remote", &v) == 0 && (v.type == ComValue_Type_BOOL))
            p->remote = v;
        if (PellixDevice_RegisterPeripheral(d, p) != 0) {
            // A peripheral that was not registered still belongs to this function, so it is freed
            // here.
            PellixPeripheral_DisposePtr(&p);
            return -3;
        }
    }
    return 0;
}

PellixPeripheral* PellixDevice_GetPeripheral(PellixDevice* d, const ComID* id)
{
    if (d == nullptr || id == nullptr)
        return nullptr;
    for (LinkedListNode* n = d->peripherals.head; n != nullptr; n = n->next) {
        PellixPeripheral* p = (PellixPeripheral*)n->item;
        if (ComID_Compare(&p->id, id))
            return p;
    }
    return nullptr;
}

// Ownership passes to the device on 0 alone. With 1 (id already listed) or -1 the caller still
// owns the peripheral and has to dispose it.
int PellixDevice_RegisterPeripheral(PellixDevice* d, PellixPeripheral* p)
{
    if (d == nullptr || p == nullptr)
        return -1;
    if (PellixDevice_GetPeripheral(d, &p->id) != nullptr)
        return 1;
    if (LinkedList_AddLast(&d->peripherals, p) != 0)
        return -1;
    // Counted after the link succeeded, so a failure uses up no number. The first peripheral gets
    // 1, the second 2, and Save depends on these numbers being unique.
    p->order = ++d->learned;
    PellixPeripheral_SetDevice(p, d);
    return 0;
}

// Unlinks without freeing, so the caller owns the peripheral afterwards. The learned count is not
// lowered, which keeps its order number from being given out twice.
void PellixDevice_UnregisterPeripheral(PellixDevice* d, PellixPeripheral* p)
{
    if (d == nullptr || p == nullptr)
        return;
    LinkedList_Remove(&d->peripherals, p);
    p->device = nullptr;
}

// Marks each peripheral as never sent and wanting a resend. Nothing is sent here; Work then takes
// them one per call.
void PellixDevice_ResetPeripherals(PellixDevice* d)
{
    for (LinkedListNode* n = d->peripherals.head; n != nullptr; n = n->next) {
        PellixPeripheral* p = (PellixPeripheral*)n->item;
        p->lastSent = 0;
        p->resend = 1;
    }
}

// The caller must have checked that the session exists, as Work does.
static void PellixDevice_SendPeripheral(PellixDevice* d, PellixPeripheral* p)
{
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(d->session, nullptr, ComMessage_Type_UnAck, "Peripheral", -1, &m) != 0 || m == nullptr)
        return;
    uint8_t packed[COMID_PACKED_SIZE];
    ComID_Pack(&p->id, packed);
    // The body is marker 1, the packed id, two bytes of 1, then the local and remote values, the
    // same layout MessageReceived checks for a new id. Errors are collected in r, and the write
    // results are reduced to 0 or -1 because only a negative one means failure.
    int r = Buffer_AddUInt8(&m->body, 1);
    r |= Buffer_AddBuffer(&m->body, packed, sizeof packed);
    r |= Buffer_AddUInt8(&m->body, 1);
    r |= Buffer_AddUInt8(&m->body, 1);
    r |= ComMessage_WriteValue(m, &p->local) < 0 ? -1 : 0;
    r |= ComMessage_WriteValue(m, &p->remote) < 0 ? -1 : 0;
    // A message that was not accepted for sending still belongs to this function and is destroyed.
    // The resend mark stays set in that case.
    if (r != 0 || wComSession_SendMessage(d->session, m, 1000, 1, nullptr, nullptr) != 0) {
        wComSession_DestroyMessage(d->session, m);
        return;
    }
    p->resend = 0;
}

static int PellixDevice_SendHeartbeat(PellixDevice* d)
{
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(d->session, nullptr, ComMessage_Type_UnAck, "Heartbeat", -1, &m) != 0 || m == nullptr)
        return 0;
    // The queued message carries the device as callback owner, which is one reason why Dispose
    // removes callbacks before the memory goes.
    if (Buffer_AddUInt8(&m->body, 1) != 0 ||
        wComSession_SendMessage(d->session, m, 1000, 1, PellixDevice_HeartCallback, d) != 0) {
        wComSession_DestroyMessage(d->session, m);
        return 0;
    }
    return 1;
}

void PellixDevice_Work(PellixDevice* d, uint64_t now)
{
    if (d == nullptr)
        return;
    if (d->saveRequested && (d->saveNow || d->lastSave == 0 || now - d->lastSave >= PELLIXDEVICE_SAVE_MS))
        PellixDevice_Save(d, 1, now);
    // Tested after the save, so that a device without a session still gets its file written.
    if (d->session == nullptr)
        return;
    // Heartbeats come just from a constantly powered Slave whose stack already has a network id; a
    // Battery device sends none.
    if (d->type == PellixDevice_Type_Slave && d->power == PellixDevice_Power_Constant && now >= d->nextHeartbeat &&
        d->network != nullptr && d->network->device != nullptr &&
        d->network->device->network.type != ComValue_Type_NONE) {
        // Moved on before the attempt, so a failed send also waits the full interval: at 50000 the
        // next try is at 60000. After a failure this call goes on to the peripherals instead.
        d->nextHeartbeat = now + PELLIXDEVICE_HEARTBEAT_MS;
        if (PellixDevice_SendHeartbeat(d))
            return;
    }
    PellixPeripheral* chosen = nullptr;
    for (LinkedListNode* n = d->peripherals.head; n != nullptr; n = n->next) {
        PellixPeripheral* p = (PellixPeripheral*)n->item;
        // PellixPeripheral_Work stands first in the condition so that it runs for every
        // peripheral, even once one is chosen. Swapping the operands would starve the later ones
        // of their periodic work.
        if (PellixPeripheral_Work(p, now) && chosen == nullptr)
            chosen = p;
    }
    if (chosen == nullptr)
        return;
    // Stamped before sending and whatever the result, with 0 stored as 1 because 0 means never
    // sent.
    chosen->lastSent = now != 0 ? now : 1;
    PellixDevice_SendPeripheral(d, chosen);
    // Gives the others their turn. If A and C of A, B, C both want to send, A goes now and the
    // list becomes B, C, A, so C goes next. The move has to wait until the loop above has finished
    // walking the list.
    LinkedList_MoveToEnd(&d->peripherals, chosen);
}

static int PellixDevice_IsMethod(ComMessage* m, const char* name)
{
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, name) == 0;
}

int PellixDevice_MessageReceived(PellixDevice* d, ComMessage* m, uint64_t now)
{
    if (d == nullptr || m == nullptr || m->method.type != ComValue_Type_STRING)
        return 0;
    // The session's remote filter has let only the device's own address
    // through; a device without a remote must take nothing.
    if (d->remote.type == ComValue_Type_NONE || ComValue_Compare(&d->remote, &m->src) != 0 ||
        d->remote.type != m->src.type)
        return 0;
    if (PellixDevice_IsMethod(m, "Heartbeat")) {
        // The time is noted for any kind of heartbeat, but just a request is answered and reported
        // as handled; other kinds return 0.
        d->lastHeartbeat = now;
        if (m->type != ComMessage_Type_Request)
            return 0;
        ComMessage* a = nullptr;
        // Still counts as handled when no answer can be made, since the heartbeat itself was
        // taken.
        if (wComSession_CreateResponseMessage(d->session, -1, m, &a) != 0 || a == nullptr)
            return 1;
        if (Buffer_AddUInt8(&a->body, 1) != 0 || wComSession_SendMessage(d->session, a, 1000, 1, nullptr, nullptr) != 0)
            wComSession_DestroyMessage(d->session, a);
        return 1;
    }
    if (!PellixDevice_IsMethod(m, "Peripheral"))
        return 0;
    uint8_t marker = 0;
    uint8_t packed[COMID_PACKED_SIZE];
    ComID id;
    // Each read moves the body forward, so the order is fixed: marker, then id. What remains
    // starts at the two flag bytes, where PellixPeripheral_MessageReceived continues. A short body
    // fails on the length comparison.
    if (Buffer_ReadUInt8(&m->body, &marker) != 0 || marker != 1 ||
        Buffer_ReadBuffer(&m->body, packed, sizeof packed) != sizeof packed || ComID_Unpack(packed, &id) != 1) {
        wrintf("Failed to unpack peripheral id");
        return 0;
    }
    wrintf("Peripheral message received: %s\r\n", ComID_ToString(&id));
    PellixPeripheral* p = PellixDevice_GetPeripheral(d, &id);
    if (p == nullptr) {
        wrintf("Peripheral not found: %s", ComID_ToString(&id));
        // A device (or a fault) that keeps inventing ids would grow the list
        // and the file without end.
        if (d->learned >= PELLIXDEVICE_MAX_PERIPHERALS) {
            if (!d->limitLogged)
                wrintf("PellixDevice: %u peripherals already, new ids are dropped",
                       (unsigned)PELLIXDEVICE_MAX_PERIPHERALS);
            d->limitLogged = 1;
            return 0;
        }
        // Checked before anything is made: a body that does not parse must
        // leave no peripheral, point or file behind.
        Buffer saved = m->body;
        uint8_t a = 0, b = 0;
        ComValue v1, v2;
        // A trial read that stops at the first failure. The first value must be a BOOL, while the
        // second merely has to parse.
        int ok = Buffer_ReadUInt8(&m->body, &a) == 0 && Buffer_ReadUInt8(&m->body, &b) == 0 && a == 1 && b == 1 &&
                 ComMessage_ReadValue(m, &v1) == 0 && ComMessage_ReadValue(m, &v2) == 0 &&
                 v1.type == ComValue_Type_BOOL;
        // Puts the body back as it was before the trial read, so the new peripheral reads the same
        // bytes that a known one would.
        m->body = saved;
        if (!ok) {
            wrintf("Peripheral message: body does not parse, nothing created\r\n");
            return 0;
        }
        if (PellixPeripheral_InitializePtr(&id, &p) != 0)
            return 0;
        if (PellixDevice_RegisterPeripheral(d, p) != 0) {
            PellixPeripheral_DisposePtr(&p);
            return 0;
        }
        d->saveRequested = 1;
        d->saveNow = 1;
    }
    PellixPeripheral_MessageReceived(p, m, now);
    return 1;
}

int PellixDevice_MessageReceivedFn(void* device, ComMessage* message, uint64_t now)
{
    return PellixDevice_MessageReceived((PellixDevice*)device, message, now);
}

int PellixDevice_Bind(PellixDevice* d)
{
    // A Master is not bound through this call; other types ask the remote for a network id.
    if (d->type == PellixDevice_Type_Master)
        return -1;
    if (d->bindPending || d->session == nullptr)
        return 1;
    ComMessage* m = nullptr;
    // Made on the underlying device rather than on this session, so destination and network are
    // filled in by hand below.
    if (wComDevice_CreateMessage(d->session->device, ComMessage_Type_Request, -1, &m) != 0 || m == nullptr)
        return 1;
    ComMessage_SetMethodString(m, "Bind");
    m->dst = d->remote;
    // The request goes out without a network id, because the answer is what supplies it.
    ComValue_Clear(&m->network);
    int r = Buffer_AddUInt8(&m->body, 1);
    r |= ComMessage_WriteValue(m, &d->function) < 0 ? -1 : 0;
    r |= ComMessage_WriteValue(m, &d->channel) < 0 ? -1 : 0;
    // The callback is attached before sending so that the answer can find this device. If either
    // step fails, the message is still owned here and is destroyed.
    if (r != 0 || ComMessage_SetCallback(m, PellixDevice_BindCallback, d) != 0 ||
        wComDevice_SendMessage(d->session->device, m, 5000, 5) != 0) {
        wComDevice_DestroyMessage(d->session->device, m);
        return -2;
    }
    // Blocks a second request until the REMOVED event clears it. The response alone does not,
    // because the message still exists at that point.
    d->bindPending = 1;
    return 0;
}

int PellixDevice_BindCallback(void* owner, uint32_t event, ComMessage*, ComMessage* other, uint64_t now)
{
    PellixDevice* d = (PellixDevice*)owner;
    if (event == ComMessage_Event_REMOVED) {
        d->bindPending = 0;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || other == nullptr)
        return 0;
    uint8_t marker = 0;
    int8_t status = 0;
    ComValue network;
    int r = Buffer_ReadUInt8(&other->body, &marker);
    if (r != 0) {
        wrintf("Buffer_ReadUInt8: %i", r);
        return 1;
    }
    r = Buffer_ReadInt8(&other->body, &status);
    // A negative status is a refusal. Up to the last successful read nothing in the device has
    // changed, so a refused or damaged answer keeps the old network and address.
    if (r != 0 || status < 0)
        return 1;
    r = ComMessage_ReadValue(other, &network);
    if (r != 0) {
        wrintf("Buffer_ReadComValue: %i", r);
        return 1;
    }
    d->networkId = network;
    if (d->network != nullptr && d->network->device != nullptr)
        wComDevice_SetNetworkID(d->network->device, &network);
    // The address that really answered becomes the remote. The session's filter must change with
    // it, since MessageReceived also compares the sender with d->remote and both have to agree.
    d->remote = other->src;
    if (d->session != nullptr)
        wComSession_SetRemoteID(d->session, &other->src);
    // Not forced: within 60 seconds of the last save it is only marked as requested, and Work
    // writes it later.
    PellixDevice_Save(d, 0, now);
    // The peer may hold none of the states yet, so all peripherals are marked for sending again.
    PellixDevice_ResetPeripherals(d);
    return 1;
}

// Offers the session nothing to send, because Work pushes its messages on its own.
int PellixDevice_NextMessage(void*, ComMessage*, uint64_t) { return 0; }

int PellixDevice_HeartCallback(void*, uint32_t event, ComMessage*, ComMessage*, uint64_t)
{
    // Accepts the response and changes no state; lastHeartbeat is updated by received "Heartbeat"
    // messages alone.
    return event == ComMessage_Event_RESPONSE ? 1 : 0;
}

void PellixDevice_Dispose(PellixDevice* d)
{
    if (d == nullptr)
        return;
    wrintf("PellixDevice_Dispose(%p)\r\n", (void*)d);
    if (d->session != nullptr) {
        // Comes before the unspawn so that no queued message can call back into a device that is
        // going away.
        wComSession_RemoveCallbacks(d->session, d);
        if (d->parent != nullptr)
            wComSession_Unspawn(d->parent, d->session);
        d->session = nullptr;
    }
    while (d->peripherals.count > 0) {
        // Each peripheral is taken off the list before it is freed, so the list never holds a
        // dangling item.
        PellixPeripheral* p = (PellixPeripheral*)LinkedList_RemoveFirst(&d->peripherals);
        PellixPeripheral_DisposePtr(&p);
    }
    LinkedList_Dispose(&d->peripherals);
    wString_Dispose(&d->path);
}

void PellixDevice_DisposePtr(PellixDevice** d)
{
    if (d == nullptr || *d == nullptr)
        return;
    // Dispose releases what the device holds but not the struct. Clearing the caller's pointer
    // afterwards makes a second call do nothing.
    PellixDevice_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}
