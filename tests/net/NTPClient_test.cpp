// ctest-labels: native
// The SNTP client against the fake server on a loopback port, on injected time.
#include "net/NTPClient.h"

#include "core/StateMachineWorker.h"
#include "FakeNtpPeer.h"
#include "foundation/SystemTime.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// What the callback was given. The error starts at -1, which is neither success (0) nor the
// failure value (1), so a callback that never came can't pass for either.
struct Outcome {
    int calls = 0;
    int error = -1;
    uint64_t time = 0;
    bool setClock = false;
    bool disposeInCallback = false;
};

// The context is the test's Outcome. The clock is set on success alone, since a failed request
// passes a time of 0. The disposal comes last and is made from inside the client's own step.
void OnTime(NTPClient* client, uint64_t, int error, void* context, uint64_t timeMS)
{
    Outcome* o = (Outcome*)context;
    o->calls++;
    o->error = error;
    o->time = timeMS;
    if (o->setClock && error == 0)
        SetSystemTimeMS(&timeMS);
    if (o->disposeInCallback)
        NTPClient_Dispose(client);
}

class Ntp : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeClock::Install();
        // Differs from the time the fake server sends, so a test can see whether the clock was
        // set.
        FakeClock::wallMS = 1704283207500ull;
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_TRUE(peer_.Start());
        ASSERT_EQ(NTPClient_InitializePtr(&client_), 0);
        ASSERT_EQ(NTPClient_SetServer(client_, "127.0.0.1", peer_.port()), 0);
    }
    void TearDown() override
    {
        // The disposal test leaves client_ null, so this call must cope with a null pointer as
        // well.
        NTPClient_DisposePtr(&client_);
        StateMachineWorker_Dispose();
        FakeClock::Remove();
    }
    // Steps the request until it is idle again or steps run out.
    void Run(int steps = 50)
    {
        // A finished request gives up its task, which ends the loop. The client is stepped
        // directly and not by the worker. The real sleeps give the datagrams time to cross the
        // loopback, while the injected clock moves 10 ms a step, so 50 steps are 500 ms to the
        // client.
        for (int i = 0; i < steps && client_ != nullptr && client_->task != nullptr; i++) {
            usleep(300);
            peer_.Step();
            usleep(300);
            FakeClock::monoMS += 10;
            NTPClient_Work(client_->task, FakeClock::monoMS);
        }
    }
    FakeNtpPeer peer_;
    NTPClient* client_ = nullptr;
};

TEST_F(Ntp, TheServersTransmitSecondsBecomeMillisecondsSince1970)
{
    Outcome o;
    o.setClock = true;
    ASSERT_EQ(NTPClient_Get(client_, &o, OnTime), 0);
    EXPECT_EQ(client_->state, NTPCLIENT_CONNECTING);
    ASSERT_NE(client_->task, nullptr);
    Run();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.error, 0);
    // NTP counts seconds from 1900: 3913056000 - 2208988800 = 1704067200, times 1000.
    EXPECT_EQ(o.time, 1704067200000ull); // the random fraction is not used
    // Only the injected clock moved.
    EXPECT_EQ(FakeClock::wallMS, 1704067200000ull);
    EXPECT_EQ(client_->state, NTPCLIENT_IDLE);
    EXPECT_EQ(client_->udp, nullptr);
    EXPECT_EQ(client_->task, nullptr);

    // The request: 0x1B, zeros, and 8 random bytes in the transmit field.
    ASSERT_EQ(peer_.lastRequest.size(), 48u);
    // 0x1B is leap 0, version 3, mode 3 (client) in the bits 00 011 011.
    EXPECT_EQ(peer_.lastRequest[0], 0x1B);
    for (int i = 1; i < 40; i++)
        EXPECT_EQ(peer_.lastRequest[i], 0) << i;
    std::vector<uint8_t> first(peer_.lastRequest.begin() + 40, peer_.lastRequest.end());
    EXPECT_NE(first, std::vector<uint8_t>(8, 0));

    // A Get after the end works again, with a new UDP client, task and nonce.
    peer_.seconds = 3913056000u + 61;
    ASSERT_EQ(NTPClient_Get(client_, &o, OnTime), 0);
    Run();
    EXPECT_EQ(o.calls, 2);
    EXPECT_EQ(o.time, 1704067261000ull);
    // The nonce must be drawn anew for each request, because it is what ties an answer to its
    // question.
    EXPECT_NE(std::vector<uint8_t>(peer_.lastRequest.begin() + 40, peer_.lastRequest.end()), first);
    EXPECT_EQ(peer_.badRequests, 0);
}

