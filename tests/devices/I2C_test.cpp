// The software I2C master against a simulated slave on wired-AND lines.
#include "devices/I2C.h"

#include "support/SimulatedAPDS9960.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The shift makes 0x72, the address byte for writing; with bit zero set for reading it becomes
// 0x73. The calls below take this shifted form, not the plain 0x39.
const uint8_t kAddress = 0x39 << 1; // the address byte of the simulated sensor

// Joins one bus to one simulated slave for each test. The checks in TearDown run after the test's
// own, so a test that leaves a transmission open fails even when its own expectations hold.
class I2CTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: initializing gives the bus placeholder pins, as the last test shows,
        // and I2C_SetPins then puts the simulated lines in their place.
        ASSERT_EQ(I2C_Initialize(&bus_), 0);
        I2CPins pins = sim_.Pins();
        I2C_SetPins(&bus_, &pins);
    }
    void TearDown() override
    {
        // Whatever happened, the bus is left free: stopped, both lines
        // released, no transmission open, every transfer hook paired.
        EXPECT_TRUE(sim_.errors.empty()) << sim_.errors.front();
        EXPECT_TRUE(sim_.Idle());
        EXPECT_EQ(sim_.SDA(), 1);
        EXPECT_EQ(sim_.SCL(), 1);
        EXPECT_EQ(bus_.open, 0);
        EXPECT_EQ(sim_.hookStarts, sim_.hookEnds);
    }

    I2C bus_;
    SimulatedAPDS9960 sim_;
};

enum Op { kBegin, kWrite, kWriteBuffer, kRead, kReadBuffer, kReadFromReg };

// Runs one operation of the table with fixed data, so that the cases differ just in the operation
// and the refused byte. The final -100 is no expected result, so an unhandled Op would fail its
// case.
int RunOp(I2C* bus, Op op, uint8_t* out)
{
    const uint8_t data[2] = {0x01, 0x80};
    switch (op) {
    case kBegin: {
        int r = I2C_BeginTransmission(bus, kAddress, 0);
        // A begin that succeeded stays open and must be ended here. A refused one is not ended,
        // because the test expects the bus to be stopped already.
        if (r == 0)
            I2C_EndTransmission(bus);
        return r;
    }
    case kWrite: return I2C_Write(bus, kAddress, data, 2);
    case kWriteBuffer: return I2C_WriteBuffer(bus, kAddress, 0x40, 1, data, 2);
    case kRead: return I2C_Read(bus, kAddress, out, 2);
    case kReadBuffer: return I2C_ReadBuffer(bus, kAddress, 0x40, 1, out, 2);
    case kReadFromReg: return I2C_ReadFromReg(bus, kAddress, 0x40, out, 2);
    }
    return -100;
}

// The result tells which stage was refused. For writebuf, byte 0 is the address (1), byte 1 the
// register (2), bytes 2 and 3 the data (3). The fromreg results 1, 2, 1, 3 are those of a write
// followed by those of a plain read.
TEST_F(I2CTest, RefusedByteGivesItsResultAndTheBusIsStopped)
{
    struct Case {
        Op op;
        const char* name;
        int nackAt; // the received byte the slave refuses, -1 none
        int result;
    } cases[] = {
        {kBegin, "begin", -1, 0},          {kBegin, "begin", 0, 1},
        {kWrite, "write", -1, 0},          {kWrite, "write", 0, 1},
        {kWrite, "write", 1, 2},           {kWrite, "write", 2, 2},
        {kWriteBuffer, "writebuf", -1, 0}, {kWriteBuffer, "writebuf", 0, 1},
        {kWriteBuffer, "writebuf", 1, 2},  {kWriteBuffer, "writebuf", 2, 3},
        {kWriteBuffer, "writebuf", 3, 3},  {kRead, "read", -1, 0},
        {kRead, "read", 0, 1},             {kRead, "read", 1, 3},
        {kReadBuffer, "readbuf", -1, 0},   {kReadBuffer, "readbuf", 0, 1},
        {kReadBuffer, "readbuf", 1, 2},    {kReadBuffer, "readbuf", 2, 3},
        {kReadFromReg, "fromreg", -1, 0},  {kReadFromReg, "fromreg", 0, 1},
        {kReadFromReg, "fromreg", 1, 2},   {kReadFromReg, "fromreg", 2, 1},
        {kReadFromReg, "fromreg", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " refusing byte " + std::to_string(c.nackAt));
        sim_.log.clear();
        // nackAt counts received bytes from 0, so the count has to start afresh for each case.
        sim_.received = 0;
        sim_.nackAt = c.nackAt;
        sim_.regs[0x40] = 0x5A;
        sim_.regs[0x41] = 0xC3;
        // 0xEE differs from both the register values and zero, so a buffer that was left untouched
        // shows up in either comparison.
        uint8_t out[2] = {0xEE, 0xEE};
        EXPECT_EQ(RunOp(&bus_, c.op, out), c.result);
        EXPECT_TRUE(sim_.Idle());
        EXPECT_EQ(bus_.open, 0);
        ASSERT_FALSE(sim_.log.empty());
        EXPECT_TRUE(sim_.log.back().stopped);
        if (c.op == kRead || c.op == kReadBuffer || c.op == kReadFromReg) {
            // A plain read names no register, so its two bytes are not compared with those set at
            // 0x40 and 0x41.
            if (c.result == 0 && c.op != kRead) {
                EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x5A, 0xC3}));
            }
            if (c.result != 0) {
                EXPECT_EQ(Bytes(out, out + 2), (Bytes{0, 0})) << "a failed read leaves zeros";
            }
        }
    }
}

