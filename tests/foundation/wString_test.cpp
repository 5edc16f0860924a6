/*
 * Exercises a growable byte string, from allocation and growth through editing, searching, JSON
 * and Base64 conversion to reading and writing files. The fixtures leave disposal to TearDown, and
 * table loops get a new buffer for a row by disposing and initialising again. The free function
 * Content() checks the record's bookkeeping whenever it reads the text, so a comparison of content
 * covers both. File tests work in a temporary folder and compare with the raw bytes on disk, read
 * without the string's own functions. Return codes are checked together with the state the string
 * is left in, on failure as well as on success.
 */
#include "foundation/wString.h"

#include "foundation/SystemTime.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the record's invariants and gives its content (NUL bytes included).
std::string Content(const wString& s)
{
    // text, data and bytes are three names for one buffer, and size mirrors length, so code that
    // writes the fields directly has to set both.
    EXPECT_EQ((void*)s.text, (void*)s.data);
    EXPECT_EQ((void*)s.text, (void*)s.bytes);
    EXPECT_EQ(s.length, s.size);
    EXPECT_LE(s.length, s.capacity);
    if (s.text == NULL)
        return "";
    EXPECT_EQ(s.text[s.length], '\0') << "not terminated";
    return std::string(s.text, s.length);
}

// A second dispose does nothing, so a test may dispose s itself and call Init again with another
// capacity. The {} gives a null buffer for a dispose that comes before the first Init, as at the
// top of the table loops.
struct WStringFixture : ::testing::Test {
    wString s{};
    void Init(uint32_t capacity) { ASSERT_EQ(wString_Initialize(&s, capacity), 0); }
    void TearDown() override { wString_Dispose(&s); }
};

} // namespace

TEST(wStringLife, InitializeRefusesZeroAndOversizedCapacity)
{
    wString s{};
    EXPECT_EQ(wString_Initialize(&s, 0), -1);
    EXPECT_EQ(s.text, nullptr);
    // A string that was refused stays safe to use and to dispose.
    EXPECT_EQ(wString_Put(&s, "x"), -1);
    EXPECT_EQ(wString_sprintf(&s, "%d", 1), -1);
    EXPECT_EQ(wString_Compare(&s, ""), 0);
    wString_Dispose(&s);
    // The terminator needs one more byte, and UINT32_MAX + 1 would wrap to 0.
    EXPECT_EQ(wString_Initialize(&s, UINT32_MAX), -1);
    wString_Dispose(&s);

    ASSERT_EQ(wString_Initialize(&s, 16), 0);
    EXPECT_EQ(s.capacity, 16u);
    EXPECT_EQ(s.growthStep, 16u);
    EXPECT_EQ(s.file, nullptr);
    EXPECT_EQ(s.encoding, 0u);
    // Up to and including 16: the buffer has capacity + 1 bytes, so a full string still has its
    // terminator.
    for (uint32_t i = 0; i <= 16; i++)
        EXPECT_EQ(s.text[i], '\0');
    wString_Dispose(&s);
    EXPECT_EQ(s.text, nullptr);
    wString_Dispose(&s); // a second dispose is harmless
}

TEST_F(WStringFixture, GrowthInMultiplesOfTheInitialCapacity)
{
    // The string grows when its free room, capacity minus length, is below n + 2. The increment (n
    // / step + 1) * step is added to the old capacity: 20 characters into an empty 8 give (2 + 1)
    // * 8 = 24, so 32. With a step of 1 the first append gives 1 + 2 = 3, the second 3 + 2 = 5,
    // and the third finds 5 - 2 = 3 free and fits.
    struct Case {
        uint32_t initial;
        uint32_t appends[4]; // characters per append, 0 ends
        uint32_t capacities[4];
    } cases[] = {
        {8, {6, 1}, {8, 16}},           // 8 - 0 >= 6 + 2 holds; then 2 < 1 + 2
        {8, {20}, {32}},                // smallest multiple of 8 above 20
        {8, {8}, {24}},                 // the increment is added to the capacity
        {8, {16}, {32}},
        {8, {7}, {16}},
        {1, {1, 1, 1}, {3, 5, 5}},
        {64, {62, 1, 64}, {64, 128, 256}},
        {10, {5, 3, 2}, {10, 10, 20}},
    };
    for (const Case& c : cases) {
        wString_Dispose(&s);
        Init(c.initial);
        std::string model;
        for (int i = 0; i < 4 && c.appends[i] != 0; i++) {
            std::string piece(c.appends[i], (char)('a' + i));
            ASSERT_EQ(wString_Append(&s, piece.data(), c.appends[i]), 0);
            model += piece;
            EXPECT_EQ(s.capacity, c.capacities[i]) << "initial " << c.initial << " append #" << i;
            EXPECT_EQ(s.growthStep, c.initial);
            EXPECT_EQ(Content(s), model);
        }
    }
}

