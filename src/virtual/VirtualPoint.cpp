/*
 * Keeps two values per point so that input from outside and the owner's view stay apart: writes
 * and pulls land in received, and the owner takes them over into current with
 * VirtualPoint_GetValue or publishes its own with VirtualPoint_SetValue. Both raise changed and
 * notify, which VirtualPoint_Work later turns into pushes to the connected targets and a cloud
 * report, each at its own pace. A pulse point ignores the value it is sent and shows its pulse
 * value until Work restores the default. Work has to be called repeatedly with monotonic time,
 * since every period is measured there.
 */
#include "virtual/VirtualPoint.h"

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_api.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualManager.h"

#include <cstring>

// An empty value of the type: what a point shows before anything set it.
static void VirtualPoint_EmptyValue(ComValue* value, uint8_t type)
{
    ComValue_Clear(value);
    value->type = type;
    ComValue_GetSize(value);
}

// The member parsed as a value text, else a cleared value.
static void VirtualPoint_ParseMember(json_t* definition, const char* name, ComValue* value)
{
    ComValue_Clear(value);
    const char* text = JSON_getString(definition, name, NULL, NULL);
    // A failed parse may have left something in the value, so it is cleared again and callers see
    // either a full value or none.
    if (text != NULL && ComValue_Parse(text, value) <= 0)
        ComValue_Clear(value);
}

// The record is overwritten without freeing anything, so it must not hold owned texts on entry.
// The result is 0 even when a text copy failed; VirtualPoint_InitializePtr checks name and unit
// for that.
int VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* definition, const char* stored)
{
    memset(point, 0, sizeof(*point));
    point->device = device;

    ComValue_Clear(&point->current);
    if (stored == NULL || ComValue_Parse(stored, &point->current) <= 0) {
        ComValue_Clear(&point->current);
        VirtualPoint_ParseMember(definition, "value", &point->current);
    }

    int32_t direction = JSON_getInt(definition, "direction", 0, NULL);
    point->direction = direction == VirtualPointDirection_Output ? VirtualPointDirection_Output : VirtualPointDirection_Input;
    point->name = strdup_(JSON_getString(definition, "name", VIRTUALPOINT_DEFAULT_NAME, NULL));
    point->unit = strdup_(JSON_getString(definition, "unit", "", NULL));

    int32_t type = JSON_getInt(definition, "type", 0, NULL);
    if (type < 0 || (uint32_t)type >= ComValue_Type_COUNT)
        type = ComValue_Type_NONE;
    // The definition's type decides. A stored text that parses as another type is dropped for an
    // empty value of the declared type, and "value" is not tried again at this stage.
    if (point->current.type != (uint8_t)type)
        VirtualPoint_EmptyValue(&point->current, (uint8_t)type);

    // With both values equal, only firstRead makes the first VirtualPoint_GetValue count as a
    // change, which gets the starting value pushed and reported.
    point->received = point->current;
    point->firstRead = 1;
    // Zero from the memset would be a valid queue entry number, so "none" has to be set
    // explicitly.
    point->queued = -1;
    VirtualPoint_ParseMember(definition, "default", &point->def);
    VirtualPoint_ParseMember(definition, "pulse", &point->pulse);
    return 0;
}

int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* definition, const char* stored, VirtualPoint** out)
{
    if (out == NULL)
        return -1;
    VirtualPoint* point = (VirtualPoint*)WAllocator_Alloc(sizeof(VirtualPoint));
    if (point == NULL)
        return -1;
    VirtualPoint_Initialize(point, device, definition, stored);
    // The zeroed record lets the normal dispose path release a half-filled point. *out is written
    // only on success.
    if (point->name == NULL || point->unit == NULL) {
        VirtualPoint_DisposePtr(&point);
        return -1;
    }
    *out = point;
    return 0;
}

void VirtualPoint_Dispose(VirtualPoint* point)
{
    if (point == NULL)
        return;
    // The report queue keeps a pointer to the point, so it must let go before the texts and the
    // record are freed.
    VirtualManager_ForgetPoint(point);
    WAllocator_Free(point->name);
    WAllocator_Free(point->unit);
    point->name = NULL;
    point->unit = NULL;
    for (int i = 0; i < VIRTUALPOINT_TARGETS; i++) {
        WAllocator_Free(point->targets[i]);
        point->targets[i] = NULL;
    }
    point->connected = 0;
}

void VirtualPoint_DisposePtr(VirtualPoint** point)
{
    if (point == NULL || *point == NULL)
        return;
    VirtualPoint_Dispose(*point);
    WAllocator_Free(*point);
    *point = NULL;
}

