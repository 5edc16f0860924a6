/*
 * Produces the bytes a test expects on the wire, so that they can be compared with or fed to a
 * link. A frame is a five-byte header, and a non-empty body follows with a CRC of its own;
 * RefFrame gets both checksums from RefCrcX25. Bytes and Cat turn text and pieces into the same
 * vector form.
 */
#pragma once
// Link frames built independently of the code under test: a bitwise
// CRC-16/X-25 and the frame layout byte by byte.
#include <cstdint>
#include <string>
#include <vector>

inline uint16_t RefCrcX25(const uint8_t* p, size_t n)
{
    uint16_t reg = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        reg ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            reg = (reg & 1) ? (uint16_t)((reg >> 1) ^ 0x8408) : (uint16_t)(reg >> 1);
    }
    return (uint16_t)~reg;
}

inline std::vector<uint8_t> RefHeader(uint8_t mode, uint16_t length)
{
    std::vector<uint8_t> f = {mode, (uint8_t)(length >> 8), (uint8_t)length};
    uint16_t crc = RefCrcX25(f.data(), 3);
    f.push_back((uint8_t)(crc >> 8));
    f.push_back((uint8_t)crc);
    return f;
}

inline std::vector<uint8_t> RefFrame(uint8_t mode, const std::vector<uint8_t>& body)
{
    // The length field has 16 bits, so a body must stay below 65536 bytes. A 30-byte body gives 5
    // + 30 + 2 = 37 bytes.
    std::vector<uint8_t> f = RefHeader(mode, (uint16_t)body.size());
    if (!body.empty()) {
        f.insert(f.end(), body.begin(), body.end());
        uint16_t crc = RefCrcX25(body.data(), body.size());
        f.push_back((uint8_t)(crc >> 8));
        f.push_back((uint8_t)crc);
    }
    return f;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}