TEST_F(WStringFixture, GrowthNeverWraps32Bits)
{
    Init(8);
    ASSERT_EQ(wString_Put(&s, "abc"), 0);
    char* before = s.text;
    // n + 2 and the increment both pass 32 bits here.
    for (uint32_t n : {UINT32_MAX, UINT32_MAX - 1, UINT32_MAX - 7, UINT32_MAX - 9}) {
        // UINT32_MAX + 2 would wrap to 1 and seem to fit. For UINT32_MAX - 9 the wrap comes later:
        // the next multiple of 8 is 4294967288, and adding the capacity of 8 gives 2^32, which is
        // 0 in 32 bits. The refusal must come before the buffer is touched.
        EXPECT_EQ(wString_ExtendBuffer(&s, n), -1) << n;
        EXPECT_EQ(s.text, before);
        EXPECT_EQ(s.capacity, 8u);
        EXPECT_EQ(Content(s), "abc");
    }
    // Length 3 leaves 5 free, exactly the 3 + 2 required, so nothing grows.
    EXPECT_EQ(wString_ExtendBuffer(&s, 3), 0);
    EXPECT_EQ(s.capacity, 8u);
}

TEST_F(WStringFixture, AppendSetAndClear)
{
    Init(4);
    EXPECT_EQ(wString_Append(&s, "hello", 0), 0) << "n 0 appends the whole C string";
    EXPECT_EQ(Content(s), "hello");
    EXPECT_EQ(wString_Append(&s, NULL, 3), 0);
    EXPECT_EQ(Content(s), "hello");
    EXPECT_EQ(wString_Append(&s, "\0x\0", 3), 0) << "explicit n keeps NUL bytes";
    EXPECT_EQ(Content(s), std::string("hello\0x\0", 8));
    EXPECT_EQ(wString_Put(&s, "!"), 0);
    EXPECT_EQ(Content(s), std::string("hello\0x\0!", 9));

    wString other;
    ASSERT_EQ(wString_Initialize(&other, 2), 0);
    ASSERT_EQ(wString_Append(&other, "a\0b", 3), 0);
    // Concatenation goes by the other string's length, so all three bytes arrive, the NUL
    // included.
    EXPECT_EQ(wString_Concat(&s, &other), 0);
    EXPECT_EQ(Content(s), std::string("hello\0x\0!a\0b", 12));
    wString_Dispose(&other);

    uint32_t capacity = s.capacity;
    wString_Clear(&s);
    EXPECT_EQ(Content(s), "");
    EXPECT_EQ(s.capacity, capacity);
    for (uint32_t i = 0; i <= s.capacity; i++)
        ASSERT_EQ(s.text[i], '\0') << "whole buffer zeroed, at " << i;

    ASSERT_EQ(wString_Set(&s, "first"), 0);
    EXPECT_EQ(wString_Set(&s, NULL), 0);
    EXPECT_EQ(Content(s), "first");
    EXPECT_EQ(wString_Set(&s, "xy"), 0);
    EXPECT_EQ(Content(s), "xy");
    EXPECT_EQ(s.text[2], '\0');
    EXPECT_EQ(s.text[3], '\0') << "old text must not show behind the new";
    EXPECT_EQ(wString_SetBuffer(&s, "a\0c", 3), 0);
    EXPECT_EQ(Content(s), std::string("a\0c", 3));
    EXPECT_EQ(wString_SetBuffer(&s, "abc", 0), 0);
    EXPECT_EQ(Content(s), "abc");
    EXPECT_EQ(wString_SetBuffer(&s, NULL, 5), 0);
    EXPECT_EQ(Content(s), "abc");
}

TEST_F(WStringFixture, SourcesInsideTheStringItself)
{
    Init(8);
    ASSERT_EQ(wString_Put(&s, "abcdefgh"), 0);
    // Growing frees the old buffer: the source must be taken from the new one.
    ASSERT_EQ(wString_Append(&s, s.text, s.length), 0);
    EXPECT_EQ(Content(s), "abcdefghabcdefgh");
    // Index 13 is the f of the second copy, 8 + 5. The setters overwrite the buffer their source
    // lies in, so clearing it before the source is copied would lose the text.
    ASSERT_EQ(wString_Set(&s, s.text + 13), 0);
    EXPECT_EQ(Content(s), "fgh");
    ASSERT_EQ(wString_SetBuffer(&s, s.text + 1, 2), 0);
    EXPECT_EQ(Content(s), "gh");
}

TEST_F(WStringFixture, SprintfAroundTheRoomBoundary)
{
    // Every fill level from empty to exactly full, and outputs from empty to
    // larger than several growth steps. Appends always leave slack, so the
    // fill is written the way an owner reading into the buffer does it.
    const uint32_t capacity = 8;
    // Nine fill levels times 26 output lengths. At fill 8 there is no room at all, and 25
    // characters exceed three steps of 8. Between them lie outputs that fit exactly or lack only
    // the place for the terminator, where an error of one would cut a character.
    for (uint32_t fill = 0; fill <= capacity; fill++) {
        for (uint32_t out = 0; out <= 3 * capacity + 1; out++) {
            wString_Dispose(&s);
            Init(capacity);
            std::string prefix(fill, 'p');
            memcpy(s.text, prefix.data(), fill);
            s.length = s.size = fill;
            std::string arg(out, 'x');
            ASSERT_EQ(wString_sprintf(&s, "%s", arg.c_str()), 0) << fill << "+" << out;
            ASSERT_EQ(Content(s), prefix + arg) << fill << "+" << out;
        }
    }
    wString_Dispose(&s);
    Init(16);
    ASSERT_EQ(wString_sprintf(&s, "%s=%d;%05.1f|%c", "key", -42, 3.14159, 'z'), 0);
    ASSERT_EQ(wString_sprintf(&s, "[%u]", 7u), 0);
    EXPECT_EQ(Content(s), "key=-42;003.1|z[7]");
    std::string big(5000, 'q');
    ASSERT_EQ(wString_sprintf(&s, "%s%s", big.c_str(), "end"), 0);
    EXPECT_EQ(Content(s), "key=-42;003.1|z[7]" + big + "end");
    EXPECT_EQ(s.capacity % 16, 0u);
}

