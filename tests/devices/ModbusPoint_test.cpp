/*
 * Checks how Modbus registers become typed values and how values become registers again. Combining
 * takes the registers' last readings through word order, scale and offset to a ComValue.
 * Decomposing runs the other way: it takes off the offset, divides by the scale and, for integer
 * modes, rounds. The point tests build a bare ModbusPoint with MakePoint and call the conversions
 * directly, with no device or connection behind them. Tables cover one direction at a time, and
 * the round trip at the end feeds decomposed registers back into the combine.
 */
#include "devices/ModbusPoint.h"
#include "support/CaptureStdout.h"
#include "virtual/VirtualPoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The register count is passed apart from the mode, so a test can give a point fewer registers
// than its mode needs.
ModbusPoint MakePoint(int32_t mode, float scale, float offset, int count)
{
    ModbusPoint p;
    // Leaves the point link null and the register readings 0, so a test sets just the fields it is
    // about.
    memset(&p, 0, sizeof p);
    p.combine = mode;
    p.scale = scale;
    p.offset = offset;
    p.registerCount = count;
    return p;
}

TEST(ModbusCombine, TextsValuesAndRegisterCounts)
{
    struct Case {
        const char* text;
        int32_t mode;
        int32_t registers;
    };
    const Case cases[] = {
        {"raw16", 0, 1},       {"raw16s", 1, 1},      {"uint32_be", 10, 2},  {"uint32_le", 11, 2},
        {"int32_be", 12, 2},   {"int32_le", 13, 2},   {"float32_be", 20, 2}, {"float32_le", 21, 2},
        {"uint64_be", 30, 4},  {"uint64_le", 31, 4},  {"int64_be", 32, 4},   {"int64_le", 33, 4},
        {"float64_be", 40, 4}, {"float64_le", 41, 4},
    };
    // The same row drives text to mode, mode to count and mode to text, so the three functions
    // cannot drift apart unnoticed.
    for (const Case& c : cases) {
        EXPECT_EQ(ModbusCombine_Parse(c.text), c.mode) << c.text;
        EXPECT_EQ(ModbusCombine_RegisterCount(c.mode), c.registers) << c.text;
        EXPECT_STREQ(ModbusCombine_ToString(c.mode), c.text);
    }
    // A null text falls back to raw16 (0), the same result as an unknown text.
    EXPECT_EQ(ModbusCombine_Parse(nullptr), 0);
    // Modes outside the table, in a gap (7) or negative (-1), count as one register.
    EXPECT_EQ(ModbusCombine_RegisterCount(7), 1);
    EXPECT_EQ(ModbusCombine_RegisterCount(-1), 1);
    CaptureStdout out;
    // Mode texts are matched with their case, so the upper-case form of a known mode is unknown,
    // is logged and falls back to raw16.
    EXPECT_EQ(ModbusCombine_Parse("UINT32_BE"), 0);
    EXPECT_NE(out.Stop().find("ModbusCombine_Parse: Unknown combine mode 'UINT32_BE', defaulting to raw16"), std::string::npos);
}

TEST(ModbusCombine, SixtyFourBitOrders)
{
    // With order 0 the first register is the most significant word; with order 1 the last one is,
    // giving CDEF 89AB 4567 0123. The two bytes inside a register keep their places in both
    // orders.
    const uint16_t r[4] = {0x0123, 0x4567, 0x89AB, 0xCDEF};
    EXPECT_EQ(ModbusPoint_Assemble64(r, 0), 0x0123456789ABCDEFull);
    EXPECT_EQ(ModbusPoint_Assemble64(r, 1), 0xCDEF89AB45670123ull);
    uint16_t out[4] = {};
    ModbusPoint_Decompose64(0x0123456789ABCDEFull, 0, out);
    EXPECT_EQ(memcmp(out, r, sizeof out), 0);
    ModbusPoint_Decompose64(0xCDEF89AB45670123ull, 1, out);
    EXPECT_EQ(memcmp(out, r, sizeof out), 0);
}

