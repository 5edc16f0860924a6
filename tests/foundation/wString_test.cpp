#include "foundation/wString.h"

#include "support/CaptureStdout.h"

#include <cstring>
#include <cwchar>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the record's invariants and gives its content (NUL bytes included).
std::string Content(const wString& s)
{
    EXPECT_EQ((void*)s.text, (void*)s.data);
    EXPECT_EQ((void*)s.text, (void*)s.bytes);
    EXPECT_EQ(s.length, s.size);
    EXPECT_LE(s.length, s.capacity);
    if (s.text == NULL)
        return "";
    EXPECT_EQ(s.text[s.length], '\0') << "not terminated";
    return std::string(s.text, s.length);
}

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
    EXPECT_EQ(wString_Initialize(&s, UINT32_MAX), -1);
    wString_Dispose(&s);

    ASSERT_EQ(wString_Initialize(&s, 16), 0);
    EXPECT_EQ(s.capacity, 16u);
    EXPECT_EQ(s.growthStep, 16u);
    EXPECT_EQ(s.file, nullptr);
    EXPECT_EQ(s.encoding, 0u);
    for (uint32_t i = 0; i <= 16; i++)
        EXPECT_EQ(s.text[i], '\0');
    wString_Dispose(&s);
    EXPECT_EQ(s.text, nullptr);
    wString_Dispose(&s); // a second dispose is harmless
}

TEST_F(WStringFixture, GrowthInMultiplesOfTheInitialCapacity)
{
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
        EXPECT_EQ(wString_ExtendBuffer(&s, n), -1) << n;
        EXPECT_EQ(s.text, before);
        EXPECT_EQ(s.capacity, 8u);
        EXPECT_EQ(Content(s), "abc");
    }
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
    for (uint32_t i = s.length; i <= s.capacity; i++)
        EXPECT_EQ(s.text[i], '\0') << "left-over bytes at " << i;
}

TEST_F(WStringFixture, Comparisons)
{
    Init(8);
    ASSERT_EQ(wString_Put(&s, "Config.JSON"), 0);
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
    EXPECT_NE(out.find("---------------wString data(2/24)---------------\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": 41:\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(":  A:\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n------------------------------------------\r\n\r\n"), std::string::npos) << out;
}