TEST_F(WStringFixture, SprintfFormatterFailureLeavesTheTextAlone)
{
    Init(8);
    ASSERT_EQ(wString_Put(&s, "abc"), 0);
    // A wide character that the C locale can not encode makes the formatter fail.
    EXPECT_EQ(wString_sprintf(&s, "xx%lc", (wint_t)0xD800), -2);
    EXPECT_EQ(Content(s), "abc");
    // The xx may reach the buffer before the formatter fails, so everything from the old end
    // onwards has to be zero again.
    for (uint32_t i = s.length; i <= s.capacity; i++)
        EXPECT_EQ(s.text[i], '\0') << "left-over bytes at " << i;
}

TEST_F(WStringFixture, Comparisons)
{
    Init(8);
    ASSERT_EQ(wString_Put(&s, "Config.JSON"), 0);
    // caseCompare is 0 for a match, else the position of the first difference, counted from 1. It
    // runs over the argument's characters, so the shorter CONFIG also gives 0. conf1g differs at
    // its 5th character, and Config.JSONx runs past the 11 held and gives 12. The other three
    // columns are case-sensitive and hold for the empty text.
    struct Case {
        const char* text;
        int caseCompare, contains, starts, ends;
    } cases[] = {
        {"config.json", 0, 0, 0, 0},
        {"CONFIG", 0, 0, 0, 0},
        {"Config", 0, 1, 1, 0},
        {"conf1g", 5, 0, 0, 0},
        {"Config.JSON", 0, 1, 1, 1},
        {"Config.JSONx", 12, 0, 0, 0},
        {".JSON", 1, 1, 0, 1},
        {"", 0, 1, 1, 1},
        {"g.J", 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wString_CaseCompare(&s, c.text), c.caseCompare) << c.text;
        EXPECT_EQ(wString_Contains(&s, c.text), c.contains) << c.text;
        EXPECT_EQ(wString_StartsWith(&s, c.text), c.starts) << c.text;
        EXPECT_EQ(wString_EndsWith(&s, c.text), c.ends) << c.text;
    }
    EXPECT_EQ(wString_Compare(&s, "Config.JSON"), 0);
    EXPECT_LT(wString_Compare(&s, "config.json"), 0);
    EXPECT_GT(wString_Compare(&s, "Config"), 0);
}

