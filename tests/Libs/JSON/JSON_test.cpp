/*
 * Fixes the rules by which values are looked up by path in a jansson tree, converted to the
 * requested type and reported with a status, and then checks the merge and the log output. Doc
 * parses a text and holds the tree for the length of a test; most lookups run on the shared
 * kConfig. Tables pair a path with the expected value and status, and the default passed in is a
 * value that cannot be mistaken for a real result.
 */
#include "Libs/JSON/JSON.h"

#include "Libs/JSON/jansson_api.h"
#include "foundation/StringBuffer.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Initialised before main runs, so jansson is ready by the time the first test parses a text.
const int g_jansson = jansson_InitializeGlobal();

// Holds the root reference and gives it up at the end of the scope. Nodes obtained through the
// getters belong to this tree and must not be used after that.
struct Doc {
    json_t* root;
    explicit Doc(const char* text)
    {
        json_error_t e;
        root = jansson_loads(text, 0, &e);
        EXPECT_NE(root, nullptr) << e.text;
    }
    ~Doc() { jansson_decref(root); }
};

// The entries are picked for their edges: "a/b" is a key as well as a path, "big" and "nbig"
// exceed 32 bits, "rbig" exceeds every integer type, and the strings hold text that is only partly
// a number or too large.
const char* kConfig = R"({
  "timezone": {"TZ": "UTC0"},
  "a/b": 1, "a": {"b": 2},
  "deep": {"x": {"y": {"z": 7}}},
  "n": 42, "neg": -5, "u300": 300,
  "big": 9000000000, "nbig": -9000000000,
  "r": 2.9, "rneg": -2.9, "rbig": 1e300,
  "s": "42abc", "sbig": "99999999999", "snum": "2.5e1",
  "t": true, "f": false, "one": 1, "nul": null,
  "arr": [1, 2]
})";

TEST(JSONPath, StringLookupAndStatus)
{
    Doc d(kConfig);
    // One slash at the start and a doubled one in the middle are tolerated, but two at the start
    // are not. Names are case-sensitive, and a value of another type is told apart from a missing
    // one.
    struct Case {
        const char* path;
        const char* expected;
        JSONStatus status;
    } cases[] = {
        {"timezone/TZ", "UTC0", JSONStatus_Found},
        {"/timezone/TZ", "UTC0", JSONStatus_Found},
        {"timezone//TZ", "UTC0", JSONStatus_Found},
        {"timezone/tz", "dflt", JSONStatus_Missing},
        {"timezone", "dflt", JSONStatus_WrongType},
        {"nothing/TZ", "dflt", JSONStatus_Missing},
        {"n/TZ", "dflt", JSONStatus_Missing},          // a step into a number finds nothing
        {"timezone/TZ/", "dflt", JSONStatus_Missing},  // and so does one into a string
        {"//timezone/TZ", "dflt", JSONStatus_Missing}, // empty segment
        {"", "dflt", JSONStatus_Missing},
    };
    for (const Case& c : cases) {
        // 99 is no valid status, so a getter that forgot to write one would be noticed.
        JSONStatus status = 99;
        EXPECT_STREQ(JSON_getString(d.root, c.path, "dflt", &status), c.expected) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }
    EXPECT_STREQ(JSON_getString(d.root, "timezone/TZ", "dflt", nullptr), "UTC0");
    JSONStatus status = 99;
    EXPECT_STREQ(JSON_getString(nullptr, "timezone/TZ", "dflt", &status), "dflt");
    EXPECT_EQ(status, JSONStatus_Missing);
    EXPECT_STREQ(JSON_getString(d.root, nullptr, "dflt", &status), "dflt");
    EXPECT_EQ(status, JSONStatus_Missing);
}

