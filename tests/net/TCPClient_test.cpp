// ctest-labels: native
#include "net/TCPClient.h"

#include "core/StateMachineWorker.h"
#include "net/TCPServer.h"
#include "net/Vorn_DNSClient.h"
#include "FakeDnsPeer.h"
#include "support/FakeClock.h"
#include "support/Loopback.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>

namespace {

// Exercises the TCP client over loopback against plain sockets, and for names against a fake DNS
// peer. The calls under test do not wait: a read or write that gives 0 means "not yet", so the
// helpers repeat it about once a millisecond up to a limit. A test initializes the client, calls
// Connect until it gives 0, moves bytes, then disposes of the client. Connect gives 2 while a name
// is being looked up and 3 on failure, while a refused connection only shows later, as -1 from a
// read.
int AcceptWithin(int listener, int ms)
{
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Writes until the connection is up (early writes give 0).
int WriteWithin(TCPClient* c, const char* text, int ms)
{
    for (int i = 0; i < ms; i++) {
        int n = TCPClient_Write(c, text, strlen(text));
        if (n != 0)
            return n;
        usleep(1000);
    }
    return 0;
}

// Ends early on data, on an error, or once the peer has closed. The extra PeerClosed check is
// needed because a close also reads as 0 and would otherwise use up the whole wait.
int ReadWithin(TCPClient* c, char* buffer, size_t size, int ms)
{
    for (int i = 0; i < ms; i++) {
        int n = TCPClient_Read(c, buffer, size);
        if (n != 0 || TCPClient_PeerClosed(c))
            return n;
        usleep(1000);
    }
    return 0;
}

// Both hosts must give 0 on the first Connect, with no lookup round in between.
TEST(TCPClient, DottedAndLocalhostConnectAtOnceAndCarryBytesBothWays)
{
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        uint16_t port = 0;
        int listener = Loopback_Listen(&port);
        ASSERT_GE(listener, 0);
        TCPClient* client = nullptr;
        ASSERT_EQ(TCPClient_InitializePtr(host, port, &client), 0);
        EXPECT_EQ(TCPClient_Connect(client, 1), 0);
        EXPECT_EQ(client->state, TCPCLIENT_STATE_CONNECTED);
        EXPECT_EQ(TCPClient_Connect(client, 2), 0); // connected stays 0
        ASSERT_NE(client->socket, nullptr);
        EXPECT_TRUE(Loopback_IsCloseOnExec(client->socket->fd));
        EXPECT_TRUE(Loopback_IsNonBlocking(client->socket->fd));

        int peer = AcceptWithin(listener, 2000);
        ASSERT_GE(peer, 0);
        EXPECT_EQ(WriteWithin(client, "ping", 2000), 4);
        // Zeroed and larger than the message, so the 4 bytes read are followed by a NUL and can be
        // compared as a string.
        char got[16] = {};
        ASSERT_EQ(read(peer, got, sizeof(got)), 4);
        EXPECT_STREQ(got, "ping");
        ASSERT_EQ(write(peer, "pong!", 5), 5);
        char back[16] = {};
        EXPECT_EQ(ReadWithin(client, back, sizeof(back), 2000), 5);
        EXPECT_STREQ(back, "pong!");
        EXPECT_EQ(TCPClient_PeerClosed(client), 0);

        // The peer's close reads as 0, like "nothing there", but leaves the mark.
        close(peer);
        EXPECT_EQ(ReadWithin(client, back, sizeof(back), 2000), 0);
        EXPECT_EQ(TCPClient_PeerClosed(client), 1);

        EXPECT_EQ(TCPClient_Disconnect(client), 1);
        EXPECT_EQ(client->state, TCPCLIENT_STATE_DISCONNECTED);
        EXPECT_EQ(client->socket, nullptr);
        // With the socket gone, reads and writes give -1 instead of the 0 that would make a caller
        // keep trying.
        EXPECT_EQ(TCPClient_Read(client, back, sizeof(back)), -1);
        EXPECT_EQ(TCPClient_Write(client, "x", 1), -1);
        TCPClient_DisposePtr(&client);
        EXPECT_EQ(client, nullptr);
        close(listener);
    }
}

TEST(TCPClient, WritingToAGonePeerGivesMinusOneWithoutSigpipe)
{
    // The default action would end this test program.
    struct sigaction saved;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &saved);