TEST_F(WStringFixture, PrintNeverUsesTheTextAsFormat)
{
    Init(8);
    // Used as a format, this would read arguments that were not passed, and %n would write through
    // one of them.
    ASSERT_EQ(wString_Put(&s, "100%s%n%x"), 0);
    CaptureStdout capture;
    wString_Print(&s, "rate", 0);
    wString_Print(&s, NULL, 0);
    wString_Clear(&s);
    ASSERT_EQ(wString_Append(&s, "A\n", 2), 0);
    wString_Print(&s, "two", 1);
    std::string out = capture.Stop();
    EXPECT_NE(out.find(": rate = \"100%s%n%x\"\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": 100%s%n%x\r\n"), std::string::npos) << out;
    // 2 bytes of 24: the 9 characters put first grew 8 by (9 / 8 + 1) * 8 = 16, and Clear kept
    // that capacity.
    EXPECT_NE(out.find("---------------wString data(2/24)---------------\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": 41:\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(":  A:\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n------------------------------------------\r\n\r\n"), std::string::npos) << out;
}

TEST_F(WStringFixture, TrimsAndFind)
{
    struct Case {
        const char* text;
        uint32_t n;
        const char* start;
        const char* end;
    } cases[] = {
        {"abcdef", 0, "abcdef", "abcdef"}, {"abcdef", 2, "cdef", "abcd"},
        {"abcdef", 6, "", ""},             {"abcdef", 100, "", ""},
        {"", 3, "", ""},
    };
    // Each row trims the front, then sets the text again and trims the end. Cutting the full
    // length or more has to empty the string; a plain subtraction would wrap the unsigned length
    // to a huge number.
    for (const Case& c : cases) {
        wString_Dispose(&s);
        Init(8);
        ASSERT_EQ(wString_Put(&s, c.text), 0);
        wString_TrimStart(&s, c.n);
        EXPECT_EQ(Content(s), c.start) << c.text << " " << c.n;
        EXPECT_STREQ(s.text, c.start) << "reads the same as a C string";
        ASSERT_EQ(wString_Set(&s, c.text), 0);
        wString_TrimEnd(&s, c.n);
        EXPECT_EQ(Content(s), c.end) << c.text << " " << c.n;
        EXPECT_STREQ(s.text, c.end);
    }
    ASSERT_EQ(wString_Set(&s, "path/to/file"), 0);
    EXPECT_EQ(wString_FindChar(&s, '/'), 4);
    EXPECT_EQ(wString_FindChar(&s, 'p'), 0);
    EXPECT_EQ(wString_FindChar(&s, 'x'), -1);
    // The terminator lies at index length, outside the content, so it is not found.
    EXPECT_EQ(wString_FindChar(&s, '\0'), -1);
}

TEST_F(WStringFixture, Split)
{
    // The count is the separators found plus one, overlaps included: aa occurs in aaa at 0 and 1,
    // which gives 3. Cutting resumes behind each separator, so the same text yields two pieces, an
    // empty one and a. An empty separator cuts nothing.
    struct Case {
        const char* text;
        const char* separator;
        int count; // wString_SplitCount
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,b,c", ",", 3, {"a", "b", "c"}},
        {"abc", ",", 1, {"abc"}},
        {"", ",", 1, {""}},
        {",a,,b,", ",", 5, {"", "a", "", "b", ""}},
        {"k1=>v1=>k2", "=>", 3, {"k1", "v1", "k2"}},
        {"aaa", "aa", 3, {"", "a"}}, // overlapping occurrences count, cuts do not overlap
        {"abc", "", 1, {"abc"}},
        {"x", "longer than the text", 1, {"x"}},
    };
    for (const Case& c : cases) {
        wString_Dispose(&s);
        Init(4);
        ASSERT_EQ(wString_Put(&s, c.text), 0);
        EXPECT_EQ(wString_SplitCount(&s, c.separator), c.count) << c.text;
        wString* pieces = NULL;
        // The caller owns the result: each piece has its own buffer to dispose, and the array then
        // goes back through WAllocator_Free. Freeing the array first would lose the piece buffers.
        int n = wString_Split(&s, c.separator, &pieces);
        ASSERT_EQ(n, (int)c.pieces.size()) << c.text;
        ASSERT_NE(pieces, nullptr);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(Content(pieces[i]), c.pieces[i]) << c.text << " piece " << i;
            EXPECT_EQ(pieces[i].growthStep, 64u);
            wString_Dispose(&pieces[i]);
        }
        // Records beyond the pieces (overlapping separators) hold nothing.
        for (int i = n; i < c.count; i++)
            EXPECT_EQ(pieces[i].text, nullptr);
        WAllocator_Free(pieces);
        EXPECT_EQ(Content(s), c.text) << "the source is left alone";
    }

    // Pieces longer than their initial capacity, and NUL bytes inside one.
    std::string longer(150, 'L');
    std::string text = longer + "|" + std::string("a\0b", 3) + "|";
    wString_Dispose(&s);
    Init(8);
    ASSERT_EQ(wString_Append(&s, text.data(), (uint32_t)text.size()), 0);
    wString* pieces = NULL;
    ASSERT_EQ(wString_Split(&s, "|", &pieces), 3);
    EXPECT_EQ(Content(pieces[0]), longer);
    EXPECT_EQ(Content(pieces[1]), std::string("a\0b", 3));
    EXPECT_EQ(Content(pieces[2]), "");
    for (int i = 0; i < 3; i++)
        wString_Dispose(&pieces[i]);
    WAllocator_Free(pieces);
}

TEST_F(WStringFixture, ReplaceChar)
{
    // k picks the occurrence. 0 replaces all and returns how many; a positive k replaces the k-th
    // and a negative one the last, both returning its index. The dots in a.b.c are at 1 and 3, so
    // k 2 returns 3, while k 3 finds none and returns -1.
    struct Case {
        int k;
        int result;
        const char* after;
    } cases[] = {
        {0, 2, "a-b-c"}, {1, 1, "a-b.c"}, {2, 3, "a.b-c"}, {-1, 3, "a.b-c"},
        {3, -1, "a.b.c"}, {-5, 3, "a.b-c"},
    };
    for (const Case& c : cases) {
        wString_Dispose(&s);
        Init(8);
        ASSERT_EQ(wString_Put(&s, "a.b.c"), 0);
        EXPECT_EQ(wString_ReplaceChar(&s, '.', '-', c.k), c.result) << c.k;
        EXPECT_EQ(Content(s), c.after) << c.k;
    }
    ASSERT_EQ(wString_Set(&s, "abc"), 0);
    EXPECT_EQ(wString_ReplaceChar(&s, '.', '-', 0), 0);
    EXPECT_EQ(wString_ReplaceChar(&s, '.', '-', -1), -1);
}

TEST_F(WStringFixture, ReplaceAll)
{
    // The scan resumes behind each match and does not look at the joined result again: in aaa the
    // first aa becomes b and the last a stays. An empty find text matches nothing and changes
    // nothing.
    struct Case {
        const char* text;
        const char* find;
        const char* replacement;
        int result;
        const char* after;
    } cases[] = {
        {"a.b.c", ".", "--", 2, "a--b--c"},
        {"aaa", "aa", "b", 1, "ba"},
        {"xx", "x", "", 2, ""},
        {"%d%d", "%d", "%s%s", 2, "%s%s%s%s"},
        {"abc", "z", "y", 0, "abc"},
        {"abc", "", "y", 0, "abc"},
        {"", "a", "b", 0, ""},
        {"one two one", "one", "three", 2, "three two three"},
        {"<<>>", "<>", "", 1, "<>"}, // a single pass
    };
    for (const Case& c : cases) {
        wString_Dispose(&s);
        Init(4);
        ASSERT_EQ(wString_Put(&s, c.text), 0);
        EXPECT_EQ(wString_ReplaceAll(&s, c.find, c.replacement), c.result) << c.text;
        EXPECT_EQ(Content(s), c.after) << c.text;
        EXPECT_EQ(s.capacity % 4, 0u) << "growth keeps its step";
    }
    // Find and replacement taken from the text itself, while it must grow.
    ASSERT_EQ(wString_Set(&s, "ab"), 0);
    // Find is b and the replacement is ab, both pointing into the text being rewritten. If they
    // were read after it had changed, the result would not be aab.
    EXPECT_EQ(wString_ReplaceAll(&s, s.text + 1, s.text), 1);
    EXPECT_EQ(Content(s), "aab");
}

TEST_F(WStringFixture, ScriptDeclarations)
{
    Init(64);
    ASSERT_EQ(wString_Put(&s, "<script>\n"
                               "var name = \"Main hall\";\n"
                               "  var myname = \"no\";\tvar count = 42;\n"
                               "var neg = -7; var big = 99999999999; var bad = 12a;\n"
                               "var cut = \"no end\n"),
              0);
    std::string before = Content(s);
    wString out;
    ASSERT_EQ(wString_Initialize(&out, 4), 0);
    // nam and ame fail because the whole name must match, cut because its closing quote is absent,
    // and count because its value is not quoted. A failed lookup must leave old in the output
    // string.
    struct StrCase {
        const char* name;
        int result;
        const char* value;
    } strCases[] = {
        {"name", 0, "Main hall"}, {"myname", 0, "no"}, {"count", 1, ""},
        {"cut", 1, ""},           {"nam", 1, ""},      {"ame", 1, ""},
    };
    for (const StrCase& c : strCases) {
        ASSERT_EQ(wString_Set(&out, "old"), 0);
        EXPECT_EQ(wString_GetJSStringValue(&s, c.name, &out), c.result) << c.name;
        if (c.result == 0)
            EXPECT_EQ(Content(out), c.value) << c.name;
        else
            EXPECT_EQ(Content(out), "old") << c.name;
    }
    wString_Dispose(&out);

    // big exceeds the range of a 32-bit int and bad has a letter behind its digits; neither yields
    // a partial number. No row holds 12345, so a failed lookup that wrote anything would show.
    struct IntCase {
        const char* name;
        int result;
        int value;
    } intCases[] = {
        {"count", 0, 42}, {"neg", 0, -7}, {"big", 1, 0}, {"bad", 1, 0},
        {"name", 1, 0},   {"none", 1, 0},
    };
    for (const IntCase& c : intCases) {
        int value = 12345;
        EXPECT_EQ(wString_GetJSIntValue(&s, c.name, &value), c.result) << c.name;
        EXPECT_EQ(value, c.result == 0 ? c.value : 12345) << c.name;
    }
    EXPECT_EQ(Content(s), before);

    // A declaration needs the whitespace before it, even at the very start.
    ASSERT_EQ(wString_Set(&s, "var a = 1;xvar b = 2;"), 0);
    int value = 0;
    EXPECT_EQ(wString_GetJSIntValue(&s, "a", &value), 1);
    EXPECT_EQ(wString_GetJSIntValue(&s, "b", &value), 1);
}

TEST_F(WStringFixture, Base64RoundTrips)
{
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    };
    for (const Case& c : cases) {
        wString_Dispose(&s);
        Init(4);
        ASSERT_EQ(wString_Put(&s, ">"), 0);
        ASSERT_EQ(wString_AppendAsBase64(&s, c.bytes, (uint32_t)strlen(c.bytes)), 0);
        EXPECT_EQ(Content(s), std::string(">") + c.text);
        wString back;
        ASSERT_EQ(wString_Initialize(&back, 2), 0);
        ASSERT_EQ(wString_AppendBase64(&back, c.text, (uint32_t)strlen(c.text)), 0);
        EXPECT_EQ(Content(back), c.bytes) << c.text;
        wString_Dispose(&back);
    }
    // Zeros at both ends show that the given length counts, not a terminator. Five bytes make one
    // group of three and one of two, hence 8 characters with a single = at the end.
    const uint8_t binary[] = {0x00, 0xFF, 0x10, 0x80, 0x00};
    wString_Dispose(&s);
    Init(4);
    ASSERT_EQ(wString_AppendAsBase64(&s, binary, sizeof binary), 0);
    EXPECT_EQ(Content(s), "AP8QgAA=");
    // Encoding the string's own bytes while it grows.
    ASSERT_EQ(wString_AppendAsBase64(&s, s.text, 4), 0);
    EXPECT_EQ(Content(s), "AP8QgAA=QVA4UQ==");
    wString_Clear(&s);
    ASSERT_EQ(wString_AppendBase64(&s, "AP8QgAA=", 8), 0);
    EXPECT_EQ(Content(s), std::string((const char*)binary, sizeof binary));
}

TEST_F(WStringFixture, ToJSONSafe)
{
    struct Case {
        std::string text;
        std::string safe;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c/d", "a\\\"b\\\\c\\/d"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\x01\x1F\x7F", "\\u0001\\u001F\x7F"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"smörgås °C", "smörgås °C"},
        {"", ""},
    };
    for (const Case& c : cases) {
        wString_Dispose(&s);
        Init(4);
        ASSERT_EQ(wString_Append(&s, c.text.data(), (uint32_t)c.text.size()), 0);
        EXPECT_EQ(wString_ToJSONSafe(&s), 0);
        EXPECT_EQ(Content(s), c.safe);
    }
    // Every byte below 0x20 gets an escape; nothing raw is left.
    wString_Dispose(&s);
    Init(16);
    for (int c = 1; c < 0x20; c++) {
        char b = (char)c;
        ASSERT_EQ(wString_Append(&s, &b, 1), 0);
    }
    ASSERT_EQ(wString_ToJSONSafe(&s), 0);
    for (uint32_t i = 0; i < s.length; i++)
        ASSERT_GE((unsigned char)s.text[i], 0x20) << "raw control byte at " << i;
}

TEST_F(WStringFixture, RemoveJSONUnsafeKeepsWholeSequences)
{
    // Removal goes by whole UTF-8 sequences and returns the bytes dropped: café has 5 bytes and
    // keeps 3, so 2. A stray A9 left behind would make the text invalid. After a broken sequence
    // the scan has to start again at the next lead byte, so E2 82 goes and C3 A5 stays as å. The
    // literal split before Ay keeps the A from being read as part of the hex escape.
    struct Case {
        std::string text;
        std::string kept;
    } cases[] = {
        {"Temp 21°C, {ok} [1|2] ~@#$%&'()*+-,./:;<=>?_!", "Temp 21°C, {ok} [1|2] ~@#$%&'()*+-,./:;<=>?_!"},
        {"ÅÄÖ åäö", "ÅÄÖ åäö"},
        {"a\"b\\c^d`e", "abcde"},
        {"tab\there\r\n", "tabhere"},
        {"café", "caf"},               // C3 A9 goes as a pair, not only its lead byte
        {"x€y", "xy"},                 // 3-byte sequence
        {"x\xF0\x9F\x98\x80y", "xy"},  // 4-byte sequence
        {"x\xC3", "x"},                // cut off at the end
        {"x\xC3" "Ay", "xAy"},         // lead byte without continuation
        {"x\x85y\xBF", "xy"},          // stray continuation bytes
        {"x\xC0\x80y", "xy"},          // overlong NUL
        {"\xE2\x82\xC3\xA5", "å"},     // a broken sequence before a good one
        {std::string("a\0b", 3), "ab"},
    };
    for (const Case& c : cases) {
        wString_Dispose(&s);
        Init(8);
        ASSERT_EQ(wString_Append(&s, c.text.data(), (uint32_t)c.text.size()), 0);
        EXPECT_EQ(wString_RemoveJSONUnsafe(&s), (int)(c.text.size() - c.kept.size()));
        EXPECT_EQ(Content(s), c.kept) << c.text;
    }
}

TEST_F(WStringFixture, ConvertEncodingFromLatin1)
{
    Init(8);
    ASSERT_EQ(wString_Put(&s, "Gr\xF6n"), 0);
    // The bytes are Latin-1, but encoding is 0 after Initialize. The call goes by that field and
    // returns 1 when it already equals the target.
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 1) << "encoding 0: nothing to do";
    s.encoding = 1;
    EXPECT_EQ(wString_ConvertEncoding(&s, 1), 1);
    // Converting also moves encoding to the target, which turns the next call into a no-op. A
    // second pass would make four bytes of the two that ö now takes.
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 0);
    EXPECT_EQ(Content(s), "Grön");
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 1) << "never converted twice";
    EXPECT_EQ(Content(s), "Grön");

    // Enlarged once when the longer text does not fit.
    wString_Dispose(&s);
    Init(4);
    ASSERT_EQ(wString_Put(&s, "\xC5\xC4\xD6"), 0);
    s.encoding = 1;
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 0);
    EXPECT_EQ(Content(s), "ÅÄÖ");
    EXPECT_EQ(s.capacity, 8u);

    // Exactly filling the capacity, then formatting onto the full string.
    wString_Dispose(&s);
    Init(6);
    // 4 bytes plus 2 just fit into 6, so nothing grows yet. Converted, å and ä take two bytes
    // each, and 2 + 4 = 6 leaves no slack, only the byte for the terminator.
    ASSERT_EQ(wString_Put(&s, "ab\xE5\xE4"), 0);
    s.encoding = 1;
    EXPECT_EQ(wString_ConvertEncoding(&s, 0), 0);
    EXPECT_EQ(Content(s), "abåä");
    EXPECT_EQ(s.capacity, 6u);
    EXPECT_EQ(s.length, 6u);
    ASSERT_EQ(wString_sprintf(&s, "%d", 12345), 0);
    EXPECT_EQ(Content(s), "abåä12345");
}

