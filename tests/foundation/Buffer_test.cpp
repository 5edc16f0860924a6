/*
 * Exercises a byte buffer through set-up, appends, reads, growth, writes at an offset,
 * repositioning, files and the wire form of values and identifiers. Appends move the write end,
 * reads move a separate read position, and the written bytes stay in place after being read.
 * Memory is either owned, from Buffer_Allocate, and can grow, or is the caller's, from Buffer_Set,
 * and stays at its size. Many tests use such a view over a local array so that bytes outside the
 * buffer can be inspected. ExpectConsistent ties the counts to the pointers after the operations.
 */
#include "foundation/Buffer.h"
#include "foundation/File.h"

#include "com/ComID.h"
#include "com/ComValue.h"

#include "support/CaptureStdout.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Starts at m_Data, so bytes the reader has already passed are included.
Bytes Written(const Buffer& b)
{
    return Bytes(b.m_Data, b.m_Data + b.m_DataSize);
}

Bytes Unread(const Buffer& b)
{
    return Bytes(b.m_ReadPtr, b.m_ReadPtr + b.m_Unread);
}

// Checks the invariants every operation must keep.
void ExpectConsistent(const Buffer& b)
{
    // Positions are held twice, as pointers and as counts. An operation that moves one and forgets
    // the other, or keeps an old pointer after the memory has moved, fails here.
    EXPECT_LE(b.m_DataSize, b.m_Capacity);
    EXPECT_LE(b.m_Unread, b.m_DataSize);
    EXPECT_EQ(b.m_WritePtr, b.m_Data + b.m_DataSize);
    EXPECT_EQ(b.m_ReadPtr + b.m_Unread, b.m_WritePtr);
}

// Starts with just 8 bytes and automatic growth, so that longer tests cross an enlargement on the
// way.
struct OwnedBuffer : ::testing::Test {
    Buffer buf;
    void SetUp() override { ASSERT_EQ(Buffer_Allocate(&buf, 8, 1), 0); }
    void TearDown() override
    {
        // Has to come before Buffer_Free, which zeroes the fields: a cleared buffer would pass
        // these checks whatever the test had done.
        ExpectConsistent(buf);
        Buffer_Free(&buf);
    }
};

} // namespace

TEST(BufferSetUp, AllocateSetAndFreeClearEveryField)
{
    Buffer buf;
    ASSERT_EQ(Buffer_Allocate(&buf, 16, 1), 0);
    EXPECT_NE(buf.m_Data, nullptr);
    EXPECT_EQ(buf.m_Capacity, 16u);
    EXPECT_EQ(buf.m_Owned, 1);
    EXPECT_EQ(buf.m_AutoExpand, 1);
    // Buffer_Allocate sets a growth step of 64 by itself, while Buffer_Set further down leaves it
    // at 0.
    EXPECT_EQ(buf.m_ExpandStep, 64u);
    EXPECT_EQ(buf.m_LittleEndianReads, 0u);
    ExpectConsistent(buf);
    ASSERT_EQ(Buffer_AddUInt32(&buf, 7), 0);

    Buffer_Free(&buf);
    Buffer cleared;
    memset(&cleared, 0, sizeof cleared);
    // Compares raw bytes, so the struct must be zeroed as a whole. The value added before gave the
    // sizes and positions something to clear.
    EXPECT_EQ(memcmp(&buf, &cleared, sizeof buf), 0);
    // The released memory is out of reach: no second free, no write into it.
    Buffer_Free(&buf);
    EXPECT_EQ(Buffer_AddUInt32(&buf, 7), -1);
    EXPECT_EQ(Buffer_AddBuffer(&buf, "abc", 3), -1);
    EXPECT_EQ(Buffer_WriteUInt8(&buf, 0, 1), -1);
    // An explicit enlargement answers -2 where there is no owned memory, while the appends and the
    // write above answer -1. A read from the cleared buffer gives 1, the code for too few bytes.
    EXPECT_EQ(Buffer_Expand(&buf, 10), -2);
    uint8_t byte;
    EXPECT_EQ(Buffer_ReadUInt8(&buf, &byte), 1);

    uint8_t memory[4] = {9, 9, 9, 9};
    EXPECT_EQ(Buffer_Set(&buf, NULL, 4), -2);
    ASSERT_EQ(Buffer_Set(&buf, memory, sizeof memory), 0);
    EXPECT_EQ(buf.m_Owned, 0);
    EXPECT_EQ(buf.m_AutoExpand, 0);
    EXPECT_EQ(buf.m_ExpandStep, 0u);
    EXPECT_EQ(buf.m_DataSize, 0u);
    ASSERT_EQ(Buffer_AddUInt16(&buf, 0x0102), 0);
    Buffer_Free(&buf); // a view leaves its caller's memory alone
    // The two bytes written through the view stay in the array after Buffer_Free, most significant
    // first, and the rest keeps its 9s.
    EXPECT_EQ(Bytes(memory, memory + 4), (Bytes{1, 2, 9, 9}));
    EXPECT_EQ(buf.m_Data, nullptr);
}

// Appends one or more values with each typed call and compares the 56 resulting bytes, then reads
// them back in the same order. Reads carry no type information, so the order and widths must match
// the appends exactly. The ninth byte no longer fits in the 8 allocated, so the data also survives
// an enlargement.
TEST_F(OwnedBuffer, EveryAppendAsBytesAndReadBack)
{
    ASSERT_EQ(Buffer_AddUInt8(&buf, 0xA5), 0);
    ASSERT_EQ(Buffer_AddUChar(&buf, 0x7F), 0);
    ASSERT_EQ(Buffer_AddInt8(&buf, -2), 0);
    ASSERT_EQ(Buffer_AddChar(&buf, 'A'), 0);
    ASSERT_EQ(Buffer_AddBool(&buf, 1), 0);
    // A boolean other than 1 is stored as 0, so 2 comes back as false.
    ASSERT_EQ(Buffer_AddBool(&buf, 2), 0);
    ASSERT_EQ(Buffer_AddUInt16(&buf, 0x1234), 0);
    ASSERT_EQ(Buffer_AddInt16(&buf, -2), 0);
    ASSERT_EQ(Buffer_AddUInt32(&buf, 0x01020304), 0);
    ASSERT_EQ(Buffer_AddInt32(&buf, -3), 0);
    ASSERT_EQ(Buffer_AddUInt64(&buf, 0x0102030405060708ull), 0);
    ASSERT_EQ(Buffer_AddInt64(&buf, -2), 0);
    ASSERT_EQ(Buffer_AddFloat(&buf, 1.0f), 0);
    ASSERT_EQ(Buffer_AddDouble(&buf, -2.0), 0);
    ASSERT_EQ(Buffer_AddString(&buf, "Hi"), 0);
    // The tag of the debug variant does not reach the data: an empty string adds just its NUL,
    // giving 48 69 00 00 together with "Hi".
    ASSERT_EQ(Buffer_AddString_Debug(&buf, "", "tag"), 0);
    const uint8_t raw[] = {0xAA, 0xBB};
    ASSERT_EQ(Buffer_AddBuffer(&buf, raw, 2), 0);
    ASSERT_EQ(Buffer_AddBuffer_Debug(&buf, raw, 1, "tag"), 0);
    // A null pointer is accepted with a length of 0 and adds nothing.
    ASSERT_EQ(Buffer_AddBuffer(&buf, NULL, 0), 0);
    // The result is the number of characters added. The NUL that formatting produces is not
    // counted as data, unlike with Buffer_AddString.
    EXPECT_EQ(Buffer_Addsprintf(&buf, "%d-%s", 7, "x"), 3);

    const Bytes expected = {
        0xA5, 0x7F, 0xFE, 0x41, 0x01, 0x00,
        0x12, 0x34, 0xFF, 0xFE,
        0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFD,
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
        0x3F, 0x80, 0x00, 0x00,
        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x48, 0x69, 0x00, 0x00,
        0xAA, 0xBB, 0xAA,
        0x37, 0x2D, 0x78,
    };
    EXPECT_EQ(Written(buf), expected);
    EXPECT_EQ(buf.m_Unread, expected.size());
    ExpectConsistent(buf);

    uint8_t u8, b1, b2;
    int8_t i8;
    uint16_t u16;
    int16_t i16;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    float f;
    double d;
    EXPECT_EQ(Buffer_ReadUInt8(&buf, &u8), 0);
    EXPECT_EQ(u8, 0xA5);
    EXPECT_EQ(Buffer_ReadUInt8(&buf, &u8), 0);
    EXPECT_EQ(u8, 0x7F);
    EXPECT_EQ(Buffer_ReadInt8(&buf, &i8), 0);
    EXPECT_EQ(i8, -2);
    EXPECT_EQ(Buffer_ReadInt8(&buf, &i8), 0);
    EXPECT_EQ(i8, 'A');
    EXPECT_EQ(Buffer_ReadBool(&buf, &b1), 0);
    EXPECT_EQ(Buffer_ReadBool(&buf, &b2), 0);
    EXPECT_EQ(b1, 1);
    EXPECT_EQ(b2, 0);
    EXPECT_EQ(Buffer_ReadUInt16(&buf, &u16), 0);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(Buffer_ReadInt16(&buf, &i16), 0);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(Buffer_ReadUInt32(&buf, &u32), 0);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(Buffer_ReadInt32(&buf, &i32), 0);
    EXPECT_EQ(i32, -3);
    EXPECT_EQ(Buffer_ReadUInt64(&buf, &u64), 0);
    EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_EQ(Buffer_ReadInt64(&buf, &i64), 0);
    EXPECT_EQ(i64, -2);
    EXPECT_EQ(Buffer_ReadFloat(&buf, &f), 0);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(Buffer_ReadDouble(&buf, &d), 0);
    EXPECT_EQ(d, -2.0);
    char* text = NULL;
    // The string is not copied out: the pointer leads into the buffer's own memory, so it must not
    // be used after the buffer is freed or its memory has moved.
    EXPECT_EQ(Buffer_ReadString(&buf, &text), 0);
    EXPECT_STREQ(text, "Hi");
    EXPECT_EQ(Buffer_ReadString(&buf, &text), 0);
    EXPECT_STREQ(text, "");
    uint8_t rest[8] = {};
    // Six bytes are left: AA BB AA from the two raw appends and 37 2D 78 from the formatted text.
    // Peek copies what there is and leaves the read position alone.
    EXPECT_EQ(Buffer_ReadBuffer_Peek(&buf, rest, 8), 6u);
    EXPECT_EQ(buf.m_Unread, 6u);
    EXPECT_EQ(Buffer_ReadBuffer(&buf, rest, 2), 2u);
    EXPECT_EQ(Bytes(rest, rest + 2), (Bytes{0xAA, 0xBB}));
    // A raw read may come up short and reports how many bytes it copied, here 4 of 8. The typed
    // reads instead refuse when bytes are lacking.
    EXPECT_EQ(Buffer_ReadBuffer(&buf, rest, 8), 4u);
    EXPECT_EQ(Bytes(rest, rest + 4), (Bytes{0xAA, 0x37, 0x2D, 0x78}));
    EXPECT_EQ(Buffer_ReadBuffer(&buf, rest, 8), 0u);
    // Reading lowers m_Unread but not m_DataSize, so the data can be read again after moving back.
    EXPECT_EQ(buf.m_DataSize, expected.size());
}

