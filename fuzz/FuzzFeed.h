#pragma once
// The server's side for the HTTP clients' fuzz targets: the fuzzer's bytes
// handed to a client through a ClientInterface in pieces of 1 to 700 bytes
// whose sizes a seed chooses; once they are out, a read gives 0 and the
// stream has ended. Writes are taken and dropped.
#include "net/ClientInterface.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct FuzzFeed {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    uint32_t seed = 1;
    bool ended = false;

    void Start(const uint8_t* bytes, size_t n, uint32_t pieceSeed)
    {
        *this = FuzzFeed();
        data = bytes;
        size = n;
        seed = pieceSeed;
    }

    // The transport record over this feed.
    void Interface(ClientInterface* out)
    {
        memset(out, 0, sizeof(*out));
        out->context = this;
        out->connect = Connect;
        out->read = Read;
        out->write = Write;
        out->ended = Ended;
        out->disconnect = Nothing;
        out->dispose = Nothing;
    }

    static int Connect(void*, uint64_t) { return 0; }
    static int Read(void* context, void* buffer, size_t capacity)
    {
        FuzzFeed* f = static_cast<FuzzFeed*>(context);
        if (f->at >= f->size) {
            f->ended = true;
            return 0;
        }
        f->seed = f->seed * 1103515245u + 12345u;
        size_t n = 1 + (f->seed >> 16) % 700;
        if (n > capacity)
            n = capacity;
        if (n > f->size - f->at)
            n = f->size - f->at;
        memcpy(buffer, f->data + f->at, n);
        f->at += n;
        return (int)n;
    }
    static int Write(void*, const void*, size_t length) { return (int)length; }
    static int Ended(void* context) { return static_cast<FuzzFeed*>(context)->ended ? 1 : 0; }
    static void Nothing(void*) {}
};