TEST_F(WStringFixture, CaseMapping)
{
    Init(8);
    ASSERT_EQ(wString_Put(&s, "smörgås"), 0);
    // 7 counts characters: ö and å take two bytes each, so the text is 9 bytes long.
    EXPECT_EQ(wString_toUpper(&s), 7);
    EXPECT_EQ(Content(s), "SMÖRGÅS");
    EXPECT_EQ(wString_toLower(&s), 7);
    EXPECT_EQ(Content(s), "smörgås");
}

// ---- Files, on real files in a temporary folder

namespace {

std::string ReadRaw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteRaw(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives each test its own folder below the working directory and a string of capacity 8. TearDown
// disposes the string before removing the folder, which also covers a test that ends with its file
// open. Content() here only copies the text and hides the checking function of the same name.
struct WStringFile : ::testing::Test {
    std::string dir;
    wString s{};
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it can not be a pointer to a literal.
        char name[] = "wstring-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        ASSERT_EQ(wString_Initialize(&s, 8), 0);
    }
    void TearDown() override
    {
        wString_Dispose(&s);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Path(const char* name) { return dir + "/" + name; }
    std::string Content() { return std::string(s.text, s.length); }
};

// A monotonic clock that jumps 10 s at every reading: any transfer runs
// past its limit at once.
uint64_t g_jumpingMS = 5000000;
void JumpingMonotonic(struct timespec* ts)
{
    g_jumpingMS += 10000;
    ts->tv_sec = (time_t)(g_jumpingMS / 1000);
    ts->tv_nsec = 0;
}

} // namespace

TEST_F(WStringFile, SaveAndReadBack)
{
    // 19 covers the 18 written characters and the literal's own closing NUL. With 3000 z the file
    // has 3019 bytes, and the NULs, CR LF and 0xFF must come back unchanged.
    std::string bytes = std::string("line one\r\n\0binary\xFF", 19) + std::string(3000, 'z');
    ASSERT_EQ(wString_Append(&s, bytes.data(), (uint32_t)bytes.size()), 0);
    std::string path = Path("state.json");
    EXPECT_EQ(wString_SaveToFile(&s, path.c_str(), 0), 0);
    EXPECT_EQ(ReadRaw(path), bytes);
    EXPECT_NE(access((path + ".part").c_str(), F_OK), 0) << "no temporary file left";

    // A non-empty string is replaced by the file, never prefixed to it.
    wString back;
    ASSERT_EQ(wString_Initialize(&back, 16), 0);
    ASSERT_EQ(wString_Put(&back, "stale content"), 0);
    EXPECT_EQ(wString_ReadFromFile(&back, path.c_str(), 0), 0);
    EXPECT_EQ(std::string(back.text, back.length), bytes);
    EXPECT_EQ(back.length, back.size);
    EXPECT_EQ(back.text[back.length], '\0');
    wString_Dispose(&back);
}

TEST_F(WStringFile, SaveReplacesTheWholeFileAndKeepsItsMode)
{
    std::string path = Path("config.json");
    // 500 old bytes against 11 new ones: writing over them without truncation would leave 489
    // behind.
    WriteRaw(path, std::string(500, 'o'));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(wString_Put(&s, "{\"short\":1}"), 0);
    EXPECT_EQ(wString_SaveToFile(&s, path.c_str(), 2), 0);
    EXPECT_EQ(ReadRaw(path), "{\"short\":1}");
    struct stat st;
    // A new file moved into the old one's place would come with its own mode, so the old mode has
    // to be carried over.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Through a symbolic link the target is written and the link stays.
    std::string link = Path("link.json");
    // The target is relative to the link's own folder. Renaming a new file onto the link would
    // replace the link itself, hence lstat below, which does not follow it.
    ASSERT_EQ(symlink("config.json", link.c_str()), 0);
    ASSERT_EQ(wString_Set(&s, "via link"), 0);
    EXPECT_EQ(wString_SaveToFile(&s, link.c_str(), 0), 0);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadRaw(path), "via link");
}

