/*
 * Drives the message transport with simulated time and checks what its queue, devices and sessions
 * do with each message. The first group uses a single transport: a test creates and sends a
 * message, plays the link by pulling it out, hands answers in through
 * wComTransport_MessageReceived, then reads the recorded events, states and queue. The second
 * group hangs devices and sessions on the transport and checks who is offered a message, ending
 * with a request that travels between two full stacks and back. Time moves just when a test steps
 * it, so expected event times are exact to the millisecond. A message marked REMOVE stays in the
 * queue until a later work step, which is why tests can still read it right after an answer.
 */
#include "wcom/wComTransport.h"

#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/TwoStacks.h"
#include "wcom/wComDevice.h"
#include "wcom/wComSession.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Records each event with its time; answers as told.
struct Recorder {
    std::vector<std::pair<std::string, uint64_t>> events;
    int answer = 0;
    // The owner pointer given to ComMessage_SetCallback comes back here, which is how a plain
    // static function reaches its Recorder. The returned answer matters for RESPONSE events, where
    // it decides whether the request is finished or goes on waiting.
    static int On(void* owner, uint32_t event, ComMessage*, ComMessage*, uint64_t now)
    {
        Recorder* r = static_cast<Recorder*>(owner);
        r->events.emplace_back(ComMessage_Event_ToString(event), now);
        return r->answer;
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> v;
        for (auto& e : events)
            v.push_back(e.first);
        return v;
    }
};

// A transport alone, its link side pulled every millisecond.
struct Lone {
    wComTransport t;
    uint64_t now = 10000;
    std::vector<ComMessage> sent;

    // The fake clock is in place and set to the same value as now before the transport is
    // initialised, so both start from one time.
    Lone()
    {
        FakeClock::Install();
        FakeClock::monoMS = now;
        wComTransport_Initialize(&t);
    }
    ~Lone()
    {
        wComTransport_Dispose(&t);
        FakeClock::Remove();
    }
    // Time advances first, then the work step runs, then the link side pulls. With this order a
    // resend that falls due in a millisecond is also taken out in that millisecond, which the
    // exact times in Timelines count on.
    void Step()
    {
        now++;
        FakeClock::monoMS = now;
        wComTransport_Work(&t, now);
        Pull();
    }
    // Plays the link: takes messages until wComTransport_NextMessage returns something other than
    // 1. SENT is raised by this pull and not by wComTransport_SendMessage, so a test that wants a
    // message waiting for its answer must pull after sending.
    void Pull()
    {
        uint8_t scratch[500];
        ComMessage m;
        ComMessage_Clear(&m);
        Buffer_Set(&m.body, scratch, sizeof scratch);
        while (wComTransport_NextMessage(&t, &m, now) == 1) {
            ComMessage copy = m;
            // The body points into scratch, which ends with this call, so the kept copy has it
            // zeroed. Tests may use the header fields and the number of entries in sent, but not
            // the bodies.
            memset(&copy.body, 0, sizeof copy.body);
            sent.push_back(copy);
            // Each round needs a cleared message and the whole scratch buffer again, as the
            // previous pull has filled them.
            ComMessage_Clear(&m);
            Buffer_Set(&m.body, scratch, sizeof scratch);
        }
    }
    // Makes a message in state INIT that is queued but not yet sent. With a null Recorder no
    // callback is attached.
    ComMessage* Create(uint32_t type, Recorder* r)
    {
        ComMessage* m = nullptr;
        EXPECT_EQ(wComTransport_CreateMessage(&t, type, 0, &m), 0);
        if (r != nullptr)
            ComMessage_SetCallback(m, Recorder::On, r);
        return m;
    }
    int Count(uint32_t type) const
    {
        int n = 0;
        // The comparison yields 0 or 1, so the sum is the number of queued messages of this type,
        // whatever their state.
        for (LinkedListNode* node = t.queue.head; node != nullptr; node = node->next)
            n += ((ComMessage*)node->item)->type == type;
        return n;
    }
    // Returns the first match in queue order, or null. The queue keeps the message, so the pointer
    // is good only until a work step removes it.
    ComMessage* Find(uint32_t type) const
    {
        for (LinkedListNode* node = t.queue.head; node != nullptr; node = node->next)
            if (((ComMessage*)node->item)->type == type)
                return (ComMessage*)node->item;
        return nullptr;
    }
};

} // namespace

