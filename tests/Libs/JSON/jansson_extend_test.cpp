/*
 * Exercises the jansson helper layer: typed member getters and their list forms, a kind check, a
 * deep merge, path lookups, parsing with logged errors, and readers that fall back to a default.
 * Most getter tables go through CheckRows, which pairs the return code with the rule that a failed
 * getter leaves its output alone. Among the getters -2 means absent and -3 a wrong kind, except
 * that the string getter uses -1 for the latter. Doc owns a parsed tree, so values looked up in it
 * are borrowed and end with it.
 */
#include "Libs/JSON/jansson_extend.h"

#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"

#include <cfloat>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

namespace {

const int g_jansson = jansson_InitializeGlobal();

// Returns a new reference that the caller must release. The check is non-fatal because gtest's
// fatal assertions need a function returning void.
json_t* Parse(const char* text)
{
    json_error_t e;
    json_t* v = jansson_loads(text, 0, &e);
    EXPECT_NE(v, nullptr) << e.text;
    return v;
}

// JSON_ENCODE_ANY is needed because path lookups can return a bare number, such as 2, which
// jansson refuses to dump without it.
std::string Compact(const json_t* v)
{
    char* text = jansson_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = text != nullptr ? text : "<null>";
    WAllocator_Free(text);
    return s;
}

struct Doc {
    json_t* root;
    explicit Doc(const char* text) : root(Parse(text)) {}
    ~Doc() { jansson_decref(root); }
};

const char* kMembers = R"({
  "i": 7, "neg": -7, "z": 0, "big": 9000000000, "nbig": -9000000000,
  "r": 2.9, "rneg": -2.9, "rz": 0.0, "rhuge": 1e300,
  "t": true, "f": false, "nul": null,
  "s": "4.5", "sx": "4.5x", "sempty": "", "sword": "abc",
  "o": {"k": 1}, "a": [1]
})";

template <typename T> struct Row {
    const char* name;
    int result;
    T expected;
};

// out starts at a sentinel and must keep it unless the getter gives 0.
template <typename T>
void CheckRows(int (*getter)(const json_t*, const char*, T*), const json_t* doc, T sentinel,
               std::initializer_list<Row<T>> rows)
{
    for (const Row<T>& row : rows) {
        T out = sentinel;
        EXPECT_EQ(getter(doc, row.name, &out), row.result) << row.name;
        EXPECT_EQ(out, row.result == 0 ? row.expected : sentinel) << row.name;
    }
}

