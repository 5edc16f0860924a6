/*
 * Tests the bus that passes messages between its local transport and its link ports. A message
 * enters through a port or a device, is delivered to the device it addresses and is copied into
 * the queues of the link ports, from where the link fetches it with BridgeInterface_NextMessage.
 * Most tests share a fixture with one device and two ports and look at what the device recorded
 * and what the queues hold. The last two cover the handler that owns the main bus, and a full
 * request and answer between a bus and a peer stack.
 */
#include "wcom/Bridge.h"

#include "core/StateMachineWorker.h"
#include "support/CaptureStdout.h"
#include "support/TwoStacks.h"
#include "wcom/BridgeHandler.h"
#include "wcom/BridgeInterface.h"
#include "wcom/wComDevice.h"
#include "wcom/wComTransport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

ComValue U8(uint8_t x)
{
    ComValue v;
    ComValue_SetUInt8(&v, x);
    return v;
}

// Stands in for the owner of a device. It copies the unread part of each body, because the message
// belongs to the caller, and returns 1 to report it as taken.
struct Counter {
    std::vector<std::string> bodies;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        static_cast<Counter*>(ctx)->bodies.emplace_back((const char*)m->body.m_ReadPtr, m->body.m_Unread);
        return 1;
    }
};

// A bus with a device (address 10) on its transport and two link ports.
struct BusFixture {
    // Declared first, so output is captured before the constructor body starts and until the
    // destructor body has disposed the bus.
    CaptureStdout quiet;
    Bridge bus;
    BridgeInterface* cloud = nullptr;
    BridgeInterface* second = nullptr;
    wComDevice* device = nullptr;
    Counter counter;
    BusFixture()
    {
        // The clock is replaced before the bus exists and put back only after the bus is gone, so
        // the bus does not see two different clocks.
        FakeClock::Install();
        EXPECT_EQ(Bridge_Initialize(&bus, nullptr), 0);
        EXPECT_EQ(Bridge_CreateInterface(&bus, "Cloud", 0, &cloud), 0);
        EXPECT_EQ(Bridge_CreateInterface(&bus, "Second", 0, &second), 0);
        ComValue a = U8(10);
        EXPECT_EQ(wComTransport_CreateDevice(bus.transport, &a, nullptr, &device), 0);
        // The device keeps a pointer to counter, which is a member of the fixture and so outlives
        // the bus disposed in the destructor.
        device->owner = {0, &counter, nullptr, Counter::Received, nullptr};
    }
    ~BusFixture()
    {
        Bridge_Dispose(&bus);
        FakeClock::Remove();
    }
};

// Fills m with a body that lies in storage, not in the message. The caller must keep storage alive
// and unchanged while m is in use; a second call with the same vector replaces the earlier body.
// Without withDst the destination stays empty.
void Message(ComMessage* m, const char* body, uint8_t hops, bool withDst, std::vector<uint8_t>& storage)
{
    ComMessage_Clear(m);
    m->type = ComMessage_Type_UnAck;
    m->hops = hops;
    ComValue_SetUInt8(&m->src, 99);
    if (withDst)
        ComValue_SetUInt8(&m->dst, 10);
    storage.assign(body, body + strlen(body));
    Buffer_Set(&m->body, storage.data(), (uint32_t)storage.size());
    // Buffer_Set only attaches the memory. Moving the write position on is what makes the bytes
    // count as unread content.
    Buffer_ForwardWrite(&m->body, (uint32_t)storage.size());
}

// Reads from the start of the data, not from the read position, so it suits the queued copies. For
// a partly read message it would not give the unread rest.
std::string Body(const ComMessage* m)
{
    return std::string((const char*)m->body.m_Data, m->body.m_DataSize);
}

} // namespace

// Three hops are still accepted from a link, four are not. The refused message reaches neither the
// device nor the other port, so both keep just the first one.
TEST(Bridge, HopLimitAtLinkPorts)
{
    BusFixture f;
    std::vector<uint8_t> s;
    ComMessage m;
    Message(&m, "three", 3, true, s);
    EXPECT_EQ(BridgeInterface_MessageReceived(f.cloud, &m, 1), 1);
    Message(&m, "four", 4, true, s);
    CaptureStdout capture;
    EXPECT_EQ(BridgeInterface_MessageReceived(f.cloud, &m, 1), 0);
    EXPECT_NE(capture.Stop().find("BridgeInterface \"Cloud\" message ignored! Hops: 4\r\n"), std::string::npos);
    EXPECT_EQ(f.counter.bodies, (std::vector<std::string>{"three"}));
    // The other link port got a copy of the delivered one only.
    EXPECT_EQ(f.second->queue.count, 1);
}

