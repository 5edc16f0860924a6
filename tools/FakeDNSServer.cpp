// A fake DNS resolver for trying the controller by hand: it listens on
// 127.0.0.1 (port 0 = the kernel's pick), prints "port <n>" and answers A
// queries for the names given, until killed.
// Usage: FakeDNSServer [-m normal|cname|badlength|silent|forged] [-t ttl] name=ipv4...
#include "FakeDnsPeer.h"

#include <cstdio>
#include <cstdlib>
#include <poll.h>

int main(int argc, char** argv)
{
    FakeDnsPeer peer;
    if (!peer.Start()) {
        fprintf(stderr, "FakeDNSServer: no socket\n");
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-m" && i + 1 < argc) {
            std::string m = argv[++i];
            peer.mode = m == "cname"       ? FakeDnsPeer::CnameFirst
                        : m == "badlength" ? FakeDnsPeer::BadRdlength
                        : m == "silent"    ? FakeDnsPeer::Silent
                        : m == "forged"    ? FakeDnsPeer::Forged
                                           : FakeDnsPeer::Normal;
        } else if (a == "-t" && i + 1 < argc) {
            peer.ttl = atoi(argv[++i]);
        } else if (a.find('=') != std::string::npos) {
            peer.Add(a.substr(0, a.find('=')), a.substr(a.find('=') + 1).c_str());
        }
    }
    printf("port %u\n", (unsigned)peer.port());
    fflush(stdout);
    for (;;) {
        struct pollfd p = {peer.fd(), POLLIN, 0};
        if (poll(&p, 1, -1) > 0)
            peer.Step();
    }
}