TEST(JanssonExtendGetters, NumbersSaturateAndKindsAreChecked)
{
    Doc d(kMembers);
    // Out-of-range numbers clamp to the nearest limit: 9000000000 exceeds 2147483647 and gives
    // INT32_MAX. Reals lose their fraction toward zero, so -2.9 gives -2. Text is not converted,
    // so s gives -3 even though it holds 4.5.
    CheckRows<int32_t>(jansson_extend_getIntValueByName, d.root, -99,
                       {{"i", 0, 7},
                        {"neg", 0, -7},
                        {"big", 0, INT32_MAX},
                        {"nbig", 0, INT32_MIN},
                        {"r", 0, 2},
                        {"rneg", 0, -2},
                        {"rhuge", 0, INT32_MAX},
                        {"t", -3, 0},
                        {"s", -3, 0},
                        {"nul", -3, 0},
                        {"missing", -2, 0}});
    CheckRows<int32_t>(jansson_extend_getLngValueByName, d.root, -99, {{"big", 0, INT32_MAX}, {"o", -3, 0}});
    // Negative input becomes 0 rather than wrapping, for -7 and -2.9 alike.
    CheckRows<uint32_t>(jansson_extend_getUIntValueByName, d.root, 99,
                        {{"i", 0, 7},
                         {"neg", 0, 0},
                         {"big", 0, UINT32_MAX},
                         {"r", 0, 2},
                         {"rneg", 0, 0},
                         {"rhuge", 0, UINT32_MAX},
                         {"a", -3, 0},
                         {"missing", -2, 0}});
    CheckRows<uint32_t>(jansson_extend_getULngValueByName, d.root, 99, {{"nbig", 0, 0}, {"s", -3, 0}});
    CheckRows<uint64_t>(jansson_extend_getUInt64ValueByName, d.root, 99,
                        {{"big", 0, 9000000000ull},
                         {"neg", 0, 0},
                         {"r", 0, 2},
                         {"rhuge", 0, UINT64_MAX},
                         {"f", -3, 0}});
    // This getter also reads numeric text, and the whole text must be a number: 4.5x and the empty
    // string give -4, not -3.
    CheckRows<double>(jansson_extend_getDblValueByName, d.root, -99.0,
                      {{"i", 0, 7.0},
                       {"r", 0, 2.9},
                       {"s", 0, 4.5},
                       {"sx", -4, 0},
                       {"sempty", -4, 0},
                       {"sword", -4, 0},
                       {"t", -3, 0},
                       {"o", -3, 0},
                       {"missing", -2, 0}});
    // 1e300 clamps to FLT_MAX instead of becoming infinity, and unlike the double getter this one
    // rejects text.
    CheckRows<float>(jansson_extend_getFloatValueByName, d.root, -99.0f,
                     {{"i", 0, 7.0f}, {"r", 0, 2.9f}, {"rhuge", 0, FLT_MAX}, {"s", -3, 0}, {"t", -3, 0}});
    CheckRows<uint8_t>(jansson_extend_getBoolValueByName, d.root, 9,
                       {{"t", 0, 1},
                        {"f", 0, 0},
                        {"i", 0, 1},
                        {"neg", 0, 0},
                        {"z", 0, 0},
                        {"r", 0, 1},
                        {"rneg", 0, 0},
                        {"rz", 0, 0},
                        {"s", -3, 0},
                        {"nul", -3, 0},
                        {"missing", -2, 0}});
}

TEST(JanssonExtendGetters, NodesStringsArraysAndTheValueItself)
{
    Doc d(kMembers);
    json_t* o = jansson_object_get(d.root, "o");
    json_t* a = jansson_object_get(d.root, "a");
    json_t* sentinel = d.root;
    CheckRows<json_t*>(jansson_extend_getNodeByName, d.root, sentinel,
                       {{"o", 0, o}, {"a", -3, nullptr}, {"i", -3, nullptr}, {"missing", -2, nullptr}});
    // Any other kind is no failure for the array getter: 0 and out unchanged.
    CheckRows<json_t*>(jansson_extend_getArrayByName, d.root, sentinel,
                       {{"a", 0, a}, {"s", 0, sentinel}, {"o", 0, sentinel}, {"missing", -2, nullptr}});

    const char* text = "untouched";
    EXPECT_EQ(jansson_extend_getStringValueByName(d.root, "s", &text), 0);
    EXPECT_STREQ(text, "4.5");
    text = "untouched";
    EXPECT_EQ(jansson_extend_getStringValueByName(d.root, "i", &text), -1);
    EXPECT_EQ(jansson_extend_getStringValueByName(d.root, "missing", &text), -2);
    EXPECT_EQ(jansson_extend_getStringValueByName(nullptr, nullptr, &text), -1);
    EXPECT_STREQ(text, "untouched");

    // name NULL reads the value itself.
    int32_t n = 0;
    EXPECT_EQ(jansson_extend_getIntValueByName(jansson_object_get(d.root, "i"), nullptr, &n), 0);
    EXPECT_EQ(n, 7);
    // With no name, a NULL value counts as a wrong kind (-3); with a name, the same NULL counts as
    // an absent member (-2).
    EXPECT_EQ(jansson_extend_getIntValueByName(nullptr, nullptr, &n), -3);
    EXPECT_EQ(jansson_extend_getIntValueByName(nullptr, "i", &n), -2);
    json_t* node = sentinel;
    EXPECT_EQ(jansson_extend_getNodeByName(nullptr, nullptr, &node), -3);
    EXPECT_EQ(jansson_extend_getArrayByName(nullptr, nullptr, &node), 0);
    EXPECT_EQ(node, sentinel);
}

