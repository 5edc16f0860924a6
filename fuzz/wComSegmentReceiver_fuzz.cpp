// Segment messages of one segment.id from one peer, in any order and with
// any (address, size, body), straight into a device as its transport hands
// them over; the device keeps its receivers. Each input is a list of
// records: u8 kind selector, u32 address, u32 size, u8 body length, body.
// The rebuilt body never exceeds its cap or the announced size, and at
// most one rebuilt message is handed on per transfer.
#include "FuzzSupport.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSegmentReceiver.h"
#include "wcom/wComTransport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

int delivered = 0;

// Segment messages no receiver takes reach the owner too; only rebuilt
// messages (never of that type) count as deliveries.
int Received(void*, ComMessage* m, uint64_t)
{
    if (m->type == ComMessage_Type_SegmentRequest)
        return 0;
    Fuzz_Check(m->body.m_DataSize <= WCOMSEGMENTRECEIVER_MAX_SIZE);
    delivered++;
    return 1;
}

int DoneCount(wComDevice* device)
{
    int n = 0;
    for (LinkedListNode* node = device->receivers.head; node != nullptr; node = node->next)
        n += ((wComSegmentReceiver*)node->item)->state == wComSegmentReceiver_State_Done;
    return n;
}

uint32_t ReadU32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        Fuzz_Check(freopen("/dev/null", "w", stdout) != nullptr);
        return true;
    }();
    (void)ready;

    wComTransport transport;
    wComTransport_Initialize(&transport);
    ComValue address, peer;
    ComValue_Clear(&address);
    ComValue_Clear(&peer);
    ComValue_SetUInt8(&address, 20);
    ComValue_SetUInt8(&peer, 10);
    wComDevice* device = nullptr;
    Fuzz_Check(wComTransport_CreateDevice(&transport, &address, nullptr, &device) == 0);
    device->owner.received = Received;
    delivered = 0;

    uint64_t now = 1000;
    size_t i = 0;
    while (i + 10 <= size) {
        uint8_t kind = data[i];
        uint32_t segAddress = ReadU32(data + i + 1);
        uint32_t segSize = ReadU32(data + i + 5);
        size_t n = data[i + 9];
        i += 10;
        if (n > size - i)
            n = size - i;
        // Mostly the three kinds of a transfer, so the fuzzer reaches deep.
        if ((kind & 3) == 0)
            segAddress = 0;
        else if ((kind & 3) == 1)
            segSize = 0;
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1);
        ComValue_SetUInt16(&m.id, (uint16_t)i);
        ComValue_SetUInt16(&m.segment.id, 5);
        m.src = peer;
        m.dst = address;
        m.segment.address = segAddress;
        m.segment.size = segSize;
        Buffer_AddBuffer(&m.body, data + i, (uint32_t)n);
        i += n;
        int doneBefore = DoneCount(device);
        delivered = 0;
        wComDevice_MessageReceived(device, &m, now);
        ComMessage_Dispose(&m);
        // A delivery only from a receiver that became Done in this call (a
        // rebuilt ServiceRequest no session takes is handed on unseen);
        // Done is never left for an earlier state, so never twice.
        int newlyDone = DoneCount(device) - doneBefore;
        Fuzz_Check(newlyDone >= 0 && newlyDone <= 1 && delivered <= newlyDone);
        Fuzz_Check(device->receivers.count <= WCOMSEGMENTRECEIVER_PER_DEVICE);
        for (LinkedListNode* node = device->receivers.head; node != nullptr; node = node->next) {
            wComSegmentReceiver* r = (wComSegmentReceiver*)node->item;
            Fuzz_Check(r->size <= WCOMSEGMENTRECEIVER_MAX_SIZE);
            Fuzz_Check(r->timeout <= WCOMSEGMENTRECEIVER_MAX_TIMEOUT);
            if (r->message != nullptr && r->message->body.m_Data != nullptr)
                Fuzz_Check(r->message->body.m_Capacity == r->size && r->message->body.m_DataSize <= r->size);
        }
        now += (kind >> 2) * 100;
        wComTransport_Work(&transport, now);
    }
    wComTransport_Dispose(&transport);
    return 0;
}