    uint16_t port = 0;
    int listener = Loopback_Listen(&port);
    ASSERT_GE(listener, 0);
    TCPClient client;
    ASSERT_EQ(TCPClient_Initialize(&client, "127.0.0.1", port), 0);
    ASSERT_EQ(TCPClient_Connect(&client, 1), 0);
    int peer = AcceptWithin(listener, 2000);
    ASSERT_GE(peer, 0);
    // One byte must get through first. It proves the connection was up, so the later -1 comes from
    // the reset and not from a failed connect.
    ASSERT_EQ(WriteWithin(&client, "a", 2000), 1);
    struct linger hard = {1, 0}; // a reset, so the next write fails at once
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(peer);
    int result = 0;
    // Both 0 and 4 keep the loop going, since a write may still be accepted before the reset has
    // been noticed.
    for (int i = 0; i < 2000 && result >= 0; i++) {
        result = TCPClient_Write(&client, "more", 4);
        usleep(1000);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(client.socket->state, SOCKET_STATE_FAILED);
    TCPClient_Dispose(&client);
    close(listener);
    // Signal actions belong to the whole process, so the earlier one is put back for the tests
    // that follow.
    sigaction(SIGPIPE, &saved, nullptr);
}

// Connect gives 0 here although nobody listens: 0 means the attempt has started, not that it
// succeeded. The refusal turns up in a later read, which goes from 0 to -1.
TEST(TCPClient, ARefusedConnectionShowsAsAnErrorNotAsData)
{
    TCPClient client;
    ASSERT_EQ(TCPClient_Initialize(&client, "127.0.0.1", Loopback_FreePort()), 0);
    ASSERT_EQ(TCPClient_Connect(&client, 1), 0);
    int result = 0;
    char b[4];
    for (int i = 0; i < 2000 && result == 0; i++) {
        result = TCPClient_Read(&client, b, sizeof(b));
        usleep(1000);
    }
    EXPECT_EQ(result, -1);
    TCPClient_Dispose(&client);
}

TEST(TCPClient, NoHostOrNoResolverFails)
{
    TCPClient client;
    ASSERT_EQ(TCPClient_Initialize(&client, nullptr, 80), 0);
    EXPECT_EQ(TCPClient_Connect(&client, 1), 3);
    TCPClient_Dispose(&client);
    // The next check only means something while no resolver exists, so one left behind by another
    // test stops this one here.
    ASSERT_EQ(g_Vorn_DNSClient, nullptr);
    ASSERT_EQ(TCPClient_Initialize(&client, "cloud.test", 80), 0);
    EXPECT_EQ(TCPClient_Connect(&client, 1), 3);
    EXPECT_EQ(client.socket, nullptr);
    TCPClient_Dispose(&client);
}

TEST(TCPClient, AResolvedNameGivesTwoUntilTheAnswerThenZero)
{
    FakeClock::Install();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    FakeDnsPeer dns;
    ASSERT_TRUE(dns.Start());
    dns.Add("cloud.test", "127.0.0.1");
    ASSERT_EQ(Vorn_DNSClient_Initialize(INADDR_LOOPBACK, dns.port()), 0);

    uint16_t port = 0;
    int listener = Loopback_Listen(&port);
    ASSERT_GE(listener, 0);
    TCPClient client;
    ASSERT_EQ(TCPClient_Initialize(&client, "cloud.test", port), 0);
    uint64_t now = FakeClock::monoMS;
    EXPECT_EQ(TCPClient_Connect(&client, now), 2);
    // A second call while the lookup is pending must not ask again, which the count of one
    // question checks below.
    EXPECT_EQ(TCPClient_Connect(&client, now), 2);
    EXPECT_EQ(client.socket, nullptr);
    int result = 2;
    // Each round lets the fake peer handle queries, moves time on by 100 ms and runs the
    // resolver's task by hand. 200 rounds cover 20 seconds of resolver time in a fraction of a
    // second of sleeping.
    for (int i = 0; i < 200 && result == 2; i++) {
        dns.Step();
        now += 100;
        Vorn_DNSClient_Work(g_Vorn_DNSClient->task, now);
        result = TCPClient_Connect(&client, now);
        usleep(1000);
    }
    EXPECT_EQ(result, 0);
    ASSERT_EQ(dns.asked.size(), 1u);
    int peer = AcceptWithin(listener, 2000);
    EXPECT_GE(peer, 0);
    EXPECT_EQ(WriteWithin(&client, "hi", 2000), 2);
    close(peer);
    // Teardown runs in the reverse order of the setup: client, resolver, worker, then clock.
    TCPClient_Dispose(&client);
    close(listener);
    Vorn_DNSClient_Dispose();
    StateMachineWorker_Dispose();
    FakeClock::Remove();
}

} // namespace
