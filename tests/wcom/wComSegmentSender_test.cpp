/*
 * Runs whole segmented transfers between device A (address 10) and device B (address 20), whose
 * transports are joined by a byte pipe. A's large request is cut into chunks by a sender and
 * rebuilt on B, where Reverser sends the body back in reverse order, again in segments if it is
 * large. Events collects what A's request callback reports. Nothing moves until a test calls Run,
 * so a test can step in halfway to destroy a message, remove a device or fill the queue.
 */
#include "wcom/wComSegmentSender.h"

#include "support/CaptureStdout.h"
#include "support/TwoStacks.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSegmentReceiver.h"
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

// Gives the same bytes for the same seed on each run. The unsigned arithmetic wraps at 32 bits,
// and bits 16 to 23 are taken because the lowest bits of such a generator repeat in short cycles.
// Seed 7 starts with byte 108.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = (uint8_t)(seed >> 16);
    }
    return v;
}

// B answers every Request with its body reversed and keeps what it got.
struct Reverser {
    wComDevice* device = nullptr;
    uint64_t timeout = 8000;
    int32_t tries = 1;
    std::vector<std::vector<uint8_t>> requests;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Reverser* r = static_cast<Reverser*>(ctx);
        if (m->type != ComMessage_Type_Request)
            return 0;
        std::vector<uint8_t> body(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_Unread);
        // The request is recorded before the answer is built, so a delivery counts even when no
        // answer can be created.
        r->requests.push_back(body);
        ComMessage* a = nullptr;
        if (wComDevice_CreateResponseMessage(r->device, (int32_t)body.size(), m, &a) != 0)
            return 1;
        std::vector<uint8_t> reversed(body.rbegin(), body.rend());
        Buffer_AddBuffer(&a->body, reversed.data(), (uint32_t)reversed.size());
        EXPECT_EQ(wComDevice_SendMessage(r->device, a, r->timeout, r->tries), 0);
        return 1;
    }
};

// The events of A's large request and the answers it got.
struct Events {
    std::vector<uint32_t> seen;
    std::vector<std::vector<uint8_t>> answers;
    static int On(void* owner, uint32_t event, ComMessage*, ComMessage* other, uint64_t)
    {
        Events* e = static_cast<Events*>(owner);
        e->seen.push_back(event);
        // A RESPONSE event without a message is counted in seen but adds no answer. The bytes are
        // copied so that they outlast the callback.
        if (event == ComMessage_Event_RESPONSE && other != nullptr)
            e->answers.emplace_back(other->body.m_ReadPtr, other->body.m_ReadPtr + other->body.m_Unread);
        return 0;
    }
    int Count(uint32_t event) const
    {
        int n = 0;
        for (uint32_t s : seen)
            n += s == event;
        return n;
    }
};

// Frame sizes on one end's byte log (mode, u16 length, CRC, body, CRC).
std::vector<size_t> FrameSizes(const std::vector<uint8_t>& log)
{
    std::vector<size_t> sizes;
    size_t i = 0;
    while (i + 5 <= log.size()) {
        size_t len = ((size_t)log[i + 1] << 8) | log[i + 2];
        size_t size = 5 + len + (len > 0 ? 2 : 0);
        sizes.push_back(size);
        i += size;
    }
    return sizes;
}

struct Pair {
    TwoStacks st;
    wComDevice* a = nullptr;
    wComDevice* b = nullptr;
    Reverser reverser;
    Pair()
    {
        ComValue ua = U8(10), ub = U8(20);
        EXPECT_EQ(wComTransport_CreateDevice(&st.a.transport, &ua, nullptr, &a), 0);
        EXPECT_EQ(wComTransport_CreateDevice(&st.b.transport, &ub, nullptr, &b), 0);
        reverser.device = b;
        // The device keeps the address of reverser, so a Pair must not be moved or copied once
        // built.
        b->owner = {0, &reverser, nullptr, Reverser::Received, nullptr};
    }
    // A Request from A to B with the body, sent with timeout and tries.
    ComMessage* Send(const std::vector<uint8_t>& body, Events* events, uint64_t timeout = 8000, int32_t tries = 1)
    {
        ComMessage* m = nullptr;
        EXPECT_EQ(wComDevice_CreateMessage(a, ComMessage_Type_Request, -1, &m), 0);
        m->dst = b->address;
        Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
        ComMessage_SetCallback(m, Events::On, events);
        EXPECT_EQ(wComDevice_SendMessage(a, m, timeout, tries), 0);
        return m;
    }
};

} // namespace

