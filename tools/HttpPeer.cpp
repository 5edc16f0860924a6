// An HTTP(S) peer for trying the HTTP client by hand: it serves one file on
// 127.0.0.1 at a port the kernel picks ("port <n>" is printed), with
// Content-Length or chunked, then exits.
// Usage: HttpPeer <file> [chunked] [certificate key]
//
// As a file store (see HttpPeer.h) it runs until it is killed, printing
// "port <n>", then "put <path> <bytes> <status>" and "get <path> <status>"
// for every exchange:
// Usage: HttpPeer --files <write hex> <read hex> [--port N] [--status "201 Created"] [certificate key]
//
// Serving a folder (see HttpPeer.h) it runs until it is killed, printing
// "port <n>", then a line per exchange ("GET /path?query 200"); a folder
// asked with "?json=true" answers its listing {"list": [{"name", "dir",
// "hash"}]}. --hold: the first ".ofw" answer stops after BYTES body bytes,
// waits MS and closes (a cut or stalled download).
// Usage: HttpPeer --folder <dir> [--hold BYTES MS] [certificate key]
#include "HttpPeer.h"

#include <cstdlib>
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

static int ServeFolder(int argc, char** argv)
{
    HttpPeer peer;
    peer.folder = argv[2];
    int at = 3;
    if (argc > at + 2 && std::string(argv[at]) == "--hold") {
        peer.holds = 1;
        peer.holdBytes = (size_t)strtoul(argv[at + 1], nullptr, 10);
        peer.holdMs = atoi(argv[at + 2]);
        at += 3;
    }
    bool started = argc > at + 1 ? peer.Start(argv[at], argv[at + 1]) : peer.Start();
    if (!started)
        return 1;
    printf("port %u\n", (unsigned)peer.port());
    fflush(stdout);
    size_t printed = 0;
    for (;;) {
        peer.Step();
        for (; printed < peer.served.size(); printed++)
            printf("%s\n", peer.served[printed].c_str());
        fflush(stdout);
        usleep(1000);
    }
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--files")
        return ServeFiles(argc, argv);
    if (argc >= 3 && std::string(argv[1]) == "--folder")
        return ServeFolder(argc, argv);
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
