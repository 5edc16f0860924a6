// The text conversion and memory blocks: SecondsToString, Converter,
// TimeToString, Memory and StringConcat, driven through the block test rig
// (the wall clock a FakeClock, the time zone pinned per case).
#include "foundation/wString.h"
#include "support/LogicsRig.h"
#include "support/PinnedZone.h"
#include "support/TextFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Where the stored values of one block live: a JSON file named after the UUID the rig derives from
// the block's id. The tests use it to look at the file or to prepare it before a build.
std::string StoragePath(uint32_t id) { return std::string(LOGICS_STORAGE_FOLDER) + "/" + LogicsRig::Uuid(id) + ".json"; }

// Overwrites a STRING output in place, to see whether a later pass rebuilds it.
void Scribble(LogicsRig& rig, uint32_t id, const char* output, const char* text)
{
    void* p = nullptr;
    // This writes into the block's own output. A block that decides by comparing its inputs leaves
    // the text alone, and one that recomputes on each pass would replace it.
    ASSERT_EQ(LogicsBlock_GetOutput(rig.Block(id), LOGICS_KIND_STRING, output, &p), 1);
    wString_Set((wString*)p, text);
}

TEST(LogicsTextSecondsToString, Texts)
{
    // Fractions are cut off, not rounded. Leading units that are 0 are left out, but once a unit
    // is shown the smaller ones follow even at 0, as in "1h 0m 0s". The cap works out as 49710 *
    // 86400 = 4294944000, and the remaining 23295 s are 6h 28m 15s.
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {86400 + 3600 + 60 + 1, "1d 1h 1m 1s"},
        {3600, "1h 0m 0s"},
        {59.9, "59s"},
        {0, "0s"},
        {61, "1m 1s"},
        {86400, "1d 0h 0m 0s"},
        {-5, "0s"},                    // negative: 0
        {NAN, "0s"},
        {1e12, "49710d 6h 28m 15s"},   // past 32 bits: the largest count, 4294967295
        {kInf, "49710d 6h 28m 15s"},
        {4294967295.9, "49710d 6h 28m 15s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        LogicsRig rig({{1, 501}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedDec(1, "Input", c.seconds), 0);
        rig.Step(1.0, -1); // no pulse: Work does not run
        EXPECT_EQ(rig.Str(1, "Output"), "");
        rig.Step(1.5, 1);
        EXPECT_EQ(rig.Str(1, "Output"), c.text);
    }
    // Unconnected: nothing happens.
    LogicsRig rig({{1, 501}}, {});
    // A pulse alone is not enough: without a source the text stays empty and does not become "0s".
    ASSERT_EQ(rig.Build(), 0);
    rig.Step(1.0, 1);
    EXPECT_EQ(rig.Str(1, "Output"), "");
}

