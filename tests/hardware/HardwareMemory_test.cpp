/*
 * Checks the 64-byte block format that HardwareMemory keeps on a store, here a MemoryStore of 512
 * bytes, which makes eight blocks with indices 0 to 7. A payload goes in through the write buffer,
 * WriteBlock frames it, and the tests then look at the raw bytes, damage them or read them back
 * through ReadBlock. Each test attaches a fresh store before any block call, so damage in one case
 * cannot reach the next.
 */
#include "hardware/HardwareMemory.h"

#include "foundation/CRC.h"
#include "support/CaptureStdout.h"
#include "support/MemoryStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(HardwareMemoryTest, CheckKeepsOnlyTheBitsOfItsStartValue)
{
    // The store's check is the system's crc16 with 1337: only the bits set
    // in 0x0539 can ever be set.
    std::vector<uint8_t> bytes(62);
    for (int round = 0; round < 200; round++) {
        // The cast wraps the pattern to 8 bits; since 31 is odd, the first byte, and so the
        // buffer, differs in all 200 rounds.
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = (uint8_t)(round * 31 + i * 7);
        uint16_t c = TestBlockCheck(bytes.data(), bytes.size());
        EXPECT_EQ(c, crc16(1337, bytes.data(), bytes.size()));
        EXPECT_EQ(c & ~0x0539, 0);
    }
}

TEST(HardwareMemoryTest, WrittenAndClearedBlocksByteByByte)
{
    MemoryStore store(64 * 8);
    HardwareMemory m;
    store.Attach(&m);
    EXPECT_EQ(m.count, 8u);
    uint8_t* p = HardwareMemory_GetWriteBuffer(&m);
    // 59 bytes are what a block leaves for payload: 64 less three header bytes and two check
    // bytes.
    for (int i = 0; i < 59; i++)
        p[i] = (uint8_t)(0xA0 + i);
    ASSERT_EQ(HardwareMemory_WriteBlock(&m, 3), 0);
    const uint8_t* b = store.Block(3);
    EXPECT_EQ(b[0], 0x56);
    EXPECT_EQ(b[1], 0x43);
    EXPECT_EQ(b[2], 0x60);
    for (int i = 0; i < 59; i++)
        EXPECT_EQ(b[3 + i], (uint8_t)(0xA0 + i));
    // The check covers bytes 0 to 61 and is stored high byte first: 0x0539 would lie as 05 39.
    uint16_t c = TestBlockCheck(b, 62);
    EXPECT_EQ(b[62], c >> 8);
    EXPECT_EQ(b[63], c & 0xFF);

    ASSERT_EQ(HardwareMemory_ClearBlock(&m, 5), 0);
    // A cleared block is still a sealed one, with status 0x40 instead of 0x60 and a matching
    // check. That is why reading it below gives -7, no data, and not the check fault -3.
    std::vector<uint8_t> cleared(64, 0);
    cleared[0] = 0x56;
    cleared[1] = 0x43;
    cleared[2] = 0x40;
    TestSealBlock(cleared.data());
    EXPECT_EQ(store.BlockBytes(5), cleared);

    uint8_t* payload = nullptr;
    ASSERT_EQ(HardwareMemory_ReadBlock(&m, 3, &payload), 0);
    EXPECT_EQ(payload[0], 0xA0);
    EXPECT_EQ(HardwareMemory_ReadBlock(&m, 5, &payload), -7);
}