// Each variant breaks one thing in the answer. The client must drop it without a callback and keep
// waiting, so that a stray datagram can't end a request before the real answer comes.
TEST_F(Ntp, BadAnswersAreIgnoredAndTheDeadlineEndsTheRequest)
{
    const FakeNtpPeer::Variant bad[] = {FakeNtpPeer::Short47,   FakeNtpPeer::Long49,    FakeNtpPeer::Mode3,
                                        FakeNtpPeer::Stratum0,  FakeNtpPeer::Stratum16, FakeNtpPeer::Leap3,
                                        FakeNtpPeer::Transmit0, FakeNtpPeer::WrongOriginate};
    for (FakeNtpPeer::Variant v : bad) {
        SCOPED_TRACE((int)v);
        peer_.script = {v};
        Outcome o;
        ASSERT_EQ(NTPClient_Get(client_, &o, OnTime), 0);
        // 20 steps advance the clock by 200 ms, which must leave the request short of its
        // deadline, as the WAITING state below confirms.
        Run(20);
        EXPECT_EQ(o.calls, 0);
        EXPECT_EQ(client_->state, NTPCLIENT_WAITING);
        // A second Get during a request is turned away with 1 and leaves the running one as it
        // was.
        EXPECT_EQ(NTPClient_Get(client_, &o, OnTime), 1); // busy
        // Jumps straight to the deadline; the first step of the next Run is then 10 ms past it and
        // ends the request with error 1.
        FakeClock::monoMS = client_->deadline;
        Run();
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.error, 1);
        EXPECT_EQ(o.time, 0u);
        EXPECT_EQ(client_->state, NTPCLIENT_IDLE);
    }
    // A bad answer and then a good one: the good one counts.
    peer_.script = {FakeNtpPeer::WrongOriginate, FakeNtpPeer::Good};
    Outcome o;
    ASSERT_EQ(NTPClient_Get(client_, &o, OnTime), 0);
    Run();
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.time, 1704067200000ull);
}

