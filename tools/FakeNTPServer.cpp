// A fake SNTP server for trying the controller by hand: it listens on
// 127.0.0.1 at a port the kernel picks, prints "port <n>" and answers every
// request with the given transmit seconds since 1900 (default 3913056000,
// 2024-01-01 00:00:00 UTC), until killed.
// Usage: FakeNTPServer [seconds]
#include "FakeNtpPeer.h"

#include <cstdio>
#include <cstdlib>
#include <poll.h>

int main(int argc, char** argv)
{
    FakeNtpPeer peer;
    if (!peer.Start()) {
        fprintf(stderr, "FakeNTPServer: no socket\n");
        return 1;
    }
    if (argc > 1)
        peer.seconds = (uint32_t)strtoul(argv[1], nullptr, 10);
    printf("port %u\n", (unsigned)peer.port());
    fflush(stdout);
    for (;;) {
        struct pollfd p = {peer.fd(), POLLIN, 0};
        if (poll(&p, 1, -1) > 0)
            peer.Step();
    }
}