// Shows current, so a received value the owner has not read yet does not appear. The connections
// array is passed with "o", which hands its reference to the new object; it must not be released
// here as well.
json_t* VirtualPoint_GetData(const VirtualPoint* point)
{
    if (point == NULL)
        return NULL;
    json_t* connections = jansson_array();
    if (connections == NULL)
        return NULL;
    for (int i = 0; i < VIRTUALPOINT_TARGETS; i++)
        if (point->targets[i] != NULL)
            jansson_array_append_new(connections, jansson_string(point->targets[i]));
    return jansson_pack("{s:s, s:i, s:i, s:b, s:s, s:s, s:o}", "name", point->name, "direction", (int)point->direction,
                        "type", (int)point->current.type, "isPulse", point->pulse.type != ComValue_Type_NONE, "value",
                        ComValue_ToString(&point->current), "unit", point->unit, "connections", connections);
}

int VirtualPoint_IsConnected(const VirtualPoint* point, const char* address)
{
    if (point == NULL)
        return 0;
    for (int i = 0; i < VIRTUALPOINT_TARGETS; i++) {
        // Disconnecting leaves gaps between filled slots, so an empty slot does not end the
        // search.
        if (point->targets[i] == NULL)
            continue;
        if (address == NULL || strcmp(point->targets[i], address) == 0)
            return 1;
    }
    return 0;
}

static void VirtualPoint_UpdateConnected(VirtualPoint* point)
{
    point->connected = (uint8_t)VirtualPoint_IsConnected(point, NULL);
}

// Takes the first free slot, including one left by an earlier disconnect. The address format is
// not checked here. A failed copy leaves the slot NULL, so there is nothing to undo.
int VirtualPoint_Connect(VirtualPoint* point, const char* address)
{
    if (point == NULL || address == NULL)
        return -1;
    if (VirtualPoint_IsConnected(point, address))
        return 1;
    for (int i = 0; i < VIRTUALPOINT_TARGETS; i++) {
        if (point->targets[i] != NULL)
            continue;
        point->targets[i] = strdup_(address);
        if (point->targets[i] == NULL)
            return -1;
        point->connected = 1;
        point->dirty = 1;
        return 0;
    }
    return -1;
}

int VirtualPoint_Disconnect(VirtualPoint* point, const char* address)
{
    if (point == NULL)
        return 1;
    int result = 1;
    for (int i = 0; address != NULL && i < VIRTUALPOINT_TARGETS; i++) {
        if (point->targets[i] != NULL && strcmp(point->targets[i], address) == 0) {
            WAllocator_Free(point->targets[i]);
            point->targets[i] = NULL;
            point->dirty = 1;
            result = 0;
            // Connect refuses an address already present, so stopping at the first match is
            // enough.
            break;
        }
    }
    VirtualPoint_UpdateConnected(point);
    return result;
}

int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value)
{
    if (point == NULL || value == NULL)
        return -1;
    // Equality is tested before the type, so publishing the same value again raises no flags and
    // causes no push. received is left alone: if it differs, the next VirtualPoint_GetValue puts
    // it back into current.
    if (ComValue_Compare(value, &point->current) == 0)
        return 1;
    if (value->type != point->current.type)
        return -1;
    point->current = *value;
    point->changed = 1;
    point->notify = 1;
    return 0;
}

int VirtualPoint_GetValue(VirtualPoint* point, ComValue* value)
{
    if (point == NULL)
        return 1;
    int result = 1;
    // The comparison is with current, not with the last value read, so several values received
    // between two reads count as one change and only the latest is seen.
    if (point->firstRead || ComValue_Compare(&point->received, &point->current) != 0) {
        point->current = point->received;
        point->changed = 1;
        point->notify = 1;
        point->firstRead = 0;
        result = 0;
    }
    if (value != NULL)
        *value = point->current;
    return result;
}

static const char* VirtualPoint_DeviceText(const VirtualPoint* point)
{
    return point->device != NULL ? point->device->id.text : "";
}