TEST(LogicsTextConverter, ConversionsFromTheFirstConnectedInput)
{
    // Rows with NaN rule out NaN as the mark for "unconnected", so an ordinary number that no row
    // uses takes its place.
    const double kNone = -4242.0;
    // One input decides all three outputs: Boolean if connected, else Decimal, else String. A
    // number is true only when it is 1, so 0.5 and 2.5 give 0. A text passes through unchanged;
    // its number is read from the front, so "3 kW" gives 3, and a text that is neither a number
    // nor a known word gives 0.
    struct Case {
        const char* name;
        int boolean;     // -1 unconnected
        double decimal;  // kNone unconnected
        const char* text; // NULL unconnected
        uint8_t outBool;
        double outDec;
        const char* outText;
    } cases[] = {
        {"Decimal 0.5", -1, 0.5, nullptr, 0, 0.5, "0.5000"},
        {"Decimal 1.0", -1, 1.0, nullptr, 1, 1.0, "1.0000"},
        {"Decimal -2.25", -1, -2.25, nullptr, 0, -2.25, "-2.2500"},
        {"Decimal NaN", -1, NAN, nullptr, 0, NAN, "nan"},
        {"String TRUE", -1, kNone, "TRUE", 1, 1.0, "TRUE"},
        {"String True", -1, kNone, "True", 1, 1.0, "True"},
        {"String tRue is no word", -1, kNone, "tRue", 0, 0.0, "tRue"},
        {"String 2.5", -1, kNone, "2.5", 0, 2.5, "2.5"},
        {"String 3 kW", -1, kNone, "3 kW", 0, 3.0, "3 kW"},
        {"String empty", -1, kNone, "", 0, 0.0, ""},
        {"Boolean 1", 1, kNone, nullptr, 1, 1.0, "true"},
        {"Boolean 0", 0, kNone, nullptr, 0, 0.0, "false"},
        {"Boolean 2 is not true", 2, kNone, nullptr, 0, 0.0, "false"},
        {"Boolean first, others ignored", 1, 0.25, "x", 1, 1.0, "true"},
        {"Decimal before String", -1, 0.25, "x", 0, 0.25, "0.2500"},
        {"nothing connected", -1, kNone, nullptr, 0, 0.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 503}}, {});
        ASSERT_EQ(rig.Build(), 0);
        if (c.boolean >= 0) {
            ASSERT_EQ(rig.FeedBool(1, "Boolean", (uint8_t)c.boolean), 0);
        }
        if (c.decimal != kNone) {
            ASSERT_EQ(rig.FeedDec(1, "Decimal", c.decimal), 0);
        }
        // The row with "" needs a connected empty text, so the test is for null and not for
        // length.
        if (c.text != nullptr) {
            ASSERT_EQ(rig.FeedString(1, "String", c.text), 0);
        }
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Bool(1, "Boolean"), c.outBool);
        double d = rig.Dec(1, "Decimal");
        // NaN is not equal even to itself, so a plain comparison would fail the NaN row; the
        // second half accepts NaN where NaN is expected.
        EXPECT_TRUE(d == c.outDec || (std::isnan(d) && std::isnan(c.outDec))) << d;
        std::string text = rig.Str(1, "String");
        if (std::isnan(c.outDec))
            EXPECT_NE(text.find("nan"), std::string::npos) << text; // glibc may print "-nan"
        else
            EXPECT_EQ(text, c.outText);
    }

    // An unchanged input converts nothing again: not even a held NaN.
    for (double held : {0.5, (double)NAN}) {
        SCOPED_TRACE(held);
        LogicsRig rig({{1, 503}}, {});
        ASSERT_EQ(rig.Build(), 0);
        ASSERT_EQ(rig.FeedDec(1, "Decimal", held), 0);
        rig.Step(1.0, -1);
        // The marker survives the next pass only if the block sees its input as unchanged. A plain
        // "differs from last time" test would be true for a held NaN on every pass and overwrite
        // it.
        Scribble(rig, 1, "String", "untouched");
        rig.Step(2.0, -1);
        EXPECT_EQ(rig.Str(1, "String"), "untouched");
        // A real change must still get through, also when the value held before was NaN.
        rig.SetDec(1, "Decimal", 3);
        rig.Step(3.0, -1);
        EXPECT_EQ(rig.Str(1, "String"), "3.0000");
    }
    // The first conversion happens even when the input equals the initial output.
    LogicsRig rig({{1, 503}}, {});
    ASSERT_EQ(rig.Build(), 0);
    // The input 0 is the same as the output's start value. If the block relied on that comparison
    // alone, the text would stay empty instead of "0.0000".
    ASSERT_EQ(rig.FeedDec(1, "Decimal", 0), 0);
    rig.Step(1.0, -1);
    EXPECT_EQ(rig.Str(1, "String"), "0.0000");
}