// Tries divide the timeout into equal whole-millisecond intervals: 1000 with 3 tries gives 1000 /
// 3 = 333, so resends come at 333 and 666, while the end stays at 1000 and not 999. A Request that
// runs out gets TIMEOUT, an UnAck with several tries gets DONE, and an UnAck sent once gets
// neither and is removed at the next step. REMOVED follows one millisecond after the end because
// the next work step does the removal.
TEST(wComTransport, Timelines)
{
    struct Case {
        const char* name;
        uint32_t type;
        uint64_t timeout;
        int32_t tries;
        std::vector<std::pair<std::string, uint64_t>> events;   // times after the send
    };
    const Case cases[] = {
        {"Request 5000/1", ComMessage_Type_Request, 5000, 1, {{"SENT", 0}, {"TIMEOUT", 5000}, {"REMOVED", 5001}}},
        {"UnAck 3000/3", ComMessage_Type_UnAck, 3000, 3,
         {{"SENT", 0}, {"RESENT", 1000}, {"RESENT", 2000}, {"DONE", 3000}, {"REMOVED", 3001}}},
        {"UnAck 1000/3", ComMessage_Type_UnAck, 1000, 3,
         {{"SENT", 0}, {"RESENT", 333}, {"RESENT", 666}, {"DONE", 1000}, {"REMOVED", 1001}}},
        {"Request 1000/3", ComMessage_Type_Request, 1000, 3,
         {{"SENT", 0}, {"RESENT", 333}, {"RESENT", 666}, {"TIMEOUT", 1000}, {"REMOVED", 1001}}},
        {"UnAck once", ComMessage_Type_UnAck, 1000, 1, {{"SENT", 0}, {"REMOVED", 1}}},
        {"timeout 0 is 100 ms", ComMessage_Type_Request, 0, 0, {{"SENT", 0}, {"TIMEOUT", 100}, {"REMOVED", 101}}},
    };
    for (const Case& c : cases) {
        Lone l;
        Recorder r;
        ComMessage* m = l.Create(c.type, &r);
        // Event times are absolute, so the start is kept and subtracted later to compare them with
        // the table.
        uint64_t start = l.now;
        ASSERT_EQ(wComTransport_SendMessage(&l.t, m, c.timeout, c.tries), 0);
        EXPECT_EQ(wComTransport_SendMessage(&l.t, m, c.timeout, c.tries), 1) << "only INIT is sent";
        l.Pull();
        // The longest timeline ends at 5001, so 6000 steps are enough, and the bound turns a
        // message that is never removed into a failed check instead of an endless loop.
        for (int i = 0; i < 6000 && l.t.queue.count > 0; i++)
            l.Step();
        std::vector<std::pair<std::string, uint64_t>> got;
        for (auto& e : r.events)
            got.emplace_back(e.first, e.second - start);
        EXPECT_EQ(got, c.events) << c.name;
        EXPECT_EQ(l.t.queue.count, 0) << c.name;
    }
}

TEST(wComTransport, IdsCountAndWrap)
{
    Lone l;
    // Starting two below the 16-bit limit makes three messages take 65534, 65535 and 0. The
    // segment id then takes 1, which shows that messages and segments draw from the same counter.
    l.t.nextId = 65534;
    ComMessage* a = l.Create(ComMessage_Type_UnAck, nullptr);
    ComMessage* b = l.Create(ComMessage_Type_UnAck, nullptr);
    ComMessage* c = l.Create(ComMessage_Type_UnAck, nullptr);
    EXPECT_EQ(a->id.data.ui16, 65534);
    EXPECT_EQ(b->id.data.ui16, 65535);
    EXPECT_EQ(c->id.data.ui16, 0);
    EXPECT_EQ(a->state, (uint32_t)ComMessage_State_INIT);
    ComValue seg;
    wComTransport_GetNextSegmentID(&l.t, &seg);
    EXPECT_EQ(seg.type, ComValue_Type_UI16);
    EXPECT_EQ(seg.data.ui16, 1);
}

namespace {

// A request from X to Y queued in the transport, and an answer to it.
ComMessage* Request(Lone& l, uint32_t type, Recorder* r, bool withDst)
{
    // Without a dst the request is a broadcast, which changes how answers to it are treated. After
    // the pull at the end a Request is in state WAITING.
    ComMessage* m = l.Create(type, r);
    ComValue_SetUInt8(&m->src, 1);
    if (withDst)
        ComValue_SetUInt8(&m->dst, 2);
    m->proto = ComMessage_ProtoType_WCOM;
    // An arbitrary nonzero sequence, so that a test can tell whether a confirmation carries it
    // over.
    ComValue_SetUInt32(&m->sequence, 7);
    wComTransport_SendMessage(&l.t, m, 5000, 1);
    l.Pull();
    return m;
}

void Answer(ComMessage* answer, const ComMessage* request, uint32_t type, uint8_t from, uint32_t proto)
{
    // Clearing first leaves every field not set below empty, the body included. The id is copied
    // because an answer is matched to its request by it; the request's src becomes the answer's
    // dst.
    ComMessage_Clear(answer);
    answer->type = type;
    answer->proto = proto;
    answer->id = request->id;
    answer->sequence = request->sequence;
    ComValue_SetUInt8(&answer->src, from);
    answer->dst = request->src;
}

} // namespace