int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value)
{
    if (point == NULL)
        return -1;
    // The connections supply such a point's value, so a write from outside is refused, even for a
    // pulse point.
    if (point->direction == VirtualPointDirection_Input && point->connected)
        return 2;
    if (point->pulse.type != ComValue_Type_NONE) {
        // Any trigger starts the pulse, NULL included, and a new one during a pulse extends it:
        // triggers at 1000 and 1100 ms end it at 1350, not 1250. dirty stays unset, so a pulse
        // alone asks for no file save.
        point->pulseEnd = SystemMonotonicMS(NULL) + VIRTUALPOINT_PULSE_MS;
        point->received = point->pulse;
        return 0;
    }
    if (value == NULL) {
        wrintf("VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value\r\n");
        return -1;
    }
    // Compared with received rather than current, so a repeat is recognised even before the owner
    // has read the first one.
    if (ComValue_Compare(value, &point->received) == 0)
        return 1;
    if (value->type == point->current.type) {
        point->received = *value;
    } else if (ComValue_IsNumber(value) && ComValue_IsNumber(&point->current)) {
        // A number of another numeric type is converted, starting from an empty value of the
        // point's own type. Other type differences are refused below.
        ComValue converted;
        VirtualPoint_EmptyValue(&converted, point->current.type);
        ComValue_SetSmart(&converted, value);
        point->received = converted;
    } else {
        wrintf("VirtualPoint_ReceivedValue: Type mismatch receiving value for point %s.%s\r\n",
               VirtualPoint_DeviceText(point), point->name);
        return -1;
    }
    point->dirty = 1;
    return 0;
}

// Every filled slot is read in order and each success overwrites received, so the last readable
// target wins: if slot 0 gives 3 and slot 2 gives 7, received ends as 7. When all fail, the
// previous value stays.
static void VirtualPoint_Pull(VirtualPoint* point)
{
    for (int i = 0; i < VIRTUALPOINT_TARGETS; i++) {
        if (point->targets[i] == NULL)
            continue;
        ComValue value;
        ComValue_Clear(&value);
        int r = VirtualManager_ReceivePoint(point->targets[i], &value);
        if (r == 0) {
            wrintf("VirtualDevice_ReceivePoint(%s.%s) from %s: %s", VirtualPoint_DeviceText(point), point->name,
                   point->targets[i], ComValue_ToString(&value));
            point->received = value;
        } else {
            wrintf("VirtualDevice_ReceivePoint(%s.%s) failed with error code: %d", VirtualPoint_DeviceText(point),
                   point->name, r);
        }
    }
}

int VirtualPoint_Work(VirtualPoint* point, uint64_t now)
{
    if (point == NULL)
        return 0;
    if (point->pulse.type != ComValue_Type_NONE && point->pulseEnd != 0 && now >= point->pulseEnd) {
        point->pulseEnd = 0;
        point->received = point->def;
        point->changed = 1;
        wrintf("VirtualPoint_Work: Pulse ended for %s.%s, reverting to default value %s", VirtualPoint_DeviceText(point),
               point->name, ComValue_ToString(&point->def));
    }

    // The first cycle only starts the period: first called at 5000 ms, an input point pulls at
    // 6000 at the earliest.
    if (point->lastPull == 0)
        point->lastPull = now;
    if (point->direction == VirtualPointDirection_Input && now >= point->lastPull + VIRTUALPOINT_PULL_MS) {
        if (point->connected)
            VirtualPoint_Pull(point);
        // Also advanced without connections, so a newly connected point may wait up to one period
        // for its first pull.
        point->lastPull = now;
    }

    // Changes within 50 ms of the last push are merged, and only the latest current goes out.
    // changed is cleared whatever the targets answer, so a refused push is not repeated until the
    // next change.
    if (point->changed && now >= point->lastPush + VIRTUALPOINT_PUSH_MS) {
        for (int i = 0; i < VIRTUALPOINT_TARGETS; i++)
            if (point->targets[i] != NULL)
                VirtualManager_TransmitPoint(point, point->targets[i], &point->current);
        point->lastPush = now;
        point->changed = 0;
    }

    int viewer = g_VirtualManager != NULL && g_VirtualManager->viewerHeartbeat != 0;
    uint64_t spacing = viewer ? VIRTUALPOINT_REPORT_VIEWER_MS : VIRTUALPOINT_REPORT_IDLE_MS;
    uint64_t refresh = viewer ? VIRTUALPOINT_REFRESH_VIEWER_MS : VIRTUALPOINT_REPORT_IDLE_MS;
    // With a viewer and a last report at 10000 ms, a changed value goes out from 11000 and an
    // unchanged one from 14000. Without a viewer both limits are 600000 ms, so a change does not
    // bring the report forward.
    if (now >= point->lastReport + spacing && (point->notify || now >= point->lastReport + refresh)) {
        // When the queue refuses the report, notify and lastReport stay as they are and the next
        // cycle tries again.
        if (VirtualManager_PointUpdate(point, &point->current) == 0) {
            point->notify = 0;
            point->lastReport = now;
        }
    }
    return 0;
}
