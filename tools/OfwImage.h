#pragma once
// The I/O board's firmware file ".ofw", built for tests, the benchmark and
// tools/OfwBuild (big-endian; texts NUL-terminated):
//   16 bytes  MD5 of the hashed part
//   u32       hashed size: the bytes after this field the digest covers
//   u32 compile time, release, model name, software name, u8 model id,
//   u32 firmware version, build ("production" or "beta"), u32 line count,
//   the lines (u8 n, n bytes), and the trailer: u32 start address, u32
//   length, u16 check (CRC-16/X-25 of the payload, the lines' bytes back to
//   back; the board simulator checks its flash against it).
// Each fault makes one kind of bad image the updater must refuse.
#include "foundation/CRC.h"
#include "foundation/MD5.h"

#include <cstdint>
#include <string>
#include <vector>

struct OfwImage {
    uint32_t compileTime = 1700000000;
    std::string release = "develop";
    std::string model = "VCIO";
    std::string software = "BoardFirmware";
    uint8_t modelId = 3;
    uint32_t version = 7;
    std::string build = "production";
    uint32_t start = 0x08004000;
    std::vector<std::vector<uint8_t>> lines;

    // Faults.
    bool wrongDigest = false;     // the in-file MD5 does not match
    int64_t hashedDelta = 0;      // added to the hashed size
    int64_t lineCountDelta = 0;   // added to the stored line count
    bool lineIntoTrailer = false; // the last line's length byte reaches into the trailer
    size_t cut = 0;               // bytes cut off the end of the file

    // A payload of size bytes in lines of at most lineSize bytes.
    static OfwImage Sample(size_t size, size_t lineSize = 255, uint32_t seed = 1)
    {
        OfwImage image;
        size_t done = 0;
        while (done < size) {
            size_t n = size - done < lineSize ? size - done : lineSize;
            std::vector<uint8_t> line(n);
            for (size_t i = 0; i < n; i++) {
                seed = seed * 1103515245u + 12345u;
                line[i] = (uint8_t)(seed >> 16);
            }
            image.lines.push_back(line);
            done += n;
        }
        return image;
    }

    std::vector<uint8_t> Payload() const
    {
        std::vector<uint8_t> p;
        for (const auto& l : lines)
            p.insert(p.end(), l.begin(), l.end());
        return p;
    }
    uint16_t Check() const
    {
        std::vector<uint8_t> p = Payload();
        return crc16(0xFFFF, p.data(), p.size());
    }

    std::vector<uint8_t> Build() const
    {
        std::vector<uint8_t> body;
        auto u8 = [&](uint8_t v) { body.push_back(v); };
        auto u16 = [&](uint16_t v) {
            u8((uint8_t)(v >> 8));
            u8((uint8_t)v);
        };
        auto u32 = [&](uint32_t v) {
            u16((uint16_t)(v >> 16));
            u16((uint16_t)v);
        };
        auto text = [&](const std::string& s) {
            for (char c : s)
                u8((uint8_t)c);
            u8(0);
        };
        u32(compileTime);
        text(release);
        text(model);
        text(software);
        u8(modelId);
        u32(version);
        text(build);
        u32((uint32_t)((int64_t)lines.size() + lineCountDelta));
        for (size_t i = 0; i < lines.size(); i++) {
            uint8_t n = (uint8_t)lines[i].size();
            if (lineIntoTrailer && i + 1 == lines.size())
                n = (uint8_t)(n + 4 <= 255 ? n + 4 : 255);
            u8(n);
            body.insert(body.end(), lines[i].begin(), lines[i].end());
        }
        std::vector<uint8_t> payload = Payload();
        u32(start);
        u32((uint32_t)payload.size());
        u16(Check());

        uint8_t digest[16];
        MD5_Context ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, body.data(), body.size());
        MD5_Final(digest, &ctx);
        if (wrongDigest)
            digest[0] ^= 0xFF;
        std::vector<uint8_t> file(digest, digest + 16);
        uint32_t hashed = (uint32_t)((int64_t)body.size() + hashedDelta);
        file.push_back((uint8_t)(hashed >> 24));
        file.push_back((uint8_t)(hashed >> 16));
        file.push_back((uint8_t)(hashed >> 8));
        file.push_back((uint8_t)hashed);
        file.insert(file.end(), body.begin(), body.end());
        if (cut > 0)
            file.resize(cut < file.size() ? file.size() - cut : 0);
        return file;
    }

    // The MD5 of the whole file as 32 hex digits: a list entry's "hash".
    static std::string FileHash(const std::vector<uint8_t>& file)
    {
        uint8_t digest[16];
        MD5_Context ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, file.data(), file.size());
        MD5_Final(digest, &ctx);
        static const char hex[] = "0123456789abcdef";
        std::string s;
        for (uint8_t b : digest) {
            s += hex[b >> 4];
            s += hex[b & 15];
        }
        return s;
    }
};
