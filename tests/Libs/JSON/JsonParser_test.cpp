/*
 * Parses one fixed JSON document before each fixture test and reads its members through the typed
 * getters, comparing return codes and output values. Numeric and boolean getters go through Check,
 * which walks a table of member name, expected code and expected value. The codes seen here are 0
 * for success, -1 for a container that is not an object, -2 for an absent member, -3 for a wrong
 * kind or a NULL object, and -4 for text that does not convert. The list forms and the parser's
 * own failures have separate tests at the end.
 */
#include "Libs/JSON/JsonParser.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <json-parser/json.h>
#include <string>

namespace {

const char kDoc[] = R"({
    "i": 42, "neg": -7, "big": 4294967301, "d": 3.9, "nd": -3.9, "hd": 1e20,
    "s": "12", "sa": "12a", "sn": "-5", "sbig": "5000000000", "sd": "2.5", "s0": "12\u0000",
    "empty": "", "space": " ",
    "t": true, "f": false, "st": "true", "sT": "True", "sf": "false", "sF": "False",
    "yes": "yes", "TRUE": "TRUE", "two": 2, "zero": 0, "nz": -1, "dpos": 0.5,
    "null": null, "arr": [1, 2], "obj": {"x": 1}, "dup": 1, "dup": 2
})";

class JsonParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char error[JSONPARSER_ERROR_MAX];
        doc = JsonParser_Parse(kDoc, strlen(kDoc), error);
        // A fatal failure here keeps the test body from running, so the tests can use doc without
        // checking it. TearDown still runs then, with doc NULL.
        ASSERT_NE(doc, nullptr) << error;
    }
    void TearDown() override { JsonParser_Free(doc); }
    json_value* doc = nullptr;
};

// In rows with a non-zero result the value is a placeholder that Check does not read.
template <typename T>
struct Case {
    const char* name;
    int result;
    T value; // expected on 0
};

// Runs one getter over a table; out starts at a marker that must survive
// every failure.
template <typename T, typename Getter>
void Check(const json_value* doc, Getter get, std::initializer_list<Case<T>> cases, T marker)
{
    for (const Case<T>& c : cases) {
        T out = marker;
        // The fatal assertion leaves Check at the first wrong code, skipping the remaining rows of
        // that table, while the calling test goes on with its next table.
        ASSERT_EQ(get(doc, c.name, &out), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(out, c.value) << c.name;
        } else {
            EXPECT_EQ(out, marker) << c.name << ": out written on failure";
        }
    }
}

} // namespace

TEST_F(JsonParserTest, SignedAndUnsigned32)
{
    // Integers and reals narrow differently: 4294967301 wraps to 5, while 1e20 is clamped to
    // INT32_MAX and 3.9 is cut toward zero. A string must convert in full, so the NUL inside s0
    // gives -4 although the digits before it are valid. The empty string counts as 0, but a single
    // space is an error.
    Check<int32_t>(doc, json_extend_getIntValueByName,
                   {{"i", 0, 42},
                    {"neg", 0, -7},
                    {"big", 0, 5}, // the low 32 bits
                    {"d", 0, 3},
                    {"nd", 0, -3},
                    {"hd", 0, INT32_MAX},
                    {"s", 0, 12},
                    {"sn", 0, -5},
                    {"sbig", 0, INT32_MAX}, // as a 32-bit strtol
                    {"empty", 0, 0},
                    {"sa", -4, 0},
                    {"sd", -4, 0},
                    {"s0", -4, 0},
                    {"space", -4, 0},
                    {"t", -3, 0},
                    {"null", -3, 0},
                    {"arr", -3, 0},
                    {"missing", -2, 0},
                    {"dup", 0, 1}},
                   -99);
    Check<int32_t>(doc, json_extend_getLngValueByName, {{"neg", 0, -7}, {"sa", -4, 0}}, -99);
    // Negative integers wrap and negative reals clamp: -7 becomes 2^32 - 7 = 4294967289, whereas
    // -3.9 becomes 0.
    Check<uint32_t>(doc, json_extend_getUIntValueByName,
                    {{"i", 0, 42},
                     {"neg", 0, 4294967289u},
                     {"big", 0, 5},
                     {"d", 0, 3},
                     {"nd", 0, 0},
                     {"hd", 0, UINT32_MAX},
                     {"s", 0, 12},
                     {"sn", 0, 4294967291u}, // strtoul wraps a negative number
                     {"sbig", 0, UINT32_MAX},
                     {"empty", 0, 0},
                     {"sa", -4, 0},
                     {"space", -4, 0},
                     {"s0", -4, 0},
                     {"f", -3, 0},
                     {"obj", -3, 0},
                     {"missing", -2, 0}},
                    99);
    Check<uint32_t>(doc, json_extend_getULngValueByName, {{"big", 0, 5}, {"sd", -4, 0}}, 99);
}