// Registers to value. exact: compare the 64-bit integer, else the double
// within tolerance (0 for integer results).
TEST(ModbusPoint, CombineTable)
{
    struct Case {
        const char* what;
        int32_t mode;
        float scale;
        float offset;
        int count;
        uint16_t r[4];
        uint8_t type;        // the point's type; NONE: the mode's own
        uint8_t resultType;
        double expected;
        double tolerance;
    };
    // Value = raw * scale + offset, with a scale of 0 read as 1: 650 * 0.1 - 40 = 25. The words
    // 0x0100 and 0x0001 make 16777217 (2^24 + 1), which a 32-bit float would round to 16777216, so
    // those rows show that integers do not pass through a float. A NONE point gets FLOAT from
    // raw16, UI64 from uint64_be and DOUBLE from float64.
    const Case cases[] = {
        {"raw16 unsigned", 0, 1, 0, 1, {0xFFFF}, ComValue_Type_UI16, ComValue_Type_UI16, 65535, 0},
        {"raw16s signed", 1, 1, 0, 1, {0xFFFF}, ComValue_Type_I16, ComValue_Type_I16, -1, 0},
        {"raw16 scaled into FLOAT", 0, 0.1f, -40, 1, {650}, ComValue_Type_FLOAT, ComValue_Type_FLOAT, 25.0, 1e-4},
        {"raw16 scale 0 is 1", 0, 0, 0, 1, {1234}, ComValue_Type_UI16, ComValue_Type_UI16, 1234, 0},
        {"raw16 into BOOL", 0, 1, 0, 1, {1}, ComValue_Type_BOOL, ComValue_Type_BOOL, 1, 0},
        {"raw16 into a NONE point is FLOAT", 0, 1, 0, 1, {7}, ComValue_Type_NONE, ComValue_Type_FLOAT, 7, 0},
        {"uint32_be 2^24+1 exact", 10, 1, 0, 2, {0x0100, 0x0001}, ComValue_Type_UI32, ComValue_Type_UI32, 16777217, 0},
        {"uint32_le 2^24+1 exact", 11, 1, 0, 2, {0x0001, 0x0100}, ComValue_Type_UI32, ComValue_Type_UI32, 16777217, 0},
        {"uint32_be offset on UI32", 10, 1, 1, 2, {0x0100, 0x0001}, ComValue_Type_UI32, ComValue_Type_UI32, 16777218, 0},
        {"uint32_be with one register: r1 is 0", 10, 1, 0, 1, {0x0001, 0x7777}, ComValue_Type_UI32, ComValue_Type_UI32, 65536, 0},
        {"int32_be -2", 12, 1, 0, 2, {0xFFFF, 0xFFFE}, ComValue_Type_I32, ComValue_Type_I32, -2, 0},
        {"int32_le -2", 13, 1, 0, 2, {0xFFFE, 0xFFFF}, ComValue_Type_I32, ComValue_Type_I32, -2, 0},
        {"int32_be scaled into FLOAT", 12, 0.5f, 0, 2, {0xFFFF, 0xFFFE}, ComValue_Type_FLOAT, ComValue_Type_FLOAT, -1, 0},
        {"float32_be 12.5", 20, 1, 0, 2, {0x4148, 0x0000}, ComValue_Type_FLOAT, ComValue_Type_FLOAT, 12.5, 0},
        {"float32_le 12.5", 21, 1, 0, 2, {0x0000, 0x4148}, ComValue_Type_FLOAT, ComValue_Type_FLOAT, 12.5, 0},
        {"float32_be halves swapped is not 12.5", 20, 1, 0, 2, {0x0000, 0x4148}, ComValue_Type_FLOAT, ComValue_Type_FLOAT, 2.3418499935796343e-41, 1e-46},
        {"float32_be scale and offset", 20, 2, 1, 2, {0x4148, 0x0000}, ComValue_Type_FLOAT, ComValue_Type_FLOAT, 26, 0},
        {"uint64_be", 30, 1, 0, 4, {0, 0, 0x0001, 0x0002}, ComValue_Type_UI64, ComValue_Type_UI64, 65538, 0},
        {"uint64_le", 31, 1, 0, 4, {0x0002, 0x0001, 0, 0}, ComValue_Type_UI64, ComValue_Type_UI64, 65538, 0},
        {"int64_be -1", 32, 1, 0, 4, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, ComValue_Type_I64, ComValue_Type_I64, -1, 0},
        {"int64_le -2", 33, 1, 0, 4, {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}, ComValue_Type_I64, ComValue_Type_I64, -2, 0},
        {"uint64_be scaled", 30, 0.5f, 0, 4, {0, 0, 0, 1000}, ComValue_Type_UI64, ComValue_Type_UI64, 500, 0},
        {"uint64_be into a NONE point is UI64", 30, 1, 0, 4, {0, 0, 0, 9}, ComValue_Type_NONE, ComValue_Type_UI64, 9, 0},
        {"int64_be into I32", 32, 1, 0, 4, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFF6}, ComValue_Type_I32, ComValue_Type_I32, -10, 0},
        {"float64_be 1.5", 40, 1, 0, 4, {0x3FF8, 0, 0, 0}, ComValue_Type_DOUBLE, ComValue_Type_DOUBLE, 1.5, 0},
        {"float64_le 1.5", 41, 1, 0, 4, {0, 0, 0, 0x3FF8}, ComValue_Type_DOUBLE, ComValue_Type_DOUBLE, 1.5, 0},
        {"float64_be scaled", 41, 4, -1, 4, {0, 0, 0, 0x3FF8}, ComValue_Type_DOUBLE, ComValue_Type_DOUBLE, 5, 0},
        {"float64 into a NONE point is DOUBLE", 40, 1, 0, 4, {0x3FF8, 0, 0, 0}, ComValue_Type_NONE, ComValue_Type_DOUBLE, 1.5, 0},
    };
    for (const Case& c : cases) {
        ModbusPoint p = MakePoint(c.mode, c.scale == 0 ? 0 : c.scale, c.offset, c.count);
        // Loads four registers whatever the count is. In the one-register row the second holds
        // 0x7777, and the result 0x00010000 = 65536 shows that the count keeps it out.
        for (int i = 0; i < 4; i++)
            p.registers[i].last = c.r[i];
        if (c.scale == 0)
            p.scale = 0;
        ComValue out;
        ASSERT_EQ(ModbusPoint_Combine(&p, c.type, &out), 0) << c.what;
        // The type is checked by itself, because the conversion to double below would hide a wrong
        // one.
        EXPECT_EQ(out.type, c.resultType) << c.what;
        EXPECT_NEAR(ComValue_ToDouble(&out), c.expected, c.tolerance) << c.what;
    }
}

