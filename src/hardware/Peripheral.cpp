/*
 * Keeps one peripheral's configuration record in a small file and in step with the copy at the
 * other end of the link, and moves values between the peripheral and a virtual point. File and
 * messages share one byte form: fixed fields, the name, then the parameters of the type, handled
 * through tables indexed by type. In an exchange the record with the later saveTime wins, and the
 * answer either confirms the sent record or brings the newer one. syncState (Needed, InFlight,
 * Done) steers Peripheral_Work, which sends the request or does the normal round. A type has to
 * pass Peripheral_IsValidType before it indexes a table.
 */
#include "hardware/Peripheral.h"

#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "foundation/Buffer.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "hardware/HWFS.h"
#include "hardware/Hardware.h"
#include "hardware/PeripheralTypes.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualPoint.h"
#include "wcom/wComSession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Indexed by peripheral type. Peripheral_BindPoint writes the entry into a new point's definition
// and compares it with an existing point's type, so changing an entry makes it replace points of
// that type.
const uint8_t Peripheral_ComValueType[PERIPHERAL_TYPE_COUNT] = {
    ComValue_Type_NONE,  ComValue_Type_BUFFER, ComValue_Type_BOOL,   ComValue_Type_BOOL,
    ComValue_Type_BOOL,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT,
    ComValue_Type_BUFFER, ComValue_Type_BUFFER, ComValue_Type_UI64,
};
const uint8_t Peripheral_Type_ComValue[PERIPHERAL_TYPE_COUNT] = {
    ComValue_Type_NONE,  ComValue_Type_BUFFER, ComValue_Type_BOOL,   ComValue_Type_BOOL,
    ComValue_Type_BOOL,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT,
    ComValue_Type_BUFFER, ComValue_Type_BUFFER, ComValue_Type_UI64,
};
// Bytes that the parameters of each type add to the file. Peripheral_Save sizes its buffer from
// this, so a type whose writer emits more needs its entry raised with it.
const uint8_t Peripheral_Function_FileSize[PERIPHERAL_TYPE_COUNT] = {0, 0, 34, 34, 0, 14, 13, 0, 0, 1, 3};

// Types count from 0, so the count itself is the first value refused.
int Peripheral_IsValidType(uint32_t type) { return type < PERIPHERAL_TYPE_COUNT ? 1 : 0; }

static const char* Peripheral_Path(const Peripheral* p, char* path, size_t size)
{
    // Id 7 gives "7.pio" in the peripheral folder. Callers pass 32 bytes, and the folder name has
    // to leave room for up to five digits and the suffix.
    snprintf(path, size, "%s/%u.pio", HARDWARE_PERIPHERAL_FOLDER, (unsigned)p->id);
    return path;
}

static int Peripheral_IsMaster(const Peripheral* p)
{
    return p->hardware != nullptr && p->hardware->role == HardwareRole_Master;
}

// ---- Life cycle ----------------------------------------------------------------

int Peripheral_Initialize(Peripheral* p, Hardware* hardware, uint16_t id)
{
    // The memory may come unzeroed from Peripheral_InitializePtr. Peripheral_SetupType and
    // Peripheral_Dispose both act on the parameters pointer, so it must be null before the load.
    memset(p, 0, sizeof *p);
    p->hardware = hardware;
    p->id = id;
    // The Master begins by asking for an exchange; any other role begins settled and answers
    // requests.
    p->syncState = Peripheral_IsMaster(p) ? PeripheralSync_Needed : PeripheralSync_Done;
    ComValue_Clear(&p->value);
    ComValue_Clear(&p->received);
    int result = 0;
    if (Peripheral_Load(p) != 0) {
        // A missing or damaged file: the zeroed record (SaveTime 0), so the
        // first exchange takes the other end's.
        memset(&p->record, 0, sizeof p->record);
        Peripheral_SetupType(p, PeripheralType_None, nullptr);
        // Saved at once, so the next start finds a file. A failure here returns before the
        // peripheral is registered.
        if (Peripheral_Save(p) != 0)
            return -3;
        // Tells the caller that the record was newly made; it counts as success, as only negative
        // results are failures.
        result = 1;
    }
    // Bound after the load, because the point's name, type and direction come from the record.
    if (Peripheral_IsMaster(p))
        Peripheral_BindPoint(p);
    Hardware_RegisterPeripheral(hardware, p);
    return result;
}