// Steps down through 7, 3, 1 and 0 unread bytes, so that the 8-, 4-, 2- and 1-byte reads each meet
// one byte less than they need. They return 1 and must not move the read position.
TEST(BufferRead, TooFewBytesConsumeNothing)
{
    uint8_t memory[7] = {1, 2, 3, 4, 5, 6, 7};
    Buffer buf;
    Buffer_Set(&buf, memory, sizeof memory);
    // Buffer_Set treats the memory as empty room. Moving the write end declares the bytes already
    // there as data without changing them.
    Buffer_ForwardWrite(&buf, 7);
    // The value 42 shows whether a refused read still stored something.
    uint64_t u64 = 42;
    int64_t i64 = 42;
    double d = 42;
    EXPECT_EQ(Buffer_ReadUInt64(&buf, &u64), 1);
    EXPECT_EQ(Buffer_ReadInt64(&buf, &i64), 1);
    EXPECT_EQ(Buffer_ReadDouble(&buf, &d), 1);
    EXPECT_EQ(u64, 42u);
    EXPECT_EQ(buf.m_Unread, 7u);
    ASSERT_EQ(Buffer_ForwardRead(&buf, 4), 0);
    uint32_t u32 = 42;
    int32_t i32 = 42;
    float f = 42;
    EXPECT_EQ(Buffer_ReadUInt32(&buf, &u32), 1);
    EXPECT_EQ(Buffer_ReadInt32(&buf, &i32), 1);
    EXPECT_EQ(Buffer_ReadFloat(&buf, &f), 1);
    EXPECT_EQ(u32, 42u);
    ASSERT_EQ(Buffer_ForwardRead(&buf, 2), 0);
    uint16_t u16 = 42;
    int16_t i16 = 42;
    EXPECT_EQ(Buffer_ReadUInt16(&buf, &u16), 1);
    EXPECT_EQ(Buffer_ReadInt16(&buf, &i16), 1);
    EXPECT_EQ(buf.m_Unread, 1u);
    // Skipping follows the same rule as reading: 2 bytes with 1 left is refused outright, so the
    // skip by 1 after it still succeeds.
    ASSERT_EQ(Buffer_ForwardRead(&buf, 2), 1);
    ASSERT_EQ(Buffer_ForwardRead(&buf, 1), 0);
    uint8_t u8 = 42, b = 42;
    int8_t i8 = 42;
    EXPECT_EQ(Buffer_ReadUInt8(&buf, &u8), 1);
    EXPECT_EQ(Buffer_ReadInt8(&buf, &i8), 1);
    EXPECT_EQ(Buffer_ReadBool(&buf, &b), 1);
    EXPECT_EQ(u8, 42);
    ExpectConsistent(buf);
}

// With the switch on, 34 12 reads as 0x1234 and 78 56 34 12 as 0x12345678. The float 3F 80 00 00
// is still taken most significant byte first and gives 1.0.
TEST(BufferRead, LittleEndianSwitchTurnsIntegersButNotFloats)
{
    uint8_t memory[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 8, 7, 6, 5, 4, 3, 2, 1,
                        0xFE, 0xFF, 0x3F, 0x80, 0x00, 0x00};
    Buffer buf;
    Buffer_Set(&buf, memory, sizeof memory);
    Buffer_ForwardWrite(&buf, sizeof memory);
    buf.m_LittleEndianReads = 1;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    int16_t i16;
    float f;
    EXPECT_EQ(Buffer_ReadUInt16(&buf, &u16), 0);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(Buffer_ReadUInt32(&buf, &u32), 0);
    EXPECT_EQ(u32, 0x12345678u);
    EXPECT_EQ(Buffer_ReadUInt64(&buf, &u64), 0);
    EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_EQ(Buffer_ReadInt16(&buf, &i16), 0);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(Buffer_ReadFloat(&buf, &f), 0);
    EXPECT_EQ(f, 1.0f);
}