TEST(Bridge, NoNetworkNoDestinationIsDropped)
{
    BusFixture f;
    std::vector<uint8_t> s;
    ComMessage m;
    Message(&m, "x", 0, false, s);
    // With neither network nor destination there is nothing to route by, so the result is 0.
    // Setting the network alone is enough to have the same message passed on.
    EXPECT_EQ(Bridge_MessageReceived(&f.bus, f.cloud, &m, 1), 0);
    EXPECT_EQ(f.second->queue.count, 0);
    EXPECT_TRUE(f.counter.bodies.empty());
    m.network = U8(1);
    EXPECT_EQ(Bridge_MessageReceived(&f.bus, f.cloud, &m, 1), 1);
    EXPECT_EQ(f.second->queue.count, 1);
}

TEST(Bridge, EveryPortSeesTheWholeBody)
{
    BusFixture f;
    std::vector<uint8_t> s;
    ComMessage m;
    Message(&m, "abcdef", 0, true, s);
    Buffer_ForwardRead(&m.body, 2);   // the unread rest is the message's body
    // Enters at the local port, so that both link ports are receivers. Reading the body for the
    // first copy must not use it up for the second: after skipping "ab" both must hold "cdef".
    EXPECT_EQ(Bridge_MessageReceived(&f.bus, f.bus.local, &m, 1), 1);
    ComMessage* a = (ComMessage*)Queue_Peek(&f.cloud->queue);
    ComMessage* b = (ComMessage*)Queue_Peek(&f.second->queue);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Body(a), "cdef");
    EXPECT_EQ(Body(b), "cdef");
    EXPECT_EQ(m.body.m_Unread, 4u);   // restored for the caller
    // Through the next entry the link gets the copy.
    uint8_t storage[500];
    ComMessage out;
    ComMessage_Clear(&out);
    // The caller supplies the memory for the body, and the queued copy is written into it.
    Buffer_Set(&out.body, storage, sizeof storage);
    EXPECT_EQ(BridgeInterface_NextMessage(f.cloud, &out, 1), 1);
    EXPECT_EQ(Body(&out), "cdef");
    EXPECT_EQ(out.dst.data.ui8, 10);
    EXPECT_EQ(BridgeInterface_NextMessage(f.cloud, &out, 1), 0);   // it held just the one
}

TEST(Bridge, FullPortQueueIsClearedForTheNewest)
{
    BusFixture f;
    std::vector<uint8_t> s;
    ComMessage m;
    // Fills the queue exactly to its limit of 512. The next message does not push out just the
    // oldest one: the whole queue is emptied, leaving a count of 1, and the call still returns 1.
    for (int i = 0; i < 512; i++) {
        Message(&m, "old", 0, true, s);
        ASSERT_EQ(BridgeInterface_QueueMessage(f.cloud, &m, 1), 1);
    }
    EXPECT_EQ(f.cloud->queue.count, 512);
    Message(&m, "new", 0, true, s);
    CaptureStdout capture;
    EXPECT_EQ(BridgeInterface_QueueMessage(f.cloud, &m, 1), 1);
    EXPECT_NE(capture.Stop().find("BridgeInterface \"Cloud\" message lost! Queue buffer full! (512 >= 512). Clearing queue...\r\n"),
              std::string::npos);
    EXPECT_EQ(f.cloud->queue.count, 1);
    EXPECT_EQ(Body((ComMessage*)Queue_Peek(&f.cloud->queue)), "new");
}

TEST(Bridge, DisabledPortTakesNothing)
{
    BusFixture f;
    // Disabling works in both directions: nothing is queued for the link, and nothing coming from
    // the link gets to the device or the other port.
    BridgeInterface_SetEnabled(f.cloud, 0);
    std::vector<uint8_t> s;
    ComMessage m;
    Message(&m, "x", 0, true, s);
    EXPECT_EQ(BridgeInterface_QueueMessage(f.cloud, &m, 1), 0);
    EXPECT_EQ(f.cloud->queue.count, 0);
    CaptureStdout capture;
    EXPECT_EQ(BridgeInterface_MessageReceived(f.cloud, &m, 1), 0);
    EXPECT_NE(capture.Stop().find("BridgeInterface \"Cloud\" message ignored! Interface disabled.\r\n"), std::string::npos);
    EXPECT_TRUE(f.counter.bodies.empty());
    EXPECT_EQ(f.second->queue.count, 0);
}

