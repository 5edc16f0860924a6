// ctest-labels: native
#include "net/TCPServer.h"

#include "support/Loopback.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <vector>

namespace {

// Checks that the TCP server accepts one connection per work step and lets the callback decide its
// fate. The server passes each accepted socket to OnConnection together with a Seen, which records
// what arrived and holds the answer to give. An answer of 0 hands the socket to the test, which
// must dispose of it, and 1 makes the server close it.
struct Seen {
    int result = 0; // what the callback gives
    std::vector<Socket*> kept;
    int calls = 0;
    int fd = -1;
    bool cloexec = false;
    bool nonblocking = false;
};

// The descriptor number and flags are copied out at once, because after an answer of 1 the socket
// may not be touched again. Only sockets answered with 0 are kept.
int OnConnection(Socket* socket, void* user)
{
    Seen* seen = (Seen*)user;
    seen->calls++;
    seen->fd = socket->fd;
    seen->cloexec = Loopback_IsCloseOnExec(socket->fd);
    seen->nonblocking = Loopback_IsNonBlocking(socket->fd);
    if (seen->result == 0)
        seen->kept.push_back(socket);
    return seen->result;
}

// The count is a total since the start, not a number of further calls: after two connections,
// waiting for one more means passing 3.
void WorkUntilCalled(TCPServer* server, Seen* seen, int calls)
{
    for (int i = 0; i < 2000 && seen->calls < calls; i++) {
        TCPServer_Work(server);
        usleep(1000);
    }
}

TEST(TCPServer, OneAcceptPerStepHandsOverOrClosesAsTheCallbackSays)
{
    Seen seen;
    TCPServer* server = nullptr;
    ASSERT_EQ(TCPServer_InitializePtr(1, &seen, &server), 0);
    EXPECT_TRUE(Loopback_IsCloseOnExec(server->fd));
    // Port 0 lets the system choose a free port, which is then read back from the server.
    ASSERT_EQ(TCPServer_ListenOn(server, INADDR_LOOPBACK, 0, OnConnection), 0);
    ASSERT_NE(server->port, 0);

    // Two clients waiting: each step takes one.
    int a = Loopback_Connect(server->port);
    int b = Loopback_Connect(server->port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Gives both connections time to reach the accept queue. Otherwise a step could find nothing
    // and the exact counts below would fail.
    usleep(20000);
    TCPServer_Work(server);
    EXPECT_EQ(seen.calls, 1);
    TCPServer_Work(server);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_TRUE(seen.cloexec);
    EXPECT_TRUE(seen.nonblocking);
    ASSERT_EQ(seen.kept.size(), 2u);
    EXPECT_EQ(seen.kept[0]->state, SOCKET_STATE_CONNECTED);
    EXPECT_EQ(ntohl(seen.kept[0]->address.sin_addr.s_addr), INADDR_LOOPBACK);
    ASSERT_EQ(write(a, "x", 1), 1);
    char c = 0;
    int n = 0;
    // The socket does not block, so a read gives 0 until the byte sent by the first client
    // arrives.
    for (int i = 0; i < 2000 && n == 0; i++) {
        n = Socket_Read(seen.kept[0], &c, 1);
        usleep(1000);
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(c, 'x');

    // A callback that gives 1 has its connection closed in the same step.
    seen.result = 1;
    int d = Loopback_Connect(server->port);
    ASSERT_GE(d, 0);
    WorkUntilCalled(server, &seen, 3);
    EXPECT_EQ(seen.calls, 3);
    struct pollfd p = {d, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(read(d, &c, 1), 0); // end of stream: the server closed it
    // Asking for the flags of a closed descriptor fails, which shows that the server's end is
    // closed in this process too.
    EXPECT_EQ(fcntl(seen.fd, F_GETFD), -1);

    for (Socket* s : seen.kept)
        Socket_DisposePtr(&s);
    close(a);
    close(b);
    close(d);
    TCPServer_DisposePtr(&server);
    EXPECT_EQ(server, nullptr);
}

TEST(TCPServer, APortInUseFailsTheBindAndClosesTheSocket)
{
    uint16_t port = 0;
    int taken = Loopback_Listen(&port);
    ASSERT_GE(taken, 0);
    TCPServer server;
    ASSERT_EQ(TCPServer_Initialize(&server, 0, nullptr), 0);
    // The port already has a listener, so the bind fails. The user pointer is null here, so
    // OnConnection must not run in the step below either.
    EXPECT_EQ(TCPServer_ListenOn(&server, INADDR_LOOPBACK, port, OnConnection), -1);
    EXPECT_EQ(server.fd, -1);
    TCPServer_Work(&server); // no socket: nothing happens
    TCPServer_Dispose(&server);
    close(taken);
}

} // namespace
