#include "devices/PellixPeripheral.h"

#include "Libs/JSON/jansson_api.h"
#include "com/ComMessage.h"
#include "devices/PellixDevice.h"
#include "foundation/LinkedList.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualPoint.h"

#include <cstdio>
#include <cstring>

int PellixPeripheral_Initialize(PellixPeripheral* p, const ComID* id)
{
    if (p == nullptr || id == nullptr)
        return -1;
    memset(p, 0, sizeof(*p));
    ComID_Set(&p->id, id);
    wrintf("PellixPeripheral_Initialize: %s\r\n", ComID_ToString(&p->id));
    ComValue_Clear(&p->local);
    ComValue_Clear(&p->remote);
    p->minInterval = PELLIXPERIPHERAL_MIN_RESEND_MS;
    p->forcedInterval = PELLIXPERIPHERAL_FORCED_RESEND_MS;
    p->resend = 1;
    return 0;
}

int PellixPeripheral_InitializePtr(const ComID* id, PellixPeripheral** out)
{
    if (out == nullptr)
        return -1;
    PellixPeripheral* p = (PellixPeripheral*)WAllocator_Calloc(sizeof(PellixPeripheral));
    if (p == nullptr)
        return -1;
    if (PellixPeripheral_Initialize(p, id) != 0) {
        WAllocator_Free(p);
        return -2;
    }
    *out = p;
    return 0;
}

void PellixPeripheral_PointName(const PellixPeripheral* p, char* out, uint32_t size)
{
    if (p->order <= 1)
        snprintf(out, size, "Output");
    else
        snprintf(out, size, "Output%u", (unsigned)p->order);
}

// A point another live peripheral of the device holds is never shared: two
// peripherals would then fight over one value.
static int PellixPeripheral_PointHeld(PellixDevice* d, const PellixPeripheral* self, const VirtualPoint* point)
{
    for (LinkedListNode* n = d->peripherals.head; n != nullptr; n = n->next) {
        const PellixPeripheral* other = (const PellixPeripheral*)n->item;
        if (other != self && other->point == point)
            return 1;
    }
    return 0;
}

int PellixPeripheral_SetDevice(PellixPeripheral* p, PellixDevice* d)
{
    if (p == nullptr || d == nullptr)
        return -1;
    p->device = d;
    if (d->virtualDevice == nullptr || p->point != nullptr)
        return 0;
    char name[32];
    PellixPeripheral_PointName(p, name, sizeof name);
    VirtualPoint* point = nullptr;
    // The point of that name survives a stop of the App (the point database
    // keeps the device): take it back instead of making a second one.
    if (VirtualDevice_GetPoint(d->virtualDevice, name, &point) == 0 && point != nullptr &&
        !PellixPeripheral_PointHeld(d, p, point)) {
        p->point = point;
        // The first read of a point always counts as new: taken here, so a
        // start does not replace the file's value by the point's.
        VirtualPoint_GetValue(point, nullptr);
        return 0;
    }
    json_t* definition = jansson_object();
    if (definition == nullptr)
        return -2;
    jansson_object_set_new(definition, "direction", jansson_integer((p->id.S1 & COMID_S1_WRITABLE) ? 0 : 1));
    jansson_object_set_new(definition, "type", jansson_integer(ComValue_Type_BOOL));
    jansson_object_set_new(definition, "name", jansson_string(name));
    point = nullptr;
    int r = VirtualDevice_CreatePoint(d->virtualDevice, definition, &point);
    if (r != 0) {
        wrintf("VirtualDevice_CreatePoint failed: %i", r);
        return -2;
    }
    p->point = point;
    // A new point starts at the value the peripheral has.
    if (p->local.type == ComValue_Type_BOOL) {
        if (point->direction == VirtualPointDirection_Input)
            VirtualPoint_ReceivedValue(point, &p->local);
        else
            VirtualPoint_SetValue(point, &p->local);
    }
    VirtualPoint_GetValue(point, nullptr);
    return 0;
}

static int PellixPeripheral_Equal(const ComValue* a, const ComValue* b)
{
    if (a->type != b->type)
        return 0;
    return ComValue_Compare(a, b) == 0;
}

int PellixPeripheral_SetLocalValue(PellixPeripheral* p, const ComValue* value)
{
    if (PellixPeripheral_Equal(&p->local, value))
        return 1;
    wrintf("PellixPeripheral_SetLocalValue: %s\r\n", ComValue_ToString(value));
    p->local = *value;
    if (p->device != nullptr)
        PellixDevice_RequestSave(p->device);
    return 0;
}