TEST_F(WStringFile, SaveFailures)
{
    ASSERT_EQ(wString_Put(&s, "data"), 0);
    // Every path that can not be opened for writing, refused ones included,
    // is the one failure "does not open".
    std::string missing = Path("missing/x.json");
    std::string overlong(1100, 'a');
    const char* paths[] = {missing.c_str(), overlong.c_str(), NULL};
    for (const char* path : paths) {
        std::string what = path != NULL ? std::string(path).substr(0, 40) : "NULL";
        EXPECT_EQ(wString_SaveToFile(&s, path, 0), -2) << what;
        EXPECT_EQ(wString_AppendToFile(&s, path, 0), -2) << what;
    }
    EXPECT_EQ(wString_SaveToFilename(&s, dir.c_str(), overlong.c_str(), 0), -2);
    EXPECT_EQ(wString_SaveToFilename(&s, dir.c_str(), "missing/x.json", 0), -2);
    // A full device takes nothing: the failure must not be reported as success.
    if (access("/dev/full", W_OK) == 0) {
        // Writes to this Linux device fail for lack of space. With buffered output the error can
        // surface as late as the flush, so looking at the write calls alone could miss it.
        EXPECT_EQ(wString_SaveToFile(&s, "/dev/full", 0), -3);
    }
}

