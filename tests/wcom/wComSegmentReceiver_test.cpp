/*
 * Tests the receiving half of segmented transfers by handing device B single SegmentRequest
 * messages and checking the status byte it answers. Feed calls the device directly, so no bytes
 * cross a pipe and the tests move the clock by hand. A transfer opens at address 0 with the total
 * size and a request header, continues with chunks at addresses counted from 1, and ends with a
 * confirm that repeats the total. Fixture also records what reaches the owner callback.
 */
#include "wcom/wComSegmentReceiver.h"

#include "support/CaptureStdout.h"
#include "support/TwoStacks.h"
#include "wcom/wComDevice.h"
#include "wcom/wComTransport.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

ComValue U8(uint8_t v)
{
    ComValue c;
    ComValue_Clear(&c);
    ComValue_SetUInt8(&c, v);
    return c;
}

// Device B on a transport, fed hand-made transfer messages from "A"
// (address 10); what B answers is read from its queue.
struct Fixture {
    TwoStacks st;
    wComDevice* b = nullptr;
    int delivered = 0;
    std::vector<uint8_t> lastBody;
    uint64_t now = 100000;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Fixture* f = static_cast<Fixture*>(ctx);
        f->delivered++;
        // The unread part of the body is copied out, so a test can compare it after the message is
        // gone.
        f->lastBody.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        return 1;
    }
    Fixture()
    {
        ComValue ub = U8(20);
        EXPECT_EQ(wComTransport_CreateDevice(&st.b.transport, &ub, nullptr, &b), 0);
        // The device hands this pointer back as ctx, so a Fixture must stay where it was built.
        b->owner = {0, this, nullptr, Received, nullptr};
    }
    // One SegmentRequest of the kind (address, size) and segment id; the
    // first byte of B's answer, or -100 when it answered nothing.
    int Feed(uint16_t segmentId, uint32_t address, uint32_t size, const std::vector<uint8_t>& body)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1);
        // The message id varies with the address while the segment id ties the transfer together:
        // segment 3 uses id 3 for its request and id 4 for address 1.
        ComValue_SetUInt16(&m.id, (uint16_t)(segmentId + address));
        m.src = U8(10);
        m.dst = U8(20);
        m.proto = ComMessage_ProtoType_WCOM;
        ComValue_SetUInt16(&m.segment.id, segmentId);
        m.segment.address = address;
        m.segment.size = size;
        if (!body.empty())
            Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        // An answer is recognised by the queue growing during the call, so answers still queued
        // from earlier calls are not taken for new ones.
        int before = st.b.transport.queue.count;
        wComDevice_MessageReceived(b, &m, now);
        ComMessage_Dispose(&m);
        if (st.b.transport.queue.count == before)
            return -100;
        LinkedListNode* last = st.b.transport.queue.tail != nullptr ? st.b.transport.queue.tail : st.b.transport.queue.head;
        ComMessage* a = (ComMessage*)last->item;
        return a->body.m_DataSize > 0 ? (int)(int8_t)a->body.m_Data[0] : -101;
    }
    // The request body: marker, type, id UI16 7, receiver time-out.
    static std::vector<uint8_t> Request(uint8_t type = ComMessage_Type_Request, uint32_t timeout = 10000)
    {
        return {1, type, ComValue_Type_UI16, 0, 7, (uint8_t)(timeout >> 24), (uint8_t)(timeout >> 16),
                (uint8_t)(timeout >> 8), (uint8_t)timeout};
    }
    // Makes one device pass per millisecond; a single jump of the clock would give the receiver
    // just one state step.
    void Work(uint64_t ms)
    {
        for (uint64_t i = 0; i < ms; i++)
            wComDevice_Work(b, ++now);
    }
};

} // namespace