TEST(wComTransport, ResponseIsConfirmedOverWcomOnly)
{
    // The request is a WCOM one in both rounds and just the answer's protocol changes, so it is
    // the answer that decides whether a confirmation is queued.
    for (uint32_t proto : {ComMessage_ProtoType_WCOM, ComMessage_ProtoType_MODBUS}) {
        Lone l;
        Recorder r;
        ComMessage* req = Request(l, ComMessage_Type_Request, &r, true);
        ComMessage ans;
        Answer(&ans, req, ComMessage_Type_Response, 2, proto);
        EXPECT_EQ(wComTransport_MessageReceived(&l.t, &ans, l.now), 1);
        EXPECT_EQ(r.Names(), (std::vector<std::string>{"SENT", "RESPONSE"}));
        // The answered request is only marked here. It is still in the queue, so req may be read
        // until the step at the end of the loop body.
        EXPECT_EQ(req->state, (uint32_t)ComMessage_State_REMOVE);
        ComMessage* confirm = l.Find(ComMessage_Type_ConfirmResponse);
        if (proto == ComMessage_ProtoType_WCOM) {
            ASSERT_NE(confirm, nullptr);
            EXPECT_EQ(confirm->src.data.ui8, 1);   // swapped
            EXPECT_EQ(confirm->dst.data.ui8, 2);
            EXPECT_EQ(confirm->id.data.ui16, req->id.data.ui16);
            EXPECT_EQ(confirm->sequence.data.ui32, 7u);
            // The confirmation is already ENQUEUED, with no send call from the test: the transport
            // queued it itself while handling the answer.
            EXPECT_EQ(confirm->state, (uint32_t)ComMessage_State_ENQUEUED);
            EXPECT_EQ(confirm->body.m_DataSize, 0u);
        } else {
            EXPECT_EQ(confirm, nullptr);
        }
        // Once answered, a second answer finds nothing.
        l.Step();
        EXPECT_EQ(wComTransport_MessageReceived(&l.t, &ans, l.now), 0);
    }
}

TEST(wComTransport, AnswersWithoutRequestAndConfirmations)
{
    Lone l;
    ComMessage stray;
    ComMessage_Clear(&stray);
    stray.type = ComMessage_Type_Response;
    ComValue_SetUInt16(&stray.id, 999);
    // A response that matches no request returns 0 and leaves the queue empty, so an unknown
    // sender gets no confirmation.
    EXPECT_EQ(wComTransport_MessageReceived(&l.t, &stray, l.now), 0);
    EXPECT_EQ(l.t.queue.count, 0);   // nothing sent back

    Recorder r;
    // A sent Response waits for its confirmation just as a Request waits for its response, so the
    // same helper sets it up.
    ComMessage* resp = Request(l, ComMessage_Type_Response, &r, true);
    ComMessage conf;
    Answer(&conf, resp, ComMessage_Type_ConfirmResponse, 2, ComMessage_ProtoType_WCOM);
    EXPECT_EQ(wComTransport_MessageReceived(&l.t, &conf, l.now), 1);
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"SENT", "CONFIRMED"}));
    EXPECT_EQ(resp->state, (uint32_t)ComMessage_State_REMOVE);
    EXPECT_EQ(l.Count(ComMessage_Type_ConfirmResponse), 0);   // a confirmation is not confirmed
}