TEST_F(WStringFile, TimeLimitLeavesTheOldFileIntact)
{
    std::string path = Path("settings.json");
    WriteRaw(path, "old and good");
    ASSERT_EQ(wString_Put(&s, "new"), 0);
    static const SystemTimeHooks hooks = {NULL, JumpingMonotonic, NULL};
    SystemTime_ResetHistory();
    SystemTime_SetHooks(&hooks);
    // The results are kept and checked after the real clock is back. The limit must strike before
    // the new content takes the place of the old, so the file still reads old and good and no
    // .part file stays.
    int saved = wString_SaveToFile(&s, path.c_str(), 5);
    int appended = wString_AppendToFile(&s, Path("log.txt").c_str(), 5);
    wString back;
    ASSERT_EQ(wString_Initialize(&back, 8), 0);
    int read = wString_ReadFromFile(&back, path.c_str(), 5);
    SystemTime_SetHooks(NULL);
    SystemTime_ResetHistory();
    EXPECT_EQ(saved, -4);
    EXPECT_EQ(appended, -4);
    EXPECT_EQ(read, -4);
    EXPECT_EQ(ReadRaw(path), "old and good");
    EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);
    wString_Dispose(&back);
}

TEST_F(WStringFile, AppendAndNamedFiles)
{
    ASSERT_EQ(wString_Put(&s, "one;"), 0);
    std::string path = Path("events.log");
    EXPECT_EQ(wString_AppendToFile(&s, path.c_str(), 0), 0);
    EXPECT_EQ(wString_AppendToFile(&s, path.c_str(), 0), 0);
    EXPECT_EQ(ReadRaw(path), "one;one;");

    // Runs of '/' between folder and name are made one.
    std::string folder = dir + "//";
    EXPECT_EQ(wString_SaveToFilename(&s, folder.c_str(), "named.txt", 0), 0);
    EXPECT_EQ(ReadRaw(Path("named.txt")), "one;");
    wString_Clear(&s);
    EXPECT_EQ(wString_ReadFromFilename(&s, folder.c_str(), "named.txt", 0), 0);
    EXPECT_EQ(Content(), "one;");
}