TEST(JSONPath, WholeKeyWinsAndSharedBufferPath)
{
    Doc d(kConfig);
    // The full path is tried as a single key before it is split, so this finds 1 and not the 2
    // under "a".
    EXPECT_EQ(JSON_getInt(d.root, "a/b", 0, nullptr), 1);
    EXPECT_EQ(JSON_getInt(d.root, "/a/b", 0, nullptr), 2); // "/a/b" is no key: segments
    // A path built in the shared text buffer must survive its own lookup.
    strcpy(g_StringBuffer, "deep/x/y/z");
    EXPECT_EQ(JSON_getInt(d.root, g_StringBuffer, 0, nullptr), 7);
    EXPECT_STREQ(g_StringBuffer, "deep/x/y/z");
    // Both ways must lead to the same pointer: the getter hands out the node in the tree, not a
    // copy.
    EXPECT_EQ(JSON_getObject(d.root, "deep/x/y"), JSON_getObject(JSON_getObject(d.root, "deep/x"), "y"));
}

TEST(JSONPath, SegmentLengthLimit)
{
    json_t* root = jansson_object();
    // 4095 characters is the longest segment that is found. One more gives Missing and the
    // default, not a match on a shortened name.
    for (size_t len : {4095u, 4096u}) {
        std::string key(len, 'k');
        json_t* inner = jansson_object();
        // The _new setters take over the reference, so inner is not released here and the final
        // decref of the root frees everything.
        jansson_object_set_new(inner, "x", jansson_integer((json_int_t)len));
        jansson_object_set_new(root, key.c_str(), inner);
        JSONStatus status = 99;
        int32_t got = JSON_getInt(root, (key + "/x").c_str(), -1, &status);
        EXPECT_EQ(got, len == 4095 ? 4095 : -1) << len;
        EXPECT_EQ(status, len == 4095 ? JSONStatus_Found : JSONStatus_Missing) << len;
    }
    jansson_decref(root);
}

TEST(JSONPath, IntegerGettersSaturate)
{
    Doc d(kConfig);
    // Values beyond 32 bits stop at the nearest limit, and reals lose their fraction towards zero:
    // -2.9 gives -2. Strings are read as far as they form an integer, so "2.5e1" gives 2. Status 0
    // means found, -1 missing and -2 wrong type.
    struct Case {
        const char* path;
        int32_t expected;
        JSONStatus status;
    } ints[] = {
        {"n", 42, 0},          {"neg", -5, 0},          {"big", INT32_MAX, 0}, {"nbig", INT32_MIN, 0},
        {"r", 2, 0},           {"rneg", -2, 0},         {"rbig", INT32_MAX, 0}, {"s", 42, 0},
        {"sbig", INT32_MAX, 0}, {"snum", 2, 0},         {"t", -77, -2},         {"nul", -77, -2},
        {"timezone", -77, -2}, {"missing", -77, -1},
    };
    for (const auto& c : ints) {
        JSONStatus status = 99;
        EXPECT_EQ(JSON_getInt(d.root, c.path, -77, &status), c.expected) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }

    // The unsigned getters clamp at both ends: -5 becomes 0, and 300 becomes 255 in eight bits but
    // stays 300 in the wider types. Strings are refused here, although JSON_getInt takes them.
    struct UCase {
        const char* path;
        uint64_t u8, u32, u64;
        JSONStatus status;
    } uns[] = {
        {"n", 42, 42, 42, 0},
        {"neg", 0, 0, 0, 0},
        {"u300", 255, 300, 300, 0},
        {"big", 255, UINT32_MAX, 9000000000ull, 0},
        {"r", 9, 9, 9, -2}, // reals are not taken by the unsigned getters
        {"s", 9, 9, 9, -2},
        {"missing", 9, 9, 9, -1},
    };
    for (const auto& c : uns) {
        JSONStatus s8 = 99, s32 = 99, s64 = 99;
        EXPECT_EQ(JSON_getUInt8(d.root, c.path, 9, &s8), c.u8) << c.path;
        EXPECT_EQ(JSON_getUInt32(d.root, c.path, 9, &s32), c.u32) << c.path;
        EXPECT_EQ(JSON_getUInt64(d.root, c.path, 9, &s64), c.u64) << c.path;
        EXPECT_EQ(s8, c.status) << c.path;
        EXPECT_EQ(s32, c.status) << c.path;
        EXPECT_EQ(s64, c.status) << c.path;
    }
}