// The size given for the destination includes the NUL. With size 4, "hello" yields "hel" and
// result 1, and exactly three bytes are consumed, so "lo" and its NUL can still be read. With size
// 1 nothing is consumed. On success the NUL is consumed as well but not left in the unread bytes.
TEST(BufferRead, Strings)
{
    struct Case {
        std::string data;
        uint32_t size;
        int result;
        const char* copied;
        std::string left;
    } cases[] = {
        {std::string("hello\0x", 7), 4, 1, "hel", std::string("lo\0x", 4)},
        {std::string("hello\0x", 7), 6, 0, "hello", "x"},     // exactly fits with its NUL
        {std::string("hello\0x", 7), 32, 0, "hello", "x"},
        {std::string("\0x", 2), 4, 0, "", "x"},
        {"abc", 8, 1, "abc", ""},                             // data ends without a NUL
        {"abc", 1, 1, "", "abc"},
        {"", 8, 1, "", ""},
    };
    for (const Case& c : cases) {
        std::string data = c.data;
        Buffer buf;
        // The capacity takes in the std::string's own NUL, but the written size does not. A reader
        // that went by capacity would find that NUL and wrongly accept "abc" as terminated.
        Buffer_Set(&buf, data.data(), (uint32_t)data.size() + 1);
        Buffer_ForwardWrite(&buf, (uint32_t)data.size());
        char dst[32];
        // The filler shows that the destination gets its NUL in the failing cases too, even when
        // no character was copied.
        memset(dst, 'Z', sizeof dst);
        EXPECT_EQ(Buffer_ReadStringBuffer(&buf, dst, c.size), c.result) << c.data << " " << c.size;
        EXPECT_STREQ(dst, c.copied);
        Bytes left = Unread(buf);
        EXPECT_EQ(std::string(left.begin(), left.end()), c.left) << c.data << " " << c.size;
    }

    char data[] = {'a', 0, 'b', 'c'};
    Buffer buf;
    Buffer_Set(&buf, data, sizeof data);
    Buffer_ForwardWrite(&buf, sizeof data);
    char* text = (char*)"unset";
    EXPECT_EQ(Buffer_ReadString(&buf, &text), 0);
    EXPECT_STREQ(text, "a");
    // Equal addresses prove that the string is handed out in place.
    EXPECT_EQ(text, data);
    // "bc" has no NUL, so the call fails, sets the pointer to null and still consumes both bytes.
    EXPECT_EQ(Buffer_ReadString(&buf, &text), 1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(buf.m_Unread, 0u);
    EXPECT_EQ(Buffer_ReadString(&buf, &text), 1);
}

// Growth adds the larger of the step and the requested size, and must carry the written bytes and
// the read offset over to the new memory.
TEST(BufferGrowth, EnlargesByAtLeastTheStepAndKeepsPositions)
{
    Buffer buf;
    ASSERT_EQ(Buffer_Allocate(&buf, 4, 1), 0);
    ASSERT_EQ(Buffer_AddUInt32(&buf, 0x01020304), 0);
    uint8_t first;
    ASSERT_EQ(Buffer_ReadUInt8(&buf, &first), 0);
    ASSERT_EQ(Buffer_AddUInt8(&buf, 5), 0);
    EXPECT_EQ(buf.m_Capacity, 4u + 64u);
    std::vector<uint8_t> big(100, 0xCC);
    ASSERT_EQ(Buffer_AddBuffer(&buf, big.data(), 100), 0);
    // 5 of 68 bytes are in use, so adding 100 falls short by 37. The capacity still grows by the
    // full 100 asked for, which exceeds the step of 64.
    EXPECT_EQ(buf.m_Capacity, 68u + 100u);
    // One byte was read before the memory grew: the offset is still 1, and 105 written less 1 read
    // leaves 104.
    EXPECT_EQ(Buffer_GetReadAddress(&buf), 1u);
    EXPECT_EQ(buf.m_Unread, 104u);
    Bytes head = {0x01, 0x02, 0x03, 0x04, 0x05, 0xCC};
    EXPECT_EQ(Bytes(buf.m_Data, buf.m_Data + 6), head);
    ExpectConsistent(buf);

    // With a step of 0 the buffer grows by just what is asked: 168 + 3 = 171.
    Buffer_SetExandSize(&buf, 0);
    ASSERT_EQ(Buffer_Expand(&buf, 3), 0);
    EXPECT_EQ(buf.m_Capacity, 171u);
    // Buffer_ExpandTo takes a total, not an increase. A total below the present capacity succeeds
    // and does not shrink the buffer.
    EXPECT_EQ(Buffer_ExpandTo(&buf, 100), 0);
    EXPECT_EQ(buf.m_Capacity, 171u);
    EXPECT_EQ(Buffer_ExpandTo(&buf, 200), 0);
    EXPECT_EQ(buf.m_Capacity, 200u);
    // Past 4 GiB the capacity would wrap: refused, buffer unchanged.
    EXPECT_EQ(Buffer_Expand(&buf, UINT32_MAX), -1);
    EXPECT_EQ(buf.m_Capacity, 200u);
    Buffer_Free(&buf);

    // With automatic growth off, appends fill the 2 bytes and then fail without changing the
    // written size.
    ASSERT_EQ(Buffer_Allocate(&buf, 2, 0), 0);
    EXPECT_EQ(Buffer_AddUInt16(&buf, 1), 0);
    EXPECT_EQ(Buffer_AddBuffer(&buf, "x", 1), -1);
    EXPECT_EQ(Buffer_AddUInt8(&buf, 1), -1);
    EXPECT_EQ(buf.m_DataSize, 2u);
    EXPECT_EQ(Buffer_Expand(&buf, 1), 0); // explicit enlargement still works
    // The default step is in force here as well: 2 + 64, although 1 was asked for.
    EXPECT_EQ(buf.m_Capacity, 66u);
    Buffer_Free(&buf);
}

TEST(BufferGrowth, ViewsNeverGrow)
{
    uint8_t memory[6] = {};
    Buffer buf;
    Buffer_Set(&buf, memory, 4);
    buf.m_AutoExpand = 1; // even when asked to: the memory is not ours
    EXPECT_EQ(Buffer_Expand(&buf, 4), -2);
    ASSERT_EQ(Buffer_AddUInt16(&buf, 0xAABB), 0);
    // The code differs by call when a view is full: -2 from the raw append, -1 from the integer
    // append. Test for a negative result rather than for one code.
    EXPECT_EQ(Buffer_AddBuffer(&buf, "xyz", 3), -2);
    EXPECT_EQ(Buffer_AddUInt32(&buf, 1), -1);
    // Buffer_AddBufferFill takes as much as fits and returns that count: 2 of 3 bytes, then 0 once
    // the view is full.
    EXPECT_EQ(Buffer_AddBufferFill(&buf, "xyz", 3), 2u);
    EXPECT_EQ(Buffer_AddBufferFill(&buf, "xyz", 3), 0u);
    // The last two array bytes lie beyond the 4 given to the view and must still be 0.
    EXPECT_EQ(Bytes(memory, memory + 6), (Bytes{0xAA, 0xBB, 'x', 'y', 0, 0}));
    EXPECT_EQ(buf.m_Capacity, 4u);
    ExpectConsistent(buf);
}

// Each row writes one value at offset 1 and gives the expected byte count and bytes. Writes at an
// offset overwrite memory in place: they return the number of bytes written instead of 0, and they
// do not move the written size or the read position.
TEST(BufferWriteAt, EveryWriterAsBytes)
{
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, so rows can hold calls
        // with different argument types.
        int (*write)(Buffer*);
        int result;
        Bytes bytes; // at offset 1
    } cases[] = {
        {"u8", [](Buffer* b) { return Buffer_WriteUInt8(b, 1, 0xA5); }, 1, {0xA5}},
        {"uchar", [](Buffer* b) { return Buffer_WriteUChar(b, 1, 0x80); }, 1, {0x80}},
        {"i8", [](Buffer* b) { return Buffer_WriteInt8(b, 1, -1); }, 1, {0xFF}},
        {"char", [](Buffer* b) { return Buffer_WriteChar(b, 1, 'z'); }, 1, {'z'}},
        {"bool 1", [](Buffer* b) { return Buffer_WriteBool(b, 1, 1); }, 1, {0x01}},
        {"bool 2", [](Buffer* b) { return Buffer_WriteBool(b, 1, 2); }, 1, {0x00}},
        {"u16", [](Buffer* b) { return Buffer_WriteUInt16(b, 1, 300); }, 2, {0x01, 0x2C}},
        {"i16", [](Buffer* b) { return Buffer_WriteInt16(b, 1, -300); }, 2, {0xFE, 0xD4}},
        {"u32", [](Buffer* b) { return Buffer_WriteUInt32(b, 1, 0xDEADBEEF); }, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"i32", [](Buffer* b) { return Buffer_WriteInt32(b, 1, -2); }, 4, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"u64", [](Buffer* b) { return Buffer_WriteUInt64(b, 1, 4294967296ull); }, 8, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"i64", [](Buffer* b) { return Buffer_WriteInt64(b, 1, INT64_MIN); }, 8, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"float", [](Buffer* b) { return Buffer_WriteFloat(b, 1, -2.5f); }, 4, {0xC0, 0x20, 0x00, 0x00}},
        {"double", [](Buffer* b) { return Buffer_WriteDouble(b, 1, 1.0); }, 8, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"string", [](Buffer* b) { return Buffer_WriteString(b, 1, "ab"); }, 3, {'a', 'b', 0}},
        {"bytes", [](Buffer* b) { return Buffer_WriteBuffer(b, 1, "\x01\x02", 2); }, 2, {1, 2}},
    };
    for (const Case& c : cases) {
        uint8_t memory[10];
        memset(memory, 0xEE, sizeof memory);
        Buffer buf;
        // The widest values take 8 bytes, so from offset 1 they end exactly at the capacity of 9
        // and the check on the byte after them reads the guard.
        Buffer_Set(&buf, memory, 9); // the tenth byte is a guard
        Buffer_ForwardWrite(&buf, 1);
        EXPECT_EQ(c.write(&buf), c.result) << c.name;
        EXPECT_EQ(Bytes(memory + 1, memory + 1 + c.bytes.size()), c.bytes) << c.name;
        EXPECT_EQ(memory[0], 0xEE) << c.name;
        EXPECT_EQ(memory[1 + c.bytes.size()], 0xEE) << c.name;
        // The size stays 1 although up to 8 bytes behind it were changed. To count such bytes as
        // data, the write end has to be moved separately.
        EXPECT_EQ(buf.m_DataSize, 1u) << c.name;
        EXPECT_EQ(buf.m_Unread, 1u) << c.name;
        EXPECT_EQ(buf.m_ReadPtr, memory) << c.name;
    }
}

// Uses offsets and lengths near the 32-bit limit, whose sum would wrap to a small number and seem
// to fit.
TEST(BufferWriteAt, RoomChecksCannotWrap)
{
    uint8_t memory[8] = {};
    Buffer buf;
    Buffer_Set(&buf, memory, 8);
    EXPECT_EQ(Buffer_WriteUInt64(&buf, 0, 1), 8);
    EXPECT_EQ(Buffer_WriteUInt64(&buf, 1, 1), -1);
    // UINT32_MAX + 2 is 1 in 32 bits, which would pass a plain comparison with the capacity of 8.
    EXPECT_EQ(Buffer_WriteUInt16(&buf, UINT32_MAX, 1), -1);
    // 4 + (UINT32_MAX - 2) also wraps to 1.
    EXPECT_EQ(Buffer_WriteBuffer(&buf, 4, "abcd", UINT32_MAX - 2), -1);
    EXPECT_EQ(Buffer_ValidateSize(&buf, UINT32_MAX, 2), -1);
    // An offset equal to the capacity is accepted when no bytes are to be written there.
    EXPECT_EQ(Buffer_ValidateSize(&buf, 8, 0), 0);
    EXPECT_EQ(Buffer_ForwardWrite(&buf, 9), -1);
    ASSERT_EQ(Buffer_ForwardWrite(&buf, 2), 0);
    // With 2 bytes written, adding UINT32_MAX would wrap to 1 and move the write end backwards.
    EXPECT_EQ(Buffer_ForwardWrite(&buf, UINT32_MAX), -1);
    EXPECT_EQ(buf.m_DataSize, 2u);

    Buffer owned;
    ASSERT_EQ(Buffer_Allocate(&owned, 4, 1), 0);
    EXPECT_EQ(Buffer_ValidateSize(&owned, UINT32_MAX, 2), -1);
    // An owned buffer enlarges for a write past its end: offset 10 plus 4 bytes needs 14, where 4
    // were allocated. The written size stays 0 even so.
    EXPECT_EQ(Buffer_WriteUInt32(&owned, 10, 0x01020304), 4);
    EXPECT_GE(owned.m_Capacity, 14u);
    EXPECT_EQ(owned.m_DataSize, 0u);
    EXPECT_EQ(Bytes(owned.m_Data + 10, owned.m_Data + 14), (Bytes{1, 2, 3, 4}));
    Buffer_Free(&owned);
}