TEST(wComTransport, CallbackResultsDecideTheRequestsFate)
{
    struct Case {
        bool withDst;
        int answer;
        uint32_t state;
    };
    // With a dst one answer is all that is expected, so 0 and 1 both finish the request, while 2
    // and 3 keep it waiting. A broadcast expects more answers, so 0 keeps it waiting as well and 1
    // is needed to finish it.
    const Case cases[] = {
        {true, 0, ComMessage_State_REMOVE},  {true, 1, ComMessage_State_REMOVE},
        {true, 2, ComMessage_State_WAITING}, {true, 3, ComMessage_State_WAITING},
        {false, 0, ComMessage_State_WAITING}, {false, 2, ComMessage_State_WAITING},
        {false, 1, ComMessage_State_REMOVE},
    };
    for (const Case& c : cases) {
        Lone l;
        Recorder r;
        r.answer = c.answer;
        ComMessage* req = l.Create(ComMessage_Type_Request, &r);
        ComValue_SetUInt8(&req->src, 1);
        if (c.withDst)
            ComValue_SetUInt8(&req->dst, 2);
        wComTransport_SendMessage(&l.t, req, 5000, 3);
        l.Pull();
        // Noted before the answer arrives, so that the checks below can tell a retry time left
        // alone (result 2) from one set to 0 (result 3).
        uint64_t retry = req->nextRetry;
        ComMessage ans;
        Answer(&ans, req, ComMessage_Type_Response, 2, ComMessage_ProtoType_NONE);
        EXPECT_EQ(wComTransport_MessageReceived(&l.t, &ans, l.now), 1);
        EXPECT_EQ(req->state, c.state) << c.withDst << " " << c.answer;
        if (c.withDst && c.answer == 3) {
            EXPECT_EQ(req->nextRetry, 0u);
        }
        if (c.withDst && c.answer == 2) {
            EXPECT_EQ(req->nextRetry, retry);
        }
    }
}

TEST(wComTransport, BroadcastRequestCollectsAnswersUntilOneClaims)
{
    Lone l;
    Recorder r;
    ComMessage* req = Request(l, ComMessage_Type_Request, &r, false);
    for (uint8_t from = 2; from < 6; from++) {
        // Set before the answer is handed in, since the callback runs inside
        // wComTransport_MessageReceived. Senders 2, 3 and 4 get result 0 and the request stays
        // open; sender 5 gets 1, which closes it.
        r.answer = from == 5 ? 1 : 0;
        ComMessage ans;
        Answer(&ans, req, ComMessage_Type_Response, from, ComMessage_ProtoType_NONE);
        EXPECT_EQ(wComTransport_MessageReceived(&l.t, &ans, l.now), 1);
        EXPECT_EQ(req->state, from == 5 ? (uint32_t)ComMessage_State_REMOVE : (uint32_t)ComMessage_State_WAITING);
    }
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"SENT", "RESPONSE", "RESPONSE", "RESPONSE", "RESPONSE"}));
}

// Puts one message in each of four states, INIT, SEGMENTED, WAITING and ENQUEUED, then overfills
// the queue. The two that were handed over by a send are given up to make room; the INIT one still
// belongs to its creator and the SEGMENTED one is left alone.
TEST(wComTransport, FullQueueRemovesOnlyWhatTheTransportOwns)
{
    Lone l;
    Recorder init, segmented, waiting, enqueued;
    ComMessage* mInit = l.Create(ComMessage_Type_UnAck, &init);
    ComMessage* mSeg = l.Create(ComMessage_Type_UnAck, &segmented);
    // Set by hand, as no message here is really split into segments.
    mSeg->state = ComMessage_State_SEGMENTED;
    ComMessage* mWait = l.Create(ComMessage_Type_Request, &waiting);
    wComTransport_SendMessage(&l.t, mWait, 5000, 1);
    l.Pull();
    ComMessage* mEnq = l.Create(ComMessage_Type_UnAck, &enqueued);
    wComTransport_SendMessage(&l.t, mEnq, 5000, 1);
    // Fills up to the limit of 256 with unsent messages, 252 on top of the four above. Being INIT
    // they cannot be given up, so only mWait and mEnq can go.
    while (l.t.queue.count < 256)
        l.Create(ComMessage_Type_UnAck, nullptr);
    ComMessage* extra = nullptr;
    CaptureStdout capture;
    // The create that meets the full queue still fails, with result 1 and extra left null, even
    // though room is made: the caller has to try again later.
    EXPECT_EQ(wComTransport_CreateMessage(&l.t, ComMessage_Type_UnAck, 0, &extra), 1);
    std::string log = capture.Stop();
    EXPECT_EQ(extra, nullptr);
    EXPECT_NE(log.find("Transport queue is full!"), std::string::npos);
    EXPECT_NE(log.find("function: NONE(), channel: NONE(), method: NONE()\r\n"), std::string::npos) << log.substr(0, 300);
    wComTransport_Work(&l.t, l.now);
    EXPECT_EQ(waiting.Names(), (std::vector<std::string>{"SENT", "REMOVED"}));
    // This message was sent but never pulled, so its owner sees REMOVED without a SENT before it.
    // From here on mWait and mEnq are gone and must not be read.
    EXPECT_EQ(enqueued.Names(), (std::vector<std::string>{"REMOVED"}));
    EXPECT_TRUE(segmented.events.empty());
    EXPECT_TRUE(init.events.empty());
    EXPECT_EQ(mSeg->state, (uint32_t)ComMessage_State_SEGMENTED);
    // The created-but-unsent message is still its owner's and can go out.
    EXPECT_EQ(wComTransport_SendMessage(&l.t, mInit, 1000, 1), 0);
    l.Pull();
    EXPECT_EQ(init.Names(), (std::vector<std::string>{"SENT"}));
    // Moves the message out of its hand-set state into one the transport removes, before l
    // disposes of the transport.
    mSeg->state = ComMessage_State_REMOVE;
}

