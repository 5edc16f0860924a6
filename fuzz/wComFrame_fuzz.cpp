// Bytes from a serial line or a TCP stream cut into link frames by the
// scanner both links share, in chunks the fuzzer chooses. The first byte
// steers: bit 0 picks the mode. Mode 0: the rest is an arbitrary stream fed
// in chunks; every reported frame must be well formed. Mode 1: the rest is a
// list of pieces, each either garbage (its mode bytes masked out) or a body
// that gets framed; the frames found must be exactly the framed bodies, in
// order. Both run once more through a DataLink and a wComLink.
#include "FuzzSupport.h"
#include "foundation/CRC.h"
#include "wcom/DataLink.h"
#include "wcom/wComFrame.h"
#include "wcom/wComLink.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Stream {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    uint32_t chunk = 1;
    static int Read(void* ctx, uint8_t* buffer, uint32_t capacity)
    {
        Stream* s = static_cast<Stream*>(ctx);
        uint32_t n = s->chunk < capacity ? s->chunk : capacity;
        if (n > s->bytes.size() - s->pos)
            n = (uint32_t)(s->bytes.size() - s->pos);
        memcpy(buffer, s->bytes.data() + s->pos, n);
        s->pos += n;
        return (int)n;
    }
    static int Write(void*, const uint8_t*, uint32_t count) { return (int)count; }
};

struct Seen {
    std::vector<std::string> bodies;
    static int Received(void* ctx, ComMessage* m, uint64_t)
    {
        Fuzz_Check(m->body.m_Unread <= WCOMFRAME_MAX_BODY);
        static_cast<Seen*>(ctx)->bodies.emplace_back((const char*)m->body.m_ReadPtr, m->body.m_Unread);
        return 1;
    }
};

// Scans the stream in chunks from the chunk list; gives the data frames' bodies.
std::vector<std::string> Scan(const std::vector<uint8_t>& stream, const uint8_t* chunks, size_t nChunks)
{
    wComFrameScanner s;
    wComFrameScanner_Initialize(&s, 500);
    std::vector<std::string> bodies;
    size_t pos = 0, c = 0;
    while (pos < stream.size()) {
        size_t n = nChunks > 0 ? 1 + chunks[c++ % nChunks] : stream.size();
        if (n > stream.size() - pos)
            n = stream.size() - pos;
        uint32_t off = 0;
        for (;;) {
            uint32_t used = 0;
            wComFrameScanner_Event ev;
            int r = wComFrameScanner_Feed(&s, stream.data() + pos + off, (uint32_t)(n - off), &used, &ev);
            Fuzz_Check(used <= n - off);
            off += used;
            if (r == wComFrameScanner_NEED_MORE)
                break;
            Fuzz_Check(s.state <= wComFrameScanner_State_CRCFAILED);
            if (r == wComFrameScanner_FRAME) {
                Fuzz_Check(ev.length <= 500 && wComFrame_IsMode(ev.mode));
                // A reported frame really carries its checks.
                if (ev.length > 0) {
                    uint16_t crc = crc16(0xFFFF, ev.body, ev.length);
                    Fuzz_Check(ev.body[ev.length] == (crc >> 8) && ev.body[ev.length + 1] == (crc & 0xFF));
                }
                if (ev.mode == wComFrameMode_DATA)
                    bodies.emplace_back((const char*)ev.body, ev.length);
            } else if (r == wComFrameScanner_OVERSIZE) {
                Fuzz_Check(ev.length > 500);
            } else {
                Fuzz_Check(r == wComFrameScanner_HEADER_CRC || r == wComFrameScanner_BODY_CRC);
                Fuzz_Check(ev.crcIn != ev.crcCalc);
            }
        }
        pos += n;
    }
    return bodies;
}

// The same stream through both links; DataLink passes up only non-empty data.
void ThroughLinks(const std::vector<uint8_t>& stream, uint32_t chunk, const std::vector<std::string>* expected)
{
    static DataLink dl;
    Stream a;
    a.bytes = stream;
    a.chunk = chunk;
    DataLink_Initialize(&dl);
    DataLinkCarrier c{};
    c.context = &a;
    c.read = Stream::Read;
    c.write = Stream::Write;
    DataLink_Setup(&dl, &c);
    Seen seenD;
    dl.funcOut.context = &seenD;
    dl.funcOut.received = Seen::Received;
    for (uint64_t now = 1; a.pos < a.bytes.size(); now++)
        DataLink_Work(&dl, now);
    DataLink_Dispose(&dl);

    static wComLink wl;
    Stream b;
    b.bytes = stream;
    b.chunk = chunk;
    wComLink_Initialize(&wl, &b, nullptr, Stream::Read, Stream::Write, nullptr);
    Seen seenW;
    wl.funcOut.context = &seenW;
    wl.funcOut.received = Seen::Received;
    for (uint64_t now = 1; b.pos < b.bytes.size(); now++)
        wComLink_Work(&wl, now);
    wComLink_Dispose(&wl);

    std::vector<std::string> nonEmpty;
    for (const std::string& s : seenW.bodies)
        if (!s.empty())
            nonEmpty.push_back(s);
    Fuzz_Check(seenD.bodies == nonEmpty);
    if (expected != nullptr)
        Fuzz_Check(seenW.bodies == *expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    if (size < 2)
        return 0;
    uint8_t steer = data[0];
    uint32_t chunk = 1 + data[1];
    data += 2;
    size -= 2;
    if ((steer & 1) == 0) {
        std::vector<uint8_t> stream(data, data + size);
        std::vector<std::string> whole = Scan(stream, nullptr, 0);
        // Chunking changes nothing.
        Fuzz_Check(Scan(stream, data, size < 16 ? size : 16) == whole);
        ThroughLinks(stream, chunk, &whole);
        return 0;
    }
    // Pieces: a length byte (bit 7: garbage) and that many bytes.
    std::vector<uint8_t> stream;
    std::vector<std::string> framed;
    size_t i = 0;
    while (i < size) {
        uint8_t head = data[i++];
        size_t n = head & 0x7F;
        if (n > size - i)
            n = size - i;
        if (head & 0x80) {
            for (size_t k = 0; k < n; k++)
                stream.push_back(wComFrame_IsMode(data[i + k]) ? 0x00 : data[i + k]);
        } else {
            // Short pieces repeat into bodies up to 500 bytes.
            size_t len = n * (1 + (head & 0x03) * 2);
            if (len > 500)
                len = 500;
            uint8_t frame[WCOMFRAME_MAX];
            for (size_t k = 0; k < len; k++)
                frame[5 + k] = n > 0 ? data[i + k % n] : 0;
            uint32_t total = wComFrame_Build(frame, wComFrameMode_DATA, (uint16_t)len);
            stream.insert(stream.end(), frame, frame + total);
            framed.emplace_back((const char*)frame + 5, len);
        }
        i += n;
    }
    Fuzz_Check(Scan(stream, nullptr, 0) == framed);
    Fuzz_Check(Scan(stream, data, size < 16 ? size : 16) == framed);
    ThroughLinks(stream, chunk, &framed);
    return 0;
}