int Peripheral_InitializePtr(Hardware* hardware, uint16_t id, Peripheral** out)
{
    if (out == nullptr)
        return -2;
    Peripheral* p = (Peripheral*)WAllocator_Alloc(sizeof(Peripheral));
    if (p == nullptr)
        return -1;
    int r = Peripheral_Initialize(p, hardware, id);
    if (r < 0) {
        wrintf("Hardware: PIO Init: %i\r\n", r);
        // Initialization can only fail before the registration step, so this peripheral is not yet
        // in the Hardware list when it is disposed. The caller's pointer stays untouched.
        Peripheral_Dispose(p);
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return r;
}

static void Peripheral_FreeParameters(Peripheral* p)
{
    // The handler is picked by parametersType, the type that created the block. record.type can
    // differ, since Peripheral_SetupType runs before a new record is taken over.
    if (p->parameters != nullptr && Peripheral_IsValidType(p->parametersType) &&
        Peripheral_Functions_Dispose[p->parametersType] != nullptr)
        Peripheral_Functions_Dispose[p->parametersType](&p->parameters);
    p->parameters = nullptr;
    p->parametersType = PeripheralType_None;
}

void Peripheral_Dispose(Peripheral* p)
{
    if (p == nullptr)
        return;
    Hardware* h = p->hardware;
    if (h != nullptr) {
        // A request still queued would call back into freed memory, and a
        // slot left pointing here would stop every later exchange.
        if (h->session != nullptr)
            wComSession_RemoveCallbacks(h->session, p);
        else
            wComTransport_RemoveCallbacks(&h->transport, p);
        if (h->inSync == p)
            h->inSync = nullptr;
        Hardware_UnregisterPeripheral(h, p);
    }
    p->request = nullptr;
    Peripheral_FreeParameters(p);
    // The point is only let go, not destroyed; it belongs to the virtual device.
    p->point = nullptr;
    p->owner = nullptr;
}

void Peripheral_DisposePtr(Peripheral** p)
{
    if (p == nullptr || *p == nullptr)
        return;
    Peripheral_Dispose(*p);
    WAllocator_Free(*p);
    *p = nullptr;
}

// ---- The record ------------------------------------------------------------------

int Peripheral_ReadBuffer(Buffer* b, PeripheralRecord* record)
{
    // Layout: version (1 byte), saveTime (8), type, channel, direction and extra (1 each), so the
    // name starts at byte 13. With the name "Pump" and its terminator the parameters start at byte
    // 18. The error code tells which field failed, and -2 is a foreign version.
    uint8_t version = 0;
    PeripheralRecord r;
    memset(&r, 0, sizeof r);
    if (Buffer_ReadUInt8(b, &version) != 0)
        return -1;
    if (version != PERIPHERAL_RECORD_VERSION)
        return -2;
    if (Buffer_ReadUInt64(b, &r.saveTime) != 0)
        return -3;
    if (Buffer_ReadUInt8(b, &r.type) != 0)
        return -4;
    if (Buffer_ReadUInt8(b, &r.channel) != 0)
        return -5;
    if (Buffer_ReadUInt8(b, &r.direction) != 0)
        return -6;
    if (Buffer_ReadUInt8(b, &r.extra) != 0)
        return -7;
    // The search for the terminator stays within the unread bytes, so a name cut off by the end of
    // the data gives -8 instead of reading past it.
    const uint8_t* text = Buffer_GetReadPtr(b);
    uint32_t unread = b->m_Unread;
    const void* nul = text != nullptr ? memchr(text, 0, unread) : nullptr;
    if (nul == nullptr)
        return -8;
    uint32_t length = (uint32_t)((const uint8_t*)nul - text);
    // A longer name is cut to PERIPHERAL_NAME_MAX; the zeroed record supplies the terminator.
    memcpy(r.name, text, length < PERIPHERAL_NAME_MAX ? length : PERIPHERAL_NAME_MAX);
    // Skips the full stored name even when it was cut, which leaves the buffer at the first
    // parameter byte. Peripheral_SetupType relies on that position.
    Buffer_ForwardRead(b, length + 1);
    *record = r;
    return 0;
}

int Peripheral_BuildBuffer(Peripheral* p, Buffer* b)
{
    const PeripheralRecord* r = &p->record;
    // The copy is terminated by force, so a name that fills its whole field cannot make the string
    // write run on.
    char name[PERIPHERAL_NAME_MAX + 1];
    memcpy(name, r->name, sizeof name);
    name[PERIPHERAL_NAME_MAX] = '\0';
    // The order must match Peripheral_ReadBuffer. The results are combined with OR, so one failed
    // write is enough to refuse the whole record.
    int e = Buffer_AddUInt8(b, PERIPHERAL_RECORD_VERSION);
    e |= Buffer_AddUInt64(b, r->saveTime);
    e |= Buffer_AddUInt8(b, r->type);
    e |= Buffer_AddUInt8(b, r->channel);
    e |= Buffer_AddUInt8(b, r->direction);
    e |= Buffer_AddUInt8(b, r->extra);
    e |= Buffer_AddString(b, name);
    if (e != 0)
        return -2;
    // Parameters follow the name without a length or tag; the reader knows their form from the
    // type alone. After a failure the buffer holds a partial record, which callers must not use.
    if (p->parameters != nullptr && Peripheral_IsValidType(p->parametersType) &&
        Peripheral_Functions_Write[p->parametersType] != nullptr) {
        int w = Peripheral_Functions_Write[p->parametersType](p->parameters, b);
        if (w != 0) {
            wrintf("Hardware: Peripheral_Functions_Write: %i\r\n", w);
            return -1;
        }
    }
    return 0;
}

int Peripheral_Load(Peripheral* p)
{
    if (p == nullptr || p->hardware == nullptr || p->hardware->fs == nullptr)
        return -1;
    HWFS* fs = p->hardware->fs;
    char path[32];
    Peripheral_Path(p, path, sizeof path);
    int h = HWFS_Open(fs, path, "r");
    if (h < 0) {
        wrintf("Hardware.Peripheral: PIO: %s > %s\r\n", path, HWFS_Error_String(errno));
        return -1;
    }
    uint8_t bytes[PERIPHERAL_RECORD_MAX];
    int n = HWFS_Read(fs, h, bytes, sizeof bytes);
    if (n < 0) {
        wrintf("Hardware: PIO-READ: %s\r\n", HWFS_Error_String(errno));
        HWFS_Close(fs, h);
        return -2;
    }
    HWFS_Close(fs, h);
    Buffer b;
    // The buffer is laid over the array, then its write position is moved by the n bytes read, so
    // decoding sees only what the file held and not the rest of the array.
    Buffer_Set(&b, bytes, sizeof bytes);
    Buffer_ForwardWrite(&b, (uint32_t)n);
    PeripheralRecord record;
    int r = Peripheral_ReadBuffer(&b, &record);
    if (r != 0) {
        wrintf("PHardware: IO-Peripheral_Read_Buffer: %i\r\n", r);
        return -3;
    }
    // The file's type is checked before it reaches the handler tables.
    if (!Peripheral_IsValidType(record.type)) {
        wrintf("Hardware.Peripheral: PIO: %s > Invalid type: %u\r\n", path, (unsigned)record.type);
        return -4;
    }
    // Reads the parameters from where the record ended. Its result does not decide the load: the
    // record is kept even if the parameters were not read.
    Peripheral_SetupType(p, record.type, &b);
    // Assigned last, so every failing return above leaves the earlier record in place.
    p->record = record;
    return 0;
}

int Peripheral_Save(Peripheral* p)
{
    if (p == nullptr || p->hardware == nullptr || p->hardware->fs == nullptr)
        return -1;
    HWFS* fs = p->hardware->fs;
    char path[32];
    Peripheral_Path(p, path, sizeof path);
    // Built before the file is opened: opening for writing empties it, and a
    // record that does not build must not cost the stored one.
    uint8_t bytes[PERIPHERAL_RECORD_MAX];
    Buffer b;
    // Room for the largest head plus this type's parameters: a type with table entry 34 gets
    // PERIPHERAL_RECORD_HEAD_MAX + 34 bytes.
    Buffer_Set(&b, bytes, PERIPHERAL_RECORD_HEAD_MAX +
                              (Peripheral_IsValidType(p->parametersType) ? Peripheral_Function_FileSize[p->parametersType] : 0));
    int r = Peripheral_BuildBuffer(p, &b);
    if (r != 0) {
        wrintf("PHardware: IO-BuildBuffer: %i\r\n", r);
        return -2;
    }
    int h = HWFS_Open(fs, path, "w");
    if (h < 0) {
        wrintf("Hardware.Peripheral: PIO: %s > %s\r\n", path, HWFS_Error_String(errno));
        return -1;
    }
    if (HWFS_Write(fs, h, bytes, b.m_DataSize) != 0) {
        wrintf("PIO-WRITE: %s\r\n", HWFS_Error_String(errno));
        HWFS_Close(fs, h);
        return -1;
    }
    // A failed close counts as a failed save, so the caller does not take the record as stored.
    if (HWFS_Close(fs, h) != 0) {
        wrintf("PIO-WRITE: %s\r\n", HWFS_Error_String(errno));
        return -1;
    }
    wrintf("Hardware.Peripheral: PIO-SAVE: %s\r\n", p->record.name);
    return 0;
}

int Peripheral_SetupType(Peripheral* p, uint8_t newType, Buffer* buffer)
{
    if (!Peripheral_IsValidType(newType))
        return -3;
    // An unchanged type keeps its parameter block and at most has new values read into it, so
    // pointers handed out by Peripheral_TakeOwnership stay good. A different type frees the block
    // first.
    if (p->parameters != nullptr && newType != p->parametersType)
        Peripheral_FreeParameters(p);
    // A type without an init handler ends up with null parameters, which the other methods treat
    // as nothing to do.
    if (Peripheral_Functions_Init[newType] != nullptr && p->parameters == nullptr) {
        int r = Peripheral_Functions_Init[newType](p, &p->parameters);
        if (r != 0 || p->parameters == nullptr) {
            wrintf("Hardware: Peripheral_Functions_Init: %i\r\n", r);
            p->parameters = nullptr;
            return -1;
        }
        p->parametersType = newType;
    }
    // Without a buffer the parameters keep what the init handler gave them. p->record is not
    // changed in this method; callers set it themselves.
    if (buffer != nullptr && p->parameters != nullptr) {
        int r = Peripheral_Functions_Read[p->parametersType](p->parameters, buffer);
        if (r != 0) {
            wrintf("Hardware: Peripheral_Functions_Read: %i\r\n", r);
            return -2;
        }
    }
    return 0;
}

static int Peripheral_PointFields(const PeripheralRecord* a, const PeripheralRecord* b)
{
    // Channel, extra and saveTime are left out: the point does not depend on them, so changing
    // only these keeps it bound.
    return a->type != b->type || a->direction != b->direction || strcmp(a->name, b->name) != 0;
}

// Takes a record from the other end; the point follows a changed name,
// type or direction.
static void Peripheral_TakeRecord(Peripheral* p, const PeripheralRecord* record)
{
    // Compared before the copy, while the old fields are still there.
    int rebind = Peripheral_PointFields(&p->record, record);
    p->record = *record;
    if (rebind && Peripheral_IsMaster(p))
        Peripheral_BindPoint(p);
}

int Peripheral_Setup(Peripheral* p, uint8_t channel, uint8_t type, uint8_t direction, const char* name)
{
    if (p == nullptr || !Peripheral_IsValidType(type))
        return -3;
    // Freed even when the type stays the same, so a setup starts again from the init handler's
    // parameters.
    Peripheral_FreeParameters(p);
    if (Peripheral_SetupType(p, type, nullptr) != 0)
        return -1;
    // Starts from the present record, so extra carries over, and so does the name when none is
    // given.
    PeripheralRecord record = p->record;
    record.type = type;
    record.channel = channel;
    record.direction = direction;
    if (name != nullptr) {
        // strncpy adds no terminator to a name of full length; the cleared field provides it.
        memset(record.name, 0, sizeof record.name);
        strncpy(record.name, name, PERIPHERAL_NAME_MAX);
    }
    // The fresh time makes this record the newer one in the next exchange.
    record.saveTime = SystemTimeMS(nullptr);
    Peripheral_TakeRecord(p, &record);
    if (p->syncState == PeripheralSync_Done && Peripheral_IsMaster(p))
        p->syncState = PeripheralSync_Needed;
    // With -2 the new setup is already active in memory, only not stored.
    return Peripheral_Save(p) == 0 ? 0 : -2;
}

// ---- Points ----------------------------------------------------------------------

void Peripheral_BindPoint(Peripheral* p)
{
    Hardware* h = p->hardware;
    if (h == nullptr || h->role != HardwareRole_Master)
        return;
    // The point held so far stays in the point database, like the point of
    // a removed peripheral, until the next start.
    p->point = nullptr;
    const char* name = p->record.name;
    VirtualDevice* device = h->virtualDevice;
    if (device == nullptr) {
        wrintf("Hardware: Cannot create virtual point for peripheral %s, no virtual device\r\n", name);
        return;
    }
    if (name[0] == '\0')
        return;
    // Two peripherals must not drive one point: the one that holds it keeps it, and this one stays
    // without a point until it is bound again.
    for (LinkedListNode* n = h->peripherals.head; n != nullptr; n = n->next) {
        Peripheral* other = (Peripheral*)n->item;
        if (other != p && other->point != nullptr && strcmp(other->point->name, name) == 0) {
            wrintf("Hardware: Peripheral %u: point %s belongs to peripheral %u\r\n", (unsigned)p->id, name,
                   (unsigned)other->id);
            return;
        }
    }
    uint8_t valueType = Peripheral_ComValueType[Peripheral_IsValidType(p->record.type) ? p->record.type : 0];
    // The directions are mirrored: what the peripheral takes in is what the point gives out. Any
    // direction other than Input makes an input point.
    int32_t direction = p->record.direction == PeripheralDirection_Input ? VirtualPointDirection_Output
                                                                         : VirtualPointDirection_Input;
    VirtualPoint* existing = nullptr;
    // The lookup compares only the part before a '>': the name must match whole.
    if (VirtualDevice_GetPoint(device, name, &existing) == 0 && existing != nullptr &&
        strcmp(existing->name, name) == 0) {
        // A point that still fits is reused as it is. With another direction or value type it is
        // destroyed and created anew under the same name.
        if (existing->direction == direction && existing->current.type == valueType) {
            p->point = existing;
            return;
        }
        VirtualDevice_DestroyPoint(device, &existing);
    }
    json_t* definition = jansson_object();
    if (definition == nullptr)
        return;
    // The set_new calls take over the reference to each new value, so the values need no release
    // here.
    jansson_object_set_new(definition, "name", jansson_string(name));
    jansson_object_set_new(definition, "direction", jansson_integer(direction));
    jansson_object_set_new(definition, "type", jansson_integer(valueType));
    jansson_object_set_new(definition, "pulse", jansson_string("NONE()"));
    jansson_object_set_new(definition, "default", jansson_string("NONE()"));
    // The point starts with the peripheral's present value.
    jansson_object_set_new(definition, "value", jansson_string(ComValue_ToString(&p->value)));
    jansson_object_set_new(definition, "description", jansson_string(""));
    VirtualPoint* point = nullptr;
    int r = VirtualDevice_CreatePoint(device, definition, &point);
    if (r != 0 || point == nullptr) {
        wrintf("VirtualDevice_CreatePoint failed: %i", r);
        return;
    }
    p->point = point;
    // The device file lists its points' values: saved with the next round.
    device->dirty = 1;
    wrintf("Hardware: Created virtual point for peripheral %s\r\n", name);
}

// ---- Work and the exchange ---------------------------------------------------------

static int Peripheral_SendSync(Peripheral* p)
{
    Hardware* h = p->hardware;
    if (h == nullptr || h->session == nullptr)
        return -1;
    wrintf("Hardware.Peripheral: SYNC: %s\r\n", p->record.name);
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(h->session, nullptr, ComMessage_Type_Request, "Peripheral", -1, &m) != 0 ||
        m == nullptr)
        return -1;
    // The body is the 2-byte id followed by the record. Peripheral_MessageReceived starts at the
    // record, so the receiver has to read the id first to find the peripheral. The chain stops at
    // the first failure, so an incomplete body is not sent.
    if (Buffer_AddUInt16(&m->body, p->id) != 0 || Peripheral_BuildBuffer(p, &m->body) != 0 ||
        wComSession_SendMessage(h->session, m, PERIPHERAL_SYNC_TIMEOUT_MS, 1, Peripheral_Sync_Callback, p) != 0) {
        wComSession_DestroyMessage(h->session, m);
        return -1;
    }
    // Once sent, the message is no longer destroyed here; the pointer is dropped when the REMOVED
    // event arrives.
    p->request = m;
    p->syncState = PeripheralSync_InFlight;
    return 0;
}