// Two frames of at most 507 bytes cannot hold 1200 bytes, so three chunks are needed. The message
// is SEGMENTED and has its sender as soon as it is sent, before the first Run. The answer is just
// as long, so both logs are checked for frame size.
TEST(wComSegmentSender, LargeRequestCrossesInFramesAndIsAnsweredWhole)
{
    CaptureStdout quiet;
    Pair p;
    std::vector<uint8_t> body = Pattern(1200, 7);
    Events events;
    ComMessage* m = p.Send(body, &events);
    EXPECT_EQ(m->state, (uint32_t)ComMessage_State_SEGMENTED);
    EXPECT_EQ(p.a->senders.count, 1);
    p.st.Run(3000);
    quiet.Stop();

    ASSERT_EQ(p.reverser.requests.size(), 1u);
    EXPECT_EQ(p.reverser.requests[0], body);
    ASSERT_EQ(events.answers.size(), 1u);
    EXPECT_EQ(events.answers[0], std::vector<uint8_t>(body.rbegin(), body.rend()));
    EXPECT_EQ(events.Count(ComMessage_Event_SEGMENTED), 1);
    EXPECT_EQ(events.Count(ComMessage_Event_REQUESTING), 1);
    // Three chunks of at most one frame each, then the confirm.
    EXPECT_EQ(events.Count(ComMessage_Event_TRANSFERING), 4);
    EXPECT_EQ(events.Count(ComMessage_Event_CONFIRMED), 1);
    for (const std::vector<uint8_t>* log : {&p.st.pipe.a.log, &p.st.pipe.b.log})
        for (size_t size : FrameSizes(*log))
            EXPECT_LE(size, 507u);
    // Senders and receivers are gone again on both sides.
    p.st.Run(40000);
    EXPECT_EQ(p.a->senders.count, 0);
    EXPECT_EQ(p.b->senders.count, 0);
    EXPECT_EQ(p.a->receivers.count, 0);
    EXPECT_EQ(p.b->receivers.count, 0);
}

TEST(wComSegmentSender, LossyCarrierStillDeliversOnceBothWays)
{
    CaptureStdout quiet;
    Pair p;
    // One byte lost in about every 40th frame, each way.
    for (uint64_t at = 9000; at < 4000000; at += 20011) {
        BytePipe::Fault f{BytePipe::Fault::Drop, at, 1, 0x5A, {}};
        p.st.pipe.a.faults.push_back(f);
        f.at = at / 3;
        p.st.pipe.b.faults.push_back(f);
    }
    std::vector<uint8_t> body = Pattern(300 * 1024, 3);
    Events events;
    // Set before sending, because Reverser reads both values when it answers.
    p.reverser.timeout = 4000;
    p.reverser.tries = 4;
    p.Send(body, &events, 4000, 4);
    // Stops at the first answer, and gives up after 600 rounds if none comes.
    for (int i = 0; i < 600 && events.answers.empty(); i++)
        p.st.Run(1000);
    quiet.Stop();
    // Without this check the test would also pass on a pipe that lost nothing.
    EXPECT_GT(p.st.pipe.a.faultsDone + p.st.pipe.b.faultsDone, 0u);
    ASSERT_EQ(p.reverser.requests.size(), 1u);
    EXPECT_EQ(p.reverser.requests[0], body);
    ASSERT_EQ(events.answers.size(), 1u);
    EXPECT_EQ(events.answers[0], std::vector<uint8_t>(body.rbegin(), body.rend()));
}

// 5000 bytes need at least ten frames of 507, and the short run leaves the transfer unfinished.
// Destroying the message must then report REMOVED once, free the sender and keep the partial body
// from reaching B's owner.
TEST(wComSegmentSender, LargeMessageDestroyedMidTransferFreesCleanly)
{
    CaptureStdout quiet;
    Pair p;
    Events events;
    ComMessage* m = p.Send(Pattern(5000, 1), &events);
    p.st.Run(30);
    wComDevice_DestroyMessage(p.a, m);
    p.st.Run(20000);
    quiet.Stop();
    EXPECT_EQ(p.a->senders.count, 0);
    EXPECT_EQ(events.Count(ComMessage_Event_REMOVED), 1);
    EXPECT_TRUE(p.reverser.requests.empty());
}

TEST(wComSegmentSender, DeviceRemovedMidTransferLeavesNoCallback)
{
    CaptureStdout quiet;
    Pair p;
    Events events;
    p.Send(Pattern(5000, 1), &events);
    p.st.Run(30);
    // RemoveDevice takes the address of a pointer, so it gets a local copy. The device is gone
    // afterwards, and the checks look at the events and the transport's queue instead.
    wComDevice* a = p.a;
    wComTransport_RemoveDevice(&p.st.a.transport, &a);
    p.st.Run(20000);
    quiet.Stop();
    EXPECT_EQ(events.Count(ComMessage_Event_REMOVED), 1);
    EXPECT_EQ(p.st.a.transport.queue.count, 0);
}

TEST(wComSegmentSender, FullQueueMidTransferRecovers)
{
    CaptureStdout quiet;
    Pair p;
    Events events;
    std::vector<uint8_t> body = Pattern(4000, 9);
    p.Send(body, &events, 4000, 1);
    p.st.Run(25);
    // Fill A's queue to its limit: every queued message is given up.
    std::vector<ComMessage*> filler;
    // The failing create call is the only way out of this loop, so it relies on the queue having a
    // limit.
    for (;;) {
        ComMessage* f = nullptr;
        if (wComTransport_CreateMessage(&p.st.a.transport, ComMessage_Type_UnAck, 0, &f) != 0)
            break;
        filler.push_back(f);
    }
    for (ComMessage* f : filler)
        wComTransport_DestroyMessage(&p.st.a.transport, f);
    for (int i = 0; i < 60 && events.answers.empty(); i++)
        p.st.Run(1000);
    p.st.Run(30000);
    quiet.Stop();
    // With a single try the request may be lost or delivered, and both are accepted; a second
    // delivery is not. The sender must be gone either way.
    EXPECT_LE(p.reverser.requests.size(), 1u);
    EXPECT_EQ(p.a->senders.count, 0);
}
