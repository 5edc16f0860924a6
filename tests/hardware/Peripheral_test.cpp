/*
 * Pins the byte layout of the hardware settings and peripheral records, the result code for each
 * way a record can be cut short, and the life of a Peripheral object on an in-memory store. The
 * record tests work on raw buffers alone: View presents hand-made bytes for parsing, and Bytes
 * copies out what a writer produced. The store tests share a fixture that fixes the clock, so
 * whole records can be compared byte for byte. They usually set up a peripheral, save it, dispose
 * of it and initialize the same index again, which makes the second object come from the store.
 */
#include "hardware/Peripheral.h"

#include "foundation/Buffer.h"
#include "hardware/HWFS.h"
#include "hardware/Hardware.h"
#include "hardware/HardwareMemory.h"
#include "hardware/PeripheralTypes.h"
#include "support/FakeClock.h"
#include "support/MemoryStore.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies all the bytes written, counted from the start of the storage, so bytes that were already
// read are included.
std::vector<uint8_t> Bytes(Buffer* b) { return std::vector<uint8_t>(b->m_Data, b->m_Data + b->m_DataSize); }

// The returned Buffer points into the vector's own storage, so the vector must outlive it and must
// not grow meanwhile. Buffer_Set alone describes an empty buffer; the forward write is what marks
// the bytes as present and ready to be read.
Buffer View(std::vector<uint8_t>& bytes)
{
    // An empty vector may have no storage: the view then lies on a byte of its own.
    static uint8_t none;
    Buffer b;
    Buffer_Set(&b, bytes.empty() ? &none : bytes.data(), (uint32_t)bytes.size());
    Buffer_ForwardWrite(&b, (uint32_t)bytes.size());
    return b;
}