int PellixPeripheral_SetRemoteValue(PellixPeripheral* p, const ComValue* value)
{
    if (PellixPeripheral_Equal(&p->remote, value))
        return 1;
    wrintf("PellixPeripheral_SetRemoteValue: %s\r\n", ComValue_ToString(value));
    p->remote = *value;
    if (p->device != nullptr)
        PellixDevice_RequestSave(p->device);
    return 0;
}

int PellixPeripheral_MessageReceived(PellixPeripheral* p, ComMessage* m, uint64_t)
{
    uint8_t a = 0, b = 0;
    if (Buffer_ReadUInt8(&m->body, &a) != 0 || Buffer_ReadUInt8(&m->body, &b) != 0 || a != 1 || b != 1) {
        wrintf("Peripheral message: bad markers\r\n");
        return -1;
    }
    ComValue hisLocal, hisRemote;
    ComValue_Clear(&hisLocal);
    ComValue_Clear(&hisRemote);
    if (ComMessage_ReadValue(m, &hisLocal) != 0) {
        wrintf("Peripheral message: local value does not read\r\n");
        return -2;
    }
    if (ComMessage_ReadValue(m, &hisRemote) != 0) {
        wrintf("Peripheral message: remote value does not read\r\n");
        return -3;
    }
    wrintf("------------------\r\nRX (%s)\r\n", ComID_ToString(&p->id));
    wrintf("His Local: %s\r\n", ComValue_ToString(&hisLocal));
    wrintf("His Remote: %s\r\n", ComValue_ToString(&hisRemote));
    wrintf("My Local: %s\r\n", ComValue_ToString(&p->local));
    wrintf("My Remote: %s\r\n----------------\r\n", ComValue_ToString(&p->remote));
    // Only a boolean is a peripheral's value; anything else would end up on
    // a BOOL point and in the file as a value no side can switch.
    if (hisLocal.type != ComValue_Type_BOOL) {
        wrintf("Peripheral message: value %s is not BOOL, ignored\r\n", ComValue_Type_ToString(hisLocal.type));
        return 0;
    }
    PellixPeripheral_SetRemoteValue(p, &hisLocal);
    int master = p->device != nullptr && p->device->type == PellixDevice_Type_Master;
    if (master && p->local.type == ComValue_Type_NONE) {
        PellixPeripheral_SetLocalValue(p, &hisLocal);
        p->resend = 1;
    } else if (!PellixPeripheral_Equal(&hisRemote, &p->local)) {
        p->resend = 1;
    }
    return 0;
}

int PellixPeripheral_Work(PellixPeripheral* p, uint64_t now)
{
    if (p->point != nullptr) {
        if (p->point->direction == VirtualPointDirection_Input) {
            ComValue v;
            ComValue_Clear(&v);
            int fresh = VirtualPoint_GetValue(p->point, &v) == 0;
            if ((fresh || p->point->connected) && v.type == ComValue_Type_BOOL)
                PellixPeripheral_SetLocalValue(p, &v);
        } else if (p->remote.type == ComValue_Type_BOOL) {
            // A read-only peripheral follows its device: the device's value
            // is what the controller holds and shows.
            PellixPeripheral_SetLocalValue(p, &p->remote);
            // Compared with current directly: reading the point would take
            // over its received value, which an output point does not own.
            const ComValue* current = &p->point->current;
            if (ComValue_Compare(current, &p->remote) != 0)
                VirtualPoint_SetValue(p->point, &p->remote);
        }
    } else if (!(p->id.S1 & COMID_S1_WRITABLE) && p->remote.type == ComValue_Type_BOOL) {
        PellixPeripheral_SetLocalValue(p, &p->remote);
    }
    if (p->local.type == ComValue_Type_NONE || p->remote.type == ComValue_Type_NONE ||
        !PellixPeripheral_Equal(&p->local, &p->remote))
        p->resend = 1;
    if (p->lastSent == 0 || now - p->lastSent >= p->forcedInterval)
        return 1;
    return p->resend && now - p->lastSent >= p->minInterval;
}

void PellixPeripheral_Dispose(PellixPeripheral*) {}

void PellixPeripheral_DisposePtr(PellixPeripheral** p)
{
    if (p == nullptr || *p == nullptr)
        return;
    PellixPeripheral_Dispose(*p);
    WAllocator_Free(*p);
    *p = nullptr;
}