TEST_F(I2CTest, BytesGoMostSignificantFirstAndEveryReadByteButTheLastIsAcknowledged)
{
    // 0x01 and 0x80 are each other's mirror image, so a reversed bit order would swap them; 0x35
    // would arrive as 0xAC.
    const uint8_t data[3] = {0x01, 0x80, 0x35};
    ASSERT_EQ(I2C_WriteBuffer(&bus_, kAddress, 0x90, 1, data, 3), 0);
    ASSERT_EQ(sim_.log.size(), 1u);
    EXPECT_EQ(sim_.log[0].address, 0x72);
    EXPECT_EQ(sim_.log[0].written, (Bytes{0x90, 0x01, 0x80, 0x35}));
    EXPECT_EQ(sim_.regs[0x90], 0x01);
    EXPECT_EQ(sim_.regs[0x91], 0x80);
    EXPECT_EQ(sim_.regs[0x92], 0x35);

    // Three bytes asked: the slave sends exactly three, the master's refusal
    // of the third ends its sending.
    uint8_t in[3] = {};
    ASSERT_EQ(I2C_ReadBuffer(&bus_, kAddress, 0x90, 1, in, 3), 0);
    // The log gains an entry per start: one from the write above, then two from this read.
    ASSERT_EQ(sim_.log.size(), 3u);
    EXPECT_EQ(sim_.log[1].written, (Bytes{0x90}));
    EXPECT_FALSE(sim_.log[1].stopped) << "a repeated start, not a stop, between register and read";
    EXPECT_TRUE(sim_.log[2].repeated);
    EXPECT_EQ(sim_.log[2].address, 0x73);
    EXPECT_EQ(sim_.log[2].read, (Bytes{0x01, 0x80, 0x35}));
    EXPECT_EQ(Bytes(in, in + 3), (Bytes{0x01, 0x80, 0x35}));

    // A register of two bytes goes high byte first.
    ASSERT_EQ(I2C_WriteBuffer(&bus_, kAddress, 0x1234, 2, nullptr, 0), 0);
    // With no data and a null pointer, just the register bytes follow the address.
    EXPECT_EQ(sim_.log.back().written, (Bytes{0x12, 0x34}));
}

TEST_F(I2CTest, SecondBeginIsRefusedAndReadFromRegEndsTheOpenTransmission)
{
    ASSERT_EQ(I2C_BeginTransmission(&bus_, kAddress, 0), 0);
    EXPECT_EQ(bus_.open, 1);
    EXPECT_EQ(I2C_BeginTransmission(&bus_, kAddress, 0), 2);
    EXPECT_EQ(sim_.log.size(), 1u) << "the refused begin puts nothing on the bus";
    EXPECT_EQ(I2C_WriteByte(&bus_, 0x41), 0);
    EXPECT_EQ(I2C_GetACK(&bus_), 0);
    EXPECT_EQ(I2C_EndTransmission(&bus_), 0);
    EXPECT_EQ(sim_.log.back().written, (Bytes{0x41}));

    // This transmission is left open on purpose. ReadFromReg has to refuse with 2, zero the output
    // and close it, which TearDown then checks through bus_.open.
    ASSERT_EQ(I2C_BeginTransmission(&bus_, kAddress, 0), 0);
    uint8_t out[1] = {0xEE};
    EXPECT_EQ(I2C_ReadFromReg(&bus_, kAddress, 0x41, out, 1), 2);
    EXPECT_EQ(out[0], 0);
}

TEST_F(I2CTest, ReadFlagSetsBitZeroOfTheAddress)
{
    ASSERT_EQ(I2C_BeginTransmission(&bus_, kAddress, 1), 0);
    // Reading the one byte the slave now sends, refused: the last byte.
    sim_.regs[0] = 0x9C;
    (void)I2C_ReadByte(&bus_);
    // Passing 0 refuses the byte, so the slave stops sending and its log holds a single read byte.
    I2C_SendACK(&bus_, 0);
    EXPECT_EQ(I2C_EndTransmission(&bus_), 0);
    EXPECT_EQ(sim_.log.back().address, 0x73);
    EXPECT_EQ(sim_.log.back().read.size(), 1u);
}

TEST_F(I2CTest, AnotherAddressIsNotAcknowledged)
{
    uint8_t out[2] = {0xEE, 0xEE};
    EXPECT_EQ(I2C_ReadBuffer(&bus_, 0x52 << 1, 0x92, 1, out, 2), 1);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0, 0}));
    // A write without data sends just the address, so the result 1 can come from nothing else.
    EXPECT_EQ(I2C_Write(&bus_, 0x52 << 1, nullptr, 0), 1);
}

// Needs no simulated slave and therefore not the fixture; the bus keeps the pins it got from
// I2C_Initialize and is disposed of here.
TEST(I2CDefaults, PlaceholderPinsReadEveryTransferAsNotAcknowledged)
{
    I2C bus;
    ASSERT_EQ(I2C_Initialize(&bus), 0);
    const uint8_t data[1] = {1};
    EXPECT_EQ(I2C_Write(&bus, kAddress, data, 1), 1);
    uint8_t out[2] = {0xEE, 0xEE};
    EXPECT_EQ(I2C_ReadBuffer(&bus, kAddress, 0x92, 1, out, 2), 1);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0, 0}));
    EXPECT_EQ(bus.open, 0);
    EXPECT_EQ(I2C_Initialize(nullptr), -1);
    EXPECT_EQ(I2C_Write(nullptr, kAddress, data, 1), -1);
    EXPECT_EQ(I2C_Read(&bus, kAddress, nullptr, 1), -1);
    I2C_Dispose(&bus);
}

} // namespace
