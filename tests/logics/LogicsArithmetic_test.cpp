// The arithmetic and comparison blocks: Math, If, Span, Min, Max, Dewpoint,
// Constant and Average, driven through the block test rig.
#include "logics/LogicsRegistry.h"
#include "support/LogicsRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Compared exactly with ==. NaN would not do as the marker, because it is itself a test input and
// is unequal to itself.
const double kNone = -12345.678; // a row's input left unconnected

// Labels a failing row by its constants and inputs.
std::string Name(const std::string& constants, double a, double b)
{
    return constants + " " + std::to_string(a) + " " + std::to_string(b);
}

// NaN never equals itself, so an expected NaN needs its own check. Infinities compare as usual.
bool SameDouble(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Each row gets a fresh block 701. Division and remainder by 0 give 0 without Error, while Error
// reports an Output that is NaN, as with infinity plus minus infinity or infinity times 0. The
// remainder of -7 by 3 is -1, and -2.5 goes to -3 for Type 6 and to -2 for Type 7.
TEST(LogicsArithmeticMath, OperationsAndError)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* constants;
        double in1;
        double in2;
        double output;
        uint8_t error;
    } cases[] = {
        {R"({"Type": 0})", 2, 3, 5, 0},
        {"", 2, 3, 5, 0}, // Type 0 by default
        {R"({"Type": 1})", 2, 3, -1, 0},
        {R"({"Type": 2})", 2, 3, 6, 0},
        {R"({"Type": 3})", 3, 2, 1.5, 0},
        {R"({"Type": 3})", 3, 0, 0, 0}, // divide by 0
        {R"({"Type": 3})", 0, 0, 0, 0}, // 0/0
        {R"({"Type": 3})", 0, 5, 0, 0},
        {R"({"Type": 4})", -7, 3, -1, 0}, // fmod keeps the sign of a
        {R"({"Type": 4})", 7, 0, 0, 0},
        {R"({"Type": 4})", 7.5, 2, 1.5, 0},
        {R"({"Type": 5})", -2.5, 9, 2.5, 0},
        {R"({"Type": 6})", -2.5, 9, -3, 0},
        {R"({"Type": 7})", -2.5, 9, -2, 0},
        {R"({"Type": 8})", 0, 9, 0, 0},
        {R"({"Type": 9})", 0, 9, 1, 0},
        {R"({"Type": 0})", inf, -inf, NAN, 1},
        {R"({"Type": 2})", inf, 0, NAN, 1},
        {R"({"Type": 0})", NAN, 1, NAN, 1},
        {R"({"Type": 5})", NAN, 1, NAN, 1},
        {R"({"Type": 0, "Input1": 4, "Input2": "0.5"})", kNone, kNone, 4.5, 0}, // the constants
        {R"({"Type": 1, "Input2": 10})", 1, kNone, -9, 0},
        {R"({"Type": 1.9})", 5, 2, 3, 0},       // a real Type is truncated
        {R"({"Type": -3})", 5, 2, 7, 0},        // a negative Type saturates to 0
        {R"({"Type": 1e30})", 5, 2, 0, 0},      // saturated far out of range: no operation
        {R"({"Type": "2"})", 5, 2, 7, 0},       // a text is not an integer: the default
        {R"({"Type": 12})", 5, 2, 0, 0},        // unknown: Output stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.constants, c.in1, c.in2));
        LogicsRig rig({{1, 701, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        // Feeding nothing leaves the input on its constant, or on the default if the row has none.
        if (c.in1 != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Input1", c.in1), 0);
        }
        if (c.in2 != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Input2", c.in2), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_TRUE(SameDouble(rig.Dec(1, "Output"), c.output)) << rig.Dec(1, "Output");
        EXPECT_EQ(rig.Bool(1, "Error"), c.error);
    }

    // An unknown Type keeps the Output it has; Error follows Output on every
    // pass; a disconnected input keeps its last value.
    LogicsRig rig({{1, 701, R"({"Type": 12})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    void* out = nullptr;
    // The test writes straight into the block's output. With Type 12 no operation overwrites it,
    // so what is read afterwards is the planted value.
    ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(1), LOGICS_KIND_DEC, "Output", &out), 1);
    *(double*)out = NAN;
    rig.Step(1.0, -1);
    // Error turns on for a NaN the block did not compute in this pass, and off again once the
    // value is 42.
    EXPECT_TRUE(std::isnan(rig.Dec(1, "Output")));
    EXPECT_EQ(rig.Bool(1, "Error"), 1);
    *(double*)out = 42.0;
    rig.Step(2.0, -1);
    EXPECT_EQ(rig.Dec(1, "Output"), 42.0);
    EXPECT_EQ(rig.Bool(1, "Error"), 0);
}

// Type 0 is equal, 1 greater, 2 less, 3 greater or equal and 4 less or equal. Equality has no
// tolerance: 0.1 + 0.2 is 0.30000000000000004 as a double and differs from 0.3. With NaN on either
// side these comparisons are false, so Output is 0.
TEST(LogicsArithmeticIf, Comparisons)
{
    struct Case {
        const char* constants;
        double in1;
        double in2;
        uint8_t output;
    } cases[] = {
        {R"({"Type": 0})", 0.1 + 0.2, 0.3, 0}, // exact
        {R"({"Type": 0})", 0.5, 0.5, 1},
        {"", 2, 2, 1},
        {R"({"Type": 1})", 3, 2, 1},
        {R"({"Type": 1})", 2, 2, 0},
        {R"({"Type": 2})", 1, 2, 1},
        {R"({"Type": 2})", 2, 1, 0},
        {R"({"Type": 3})", 2, 2, 1},
        {R"({"Type": 3})", 1, 2, 0},
        {R"({"Type": 4})", 2, 2, 1},
        {R"({"Type": 4})", 3, 2, 0},
        {R"({"Type": 0})", NAN, NAN, 0},
        {R"({"Type": 3})", NAN, 1, 0},
        {R"({"Type": 4})", 1, NAN, 0},
        {R"({"Type": 1, "Input2": 5})", 6, kNone, 1},
        {R"({"Type": 1, "Input1": 5, "Input2": 6})", kNone, kNone, 0},
        {R"({"Type": 5})", 1, 1, 0}, // unknown: Output stays false
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.constants, c.in1, c.in2));
        LogicsRig rig({{1, 702, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        if (c.in1 != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Input1", c.in1), 0);
        }
        if (c.in2 != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Input2", c.in2), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Bool(1, "Output"), c.output);
    }
}

// Between X1 and X2 the output runs in a line from Y1 to Y2: with the range below, 5 gives 0 + 5 *
// 100 / 10 = 50. Outside, the clamp flags decide between the Y end and the input itself. With
// Y2Clamp off, 12 comes out as 12, not as an extrapolated 120.
TEST(LogicsArithmeticSpan, InterpolationAndClamps)
{
    // X1 and X2 may also be equal; the row with both at 4 expects Y1 for input 4, so no division
    // by the zero width takes place.
    const char* range = R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100})";
    struct Case {
        const char* constants;
        double input; // kNone: unconnected
        double x1;    // kNone: the constant
        double output;
    } cases[] = {
        {"", 5, kNone, 0},        {"", -5, kNone, 0},       {"", 0, kNone, 0}, // all defaults
        {range, 5, kNone, 50},    {range, 12, kNone, 100},  {range, -3, kNone, 0},
        {range, 0, kNone, 0},     {range, 10, kNone, 100},
        {R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100, "Y2Clamp": false})", 12, kNone, 12},
        {R"({"X1": 0, "X2": 10, "Y1": 0, "Y2": 100, "Y1Clamp": false})", -3, kNone, -3},
        {R"({"X1": 10, "X2": 0, "Y1": 1, "Y2": 2})", 5, kNone, 1},  // X1 > X2: below X1 is Y1
        {R"({"X1": 10, "X2": 0, "Y1": 1, "Y2": 2})", 12, kNone, 2}, // everything not below X1 is step 2
        {R"({"X1": 4, "X2": 4, "Y1": 1, "Y2": 2})", 4, kNone, 1},    // X1 = X2 = x
        {R"({"X1": 4, "X2": 4, "Y1": 1, "Y2": 2, "Y1Clamp": false})", 4, kNone, 4},
        {range, 5, 5, 0},         // X1 from its input
        {range, kNone, kNone, 0}, // no input: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.constants, c.input, c.x1));
        LogicsRig rig({{1, 703, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        if (c.input != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Input", c.input), 0);
        }
        // A fed X1 overrides the constant: with X1 = 5 the input 5 is at the start of the span and
        // gives 0 instead of 50.
        if (c.x1 != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "X1", c.x1), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Dec(1, "Output"), c.output);
    }
}

// 704 takes the smaller and 705 the larger of two products, input times factor. Output is the
// product, not the input: 3 * 0.5 gives 1.5. Selected is 0 for the first and 1 for the second, and
// ties go to the second, as do comparisons with NaN. So the smaller of NaN and 2 is 2, but the
// larger of 1 and NaN is NaN.
TEST(LogicsArithmeticMinMax, ProductsAndSelected)
{
    struct Case {
        uint32_t type;
        const char* constants;
        double in1;
        double in2;
        double output;
        uint8_t selected;
    } cases[] = {
        {704, "", 1, 2, 1, 0},
        {704, "", 3, 2, 2, 1},
        {704, "", 2, 2, 2, 1}, // equal products choose the second
        {704, R"({"Factor1": 2})", 1.5, 3, 3, 1},
        {704, R"({"Factor2": 0.5})", 2, 3, 1.5, 1},
        {704, "", NAN, 2, 2, 1},
        {704, "", kNone, kNone, 1, 1}, // defaults 1 and 1
        {704, R"({"Input1": -4})", kNone, 0, -4, 0},
        {705, "", 1, 2, 2, 1},
        {705, "", 3, 2, 3, 0},
        {705, "", 2, 2, 2, 1},
        {705, R"({"Factor1": -1})", 3, -5, -3, 0},
        {705, "", 1, NAN, NAN, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + Name(c.constants, c.in1, c.in2));
        LogicsRig rig({{1, c.type, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        if (c.in1 != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Input1", c.in1), 0);
        }
        if (c.in2 != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Input2", c.in2), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_TRUE(SameDouble(rig.Dec(1, "Output"), c.output)) << rig.Dec(1, "Output");
        EXPECT_EQ(rig.Bool(1, "Selected"), c.selected);
    }
}

// At 100 % humidity the logarithm is 0 and the dew point equals the temperature. Humidity of 0 or
// less has no logarithm to take and gives 0. If either input is unconnected the output is not
// touched.
TEST(LogicsArithmeticDewpoint, MagnusFormula)
{
    struct Case {
        double temperature; // kNone unconnected
        double humidity;
        double output;
        double tolerance;
    } cases[] = {
        {20, 50, 9.26, 0.005}, {20, 100, 20, 1e-9}, {0, 100, 0, 1e-12}, {20, 0, 0, 0},
        {20, -5, 0, 0},        {-10, 80, -12.80, 0.01},
        {20, kNone, -1, 0}, // keeps its last (here the marker it was given)
        {kNone, 50, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name("", c.temperature, c.humidity));
        LogicsRig rig({{1, 707}}, {});
        ASSERT_EQ(rig.Build(), 0);
        void* out = nullptr;
        // The marker -1 tells an untouched output from a computed 0.
        ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(1), LOGICS_KIND_DEC, "Output", &out), 1);
        *(double*)out = -1;
        if (c.temperature != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Temperature", c.temperature), 0);
        }
        if (c.humidity != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Humidity", c.humidity), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_NEAR(rig.Dec(1, "Output"), c.output, c.tolerance);
    }
    // b is the single-precision 243.04: at 20 °C and 50 % the result differs
    // from the one with 243.04 itself beyond rounding noise.
    LogicsRig rig({{1, 707}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Temperature", 20), 0);
    ASSERT_EQ(rig.FeedDec(1, "Humidity", 50), 0);
    rig.Step(1.0, -1);
    // Worked through: g = -0.6931 + 352.5 / 263.04 = 0.6470, and 243.04 * 0.6470 / 16.978 gives
    // 9.26, as in the first row. The tolerance of 1e-12 is tight enough to notice a different b.
    const double b = (double)243.04f;
    const double g = log(0.5) + 17.625 * 20 / (b + 20);
    EXPECT_NEAR(rig.Dec(1, "Output"), b * g / (17.625 - g), 1e-12);
}

// The text is read in three ways. Decimal takes a number at the start, after blanks, and ignores
// what follows, so "  -3e2x" is -300 and "kW 12" is 0. Boolean is true for the spellings TRUE,
// true and True and not for tRUE. String keeps the text unchanged, blanks included.
TEST(LogicsArithmeticConstant, ValueText)
{
    struct Case {
        const char* constants;
        uint8_t boolean;
        double decimal;
        const char* string;
    } cases[] = {
        {R"({"Value": "12.5 kW"})", 0, 12.5, "12.5 kW"},
        {R"({"Value": "TRUE"})", 1, 0, "TRUE"},
        {R"({"Value": "true"})", 1, 0, "true"},
        {R"({"Value": "True"})", 1, 0, "True"},
        {R"({"Value": "tRUE"})", 0, 0, "tRUE"},
        {R"({"Value": "  -3e2x"})", 0, -300, "  -3e2x"},
        {R"({"Value": "kW 12"})", 0, 0, "kW 12"},
        {R"({"Value": ""})", 0, 0, ""},
        {R"({"Value": 5})", 0, 0, ""}, // not a text: the default
        {"", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicsRig rig({{1, 708, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        // The block has no work function, so its outputs must be complete after the build; they
        // are checked before the first step and again after it.
        EXPECT_EQ(rig.Block(1)->Work, nullptr);
        EXPECT_EQ(rig.Bool(1, "Boolean"), c.boolean);
        EXPECT_EQ(rig.Dec(1, "Decimal"), c.decimal);
        EXPECT_EQ(rig.Str(1, "String"), c.string);
        // Value is a constant and cannot be wired as a decimal input.
        EXPECT_EQ(LogicsBlock_GetInput(rig.Block(1), LOGICS_KIND_DEC, "Value", nullptr), 0);
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Dec(1, "Decimal"), c.decimal);
    }
}

// Percent is the share of Input1 and the rest goes to Input2: at 25, 0.25 * 8 + 0.75 * 4 = 5. It
// defaults to 50, and both inputs default to 1. It is not limited to 0..100, so 150 extrapolates
// beyond Input1.
TEST(LogicsArithmeticAverage, Weights)
{
    struct Case {
        const char* constants;
        double in1;
        double in2;
        double percent; // kNone unconnected
        double output;
    } cases[] = {
        {"", 2, 4, kNone, 3},
        {"", kNone, kNone, kNone, 1},
        {R"({"Percent": 25})", 8, 4, kNone, 5},
        {"", 10, 20, 150, 5}, // 1.5 x 10 - 0.5 x 20
        {"", 10, 20, 0, 20},
        {"", 10, 20, 100, 10},
        {R"({"Input2": 3})", 1, kNone, kNone, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.constants, c.in1, c.in2) + " " + std::to_string(c.percent));
        LogicsRig rig({{1, 711, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        if (c.in1 != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Input1", c.in1), 0);
        }
        if (c.in2 != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Input2", c.in2), 0);
        }
        if (c.percent != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Percent", c.percent), 0);
        }
        rig.Step(1.0, -1);
        // Allows a few units in the last place, as the weights need not be exact in binary.
        EXPECT_DOUBLE_EQ(rig.Dec(1, "Output"), c.output);
    }
}

// Constant -> Math -> If wired by name in the program document: the types
// come from the registry, every block loads, and the values flow in one pass.
TEST(LogicsArithmeticProgram, ConstantMathIfThroughTheRuntime)
{
    EXPECT_STREQ(LogicsRegistry_Find(701)->name, "Math");
    // Sources come before their readers in the list, which is what lets one step carry the value
    // through: 12.5 * 2 = 25, then 25 > 24.9 is true, and 25 of 0..50 is 50 of 0..100.
    LogicsRig rig({{1, 708, R"({"Value": "12.5 kW"})"},
                   {2, 701, R"({"Type": 2, "Input2": 2})"},
                   {3, 702, R"({"Type": 1, "Input2": 24.9})"},
                   {4, 703, R"({"X1": 0, "X2": 50, "Y1": 0, "Y2": 100})"}},
                  {{2, "DEC", "Input1", 1, "Decimal"}, {3, "DEC", "Input1", 2, "Output"}, {4, "DEC", "Input", 2, "Output"}});
    ASSERT_EQ(rig.Build(), 0);
    for (int type : {708, 701, 702, 703})
        EXPECT_NE(rig.log.find("Loaded block type #" + std::to_string(type)), std::string::npos) << type;
    // A block that fails is left out without failing the build, so the log has to be checked as
    // well.
    EXPECT_EQ(rig.log.find("Failed to load"), std::string::npos);
    rig.Step(1.0, 1);
    EXPECT_EQ(rig.Dec(2, "Output"), 25.0);
    EXPECT_EQ(rig.Bool(3, "Output"), 1);
    EXPECT_EQ(rig.Dec(4, "Output"), 50.0);
}

} // namespace