TEST(JanssonExtendGetters, ListFormsStopAtTheFirstHit)
{
    Doc without(R"({"y": 1, "s": "text"})");
    Doc with(R"({"x": 5, "s": [1]})");
    Doc later(R"({"x": 6})");
    // NULL is skipped, the first document lacks x, the second supplies 5, and the third would give
    // 6 if the search did not stop.
    json_t* values[] = {nullptr, without.root, with.root, later.root};

    int32_t out = -1;
    EXPECT_EQ(jansson_extend_getIntValueByName_(values, 4, "x", &out), 0);
    EXPECT_EQ(out, 5);
    out = -1;
    EXPECT_EQ(jansson_extend_getIntValueByName_(values, 2, "x", &out), -2); // the last getter's result
    EXPECT_EQ(out, -1);
    json_t* onlyNull[] = {nullptr, nullptr};
    EXPECT_EQ(jansson_extend_getIntValueByName_(onlyNull, 2, "x", &out), -1);
    EXPECT_EQ(jansson_extend_getIntValueByName_(values, 0, "x", &out), -1);

    // The array getter gives 0 for a string, so the first document ends the search.
    json_t* arr = nullptr;
    EXPECT_EQ(jansson_extend_getArrayByName_(values, 4, "s", &arr), 0);
    EXPECT_EQ(arr, nullptr);
    const char* text = nullptr;
    EXPECT_EQ(jansson_extend_getStringValueByName_(values, 4, "s", &text), 0);
    EXPECT_STREQ(text, "text");
}

// JSON_TRUE and JSON_FALSE are separate kinds, and an integer does not pass as a real. A NULL
// object gives -1, the same code as an absent member.
TEST(JanssonExtendCheck, KindOfAMember)
{
    Doc d(kMembers);
    EXPECT_EQ(jansson_extend_check(d.root, "o", JSON_OBJECT), 0);
    EXPECT_EQ(jansson_extend_check(d.root, "t", JSON_TRUE), 0);
    EXPECT_EQ(jansson_extend_check(d.root, "t", JSON_FALSE), -2);
    EXPECT_EQ(jansson_extend_check(d.root, "i", JSON_REAL), -2);
    EXPECT_EQ(jansson_extend_check(d.root, "missing", JSON_NULL), -1);
    EXPECT_EQ(jansson_extend_check(nullptr, "o", JSON_OBJECT), -1);
}