TEST_F(JsonParserTest, Unsigned64AndReals)
{
    // 4294967301 now survives whole, and -7 wraps at 64 bits to 2^64 - 7, which is UINT64_MAX - 6.
    Check<uint64_t>(doc, json_extend_getUInt64ValueByName,
                    {{"big", 0, 4294967301ull},
                     {"neg", 0, UINT64_MAX - 6},
                     {"d", 0, 3},
                     {"nd", 0, 0},
                     {"hd", 0, UINT64_MAX},
                     {"sbig", 0, 5000000000ull}, // all 64 bits of a string
                     {"sa", -4, 0},
                     {"t", -3, 0}},
                    99);
    Check<double>(doc, json_extend_getDblValueByName,
                  {{"i", 0, 42.0}, {"d", 0, 3.9}, {"s", 0, 12.0}, {"sd", 0, 2.5}, {"sa", -4, 0}, {"t", -3, 0}}, -1.25);
    Check<float>(doc, json_extend_getFloatValueByName,
                 {{"i", 0, 42.0f}, {"d", 0, 3.9f}, {"sd", 0, 2.5f}, {"s0", -4, 0}, {"arr", -3, 0}}, -1.25f);
}

TEST_F(JsonParserTest, Booleans)
{
    // A number is true when it is above zero, so -1 and -3.9 give 0. The 1 for 0.5 rules out
    // cutting the real to an integer first. Text must match an accepted spelling exactly: True
    // passes, but TRUE gives -4. The marker 7 is neither of the two valid results.
    Check<uint8_t>(doc, json_extend_getBoolValueByName,
                   {{"t", 0, 1},
                    {"f", 0, 0},
                    {"st", 0, 1},
                    {"sT", 0, 1},
                    {"sf", 0, 0},
                    {"sF", 0, 0},
                    {"two", 0, 1},
                    {"zero", 0, 0},
                    {"nz", 0, 0},
                    {"dpos", 0, 1},
                    {"nd", 0, 0},
                    {"yes", -4, 0},
                    {"TRUE", -4, 0},
                    {"null", -3, 0},
                    {"obj", -3, 0}},
                   7);
}

TEST_F(JsonParserTest, NodesStringsAndArrays)
{
    const char* text = "marker";
    EXPECT_EQ(json_extend_getStringValueByName(doc, "s", &text), 0);
    EXPECT_STREQ(text, "12");
    // The string and node getters clear out before they search.
    for (const char* name : {"i", "missing"}) {
        text = "marker";
        EXPECT_NE(json_extend_getStringValueByName(doc, name, &text), 0);
        EXPECT_EQ(text, nullptr) << name;
    }

    const json_value* node = doc;
    // A null member counts as found here, unlike in the 32-bit integer getter, where the same
    // member gives -3.
    EXPECT_EQ(json_extend_getNodeByName(doc, "null", &node), 0);
    EXPECT_EQ(node->type, json_null);
    EXPECT_EQ(json_extend_getNodeByName(doc, "missing", &node), -2);
    EXPECT_EQ(node, nullptr);

    const json_value* arr = nullptr;
    ASSERT_EQ(json_extend_getArrayByName(doc, "arr", &arr), 0);
    EXPECT_EQ(arr->u.array.length, 2u);
    // doc serves as a marker: on a wrong kind the array getter leaves out alone, unlike the string
    // getter, which sets it to NULL.
    const json_value* keep = doc;
    EXPECT_EQ(json_extend_getArrayByName(doc, "obj", &keep), -3);
    EXPECT_EQ(keep, doc);
}