TEST(Bridge, BusStampsSequencesFromZero)
{
    BusFixture f;
    for (int i = 0; i < 3; i++) {
        ComMessage* m = nullptr;
        ASSERT_EQ(wComDevice_CreateMessage(f.device, ComMessage_Type_UnAck, 4, &m), 0);
        // Address 50 is not a device on this transport, but the messages still go out to both link
        // ports.
        ComValue_SetUInt8(&m->dst, 50);
        Buffer_AddBuffer(&m->body, "ping", 4);
        ASSERT_EQ(wComDevice_SendMessage(f.device, m, 1000, 1), 0);
    }
    for (int i = 0; i < 5; i++)
        Bridge_Work(&f.bus, 1000 + (uint64_t)i);
    ASSERT_EQ(f.cloud->queue.count, 3);
    std::vector<uint64_t> seq;
    // Walks the queue from its head without removing anything, so seq shows the order of sending
    // as well as the numbers.
    for (QueueNode* n = f.cloud->queue.head; n != nullptr; n = n->next) {
        ComMessage* m = (ComMessage*)n->item;
        EXPECT_EQ(m->sequence.type, ComValue_Type_UI64);
        seq.push_back(m->sequence.data.ui64);
        EXPECT_EQ(Body(m), "ping");
    }
    EXPECT_EQ(seq, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(f.second->queue.count, 3);
}

TEST(Bridge, MaxSizeIsTheSmallestPort)
{
    BusFixture f;
    EXPECT_EQ(Bridge_GetMaxSize(&f.bus, nullptr), 500);
    // One port with a smaller limit lowers the limit of the whole bus, as a message may have to go
    // out through each port. The transport asks the bus and so gives 300 too.
    f.second->lower.getMaxSize = [](void*, ComMessage*) { return 300; };
    EXPECT_EQ(Bridge_GetMaxSize(&f.bus, nullptr), 300);
    EXPECT_EQ(wComTransport_GetMaxSize(f.bus.transport, nullptr), 300);
}

TEST(Bridge, RoutesAreLearntAndChosen)
{
    BusFixture f;
    ComMessage m;
    ComMessage_Clear(&m);
    // An empty message has no network and no source to learn a route from.
    EXPECT_EQ(BridgeInterface_SetRoute(f.cloud, &m, nullptr), -1);
    m.network = U8(1);
    m.src = U8(7);
    m.hops = 3;
    ComValue_SetUInt64(&m.sequence, 5);
    EXPECT_EQ(BridgeInterface_SetRoute(f.cloud, &m, nullptr), 0);
    // The route to address 7 in network 1 is now known at 3 hops through Cloud and at 1 hop
    // through Second.
    m.hops = 1;
    EXPECT_EQ(BridgeInterface_SetRoute(f.second, &m, nullptr), 0);
    ComValue_SetUInt64(&m.sequence, 4);
    // Sequence 4 is older than the 5 already seen, so the result is 2 and the route stays. The
    // message still says 1 hop here; had it been taken, Cloud would have drawn level with Second.
    EXPECT_EQ(BridgeInterface_SetRoute(f.cloud, &m, nullptr), 2);
    ComMessage to;
    ComMessage_Clear(&to);
    // The source of the learnt message is now the destination, and 1 hop beats 3.
    to.network = U8(1);
    to.dst = U8(7);
    BridgeInterface* best = nullptr;
    EXPECT_EQ(Bridge_GetBestInterface(&f.bus, &to, &best), 0);
    EXPECT_EQ(best, f.second);
}

TEST(Bridge, HandlerOwnsTheMainBus)
{
    CaptureStdout quiet;
    // The worker has to be running before the handler is set up, and it is disposed after it.
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    EXPECT_EQ(BridgeHandler_Initialize(), 1);
    ComValue name;
    ComValue_Clear(&name);
    ComValue_SetString(&name, "MainBus", 0);
    Bridge* bus = nullptr;
    EXPECT_EQ(BridgeHandler_GetBus(&name, &bus), 0);
    EXPECT_EQ(bus, g_BusHandler->mainBus);
    EXPECT_EQ(BridgeHandler_GetOrCreateBus(&name, &bus), 1);
    ASSERT_NE(bus->local, nullptr);
    EXPECT_STREQ(bus->local->name, "BUS");
    uint64_t now = 5;
    StateMachineWorker_Work(&now);
    EXPECT_EQ(BridgeHandler_Dispose(), 0);
    EXPECT_EQ(g_BusHandler, nullptr);
    EXPECT_EQ(BridgeHandler_Dispose(), 1);
    // Runs once more with the handler gone: the worker must no longer reach into the disposed bus.
    StateMachineWorker_Work(&now);
    StateMachineWorker_Dispose();
}

// A request from a peer stack over the link into the bus's transport, and
// the answer back out through the port's queue.
TEST(Bridge, ThroughALinkPortToThePeer)
{
    CaptureStdout quiet;
    TwoStacks st;   // only B is used as the peer; A's link carries the bus port
    Bridge bus;
    ASSERT_EQ(Bridge_Initialize(&bus, nullptr), 0);
    BridgeInterface* port = nullptr;
    ASSERT_EQ(Bridge_CreateInterface(&bus, "Cloud", 0, &port), 0);
    // The port takes the place of the layers above A's network: received messages go into the bus,
    // and outgoing ones are fetched from the port's queue. In the other direction the port asks
    // A's network for the largest size.
    st.a.network.funcOut = {0, port, BridgeInterface_NextMessageFn, BridgeInterface_MessageReceivedFn, nullptr};
    port->lower = {0, &st.a.network, wComNetwork_GetMaxSizeFn};
    ComValue addrUnit = U8(10), addrPeer = U8(20);
    wComDevice *unit = nullptr, *peer = nullptr;
    ASSERT_EQ(wComTransport_CreateDevice(bus.transport, &addrUnit, nullptr, &unit), 0);
    ASSERT_EQ(wComTransport_CreateDevice(&st.b.transport, &addrPeer, nullptr, &peer), 0);
    struct Echo {
        wComDevice* d;
        static int Received(void* ctx, ComMessage* m, uint64_t)
        {
            Echo* e = static_cast<Echo*>(ctx);
            ComMessage* a = nullptr;
            // Anything but a request is turned away with 0, so the device answers requests alone.
            if (m->type != ComMessage_Type_Request || wComDevice_CreateResponseMessage(e->d, 8, m, &a) != 0)
                return 0;
            Buffer_AddBuffer(&a->body, "pong", 4);
            wComDevice_SendMessage(e->d, a, 1000, 1);
            return 1;
        }
    } echo{unit};
    unit->owner = {0, &echo, nullptr, Echo::Received, nullptr};
    ComMessage* req = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(peer, ComMessage_Type_Request, 4, &req), 0);
    req->dst = addrUnit;
    Buffer_AddBuffer(&req->body, "ping", 4);
    struct Got {
        std::string body;
        uint8_t hops = 0;
        static int On(void* owner, uint32_t event, ComMessage*, ComMessage* other, uint64_t)
        {
            // On this event the first message is the request and other is the answer. The body is
            // copied out, as the callback does not own the answer.
            if (event == ComMessage_Event_RESPONSE) {
                static_cast<Got*>(owner)->body.assign((const char*)other->body.m_ReadPtr, other->body.m_Unread);
                static_cast<Got*>(owner)->hops = other->hops;
            }
            return 0;
        }
    } got;
    ComMessage_SetCallback(req, Got::On, &got);
    ASSERT_EQ(wComDevice_SendMessage(peer, req, 3000, 1), 0);
    for (int i = 0; i < 500; i++) {
        // One millisecond per round, with the fake clock kept equal to the time passed in. Of
        // stack A only the data link is driven here; the bus does the work above it.
        st.now++;
        FakeClock::monoMS = st.now;
        DataLink_Work(&st.a.dataLink, st.now);
        Bridge_Work(&bus, st.now);
        st.b.Work(st.now);
    }
    EXPECT_EQ(got.body, "pong");
    EXPECT_EQ(got.hops, 1);
    // A's network still holds the port in funcOut, so A's link must not be worked after this.
    Bridge_Dispose(&bus);
}
