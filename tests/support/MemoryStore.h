#pragma once
// A byte store in memory behind the HardwareMemory callbacks, counting
// reads, writes and syncs, that can fail every write from the k-th on (a
// power cut: writes before it landed whole, none after).
#include "hardware/HardwareMemory.h"

#include <cstdint>
#include <cstring>
#include <vector>

struct MemoryStore {
    std::vector<uint8_t> bytes;
    uint64_t reads = 0;
    uint64_t writes = 0;       // attempted, counting from 0
    uint64_t syncs = 0;
    int64_t failFrom = -1;     // the first write that fails; -1 none
    bool failReads = false;

    explicit MemoryStore(size_t size = 32768) : bytes(size, 0) {}

    static int Read(void* context, uint32_t address, void* buffer, uint32_t length)
    {
        MemoryStore* s = static_cast<MemoryStore*>(context);
        s->reads++;
        if (s->failReads || (uint64_t)address + length > s->bytes.size())
            return -1;
        memcpy(buffer, s->bytes.data() + address, length);
        return 0;
    }
    static int Write(void* context, uint32_t address, const void* data, uint32_t length)
    {
        MemoryStore* s = static_cast<MemoryStore*>(context);
        uint64_t k = s->writes++;
        if ((s->failFrom >= 0 && k >= (uint64_t)s->failFrom) || (uint64_t)address + length > s->bytes.size())
            return -1;
        memcpy(s->bytes.data() + address, data, length);
        return 0;
    }
    static int Sync(void* context)
    {
        static_cast<MemoryStore*>(context)->syncs++;
        return 0;
    }

    // A HardwareMemory over this store, with the sync callback.
    void Attach(HardwareMemory* memory)
    {
        HardwareMemory_Initialize(memory, this, (uint32_t)bytes.size(), Read, Write);
        HardwareMemory_SetSync(memory, Sync);
    }

    uint8_t* Block(uint32_t index) { return bytes.data() + (size_t)index * 64; }
    std::vector<uint8_t> BlockBytes(uint32_t index) const
    {
        return std::vector<uint8_t>(bytes.begin() + (long)index * 64, bytes.begin() + (long)index * 64 + 64);
    }
};

// The block check written out on its own (bit by bit, reflected 0x8408,
// result init AND NOT register), so the code's table is not trusted twice.
inline uint16_t TestBlockCheck(const uint8_t* bytes, size_t n, uint16_t init = 1337)
{
    uint16_t reg = init;
    for (size_t i = 0; i < n; i++) {
        reg ^= bytes[i];
        for (int b = 0; b < 8; b++)
            reg = (reg & 1) ? (uint16_t)((reg >> 1) ^ 0x8408) : (uint16_t)(reg >> 1);
    }
    return (uint16_t)(init & ~reg);
}

// Seals a block the test changed: its check written again, big-endian.
inline void TestSealBlock(uint8_t* block)
{
    uint16_t c = TestBlockCheck(block, 62);
    block[62] = (uint8_t)(c >> 8);
    block[63] = (uint8_t)c;
}
