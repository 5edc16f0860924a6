/*
 * Keeps the settings record and the peripheral list of a controller (master) and its I/O board
 * (slave) in step, and carries peripheral values between them. Initialization loads the record
 * from the HWFS and chains link, network, transport and this object through callbacks. After that
 * Hardware_Work drives the timed exchanges, Hardware_NextMessage supplies outgoing values and
 * Hardware_MessageReceived sorts what arrives. The later saveTime decides whose settings win, and
 * the synced flag tells that both ends agree. While the updater drives the board's bootloader, the
 * peripheral work and value traffic pause.
 */
#include "hardware/Hardware.h"

#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "core/Endpoints.h"
#include "core/VornCore.h"
#include "foundation/Buffer.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "hardware/HWFS.h"
#include "hardware/Peripheral.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"
#include "wcom/wComLink.h"
#include "wcom/wComSession.h"

#include <cerrno>
#include <cstring>

Hardware* g_Hardware = nullptr;

static int Hardware_IsMethod(const ComMessage* m, const char* name)
{
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.data.string, name) == 0;
}

// ---- The settings record -----------------------------------------------------------

static void Hardware_PrintSettings(const char* title, const char* end, const HardwareSettings* s)
{
    wrintf("%s\r\n", title);
    wrintf("Version: %u\r\n", (unsigned)HARDWARESETTINGS_VERSION);
    wrintf("SaveTime: %llu\r\n", (unsigned long long)s->saveTime);
    wrintf("Peripherals: %u\r\n", (unsigned)s->peripheralCount);
    wrintf("FW Target: %u\r\n", (unsigned)s->fwTarget);
    wrintf("FW Release: %s\r\n", s->fwRelease);
    wrintf("%s\r\n", end);
}

// Fields are read in the order Hardware_WriteBuffer adds them, and the result tells where it
// stopped: -1 no version byte, -2 another version, -3 to -6 a field that was cut short. The record
// is built in a local copy, so the caller's settings stay untouched on any failure.
int Hardware_ReadBuffer(Buffer* b, HardwareSettings* settings)
{
    HardwareSettings s;
    memset(&s, 0, sizeof s);
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0)
        return -1;
    if (version != HARDWARESETTINGS_VERSION)
        return -2;
    if (Buffer_ReadUInt64(b, &s.saveTime) != 0)
        return -3;
    if (Buffer_ReadUInt16(b, &s.peripheralCount) != 0)
        return -4;
    if (Buffer_ReadUInt32(b, &s.fwTarget) != 0)
        return -5;
    uint8_t release[HARDWARE_RELEASE_MAX + 1];
    // The peek does not move the read position, so the field is stepped over separately once it is
    // known to be complete.
    if (Buffer_ReadBuffer_Peek(b, release, sizeof release) != sizeof release)
        return -6;
    Buffer_ForwardRead(b, sizeof release);
    // Bytes after the terminator carry nothing; a field without one is cut.
    memcpy(s.fwRelease, release, HARDWARE_RELEASE_MAX);
    s.fwRelease[HARDWARE_RELEASE_MAX] = '\0';
    *settings = s;
    Hardware_PrintSettings("READ HARDWARE SETTINGS", "END READ HARDWARE SETTINGS", settings);
    return 0;
}

// Used both for the settings file and for the body of "Device" messages, so a change of layout
// affects both and needs a new version number. After a failure the buffer may hold part of a
// record.
int Hardware_WriteBuffer(Buffer* b, const HardwareSettings* settings)
{
    uint8_t release[HARDWARE_RELEASE_MAX + 1];
    // Zeroed first so that the field has its full fixed width and no stray stack bytes follow a
    // short release text.
    memset(release, 0, sizeof release);
    memcpy(release, settings->fwRelease, strnlen(settings->fwRelease, HARDWARE_RELEASE_MAX));
    int e = Buffer_AddUInt8(b, HARDWARESETTINGS_VERSION);
    // The results are ORed together, so one failed add is still seen after later ones succeed.
    e |= Buffer_AddUInt64(b, settings->saveTime);
    e |= Buffer_AddUInt16(b, settings->peripheralCount);
    e |= Buffer_AddUInt32(b, settings->fwTarget);
    e |= Buffer_AddBuffer(b, release, sizeof release);
    if (e != 0)
        return -1;
    Hardware_PrintSettings("WRITE HARDWARE SETTINGS", "END WRITE HARDWARE SETTINGS", settings);
    return 0;
}

// The updater is handed hwInfo and not the settings, so this has to follow each change of the
// target or release in the settings.
static void Hardware_TakeInfo(Hardware* h)
{
    h->hwInfo.fwTarget = h->settings.fwTarget;
    memcpy(h->hwInfo.fwRelease, h->settings.fwRelease, sizeof h->hwInfo.fwRelease);
}