TEST(JSONPath, DoubleBoolArray)
{
    Doc d(kConfig);
    // Here the exponent counts: "2.5e1" gives 25, where JSON_getInt stops at the point and gives
    // 2.
    struct Case {
        const char* path;
        double expected;
        JSONStatus status;
    } dbl[] = {
        {"r", 2.9, 0}, {"n", 42.0, 0}, {"s", 42.0, 0}, {"snum", 25.0, 0}, {"t", -1.5, -2}, {"missing", -1.5, -1},
    };
    for (const auto& c : dbl) {
        JSONStatus status = 99;
        EXPECT_DOUBLE_EQ(JSON_getDouble(d.root, c.path, -1.5, &status), c.expected) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }

    // Only true and false are accepted; the number 1 is a wrong type. The default 7 is neither 0
    // nor 1, so it shows that no conversion took place.
    struct BCase {
        const char* path;
        uint8_t expected;
        JSONStatus status;
    } bools[] = {
        {"t", 1, 0}, {"f", 0, 0}, {"one", 7, -2}, {"s", 7, -2}, {"nul", 7, -2}, {"missing", 7, -1},
    };
    for (const auto& c : bools) {
        JSONStatus status = 99;
        EXPECT_EQ(JSON_getBool(d.root, c.path, 7, &status), c.expected) << c.path;
        EXPECT_EQ(status, c.status) << c.path;
    }

    JSONStatus status = 99;
    json_t* arr = JSON_getArray(d.root, "arr", nullptr, &status);
    ASSERT_TRUE(jansson_is_array(arr));
    EXPECT_EQ(jansson_array_size(arr), 2u);
    EXPECT_EQ(status, JSONStatus_Found);
    EXPECT_EQ(JSON_getArray(d.root, "timezone", nullptr, &status), nullptr);
    EXPECT_EQ(status, JSONStatus_WrongType);
}

TEST(JSONPath, UpdateIsTheDeepMerge)
{
    Doc src(R"({"x": {"y": 1}})");
    Doc dst(R"({"x": {"z": 2}, "w": 3})");
    // The source comes first and the second argument is changed. The nested "x" is merged, not
    // replaced: "z" stays and "y" is added after it.
    EXPECT_EQ(JSON_update(src.root, dst.root), 0);
    char* text = jansson_dumps(dst.root, JSON_COMPACT);
    EXPECT_STREQ(text, R"({"x":{"z":2,"y":1},"w":3})");
    // The dumped text comes from the program's own allocator and has to go back to it.
    WAllocator_Free(text);
}

TEST(JSONPrintf, LogsIndentedTextAndNotes)
{
    // The log line starts with the time, so the clock is fixed to make the whole output
    // comparable.
    FakeClock::Install();
    Doc d(R"({"name": "unit", "list": [1, 2.5], "o": {}})");
    CaptureStdout cap;
    JSON_Printf(d.root);
    JSON_Printf(nullptr);
    std::string out = cap.Stop();
    FakeClock::Remove();
    // Nesting is indented by one space and an empty object stays on its line. Lines within the
    // text end in \n, and only the log entry itself ends in \r\n. A null tree is logged as a note.
    EXPECT_EQ(out, "2024-01-03 12:00:07: {\n \"name\": \"unit\",\n \"list\": [\n  1,\n  2.5\n ],\n \"o\": {}\n}\r\n"
                   "2024-01-03 12:00:07: JSON_Printf: JSON is NULL\r\n");
}

} // namespace