TEST_F(WStringFile, ReadFailures)
{
    ASSERT_EQ(wString_Put(&s, "kept"), 0);
    // A file that does not open leaves the text alone. One that opens but is empty has its own
    // code, and the old text is gone by then.
    EXPECT_EQ(wString_ReadFromFile(&s, Path("absent").c_str(), 0), -1);
    EXPECT_EQ(Content(), "kept");
    WriteRaw(Path("empty"), "");
    EXPECT_EQ(wString_ReadFromFile(&s, Path("empty").c_str(), 0), -2);
    EXPECT_EQ(Content(), "");
    EXPECT_EQ(wString_ReadFromFilename(&s, dir.c_str(), std::string(1100, 'n').c_str(), 0), -1);
}

TEST_F(WStringFile, LineReader)
{
    std::string path = Path("lines.txt");
    WriteRaw(path, "a\r\nb\n\nc");
    // Both calls return 1 when there is nothing to do: no file to close, or one already open. A
    // failed open does not count as open, so the next one gives 0.
    EXPECT_EQ(wString_CloseFile(&s), 1);
    EXPECT_EQ(wString_OpenFile(&s, Path("absent").c_str()), -1);
    ASSERT_EQ(wString_OpenFile(&s, path.c_str()), 0);
    EXPECT_EQ(wString_OpenFile(&s, path.c_str()), 1);

    // 1 is a line with text, 0 an empty line and -1 the end of the file. The last line has no line
    // end, so c arrives together with -1: a caller has to use the text before stopping on that
    // code.
    struct Step {
        int result;
        const char* text;
    } steps[] = {{1, "a"}, {1, "b"}, {0, ""}, {-1, "c"}, {-1, ""}};
    CaptureStdout capture;
    for (const Step& step : steps) {
        wString_Clear(&s);
        EXPECT_EQ(wString_ReadLine(&s), step.result) << step.text;
        EXPECT_EQ(Content(), step.text);
    }
    std::string out = capture.Stop();
    EXPECT_NE(out.find("FOUND EOF!\r\n"), std::string::npos) << out;
    EXPECT_EQ(wString_CloseFile(&s), 0);
    EXPECT_EQ(wString_CloseFile(&s), 1);

    // Both pairings count as one line end; a lone CR ends a line too; lines
    // append to what the string holds.
    WriteRaw(path, "x\n\ry\rz\n");
    ASSERT_EQ(wString_OpenFile(&s, path.c_str()), 0);
    wString_Clear(&s);
    EXPECT_EQ(wString_ReadLine(&s), 1);
    EXPECT_EQ(wString_ReadLine(&s), 1);
    EXPECT_EQ(wString_ReadLine(&s), 1);
    EXPECT_EQ(Content(), "xyz");
    CaptureStdout quiet;
    EXPECT_EQ(wString_ReadLine(&s), -1);
    quiet.Stop();
    // Disposing with the file still open closes it (a leak would show).
    ASSERT_EQ(wString_CloseFile(&s), 0);
    ASSERT_EQ(wString_OpenFile(&s, path.c_str()), 0);
}