namespace {

// Creates and sends a new message from inside an event.
struct Reentrant {
    wComTransport* t;
    uint32_t onEvent;
    int made = 0;
    static int On(void* owner, uint32_t event, ComMessage*, ComMessage*, uint64_t)
    {
        Reentrant* r = static_cast<Reentrant*>(owner);
        // Each new message carries this same callback and would raise the same event again, so the
        // limit of three is what ends the chain.
        if (event != r->onEvent || r->made >= 3)
            return 0;
        ComMessage* m = nullptr;
        if (wComTransport_CreateMessage(r->t, ComMessage_Type_UnAck, 8, &m) == 0) {
            r->made++;
            ComMessage_SetCallback(m, On, r);
            // Two tries are needed for the DONE round: an UnAck sent once is removed without a
            // DONE event, and the chain would not start.
            wComTransport_SendMessage(r->t, m, 200, 2);
            // And one destroyed at once.
            ComMessage* gone = nullptr;
            if (wComTransport_CreateMessage(r->t, ComMessage_Type_UnAck, 8, &gone) == 0)
                wComTransport_DestroyMessage(r->t, gone);
        }
        return 0;
    }
};

} // namespace

// Callbacks change the queue while the transport is walking it, once from the link's pull (SENT)
// and otherwise from the work step. The queue must end empty with exactly three messages made, so
// no entry is lost or visited after it is gone.
TEST(wComTransport, CallbacksMayCreateSendAndDestroyDuringEvents)
{
    for (uint32_t event : {ComMessage_Event_SENT, ComMessage_Event_REMOVED, ComMessage_Event_DONE}) {
        Lone l;
        Reentrant r{&l.t, event};
        ComMessage* m = l.Create(ComMessage_Type_UnAck, nullptr);
        ComMessage_SetCallback(m, Reentrant::On, &r);
        wComTransport_SendMessage(&l.t, m, 200, 2);
        l.Pull();
        // In the slowest rounds four messages follow one another, each taking about 200 ms, so
        // 2000 steps leave ample room.
        for (int i = 0; i < 2000 && l.t.queue.count > 0; i++)
            l.Step();
        EXPECT_EQ(r.made, 3) << event;
        EXPECT_EQ(l.t.queue.count, 0) << event;
        // The first message and the three made by the callback give at least four pulls; resends
        // can add more.
        EXPECT_GE(l.sent.size(), 4u) << event;
    }
}

// ---- Devices on two stacks ----------------------------------------------------

namespace {

struct Owner {
    std::vector<uint32_t> types;
    int answer = 1;
    // The result tells the device whether its owner took the message; 1 means handled.
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Owner* o = static_cast<Owner*>(ctx);
        o->types.push_back(m->type);
        return o->answer;
    }
};

struct SessionSink {
    std::vector<std::string> got;
    std::string name;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        SessionSink* s = static_cast<SessionSink*>(ctx);
        // The length is passed because the body is not taken to end in a zero. A message with an
        // empty body still adds an entry, so a non-empty got means that a message arrived.
        s->got.emplace_back((const char*)m->body.m_ReadPtr, m->body.m_Unread);
        return 1;
    }
};

ComValue Str(const char* s)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetString(&v, s, 0);
    return v;
}

ComValue U8(uint8_t x)
{
    ComValue v;
    ComValue_SetUInt8(&v, x);
    return v;
}

} // namespace