// Returns -1 when the file cannot be opened, -2 when it is shorter than a record and -3 when the
// record is unreadable. In all three cases the settings in memory stay as they were.
int Hardware_Load(Hardware* h)
{
    int fh = HWFS_Open(h->fs, HARDWARE_SETTINGS_FILE, "r");
    if (fh < 0) {
        wrintf("Hardware: %s > %s\r\n", HARDWARE_SETTINGS_FILE, HWFS_Error_String(errno));
        return -1;
    }
    uint8_t bytes[HARDWARESETTINGS_SIZE];
    int n = HWFS_Read(h->fs, fh, bytes, sizeof bytes);
    // Kept before the close, which may set errno itself.
    int error = errno;
    HWFS_Close(h->fs, fh);
    if (n != (int)sizeof bytes) {
        if (n < 0)
            wrintf("Hardware: READ: %s\r\n", HWFS_Error_String(error));
        else
            wrintf("Hardware: READ: %i\r\n", n);
        return -2;
    }
    Buffer b;
    Buffer_Set(&b, bytes, sizeof bytes);
    // Buffer_Set leaves the write position at the start, as the use in Hardware_Save shows. The
    // bytes already in the array have to be marked as written before they can be read.
    Buffer_ForwardWrite(&b, sizeof bytes);
    HardwareSettings s;
    int r = Hardware_ReadBuffer(&b, &s);
    if (r != 0) {
        wrintf("Hardware: ReadBuffer: %i\r\n", r);
        return -3;
    }
    h->settings = s;
    // Only the master builds its list from the stored count. On a slave the call works the other
    // way round: during initialization the list is still empty, so it would overwrite the loaded
    // count with 0.
    if (h->role == HardwareRole_Master)
        Hardware_ConfigurePeripherals(h);
    Hardware_TakeInfo(h);
    return 0;
}

// A stamp of 1 marks a change made on this end, so that it counts as newer than the other end's
// record. With 0 the saveTime received from the other end is kept, and both ends then compare as
// equal. Returns -2 when the file cannot be opened and -3 when the record cannot be built or
// stored.
int Hardware_Save(Hardware* h, const char* tag, int stamp)
{
    wrintf("Hardware: Hardware_Save(%s)\r\n", tag != nullptr ? tag : "");
    if (stamp == 1)
        h->settings.saveTime = SystemTimeMS(nullptr);
    // Built before the file is opened: opening for writing empties it.
    uint8_t bytes[HARDWARESETTINGS_SIZE];
    Buffer b;
    Buffer_Set(&b, bytes, sizeof bytes);
    int r = Hardware_WriteBuffer(&b, &h->settings);
    if (r != 0) {
        wrintf("Hardware: Hardware_WriteBuffer: %i\r\n", r);
        return -3;
    }
    int fh = HWFS_Open(h->fs, HARDWARE_SETTINGS_FILE, "w");
    if (fh < 0) {
        wrintf("Hardware: %s > %s\r\n", HARDWARE_SETTINGS_FILE, HWFS_Error_String(errno));
        return -2;
    }
    if (HWFS_Write(h->fs, fh, bytes, b.m_DataSize) != 0) {
        wrintf("Hardware: HWFS_Write: %s\r\n", HWFS_Error_String(errno));
        // The handle is given back on this path too; there are only 16 of them.
        HWFS_Close(h->fs, fh);
        return -3;
    }
    // The close can fail on its own, because the file's first block and size reach the store only
    // then. Without it the data written above does not count as saved.
    if (HWFS_Close(h->fs, fh) != 0) {
        wrintf("Hardware: HWFS_Write: %s\r\n", HWFS_Error_String(errno));
        return -3;
    }
    return 0;
}

// ---- Peripherals -------------------------------------------------------------------

static Peripheral* Hardware_HighestId(Hardware* h)
{
    Peripheral* best = nullptr;
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next) {
        Peripheral* p = (Peripheral*)n->item;
        if (best == nullptr || p->id > best->id)
            best = p;
    }
    return best;
}

