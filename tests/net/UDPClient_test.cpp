// ctest-labels: native
#include "net/UDPClient.h"

#include "FakeNtpPeer.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

namespace {

// Walks one client through its whole life (before connect, open, closed, freed) and then a second
// one whose host is a name.
TEST(UDPClient, ConnectsToADottedAddressAndCarriesDatagrams)
{
    FakeNtpPeer peer; // any loopback datagram socket will do: it records what arrives
    ASSERT_TRUE(peer.Start());
    // Silent makes the peer record the datagram without replying, so the later read has nothing to
    // return.
    peer.script = {FakeNtpPeer::Silent};
    UDPClient* client = nullptr;
    ASSERT_EQ(UDPClient_InitializePtr("127.0.0.1", peer.port(), &client), 0);
    EXPECT_EQ(UDPClient_Read(client, nullptr, 0), -1); // no socket yet
    EXPECT_EQ(UDPClient_Connect(client, 1), 0);
    EXPECT_EQ(client->state, UDPCLIENT_STATE_OPEN);
    EXPECT_TRUE(Loopback_IsCloseOnExec(client->socket->fd));
    EXPECT_TRUE(Loopback_IsNonBlocking(client->socket->fd));
    // Connecting an open client again still gives 0.
    EXPECT_EQ(UDPClient_Connect(client, 2), 0);
    EXPECT_EQ(UDPClient_Write(client, "abc", 3), 3);
    // Gives loopback time to deliver the datagram before the peer looks for it.
    usleep(2000);
    EXPECT_EQ(peer.Step(), 1);
    EXPECT_EQ(peer.lastRequest, std::vector<uint8_t>({'a', 'b', 'c'}));
    char b[8];
    EXPECT_EQ(UDPClient_Read(client, b, sizeof(b)), 0); // nothing came back
    EXPECT_EQ(UDPClient_Disconnect(client), 1);
    EXPECT_EQ(client->state, UDPCLIENT_STATE_CLOSED);
    EXPECT_EQ(UDPClient_Write(client, "x", 1), -1);
    UDPClient_DisposePtr(&client);
    EXPECT_EQ(client, nullptr);

    // This client lives on the stack, so it pairs Initialize with Dispose instead of the Ptr
    // calls.
    UDPClient unresolved;
    ASSERT_EQ(UDPClient_Initialize(&unresolved, "time.test", 123), 0);
    EXPECT_EQ(UDPClient_Connect(&unresolved, 1), 3); // no DNS client
    UDPClient_Dispose(&unresolved);
}

} // namespace