// The 32 bytes are 1 for the version, 8 for saveTime, 2 for peripheralCount, 4 for fwTarget and a
// fixed 17 for fwRelease. "develop" takes 7 of those 17 and zeros fill the other 10.
TEST(HardwareSettingsRecord, WritesTheThirtyTwoBytesBigEndian)
{
    HardwareSettings s{};
    s.saveTime = 0x0102030405060708ull;
    s.peripheralCount = 0x0A0B;
    s.fwTarget = 0x11223344;
    strcpy(s.fwRelease, "develop");
    uint8_t storage[64];
    Buffer b;
    Buffer_Set(&b, storage, sizeof storage);
    ASSERT_EQ(Hardware_WriteBuffer(&b, &s), 0);
    const std::vector<uint8_t> expected = {0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B,
                                           0x11, 0x22, 0x33, 0x44, 'd',  'e',  'v',  'e',  'l',  'o',  'p',
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(Bytes(&b), expected);
    HardwareSettings back{};
    ASSERT_EQ(Hardware_ReadBuffer(&b, &back), 0);
    EXPECT_EQ(back.saveTime, s.saveTime);
    EXPECT_EQ(back.peripheralCount, s.peripheralCount);
    EXPECT_EQ(back.fwTarget, s.fwTarget);
    EXPECT_STREQ(back.fwRelease, "develop");
    // One byte short of a whole record: the writer must refuse it with -1.
    uint8_t small[31];
    Buffer tight;
    Buffer_Set(&tight, small, sizeof small);
    EXPECT_EQ(Hardware_WriteBuffer(&tight, &s), -1);
}

TEST(HardwareSettingsRecord, ParseResultsByLength)
{
    // The first 15 bytes are the version, saveTime 9, peripheralCount 3 and fwTarget 2. The loop
    // adds the 17 letters a to q, which makes 32.
    std::vector<uint8_t> whole = {0x04, 0, 0, 0, 0, 0, 0, 0, 9, 0, 3, 0, 0, 0, 2};
    for (int i = 0; i < 17; i++)
        whole.push_back((uint8_t)('a' + i));   // a release field without a terminator
    // Each length stops inside another field. 8 bytes hold the version and 7 of the 8 time bytes,
    // hence -3; 14 hold 3 of the 4 fwTarget bytes, hence -5; 31 lack the last release byte, hence
    // -6. Length 1 gets version 5 to reach the version check.
    struct Case {
        size_t length;
        uint8_t version;
        int result;
    } cases[] = {
        {0, 4, -1}, {1, 5, -2}, {8, 4, -3}, {10, 4, -4}, {14, 4, -5}, {31, 4, -6}, {32, 4, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + (long)c.length);
        // Length 0 leaves no element to write the version into.
        if (!bytes.empty())
            bytes[0] = c.version;
        Buffer b = View(bytes);
        HardwareSettings s{};
        EXPECT_EQ(Hardware_ReadBuffer(&b, &s), c.result) << c.length;
        if (c.result == 0) {
            EXPECT_EQ(s.saveTime, 9u);
            EXPECT_EQ(s.peripheralCount, 3u);
            EXPECT_EQ(s.fwTarget, 2u);
            EXPECT_STREQ(s.fwRelease, "abcdefghijklmnop") << "cut to 16 characters";
        }
    }
}

// Unlike the fixed release field above, the name has a variable length and ends at its zero byte.
// A missing terminator is an error of its own, and a name beyond 32 characters is cut, not
// refused.
TEST(PeripheralRecord, ParseResultsAndNameLengths)
{
    // Builds the 13 bytes ahead of the name: version 2, saveTime 7, type 5, channel 1, direction 1
    // and extra 9. With nul false the name runs to the end of the data.
    auto record = [](const std::string& name, bool nul) {
        std::vector<uint8_t> r = {0x02, 0, 0, 0, 0, 0, 0, 0, 7, 0x05, 0x01, 0x01, 0x09};
        // Byte by byte: gcc 12 at -O2 misreads a vector insert from a string as out of bounds.
        for (char c : name)
            r.push_back((uint8_t)c);
        if (nul)
            r.push_back(0);
        return r;
    };
    // The codes fall by one for each field that is missing: 4 bytes hold only part of the time, 9
    // lack the type, 10 the channel, 11 the direction and 12 the extra byte. The 40-character name
    // must come back as its first 32.
    struct Case {
        std::vector<uint8_t> bytes;
        int result;
        const char* name;
    } cases[] = {
        {{}, -1, ""},
        {{0x01}, -2, ""},
        {{0x02, 0, 0, 0}, -3, ""},
        {{0x02, 0, 0, 0, 0, 0, 0, 0, 7}, -4, ""},
        {{0x02, 0, 0, 0, 0, 0, 0, 0, 7, 5}, -5, ""},
        {{0x02, 0, 0, 0, 0, 0, 0, 0, 7, 5, 1}, -6, ""},
        {{0x02, 0, 0, 0, 0, 0, 0, 0, 7, 5, 1, 1}, -7, ""},
        {record("AI1", false), -8, ""},
        {record("", true), 0, ""},
        {record("AI1", true), 0, "AI1"},
        {record(std::string(32, 'n'), true), 0, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {record(std::string(40, 'x'), true), 0, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    };
    for (Case& c : cases) {
        Buffer b = View(c.bytes);
        PeripheralRecord r{};
        EXPECT_EQ(Peripheral_ReadBuffer(&b, &r), c.result) << c.bytes.size();
        if (c.result != 0)
            continue;
        EXPECT_STREQ(r.name, c.name);
        EXPECT_EQ(r.saveTime, 7u);
        EXPECT_EQ(r.type, 5);
        EXPECT_EQ(r.channel, 1);
        EXPECT_EQ(r.direction, 1);
        EXPECT_EQ(r.extra, 9);
        // In a full record the parameter block follows the name. Characters left over from a cut
        // name would be read as the start of that block.
        EXPECT_EQ(b.m_Unread, 0u) << "the whole name, cut or not, is consumed";
    }
}

// A Slave Hardware on an in-memory store: records without a link.
class PeripheralStoreTest : public ::testing::Test {
protected:
    // The order matters: the store is attached to the memory before HWFS is initialized on it, and
    // the hardware is then given that file system. The clock comes first so that saveTime has a
    // known value in every record.
    void SetUp() override
    {
        FakeClock::wallMS = 1704283207500ull;
        FakeClock::Install();
        ASSERT_TRUE(folder.ok());
        store.Attach(&memory);
        ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
        ASSERT_EQ(Hardware_InitializePtr(HardwareRole_Slave, nullptr, &fs, &hardware), 0);
    }
    // The reverse of SetUp: the hardware holds a pointer to fs and so is disposed of before it.
    void TearDown() override
    {
        Hardware_DisposePtr(&hardware);
        HWFS_Dispose(&fs);
        FakeClock::Remove();
    }
    // Returns a copy, as the storage ends with the call. The check is an EXPECT because a gtest
    // ASSERT can only be used in a function that returns void.
    std::vector<uint8_t> Built(Peripheral* p)
    {
        uint8_t storage[PERIPHERAL_RECORD_MAX];
        Buffer b;
        Buffer_Set(&b, storage, sizeof storage);
        EXPECT_EQ(Peripheral_BuildBuffer(p, &b), 0);
        return Bytes(&b);
    }
    TempFolder folder;
    MemoryStore store;
    HardwareMemory memory{};
    HWFS fs{};
    Hardware* hardware = nullptr;
};

// The longest name and the digital input block together fill PERIPHERAL_RECORD_MAX: 13 bytes of
// header, 32 of name, 1 terminator and 34 of block. The block is a version, the mode and four
// 8-byte parameters.
TEST_F(PeripheralStoreTest, ADigitalInputRecordIsEightyBytesAtMost)
{
    Peripheral* p = nullptr;
    ASSERT_EQ(Peripheral_InitializePtr(hardware, 0, &p), 1) << "defaults written";
    ASSERT_EQ(Peripheral_Setup(p, 3, PeripheralType_DigitalInput, PeripheralDirection_Input,
                               "0123456789abcdefghijklmnopqrstuv"), 0);
    Peripheral_DigitalInput* d = (Peripheral_DigitalInput*)p->parameters;
    ASSERT_NE(d, nullptr);
    d->mode = 7;
    d->parameters[0] = 0x0102030405060708ull;
    d->parameters[3] = 0xFFull;
    // The time bytes are the fixture's clock, 1704283207500 = 0x018CCF31F74C. Type 2, channel 3,
    // direction 1 and extra 0 come after them.
    std::vector<uint8_t> expected = {0x02, 0x00, 0x00, 0x01, 0x8C, 0xCF, 0x31, 0xF7, 0x4C, 0x02, 0x03, 0x01, 0x00};
    for (char c : std::string("0123456789abcdefghijklmnopqrstuv"))
        expected.push_back((uint8_t)c);
    expected.push_back(0);
    const std::vector<uint8_t> block = {0x01, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    expected.insert(expected.end(), block.begin(), block.end());
    ASSERT_EQ(expected.size(), PERIPHERAL_RECORD_MAX);
    EXPECT_EQ(Built(p), expected);
    ASSERT_EQ(Peripheral_Save(p), 0);
    // With the first object gone, the bytes compared below can only come from the store.
    Peripheral_DisposePtr(&p);

    Peripheral* again = nullptr;
    ASSERT_EQ(Peripheral_InitializePtr(hardware, 0, &again), 0) << "loaded";
    EXPECT_EQ(Built(again), expected);
    Peripheral_DisposePtr(&again);
}

// Each type gets its own index, a channel one above its number and a direction that alternates
// between 1 and 2, so a record read from the wrong index would differ.
TEST_F(PeripheralStoreTest, EveryTypeSurvivesSaveAndLoad)
{
    for (uint8_t type = 0; type < PERIPHERAL_TYPE_COUNT; type++) {
        Peripheral* p = nullptr;
        ASSERT_GE(Peripheral_InitializePtr(hardware, type, &p), 0);
        ASSERT_EQ(Peripheral_Setup(p, (uint8_t)(type + 1), type, (uint8_t)(1 + type % 2), "P"), 0) << (int)type;
        // A type has a parameter object exactly when the table holds an init function for it.
        EXPECT_EQ(p->parameters != nullptr, Peripheral_Functions_Init[type] != nullptr) << (int)type;
        EXPECT_EQ(Peripheral_ComValueType[type], Peripheral_Type_ComValue[type]);
        if (p->parameters != nullptr && type != PeripheralType_RGB) {
            // The first parameter byte after the peripheral pointer: mode,
            // measurement type, or the first of the u32/u16 fields.
            switch (type) {
            case PeripheralType_DigitalInput: ((Peripheral_DigitalInput*)p->parameters)->parameters[2] = 99; break;
            case PeripheralType_DigitalOutput: ((Peripheral_DigitalOutput*)p->parameters)->mode = 3; break;
            case PeripheralType_AnalogInput: ((Peripheral_AnalogInput*)p->parameters)->measurementType = 6; break;
            case PeripheralType_AnalogOutput: ((Peripheral_AnalogOutput*)p->parameters)->parameters[1] = 77; break;
            case PeripheralType_RTC: ((Peripheral_RTC*)p->parameters)->parameter = 0xBEEF; break;
            default: break;
            }
        }
        std::vector<uint8_t> before = Built(p);
        // 13 bytes of header, then "P" and its terminator, then the block size listed for the
        // type. A new field in a block must be added to that table too.
        EXPECT_EQ(before.size(), 13u + 2u + Peripheral_Function_FileSize[type]) << (int)type;
        ASSERT_EQ(Peripheral_Save(p), 0);
        Peripheral_DisposePtr(&p);
        ASSERT_EQ(Peripheral_InitializePtr(hardware, type, &p), 0) << (int)type;
        EXPECT_EQ(Built(p), before) << (int)type;
        Peripheral_DisposePtr(&p);
    }
}

TEST_F(PeripheralStoreTest, InvalidStoredTypeIsReplacedByDefaults)
{
    Peripheral* p = nullptr;
    ASSERT_GE(Peripheral_InitializePtr(hardware, 4, &p), 0);
    ASSERT_EQ(Peripheral_Setup(p, 1, PeripheralType_Bool, PeripheralDirection_Output, "X"), 0);
    // Set directly in the record, because Peripheral_Setup refuses type 11 with -3, as checked
    // below. Saving does not check the type; loading does.
    p->record.type = 11;   // written as the board could have
    ASSERT_EQ(Peripheral_Save(p), 0);
    Peripheral_DisposePtr(&p);
    ASSERT_EQ(Peripheral_InitializePtr(hardware, 4, &p), 1) << "unreadable: defaults";
    EXPECT_EQ(p->record.type, 0);
    EXPECT_STREQ(p->record.name, "");
    EXPECT_EQ(Peripheral_SetupType(p, 11, nullptr), -3);
    EXPECT_EQ(Peripheral_Setup(p, 1, 11, 1, "Y"), -3);
    Peripheral_DisposePtr(&p);
}

TEST_F(PeripheralStoreTest, ATypeChangeReadsIntoAFreshObject)
{
    Peripheral* p = nullptr;
    ASSERT_GE(Peripheral_InitializePtr(hardware, 0, &p), 0);
    ASSERT_EQ(Peripheral_Setup(p, 1, PeripheralType_AnalogInput, PeripheralDirection_Input, "AI"), 0);
    ((Peripheral_AnalogInput*)p->parameters)->parameters[2] = 1234;
    // A block of type 2 with only its version and mode: the rest stays zero.
    std::vector<uint8_t> block = {0x01, 0x04};
    Buffer b = View(block);
    // A block that ends early is accepted, and the fields it lacks keep the value of a new object.
    // The 1234 set above would show if the old object's memory were reused as it was.
    ASSERT_EQ(Peripheral_SetupType(p, PeripheralType_DigitalInput, &b), 0);
    ASSERT_EQ(p->parametersType, PeripheralType_DigitalInput);
    Peripheral_DigitalInput* d = (Peripheral_DigitalInput*)p->parameters;
    EXPECT_EQ(d->mode, 4);
    for (uint64_t v : d->parameters)
        EXPECT_EQ(v, 0u);
    std::vector<uint8_t> badVersion = {0x02};
    Buffer bad = View(badVersion);
    EXPECT_EQ(Peripheral_SetupType(p, PeripheralType_DigitalInput, &bad), -2);
    ASSERT_EQ(Peripheral_SetupType(p, PeripheralType_Bool, nullptr), 0);
    EXPECT_EQ(p->parameters, nullptr) << "a type without a module has no object";
    Peripheral_DisposePtr(&p);
}

// A new value must clear nextSend, while an equal one returns 1 and leaves it alone. 999 is only a
// marker that shows which of the two happened.
TEST_F(PeripheralStoreTest, ValuesAndOwnership)
{
    Peripheral* p = nullptr;
    ASSERT_GE(Peripheral_InitializePtr(hardware, 0, &p), 0);
    ASSERT_EQ(Peripheral_Setup(p, 1, PeripheralType_RTC, PeripheralDirection_Input, "INT/RTC"), 0);
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetUInt64(&v, 5);
    p->nextSend = 999;
    EXPECT_EQ(Peripheral_SetValue(p, &v), 0);
    EXPECT_EQ(p->nextSend, 0u);
    p->nextSend = 999;
    EXPECT_EQ(Peripheral_SetValue(p, &v), 1) << "equal: nothing sent again";
    EXPECT_EQ(p->nextSend, 999u);

    p->received = v;
    ComValue out;
    // A type mismatch returns -1 and leaves the received value in place, as the next call still
    // finds it. The last argument decides whether a successful read also takes the value: 0 keeps
    // it, 1 clears it to NONE.
    EXPECT_EQ(Peripheral_GetValue(p, ComValue_Type_BOOL, &out, 1), -1);
    EXPECT_EQ(Peripheral_GetValue(p, ComValue_Type_UI64, &out, 0), 0);
    EXPECT_EQ(p->received.type, ComValue_Type_UI64);
    EXPECT_EQ(Peripheral_GetValue(p, ComValue_Type_UI64, &out, 1), 0);
    EXPECT_EQ(out.data.ui64, 5u);
    EXPECT_EQ(p->received.type, ComValue_Type_NONE);

    // Only the addresses of a and b matter; they serve as two different owners.
    int a = 0, b = 0;
    void* params = nullptr;
    // Taking twice with the same owner returns 1, not an error. Another owner can neither take nor
    // release until the holder has released, after which b succeeds.
    struct Step {
        int (*op)(Peripheral*, void**, void*);
        void* owner;
        int result;
    } steps[] = {
        {Peripheral_ReleaseOwnership, &a, -1}, {Peripheral_TakeOwnership, &a, 0},   {Peripheral_TakeOwnership, &a, 1},
        {Peripheral_TakeOwnership, &b, -1},    {Peripheral_ReleaseOwnership, &b, -1}, {Peripheral_ReleaseOwnership, &a, 0},
        {Peripheral_TakeOwnership, &b, 0},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++)
        EXPECT_EQ(steps[i].op(p, &params, steps[i].owner), steps[i].result) << i;
    EXPECT_EQ(p->owner, &b);
    // params began as null, so taking ownership is what handed out the pointer to the parameter
    // object.
    EXPECT_EQ(params, p->parameters);
    Peripheral_DisposePtr(&p);
}

} // namespace