// The two roles work in opposite directions. On a slave the list is the truth, and the count is
// corrected and saved with a new time. On the master the count is the truth, and peripherals are
// made or removed until the list matches: with a count of 3 and one peripheral present, ids 1 and
// 2 are added.
int Hardware_ConfigurePeripherals(Hardware* h)
{
    if (h == nullptr)
        return -1;
    if (h->role != HardwareRole_Master) {
        if (h->peripherals.count != h->settings.peripheralCount) {
            h->settings.peripheralCount = (uint16_t)h->peripherals.count;
            int r = Hardware_Save(h, "Hardware_ConfigurePeripherals", 1);
            if (r != 0) {
                wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to save: %i\r\n", r);
                return -1;
            }
        }
        return 0;
    }
    while (h->peripherals.count != h->settings.peripheralCount) {
        if (h->peripherals.count < h->settings.peripheralCount) {
            int32_t before = h->peripherals.count;
            Peripheral* p = nullptr;
            // The present count is the next id, which keeps the ids dense from 0 upward.
            int r = Peripheral_InitializePtr(h, (uint16_t)before, &p);
            if (r < 0) {
                wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i\r\n", r);
                return -1;
            }
            // The list has to grow in each round or the loop would never end. It does not grow
            // when, for instance, the id is already taken and Hardware_RegisterPeripheral returns
            // 1.
            if (h->peripherals.count == before) {
                wrintf("Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral\r\n");
                Peripheral_DisposePtr(&p);
                return -2;
            }
        } else {
            // The highest id goes, so the ids stay 0..count-1 whatever order
            // the finished exchanges left the list in.
            Peripheral* p = Hardware_HighestId(h);
            // Taken off the list before it is freed, which also clears the cursor and inSync if
            // they refer to it.
            Hardware_UnregisterPeripheral(h, p);
            Peripheral_DisposePtr(&p);
        }
    }
    return 0;
}

Peripheral* Hardware_GetPeripheral(Hardware* h, uint16_t id)
{
    if (h == nullptr)
        return nullptr;
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next)
        if (((Peripheral*)n->item)->id == id)
            return (Peripheral*)n->item;
    return nullptr;
}

// When several peripherals share type, channel and direction, the one nearest the head is
// returned. Finished exchanges move to the end of the list, so that need not be the same one each
// time.
Peripheral* Hardware_SearchPeripheral(Hardware* h, uint8_t type, uint8_t channel, uint8_t direction)
{
    if (h == nullptr)
        return nullptr;
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next) {
        Peripheral* p = (Peripheral*)n->item;
        if (p->record.type == type && p->record.channel == channel && p->record.direction == direction)
            return p;
    }
    return nullptr;
}

Peripheral* Hardware_SearchPeripheralByName(Hardware* h, const char* name)
{
    if (h == nullptr || name == nullptr)
        return nullptr;
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next) {
        Peripheral* p = (Peripheral*)n->item;
        if (strcmp(p->record.name, name) == 0)
            return p;
    }
    return nullptr;
}

// Returns 1 and leaves the list alone when the id is taken. Incoming values and "Peripheral"
// messages are routed by id, so a second holder of an id would not be reached.
int Hardware_RegisterPeripheral(Hardware* h, Peripheral* p)
{
    if (h == nullptr || p == nullptr)
        return -1;
    if (Hardware_GetPeripheral(h, p->id) != nullptr)
        return 1;
    return LinkedList_AddLast(&h->peripherals, p) == 0 ? 0 : -1;
}

int Hardware_UnregisterPeripheral(Hardware* h, Peripheral* p)
{
    if (h == nullptr || p == nullptr || LinkedList_IndexOf(&h->peripherals, p) < 0)
        return 1;
    // The rotation's node goes with it; the changed flag resets the rotation
    // too, but a cursor is never left on a freed node.
    h->cursor = nullptr;
    // Without this, Hardware_Work would go on seeing an exchange in progress and would not let
    // another peripheral start one.
    if (h->inSync == p)
        h->inSync = nullptr;
    LinkedList_Remove(&h->peripherals, p);
    return 0;
}

// ---- Model "IO" ----------------------------------------------------------------------

int Hardware_CreateHandle(VirtualModel*, void*, json_t*, VirtualDevice*) { return 0; }

json_t* Hardware_GetHandle(void*)
{
    json_t* o = jansson_object();
    if (o != nullptr)
        jansson_object_set_new(o, "version", jansson_integer(1));
    return o;
}

// The call comes for devices of the whole model, so other ids are ignored. Only the id text in
// deviceId survives, and Hardware_Work uses it through Hardware_Rebind to find a device of the
// same id later on.
int Hardware_DestroyHandle(void* user, const char* id)
{
    Hardware* h = (Hardware*)user;
    if (h == nullptr || id == nullptr || strcmp(id, h->deviceId) != 0)
        return 0;
    // The device and its points may be freed right after this call: nothing
    // of them is kept.
    h->virtualDevice = nullptr;
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next)
        ((Peripheral*)n->item)->point = nullptr;
    h->rebind = 1;
    return 0;
}

static void Hardware_Rebind(Hardware* h)
{
    VirtualDevice* d = nullptr;
    // While no such device exists, rebind stays set and the next Hardware_Work looks again.
    if (VirtualManager_GetDeviceByID(h->deviceId, &d) != 0 || d == nullptr)
        return;
    h->virtualDevice = d;
    h->rebind = 0;
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next)
        Peripheral_BindPoint((Peripheral*)n->item);
}