// Status 5 starts one byte above 1 MiB, while 1 MiB itself is accepted. A header that ends early
// gives 2, whether the marker is missing or the id is cut. A refused request still leaves a
// receiver in the list, but one without a message.
TEST(wComSegmentReceiver, HostileRequestsAreRefusedWithoutAllocating)
{
    CaptureStdout quiet;
    struct Case {
        const char* what;
        uint32_t size;
        std::vector<uint8_t> body;
        int status;
    };
    const Case cases[] = {
        {"size 2^31-1", 0x7FFFFFFFu, Fixture::Request(), 5},
        {"1 MiB + 1", 1024 * 1024 + 1, Fixture::Request(), 5},
        {"size 2^32-1", 0xFFFFFFFFu, Fixture::Request(), 5},
        {"no marker", 100, {}, 2},
        {"marker 2", 100, {2, 8}, 3},
        {"type 14", 100, {1, 14, ComValue_Type_UI16, 0, 7, 0, 0, 0, 1}, 4},
        {"id cut", 100, {1, 8, ComValue_Type_UI16, 0}, 2},
        {"unmatched Response", 100, Fixture::Request(ComMessage_Type_Response), 6},
        {"1 MiB", 1024 * 1024, Fixture::Request(), 0},
    };
    for (const Case& c : cases) {
        // Each case needs a new device, because they share segment id 3 and would otherwise meet
        // the receiver of the case before.
        Fixture f;
        EXPECT_EQ(f.Feed(3, 0, c.size, c.body), c.status) << c.what;
        ASSERT_EQ(f.b->receivers.count, 1) << c.what;
        wComSegmentReceiver* r = (wComSegmentReceiver*)f.b->receivers.head->item;
        EXPECT_EQ(r->message != nullptr, c.status == 0) << c.what;
        EXPECT_EQ(f.delivered, 0);
    }
}

TEST(wComSegmentReceiver, ChunksOnlyInsideTheAnnouncedBodyAndOneDelivery)
{
    CaptureStdout quiet;
    Fixture f;
    ASSERT_EQ(f.Feed(3, 0, 10, Fixture::Request(ComMessage_Type_Request, 500000)), 0);
    wComSegmentReceiver* r = (wComSegmentReceiver*)f.b->receivers.head->item;
    EXPECT_EQ(r->timeout, WCOMSEGMENTRECEIVER_MAX_TIMEOUT);
    // The same request again before any chunk (our answer was lost): 0.
    EXPECT_EQ(f.Feed(3, 0, 10, Fixture::Request()), 0);
    struct Case {
        uint32_t address;
        std::vector<uint8_t> body;
        int status;
    };
    // Address minus 1 is the offset into the 10 bytes, and the marker does not count. Five letters
    // at address 6 fill offsets 5 to 9; at address 7 they would reach offset 10. A refused chunk
    // leaves the transfer open for the good ones after it.
    const Case cases[] = {
        {1, {1, 'a', 'b', 'c', 'd', 'e'}, 0},
        {11, {1, 'x'}, 3},                          // past the end
        {0xFFFFFFFFu, {1, 'x'}, 3},                 // offset wraps in 32 bits
        {7, {1, 'f', 'g', 'h', 'i', 'j'}, 3},       // one byte too many
        {6, {1, 'f', 'g', 'h', 'i', 'j'}, 0},
        {6, {1, 'f', 'g', 'h', 'i', 'j'}, 0},       // resent chunk
        {3, {}, 1},
        {3, {2, 'z'}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.Feed(3, c.address, 0, c.body), c.status) << c.address;
    // A second transfer under the same id while this one runs: 1.
    EXPECT_EQ(f.Feed(3, 0, 10, Fixture::Request()), 1);
    // The capacity still equals the announced size, so no chunk made the buffer grow.
    EXPECT_EQ(r->message->body.m_Capacity, 10u);
    // The confirm uses address 1 like the first chunk, but repeats the total size and carries the
    // marker alone.
    EXPECT_EQ(f.Feed(3, 1, 10, {1}), 0);
    EXPECT_EQ(f.delivered, 1);
    EXPECT_EQ(f.lastBody, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}));
    // The confirm again: answered 0, nothing handed on twice.
    EXPECT_EQ(f.Feed(3, 1, 10, {1}), 0);
    EXPECT_EQ(f.delivered, 1);
}

