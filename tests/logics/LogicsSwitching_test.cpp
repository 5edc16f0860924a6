// The boolean blocks: gates, Inverter, ToggleSwitch, OnOff, Hand0Auto, the
// two selectors and 16Bitstate, each driven through the block test rig.
#include "support/LogicsRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The tables compare against this value before they feed an input, so such a row cannot also test
// 255 as a real byte. The decimal selector's table does not use it and does feed 255.
constexpr uint8_t kOff = 255; // a row's input left unconnected

// A gate with inputs (255: unconnected) and constants -> Output.
TEST(LogicsSwitchingGates, TruthTables)
{
    // The rows pin 201 as AND, 202 as OR and 203 as a comparison of the two bytes. An unconnected
    // input reads 0, and inverting it gives 1. For 201 and 202 just the byte 1 is true, yet an
    // inverted 2 is 0, so inverting is a test for 0 and not the opposite of "is 1".
    struct Case {
        uint32_t type;
        const char* constants;
        uint8_t in1;
        uint8_t in2;
        uint8_t output;
    } cases[] = {
        {201, "", 0, 0, 0},
        {201, "", 1, 0, 0},
        {201, "", 0, 1, 0},
        {201, "", 1, 1, 1},
        {201, "", 2, 1, 0}, // only the byte 1 is true
        {201, "", kOff, 1, 0},
        {201, R"({"InvertInput1": true, "InvertInput2": true})", kOff, kOff, 1},
        {201, R"({"InvertInput1": true})", 0, 1, 1},
        {201, R"({"InvertInput1": true})", 2, 1, 0}, // an inverted 2 is 0
        {201, R"({"InvertOutput": true})", 1, 1, 0},
        {201, R"({"InvertOutput": true})", kOff, kOff, 1},
        {202, "", 0, 0, 0},
        {202, "", 1, 0, 1},
        {202, "", 0, 1, 1},
        {202, "", 1, 1, 1},
        {202, "", 2, 2, 0},
        {202, "", kOff, kOff, 0},
        {202, R"({"InvertInput2": true})", kOff, kOff, 1},
        {202, R"({"InvertOutput": true})", 0, 0, 1},
        {203, "", 0, 0, 0},
        {203, "", 1, 0, 1},
        {203, "", 1, 1, 0},
        {203, "", 1, 2, 1}, // raw bytes differ
        {203, "", kOff, 1, 1},
        {203, "", kOff, kOff, 0},
        {203, R"({"InvertInput1": true})", 0, 0, 1},
        {203, R"({"InvertInput1": true, "InvertOutput": true})", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.constants + " " + std::to_string(c.in1) + "," +
                     std::to_string(c.in2));
        // A new rig for each row keeps outputs and wiring of one row from reaching the next.
        LogicsRig rig({{1, c.type, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        EXPECT_NE(rig.log.find("Loaded block type #" + std::to_string(c.type)), std::string::npos);
        if (c.in1 != kOff) {
            ASSERT_EQ(rig.FeedBool(1, "Input1", c.in1), 0);
        }
        if (c.in2 != kOff) {
            ASSERT_EQ(rig.FeedBool(1, "Input2", c.in2), 0);
        }
        // The -1 means a pass without a pulse. The gates must already have their output after it,
        // unlike blocks that wait for a pulse.
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Bool(1, "Output"), c.output);
    }
}

// NOT is 0 unconnected; the Inverter keeps its last value unconnected.
TEST(LogicsSwitchingGates, NotAndInverter)
{
    // Both types share one table because a fresh Inverter also shows 0 while unconnected; they
    // differ only once a source has been there and is lost. Here the byte 2 gives 1, since
    // anything but 1 counts as false, while the InvertInput1 constant of the gates turns a 2 into
    // 0.
    struct Case {
        uint32_t type;
        uint8_t input; // kOff: unconnected
        uint8_t output;
    } cases[] = {
        {204, kOff, 0}, {204, 0, 1}, {204, 1, 0}, {204, 2, 1},
        {304, kOff, 0}, {304, 0, 1}, {304, 1, 0}, {304, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.input));
        LogicsRig rig({{1, c.type}}, {});
        ASSERT_EQ(rig.Build(), 0);
        if (c.input != kOff) {
            ASSERT_EQ(rig.FeedBool(1, "Input", c.input), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Bool(1, "Output"), c.output);
    }

    // An Inverter whose source goes away (a program wired to a block that
    // fails later) keeps what it had: fed 0 it shows 1, then stays 1.
    LogicsRig rig({{1, 304}, {2, 204}}, {});
    ASSERT_EQ(rig.Build(), 0);
    void* slot = nullptr;
    // GetInput returns 1 when the port exists and hands out the address of the block's source
    // pointer. Writing a pointer there wires the input by hand and writing null unwires it, so the
    // byte pointed to must live as long as the block may read it.
    ASSERT_EQ(LogicsBlock_GetInput(rig.Block(1), LOGICS_KIND_BOOL, "Input", &slot), 1);
    uint8_t zero = 0;
    *(const uint8_t**)slot = &zero;
    rig.Step(1.0, -1);
    EXPECT_EQ(rig.Bool(1, "Output"), 1);
    *(const uint8_t**)slot = nullptr;
    // With the source gone the pass must leave Output alone. Falling back to the unconnected start
    // value would show 0 here.
    rig.Step(2.0, -1);
    EXPECT_EQ(rig.Bool(1, "Output"), 1);
    // A port is found by its exact name and its kind together: "Input1" is a gate's name, and
    // "Input" exists here as BOOL but not as DEC.
    EXPECT_EQ(LogicsBlock_GetInput(rig.Block(1), LOGICS_KIND_BOOL, "Input1", nullptr), 0);
    EXPECT_EQ(LogicsBlock_GetInput(rig.Block(1), LOGICS_KIND_DEC, "Input", nullptr), 0);
}

// A timeline of {now, input} -> Output.
TEST(LogicsSwitchingToggleSwitch, PressesHeldForMinTime)
{
    // Both invert constants are set, yet the timeline reads 1 as pressed and starts from Output 0.
    // The expected values therefore hold only while this block leaves those two constants without
    // effect.
    LogicsRig rig({{1, 301, R"({"MinTime": 0.5, "InvertInput": true, "InvertOutput": true})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    // On a first build there is no stored value yet, and the log shows the lookup's result -1. The
    // block then starts from 0.
    EXPECT_NE(rig.log.find("LogicsBlock_GetStorageValue: -1"), std::string::npos);
    ASSERT_EQ(rig.FeedBool(1, "Input", 0), 0);
    // The steps share one rig, so each row depends on those before it. The hold time runs from the
    // first pass that sees 1: 1.4 - 1.1 = 0.3 s is too short, while 2.5 - 2.0 = 0.5 s is just
    // enough, so the limit itself counts. After a toggle the input must return to 0 before a new
    // press can count.
    struct Step {
        double now;
        uint8_t input;
        uint8_t output;
    } steps[] = {
        {1.0, 0, 0},
        {1.1, 1, 0}, {1.2, 1, 0}, {1.4, 1, 0}, // held 0.3 s
        {1.5, 0, 0},                           // released early: nothing
        {2.0, 1, 0}, {2.3, 1, 0}, {2.5, 1, 1}, // held 0.5 s: toggles once
        {3.0, 1, 1}, {9.0, 1, 1},              // still held: no second toggle
        {9.1, 2, 1},                           // not 1, not 0: still waiting for release
        {9.2, 0, 1},                           // released
        {9.3, 1, 1}, {9.8, 1, 0},              // pressed again: toggles back
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        rig.SetBool(1, "Input", s.input);
        rig.Step(s.now, -1);
        EXPECT_EQ(rig.Bool(1, "Output"), s.output);
    }
    // Toggle once more, then the stored "output" comes back after a restart.
    rig.SetBool(1, "Input", 0);
    rig.Step(10.0, -1);
    rig.SetBool(1, "Input", 1);
    rig.Step(10.1, -1);
    rig.Step(10.6, -1);
    EXPECT_EQ(rig.Bool(1, "Output"), 1);
    // Output is read with no Step after the rebuild, so the 1 can only come from the stored value
    // and not from the input.
    ASSERT_EQ(rig.Rebuild(), 0);
    EXPECT_EQ(rig.Bool(1, "Output"), 1);

    // Missing or non-numeric "MinTime" is 0.1 s.
    for (const char* constants : {"", R"({"MinTime": "soon"})"}) {
        // A new rig must start from 0 again and not take over the 1 that the rig above stored, or
        // the check at 1.05 would fail.
        LogicsRig r({{1, 301, constants}}, {});
        ASSERT_EQ(r.Build(), 0);
        ASSERT_EQ(r.FeedBool(1, "Input", 1), 0);
        r.Step(1.0, -1);
        // 0.05 s is under the default limit and 0.1 s reaches it. As doubles, 1.1 - 1.0 comes out
        // slightly above 0.1, so rounding does not push the second check below the limit.
        r.Step(1.05, -1);
        EXPECT_EQ(r.Bool(1, "Output"), 0) << constants;
        r.Step(1.1, -1);
        EXPECT_EQ(r.Bool(1, "Output"), 1) << constants;
    }
}

TEST(LogicsSwitchingOnOff, OnWinsOverOffAndTriggerToggles)
{
    LogicsRig rig({{1, 308}}, {});
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_NE(rig.log.find("LogicsBlock_GetStorageValue: -1"), std::string::npos);
    ASSERT_EQ(rig.FeedBool(1, "On", 0), 0);
    ASSERT_EQ(rig.FeedBool(1, "Off", 0), 0);
    ASSERT_EQ(rig.FeedBool(1, "Trigger", 0), 0);
    // One rig runs through the rows in order, so Output and the last trigger state carry over. The
    // order of power is On, then Off, then Trigger. A trigger toggles on the change to 1, and the
    // byte 2 counts as released: after it, the next 1 is a new edge and switches the 1 back to 0.
    struct Step {
        uint8_t on, off, trigger;
        uint8_t output;
    } steps[] = {
        {0, 0, 0, 0},
        {1, 1, 0, 1}, // On and Off together: On wins
        {0, 1, 1, 0}, // Off wins over Trigger
        {0, 0, 1, 1}, // the edge was not taken while Off won: it toggles now
        {0, 0, 1, 1}, // held: no second toggle
        {0, 0, 0, 1},
        {0, 0, 2, 1}, // only the byte 1 triggers
        {0, 0, 1, 0},
        {2, 0, 0, 0}, // On must be exactly 1
    };
    double now = 1.0;
    for (const Step& s : steps) {
        SCOPED_TRACE(now);
        rig.SetBool(1, "On", s.on);
        rig.SetBool(1, "Off", s.off);
        rig.SetBool(1, "Trigger", s.trigger);
        rig.Step(now, -1);
        EXPECT_EQ(rig.Bool(1, "Output"), s.output);
        now += 1.0;
    }
    // Toggled on by the trigger, it comes back on after a restart.
    rig.SetBool(1, "Trigger", 1);
    // The last row left Trigger at 0 and Output at 0, so this 1 is a fresh edge and toggles on.
    rig.Step(now, -1);
    EXPECT_EQ(rig.Bool(1, "Output"), 1);
    // As with the ToggleSwitch, the value is checked before a Step, so it must have been restored
    // by the build.
    ASSERT_EQ(rig.Rebuild(), 0);
    EXPECT_EQ(rig.Bool(1, "Output"), 1);
}

TEST(LogicsSwitchingHand0Auto, OverridesValueAndModeInputs)
{
    // NaN cannot serve as the mark here: it is itself a tested value, and it never compares equal,
    // so such rows would not be recognised as unconnected.
    const double kNone = -12345.0; // "OverrideValue" unconnected
    // Three layers are tried in turn. The override inputs come first, Hand before Off before Auto,
    // each true only at the byte 1. Then OverrideValue is truncated: 0 is hand, 1 is off, 2 or
    // more is auto, and a negative or NaN value is passed over. Last come the mode inputs, with
    // the same order of precedence. Overriden is 1 when one of the first two layers decided.
    struct Case {
        const char* name;
        uint8_t handOv, offOv, autoOv; // kOff: unconnected
        double overrideValue;
        uint8_t handIn, offIn, autoIn;
        uint8_t hand, off, autoMode, overriden;
        // Value follows the highest mode shown: 2 with Auto, else 1 with Off, else 0. With nothing
        // connected all three modes show 1 and Value is 2. Only an OverrideValue in the auto range
        // replaces the 2 by its own truncated number, as 5.0 does; a huge one stops at the largest
        // 64-bit integer.
        double value;
    } cases[] = {
        {"nothing connected", kOff, kOff, kOff, kNone, kOff, kOff, kOff, 1, 1, 1, 0, 2.0},
        {"all modes false", kOff, kOff, kOff, kNone, 0, 0, 0, 0, 0, 1, 0, 2.0},
        {"hand input", kOff, kOff, kOff, kNone, 1, 0, 0, 1, 0, 0, 0, 0.0},
        {"off input", kOff, kOff, kOff, kNone, 0, 1, 1, 0, 1, 0, 0, 1.0},
        {"auto input", kOff, kOff, kOff, kNone, 0, 0, 1, 0, 0, 1, 0, 2.0},
        {"only hand connected false", kOff, kOff, kOff, kNone, 0, kOff, kOff, 0, 1, 1, 0, 2.0},
        {"only auto connected false", kOff, kOff, kOff, kNone, kOff, kOff, 0, 1, 1, 0, 0, 1.0},
        {"hand override", 1, 1, 1, 5.0, 0, 0, 1, 1, 0, 0, 1, 0.0},
        {"off override", 0, 1, 1, 5.0, 1, 0, 0, 0, 1, 0, 1, 1.0},
        {"auto override", 0, 0, 1, 0.0, 1, 0, 0, 0, 0, 1, 1, 2.0},
        {"override byte 2 is not true", 2, kOff, kOff, kNone, 1, 0, 0, 1, 0, 0, 0, 0.0},
        {"value -1 falls through", kOff, kOff, kOff, -1.0, 0, 1, 0, 0, 1, 0, 0, 1.0},
        {"value -0.5 truncates to 0: hand", kOff, kOff, kOff, -0.5, 0, 1, 0, 1, 0, 0, 1, 0.0},
        {"value 0", kOff, kOff, kOff, 0.0, 0, 0, 1, 1, 0, 0, 1, 0.0},
        {"value 1.7", kOff, kOff, kOff, 1.7, 1, 0, 0, 0, 1, 0, 1, 1.0},
        {"value 5", kOff, kOff, kOff, 5.0, 1, 0, 0, 0, 0, 1, 1, 5.0},
        {"value NaN falls through", kOff, kOff, kOff, NAN, 0, 1, 0, 0, 1, 0, 0, 1.0},
        {"value huge saturates to auto", kOff, kOff, kOff, 1e300, 1, 0, 0, 0, 0, 1, 1, 9223372036854775807.0},
        {"value +inf saturates to auto", kOff, kOff, kOff, INFINITY, 1, 0, 0, 0, 0, 1, 1, 9223372036854775807.0},
        {"value -inf falls through", kOff, kOff, kOff, -INFINITY, 1, 0, 0, 1, 0, 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 311}}, {});
        ASSERT_EQ(rig.Build(), 0);
        const std::pair<const char*, uint8_t> bools[] = {{"HandOverride", c.handOv}, {"OffOverride", c.offOv},
                                                         {"AutoOverride", c.autoOv}, {"HandInput", c.handIn},
                                                         {"OffInput", c.offIn},       {"AutoInput", c.autoIn}};
        // Only the connected ports are fed, because a connected 0 differs from no connection: with
        // nothing connected Hand shows 1, and with just HandInput fed 0 it shows 0.
        for (const auto& [name, value] : bools)
            if (value != kOff) {
                ASSERT_EQ(rig.FeedBool(1, name, value), 0) << name;
            }
        // A NaN row passes this test as well, since NaN differs from every number, and so it is
        // really fed.
        if (c.overrideValue != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "OverrideValue", c.overrideValue), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Bool(1, "Hand"), c.hand);
        EXPECT_EQ(rig.Bool(1, "Off"), c.off);
        EXPECT_EQ(rig.Bool(1, "Auto"), c.autoMode);
        EXPECT_EQ(rig.Bool(1, "Overriden"), c.overriden);
        EXPECT_EQ(rig.Dec(1, "Value"), c.value);
    }
}

TEST(LogicsSwitchingSelectors, DecimalAndString)
{
    // Select unconnected: Output stays 0.0 whatever the inputs do.
    {
        // Constants of 3 and 4 and a moving Input1 are all present, so an Output of 0.0 shows that
        // without Select neither source is used.
        LogicsRig rig({{1, 302, R"({"Input1": 3, "Input2": 4})"}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedDec(1, "Input1", 7.0), 0);
        rig.Step(1.0, -1);
        rig.SetDec(1, "Input1", 8.0);
        rig.Step(2.0, -1);
        EXPECT_EQ(rig.Dec(1, "Output"), 0.0);
    }
    // Each side falls back to its own constant when it is not fed. In the last row Select picks
    // Input2, and the 7.0 fed to Input1 must not stand in for it: the constant 4 comes out.
    struct Case {
        uint8_t select;
        bool feed1;
        bool feed2;
        double output;
    } cases[] = {
        {0, false, false, 3.0}, {1, false, false, 4.0}, {2, false, false, 4.0}, // any non-zero byte
        {255, false, false, 4.0}, {0, true, false, 7.0}, {1, true, true, 9.0}, {1, true, false, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.select) + (c.feed1 ? " in1" : "") + (c.feed2 ? " in2" : ""));
        // Input2 is given as the text "4" on purpose: a numeric string must work as a constant
        // just like the number 3.
        LogicsRig rig({{1, 302, R"({"Input1": 3, "Input2": "4"})"}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedBool(1, "Select", c.select), 0);
        if (c.feed1) {
            ASSERT_EQ(rig.FeedDec(1, "Input1", 7.0), 0);
        }
        if (c.feed2) {
            ASSERT_EQ(rig.FeedDec(1, "Input2", 9.0), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Dec(1, "Output"), c.output);
    }

    // The rule for Select differs from the decimal selector above: there a 2 picks Input2, here it
    // stays with Input1. A connected empty text also wins over the constant, so {1, "a", ""} gives
    // "" and not "two".
    struct StringCase {
        uint8_t select; // kOff unconnected
        const char* in1; // nullptr unconnected
        const char* in2;
        const char* output;
    } strings[] = {
        {kOff, "a", "b", ""},     {0, nullptr, nullptr, "one"}, {1, nullptr, nullptr, "two"},
        {2, nullptr, nullptr, "one"}, // only the byte 1 picks Input2
        {0, "a", nullptr, "a"},   {1, "a", "b", "b"},           {1, "a", "", ""},
    };
    for (const StringCase& c : strings) {
        SCOPED_TRACE(std::to_string(c.select));
        LogicsRig rig({{1, 303, R"({"Input1": "one", "Input2": "two"})"}}, {});
        ASSERT_EQ(rig.Build(), 0);
        if (c.select != kOff) {
            ASSERT_EQ(rig.FeedBool(1, "Select", c.select), 0);
        }
        // Null and "" are different cases: null leaves the port unwired, while "" wires it to an
        // empty text.
        if (c.in1 != nullptr) {
            ASSERT_EQ(rig.FeedString(1, "Input1", c.in1), 0);
        }
        if (c.in2 != nullptr) {
            ASSERT_EQ(rig.FeedString(1, "Input2", c.in2), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Str(1, "Output"), c.output);
    }

    // A changing input is followed; the text is touched only on a change.
    LogicsRig rig({{1, 303}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedBool(1, "Select", 0), 0);
    ASSERT_EQ(rig.FeedString(1, "Input1", "first"), 0);
    rig.Step(1.0, -1);
    EXPECT_EQ(rig.Str(1, "Output"), "first");
    void* out = nullptr;
    // The port lookup returns the block's own wString, so the test can watch its text pointer and
    // not just a copy of the characters.
    ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(1), LOGICS_KIND_STRING, "Output", &out), 1);
    const char* before = ((wString*)out)->text;
    rig.Step(2.0, -1);
    // On char pointers EXPECT_EQ compares addresses, not characters. A second pass with the same
    // input must keep the same buffer.
    EXPECT_EQ(((wString*)out)->text, before);
    rig.SetString(1, "Input1", "a longer second text");
    rig.Step(3.0, -1);
    EXPECT_EQ(rig.Str(1, "Output"), "a longer second text");
    // Input2 has neither a source nor a constant in this rig, so choosing it gives an empty text
    // and must clear the old one.
    rig.SetBool(1, "Select", 1);
    rig.Step(4.0, -1);
    EXPECT_EQ(rig.Str(1, "Output"), "");
}

TEST(LogicsSwitching16Bitstate, TextAndPortNames)
{
    // Bit1 is the leftmost digit and Bit16 the last, so the text reads in port order and not as a
    // binary number.
    struct Case {
        std::vector<std::pair<const char*, uint8_t>> bits;
        const char* output;
    } cases[] = {
        {{}, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},
        {{{"Bit1", 1}, {"Bit3", 1}}, "1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0"},
        {{{"Bit16", 1}}, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1"},
        {{{"Bit2", 2}, {"Bit10", 1}}, "0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0"}, // the byte 2 is not true
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        LogicsRig rig({{1, 309}}, {});
        ASSERT_EQ(rig.Build(), 0);
        // The text of sixteen zeros has to be there after Build, before the first Step, so a
        // reader never finds an empty output.
        EXPECT_EQ(rig.Str(1, "Output"), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
        for (const auto& [name, value] : c.bits) {
            ASSERT_EQ(rig.FeedBool(1, name, value), 0) << name;
        }
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Str(1, "Output"), c.output);
    }

    LogicsRig rig({{1, 309}}, {});
    ASSERT_EQ(rig.Build(), 0);
    // The bit number must be plain digits from 1 to 16 with no sign, space, leading zero or tail.
    // 4294967297 is 2^32 + 1, which would pass as Bit1 if the number were cut to 32 bits. "Output"
    // is a port of this block, but not an input.
    for (const char* name : {"Bit0", "Bit17", "Bit", "Bit1x", "Bit+1", "Bit01", "Bit 1", "Bit-1", "Bit100",
                             "Bit4294967297", "bit1", "Output"})
        EXPECT_EQ(LogicsBlock_GetInput(rig.Block(1), LOGICS_KIND_BOOL, name, nullptr), 0) << name;
    EXPECT_EQ(LogicsBlock_GetInput(rig.Block(1), LOGICS_KIND_DEC, "Bit1", nullptr), 0);
    void* first = nullptr;
    void* last = nullptr;
    ASSERT_EQ(LogicsBlock_GetInput(rig.Block(1), LOGICS_KIND_BOOL, "Bit1", &first), 1);
    ASSERT_EQ(LogicsBlock_GetInput(rig.Block(1), LOGICS_KIND_BOOL, "Bit16", &last), 1);
    // The sixteen source pointers must lie side by side in port order, which puts Bit16 exactly 15
    // pointers behind Bit1.
    EXPECT_EQ((char*)last - (char*)first, (ptrdiff_t)(15 * sizeof(void*)));

    // Text rebuilt only when the word changes.
    ASSERT_EQ(rig.FeedBool(1, "Bit5", 1), 0);
    rig.Step(1.0, -1);
    void* out = nullptr;
    ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(1), LOGICS_KIND_STRING, "Output", &out), 1);
    // The text is read through the wString again at each check, because a rebuild may move its
    // buffer while the wString stays where it is.
    EXPECT_STREQ(((wString*)out)->text, "0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0");
    rig.SetBool(1, "Bit5", 0);
    rig.Step(2.0, -1);
    EXPECT_STREQ(((wString*)out)->text, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
}

} // namespace