// An unset network or dst in the message restricts nothing, and a device without a network accepts
// messages of any network. A device without an address gets broadcasts but nothing addressed to
// another, and no device is offered a message that carries its own address as src.
TEST(wComTransport, OfferFollowsNetworkAddressAndDst)
{
    Lone l;
    ComValue none;
    ComValue_Clear(&none);
    ComValue n1 = U8(1), n2 = U8(2), a1 = U8(10), a2 = U8(20);
    wComDevice *d1 = nullptr, *d2 = nullptr, *dAny = nullptr;
    ASSERT_EQ(wComTransport_CreateDevice(&l.t, &a1, &n1, &d1), 0);
    ASSERT_EQ(wComTransport_CreateDevice(&l.t, &a2, &n2, &d2), 0);
    ASSERT_EQ(wComTransport_CreateDevice(&l.t, &none, &none, &dAny), 0);
    Owner o1, o2, oAny;
    d1->owner = {0, &o1, nullptr, Owner::Received, nullptr};
    d2->owner = {0, &o2, nullptr, Owner::Received, nullptr};
    dAny->owner = {0, &oAny, nullptr, Owner::Received, nullptr};
    struct Case {
        const char* name;
        ComValue network, src, dst;
        int r1, r2, rAny;
    };
    // In the last row neither device fits: address 10 is on network 1, and the device on network 2
    // has address 20. Nobody takes the message, and the result is -3.
    const Case cases[] = {
        {"broadcast, no network", none, U8(99), none, 1, 1, 1},
        {"network 1", n1, U8(99), none, 1, 0, 1},
        {"to 20", none, U8(99), a2, 0, 1, 0},
        {"from 10 itself", none, a1, none, 0, 1, 1},
        {"network 2 to 10", n2, U8(99), a1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        o1.types.clear();
        o2.types.clear();
        oAny.types.clear();
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = ComMessage_Type_UnAck;
        m.network = c.network;
        m.src = c.src;
        m.dst = c.dst;
        // One taker is enough for result 1, however many devices were offered the message.
        int expectHandled = c.r1 + c.r2 + c.rAny > 0 ? 1 : -3;
        EXPECT_EQ(wComTransport_MessageReceived(&l.t, &m, l.now), expectHandled) << c.name;
        EXPECT_EQ((int)o1.types.size(), c.r1) << c.name;
        EXPECT_EQ((int)o2.types.size(), c.r2) << c.name;
        EXPECT_EQ((int)oAny.types.size(), c.rAny) << c.name;
    }
    // A handled Ack is confirmed once.
    ComMessage ack;
    ComMessage_Clear(&ack);
    ack.type = ComMessage_Type_Ack;
    ack.src = U8(99);
    ack.dst = a1;
    EXPECT_EQ(wComTransport_MessageReceived(&l.t, &ack, l.now), 1);
    ComMessage* confirm = l.Find(ComMessage_Type_ConfirmAck);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->dst.data.ui8, 99);
    EXPECT_EQ(confirm->src.data.ui8, 10);
    // Removal is done by the work step, one device per step.
    wComTransport_RemoveDevice(&l.t, &d1);
    // The caller's pointer is cleared at once, while the device itself leaves the list in the work
    // step below, taking the count from 3 to 2.
    EXPECT_EQ(d1, nullptr);
    wComTransport_Work(&l.t, l.now);
    EXPECT_EQ(l.t.devices.count, 2);
}

// A device picks the session by function and channel together. If no session has the function, an
// UnAck goes to the device's owner, but a ServiceRequest does not and returns 0.
TEST(wComTransport, DeviceDispatchByFunctionAndChannel)
{
    Lone l;
    wComDevice* d = nullptr;
    ComValue addr = U8(10);
    ASSERT_EQ(wComTransport_CreateDevice(&l.t, &addr, nullptr, &d), 0);
    Owner owner;
    d->owner = {0, &owner, nullptr, Owner::Received, nullptr};
    ComValue core = Str("Core"), apps = Str("Apps"), none;
    ComValue_Clear(&none);
    wComSession *plain = nullptr, *channelled = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(d, nullptr, &core, &none, nullptr, &plain), 0);
    ASSERT_EQ(wComDevice_CreateSession(d, nullptr, &core, &apps, nullptr, &channelled), 0);
    SessionSink sp, sc;
    plain->owner = {0, &sp, nullptr, SessionSink::Received, nullptr};
    channelled->owner = {0, &sc, nullptr, SessionSink::Received, nullptr};
    struct Case {
        const char* name;
        uint32_t type;
        ComValue function, channel;
        uint8_t aes;
        int result;
        const char* who;   // "plain", "channel", "owner" or ""
    };
    const Case cases[] = {
        {"core, no channel", ComMessage_Type_UnAck, core, none, 0, 1, "plain"},
        {"core/apps", ComMessage_Type_UnAck, core, apps, 0, 1, "channel"},
        // Routed to the channel-less session, which drops what it cannot
        // decrypt (-4: it holds no session key).
        {"encrypted, any channel", ComMessage_Type_UnAck, core, Str("X"), 1, 1, ""},
        {"other function, UnAck", ComMessage_Type_UnAck, Str("Other"), none, 0, 1, "owner"},
        {"other function, ServiceRequest", ComMessage_Type_ServiceRequest, Str("Other"), none, 0, 0, ""},
    };
    for (const Case& c : cases) {
        sp.got.clear();
        sc.got.clear();
        owner.types.clear();
        ComMessage m;
        ComMessage_Clear(&m);
        m.type = c.type;
        m.function = c.function;
        m.channel = c.channel;
        m.cryptography.AES_Encrypted = c.aes;
        CaptureStdout capture;
        EXPECT_EQ(wComDevice_MessageReceived(d, &m, l.now), c.result) << c.name;
        // The decryption message must appear in the encrypted row and in no other. That row still
        // returns 1 although nobody received the body, because finding a session counts as
        // handling the message.
        EXPECT_EQ(capture.Stop().find("wComSession_DecryptMessage: -4") != std::string::npos, c.aes == 1) << c.name;
        std::string who = !sp.got.empty() ? "plain" : !sc.got.empty() ? "channel" : !owner.types.empty() ? "owner" : "";
        EXPECT_EQ(who, c.who) << c.name;
    }
    // The sessions point to sp and sc, which are destroyed before l, so they have to go while
    // those still exist.
    wComDevice_DestroySession(d, plain);
    wComDevice_DestroySession(d, channelled);
}