// The ninth transfer gets the same status 5 as an oversized body, but here no receiver is added to
// the list.
TEST(wComSegmentReceiver, NinthReceiverOfADeviceIsRefused)
{
    CaptureStdout quiet;
    Fixture f;
    for (uint16_t id = 1; id <= 8; id++)
        EXPECT_EQ(f.Feed(id, 0, 1000, Fixture::Request()), 0) << id;
    EXPECT_EQ(f.Feed(9, 0, 1000, Fixture::Request()), 5);
    EXPECT_EQ(f.b->receivers.count, 8);
}

// The time-out of 1000 counts from the request. Pass 1000 goes through Timeout to Remove at once,
// so Timeout shows up in previousState. Dispose and the freeing take one pass each, and r must not
// be read after the last.
TEST(wComSegmentReceiver, SilentReceiverFreedTwoPassesAfterTimeout)
{
    CaptureStdout quiet;
    Fixture f;
    ASSERT_EQ(f.Feed(3, 0, 100, Fixture::Request(ComMessage_Type_Request, 1000)), 0);
    wComSegmentReceiver* r = (wComSegmentReceiver*)f.b->receivers.head->item;
    f.Work(999);
    EXPECT_EQ(r->state, (uint32_t)wComSegmentReceiver_State_Requested);
    f.Work(1);
    EXPECT_EQ(r->state, (uint32_t)wComSegmentReceiver_State_Remove);
    EXPECT_EQ(r->previousState, (uint32_t)wComSegmentReceiver_State_Timeout);
    f.Work(1);
    EXPECT_EQ(r->state, (uint32_t)wComSegmentReceiver_State_Dispose);
    EXPECT_EQ(f.b->receivers.count, 1);
    f.Work(1);
    EXPECT_EQ(f.b->receivers.count, 0);
}

// With no receiver for segment 3 the chunk is handed to the owner like an ordinary message, and B
// queues no answer.
TEST(wComSegmentReceiver, ChunkBeforeRequestGoesToTheOwner)
{
    CaptureStdout quiet;
    Fixture f;
    EXPECT_EQ(f.Feed(3, 1, 0, {1, 'a'}), -100);
    EXPECT_EQ(f.b->receivers.count, 0);
    EXPECT_EQ(f.delivered, 1);
}

// B's request q is answered by a segmented Response, whose progress goes to q's callback. Once q
// is freed, the remaining chunk and the confirm are still answered 0, but neither the callback nor
// the owner hears of them.
TEST(wComSegmentReceiver, MatchedRequestFreedMidTransferIsSkipped)
{
    CaptureStdout quiet;
    Fixture f;
    ComMessage* q = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(f.b, ComMessage_Type_Request, 0, &q), 0);
    q->dst = U8(10);
    ASSERT_EQ(wComDevice_SendMessage(f.b, q, 60000, 1), 0);
    ASSERT_EQ(q->id.type, (uint8_t)ComValue_Type_UI16);
    // The Response header must carry this id; one that matches no request of B is refused with
    // status 6.
    uint16_t id = q->id.data.ui16;
    int segmented = 0;
    ComMessage_SetCallback(
        q,
        [](void* owner, uint32_t event, ComMessage*, ComMessage*, uint64_t) {
            if (event == ComMessage_Event_SEGMENTEDRESPONSE)
                ++*static_cast<int*>(owner);
            return 0;
        },
        &segmented);
    std::vector<uint8_t> request = {1, ComMessage_Type_Response, ComValue_Type_UI16, (uint8_t)(id >> 8), (uint8_t)id,
                                    0, 0, 0x27, 0x10};
    ASSERT_EQ(f.Feed(3, 0, 4, request), 0);
    EXPECT_EQ(segmented, 1);
    EXPECT_EQ(f.Feed(3, 1, 0, {1, 'a', 'b'}), 0);
    EXPECT_EQ(segmented, 2);
    // The requester gives up its request; the transport frees it.
    wComDevice_DestroyMessage(f.b, q);
    wComTransport_Work(&f.st.b.transport, ++f.now);
    EXPECT_EQ(f.Feed(3, 3, 0, {1, 'c', 'd'}), 0);
    EXPECT_EQ(f.Feed(3, 1, 4, {1}), 0);
    EXPECT_EQ(segmented, 2);
    EXPECT_EQ(f.delivered, 0);
}