TEST(JanssonUpdate, DeepMergeSharesValues)
{
    // The source is the first argument of the merge. Where both sides hold an object the merge
    // goes inside, so deep ends with a and b. Members already in target keep their place and new
    // ones are appended, which is why y comes after deep.
    json_t* target = Parse(R"({"x": {"z": 2, "deep": {"a": 1}}, "w": 3})");
    json_t* source = Parse(R"({"x": {"y": 1, "deep": {"b": 2}}, "n": [1]})");
    EXPECT_EQ(jansson_update(source, target), 0);
    EXPECT_EQ(Compact(target), R"({"x":{"z":2,"deep":{"a":1,"b":2},"y":1},"w":3,"n":[1]})");
    // Members are shared, not copied: both hold a reference.
    json_t* n = jansson_object_get(source, "n");
    EXPECT_EQ(jansson_object_get(target, "n"), n);
    // One reference belongs to source and one to target; jansson_object_get adds none. The
    // target's reference keeps n alive after source is released.
    EXPECT_EQ(n->refcount, 2u);
    jansson_decref(source);
    EXPECT_EQ(Compact(jansson_object_get(target, "n")), "[1]");

    json_t* replace = Parse(R"({"x": 5})");
    EXPECT_EQ(jansson_update(replace, target), 0);
    EXPECT_EQ(Compact(target), R"({"x":5,"w":3,"n":[1]})");
    jansson_decref(replace);

    // Merging a value into itself changes nothing.
    EXPECT_EQ(jansson_update(target, target), 0);
    EXPECT_EQ(Compact(target), R"({"x":5,"w":3,"n":[1]})");

    json_t* arr = jansson_array();
    EXPECT_EQ(jansson_update(arr, target), -1);
    EXPECT_EQ(jansson_update(target, arr), -1);
    EXPECT_EQ(jansson_update(nullptr, target), -1);
    jansson_decref(arr);

    // A source that holds the target itself cannot be merged into it.
    json_t* holder = jansson_object();
    // jansson_object_set takes its own reference, so releasing holder later leaves target valid
    // for its own release. Merging would put target inside itself and make a reference cycle.
    jansson_object_set(holder, "self", target);
    EXPECT_EQ(jansson_update(holder, target), -2);
    jansson_decref(holder);
    jansson_decref(target);
}

TEST(JanssonGetPath, DottedSegments)
{
    // The path is split at dots, and a segment is a key in an object or an index in an array:
    // a.b.1.c goes through index 1 to the value 2. A key containing a dot, such as k.x, therefore
    // cannot be reached, while an empty segment does match the empty key in e.
    Doc d(R"({"a": {"b": [{"c": 1}, {"c": 2}]}, "k.x": 3, "e": {"": 4}, "n": 5})");
    struct Case {
        const char* path;
        const char* expected; // compact text, or NULL for no value
    } cases[] = {
        {"a.b.1.c", "2"},
        {"a.b.0", R"({"c":1})"},
        {"a.b.2.c", nullptr},
        {"a.b.x", nullptr},
        {"a.b.-1", nullptr},
        {"a.b.1x", nullptr},
        {"a.b.", nullptr},
        {"a.b.18446744073709551617", nullptr},
        {"a.b.1.c.d", nullptr},
        {"n.0", nullptr},
        {"k.x", nullptr},
        {"e.", "4"},
        {"missing", nullptr},
    };
    // The long index in the table is 2^64 + 1; if it wrapped to 1 it would hit a real element, so
    // overflow must count as no match.
    for (const Case& c : cases) {
        json_t* v = jansson_getPath(d.root, c.path);
        if (c.expected == nullptr)
            EXPECT_EQ(v, nullptr) << c.path;
        else
            EXPECT_EQ(Compact(v), c.expected) << c.path;
    }
    EXPECT_EQ(jansson_getPath(d.root, ""), d.root);
    EXPECT_EQ(jansson_getPath(d.root, nullptr), nullptr);
    EXPECT_EQ(jansson_getPath(nullptr, "a"), nullptr);
}

TEST(JanssonParse, GoodAndBadText)
{
    json_t* v = jansson_parse(R"({"a": [1, 2]})");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Compact(v), R"({"a":[1,2]})");
    jansson_free(v);

    // Deep nesting has to come back as an ordinary parse error instead of recursing through all
    // 100000 levels. The \xff text fails because that byte is not valid UTF-8.
    std::string deep(100000, '[');
    const char* bad[] = {"{\"a\":", "", "{\"a\" 1}", "[1,]", "nul", "\"\xff\"", deep.c_str()};
    for (const char* text : bad) {
        CaptureStdout cap;
        EXPECT_EQ(jansson_parse(text), nullptr);
        std::string out = cap.Stop();
        EXPECT_NE(out.find("jansson_parse: "), std::string::npos) << out;
        EXPECT_NE(out.find(", column "), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
    }
    EXPECT_EQ(jansson_parse(nullptr), nullptr);

    // NULL and the shared true and null values may be passed to jansson_free; jansson does not
    // count references on those constants, so they stay usable.
    jansson_free(nullptr);
    jansson_free(jansson_true());
    jansson_free(jansson_null());
    EXPECT_TRUE(jansson_is_true(jansson_true()));
}