int Peripheral_Work(Peripheral* p, uint64_t now, int maySync)
{
    if (p == nullptr)
        return 0;
    // No work while an answer is awaited, as that answer may replace the record and the
    // parameters. The result is 1 while an exchange runs, 2 when the type's handler failed, else
    // 0.
    if (p->syncState == PeripheralSync_InFlight)
        return 1;
    // When the send fails or maySync is not 1, the state stays Needed and the normal round below
    // still runs.
    if (p->syncState == PeripheralSync_Needed && maySync == 1 && Peripheral_SendSync(p) == 0)
        return 1;
    if (p->parameters != nullptr && Peripheral_IsValidType(p->parametersType) &&
        Peripheral_Functions_Work[p->parametersType] != nullptr) {
        int r = Peripheral_Functions_Work[p->parametersType](p->parameters, now);
        if (r != 0) {
            wrintf("Hardware: Peripheral_Functions_Work: %i\r\n", r);
            return 2;
        }
    }
    if (p->point != nullptr) {
        // An input publishes its value to the point. Otherwise the point sets the value, unless an
        // owner has taken the peripheral and drives it instead.
        if (p->record.direction == PeripheralDirection_Input) {
            VirtualPoint_SetValue(p->point, &p->value);
        } else if (p->owner == nullptr) {
            // The point is read each round, but Peripheral_SetValue ignores an equal value, so
            // only a change resets nextSend.
            ComValue v;
            ComValue_Clear(&v);
            if (VirtualPoint_GetValue(p->point, &v) == 0)
                Peripheral_SetValue(p, &v);
        }
    }
    return 0;
}