// Reads the integer members directly: as a double UINT64_MAX rounds to 2^64, and so does
// UINT64_MAX - 1, so the table above could not tell them apart.
TEST(ModbusPoint, CombineKeepsEverySixtyFourBitInteger)
{
    ModbusPoint p = MakePoint(ModbusCombine_UInt64BE, 1, 0, 4);
    const uint16_t r[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 4; i++)
        p.registers[i].last = r[i];
    ComValue out;
    ASSERT_EQ(ModbusPoint_Combine(&p, ComValue_Type_UI64, &out), 0);
    EXPECT_EQ(out.data.ui64, UINT64_MAX);
    // In big-endian order the last register is the lowest word, so 0xFFFE there lowers the value
    // by exactly one.
    p.registers[3].last = 0xFFFE;
    p.combine = ModbusCombine_UInt64BE;
    ASSERT_EQ(ModbusPoint_Combine(&p, ComValue_Type_UI64, &out), 0);
    EXPECT_EQ(out.data.ui64, UINT64_MAX - 1);
    p.combine = ModbusCombine_Int64LE;
    // In little-endian order register 3 is the top word: 0x8000, 0, 0, 0x0001 reads as
    // 0x8000000000000001, which is INT64_MIN + 1 and would lose its last bit in a double.
    p.registers[0].last = 0x0001;
    p.registers[3].last = 0x8000;
    p.registers[1].last = 0;
    p.registers[2].last = 0;
    ASSERT_EQ(ModbusPoint_Combine(&p, ComValue_Type_I64, &out), 0);
    EXPECT_EQ(out.data.i64, INT64_MIN + 1);
}

TEST(ModbusPoint, CombineTakesThePointsType)
{
    VirtualPoint vp;
    memset(&vp, 0, sizeof vp);
    // The type of the linked point's current value, here I32, is what the combine below must
    // return; its number plays no part.
    ComValue_SetInt32(&vp.current, 0);
    ModbusPoint p = MakePoint(ModbusCombine_Int32BE, 1, 0, 2);
    // The point holds just the address of vp, so vp has to outlive the calls that follow.
    p.point = &vp;
    p.registers[0].last = 0xFFFF;
    p.registers[1].last = 0xFFFE;
    ComValue out;
    ASSERT_EQ(ModbusPoint_CombineToComValue(&p, &out), 0);
    EXPECT_EQ(out.type, ComValue_Type_I32);
    EXPECT_EQ(out.data.i32, -2);
    // A missing point or a missing result is answered with -1.
    EXPECT_EQ(ModbusPoint_CombineToComValue(nullptr, &out), -1);
    EXPECT_EQ(ModbusPoint_CombineToComValue(&p, nullptr), -1);
}

