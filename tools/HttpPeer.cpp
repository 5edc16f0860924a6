// An HTTP(S) peer for trying the HTTP client by hand: it serves one file on
// 127.0.0.1 at a port the kernel picks ("port <n>" is printed), with
// Content-Length or chunked, then exits.
// Usage: HttpPeer <file> [chunked] [certificate key]
#include "HttpPeer.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s file [chunked] [certificate key]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    bool chunked = argc > 2 && std::string(argv[2]) == "chunked";
    int tlsAt = chunked ? 3 : 2;
    HttpPeer peer;
    bool started = argc > tlsAt + 1 ? peer.Start(argv[tlsAt], argv[tlsAt + 1]) : peer.Start();
    if (!started)
        return 1;
    peer.ServeBody(body.str(), chunked);
    printf("port %u\n", (unsigned)peer.port());
    fflush(stdout);
    while (peer.Step()) {
    }
    return 0;
}