// ---- Life cycle ----------------------------------------------------------------------

static void Hardware_CreateVirtualDevice(Hardware* h)
{
    h->model = VirtualManager_RegisterModel(h, "device", HARDWARE_MODEL, HARDWARE_DEVICE_NAME);
    if (h->model == nullptr) {
        wrintf("VirtualManager_CreateDevice failed: %i", -1);
        return;
    }
    h->model->create = Hardware_CreateHandle;
    h->model->get = Hardware_GetHandle;
    h->model->destroy = Hardware_DestroyHandle;
    json_t* document = jansson_object();
    if (document == nullptr)
        return;
    jansson_object_set_new(document, "id", jansson_string(g_VornCore.idText));
    jansson_object_set_new(document, "name", jansson_string(HARDWARE_DEVICE_NAME));
    VirtualDevice* device = nullptr;
    int r = VirtualManager_CreateDevice(HARDWARE_MODEL, document, &device);
    // The set_new calls handed their strings over to the document, so releasing it releases them
    // as well.
    jansson_decref(document);
    if (r < 0 || device == nullptr) {
        wrintf("VirtualManager_CreateDevice failed: %i", r);
        return;
    }
    h->virtualDevice = device;
    // The id is copied because it is still needed after the device itself is gone.
    snprintf(h->deviceId, sizeof h->deviceId, "%s", device->id.text);
    wrintf("HardwareMaster: Created virtual device for hardware master\r\n");
}

// A missing wCom device or session is only logged, and the code that sends checks for a null
// session. The one failure returned is settings that can be neither loaded nor saved;
// Hardware_Dispose has then already run, and the caller frees just the memory. The network,
// transport and session keep pointers into this object, so it must not be moved or copied
// afterwards.
int Hardware_Initialize(Hardware* h, int32_t role, wComLink* link, HWFS* fs)
{
    // Clears all pointers, so that Hardware_Dispose can tell what was made when initialization
    // stops halfway.
    memset(h, 0, sizeof *h);
    h->role = role;
    h->fs = fs;
    h->link = link;
    wrintf("Hardware: Hardware_Initialize > %s\r\n", role == HardwareRole_Master ? "Master" : "Slave");
    wComNetwork_Initialize(&h->network);
    wComTransport_Initialize(&h->transport);
    LinkedList_Initialize(&h->peripherals);
    BrimvaleBootloader_HWInfo_Clear(&h->hwInfo);
    int r = wComTransport_CreateDevice(&h->transport, nullptr, nullptr, &h->device);
    if (r == 0 && h->device != nullptr)
        r = wComDevice_CreateSession(h->device, nullptr, nullptr, nullptr, nullptr, &h->session);
    if (r != 0 || h->session == nullptr)
        wrintf("Hardware: the wCom device or its session was not created: %i\r\n", r);
    // Messages of the session and messages the transport hands up (funcOut below) both end in
    // Hardware_MessageReceived.
    if (h->session != nullptr) {
        h->session->owner.context = h;
        h->session->owner.received = Hardware_MessageReceivedFn;
    }
    HWFS_MakeDir(fs, HARDWARE_PERIPHERAL_FOLDER);
    // The device comes first: loading the settings makes the peripherals
    // and their points.
    if (role == HardwareRole_Master)
        Hardware_CreateVirtualDevice(h);
    // A missing, short or unreadable file leads to the same defaults, target 0 and "stable", which
    // are stored at once with a current time.
    if (Hardware_Load(h) != 0) {
        h->settings.fwTarget = 0;
        snprintf(h->settings.fwRelease, sizeof h->settings.fwRelease, "%s", "stable");
        Hardware_TakeInfo(h);
        if (Hardware_Save(h, "Hardware_Initialize", 1) != 0) {
            Hardware_Dispose(h);
            return -1;
        }
    }
    // A master does not stay on "stable". On a first start the defaults saved above are replaced
    // here straight away, so its file ends up with "develop". The new stamp makes this record the
    // later one, which is how the change reaches the board.
    if (role == HardwareRole_Master && strcmp(h->settings.fwRelease, "stable") == 0) {
        h->settings.fwTarget = 0;
        snprintf(h->settings.fwRelease, sizeof h->settings.fwRelease, "%s", "develop");
        Hardware_TakeInfo(h);
        Hardware_Save(h, "Hardware_Initialize", 1);
    }
    // The board's firmware updater: the controller's side only.
    if (role == HardwareRole_Master) {
        char base[600];
        BrimvaleBootloaderClient_BaseURL(Endpoints_Get()->firmware, base, sizeof base);
        int u = BrimvaleBootloaderClient_Initialize("HW", base, h->session, nullptr, &h->hwInfo, &h->updater);
        if (u != 0)
            wrintf("BrimvaleBootloaderClient_Initialize: %i\r\n", u);
    }
    if (link != nullptr) {
        // Through funcOut each layer asks the one above for the next message and passes received
        // ones up: link, network, transport, then this object. Through funcIn a layer asks the one
        // below how large a message may be. Without a link the upper layers are still joined.
        link->funcOut = {0, &h->network, wComNetwork_NextMessageFn, wComNetwork_MessageReceivedFn, nullptr};
        h->network.funcIn = {0, link, wComLink_GetMaxSizeFn};
    }
    h->network.funcOut = {0, &h->transport, wComTransport_NextMessageFn, wComTransport_MessageReceivedFn, nullptr};
    h->transport.funcIn = {0, &h->network, wComNetwork_GetMaxSizeFn};
    h->transport.funcOut = {0, h, Hardware_NextMessageFn, Hardware_MessageReceivedFn, nullptr};
    // The board keeps the unit's time: its "UTC" may set the clock. The
    // board itself takes no time from the controller this way.
    wComNetwork_SetUTCService(&h->network, role == HardwareRole_Master ? 1 : 0);
    return 0;
}