TEST(LogicsTextTimeToString, ZonesFormatsAndBadTimes)
{
    // The FakeClock's wall time: 2024-01-03 12:00:07.500 UTC (winter).
    const double kSummer = 1719000000; // 2024-06-21 20:00:00 UTC
    // A mark by exact value, so no row can feed -1 itself; the row before 1970 uses -1.9, which
    // truncates to -1, one second before the epoch.
    const double kKeep = -1;           // Time unconnected
    // The clock's 12:00 UTC is 13:00 in CET winter, and 20:00 UTC in June is 22:00 in summer time.
    // A connected UTC input decides in both directions, so a 0 on it gives local time even where
    // the constant asks for UTC.
    struct Case {
        const char* name;
        const char* zone;
        const char* constants;
        double time;
        int utcIn; // -1 unconnected
        const char* text;
    } cases[] = {
        {"UTC0, the wall clock", "UTC0", R"({"Format": "%H:%M:%S"})", kKeep, -1, "12:00:07"},
        {"CET in winter, local", kPinnedZoneCET, R"({"Format": "%H:%M"})", kKeep, -1, "13:00"},
        {"CET with the UTC constant", kPinnedZoneCET, R"({"Format": "%H:%M", "UTC": true})", kKeep, -1, "12:00"},
        {"CET in summer, local", kPinnedZoneCET, R"({"Format": "%H:%M %Z"})", kSummer, -1, "22:00 CEST"},
        {"UTC input true wins over the constant", kPinnedZoneCET, R"({"Format": "%H:%M"})", kSummer, 1, "20:00"},
        {"UTC input false wins over the constant", kPinnedZoneCET, R"({"Format": "%H:%M", "UTC": true})", kSummer, 0,
         "22:00"},
        {"a connected Time, truncated", "UTC0", R"({"Format": "%Y-%m-%d %H:%M:%S"})", 951782400.9, -1,
         "2000-02-29 00:00:00"},
        {"before 1970, truncated toward zero", "UTC0", R"({"Format": "%Y-%m-%d %H:%M:%S"})", -1.9, -1,
         "1969-12-31 23:59:59"},
        {"empty format", "UTC0", "", kKeep, -1, ""},
        {"literal text only", "UTC0", R"({"Format": "now"})", kKeep, -1, "now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the rig, so the zone is in force for the build and the steps, and the
        // rig is destroyed before the zone object.
        PinnedZone zone(c.zone);
        LogicsRig rig({{1, 504, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        if (c.time != kKeep) {
            ASSERT_EQ(rig.FeedDec(1, "Time", c.time), 0);
        }
        if (c.utcIn >= 0) {
            ASSERT_EQ(rig.FeedBool(1, "UTC", (uint8_t)c.utcIn), 0);
        }
        // A pass without a pulse must not format anything, even though Format and the time are
        // already known.
        rig.Step(1.0, -1);
        EXPECT_EQ(rig.Str(1, "String"), ""); // "" until the first pulse
        rig.Step(1.5, 1);
        EXPECT_EQ(rig.Str(1, "String"), c.text);
    }

    PinnedZone zone("UTC0");
    // A connected Format replaces the constant when it changes; an over-long
    // result gives ""; a time that does not break down or is not finite keeps the text.
    LogicsRig rig({{1, 504, R"({"Format": "%Y"})"}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedDec(1, "Time", 951782400), 0);
    // The text comes from the connected "%d.%m." and not from the constant "%Y", which would give
    // "2000".
    ASSERT_EQ(rig.FeedString(1, "Format", "%d.%m."), 0);
    rig.Step(1.0, 1);
    EXPECT_EQ(rig.Str(1, "String"), "29.02.");
    std::string longFormat;
    for (int i = 0; i < 300; i++)
        longFormat += "%Y"; // 1200 characters: more than the 1024-byte area
    rig.SetString(1, "Format", longFormat.c_str());
    rig.Step(2.0, 2);
    EXPECT_EQ(rig.Str(1, "String"), "");
    // Goes back to a format that fits, which shows that the overflow leaves nothing stuck. It also
    // gives the bad times below a text other than "" to keep.
    rig.SetString(1, "Format", "%Y");
    rig.Step(3.0, 3);
    EXPECT_EQ(rig.Str(1, "String"), "2000");
    for (double bad : {1e300, -1e300, (double)NAN, kInf}) {
        SCOPED_TRACE(bad);
        // The finite values are far outside the range of a 64-bit time and the others are no
        // number of seconds at all. For each, the "2000" from the last good time must remain.
        rig.SetDec(1, "Time", bad);
        rig.Step(4.0, 4);
        EXPECT_EQ(rig.Str(1, "String"), "2000");
    }
    // The wall clock moves on with the FakeClock.
    LogicsRig wall({{1, 504, R"({"Format": "%S"})"}}, {});
    ASSERT_EQ(wall.Build(), 0);
    wall.Step(1.0, 1);
    EXPECT_EQ(wall.Str(1, "String"), "07");
    // The wall clock is at 12:00:07.5, so five seconds more give 12:00:12.5 and "%S" turns from 07
    // to 12.
    FakeClock::wallMS += 5000;
    wall.Step(2.0, 2);
    EXPECT_EQ(wall.Str(1, "String"), "12");
    // wallMS belongs to FakeClock and not to this rig, so the shift is taken back here.
    FakeClock::wallMS -= 5000;
}

TEST(LogicsTextMemory, StoresAndRestores)
{
    // One block runs through the steps in order, so output is what Memory holds after that pass: a
    // new value if Store is 1 and the value is finite, else the one from before.
    struct Step {
        double now;
        double value;
        uint8_t store;
        double output;
    };
    const std::vector<Step> steps = {
        {1.0, 5, 1, 5}, {2.0, 6, 0, 5}, {3.0, 7, 0, 5}, // Store false keeps the value
        {4.0, 7, 1, 7}, {5.0, NAN, 1, 7},               // a NaN is never taken
        {6.0, kInf, 1, 7}, {7.0, -2.5, 1, -2.5},
    };
    // The 10.0 is the storage interval in seconds that the file checks below count with.
    LogicsRig rig({{1, 505}}, {}, RigOptions{1.0, 10.0});
    ASSERT_EQ(rig.Build(), 0);
    EXPECT_NE(rig.log.find("LogicsBlock_GetStorageValue: -1"), std::string::npos);
    ASSERT_EQ(rig.FeedDec(1, "Value", 0), 0);
    ASSERT_EQ(rig.FeedBool(1, "Store", 0), 0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        rig.SetDec(1, "Value", s.value);
        rig.SetBool(1, "Store", s.store);
        rig.Step(s.now, -1);
        EXPECT_EQ(rig.Dec(1, "Value"), s.output);
    }
    // The first value was written at once (the pass after it was set), the
    // later ones wait for the storage interval of 10 s.
    EXPECT_NE(textfile::Read(StoragePath(1)).find("\"value\": 5"), std::string::npos) << textfile::Read(StoragePath(1));
    // The 5 set at 1.0 was written in the pass at 2.0, so the next write is due about 12.0. At
    // 11.0 the file still holds 5 although the block has long moved on to -2.5.
    rig.Step(11.0, -1);
    EXPECT_NE(textfile::Read(StoragePath(1)).find("\"value\": 5"), std::string::npos);
    // Past the interval the file gets the latest value. The 7 held in between is skipped and never
    // has to reach the file.
    rig.Step(12.5, -1);
    EXPECT_NE(textfile::Read(StoragePath(1)).find("\"value\": -2.5"), std::string::npos) << textfile::Read(StoragePath(1));
    // The value is checked without a Step, so -2.5 has to come from the file and not from the
    // Value input.
    ASSERT_EQ(rig.Rebuild(), 0);
    EXPECT_EQ(rig.Dec(1, "Value"), -2.5);

    // Store unconnected: always stores. A file without the key logs -2.
    LogicsRig always({{2, 505}}, {});
    // The file must be there before Build, because the block looks up its stored value while it is
    // built. Block 2 has a file of its own, apart from the one of block 1 above.
    textfile::Write(StoragePath(2), R"({"other": true})");
    ASSERT_EQ(always.Build(), 0);
    EXPECT_NE(always.log.find("LogicsBlock_GetStorageValue: -2"), std::string::npos);
    // Only Value is fed. An unconnected Store has to count as true here, where a connected 0 would
    // hold the old value.
    ASSERT_EQ(always.FeedDec(2, "Value", 3), 0);
    always.Step(1.0, -1);
    EXPECT_EQ(always.Dec(2, "Value"), 3);
    // Value unconnected: nothing happens.
    LogicsRig idle({{3, 505}}, {});
    ASSERT_EQ(idle.Build(), 0);
    // Store is true but there is nothing to take, so the output keeps its start value 0.
    ASSERT_EQ(idle.FeedBool(3, "Store", 1), 0);
    idle.Step(1.0, -1);
    EXPECT_EQ(idle.Dec(3, "Value"), 0);
}

TEST(LogicsTextStringConcat, JoinsInputsOrConstants)
{
    // Each side chooses its source for itself, which allows an input on one side and a constant on
    // the other, as in "12" and " kW". A connected empty text counts as a source, so two of them
    // give "" and not the constants "ab".
    struct Case {
        const char* name;
        const char* constants;
        const char* input1; // NULL unconnected
        const char* input2;
        const char* text;
    } cases[] = {
        {"two constants", R"({"Input1": "Vorn", "Input2": "Controller"})", nullptr, nullptr, "VornController"},
        {"two empty constants", "", nullptr, nullptr, ""},
        {"inputs win over constants", R"({"Input1": "a", "Input2": "b"})", "x", "y", "xy"},
        {"one input, one constant", R"({"Input1": "a", "Input2": " kW"})", "12", nullptr, "12 kW"},
        {"empty inputs", R"({"Input1": "a", "Input2": "b"})", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogicsRig rig({{1, 506, c.constants}}, {});
        ASSERT_EQ(rig.Build(), 0);
        if (c.input1 != nullptr) {
            ASSERT_EQ(rig.FeedString(1, "Input1", c.input1), 0);
        }
        if (c.input2 != nullptr) {
            ASSERT_EQ(rig.FeedString(1, "Input2", c.input2), 0);
        }
        rig.Step(1.0, -1);
        Scribble(rig, 1, "Output", ""); // "" until the first pulse
        rig.Step(1.5, 1);
        EXPECT_EQ(rig.Str(1, "Output"), c.text);
    }
    // A changed input changes the output at the next pulse.
    LogicsRig rig({{1, 506}}, {});
    ASSERT_EQ(rig.Build(), 0);
    ASSERT_EQ(rig.FeedString(1, "Input1", "ab"), 0);
    ASSERT_EQ(rig.FeedString(1, "Input2", "cd"), 0);
    rig.Step(1.0, 1);
    EXPECT_EQ(rig.Str(1, "Output"), "abcd");
    // Both inputs change here but their join stays "abcd", so this step alone cannot show that a
    // change was seen. That comes with the emptied Input2 below.
    rig.SetString(1, "Input1", "abc");
    rig.SetString(1, "Input2", "d");
    rig.Step(1.5, -1);
    EXPECT_EQ(rig.Str(1, "Output"), "abcd");
    rig.SetString(1, "Input2", "");
    // With a pulse the block takes the inputs as they are now, "abc" and "", and the shorter text
    // must replace the old one completely.
    rig.Step(2.0, 2);
    EXPECT_EQ(rig.Str(1, "Output"), "abc");
}

// A program of a constant through Memory into SecondsToString loads through
// the runtime, runs, and keeps its memory across a restart.
TEST(LogicsTextProgram, ConstantMemorySecondsToString)
{
    // A link reads as target block, kind, input, source block, output. The constant 3661 goes into
    // Memory, which feeds both the seconds text and the Converter, and StringConcat joins the two.
    // Block 5 has no links and is there to be loaded and run with the rest.
    LogicsRig rig({{1, 708, R"({"Value": "3661"})"}, {2, 505}, {3, 501}, {4, 503}, {5, 504, R"({"Format": "%Y"})"},
                   {6, 506}},
                  {{2, "DEC", "Value", 1, "Decimal"}, {3, "DEC", "Input", 2, "Value"}, {4, "DEC", "Decimal", 2, "Value"},
                   {6, "STRING", "Input1", 3, "Output"}, {6, "STRING", "Input2", 4, "String"}});
    ASSERT_EQ(rig.Build(), 0);
    // One log line per type shows that each block was really created, and the search for "Failed"
    // below covers the links as well as the blocks.
    for (uint32_t type : {708u, 505u, 501u, 503u, 504u, 506u})
        EXPECT_NE(rig.log.find("Loaded block type #" + std::to_string(type)), std::string::npos) << type;
    EXPECT_EQ(rig.log.find("Failed"), std::string::npos) << rig.log;
    // Several passes are run because some blocks, such as SecondsToString and StringConcat, work
    // only on a pulse, and StringConcat can join only what the blocks before it have already
    // produced.
    rig.Run(1.0, 3.0, 0.5);
    EXPECT_EQ(rig.Dec(2, "Value"), 3661);
    EXPECT_EQ(rig.Str(3, "Output"), "1h 1m 1s");
    // 3661 s are 3600 + 60 + 1, hence "1h 1m 1s". The Converter adds the same number with four
    // decimals, and the join puts nothing between them.
    EXPECT_EQ(rig.Str(6, "Output"), "1h 1m 1s3661.0000");
    ASSERT_EQ(rig.Rebuild(), 0);
    // Read before a new pass has carried the constant through again, so this is the stored value.
    EXPECT_EQ(rig.Dec(2, "Value"), 3661);
}

} // namespace