TEST(HardwareMemoryTest, ReadBlockNamesEachFault)
{
    struct Case {
        const char* what;
        uint32_t index;
        void (*damage)(uint8_t* block);
        // With reseal the check is computed again after the damage, so the read gets past -3 and
        // reaches the fault under test.
        bool reseal;
        int result;
    };
    // The status rows vary 0x60, the value of a written block: 0x20 lacks bit 0x40, 0xE0 adds
    // 0x80, 0x70 adds 0x10 and 0x40 lacks 0x20.
    const Case cases[] = {
        {"index past the store", 8, nullptr, false, -6},
        {"check value", 2, [](uint8_t* b) { b[62] ^= 0x01; }, false, -3},
        {"magic", 2, [](uint8_t* b) { b[0] = 0x57; }, true, -5},
        {"never formatted", 2, [](uint8_t* b) { b[2] = 0x20; }, true, -4},
        {"bit 7", 2, [](uint8_t* b) { b[2] = 0xE0; }, true, -4},
        {"rejected", 2, [](uint8_t* b) { b[2] = 0x70; }, true, -8},
        {"no data", 2, [](uint8_t* b) { b[2] = 0x40; }, true, -7},
        {"good", 2, nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStore store(64 * 8);
        HardwareMemory m;
        store.Attach(&m);
        HardwareMemory_GetWriteBuffer(&m)[0] = 9;
        ASSERT_EQ(HardwareMemory_WriteBlock(&m, 2), 0);
        if (c.damage != nullptr)
            c.damage(store.Block(2));
        if (c.reseal)
            TestSealBlock(store.Block(2));
        EXPECT_EQ(HardwareMemory_ReadBlock(&m, c.index, nullptr), c.result);
    }
    MemoryStore store(64 * 8);
    HardwareMemory m;
    store.Attach(&m);
    store.failReads = true;
    EXPECT_EQ(HardwareMemory_ReadBlock(&m, 1, nullptr), -1);
    EXPECT_EQ(HardwareMemory_ReadBlockHeader(&m, 1), nullptr);
}

TEST(HardwareMemoryTest, WriteFailuresAndADroppedWriteAreReported)
{
    MemoryStore store(64 * 8);
    HardwareMemory m;
    store.Attach(&m);
    store.failFrom = 0;
    CaptureStdout out;
    EXPECT_EQ(HardwareMemory_WriteBlock(&m, 1), -2);
    EXPECT_EQ(HardwareMemory_ClearBlock(&m, 1), -2);
    EXPECT_EQ(HardwareMemory_WriteBlock(&m, 8), -6);
    EXPECT_NE(out.Stop().find("_HardwareMemory->m_Write: -1"), std::string::npos);

    // A store that says yes and keeps the old, valid block.
    MemoryStore liar(64 * 8);
    HardwareMemory l;
    liar.Attach(&l);
    HardwareMemory_GetWriteBuffer(&l)[0] = 1;
    ASSERT_EQ(HardwareMemory_WriteBlock(&l, 2), 0);
    // Block 2 still holds payload 1 under a valid check, so reading it back succeeds. Only
    // comparing it with what was to be written, payload 2, can give -10.
    l.write = [](void*, uint32_t, const void*, uint32_t) { return 0; };
    HardwareMemory_GetWriteBuffer(&l)[0] = 2;
    CaptureStdout out2;
    EXPECT_EQ(HardwareMemory_WriteBlock(&l, 2), -10);
    EXPECT_NE(out2.Stop().find("HardwareMemory_ReadBlock(VERIFY)"), std::string::npos);
}

TEST(HardwareMemoryTest, FreeBlockSearchWrapsAndNeverGivesBlockZero)
{
    MemoryStore store(64 * 8);
    HardwareMemory m;
    store.Attach(&m);
    EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m), 8u); // all zero: free
    for (uint32_t i : {1u, 2u, 5u, 6u, 7u})
        ASSERT_EQ(HardwareMemory_WriteBlock(&m, i), 0);
    store.Block(4)[2] = 0x50; // rejected, not free
    struct Case {
        uint32_t start;
        uint32_t found;
    };
    // From 4 the search passes the rejected block and the used 5, 6 and 7, wraps, skips 0 and ends
    // at 3. A start past the end, 9, finds 3 too.
    const Case cases[] = {{0, 3}, {1, 3}, {3, 3}, {4, 3}, {6, 3}, {9, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(HardwareMemory_GetFreeBlock(&m, c.start), c.found) << c.start;
    EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m), 2u); // 0 and 3
    EXPECT_EQ(HardwareMemory_GetFreeBlockFrom(&m, 1, 4), 0u);
    ASSERT_EQ(HardwareMemory_WriteBlock(&m, 3), 0);
    // The result 0 means that no block was found, which is why block 0 cannot be handed out even
    // when it is free.
    EXPECT_EQ(HardwareMemory_GetFreeBlock(&m, 0), 0u); // block 0 free, never given
    ASSERT_EQ(HardwareMemory_Format(&m), 0);
    EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m), 8u);
}

} // namespace