// One work step must cope with sessions vanishing under its walk: s[0] and s[3] are flagged, and
// s[1] is disposed from inside the disposal of s[0], just when it would be the next one to visit.
// Only s[2] may remain.
TEST(wComTransport, SessionWorkMayDisposeItselfAndTheNext)
{
    Lone l;
    wComDevice* d = nullptr;
    ASSERT_EQ(wComTransport_CreateDevice(&l.t, nullptr, nullptr, &d), 0);
    ComValue f = Str("F");
    wComSession* s[4] = {};
    for (int i = 0; i < 4; i++) {
        ComValue ch = U8((uint8_t)i);
        ASSERT_EQ(wComDevice_CreateSession(d, nullptr, &f, &ch, nullptr, &s[i]), 0);
    }
    // The first disposes itself, and its hook disposes the second as well.
    struct Chain {
        wComSession* next;
        static int OnDisposed(EventHooks*, int32_t, EventHook* hook, void*)
        {
            Chain* c = static_cast<Chain*>(hook->data);
            if (c->next != nullptr) {
                wComSession* n = c->next;
                // Cleared before the nested dispose, so that a further call of the hook finds
                // nothing left to do.
                c->next = nullptr;
                wComSession_Dispose(n);
            }
            return 0;
        }
    } chain{s[1]};
    EventHooks_HookEvent(&s[0]->hooks, wComSession_Event_Disposed, &chain, Chain::OnDisposed);
    // The flag only asks for disposal; the work step carries it out, which is when the hook runs.
    s[0]->dispose = 1;
    s[3]->dispose = 1;
    wComTransport_Work(&l.t, l.now + 1000);
    EXPECT_EQ(d->sessions.count, 1);
    EXPECT_EQ(LinkedList_GetFirst(&d->sessions), s[2]);
    wComDevice_DestroySession(d, s[2]);
}

// A body of 400 bytes is accepted and one of 600 only if both ends are known: without a dst the
// send returns 3, without a device address it returns 2.
TEST(wComTransport, DeviceSendLimits)
{
    TwoStacks st;
    wComDevice* d = nullptr;
    ComValue addr = U8(10);
    ASSERT_EQ(wComTransport_CreateDevice(&st.a.transport, &addr, nullptr, &d), 0);

    struct Case {
        uint32_t body;
        bool dst;
        int result;
    };
    for (const Case& c : {Case{400, true, 0}, Case{600, true, 0}, Case{600, false, 3}}) {
        ComMessage* m = nullptr;
        ASSERT_EQ(wComDevice_CreateMessage(d, ComMessage_Type_UnAck, (int32_t)c.body, &m), 0);
        std::vector<uint8_t> bytes(c.body, 0x33);
        Buffer_AddBuffer(&m->body, bytes.data(), c.body);
        if (c.dst)
            ComValue_SetUInt8(&m->dst, 20);
        EXPECT_EQ(wComDevice_SendMessage(d, m, 1000, 1), c.result) << c.body;
        // A refused send leaves the message with the caller, who must destroy it. After a
        // successful one it belongs to the transport.
        if (c.result != 0)
            wComDevice_DestroyMessage(d, m);
    }
    ComValue none;
    ComValue_Clear(&none);
    d->address = none;
    ComMessage* m = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(d, ComMessage_Type_UnAck, 600, &m), 0);
    std::vector<uint8_t> bytes(600, 0x33);
    Buffer_AddBuffer(&m->body, bytes.data(), 600);
    // This message has no dst either, so result 2 instead of 3 shows that the missing sender
    // address is reported first.
    EXPECT_EQ(wComDevice_SendMessage(d, m, 1000, 1), 2);
    wComDevice_DestroyMessage(d, m);
}