// The out pointer is written only after initialization succeeded. For the global object this means
// that code running during Hardware_Initialize still sees g_Hardware as null.
int Hardware_InitializePtr(int32_t role, wComLink* link, HWFS* fs, Hardware** out)
{
    if (out == nullptr)
        return -1;
    Hardware* h = (Hardware*)WAllocator_Alloc(sizeof(Hardware));
    if (h == nullptr)
        return -1;
    int r = Hardware_Initialize(h, role, link, fs);
    if (r != 0) {
        wrintf("Hardware: Hardware_Initialize: %i\r\n", r);
        WAllocator_Free(h);
        return -2;
    }
    *out = h;
    return 0;
}

// Returns 1 and changes nothing when the global object already exists, whatever role, link or file
// system is passed.
int Hardware_InitializeGlobal(int32_t role, wComLink* link, HWFS* fs)
{
    if (g_Hardware != nullptr)
        return 1;
    int r = Hardware_InitializePtr(role, link, fs, &g_Hardware);
    if (r != 0) {
        wrintf("Hardware_InitializePtr: %i", r);
        g_Hardware = nullptr;
        return -1;
    }
    return 0;
}

// Tears down from the users to what they use: the updater, which was given the session, goes
// first, then the peripherals, the session, its device, the transport and the network. The HWFS
// and the link belong to the caller and are not freed.
void Hardware_Dispose(Hardware* h)
{
    if (h == nullptr)
        return;
    BrimvaleBootloaderClient_Dispose(h->updater);
    h->updater = nullptr;
    while (h->peripherals.count > 0) {
        Peripheral* p = (Peripheral*)LinkedList_GetLast(&h->peripherals);
        // Nothing in this loop removes the node, so it counts on Peripheral_DisposePtr to take the
        // peripheral off the list.
        Peripheral_DisposePtr(&p);
    }
    LinkedList_Dispose(&h->peripherals);
    h->cursor = nullptr;
    h->inSync = nullptr;
    if (h->session != nullptr && h->device != nullptr)
        wComDevice_DestroySession(h->device, h->session);
    h->session = nullptr;
    if (h->device != nullptr)
        wComTransport_RemoveDevice(&h->transport, &h->device);
    wComTransport_Dispose(&h->transport);
    wComNetwork_Dispose(&h->network);
    if (h->link != nullptr) {
        // The link outlives this object: it must not call into it any more.
        h->link->funcOut = {0, nullptr, nullptr, nullptr, nullptr};
        h->link->funcIn = {0, nullptr, nullptr};
    }
    // The model's devices go with it (files untouched); only the model this
    // object registered, and only while the point database still holds it.
    if (h->model != nullptr && g_VirtualManager != nullptr && VirtualManager_GetModel(HARDWARE_MODEL) == h->model)
        VirtualManager_UnregisterModel(h->model);
    h->model = nullptr;
    h->virtualDevice = nullptr;
}

void Hardware_DisposePtr(Hardware** h)
{
    if (h == nullptr || *h == nullptr)
        return;
    Hardware_Dispose(*h);
    WAllocator_Free(*h);
    *h = nullptr;
}

void Hardware_DisposeGlobal(void) { Hardware_DisposePtr(&g_Hardware); }

// ---- The cycle -----------------------------------------------------------------------

// Erase to Restarting: the updater drives the board's bootloader.
static int Hardware_UpdaterBusy(const Hardware* h)
{
    // The range test needs the states from Erase to Restarting to stay in this order in the enum,
    // with no idle state between them.
    return h->updater != nullptr && h->updater->state >= BrimvaleBootloaderClient_State_Erase &&
           h->updater->state <= BrimvaleBootloaderClient_State_Restarting;
}

