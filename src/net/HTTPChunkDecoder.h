#pragma once
#include "foundation/wString.h"

#include <cstddef>
#include <cstdint>

// The decoder of a "Transfer-Encoding: chunked" body: bytes of the stream
// in, in pieces of any size, the body's bytes out. Pure: no I/O and no log.
// A size line over 1024 characters, a size that is no hex number, or a
// chunk not followed by CR LF is malformed; trailers after the last chunk
// are not read (the caller closes the connection).
struct HTTPChunkDecoder {
    int state;          // 0 size line, 1 data, 2 CR LF after data, 3 last chunk seen
    int64_t size;       // of the current chunk
    int64_t done;       // of it, delivered
    uint32_t lineLength;
    char line[1025];    // the size line while it is incomplete
};

void HTTPChunkDecoder_Reset(HTTPChunkDecoder* decoder);
// Appends the decoded bytes of the piece to out, never past max bytes in
// out. 0 more is wanted; 1 the last chunk was seen (bytes after it are left);
// -1 malformed; -2 the body would pass max; -3 no memory.
int HTTPChunkDecoder_Feed(HTTPChunkDecoder* decoder, const uint8_t* bytes, size_t n, wString* out, uint32_t max);