int Peripheral_Sync_Callback(void* owner, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
{
    Peripheral* p = (Peripheral*)owner;
    if (p == nullptr)
        return 0;
    if (event == ComMessage_Event_TIMEOUT) {
        // Only InFlight falls back to Needed: a request from the other end may have settled the
        // record meanwhile and set Done, which must stand.
        if (p->syncState == PeripheralSync_InFlight)
            p->syncState = PeripheralSync_Needed;
        return 0;
    }
    if (event == ComMessage_Event_REMOVED) {
        // The message is leaving the queue, so the pointer must not outlive it.
        p->request = nullptr;
        if (p->syncState == PeripheralSync_InFlight)
            p->syncState = PeripheralSync_Needed;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || answer == nullptr)
        return 0;
    // The code is signed: negative values are errors at the other end, and the exchange is asked
    // for again.
    int8_t code = 0;
    if (Buffer_ReadInt8(&answer->body, &code) != 0) {
        wrintf("Hardware.Peripheral: Sync peripheral response without a code\r\n");
        p->syncState = PeripheralSync_Needed;
        return 1;
    }
    if (code == 0 || code == 1) {
        wrintf("Hardware.Peripheral: Sync peripheral response: %s\r\n", code == 0 ? "OK" : "No change");
        // Code 0 means the other end took this record, 1 that both had the same saveTime; either
        // way nothing is left to send.
        p->syncState = PeripheralSync_Done;
    } else if (code < 0) {
        wrintf("Hardware.Peripheral: Sync peripheral response error: %i\r\n", (int)code);
        p->syncState = PeripheralSync_Needed;
    } else if (code == 2) {
        wrintf("Hardware.Peripheral: Sync peripheral response: %i\r\n", (int)code);
        PeripheralRecord record;
        int r = Peripheral_ReadBuffer(&answer->body, &record);
        if (r != 0) {
            wrintf("Hardware.Peripheral: Peripheral_Read_Buffer: %i\r\n", r);
            p->syncState = PeripheralSync_Needed;
        } else if (!Peripheral_IsValidType(record.type)) {
            // An index into the type tables: refused whole, asked again later.
            wrintf("Hardware.Peripheral: Sync peripheral response: invalid type %u\r\n", (unsigned)record.type);
            p->syncState = PeripheralSync_Needed;
        } else {
            // Must run right after Peripheral_ReadBuffer, which left the answer at the parameters.
            // The record follows, so that a rebinding sees the new type.
            Peripheral_SetupType(p, record.type, &answer->body);
            Peripheral_TakeRecord(p, &record);
            if (Peripheral_Save(p) == 0) {
                p->syncState = PeripheralSync_Done;
            } else {
                wrintf("Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save\r\n");
                p->syncState = PeripheralSync_Needed;
            }
        }
    } else {
        wrintf("Hardware.Peripheral: Sync peripheral response unknown code: %i\r\n", (int)code);
        p->syncState = PeripheralSync_Needed;
    }
    // Claimed: the request has its answer and leaves the queue (no time-out follows).
    return 1;
}

int Peripheral_MessageReceived(Peripheral* p, ComMessage* m)
{
    if (p == nullptr || m == nullptr || p->hardware == nullptr)
        return 0;
    // Returns 0 when the message could not be used and 1 once it was handled, even if no answer
    // could be sent.
    PeripheralRecord record;
    int r = Peripheral_ReadBuffer(&m->body, &record);
    if (r != 0) {
        wrintf("Hardware.Peripheral: Peripheral_Read_Buffer: %i\r\n", r);
        return 0;
    }
    if (!Peripheral_IsValidType(record.type)) {
        wrintf("Hardware.Peripheral: Peripheral_Read_Buffer: invalid type %u\r\n", (unsigned)record.type);
        return 0;
    }
    int8_t code;
    // With a local saveTime of 1000, an incoming 2000 is taken and saved, 1000 means no change,
    // and 500 is answered with this end's record.
    if (record.saveTime > p->record.saveTime) {
        Peripheral_SetupType(p, record.type, &m->body);
        Peripheral_TakeRecord(p, &record);
        if (Peripheral_Save(p) == 0) {
            code = HardwareDeviceSync_OK;
            p->syncState = PeripheralSync_Done;
        } else {
            code = HardwareDeviceSync_SaveFailed;
        }
    } else if (record.saveTime == p->record.saveTime) {
        // Equal times count as the same record, so this end has no need to ask either.
        p->syncState = PeripheralSync_Done;
        code = HardwareDeviceSync_NoChange;
    } else {
        code = HardwareDeviceSync_Newer;
    }
    wComSession* s = p->hardware->session;
    ComMessage* a = nullptr;
    // A record taken above stays taken without an answer; the requester's time-out sets it back to
    // Needed and it asks again.
    if (s == nullptr || wComSession_CreateResponseMessage(s, -1, m, &a) != 0 || a == nullptr) {
        wrintf("Hardware.Peripheral: Sync: Failed to create response message\r\n");
        return 1;
    }
    // Peripheral_Sync_Callback reads the code first and expects a record only after Newer, so the
    // order and the condition must match it.
    int e = Buffer_AddInt8(&a->body, code);
    if (e == 0 && code == HardwareDeviceSync_Newer)
        e = Peripheral_BuildBuffer(p, &a->body);
    // An answer waits for no reply, hence no time-out and no callback. It is destroyed here only
    // when it was not sent.
    if (e != 0 || wComSession_SendMessage(s, a, 0, 0, nullptr, nullptr) != 0) {
        wrintf("Hardware.Peripheral: Sync: Failed to create response message\r\n");
        wComSession_DestroyMessage(s, a);
    }
    return 1;
}

// ---- Values and ownership ---------------------------------------------------------

int Peripheral_SetValue(Peripheral* p, const ComValue* value)
{
    if (p == nullptr || value == nullptr)
        return -1;
    // The type is compared as well, so an equal-looking value of another type counts as a change.
    // 1 reports that nothing changed, and nextSend is left alone.
    if (p->value.type == value->type && ComValue_Compare(&p->value, value) == 0)
        return 1;
    p->value = *value;
    p->nextSend = 0;
    return 0;
}

int Peripheral_GetValue(Peripheral* p, uint8_t type, ComValue* out, int clear)
{
    // Reads received, not the value that Peripheral_SetValue stores. The type must match exactly;
    // there is no conversion.
    if (p == nullptr || p->received.type != type)
        return -1;
    // A null out lets a caller test for a value, or clear it, without copying it.
    if (out != nullptr)
        *out = p->received;
    if (clear == 1)
        ComValue_Clear(&p->received);
    return 0;
}

int Peripheral_TakeOwnership(Peripheral* p, void** parameters, void* owner)
{
    if (p == nullptr)
        return -1;
    // A repeated call by the holder returns 1 and does not fill in parameters, so the holder must
    // keep the pointer from its first call.
    if (p->owner != nullptr && p->owner == owner)
        return 1;
    if (p->owner != nullptr)
        return -1;
    // From here on Peripheral_Work no longer copies the point into an output's value.
    p->owner = owner;
    if (parameters != nullptr)
        *parameters = p->parameters;
    return 0;
}

int Peripheral_ReleaseOwnership(Peripheral* p, void** parameters, void* owner)
{
    // Only the present holder can release; a null owner is refused because an unowned peripheral
    // fails first.
    if (p == nullptr || p->owner == nullptr || p->owner != owner)
        return -1;
    p->owner = nullptr;
    // Clears the caller's pointer, since the parameters may be freed by a later change of type.
    if (parameters != nullptr)
        *parameters = nullptr;
    return 0;
}
