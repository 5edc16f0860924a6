// An HTTP(S) peer for trying the HTTP client by hand: it serves one file on
// 127.0.0.1 at a port the kernel picks ("port <n>" is printed), with
// Content-Length or chunked, then exits.
// Usage: HttpPeer <file> [chunked] [certificate key]
//
// As a file store (see HttpPeer.h) it runs until it is killed, printing
// "port <n>", then "put <path> <bytes> <status>" and "get <path> <status>"
// for every exchange:
// Usage: HttpPeer --files <write hex> <read hex> [--port N] [--status "201 Created"] [certificate key]
#include "HttpPeer.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

static int ServeFiles(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s --files writehex readhex [--port N] [--status TEXT] [certificate key]\n", argv[0]);
        return 2;
    }
    HttpPeer peer;
    peer.ServeFiles(argv[2], argv[3]);
    uint16_t port = 0;
    const char* certificate = nullptr;
    const char* key = nullptr;
    for (int i = 4; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc)
            port = (uint16_t)atoi(argv[++i]);
        else if (a == "--status" && i + 1 < argc)
            peer.putStatus = argv[++i];
        else if (certificate == nullptr && i + 1 < argc) {
            certificate = argv[i];
            key = argv[++i];
        } else {
            fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    if (!peer.Start(certificate, key, port))
        return 1;
    printf("port %u\n", (unsigned)peer.port());
    fflush(stdout);
    size_t puts = 0, gets = 0;
    for (;;) {
        peer.Step();
        for (; puts < peer.puts.size(); puts++)
            printf("put %s %zu %d\n", peer.puts[puts].path.c_str(), peer.puts[puts].body.size(), peer.puts[puts].status);
        for (; gets < peer.gets.size(); gets++)
            printf("get %s %d\n", peer.gets[gets].path.c_str(), peer.gets[gets].status);
        fflush(stdout);
        usleep(1000);
    }
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--files")
        return ServeFiles(argc, argv);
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