// ---- A request answered across the wire ---------------------------------------

namespace {

// B's session answers every Request with the request's body reversed.
struct Responder {
    wComDevice* device;
    int requests = 0;
    Recorder* responseEvents;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Responder* r = static_cast<Responder*>(ctx);
        // Returning 0 leaves any other type unhandled, so only Requests are counted and answered.
        if (m->type != ComMessage_Type_Request)
            return 0;
        r->requests++;
        ComMessage* a = nullptr;
        if (wComDevice_CreateResponseMessage(r->device, -1, m, &a) != 0)
            return 0;
        std::string body((const char*)m->body.m_ReadPtr, m->body.m_Unread);
        std::string rev(body.rbegin(), body.rend());
        Buffer_AddBuffer(&a->body, rev.data(), (uint32_t)rev.size());
        ComMessage_SetCallback(a, Recorder::On, r->responseEvents);
        // The answer is sent from inside the handler of the request; the link takes it out later,
        // and A's confirmation then shows up in responseEvents.
        wComDevice_SendMessage(r->device, a, 1000, 1);
        return 1;
    }
};

struct Reply {
    std::string body;
    static int On(void* owner, uint32_t event, ComMessage*, ComMessage* other, uint64_t)
    {
        // Only for RESPONSE is the second message read as the answer. Its text is copied during
        // the event, and the result 0 finishes the request because it has a dst.
        if (event == ComMessage_Event_RESPONSE)
            static_cast<Reply*>(owner)->body.assign((const char*)other->body.m_ReadPtr, other->body.m_Unread);
        return 0;
    }
};

} // namespace

// Follows one exchange over all four combinations of link kinds: A sends "hello" to address 2, B's
// session answers with the reversed text, A's request ends on that answer, and A's transport
// confirms it by itself, which ends B's response.
TEST(wComTransport, RequestAnsweredAndConfirmedAcrossEveryLinkPairing)
{
    for (StackLink ka : {StackLink::Data, StackLink::wCom})
        for (StackLink kb : {StackLink::Data, StackLink::wCom}) {
            CaptureStdout quiet;
            TwoStacks st(ka, kb);
            ComValue addrA = U8(1), addrB = U8(2), f = Str("Echo");
            wComDevice *da = nullptr, *db = nullptr;
            ASSERT_EQ(wComTransport_CreateDevice(&st.a.transport, &addrA, nullptr, &da), 0);
            ASSERT_EQ(wComTransport_CreateDevice(&st.b.transport, &addrB, nullptr, &db), 0);
            wComSession* sb = nullptr;
            ASSERT_EQ(wComDevice_CreateSession(db, nullptr, &f, nullptr, nullptr, &sb), 0);
            Recorder respEvents, reqEvents;
            Responder responder{db, 0, &respEvents};
            sb->owner = {0, &responder, nullptr, Responder::Received, nullptr};
            ComMessage* req = nullptr;
            ASSERT_EQ(wComDevice_CreateMessage(da, ComMessage_Type_Request, -1, &req), 0);
            // The function name alone selects B's session, which was created with the same one and
            // no channel.
            req->function = f;
            req->dst = addrB;
            Buffer_AddBuffer(&req->body, "hello", 5);
            Reply reply;
            ComMessage_SetCallback(req, Recorder::On, &reqEvents);
            // A second callback on the same message does not replace the first: the checks below
            // need both the event list and the reply text.
            ComMessage_SetCallback(req, Reply::On, &reply);
            ASSERT_EQ(wComDevice_SendMessage(da, req, 3000, 1), 0);
            st.Run(500);
            quiet.Stop();
            EXPECT_EQ(responder.requests, 1);
            EXPECT_EQ(reply.body, "olleh");
            EXPECT_EQ(reqEvents.Names(), (std::vector<std::string>{"SENT", "RESPONSE", "REMOVED"}));
            // CONFIRMED without a TIMEOUT shows that the confirmation came back in time. The empty
            // queues below also cover the confirmation itself, which must not linger at A.
            EXPECT_EQ(respEvents.Names(), (std::vector<std::string>{"SENT", "CONFIRMED", "REMOVED"}));
            EXPECT_EQ(st.a.transport.queue.count, 0);
            EXPECT_EQ(st.b.transport.queue.count, 0);
            // Destroyed here because its owner entry points to responder, which goes out of scope
            // before the stacks do.
            wComDevice_DestroySession(db, sb);
        }
}
