/*
 * Checks the C string helpers: comparing, splitting, trimming, suffix tests, owned copies and case
 * mapping for ASCII and Swedish letters. Splitting, trimming and case mapping edit the caller's
 * text in place, so the tests hand them writable copies of the table's literals. Strings made by
 * strdup_ and strset come from WAllocator and are released with WAllocator_Free.
 */
#include "foundation/StringUtils.h"

#include "foundation/WAllocator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(StringUtils, CaseInsensitiveCompare)
{
    // "[" (0x5B) and "{" (0x7B) differ by 0x20, just as "A" and "a" do. Folding by that bit
    // without checking for a letter would make them equal.
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"", "", 0},          {"Hello", "hELLO", 0}, {"abc", "abd", -1}, {"abd", "ABC", 1},
        {"ab", "abc", -1},    {"abc", "ab", 1},      {"", "a", -1},      {"[", "{", -1},
        {"\xC3\x85", "\xC3\xA5", -1}, // only ASCII is folded
    };
    for (const Case& c : cases) {
        int r = strcmpi(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // The result is the difference at the first mismatch: the terminator 0 minus 'c'.
    EXPECT_EQ(strcmpi("ab", "abc"), -'c');
}

TEST(StringUtils, SplitIntoList)
{
    // There is one piece more than separators found, so ",a,,b," with four commas gives five,
    // empty ones included. Matching runs from the left: "a:::b" loses its first two colons and
    // keeps ":b". An empty separator splits nothing.
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"abc", ",", {"abc"}},
        {"", ",", {""}},
        {",a,,b,", ",", {"", "a", "", "b", ""}},
        {"k1::v1::k2", "::", {"k1", "v1", "k2"}},
        {"a:::b", "::", {"a", ":b"}},
        {"abc", "", {"abc"}},
    };
    for (const Case& c : cases) {
        // The list holds pointers into this buffer, so the buffer has to outlive every read of a
        // piece.
        std::string buffer = c.text;
        LinkedList list;
        LinkedList_Initialize(&list);
        EXPECT_EQ(strspl(buffer.data(), c.separator, &list), (int)c.pieces.size()) << c.text;
        ASSERT_EQ(list.count, (int)c.pieces.size()) << c.text;
        for (int i = 0; i < list.count; i++) {
            const char* piece = (const char*)LinkedList_Get(&list, i);
            EXPECT_GE(piece, buffer.data()) << "pieces point into the text";
            EXPECT_EQ(std::string(piece), c.pieces[i]) << c.text << " piece " << i;
        }
        LinkedList_Dispose(&list);
    }
}

TEST(StringUtils, Trims)
{
    // The part is matched as a whole, not as a set of characters. In "xyxyaxyb xy", strtrim_all
    // removes all four "xy" and leaves "ab ", while strtrim removes two in front and one at the
    // end, keeping the middle one.
    struct Case {
        const char* text;
        const char* part;
        const char* all;  // strtrim_all
        const char* ends; // strtrim
    } cases[] = {
        {"  a b  ", " ", "ab", "a b"},
        {"xyxyaxyb xy", "xy", "ab ", "axyb "},
        {"xyx", "xy", "x", "x"},
        {"xyxy", "xy", "", ""},
        {"", " ", "", ""},
        {"abc", "", "abc", "abc"},
        {"abc", "abcd", "abc", "abc"},
        {"--a--", "-", "a", "a"},
    };
    for (const Case& c : cases) {
        std::string a = c.text, e = c.text;
        EXPECT_EQ(strtrim_all(a.data(), c.part), (int)strlen(c.all)) << c.text;
        EXPECT_STREQ(a.c_str(), c.all) << c.text;
        EXPECT_EQ(strtrim(e.data(), c.part), (int)strlen(c.ends)) << c.text;
        EXPECT_STREQ(e.c_str(), c.ends) << c.text;
    }
}

TEST(StringUtils, EndsWith)
{
    EXPECT_EQ(strEndsWith("config.json", ".json"), 1);
    EXPECT_EQ(strEndsWith("config.json", ""), 1);
    EXPECT_EQ(strEndsWith("json", ".json"), 0);
    EXPECT_EQ(strEndsWith("", ""), 1);
    EXPECT_EQ(strEndsWith("config.JSON", ".json"), 0);
}

TEST(StringUtils, OwnedCopies)
{
    EXPECT_EQ(strdup_(NULL), nullptr);
    char* owned = strdup_("first");
    ASSERT_NE(owned, nullptr);
    EXPECT_STREQ(owned, "first");
    // A NULL text keeps the current string instead of clearing it.
    strset(&owned, NULL);
    EXPECT_STREQ(owned, "first");
    strset(&owned, "second");
    EXPECT_STREQ(owned, "second");
    strset(NULL, "x");
    WAllocator_Free(owned);

    char* none = NULL;
    strset(&none, "from nothing");
    EXPECT_STREQ(none, "from nothing");
    WAllocator_Free(none);
}

TEST(StringUtils, SwedishCaseMapping)
{
    // The counts are letters changed, not bytes: "smörgås" is nine bytes in UTF-8 but gives 7. The
    // literal "\xC3" "A" is split because a hex escape would otherwise take the A as another
    // digit.
    struct Case {
        const char* text;
        const char* upper;
        int upperChanged;
        const char* lower;
        int lowerChanged;
    } cases[] = {
        {"smörgås", "SMÖRGÅS", 7, "smörgås", 0},
        {"ÅÄÖ åäö", "ÅÄÖ ÅÄÖ", 3, "åäö åäö", 3},
        {"Hello, World 42!", "HELLO, WORLD 42!", 8, "hello, world 42!", 2},
        {"", "", 0, "", 0},
        {"é", "é", 0, "é", 0},                      // other letters are left alone
        {"\xC3", "\xC3", 0, "\xC3", 0},             // a lead byte at the very end
        {"\xC3" "A", "\xC3" "A", 0, "\xC3" "a", 1}, // not a pair: mapped byte by byte
    };
    for (const Case& c : cases) {
        std::string up = c.text, low = c.text;
        EXPECT_EQ(toUpperCase(up.data()), c.upperChanged) << c.text;
        // Comparing as std::string includes the length, so the mapping must keep the byte count: Å
        // is C3 85 and å is C3 A5.
        EXPECT_EQ(up, c.upper);
        EXPECT_EQ(toLowerCase(low.data()), c.lowerChanged) << c.text;
        EXPECT_EQ(low, c.lower);
    }

    char one[] = "Ö!";
    int count = 0;
    // The return value is the number of bytes to step over: 2 for the Ö pair, 1 for "!" and 0 at
    // the terminator. The counter rises only for a character that changed, so it ends at 1.
    EXPECT_EQ(caseLowerLookupChar(one, &count), 2);
    EXPECT_EQ(caseLowerLookupChar(one + 2, &count), 1);
    EXPECT_EQ(caseLowerLookupChar(one + 3, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(one, "ö!");
    EXPECT_EQ(caseUpperLookupChar(one, NULL), 2);
    EXPECT_STREQ(one, "Ö!");

    char ascii[] = "MiXeD 9";
    strToLower(ascii);
    EXPECT_STREQ(ascii, "mixed 9");
}