TEST(ModbusPoint, DecomposeTable)
{
    struct Case {
        const char* what;
        int32_t mode;
        float scale;
        float offset;
        const char* value;  // "TYPE(value)"
        uint16_t r[4];
    };
    // Raw = (value - offset) / scale, rounded half away from zero for integer modes: (25 + 40) /
    // 0.1 = 650, 10.3 / 0.5 = 20.6 gives 21 = 0x15, and -2.5 gives -3 = 0xFFFD. Huge values stop
    // at the 64-bit limits before the low 16 bits are taken, so 1e30 ends as 0xFFFF (from
    // INT64_MAX) and -1e30 as 0x0000 (from INT64_MIN). Registers left out of a row are expected to
    // be 0.
    const Case cases[] = {
        {"raw16 UI16", 0, 1, 0, "UI16(65535)", {0xFFFF}},
        {"raw16 rounds up", 0, 1, 0, "FLOAT(12.6)", {13}},
        {"raw16 rounds down", 0, 1, 0, "FLOAT(12.4)", {12}},
        {"raw16 half away from zero", 0, 1, 0, "DOUBLE(-2.5)", {0xFFFD}},
        {"raw16 negative", 0, 1, 0, "I32(-1)", {0xFFFF}},
        {"raw16 huge saturates through 64 bits", 0, 1, 0, "DOUBLE(1e30)", {0xFFFF}},
        {"raw16 huge negative", 0, 1, 0, "DOUBLE(-1e30)", {0x0000}},
        {"raw16 scaled", 0, 0.1f, -40, "FLOAT(25.0)", {650}},
        {"raw16 scale 0 is 1", 0, 0, 0, "UI16(7)", {7}},
        {"raw16 BOOL true", 0, 1, 0, "BOOL(true)", {1}},
        {"raw16 BOOL false", 0, 1, 0, "BOOL(false)", {0}},
        {"raw16s -2", 1, 1, 0, "I16(-2)", {0xFFFE}},
        {"uint32_be", 10, 1, 0, "UI32(16777217)", {0x0100, 0x0001}},
        {"uint32_le", 11, 1, 0, "UI32(16777217)", {0x0001, 0x0100}},
        {"uint32_be scaled rounds", 10, 0.5f, 0, "FLOAT(10.3)", {0x0000, 0x0015}},
        {"uint32_be unscaled converts as values do", 10, 1, 0, "I32(-5)", {0xFFFF, 0xFFFB}},
        {"int32_be -2", 12, 1, 0, "I32(-2)", {0xFFFF, 0xFFFE}},
        {"int32_le -2", 13, 1, 0, "I32(-2)", {0xFFFE, 0xFFFF}},
        {"int32_be offset", 12, 1, 10, "I32(8)", {0xFFFF, 0xFFFE}},
        {"float32_be 12.5", 20, 1, 0, "FLOAT(12.5)", {0x4148, 0x0000}},
        {"float32_le 12.5", 21, 1, 0, "FLOAT(12.5)", {0x0000, 0x4148}},
        {"float32_be unscaled", 20, 2, 1, "FLOAT(26)", {0x4148, 0x0000}},
        {"uint64_be", 30, 1, 0, "UI64(281483566841860)", {0x0001, 0x0002, 0x0003, 0x0004}},
        {"uint64_le", 31, 1, 0, "UI64(281483566841860)", {0x0004, 0x0003, 0x0002, 0x0001}},
        {"uint64_be all ones", 30, 1, 0, "UI64(18446744073709551615)", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {"int64_be -2", 32, 1, 0, "I64(-2)", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}},
        {"int64_le -2", 33, 1, 0, "I64(-2)", {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}},
        {"int64_be scaled", 32, 0.5f, 0, "DOUBLE(-3.2)", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFA}},
        {"float64_be 1.5", 40, 1, 0, "DOUBLE(1.5)", {0x3FF8, 0, 0, 0}},
        {"float64_le 1.5", 41, 1, 0, "DOUBLE(1.5)", {0, 0, 0, 0x3FF8}},
        {"float64_le unscaled", 41, 4, -1, "DOUBLE(5)", {0, 0, 0, 0x3FF8}},
    };
    for (const Case& c : cases) {
        ModbusPoint p = MakePoint(c.mode, c.scale, c.offset, ModbusCombine_RegisterCount(c.mode));
        ComValue v;
        ASSERT_GT(ComValue_Parse(c.value, &v), 0) << c.what;
        // The filler shows up if a register is not written. The four are compared even for
        // one-register modes, so the unused ones must come back as 0.
        uint16_t out[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
        ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&p, &v, out), 0) << c.what;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(out[i], c.r[i]) << c.what << " r" << i;
    }
}