TEST_F(OwnedBuffer, Sprintf)
{
    ASSERT_EQ(Buffer_AddUInt16(&buf, 0xABCD), 0); // 6 bytes of room left
    // Five characters and the NUL exactly fill the 6 free bytes, so no enlargement is needed.
    EXPECT_EQ(Buffer_Addsprintf(&buf, "%s", "12345"), 5);
    EXPECT_EQ(buf.m_Capacity, 8u);
    // Exactly 10 characters into exactly 10 bytes of room: the NUL does
    // not fit, so it enlarges and still adds all ten.
    Buffer_Reset(&buf);
    // A step of 0 makes the capacity exactly 8 + 2 = 10; the default step would leave too much
    // room to reach the edge case.
    Buffer_SetExandSize(&buf, 0);
    ASSERT_EQ(Buffer_Expand(&buf, 2), 0);
    ASSERT_EQ(buf.m_Capacity, 10u);
    EXPECT_EQ(Buffer_Addsprintf(&buf, "%s", "0123456789"), 10);
    EXPECT_GT(buf.m_Capacity, 10u);
    EXPECT_EQ(Written(buf), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_EQ(buf.m_Unread, 10u);
    // Far more than the free room, so the text must be formatted in full after one large
    // enlargement, not cut to the old room.
    std::string big(5000, 'q');
    EXPECT_EQ(Buffer_Addsprintf(&buf, "%s", big.c_str()), 5000);
    EXPECT_EQ(buf.m_DataSize, 5010u);
    // 0 is a valid result for empty text; failures are negative.
    EXPECT_EQ(Buffer_Addsprintf(&buf, "%s", ""), 0);
    EXPECT_EQ(buf.m_DataSize, 5010u);

    uint8_t memory[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    Buffer view;
    Buffer_Set(&view, memory, 4);
    // Four characters need a fifth byte for the NUL, which a view cannot get, so nothing is added.
    EXPECT_EQ(Buffer_Addsprintf(&view, "%d", 1234), -2);
    EXPECT_EQ(view.m_DataSize, 0u);
    EXPECT_EQ(Buffer_Addsprintf(&view, "%d", 123), 3);
    // The NUL lands in the fourth byte, behind the 3 that count as data. The next append would
    // overwrite it.
    EXPECT_EQ(Bytes(memory, memory + 4), (Bytes{'1', '2', '3', 0}));
}

TEST(BufferPositions, SetReadPtrAndAddress)
{
    // The view starts one byte into a larger array, so the pointer just
    // before it is a real address: forming it from the view alone is
    // undefined, and an optimised build refuses it.
    uint8_t block[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t* memory = block + 1;
    Buffer buf;
    Buffer_Set(&buf, memory, 8);
    EXPECT_EQ(Buffer_SetReadPtr(&buf, memory), 0);
    // Nothing is written yet, so the start is the one position accepted. The pointer form has its
    // own code, -3, for going past it; the offset form answers -1.
    EXPECT_EQ(Buffer_SetReadPtr(&buf, memory + 1), -3);
    EXPECT_EQ(Buffer_SetReadAddress(&buf, 1), -1);
    Buffer_ForwardWrite(&buf, 5);

    // With 5 bytes written, a pointer before the start gives -1 and one past the data -2. The end
    // itself, memory + 5, is valid and leaves nothing unread; memory + 2 leaves 5 - 2 = 3.
    struct Case { const uint8_t* p; int result; uint32_t unread; } cases[] = {
        {memory - 1, -1, 5}, {memory + 6, -2, 5}, {memory + 5, 0, 0}, {memory + 2, 0, 3}, {memory, 0, 5},
    };
    for (const Case& c : cases) {
        // Puts the reader back at the start, so a refused row must show the full 5 bytes unread.
        Buffer_ResetRead(&buf);
        EXPECT_EQ(Buffer_SetReadPtr(&buf, c.p), c.result) << (c.p - memory);
        EXPECT_EQ(buf.m_Unread, c.unread) << (c.p - memory);
        ExpectConsistent(buf);
    }
    EXPECT_EQ(Buffer_SetReadAddress(&buf, 3), 0);
    EXPECT_EQ(Buffer_GetReadPtr(&buf), memory + 3);
    EXPECT_EQ(Buffer_GetReadAddress(&buf), 3u);
    EXPECT_EQ(buf.m_Unread, 2u);
    // Past the data is refused: the position would point at unwritten
    // bytes and unread would wrap.
    EXPECT_EQ(Buffer_SetReadAddress(&buf, 6), -1);
    EXPECT_EQ(Buffer_SetReadAddress(&buf, UINT32_MAX), -1);
    EXPECT_EQ(Buffer_GetReadAddress(&buf), 3u);
    EXPECT_EQ(Buffer_SetReadAddress(&buf, 5), 0);
    EXPECT_EQ(buf.m_Unread, 0u);
    // The write address is the written size and does not follow the reader.
    EXPECT_EQ(Buffer_GetWriteAddress(&buf), 5u);
}

TEST(BufferPositions, ForwardReverseAndPush)
{
    Buffer buf;
    ASSERT_EQ(Buffer_Allocate(&buf, 4, 1), 0);
    Buffer_AddBuffer(&buf, "\x01\x02\x03\x04", 4);
    // Skipping 5 of 4 bytes is refused without moving, so the next skip by 3 starts from 0.
    EXPECT_EQ(Buffer_ForwardRead(&buf, 5), 1);
    EXPECT_EQ(Buffer_ForwardRead(&buf, 3), 0);
    EXPECT_EQ(Buffer_ReverseRead(&buf, 1), 0);
    EXPECT_EQ(Buffer_GetReadAddress(&buf), 2u);
    // Moving back too far is not an error, unlike moving forward: the position stops at the start.
    EXPECT_EQ(Buffer_ReverseRead(&buf, 100), 0);
    EXPECT_EQ(Buffer_GetReadAddress(&buf), 0u);
    EXPECT_EQ(buf.m_Unread, 4u);

    Buffer_ForwardRead(&buf, 1);
    // Room for a 3-byte header in front: enlarges, the read offset stays.
    EXPECT_EQ(Buffer_PushDataForward(&buf, 3), 0);
    // The 4 data bytes move up by 3 and the space in front is zeroed, ready for the header to be
    // written at offset 0.
    EXPECT_EQ(Written(buf), (Bytes{0, 0, 0, 1, 2, 3, 4}));
    // The offset is kept, not the byte it pointed at: the reader was at byte 2 and now stands on
    // the second zero. So 7 - 1 = 6 bytes are unread.
    EXPECT_EQ(Buffer_GetReadAddress(&buf), 1u);
    EXPECT_EQ(buf.m_Unread, 6u);
    ExpectConsistent(buf);

    // 7 bytes are written, so taking back 8 is refused as a whole rather than cut to 7.
    EXPECT_EQ(Buffer_ReverseWrite(&buf, 8), -1);
    EXPECT_EQ(Buffer_ReverseWrite(&buf, 2), 0);
    EXPECT_EQ(Written(buf), (Bytes{0, 0, 0, 1, 2}));
    EXPECT_EQ(buf.m_Unread, 4u);
    // Taking back bytes the reader already passed leaves it at the end.
    Buffer_SetReadAddress(&buf, 4);
    // 5 - 3 leaves 2 bytes while the reader stood at 4, so its position is pulled back to 2.
    // Otherwise the unread count would wrap below zero.
    EXPECT_EQ(Buffer_ReverseWrite(&buf, 3), 0);
    EXPECT_EQ(buf.m_DataSize, 2u);
    EXPECT_EQ(buf.m_Unread, 0u);
    EXPECT_EQ(Buffer_GetReadAddress(&buf), 2u);
    ExpectConsistent(buf);
    Buffer_Free(&buf);

    uint8_t memory[4] = {7, 8, 0, 0};
    Buffer view;
    Buffer_Set(&view, memory, 4);
    Buffer_ForwardWrite(&view, 2);
    // 2 written bytes plus 3 exceed the view's 4, and a view cannot grow. Pushing by 2 fits
    // exactly.
    EXPECT_EQ(Buffer_PushDataForward(&view, 3), -1);
    EXPECT_EQ(Buffer_PushDataForward(&view, 2), 0);
    EXPECT_EQ(Bytes(memory, memory + 4), (Bytes{0, 0, 7, 8}));
}

TEST(BufferPositions, FindStringAndEndsWith)
{
    // The columns are the data, the bytes to skip first, the text to find and its expected offset
    // from the start of the data, -1 for none. "xyxyz" checks that a failed partial match does not
    // swallow the start of the real one at offset 2.
    struct Case { std::string data; uint32_t skip; const char* text; int at; } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", 0, "\r\n\r\n", 14},
        {"ab\r\n\r\n", 0, "\r\n\r\n", 2},
        {"\r\n\r\n", 0, "\r\n\r\n", 0},
        {"ab\r\n\r", 0, "\r\n\r\n", -1},
        {"xyxyz", 0, "xyz", 2},
        {"abcabc", 1, "abc", 3},        // only the unread bytes are searched
        {"abcabc", 4, "abc", -1},
        {"ab", 0, "abc", -1},
    };
    for (const Case& c : cases) {
        std::string data = c.data;
        Buffer buf;
        Buffer_Set(&buf, data.data(), (uint32_t)data.size());
        Buffer_ForwardWrite(&buf, (uint32_t)data.size());
        Buffer_ForwardRead(&buf, c.skip);
        // A hit also moves the read position onto the match, which itself stays unread. A miss
        // must leave the position where it was.
        char* hit = Buffer_FindString(&buf, c.text);
        if (c.at < 0) {
            EXPECT_EQ(hit, nullptr) << c.data;
            EXPECT_EQ(Buffer_GetReadAddress(&buf), c.skip) << c.data;
        } else {
            EXPECT_EQ(hit, data.data() + c.at) << c.data;
            EXPECT_EQ(Buffer_GetReadAddress(&buf), (uint32_t)c.at) << c.data;
        }
        ExpectConsistent(buf);
    }

    uint8_t memory[4] = {1, 2, 3, 4};
    Buffer buf;
    Buffer_Set(&buf, memory, 4);
    Buffer_ForwardWrite(&buf, 3);
    const uint8_t tail[] = {2, 3, 4};
    // Just 3 of the 4 bytes are written, so the data ends in 2, 3. The pair 3, 4 is refused
    // although the 4 is in memory.
    EXPECT_EQ(Buffer_EndsWith(&buf, tail, 2), 1);
    EXPECT_EQ(Buffer_EndsWith(&buf, tail + 1, 2), 0);
    EXPECT_EQ(Buffer_EndsWith(&buf, memory, 3), 1);
    // A tail longer than the written data cannot match, and an empty tail matches.
    EXPECT_EQ(Buffer_EndsWith(&buf, memory, 4), 0);
    EXPECT_EQ(Buffer_EndsWith(&buf, tail, 0), 1);
}

TEST(BufferDigest, HashAndPrintCoverTheWrittenBytesOnly)
{
    uint8_t memory[8] = {'a', 'b', 'c', 0xFF, 0xFF};
    Buffer buf;
    Buffer_Set(&buf, memory, sizeof memory);
    uint8_t digest[16];
    // Nothing counts as written yet, so this digest is that of empty input even though the array
    // already holds "abc".
    Buffer_GetHash(&buf, digest);
    EXPECT_EQ(Bytes(digest, digest + 16), (Bytes{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}));
    Buffer_ForwardWrite(&buf, 3);
    Buffer_ForwardRead(&buf, 2); // the read position does not matter
    Buffer_GetHash(&buf, digest);
    EXPECT_EQ(Bytes(digest, digest + 16), (Bytes{0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72}));
    CaptureStdout capture;
    Buffer_Print(&buf);
    // Two hex digits per byte with ':' between them, and no separator or line break at the end.
    EXPECT_EQ(capture.Stop(), "61:62:63");
}

namespace {

// Gives each test a folder of its own below the working directory, so files from one test cannot
// be found by another.
struct BufferFiles : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "buffer-files-XXXXXX";
        // mkdtemp replaces the X characters in the array itself, so the array holds the real name
        // afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // Removes the folder with whatever a failed test left in it.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Path(const char* name) { return dir + "/" + name; }
    // Reads with plain stdio rather than Buffer_ReadFromFile, so a fault shared by the buffer's
    // writer and reader cannot hide itself. A marker text tells a file that is not there from an
    // empty one.
    static std::string Slurp(const std::string& path)
    {
        std::string text;
        FILE* f = fopen(path.c_str(), "rb");
        if (f == NULL)
            return "<missing>";
        char piece[4096];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, f)) > 0)
            text.append(piece, n);
        fclose(f);
        return text;
    }
};

} // namespace

