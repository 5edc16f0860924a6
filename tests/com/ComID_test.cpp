/*
 * Checks the conversions of a ComID to and from 16 packed bytes, UUID text and a UUID-typed
 * ComValue, along with copying, comparing and printing. Most tests start from one shared identity
 * with just a device type and device ID, then set the fields they need. The layout is compared
 * with literal bytes and text, so a change shows up even when packing and unpacking still agree
 * with each other.
 */
#include "com/ComID.h"

#include "com/ComValue.h"
#include "foundation/uuid.h"
#include "support/CaptureStdout.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

using Packed = std::array<uint8_t, COMID_PACKED_SIZE>;

// Clearing first matters because only 10 bytes are filled here; index, type, value type and S1
// must be zero for the callers' expected bytes to hold.
ComID ControllerIdentity()
{
    ComID id;
    ComID_Clear(&id);
    const uint8_t type[4] = {0xa3, 0xd1, 0xe7, 0x33};
    const uint8_t mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    memcpy(id.deviceType, type, 4);
    memcpy(id.deviceID, mac, 6);
    return id;
}

Packed PackOf(const ComID& id)
{
    // p is left uninitialized, so ComID_Pack has to write all 16 bytes, the zero ones too.
    Packed p;
    ComID_Pack(&id, p.data());
    return p;
}

}  // namespace