TEST_F(JsonParserTest, ObjectChecks)
{
    const json_value* arr = nullptr;
    ASSERT_EQ(json_extend_getArrayByName(doc, "arr", &arr), 0);

    // NULL object: -3 and nothing written, not even by the clearing getters.
    const char* text = "marker";
    int32_t n = 5;
    EXPECT_EQ(json_extend_getStringValueByName(nullptr, "s", &text), -3);
    EXPECT_STREQ(text, "marker");
    EXPECT_EQ(json_extend_getIntValueByName(nullptr, "i", &n), -3);
    // Not an object: -1, the string getter's out cleared.
    EXPECT_EQ(json_extend_getStringValueByName(arr, "s", &text), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(json_extend_getIntValueByName(arr, "i", &n), -1);
    EXPECT_EQ(n, 5);
    // Exactly the name: no prefix match.
    EXPECT_EQ(json_extend_getIntValueByName(doc, "", &n), -2);
    EXPECT_EQ(json_extend_getIntValueByName(doc, "i ", &n), -2);
    EXPECT_EQ(json_extend_getIntValueByName(doc, nullptr, &n), -2);
}

TEST_F(JsonParserTest, ListForms)
{
    const char* otherText = R"({"x": "7", "i": "no"})";
    json_value* other = JsonParser_Parse(otherText, strlen(otherText), nullptr);
    ASSERT_NE(other, nullptr);
    const json_value* arr = nullptr;
    ASSERT_EQ(json_extend_getArrayByName(doc, "arr", &arr), 0);

    // result is the code of the last getter called, or -1 if none was. NULL entries are skipped:
    // {doc, nullptr} with x gives -2 from doc, where calling the getter on NULL would have given
    // -3.
    struct ListCase {
        std::vector<const json_value*> objects;
        const char* name;
        int result;
        int32_t value;
    } cases[] = {
        {{nullptr, other, doc}, "i", 0, 42},   // "no" in other gives -4; doc's 42 stops the search
        {{doc, other}, "i", 0, 42},
        {{other, doc}, "x", 0, 7},
        {{doc, nullptr}, "x", -2, 0},          // the last getter's result
        {{other, arr}, "missing", -1, 0},      // arr is not an object
        {{nullptr, nullptr}, "i", -1, 0},      // no getter called
        {{}, "i", -1, 0},
    };
    for (const ListCase& c : cases) {
        int32_t out = -99;
        ASSERT_EQ(json_extend_getIntValueByName_(c.objects.data(), c.objects.size(), c.name, &out), c.result) << c.name;
        EXPECT_EQ(out, c.result == 0 ? c.value : -99) << c.name;
    }
    const json_value* objects[] = {other, doc};
    const char* text = nullptr;
    EXPECT_EQ(json_extend_getStringValueByName_(objects, 2, "s", &text), 0);
    EXPECT_STREQ(text, "12");
    uint8_t b = 0;
    EXPECT_EQ(json_extend_getBoolValueByName_(objects, 2, "st", &b), 0);
    EXPECT_EQ(b, 1);
    JsonParser_Free(other);
}

TEST(JsonParser, ParseFailuresAndEmptyContainers)
{
    struct ParseCase {
        const char* text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {"[]", true},
        {R"({"a": {}, "b": [], "c": "", "d": [[], {}]})", true},
        {"", false},
        {"{", false},
        {R"({"a" 1})", false},
        {"[1, 2", false},
        {"\"unterminated", false},
    };
    for (const ParseCase& c : cases) {
        char error[JSONPARSER_ERROR_MAX];
        // Filling the buffer first proves that a terminator found later was written by the parser.
        memset(error, 'x', sizeof error);
        json_value* v = JsonParser_Parse(c.text, strlen(c.text), error);
        EXPECT_EQ(v != nullptr, c.ok) << c.text;
        if (!c.ok) {
            EXPECT_NE(memchr(error, '\0', sizeof error), nullptr) << c.text;
            EXPECT_GT(strlen(error), 0u) << c.text;
        }
        JsonParser_Free(v);
    }
    EXPECT_EQ(JsonParser_Parse(nullptr, 0, nullptr), nullptr);
    JsonParser_Free(nullptr);
}