TEST(JanssonStrings, ReadStringNeverNull)
{
    Doc d(R"({"s": "text", "i": 1})");
    EXPECT_STREQ(jansson_readString(d.root, "s"), "text");
    // An empty string stands for an absent member, a non-string and a NULL object alike, so
    // callers cannot tell them apart. js_getString returns NULL for the first two instead.
    const char* missing = jansson_readString(d.root, "missing");
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing, "");
    EXPECT_STREQ(jansson_readString(d.root, "i"), "");
    EXPECT_STREQ(jansson_readString(nullptr, "s"), "");
    EXPECT_STREQ(js_getString(d.root, "s"), "text");
    EXPECT_EQ(js_getString(d.root, "i"), nullptr);
    EXPECT_EQ(js_getString(d.root, "missing"), nullptr);

    CaptureStdout cap;
    jansson_printf(d.root);
    jansson_printf(nullptr);
    EXPECT_EQ(cap.Stop(), "");
}

TEST(JanssonLoadDefaults, WithoutStatus)
{
    Doc d(R"({"o": {"n": 3, "neg": -3, "big": 9000000000, "r": 2.9, "rhuge": 1e300,
              "s": "12", "sneg": "-12", "t": true, "a": []}})");
    // These readers separate path segments with a slash, and take the default when the member has
    // an unsuitable kind: n is an integer, so jansson_loadString gives d.
    EXPECT_STREQ(jansson_loadString(d.root, "o/s", "d"), "12");
    EXPECT_STREQ(jansson_loadString(d.root, "o/n", "d"), "d");
    EXPECT_EQ(jansson_loadInt(d.root, "o/big", 0), INT32_MAX);
    EXPECT_EQ(jansson_loadInt(d.root, "o/t", 4), 4);

    struct Case {
        const char* path;
        uint32_t expected;
    } uints[] = {{"o/n", 3}, {"o/neg", 0}, {"o/big", UINT32_MAX}, {"o/r", 2}, {"o/rhuge", UINT32_MAX},
                 {"o/s", 12}, {"o/sneg", 0}, {"o/t", 8}, {"o/missing", 8}};
    // Text converts here and clamps as well, so 12 is read as a number and -12 gives 0. A boolean
    // does not convert and yields the default 8.
    for (const Case& c : uints)
        EXPECT_EQ(jansson_loadUInt(d.root, c.path, 8), c.expected) << c.path;

    EXPECT_EQ(jansson_loadBool(d.root, "o/t", 0), 1);
    // An integer is not taken as a boolean here, so the default 5 comes back, unlike in the
    // boolean getter.
    EXPECT_EQ(jansson_loadBool(d.root, "o/n", 5), 5);
    EXPECT_TRUE(jansson_is_array(jansson_loadArray(d.root, "o/a", nullptr)));
    EXPECT_EQ(jansson_loadArray(d.root, "o/n", nullptr), nullptr);
    // jansson_loadObject does not insist on an object: it returns the integer node, and falls back
    // to the default for an absent path.
    EXPECT_TRUE(jansson_is_integer(jansson_loadObject(d.root, "o/n", nullptr)));
    EXPECT_EQ(jansson_loadObject(d.root, "o/missing", d.root), d.root);
    EXPECT_FLOAT_EQ(jansson_loadFloat(d.root, "o/r", 0.0f), 2.9f);
    EXPECT_EQ(jansson_loadFloat(d.root, "o/rhuge", 0.0f), FLT_MAX);
    EXPECT_EQ(jansson_loadFloat(d.root, "o/missing", 1.25f), 1.25f);
}

} // namespace