TEST(ComIDPack, ControllerIdentity)
{
    ComID id = ControllerIdentity();
    const Packed expected = {0xa3, 0xd1, 0xe7, 0x33, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    EXPECT_EQ(PackOf(id), expected);
    EXPECT_STREQ(ComID_ToString(&id), "a3d1e733-0000-0000-0000-0242ac110002");
    EXPECT_STREQ(ComID_ToShortString(&id), "a3d1e733-0242ac110002");

    uuid u;
    uuid_Clear(&u);
    ComID_ToUUID(&id, &u);
    EXPECT_STREQ(u.text, "a3d1e733-0000-0000-0000-0242ac110002");

    ComID parsed;
    ComID_Clear(&parsed);
    ASSERT_EQ(ComID_Parse("a3d1e733-0000-0000-0000-0242ac110002", &parsed), 1);
    EXPECT_EQ(PackOf(parsed), expected);
    EXPECT_EQ(ComID_Compare(&id, &parsed), 1);
}

TEST(ComIDPack, FieldsAndFlags)
{
    ComID id = ControllerIdentity();
    id.index = 0x1234;
    id.type = 9;
    id.valueType = ComValue_Type_IP;
    id.S1 = COMID_S1_WRITABLE | COMID_S1_EVENTMODE | 0x1F;   // low bits are not packed
    id.S2 = 0x55;                                            // S2 is not packed
    // Index 0x1234 is packed high byte first in bytes 4 and 5, followed by type 9 and value type
    // 0x11. Byte 8 is zero, and byte 9 holds the top three bits of S1 shifted down by five: 0xA0
    // >> 5 gives 0x05.
    const Packed expected = {0xa3, 0xd1, 0xe7, 0x33, 0x12, 0x34, 0x09, 0x11,
                             0x00, 0x05, 0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
    EXPECT_EQ(PackOf(id), expected);

    ComID back;
    ComID_Clear(&back);
    // The packed bytes carry no S2, so finding this value again below shows that ComID_Unpack
    // leaves it alone.
    back.S2 = 0x99;
    ASSERT_EQ(ComID_Unpack(expected.data(), &back), 1);
    EXPECT_EQ(back.index, 0x1234);
    EXPECT_EQ(back.type, 9u);
    EXPECT_EQ(back.valueType, (uint32_t)ComValue_Type_IP);
    EXPECT_EQ(back.S1, COMID_S1_WRITABLE | COMID_S1_EVENTMODE);
    EXPECT_EQ(back.S2, 0x99);
    // Identifiers that differ only in S2 are equal.
    EXPECT_EQ(ComID_Compare(&id, &back), 1);
    // ComID_Compare answers 1 for equal and 0 for different, the reverse of memcmp's zero for
    // equal.
    back.index = 0x1235;
    EXPECT_EQ(ComID_Compare(&id, &back), 0);
}

// Well-formed UUID text is still refused when its bytes break a ComID rule, such as a type of 10
// or a nonzero byte 8. Uppercase digits are accepted but printed in lowercase.
TEST(ComIDParse, Table)
{
    struct Case {
        const char* text;
        int result;
        const char* printed;   // for result 1
        // Expected S1 after parsing: the low three bits of the fourth group move up by five, so
        // 0007 gives 0xE0.
        uint8_t s1;
    } cases[] = {
        {"a3d1e733-0000-0000-0000-0242ac110002", 1, "a3d1e733-0000-0000-0000-0242ac110002", 0},
        {"A3D1E733-0000-0000-0000-0242AC110002", 1, "a3d1e733-0000-0000-0000-0242ac110002", 0},
        {"a3d1e733-0001-0911-0007-0242ac110002", 1, "a3d1e733-0001-0911-0007-0242ac110002", 0xE0},
        {"a3d1e733-0001-0300-0002-0242ac110002", 1, "a3d1e733-0001-0300-0002-0242ac110002",
         COMID_S1_READABLE},
        {"a3d1e733-0000-0000-0000-0242ac11000", 0, nullptr, 0},     // 35 characters
        {"a3d1e733-0000-0000-0000-0242ac1100023", 0, nullptr, 0},   // 37 characters
        {"a3d1e7330-000-0000-0000-0242ac110002", 0, nullptr, 0},    // dash misplaced
        {"a3d1e733-0000-0000-0000-0242ac11000g", 0, nullptr, 0},
        {"a3d1e733-0000-0000-0008-0242ac110002", 0, nullptr, 0},    // flag bit 3
        {"a3d1e733-0000-0000-0080-0242ac110002", 0, nullptr, 0},    // flag bit 7
        {"a3d1e733-0000-0000-0100-0242ac110002", 0, nullptr, 0},    // byte 8 not 0
        {"a3d1e733-0000-0a00-0000-0242ac110002", 0, nullptr, 0},    // type 10
        {"a3d1e733-0000-0912-0000-0242ac110002", 0, nullptr, 0},    // value type 18
        {"a3d1e733-0000-0001-0000-0242ac110002", 0, nullptr, 0},    // value type without type
        {"", 0, nullptr, 0},
        {nullptr, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        ComID id;
        // The fill makes stray writes visible: a refused text must leave the whole struct as it
        // was, and an accepted one must still leave S2 at 0x3C.
        memset(&id, 0x3C, sizeof(id));
        ComID before = id;
        EXPECT_EQ(ComID_Parse(c.text, &id), c.result);
        if (c.result == 1) {
            EXPECT_STREQ(ComID_ToString(&id), c.printed);
            EXPECT_EQ(id.S1, c.s1);
            EXPECT_EQ(id.S2, 0x3C);
        } else {
            EXPECT_EQ(memcmp(&id, &before, sizeof(id)), 0);
        }
    }
    EXPECT_EQ(ComID_Parse("a3d1e733-0000-0000-0000-0242ac110002", nullptr), 0);
}

TEST(ComIDValue, ToAndFromComValue)
{
    ComID id = ControllerIdentity();
    id.type = 2;
    id.valueType = ComValue_Type_FLOAT;
    ComValue v;
    ComValue_Clear(&v);
    EXPECT_EQ(ComID_ToComValue(&id, &v), 42);
    EXPECT_STREQ(ComValue_ToString(&v), "UUID(a3d1e733-0000-020a-0000-0242ac110002)");

    ComID back;
    ComID_Clear(&back);
    EXPECT_EQ(ComID_FromComValue(&back, &v), 0);
    EXPECT_EQ(ComID_Compare(&id, &back), 1);
    // Failures have separate codes: -1 for a null argument, -2 for a value that is not a UUID,
    // even a string with the same text, and -3 for a UUID whose bytes are no valid ComID.
    EXPECT_EQ(ComID_FromComValue(nullptr, &v), -1);
    EXPECT_EQ(ComID_FromComValue(&back, nullptr), -1);
    ComValue text;
    ComValue_SetString(&text, "a3d1e733-0000-020a-0000-0242ac110002", 0);
    EXPECT_EQ(ComID_FromComValue(&back, &text), -2);
    ASSERT_GT(ComValue_Parse("UUID(a3d1e733-0000-020a-0100-0242ac110002)", &v), 0);
    EXPECT_EQ(ComID_FromComValue(&back, &v), -3);
}

TEST(ComIDCopy, SetCopyAndNulls)
{
    ComID a = ControllerIdentity();
    a.S2 = 7;
    ComID b;
    ComID_Clear(&b);
    // Mind the argument order: ComID_Set takes the destination first, ComID_Copy the source first.
    // Both carry S2 over.
    ComID_Set(&b, &a);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
    ComID_Clear(&b);
    ComID_Copy(&a, &b);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
    ComID_Set(&b, nullptr);
    ComID_Copy(nullptr, &b);
    ComID_Set(nullptr, &a);
    EXPECT_EQ(b.S2, 7);
}

TEST(ComIDPrint, Lines)
{
    ComID id = ControllerIdentity();
    id.index = 3;
    id.S1 = COMID_S1_READABLE;
    id.S2 = 0xab;
    CaptureStdout out;
    ComID_Printf("me", &id);
    ComID_Printf("none", nullptr);
    std::string text = out.Stop();
    // Each line is searched for on its own, so their order is not checked. The readable flag
    // appears as 0002 in the full text and as 40 in the S1 line.
    for (const char* line :
         {"-----------ComID(me)-----------\r\n", "Full: a3d1e733-0003-0000-0002-0242ac110002\r\n",
          "Short: a3d1e733-0242ac110002\r\n", "deviceType: a3d1e733\r\n", "Index: 3\r\n",
          "Type: 0\r\n", "ValueType: 0\r\n", "S2: ab\r\n",
          "S1: 40 (writable=0, readable=1, eventMode=0)\r\n", "DeviceID: 0242ac110002\r\n",
          "-------------------------------\r\n", "-----------ComID(none)-----------\r\n",
          "NULL\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}