// 0 sent; -1 not (the cycle goes on to the peripherals).
static int Hardware_SendDevice(Hardware* h, uint64_t now)
{
    // Set before anything can fail, so that a failed attempt also waits before the next one. A
    // request that was sent replaces it below with the retry time for a lost answer.
    h->nextRequest = now + HARDWARE_REQUEST_MS;
    if (h->session == nullptr)
        return -1;
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(h->session, nullptr, ComMessage_Type_Request, "Device", -1, &m) != 0 || m == nullptr)
        return -1;
    if (Hardware_WriteBuffer(&m->body, &h->settings) != 0 ||
        wComSession_SendMessage(h->session, m, HARDWARE_DEVICE_TIMEOUT_MS, 1, Hardware_Sync_Device_Callback, h) != 0) {
        // A message that was not sent still belongs to this side and is destroyed here; after a
        // successful send it is left to the session.
        wComSession_DestroyMessage(h->session, m);
        return -1;
    }
    h->nextRequest = now + HARDWARE_DEVICE_RETRY_MS;
    return 0;
}

// Does one step of everything that runs on time, so it has to be called again and again. Nothing
// in it waits for an answer; answers arrive through the callbacks.
void Hardware_Work(Hardware* h, uint64_t now)
{
    if (h == nullptr)
        return;
    // Runs before the check for a busy updater, because the updater's own messages pass through
    // this transport as well.
    wComTransport_Work(&h->transport, now);
    if (h->updater != nullptr) {
        BrimvaleBootloaderClient_Work(h->updater, now);
        // While the board's bootloader is driven nothing else goes to it.
        if (Hardware_UpdaterBusy(h))
            return;
    }
    if (h->rebind)
        Hardware_Rebind(h);
    // Initialization has no clock value, so the first call starts the wait. With nextRequest at 0
    // the first request would go out at once.
    if (!h->requestTimerArmed) {
        h->requestTimerArmed = 1;
        h->nextRequest = now + HARDWARE_REQUEST_MS;
    }
    if (now < h->nextRequest)
        return;
    // Until the settings agree, the "Device" request comes before the peripherals, and a sent one
    // ends the cycle. Once synced, nextRequest stays at 0 and the peripherals are worked in each
    // call.
    if (!h->synced && Hardware_SendDevice(h, now) == 0)
        return;
    Peripheral* finished = nullptr;
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next) {
        Peripheral* p = (Peripheral*)n->item;
        // The last argument allows a new exchange only while none is running. It is worked out
        // anew for each peripheral, so when one starts in this pass, those after it are already
        // held back.
        int r = Peripheral_Work(p, now, h->inSync == nullptr ? 1 : 0);
        if (r == 1) {
            h->inSync = p;
        } else if (h->inSync == p) {
            // The peripheral that held the exchange no longer reports 1, so the place is free,
            // even for those later in this same pass.
            h->inSync = nullptr;
            finished = p;
        }
    }
    // A finished exchange goes behind the others, so each gets its turn.
    if (finished != nullptr)
        LinkedList_MoveToEnd(&h->peripherals, finished);
}

// Returns 1 when m was filled and 0 when there is nothing to send now. Each call looks at one
// peripheral at most, and a call that runs off the end returns 0 before the round starts again:
// with two peripherals A and B the calls look at A, B, none, A.
int Hardware_NextMessage(Hardware* h, ComMessage* m, uint64_t now)
{
    if (h == nullptr || m == nullptr)
        return 0;
    if (h->updater != nullptr) {
        if (BrimvaleBootloaderClient_NextMessage(h->updater, m, now) == 1)
            return 1;
        if (Hardware_UpdaterBusy(h))
            return 0;
    }
    // The cursor may refer to a node that has moved or gone, so the round starts over at the head
    // with the next call.
    if (h->peripherals.changed) {
        h->cursor = nullptr;
        h->peripherals.changed = 0;
        wrintf("Hardware: Peripheral list changed, resetting message node\r\n");
        return 0;
    }
    h->cursor = h->cursor != nullptr ? h->cursor->next : h->peripherals.head;
    if (h->cursor == nullptr)
        return 0;
    Peripheral* p = (Peripheral*)h->cursor->item;
    if (now < p->nextSend)
        return 0;
    // The next send is put off before the body is filled, so a value that does not fit waits its
    // turn as well instead of being tried each round.
    p->nextSend = now + PERIPHERAL_RESEND_MS;
    ComValue value = p->value;
    // An id and a value with no method set: the other end takes a message without a method for a
    // peripheral value and reads it back in this order in Hardware_Value.
    if (Buffer_AddUInt16(&m->body, p->id) != 0 || Buffer_AddComValue(&m->body, &value) != 0)
        return 0;
    return 1;
}

int Hardware_NextMessageFn(void* h, ComMessage* m, uint64_t now) { return Hardware_NextMessage((Hardware*)h, m, now); }