TEST_F(Ntp, ParseAnswerTable)
{
    const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto good = [&] {
        std::vector<uint8_t> a(48, 0);
        // 0x24 is leap 0, version 4, mode 4 (server), and the next byte is stratum 1.
        a[0] = 0x24;
        a[1] = 1;
        // Bytes 24 to 31 are the originate field, where a server echoes the client's transmit
        // field.
        memcpy(a.data() + 24, nonce, 8);
        a[40] = 0xE9, a[41] = 0x3C, a[42] = 0x7F, a[43] = 0x00; // 3913056000
        // The largest fraction possible: the result must still be the whole second, neither
        // rounded up nor given extra milliseconds.
        a[44] = 0xFF, a[45] = 0xFF, a[46] = 0xFF, a[47] = 0xFF;
        return a;
    };
    // Each row changes a single byte of a good answer. The bounds are tried from both sides: 0xA4
    // (leap 2) passes and 0xE4 (leap 3) gives -4, stratum 15 passes and 16 gives -5. Index 31 is
    // the last byte of the echoed nonce.
    struct Case {
        const char* what;
        int index; // -1 none
        uint8_t value;
        int result;
    } cases[] = {
        {"good", -1, 0, 0},          {"mode 3", 0, 0x23, -3},      {"mode 5", 0, 0x25, -3},
        {"leap 3", 0, 0xE4, -4},     {"leap 2", 0, 0xA4, 0},       {"stratum 0", 1, 0, -5},
        {"stratum 15", 1, 15, 0},    {"stratum 16", 1, 16, -5},    {"originate", 31, 0, -2},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> a = good();
        if (c.index >= 0)
            a[c.index] = c.value;
        uint64_t t = 0;
        EXPECT_EQ(NTPClient_ParseAnswer(a.data(), a.size(), nonce, &t), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(t, 1704067200000ull) << c.what;
        }
    }
    std::vector<uint8_t> a = good();
    uint64_t t = 0;
    EXPECT_EQ(NTPClient_ParseAnswer(a.data(), 47, nonce, &t), -1);
    // Only the seconds are cleared. The fraction stays at its maximum, so zero seconds alone are
    // enough for a refusal.
    memset(a.data() + 40, 0, 4);
    EXPECT_EQ(NTPClient_ParseAnswer(a.data(), 48, nonce, &t), -6);
    a = good();
    a[40] = 0x83, a[41] = 0xAA, a[42] = 0x7E, a[43] = 0x80; // 2208988800, 1970-01-01 in NTP seconds
    EXPECT_EQ(NTPClient_ParseAnswer(a.data(), 48, nonce, &t), 0);
    EXPECT_EQ(t, 0u);
}

TEST_F(Ntp, AnUnresolvableServerReportsErrorOneAndGoesIdle)
{
    NTPClient_SetServer(client_, "time.test", 123); // no DNS client in this test
    Outcome o;
    // Get itself succeeds here. The failure to resolve the name arrives later through the
    // callback.
    ASSERT_EQ(NTPClient_Get(client_, &o, OnTime), 0);
    Run();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.error, 1);
    EXPECT_EQ(client_->state, NTPCLIENT_IDLE);
    NTPClient_SetServer(client_, "", 123); // off
    EXPECT_EQ(NTPClient_Get(client_, &o, OnTime), -1);
    EXPECT_EQ(client_->state, NTPCLIENT_IDLE);
}

// The client is still inside its step when the callback disposes of it, so the record can't be
// freed there. It is marked FREE and freed by the next step.
TEST_F(Ntp, DisposeInTheCallbackFreesOnTheNextStep)
{
    Outcome o;
    o.disposeInCallback = true;
    ASSERT_EQ(NTPClient_Get(client_, &o, OnTime), 0);
    // Kept apart because the loop and the last checks need the task when the client no longer
    // leads to it.
    StateMachineWorkerTask* task = client_->task;
    for (int i = 0; i < 50 && client_->state != NTPCLIENT_FREE; i++) {
        usleep(300);
        peer_.Step();
        usleep(300);
        NTPClient_Work(task, FakeClock::monoMS += 10);
    }
    ASSERT_EQ(o.calls, 1);
    EXPECT_EQ(client_->state, NTPCLIENT_FREE);
    NTPClient_Work(task, FakeClock::monoMS += 10); // frees the record
    // The record is gone. Clearing the pointer keeps TearDown from disposing of it again.
    client_ = nullptr;
    EXPECT_TRUE(task->deleted);
}

TEST(NtpGlobal, GlobalLifeAndGetWithoutAClient)
{
    EXPECT_EQ(NTPClient_Get(nullptr, nullptr, OnTime), -1);
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    // A second call reports 1 while the global client exists.
    EXPECT_EQ(NTPClient_InitializeGlobal(), 1);
    EXPECT_STREQ(g_NTPClient->server, "127.0.0.1"); // the build default
    EXPECT_EQ(g_NTPClient->port, 123);
    NTPClient_DisposeGlobal();
    EXPECT_EQ(g_NTPClient, nullptr);
}

} // namespace
