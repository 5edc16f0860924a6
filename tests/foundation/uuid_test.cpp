/*
 * Checks a 16-byte id record that carries its own printed form, through functions that take a
 * pointer to it. Parsing, validating, setting, comparing and generating are exercised, mostly by
 * reading the text field back after the call. Two rules recur: bytes and text describe the same
 * value once a call returns, and a refused text leaves the earlier value in place.
 */
#include "foundation/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

const char* kId = "a3d1e733-06cb-4741-8570-15393e262402";
const uint8_t kBytes[16] = {0xa3, 0xd1, 0xe7, 0x33, 0x06, 0xcb, 0x47, 0x41,
                            0x85, 0x70, 0x15, 0x39, 0x3e, 0x26, 0x24, 0x02};

// Gives a value that no table text spells, so a refused parse that still touched the record would
// show as a changed text.
uuid Marked()
{
    uuid u;
    const uint8_t mark[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uuid_Set(&u, mark);
    return u;
}

TEST(uuid, ParseAndPrint)
{
    struct Case {
        const char* text;
        int parseL;          // characters consumed or the failure code
        int parse;           // 0 taken, 1 refused
        const char* printed; // the value's text after uuid_Parse
    };
    const char* marked = "01020304-0506-0708-090a-0b0c0d0e0f10";
    // Consumed count and verdict are separate. With only one dash, 16 bytes are complete after 32
    // digits and that dash, so 33 characters are consumed and uuid_Parse still refuses. A count of
    // 36 is not enough either: extra dashes can leave only 15 bytes.
    const Case cases[] = {
        {kId, 36, 0, kId},
        {"A3D1E733-06CB-4741-8570-15393E262402", 36, 0, kId},
        {"a3D1e733-06Cb-4741-8570-15393E262402", 36, 0, kId},
        {"a3d1e733-06cb-4741-8570-15393e26240", -1, 1, marked},         // 35 characters
        {"a3d1e73306cb4741857015393e262402", -1, 1, marked},            // 32 digits without '-'
        {"a3d1e73306cb4741857015393e262402ab12", -2, 1, marked},        // no '-' where one belongs
        {"g3d1e733-06cb-4741-8570-15393e262402", -3, 1, marked},
        {"a3d1e733-06cb-4741-8570-15393e2624 2", -3, 1, marked},
        {"a3d1e733-06cb4741857015393e262402abc", 33, 1, marked},         // 17 pairs: stops after 16
        {"------------------------------------", 35, 1, marked},
        {"a3d1e733-06cb-4741-8570-15393e26--24", 36, 1, marked},       // 36 consumed, 15 bytes only
        {"a3d1e733-06cb-4741-8570-15393e262402xyz", 36, 0, kId},       // stops after 16 bytes
        {"", -1, 1, marked},
    };
    // Each parser gets a fresh marked value. uuid_tryParse answers in the opposite sense to
    // uuid_Parse: 1 for taken, 0 for refused.
    for (const Case& c : cases) {
        uuid u = Marked();
        EXPECT_EQ(uuid_Parse(&u, c.text), c.parse) << c.text;
        EXPECT_STREQ(u.text, c.printed) << c.text;
        uuid v = Marked();
        EXPECT_EQ(uuid_ParseL(&v, c.text), c.parseL) << c.text;
        uuid w = Marked();
        EXPECT_EQ(uuid_tryParse(&w, c.text), c.parse == 0 ? 1 : 0) << c.text;
    }
    uuid u = Marked();
    EXPECT_EQ(uuid_Parse(&u, NULL), 1);
    EXPECT_EQ(uuid_ParseL(&u, NULL), -1);
    ASSERT_EQ(uuid_Parse(&u, kId), 0);
    EXPECT_EQ(memcmp(uuid_GetData(&u), kBytes, 16), 0);
}

TEST(uuid, Validate)
{
    struct Case {
        const char* text;
        int valid;
    };
    // Stricter than parsing on length: a 37th character is refused here, while uuid_Parse takes an
    // id with text behind it.
    const Case cases[] = {
        {kId, 1},
        {"A3D1E733-06CB-4741-8570-15393E262402", 1},
        {"00000000-0000-0000-0000-000000000000", 1},
        {"a3d1e73306cb4741857015393e262402", 0},
        {"a3d1e733-06cb-4741-8570-15393e2624021", 0},
        {"a3d1e733-06cb-4741-8570-15393e26240", 0},
        {"a3d1e733006cb-4741-8570-15393e262402", 0},
        {"a3d1e733-06cb-4741-8570-15393e26240g", 0},
        {"a3d1e733-06cb-4741-8570-15393e26240-", 0},
        {"", 0},
        {NULL, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uuid_Validate(c.text), c.valid) << (c.text ? c.text : "NULL");

    // The all-zero id is valid as text but not as data.
    const uint8_t zeros[16] = {};
    EXPECT_EQ(uuid_ValidateData(zeros, 16), 0);
    EXPECT_EQ(uuid_ValidateData(kBytes, 16), 1);
    EXPECT_EQ(uuid_ValidateData(kBytes, 15), 0);
    EXPECT_EQ(uuid_ValidateData(NULL, 16), 0);
}

TEST(uuid, SettersKeepTheTextInStep)
{
    uuid u;
    uuid_Set(&u, kBytes);
    EXPECT_STREQ(u.text, kId);
    char plain[33];
    EXPECT_EQ(uuid_ToStringEx(kBytes, plain), 0);
    EXPECT_STREQ(plain, "a3d1e73306cb4741857015393e262402");

    const uint8_t head[3] = {0xff, 0xee, 0xdd};
    // Three bytes are replaced; the fourth, 0x33, survives.
    uuid_SetData(&u, head, 3);
    EXPECT_STREQ(u.text, "ffeedd33-06cb-4741-8570-15393e262402");
    // A length beyond 16 must stop at the 16 bytes that kBytes holds.
    uuid_SetData(&u, kBytes, 40);
    EXPECT_STREQ(u.text, kId);

    uuid c;
    uuid_Copy(&c, &u);
    EXPECT_STREQ(c.text, kId);
    EXPECT_EQ(uuid_Compare(&c, &u), 0);
    uint8_t out[16];
    uuid_Export(out, &c);
    EXPECT_EQ(memcmp(out, kBytes, 16), 0);

    // The sign comes from the first differing byte, read as unsigned.
    uuid low = Marked();
    // 0x01 against 0xa3 decides. As a signed char 0xa3 would be negative and the order would flip.
    EXPECT_EQ(uuid_Compare(&low, &u), -1);
    EXPECT_EQ(uuid_Compare(&u, &low), 1);
    // Writing a byte directly leaves the text stale until uuid_Update prints it anew.
    u.bytes[15] = 0x03;
    uuid_Update(&u);
    EXPECT_STREQ(u.text, "a3d1e733-06cb-4741-8570-15393e262403");
    EXPECT_EQ(uuid_Compare(&c, &u), -1);

    EXPECT_EQ(uuid_IsEmpty(&u), 0);
    uuid_Clear(&u);
    EXPECT_EQ(uuid_IsEmpty(&u), 1);
    EXPECT_STREQ(u.text, "00000000-0000-0000-0000-000000000000");
}

TEST(uuid, Generate)
{
    std::set<std::string> seen;
    for (int i = 0; i < 32; i++) {
        uuid u;
        uuid_Generate(&u);
        EXPECT_EQ(uuid_Validate(u.text), 1);
        EXPECT_EQ(u.bytes[6] >> 4, 4);          // random version
        EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);     // RFC 4122 variant
        uuid back;
        ASSERT_EQ(uuid_Parse(&back, u.text), 0);
        EXPECT_EQ(uuid_Compare(&back, &u), 0);
        seen.insert(u.text);
    }
    EXPECT_EQ(seen.size(), 32u);

    // The digest as it is: the same text always names the same uuid.
    uuid a, b, other;
    uuid_GenerateHash(&a, "abc");
    uuid_GenerateHash(&b, "abc");
    uuid_GenerateHash(&other, "abd");
    // Byte 8 is 0xd6, with top bits 11 and not the 10 that uuid_Generate gives, so no variant is
    // stamped onto a digest.
    EXPECT_STREQ(a.text, "90015098-3cd2-4fb0-d696-3f7d28e17f72");
    EXPECT_EQ(uuid_Compare(&a, &b), 0);
    EXPECT_NE(uuid_Compare(&a, &other), 0);
}

} // namespace
