/*
 * Checks how a block's constants are looked up and converted, and how blocks run on the test rig.
 * Each test builds a LogicsRig from lists of blocks and wires, and Build has to return 0 before a
 * block is used. The constant tests call the readers directly and compare both the returned level
 * and the out value, which must stay as it was when a reader refuses. The last test feeds inputs,
 * steps the rig and compares the outputs row by row.
 */
#include "logics/LogicsBlock.h"

#include "support/LogicsRig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Where a constant comes from: the user's settings of a persistent constant
// (3), the persistent default (2), the plain constant (1), nowhere (0).
TEST(LogicsBlockConstants, Levels)
{
    // An entry gives the block's number, its type, the plain constants, the persistent defaults
    // and the user's settings, in that order. Block 1 has P in all three places, as 9, 2 and 3,
    // and the 3 must win.
    LogicsRig rig(
        {
            {1, LOGICS_TEST_ADD, R"J({"K": 1, "P": 9})J", R"J({"P": 2})J", R"J({"P": 3})J"},
            {2, LOGICS_TEST_ADD, R"J({"K": 1})J", R"J({"P": 2})J"},
            // settings without the name: missing, not the program's default
            {3, LOGICS_TEST_ADD, "", R"J({"P": 2})J", R"J({"Other": 5})J"},
            {4, LOGICS_TEST_ADD},
        },
        {});
    ASSERT_EQ(rig.Build(), 0);
    struct Case {
        uint32_t block;
        const char* name;
        int level;
        double value;
    } cases[] = {
        {1, "P", 3, 3}, {1, "K", 1, 1}, {2, "P", 2, 2}, {2, "K", 1, 1},
        {3, "P", 0, -1}, {3, "Other", 0, -1}, {4, "P", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + c.name);
        // No constant above is -1, so a value still at -1 after a level of 0 proves that the
        // reader wrote nothing.
        double value = -1;
        EXPECT_EQ(LogicsBlock_GetConstant(rig.Block(c.block), c.name, nullptr), c.level);
        EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(rig.Block(c.block), c.name, &value), c.level);
        EXPECT_EQ(value, c.value);
    }
}

TEST(LogicsBlockConstants, TypedReaders)
{
    LogicsRig rig({{1, LOGICS_TEST_ADD,
                    R"J({"int": 7, "neg": -3, "real": 4.75, "text": "12.5", "bad": "4.5x", "empty": "",)J"
                    R"J( "space": " 1", "t": true, "f": false, "zero": 0, "negreal": -0.5, "big": 1e30,)J"
                    R"J( "huge": 99999999999, "obj": {}})J"}},
                  {});
    ASSERT_EQ(rig.Build(), 0);
    LogicsBlock* b = rig.Block(1);
    struct Case {
        const char* name;
        // Text counts as a number only when the whole of it parses: "12.5" is taken, but "4.5x",
        // the empty text and " 1" are refused.
        int dec;       // level, 0: untouched
        double decValue;
        // Numbers above zero read as true and the others as false: 4.75 gives 1, -0.5 gives 0.
        int boolean;
        uint8_t boolValue;
        int enumLevel;
        // The fraction is cut, 4.75 to 4, and the range is clamped: -3 gives 0, 99999999999 gives
        // UINT32_MAX.
        uint32_t enumValue;
        int string;
    } cases[] = {
        {"int", 1, 7, 1, 1, 1, 7, 0},
        {"neg", 1, -3, 1, 0, 1, 0, 0},
        {"real", 1, 4.75, 1, 1, 1, 4, 0},
        {"text", 1, 12.5, 0, 77, 0, 77, 1},
        {"bad", 0, -1, 0, 77, 0, 77, 1},
        {"empty", 0, -1, 0, 77, 0, 77, 1},
        {"space", 0, -1, 0, 77, 0, 77, 1},
        {"t", 0, -1, 1, 1, 0, 77, 0},
        {"f", 0, -1, 1, 0, 0, 77, 0},
        {"zero", 1, 0, 1, 0, 1, 0, 0},
        {"negreal", 1, -0.5, 1, 0, 1, 0, 0},
        {"big", 1, 1e30, 1, 1, 1, UINT32_MAX, 0},
        {"huge", 1, 99999999999.0, 1, 1, 1, UINT32_MAX, 0},
        {"obj", 0, -1, 0, 77, 0, 77, 0},
        {"missing", 0, -1, 0, 77, 0, 77, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double d = -1;
        uint8_t flag = 77;
        uint32_t e = 77;
        const char* text = nullptr;
        EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(b, c.name, &d), c.dec);
        EXPECT_EQ(d, c.decValue);
        EXPECT_EQ(LogicsBlock_GetConstant_BOOL(b, c.name, &flag), c.boolean);
        EXPECT_EQ(flag, c.boolValue);
        EXPECT_EQ(LogicsBlock_GetConstant_ENUM(b, c.name, &e), c.enumLevel);
        EXPECT_EQ(e, c.enumValue);
        EXPECT_EQ(LogicsBlock_GetConstant_STRING(b, c.name, &text), c.string);
        EXPECT_EQ(text != nullptr, c.string != 0);
    }
}

// An input left unconnected reads the block's own default; a fed one the cell.
TEST(LogicsBlockRig, TimelineOfAFedBlock)
{
    // The wire's source, block 99, is not in the rig; Build still succeeds, and Set gets its
    // values from the feed below.
    LogicsRig rig({{1, LOGICS_TEST_ADD, R"J({"B": 0.5})J"}, {2, LOGICS_TEST_LATCH}},
                  {{2, "BOOL", "Set", 99, "Out"}});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "A", 0), 0);
    ASSERT_EQ(rig.FeedBool(2, "Reset", 0), 0);
    ASSERT_EQ(rig.FeedBool(2, "Set", 0), 0);
    EXPECT_EQ(rig.FeedDec(1, "Nope", 0), -1);
    struct Row {
        double now;
        double a;
        uint8_t set, reset;
        double out;
        uint8_t latched;
        const char* text;
    } rows[] = {
        {1.0, 1, 0, 0, 1.5, 0, "off"},
        {1.1, 2.5, 2, 0, 3.0, 0, "off"}, // only exactly 1 is true
        {1.2, -1, 1, 0, -0.5, 1, "on"},
        {1.3, 0, 0, 0, 0.5, 1, "on"},
        {1.4, 0, 1, 1, 0.5, 0, "off"},   // reset wins
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.now);
        rig.SetDec(1, "A", r.a);
        rig.SetBool(2, "Set", r.set);
        rig.SetBool(2, "Reset", r.reset);
        rig.Step(r.now, -1);
        // Out is A plus the constant B, as in 2.5 + 0.5 = 3.0. Halves are exact in binary, so
        // plain equality is enough.
        EXPECT_EQ(rig.Dec(1, "Out"), r.out);
        EXPECT_EQ(rig.Bool(2, "Out"), r.latched);
        EXPECT_EQ(rig.Str(2, "Text"), r.text);
    }
    EXPECT_EQ(rig.Dec(1, "Nope"), -999999.0);
    EXPECT_EQ(LogicsBlock_GetOutput(rig.Block(1), "BOOL", "Out", nullptr), 0); // the kind is part of the name
}

} // namespace