// Converting NaN to an integer is undefined in C++, so the integer modes need a fixed answer, and
// that is zero in all four registers. The little-endian modes are left out, as zeros look the same
// in either word order.
TEST(ModbusPoint, DecomposeNaNGivesZero)
{
    const int32_t modes[] = {0, 1, 10, 12, 30, 32};
    for (int32_t mode : modes) {
        // Both an unscaled and a scaled conversion have to meet the NaN.
        for (float scale : {1.0f, 0.5f}) {
            ModbusPoint p = MakePoint(mode, scale, 0, ModbusCombine_RegisterCount(mode));
            ComValue v;
            ComValue_SetDouble(&v, std::numeric_limits<double>::quiet_NaN(), 1);
            uint16_t out[4] = {1, 1, 1, 1};
            ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&p, &v, out), 0);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(out[i], 0) << "mode " << mode << " scale " << scale;
        }
    }
    ModbusPoint p = MakePoint(0, 1, 0, 1);
    uint16_t out[4];
    EXPECT_EQ(ModbusPoint_DecomposeFromComValue(&p, nullptr, out), -1);
}

// What a point writes it reads back, in every mode.
TEST(ModbusPoint, RoundTripsInEveryMode)
{
    struct Case {
        int32_t mode;
        float scale;
        float offset;
        const char* value;
    };
    // The scaled rows fall on whole raw numbers, so rounding costs nothing: FLOAT(21.5) is stored
    // as 61.5 / 0.1 = 615, and FLOAT(7.5) as (7.5 - 3) / 0.5 = 9. The value 9007199254740993 is
    // 2^53 + 1, the first positive integer a double cannot hold.
    const Case cases[] = {
        {0, 1, 0, "UI16(4321)"},          {0, 0.1f, -40, "FLOAT(21.5)"},    {1, 1, 0, "I16(-300)"},
        {10, 1, 0, "UI32(4000000000)"},   {11, 1, 0, "UI32(16777217)"},     {12, 1, 0, "I32(-2000000000)"},
        {13, 10, 0, "I32(-20)"},          {20, 1, 0, "FLOAT(-0.125)"},      {21, 0.5f, 3, "FLOAT(7.5)"},
        {30, 1, 0, "UI64(9007199254740993)"}, {31, 1, 0, "UI64(18446744073709551615)"},
        {32, 1, 0, "I64(-9007199254740993)"}, {33, 1, 0, "I64(-1)"},
        {40, 1, 0, "DOUBLE(3.14159)"},    {41, 0.25f, 1, "DOUBLE(-2.75)"},
    };
    for (const Case& c : cases) {
        ModbusPoint p = MakePoint(c.mode, c.scale, c.offset, ModbusCombine_RegisterCount(c.mode));
        ComValue v;
        ASSERT_GT(ComValue_Parse(c.value, &v), 0) << c.value;
        // Left unset on purpose of the test: the decompose fills all four, also for shorter modes,
        // before they are copied below.
        uint16_t r[4];
        ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&p, &v, r), 0);
        for (int i = 0; i < 4; i++)
            p.registers[i].last = r[i];
        ComValue back;
        // Asks for the type that was written, so that the comparison is between like types.
        ASSERT_EQ(ModbusPoint_Combine(&p, v.type, &back), 0);
        EXPECT_EQ(ComValue_Compare(&v, &back), 0) << "mode " << c.mode << ": " << c.value << " came back as "
                                                  << ComValue_ToString(&back);
        // Compares the stored 64 bits as well, so a lost low bit shows whatever precision
        // ComValue_Compare works in.
        if (v.type == ComValue_Type_UI64 || v.type == ComValue_Type_I64) {
            EXPECT_EQ(back.data.ui64, v.data.ui64) << c.value;
        }
    }
}

} // namespace