// ---- "Device" ------------------------------------------------------------------------

int Hardware_Sync_Device_Callback(void* owner, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
{
    Hardware* h = (Hardware*)owner;
    // Only the answer counts: a lost one is simply asked again.
    if (h == nullptr || event != ComMessage_Event_RESPONSE || answer == nullptr)
        return 0;
    int8_t code = 0;
    if (Buffer_ReadInt8(&answer->body, &code) != 0) {
        wrintf("Hardware: Sync device response unknown code: %i\r\n", -128);
        return 1;
    }
    int synced = 0;
    if (code == 0 || code == 1) {
        wrintf("Hardware: Sync device response: %s\r\n", code == 0 ? "OK" : "No change");
        synced = 1;
    } else if (code == 2 || code == 3) {
        wrintf("Hardware: Sync device response: %i\r\n", (int)code);
        HardwareSettings s;
        if (Hardware_ReadBuffer(&answer->body, &s) == 0) {
            h->settings = s;
            Hardware_TakeInfo(h);
            // Saved without a new stamp, so that both ends hold the same saveTime and the next
            // comparison finds no difference. If saving fails, this end does not count as synced
            // and the request is repeated.
            if (Hardware_Save(h, "Hardware_Sync_Callback", 0) != 0)
                wrintf("Hardware: Hardware_Sync_Callback: Failed to save\r\n");
            else
                synced = 1;
        }
    } else if (code < 0) {
        wrintf("Hardware: Sync device response error: %i\r\n", (int)code);
    } else {
        wrintf("Hardware: Sync device response unknown code: %i\r\n", (int)code);
    }
    if (synced) {
        h->synced = 1;
        // Lets the next Hardware_Work go on to the peripherals at once instead of waiting out the
        // retry time set when the request was sent.
        h->nextRequest = 0;
        Hardware_ConfigurePeripherals(h);
    }
    return 1;
}

// Compares the sender's record with the own one. A slave refuses a different count and answers
// with its own record. A master takes the count and then lets the later saveTime win: with own
// time 100 and count 4 against 90 and 6, it answers Newer with its own record, now with count 6,
// and makes peripherals 4 and 5.
static void Hardware_DeviceRequest(Hardware* h, ComMessage* m)
{
    HardwareSettings other;
    int8_t code;
    int countChanged = 0;
    int r = Hardware_ReadBuffer(&m->body, &other);
    if (r != 0) {
        wrintf("Hardware_ReadBuffer: %i\r\n", r);
        code = HardwareDeviceSync_Unreadable;
    } else if (other.peripheralCount != h->settings.peripheralCount && h->role != HardwareRole_Master) {
        code = HardwareDeviceSync_Count;
    } else {
        if (other.peripheralCount != h->settings.peripheralCount) {
            h->settings.peripheralCount = other.peripheralCount;
            countChanged = 1;
        }
        if (other.saveTime > h->settings.saveTime) {
            // Overwrites the count as well. When the save below fails, the new settings stay in
            // memory, but the sender is told SaveFailed and synced is not set here.
            h->settings = other;
            Hardware_TakeInfo(h);
            if (Hardware_Save(h, "Hardware_Sync", 0) != 0) {
                code = HardwareDeviceSync_SaveFailed;
            } else {
                Hardware_ConfigurePeripherals(h);
                // The peripherals were just brought in line, so the step after the comparison is
                // not needed a second time.
                countChanged = 0;
                h->synced = 1;
                code = HardwareDeviceSync_OK;
            }
        } else if (other.saveTime == h->settings.saveTime) {
            h->synced = 1;
            code = HardwareDeviceSync_NoChange;
        } else {
            code = HardwareDeviceSync_Newer;
        }
        // A count taken from the other end makes or removes peripherals
        // whatever the SaveTimes said.
        if (countChanged)
            Hardware_ConfigurePeripherals(h);
    }
    // Other message types have their record applied in the same way but get no answer.
    if (m->type != ComMessage_Type_Request)
        return;
    ComMessage* a = nullptr;
    if (h->session == nullptr || wComSession_CreateResponseMessage(h->session, -1, m, &a) != 0 || a == nullptr) {
        wrintf("Hardware: Sync: Failed to create response message\r\n");
        return;
    }
    int e = Buffer_AddInt8(&a->body, code);
    // Just these two codes carry a record, and Hardware_Sync_Device_Callback reads one only after
    // 2 or 3. Both sides have to change together.
    if (e == 0 && (code == HardwareDeviceSync_Newer || code == HardwareDeviceSync_Count))
        e = Hardware_WriteBuffer(&a->body, &h->settings);
    if (e != 0 || wComSession_SendMessage(h->session, a, 0, 0, nullptr, nullptr) != 0) {
        wrintf("Hardware: Sync: Failed to create response message\r\n");
        wComSession_DestroyMessage(h->session, a);
    }
}

// ---- Incoming --------------------------------------------------------------------------

static void Hardware_Firmware(ComMessage* m)
{
    uint8_t version = 0, mode = 0, modelId = 0, hwVersion = 0, beta = 0;
    uint32_t fwVersion = 0;
    if (Buffer_ReadUInt8(&m->body, &version) != 0) {
        wrintf("Failed to read version from message!");
        return;
    }
    if (version != 1) {
        wrintf("Unknown message version! > %u", (unsigned)version);
        return;
    }
    char name[40];
    memset(name, 0, sizeof name);
    if (Buffer_ReadUInt8(&m->body, &mode) != 0 || Buffer_ReadUInt8(&m->body, &modelId) != 0)
        return;
    int cut = Buffer_ReadStringBuffer(&m->body, name, sizeof name);
    // The buffer holds more than the 32 characters allowed, so a name of 33 to 39 is read whole
    // and refused by its length, while a longer one shows up as cut.
    if (cut != 0 || strlen(name) >= 33) {
        wrintf("Model name is too long! > %s", name);
        return;
    }
    if (Buffer_ReadUInt8(&m->body, &hwVersion) != 0 || Buffer_ReadUInt8(&m->body, &beta) != 0 ||
        Buffer_ReadUInt32(&m->body, &fwVersion) != 0)
        return;
    wrintf("Firmware: %u, %u, %s, %u, %u, %u", (unsigned)mode, (unsigned)modelId, name, (unsigned)hwVersion,
           (unsigned)beta, (unsigned)fwVersion);
}

// Returns 1 when the value belongs to a known peripheral, even if it changes nothing, and 0 for an
// unreadable body, an unknown value type or an unknown id.
static int Hardware_Value(Hardware* h, ComMessage* m)
{
    uint16_t id = 0;
    ComValue value;
    ComValue_Clear(&value);
    if (Buffer_ReadUInt16(&m->body, &id) != 0 || Buffer_ReadComValue(&m->body, &value) != 0 ||
        value.type >= ComValue_Type_COUNT)
        return 0;
    Peripheral* p = Hardware_GetPeripheral(h, id);
    if (p == nullptr)
        return 0;
    // Compared with the last value received and not with the current one, which this end may have
    // set itself.
    if (p->received.type == value.type && ComValue_Compare(&p->received, &value) == 0)
        return 1;
    p->received = value;
    // Inputs are decided by the board and outputs by the controller. A value for the other
    // direction is remembered in received but does not replace the own value.
    uint8_t fromOtherEnd = h->role == HardwareRole_Master ? PeripheralDirection_Input : PeripheralDirection_Output;
    if (p->record.direction == fromOtherEnd) {
        p->value = value;
        // Makes the peripheral due at its next turn, so the value goes back as a confirmation. The
        // other end owns that direction and only notes it in received, so the echo ends there.
        p->nextSend = 0;
    }
    return 1;
}

// Sorts by function name first, then by method. The result is passed on only for updater messages
// and values; messages with a method return 0 even when they were handled. A slave has no updater,
// so there a "BRV-BTL" message goes through the ordinary method checks.
int Hardware_MessageReceived(Hardware* h, ComMessage* m, uint64_t now)
{
    if (h == nullptr || m == nullptr)
        return 0;
    if (m->function.type == ComValue_Type_STRING && strcmp(m->function.data.string, "BRV-BTL") == 0 &&
        h->updater != nullptr) {
        // A heartbeat's target and release are the board's settings: the
        // updater acts on them only once they are in step with the own.
        h->updater->settingsInStep = h->synced;
        return BrimvaleBootloaderClient_MessageReceived(h->updater, m, now);
    }
    if (m->method.type == ComValue_Type_NONE)
        return Hardware_Value(h, m);
    if (Hardware_IsMethod(m, "Device")) {
        Hardware_DeviceRequest(h, m);
        return 0;
    }
    if (Hardware_IsMethod(m, "Firmware")) {
        Hardware_Firmware(m);
        return 0;
    }
    if (Hardware_IsMethod(m, "Peripheral")) {
        // The id at the front of the body is consumed here, so Peripheral_MessageReceived starts
        // reading right behind it.
        uint16_t id = 0;
        if (Buffer_ReadUInt16(&m->body, &id) != 0)
            return 0;
        Peripheral* p = Hardware_GetPeripheral(h, id);
        if (p == nullptr)
            return 0;
        Peripheral_MessageReceived(p, m);
        return 0;
    }
    return 0;
}

int Hardware_MessageReceivedFn(void* h, ComMessage* m, uint64_t now)
{
    return Hardware_MessageReceived((Hardware*)h, m, now);
}