TEST_F(BufferFiles, WriteAndReadBackWhole)
{
    // Not a multiple of the 255-byte pieces, larger than any enlargement step.
    std::vector<uint8_t> data(70001);
    // Adding i / 255 makes neighbouring pieces differ: the same place one piece on is 255 * 7 + 1
    // = 1786 higher, which is 250 modulo 256. A piece that was lost or written twice therefore
    // shows. 70001 bytes are 274 full pieces and 131 more.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + i / 255);
    Buffer out;
    ASSERT_EQ(Buffer_Allocate(&out, 16, 1), 0);
    ASSERT_EQ(Buffer_AddBuffer(&out, data.data(), (uint32_t)data.size()), 0);
    std::string path = Path("image.bin");
    EXPECT_EQ(Buffer_WriteToFile(&out, path.c_str()), 0);
    EXPECT_EQ(Slurp(path), std::string(data.begin(), data.end()));

    Buffer in;
    ASSERT_EQ(Buffer_Allocate(&in, 4, 1), 0);
    // These two bytes show that reading a file appends to the contents instead of replacing them.
    ASSERT_EQ(Buffer_AddUInt16(&in, 0xAABB), 0);
    EXPECT_EQ(Buffer_ReadFromFile(&in, path.c_str()), 0);
    ASSERT_EQ(in.m_DataSize, data.size() + 2);
    EXPECT_EQ(Bytes(in.m_Data, in.m_Data + 2), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(Bytes(in.m_Data + 2, in.m_Data + in.m_DataSize), data);
    EXPECT_EQ(in.m_Unread, in.m_DataSize);
    ExpectConsistent(in);

    // Rewriting with less data leaves no old tail behind.
    Buffer_Reset(&out);
    Buffer_AddString(&out, "short");
    EXPECT_EQ(Buffer_WriteToFile(&out, path.c_str()), 0);
    // Buffer_AddString stores the NUL, so the file has 6 bytes; the explicit length makes the
    // expected string include it.
    EXPECT_EQ(Slurp(path), std::string("short", 6));
    Buffer_Free(&out);
    Buffer_Free(&in);
}

TEST_F(BufferFiles, FailuresLeaveTheBufferAsItWas)
{
    Buffer buf;
    ASSERT_EQ(Buffer_Allocate(&buf, 8, 1), 0);
    Buffer_AddUInt8(&buf, 1);
    EXPECT_EQ(Buffer_ReadFromFile(&buf, Path("missing").c_str()), -1);
    EXPECT_EQ(Buffer_WriteToFile(&buf, Path("no/such/folder").c_str()), -1);
    EXPECT_EQ(Slurp(Path("no/such/folder")), "<missing>");

    std::string empty = Path("empty");
    // Puts one byte into the file first, so the empty write that follows has something to remove.
    EXPECT_EQ(Buffer_WriteToFile(&buf, empty.c_str()), 0);
    Buffer_Reset(&buf);
    EXPECT_EQ(Buffer_WriteToFile(&buf, empty.c_str()), 0);
    EXPECT_EQ(Slurp(empty), "");
    // An empty file is read successfully and adds nothing; it is not treated like a missing one.
    EXPECT_EQ(Buffer_ReadFromFile(&buf, empty.c_str()), 0);
    EXPECT_EQ(buf.m_DataSize, 0u);
    Buffer_Free(&buf);

    // A file larger than a view's room: nothing of it stays behind.
    std::string path = Path("big");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 600 bytes against the 510 left in the view once "hd" is in it.
    for (int i = 0; i < 600; i++)
        fputc('a' + i % 26, f);
    fclose(f);
    uint8_t memory[512];
    Buffer view;
    Buffer_Set(&view, memory, sizeof memory);
    Buffer_AddBuffer(&view, "hd", 2);
    Buffer_ForwardRead(&view, 1);
    // The file does not fit, so any part already appended must be taken back: both the written
    // size and the reader's offset of 1 are as before.
    EXPECT_EQ(Buffer_ReadFromFile(&view, path.c_str()), -3);
    EXPECT_EQ(view.m_DataSize, 2u);
    EXPECT_EQ(Buffer_GetReadAddress(&view), 1u);
    EXPECT_EQ(view.m_Unread, 1u);
    ExpectConsistent(view);
}

namespace {

// Selects the step that FailAt reports as failed. The hook is a plain function, so the choice has
// to pass through this global.
FileFault g_failAt;
int FailAt(FileFault point, const char*)
{
    return point == g_failAt ? 1 : 0;
}

} // namespace

// Makes opening, writing, syncing and renaming fail in turn while an old file exists. After each
// failure the old contents must be complete and the side file ending in ".part" gone.
TEST_F(BufferFiles, AFailedRewriteKeepsThePreviousFile)
{
    std::string path = Path("settings.bin");
    Buffer buf;
    ASSERT_EQ(Buffer_Allocate(&buf, 8, 1), 0);
    Buffer_AddString(&buf, "old");
    ASSERT_EQ(Buffer_WriteToFile(&buf, path.c_str()), 0);
    Buffer_Reset(&buf);
    std::vector<uint8_t> big(10000, 0x55);
    Buffer_AddBuffer(&buf, big.data(), (uint32_t)big.size());

    // The result tells how far the write got: -1 for opening, -3 for writing, -2 for syncing or
    // renaming.
    struct Case { FileFault point; int result; } cases[] = {
        {FILE_FAULT_OPEN_WRITE, -1}, {FILE_FAULT_WRITE, -3}, {FILE_FAULT_SYNC, -2}, {FILE_FAULT_RENAME, -2},
    };
    for (const Case& c : cases) {
        g_failAt = c.point;
        File_SetFaultHook(FailAt);
        EXPECT_EQ(Buffer_WriteToFile(&buf, path.c_str()), c.result) << c.point;
        // The hook stays installed until it is cleared, so leaving it in place would also fail the
        // last write here and those of later tests.
        File_SetFaultHook(NULL);
        EXPECT_EQ(Slurp(path), std::string("old", 4)) << c.point;
        EXPECT_EQ(Slurp(path + ".part"), "<missing>") << c.point;
    }
    // The same write succeeds once the hook is gone, so the failed attempts left nothing in its
    // way.
    EXPECT_EQ(Buffer_WriteToFile(&buf, path.c_str()), 0);
    EXPECT_EQ(Slurp(path), std::string(big.begin(), big.end()));
    Buffer_Free(&buf);
}

namespace {

// Takes the size separately from the data, so a test can build a record whose size is wrong.
// Clearing first zeroes the unused bytes, which whole-record comparisons depend on. The data must
// not be longer than the value's byte area.
ComValue Value(uint8_t type, uint8_t size, const Bytes& data)
{
    ComValue v;
    ComValue_Clear(&v);
    v.type = type;
    v.size = size;
    std::copy(data.begin(), data.end(), v.data.bytes);
    return v;
}

// Builds a numeric value. The type number and T are not checked against each other, so the caller
// has to pair them correctly.
template <typename T>
ComValue Number(uint8_t type, T number)
{
    ComValue v;
    ComValue_Clear(&v);
    v.type = type;
    v.size = sizeof(T);
    memcpy(&v.data, &number, sizeof number); // the machine's own order, as values hold it
    return v;
}

// Cuts the text to COMVALUE_STRING_MAX and relies on the cleared record for the terminator. The
// size counts the NUL: 5 for "Core", 1 for empty text.
ComValue Text(const std::string& text)
{
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_STRING;
    memcpy(v.data.string, text.data(), std::min(text.size(), COMVALUE_STRING_MAX));
    v.size = (uint8_t)(strlen(v.data.string) + 1);
    return v;
}

struct WireBuffer : ::testing::Test {
    Buffer buf;
    void SetUp() override { ASSERT_EQ(Buffer_Allocate(&buf, 4, 1), 0); }
    void TearDown() override
    {
        ExpectConsistent(buf);
        Buffer_Free(&buf);
    }
    // Replaces the contents with the given wire bytes.
    void Load(const Bytes& bytes)
    {
        Buffer_Reset(&buf);
        // data() of an empty vector may be null, so an empty load stops after the reset.
        if (!bytes.empty()) {
            // A failed ASSERT leaves Load, not the test that called it, so the test goes on.
            ASSERT_EQ(Buffer_AddBuffer(&buf, bytes.data(), (uint32_t)bytes.size()), 0);
        }
    }
};

} // namespace

// A value travels as its type byte and then its contents, most significant byte first. A STRING
// ends at its NUL, a BUFFER has a length byte in front, and the UUID, E48ID and MAC types have a
// fixed length and need neither.
TEST_F(WireBuffer, EveryTypeAsBytesAndBack)
{
    const Bytes uuid = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    const Bytes six = {0x00, 0x11, 0xAA, 0xBB, 0xCC, 0xDD};
    struct Case {
        const char* name;
        ComValue value;
        Bytes wire;
        // The reader sets the size by its own rule, which can differ from the size sent: a BOOL
        // goes out with 1 and comes back with 0.
        uint8_t sizeRead;
    } cases[] = {
        {"NONE", Value(ComValue_Type_NONE, 0, {}), {0x00}, 0},
        {"UI8", Number<uint8_t>(ComValue_Type_UI8, 200), {0x01, 0xC8}, 1},
        {"UI16", Number<uint16_t>(ComValue_Type_UI16, 300), {0x02, 0x01, 0x2C}, 2},
        {"UI32", Number<uint32_t>(ComValue_Type_UI32, 0xDEADBEEF), {0x03, 0xDE, 0xAD, 0xBE, 0xEF}, 4},
        {"UI64", Number<uint64_t>(ComValue_Type_UI64, 0x0102030405060708ull),
         {0x04, 1, 2, 3, 4, 5, 6, 7, 8}, 8},
        {"I8", Number<int8_t>(ComValue_Type_I8, -2), {0x05, 0xFE}, 1},
        {"I16", Number<int16_t>(ComValue_Type_I16, -300), {0x06, 0xFE, 0xD4}, 2},
        {"I32", Number<int32_t>(ComValue_Type_I32, -2), {0x07, 0xFF, 0xFF, 0xFF, 0xFE}, 4},
        {"I64", Number<int64_t>(ComValue_Type_I64, INT64_MIN), {0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}, 8},
        {"BOOL", Number<uint8_t>(ComValue_Type_BOOL, 1), {0x09, 0x01}, 0},
        {"BOOL false", Number<uint8_t>(ComValue_Type_BOOL, 0), {0x09, 0x00}, 0},
        {"FLOAT", Number<float>(ComValue_Type_FLOAT, 1.0f), {0x0A, 0x3F, 0x80, 0x00, 0x00}, 4},
        {"DOUBLE", Number<double>(ComValue_Type_DOUBLE, -2.0), {0x0B, 0xC0, 0, 0, 0, 0, 0, 0, 0}, 8},
        {"STRING", Text("Core"), {0x0C, 0x43, 0x6F, 0x72, 0x65, 0x00}, 5},
        {"STRING empty", Text(""), {0x0C, 0x00}, 1},
        {"BUFFER", Value(ComValue_Type_BUFFER, 3, {0xAA, 0xBB, 0xCC}), {0x0D, 0x03, 0xAA, 0xBB, 0xCC}, 3},
        {"BUFFER empty", Value(ComValue_Type_BUFFER, 0, {}), {0x0D, 0x00}, 0},
        {"UUID", Value(ComValue_Type_UUID, 16, uuid), {}, 16},
        {"E48ID", Value(ComValue_Type_E48ID, 6, six), {}, 6},
        {"MAC", Value(ComValue_Type_MAC, 6, six), {}, 6},
        {"IP", Value(ComValue_Type_IP, 4, {192, 168, 1, 2}), {0x11}, 4},
    };
    // The indexes 17 to 19 are the UUID, E48ID and MAC rows above, so inserting a row before them
    // means changing these numbers.
    cases[17].wire = Bytes{0x0E};
    cases[17].wire.insert(cases[17].wire.end(), uuid.begin(), uuid.end());
    cases[18].wire = Bytes{0x0F};
    cases[18].wire.insert(cases[18].wire.end(), six.begin(), six.end());
    cases[19].wire = Bytes{0x10};
    cases[19].wire.insert(cases[19].wire.end(), six.begin(), six.end());

    for (Case& c : cases) {
        Buffer_Reset(&buf);
        // The writer takes a pointer it may write through and can shorten a text, so it gets a
        // copy and the expected value stays as built.
        ComValue sent = c.value;
        EXPECT_EQ(Buffer_AddComValue(&buf, &sent), 0) << c.name;
        EXPECT_EQ(Written(buf), c.wire) << c.name;

        // Old contents of another type, which would show in the memcmp below if the reader did not
        // clear the data area first.
        ComValue got = Number<uint32_t>(ComValue_Type_UI32, 0x55555555);
        EXPECT_EQ(Buffer_ReadComValue(&buf, &got), 0) << c.name;
        EXPECT_EQ(buf.m_Unread, 0u) << c.name;
        EXPECT_EQ(got.type, c.value.type) << c.name;
        EXPECT_EQ(got.size, c.sizeRead) << c.name;
        if (c.value.type == ComValue_Type_IP) {
            // Nothing of an address travels: the value arrives cleared.
            EXPECT_EQ(Bytes(got.data.bytes, got.data.bytes + 4), (Bytes{0, 0, 0, 0}));
        } else {
            EXPECT_EQ(ComValue_Compare(&got, &c.value), 0) << c.name;
            EXPECT_EQ(memcmp(&got.data, &c.value.data, sizeof got.data), 0) << c.name;
        }
    }
}

// A value parsed from its text and the same value read from the wire are the
// same record, size field included, so nothing downstream can tell them apart.
TEST_F(WireBuffer, ParsedAndWireReadValuesAreTheSameRecord)
{
    // IP is not in this list: the wire carries nothing of its address, so such a value could not
    // come back equal.
    const char* texts[] = {
        "NONE()", "UI8(200)", "UI16(300)", "UI32(4000000000)", "UI64(18446744073709551615)",
        "I8(-2)", "I16(-300)", "I32(-70000)", "I64(-9223372036854775808)", "BOOL(True)",
        "BOOL(false)", "FLOAT(21.5)", "DOUBLE(-0.0625)", "STRING(Core)", "STRING()",
        "UUID(a3d1e733-0000-0000-0000-0242ac110002)", "E48ID(0011aabbccdd)", "MAC(0242ac110002)",
    };
    for (const char* text : texts) {
        ComValue parsed;
        ComValue_Clear(&parsed);
        ASSERT_GT(ComValue_Parse(text, &parsed), 0) << text;
        Buffer_Reset(&buf);
        ComValue sent = parsed;
        ASSERT_EQ(Buffer_AddComValue(&buf, &sent), 0) << text;
        ComValue read;
        // Compares the whole record below, so the reader has to set each byte of it; one it
        // skipped would still hold 0x63.
        memset(&read, 0x63, sizeof read);
        ASSERT_EQ(Buffer_ReadComValue(&buf, &read), 0) << text;
        EXPECT_EQ(read.type, parsed.type) << text;
        EXPECT_EQ(read.size, parsed.size) << text;
        EXPECT_EQ(memcmp(&read, &parsed, sizeof read), 0) << text;
    }
}

TEST_F(WireBuffer, RandomNumbersOfEveryWidthRoundTripInOneStream)
{
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    std::vector<ComValue> sent;
    const uint8_t types[] = {ComValue_Type_UI8, ComValue_Type_UI16, ComValue_Type_UI32, ComValue_Type_UI64,
                             ComValue_Type_I8, ComValue_Type_I16, ComValue_Type_I32, ComValue_Type_I64,
                             ComValue_Type_FLOAT, ComValue_Type_DOUBLE};
    // Gives 40 values of each of the ten types in turn. They share one stream, so a read that
    // takes a byte too many or too few also spoils the values after it.
    for (int i = 0; i < 400; i++) {
        uint8_t type = types[i % 10];
        uint64_t bits = random();
        ComValue v;
        switch (type) {
        case ComValue_Type_UI8: v = Number<uint8_t>(type, (uint8_t)bits); break;
        case ComValue_Type_UI16: v = Number<uint16_t>(type, (uint16_t)bits); break;
        case ComValue_Type_UI32: v = Number<uint32_t>(type, (uint32_t)bits); break;
        case ComValue_Type_UI64: v = Number<uint64_t>(type, bits); break;
        case ComValue_Type_I8: v = Number<int8_t>(type, (int8_t)bits); break;
        case ComValue_Type_I16: v = Number<int16_t>(type, (int16_t)bits); break;
        case ComValue_Type_I32: v = Number<int32_t>(type, (int32_t)bits); break;
        case ComValue_Type_I64: v = Number<int64_t>(type, (int64_t)bits); break;
        // Dividing a signed integer keeps the number finite; random bits used directly could form
        // a NaN or an infinity.
        case ComValue_Type_FLOAT: v = Number<float>(type, (float)((int64_t)bits) / 1e9f); break;
        default: v = Number<double>(type, (double)((int64_t)bits) / 1e9); break;
        }
        sent.push_back(v);
        ASSERT_EQ(Buffer_AddComValue(&buf, &v), 0);
    }
    for (const ComValue& v : sent) {
        ComValue got;
        ASSERT_EQ(Buffer_ReadComValue(&buf, &got), 0);
        EXPECT_EQ(got.type, v.type);
        // Eight bytes cover the widest number. For narrower ones this also checks that the bytes
        // behind them are zero.
        EXPECT_EQ(memcmp(&got.data, &v.data, 8), 0) << ComValue_ToString(&v);
    }
    ComValue end;
    // Nothing is left, not even a type byte, which has a code of its own: -2.
    EXPECT_EQ(Buffer_ReadComValue(&buf, &end), -2);
}

TEST_F(WireBuffer, WriterCutsAndNormalises)
{
    // A long STRING goes out as 127 characters and its NUL, and the value
    // itself keeps those 127.
    ComValue text = Text(std::string(200, 'x'));
    ASSERT_EQ(Buffer_AddComValue(&buf, &text), 0);
    Bytes wire = {0x0C};
    // The 127 characters end with a NUL and have no length byte, so with the type byte the value
    // takes 129 bytes.
    wire.insert(wire.end(), 127, 'x');
    wire.push_back(0);
    EXPECT_EQ(Written(buf), wire);
    EXPECT_EQ(std::string(text.data.string), std::string(127, 'x'));

    // Without any NUL in the data area the text still ends at 127.
    Buffer_Reset(&buf);
    memset(text.data.string, 'y', sizeof text.data.string);
    ASSERT_EQ(Buffer_AddComValue(&buf, &text), 0);
    EXPECT_EQ(buf.m_DataSize, 1u + 127u + 1u);

    // Only the byte 1 is sent as true.
    Buffer_Reset(&buf);
    ComValue odd = Number<uint8_t>(ComValue_Type_BOOL, 2);
    ASSERT_EQ(Buffer_AddComValue(&buf, &odd), 0);
    EXPECT_EQ(Written(buf), (Bytes{0x09, 0x00}));

    // A size byte beyond what a value holds never sends bytes from past it.
    Buffer_Reset(&buf);
    // The size claims 200 bytes while the data area holds 129.
    ComValue big = Value(ComValue_Type_BUFFER, 200, Bytes(COMVALUE_DATA_SIZE, 0x5A));
    ASSERT_EQ(Buffer_AddComValue(&buf, &big), 0);
    ASSERT_EQ(buf.m_DataSize, 2u + 129u);
    // The length byte is lowered too, not just the data. If it still said 200, the reader would
    // refuse the value.
    EXPECT_EQ(buf.m_Data[1], 129);
    ComValue back;
    EXPECT_EQ(Buffer_ReadComValue(&buf, &back), 0);
    EXPECT_EQ(back.size, 129);

    // Unknown type numbers go out as the type byte alone.
    Buffer_Reset(&buf);
    ComValue unknown = Value(40, 0, {1, 2, 3});
    // The writer reports success and drops the data, whereas the reader answers -3 to type numbers
    // it does not know.
    EXPECT_EQ(Buffer_AddComValue(&buf, &unknown), 0);
    EXPECT_EQ(Written(buf), (Bytes{40}));
}

// One of the view's 4 bytes is already used. The type byte would fit in the other 3, but the whole
// value would not, so the type byte has to be taken back. Otherwise a reader would take what
// follows for its contents.
TEST(BufferWire, WriterLeavesNoHalfValueWhenFull)
{
    struct Case { const char* name; ComValue value; } cases[] = {
        {"UI32", Number<uint32_t>(ComValue_Type_UI32, 7)},
        {"DOUBLE", Number<double>(ComValue_Type_DOUBLE, 1.5)},
        {"STRING", Text("Core")},
        {"BUFFER", Value(ComValue_Type_BUFFER, 3, {1, 2, 3})},
        {"UUID", Value(ComValue_Type_UUID, 16, Bytes(16, 0xAB))},
        {"MAC", Value(ComValue_Type_MAC, 6, Bytes(6, 0xCD))},
    };
    for (Case& c : cases) {
        uint8_t memory[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        Buffer view;
        Buffer_Set(&view, memory, sizeof memory);
        Buffer_AddUInt8(&view, 0x77);
        EXPECT_EQ(Buffer_AddComValue(&view, &c.value), -1) << c.name;
        // The byte added beforehand is still the whole content, so the failed append has neither
        // grown nor shrunk the data.
        EXPECT_EQ(view.m_DataSize, 1u) << c.name;
        EXPECT_EQ(view.m_Unread, 1u) << c.name;
        ExpectConsistent(view);
    }
    uint8_t one[1];
    Buffer view;
    // With no room at all even NONE fails, although its wire form is a single byte.
    Buffer_Set(&view, one, 0);
    ComValue none = Value(ComValue_Type_NONE, 0, {});
    EXPECT_EQ(Buffer_AddComValue(&view, &none), -1);
}

TEST_F(WireBuffer, ReaderOnShortOrHostileBytes)
{
    // The reader accepts 128 characters, one more than the writer sends, so both sides of that
    // limit are tried.
    std::string s128(128, 'a'), s130(130, 'b');
    Bytes str128 = {0x0C}, str130 = {0x0C}, str128open = {0x0C}, buf129 = {0x0D, 129};
    str128.insert(str128.end(), s128.begin(), s128.end());
    str128.push_back(0);
    str130.insert(str130.end(), s130.begin(), s130.end());
    str130.push_back(0);
    str128open.insert(str128open.end(), s128.begin(), s128.end());
    buf129.insert(buf129.end(), 129, 0x42);

    // Results in this table: -2 for no bytes at all, -3 for an unknown type, 1 for a number cut
    // short or a BUFFER length above 129, and -1 for other contents that are incomplete. The type
    // byte is consumed even then, and cut contents mostly stay unread. An open STRING is the
    // exception: its characters are consumed while looking for the NUL. Type and size may already
    // be set when a read fails.
    struct Case {
        const char* name;
        Bytes wire;
        int result;
        uint8_t type;
        uint8_t size;
        uint32_t left;   // bytes still unread afterwards
        std::string text; // STRING contents
    } cases[] = {
        {"empty", {}, -2, 99, 99, 0, ""},
        {"type 18", {0x12, 0x01}, -3, 18, 0, 1, ""},
        {"type 255", {0xFF}, -3, 255, 0, 0, ""},
        {"UI8 cut", {0x01}, 1, ComValue_Type_UI8, 1, 0, ""},
        {"UI16 cut", {0x02, 0x01}, 1, ComValue_Type_UI16, 2, 1, ""},
        {"UI32 cut", {0x03, 1, 2, 3}, 1, ComValue_Type_UI32, 4, 3, ""},
        {"UI64 cut", {0x04, 1, 2, 3, 4, 5, 6, 7}, 1, ComValue_Type_UI64, 8, 7, ""},
        {"I64 cut", {0x08}, 1, ComValue_Type_I64, 8, 0, ""},
        {"FLOAT cut", {0x0A, 0x3F, 0x80, 0x00}, 1, ComValue_Type_FLOAT, 4, 3, ""},
        {"DOUBLE cut", {0x0B, 0x3F}, 1, ComValue_Type_DOUBLE, 8, 1, ""},
        {"BOOL none", {0x09}, -1, ComValue_Type_BOOL, 0, 0, ""},
        {"BOOL 2 is true", {0x09, 0x02, 0x09}, 0, ComValue_Type_BOOL, 0, 1, ""},
        {"STRING nothing", {0x0C}, -1, ComValue_Type_STRING, 0, 0, ""},
        {"STRING open", {0x0C, 'a', 'b'}, -1, ComValue_Type_STRING, 0, 0, ""},
        {"STRING 128", str128, 0, ComValue_Type_STRING, 129, 0, s128},
        {"STRING 128 open", str128open, -1, ComValue_Type_STRING, 0, 0, ""},
        {"STRING 130", str130, 0, ComValue_Type_STRING, 129, 2, std::string(128, 'b')},
        {"STRING then more", {0x0C, 'h', 'i', 0, 0x01}, 0, ComValue_Type_STRING, 3, 1, "hi"},
        {"BUFFER no length", {0x0D}, -1, ComValue_Type_BUFFER, 0, 0, ""},
        {"BUFFER 129", buf129, 0, ComValue_Type_BUFFER, 129, 0, ""},
        {"BUFFER 130", {0x0D, 130, 1, 2}, 1, ComValue_Type_BUFFER, 0, 2, ""},
        {"BUFFER 255", {0x0D, 255}, 1, ComValue_Type_BUFFER, 0, 0, ""},
        {"BUFFER short", {0x0D, 3, 1, 2}, -1, ComValue_Type_BUFFER, 0, 2, ""},
        {"UUID short", {0x0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, -1, ComValue_Type_UUID, 16, 15, ""},
        {"E48ID short", {0x0F, 1, 2, 3, 4, 5}, -1, ComValue_Type_E48ID, 6, 5, ""},
        {"MAC short", {0x10, 1, 2, 3, 4, 5}, -1, ComValue_Type_MAC, 6, 5, ""},
        {"NONE", {0x00, 0x01}, 0, ComValue_Type_NONE, 0, 1, ""},
        {"IP", {0x11, 192, 168}, 0, ComValue_Type_IP, 4, 2, ""},
    };
    for (const Case& c : cases) {
        Load(c.wire);
        ComValue got;
        memset(&got, 0x63, sizeof got);
        // These match the expectation of the "empty" row, which must leave both fields untouched.
        // 0x63 is 99 as well.
        got.type = 99;
        got.size = 99;
        EXPECT_EQ(Buffer_ReadComValue(&buf, &got), c.result) << c.name;
        EXPECT_EQ(got.type, c.type) << c.name;
        EXPECT_EQ(got.size, c.size) << c.name;
        EXPECT_EQ(buf.m_Unread, c.left) << c.name;
        if (c.type == ComValue_Type_STRING) {
            // Always terminated, whatever arrived.
            EXPECT_EQ(memchr(got.data.string, 0, COMVALUE_STRING_MAX + 1) != NULL, true) << c.name;
            EXPECT_EQ(std::string(got.data.string), c.text) << c.name;
        }
        if (c.result == -2) {
            EXPECT_EQ(got.data.bytes[0], 0x63) << "an empty buffer leaves the value untouched";
        }
        ExpectConsistent(buf);
    }

    Load({0x09, 0x02});
    ComValue flag;
    ASSERT_EQ(Buffer_ReadComValue(&buf, &flag), 0);
    // On reading, a nonzero byte counts as true and is stored as 1. The writer is stricter and
    // sends 2 as 0.
    EXPECT_EQ(flag.data.boolean, 1);
}

// Reads contents without a type byte, so the caller must set the type first. 01 2C is 1 * 256 + 44
// = 300.
TEST_F(WireBuffer, LoadFromBufferTakesTheTypeAlreadySet)
{
    Load({0x01, 0x2C, 0x07});
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_UI16;
    EXPECT_EQ(Buffer_LoadFromBuffer(&buf, &v), 0);
    EXPECT_EQ(v.data.ui16, 300);
    EXPECT_EQ(v.size, 2);
    v.type = 18;
    // An unknown type is refused before anything is consumed, so the last byte is still unread.
    EXPECT_EQ(Buffer_LoadFromBuffer(&buf, &v), -3);
    EXPECT_EQ(buf.m_Unread, 1u);
}

// An identifier takes exactly 16 bytes with no type or length in front. Note the differing
// results: ComID_Parse and ComID_Compare give 1 for success and equality, the buffer calls give 0
// for success.
TEST_F(WireBuffer, IdentifiersAsTheirSixteenBytes)
{
    ComID device;
    ASSERT_EQ(ComID_Parse("a3d1e733-0000-0000-0000-0242ac110002", &device), 1);
    ASSERT_EQ(Buffer_AddComID(&buf, &device), 0);
    EXPECT_EQ(Written(buf), (Bytes{0xa3, 0xd1, 0xe7, 0x33, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x02, 0x42, 0xac, 0x11, 0x00, 0x02}));
    ComID point;
    ComID_Clear(&point);
    memcpy(point.deviceType, "\x01\x02\x03\x04", 4);
    point.index = 0x1234;
    point.type = 3;
    point.valueType = ComValue_Type_STRING;
    point.S1 = COMID_S1_WRITABLE | COMID_S1_READABLE;
    point.S2 = 0x99; // not part of the packed form
    memcpy(point.deviceID, "\xAA\xBB\xCC\xDD\xEE\xFF", 6);
    ASSERT_EQ(Buffer_AddComID(&buf, &point), 0);
    // The second identifier starts at offset 16. The index 0x1234 goes out as 12 34, followed by
    // type 03, value type 0C, a zero byte, the S1 flags 03 and the six device bytes.
    EXPECT_EQ(Bytes(buf.m_Data + 16, buf.m_Data + 32), (Bytes{0x01, 0x02, 0x03, 0x04, 0x12, 0x34, 0x03, 0x0C,
                                                              0x00, 0x03, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    EXPECT_EQ(Buffer_AddComID(&buf, NULL), -1);

    ComID got;
    ComID_Clear(&got);
    ASSERT_EQ(Buffer_ReadComID(&buf, &got), 0);
    EXPECT_EQ(ComID_Compare(&got, &device), 1);
    ASSERT_EQ(Buffer_ReadComID(&buf, &got), 0);
    // The comparison gives 1 although the 0x99 in S2 did not travel, so S2 is no reliable part of
    // an identifier that was received.
    EXPECT_EQ(ComID_Compare(&got, &point), 1);
    EXPECT_EQ(got.S1, COMID_S1_WRITABLE | COMID_S1_READABLE);
    EXPECT_EQ(buf.m_Unread, 0u);
}

// Each row changes one byte of a valid identifier. The rows fix the limits: type up to 9, value
// type up to 17, flags within 07, and a zero byte at offset 8.
TEST_F(WireBuffer, IdentifiersThatBreakARuleAreRefusedAndConsumed)
{
    const Bytes good = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0x01, 0x03, 0, 0x07, 2, 0x42, 0xac, 0x11, 0, 2};
    struct Case { const char* name; int offset; uint8_t byte; int result; } cases[] = {
        {"valid", 0, 0xa3, 0},
        {"reserved byte 01", 8, 0x01, -3},
        {"flags 08", 9, 0x08, -3},
        {"flags 80", 9, 0x80, -3},
        {"type 10", 6, 10, -3},
        {"type 9", 6, 9, 0},
        {"value type 18", 7, 18, -3},
        {"value type 17", 7, 17, 0},
    };
    for (const Case& c : cases) {
        Bytes wire = good;
        wire[c.offset] = c.byte;
        // One extra byte marks the end: if it alone is left, all 16 were consumed, and the stream
        // can go on after a refused identifier.
        wire.push_back(0x5A);
        Load(wire);
        ComID got;
        ComID_Clear(&got);
        // This marker must survive a refusal, which shows that the fields are checked before any
        // of them reach the caller.
        got.index = 0x7777;
        EXPECT_EQ(Buffer_ReadComID(&buf, &got), c.result) << c.name;
        EXPECT_EQ(buf.m_Unread, 1u) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(got.index, 0x7777) << c.name;
        }
    }
    // Type 0 with a value type set is not an identifier either.
    Bytes zeroType = good;
    // The value type in the valid bytes is 03, so zeroing the type at offset 6 gives the forbidden
    // combination.
    zeroType[6] = 0;
    Load(zeroType);
    ComID got;
    EXPECT_EQ(Buffer_ReadComID(&buf, &got), -3);

    // A short identifier differs from an invalid one: 15 bytes give -1 and stay unread, so the
    // caller can try again once more data has arrived.
    Load(Bytes(good.begin(), good.begin() + 15));
    EXPECT_EQ(Buffer_ReadComID(&buf, &got), -1);
    EXPECT_EQ(buf.m_Unread, 15u);
}
