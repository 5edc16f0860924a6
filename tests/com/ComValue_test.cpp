/*
 * Pins down the behaviour of a tagged value type: its text form such as UI8(5), comparison,
 * conversion between types, arithmetic, and the bytes it takes in a fixed slot. Most tests are
 * tables whose inputs are written as text, so the parser checked by the first test also builds the
 * operands for the comparison, conversion and arithmetic tables. Results are mostly read back
 * through the printed form, which makes parse and print the base the rest stands on. The helpers
 * below turn text into a value, a value into text and a value into slot bytes. Only the quick
 * parse test touches shared state, the global g_ComValue.
 */
#include "com/ComValue.h"

#include "Libs/JSON/jansson_extend.h"
#include "foundation/uuid.h"
#include "support/CaptureStdout.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Clearing first gives a defined value to return when the text doesn't parse, because a failed
// ComValue_Parse leaves its target untouched. The check is an EXPECT since gtest's ASSERT macros
// can't be used in a function that returns a value, so a bad table entry is reported and the test
// goes on.
ComValue Parsed(const char* text)
{
    ComValue v;
    ComValue_Clear(&v);
    int r = ComValue_Parse(text, &v);
    EXPECT_GT(r, 0) << text;
    return v;
}

// Copying into a std::string lets two printed values stand in one comparison, whatever the
// lifetime of the text behind the returned pointer.
std::string Printed(const ComValue& v)
{
    return ComValue_ToString(&v);
}

// Returns just the bytes the write reports. The default room of 200 is more than the 129 bytes a
// STRING takes, so the tests for short buffers call ComValue_WriteToBuffer directly.
std::vector<uint8_t> SlotBytes(const ComValue& v, uint32_t room = 200)
{
    // The filler is not zero, so a byte that is counted in the result but not written shows up as
    // 0xEE in the comparison.
    std::vector<uint8_t> slot(room, 0xEE);
    int n = ComValue_WriteToBuffer(&v, slot.data(), room);
    EXPECT_GE(n, 0);
    // A negative error code cast to size_t would become a huge size, so it is mapped to an empty
    // vector.
    slot.resize(n < 0 ? 0 : (size_t)n);
    return slot;
}

}  // namespace

// A successful parse returns the number of characters used, up to and including the first ')'.
// STRING(a)b) therefore gives 9 and keeps only "a", and FLOAT(nan(1)) fails because its contents
// are cut to "nan(1". Failures give a negative code that tells which step refused the text.
TEST(ComValueText, ParseResultsAndPrintedForms)
{
    const std::string a200(200, 'a');
    const std::string a128(128, 'a');
    // All 200 characters count towards the result, 7 + 200 + 1 = 208, but the value stores only
    // the first 128, so it prints as cut128.
    const std::string long200 = "STRING(" + a200 + ")";
    const std::string cut128 = "STRING(" + a128 + ")";
    struct Case {
        // Signed types accept base prefixes: I32(0x10) is 16 and I32(010) is 8. Unsigned types
        // read decimal only, so UI32(0x10) stops at the 'x' and fails. Blanks before a number are
        // skipped, blanks after it are an error.
        const char* text;
        // Codes -1 to -5 cover the frame: null text, no '(', an empty or overlong type name, an
        // unknown name, no ')'. After that the number types have two codes each, the first for no
        // number found and the second for text left over behind it: UI8() gives -6 and UI8(1a)
        // gives -7.
        int result;
        // Printing normalises, so this often differs from the input: hex digits become lower case,
        // BOOL(true) becomes BOOL(True). FLOAT shows two decimals, and -0.125, an exact tie in
        // binary, rounds to the even digit as -0.12. The first part of IP(4294967296.1.2.3) is
        // 2^32, which wraps to 0.
        const char* printed;   // for results > 0
    } cases[] = {
        {nullptr, -1, nullptr},
        {"UI8", -2, nullptr},
        {"(1)", -3, nullptr},
        {"ABCDEFGHIJKLMNOP(1)", -3, nullptr},
        {"UI8 (1)", -4, nullptr},
        {"ui8(1)", -4, nullptr},
        {"UNKNOWN(1)", -4, nullptr},
        {"UI8(1", -5, nullptr},
        {"UI8(0)", 6, "UI8(0)"},
        {"UI8(255)", 8, "UI8(255)"},
        {"UI8( 7)", 7, "UI8(7)"},
        {"UI8(300)", 8, "UI8(44)"},   // out of range: cut to the width
        {"UI8()", -6, nullptr},
        {"UI8(1a)", -7, nullptr},
        {"UI8(1 )", -7, nullptr},
        {"UI16(65535)", 11, "UI16(65535)"},
        {"UI16(x)", -8, nullptr},
        {"UI16(1.5)", -9, nullptr},
        {"UI32(4294967295)", 16, "UI32(4294967295)"},
        {"UI32()", -10, nullptr},
        {"UI32(0x10)", -11, nullptr},
        {"UI64(18446744073709551615)", 26, "UI64(18446744073709551615)"},
        {"UI64(-)", -12, nullptr},
        {"UI64(1e3)", -13, nullptr},
        {"I8(-128)", 8, "I8(-128)"},
        {"I8(q)", -14, nullptr},
        {"I8(1q)", -15, nullptr},
        {"I16(-32768)", 11, "I16(-32768)"},
        {"I16()", -16, nullptr},
        {"I16(0x1g)", -17, nullptr},
        {"I32(0x10)", 9, "I32(16)"},
        {"I32(010)", 8, "I32(8)"},
        {"I32(-7)", 7, "I32(-7)"},
        {"I32(z)", -18, nullptr},
        {"I32(5x)", -19, nullptr},
        {"I64(-9223372036854775808)", 25, "I64(-9223372036854775808)"},
        {"I64( )", -20, nullptr},
        {"I64(9 9)", -21, nullptr},
        {"BOOL(true)", 10, "BOOL(True)"},
        {"BOOL(True)", 10, "BOOL(True)"},
        {"BOOL(false)", 11, "BOOL(False)"},
        {"BOOL(False)", 11, "BOOL(False)"},
        {"BOOL(TRUE)", -22, nullptr},
        {"BOOL(FALSE)", -23, nullptr},
        {"BOOL(yes)", -24, nullptr},
        {"BOOL()", -24, nullptr},
        {"FLOAT(21.5)", 11, "FLOAT(21.50)"},
        {"FLOAT(-0.125)", 13, "FLOAT(-0.12)"},
        {"FLOAT(abc)", -25, nullptr},
        {"FLOAT(1.5x)", -26, nullptr},
        {"FLOAT(nan(1))", -26, nullptr},
        {"DOUBLE(3.14159)", 15, "DOUBLE(3.1416)"},
        {"DOUBLE()", -27, nullptr},
        {"DOUBLE(2..)", -28, nullptr},
        {"STRING(Core)", 12, "STRING(Core)"},
        {"STRING(a)b)", 9, "STRING(a)"},
        {"STRING()", 8, "STRING()"},
        {long200.c_str(), 208, cut128.c_str()},
        {"BUFFER(00)", -29, nullptr},
        {"UUID(a3d1e733-06cb-4741-8570-15393e262402)", 42,
         "UUID(a3d1e733-06cb-4741-8570-15393e262402)"},
        {"UUID(A3D1E733-06CB-4741-8570-15393E262402)", 42,
         "UUID(a3d1e733-06cb-4741-8570-15393e262402)"},
        {"UUID(a3d1e733-06cb-4741-8570-15393e262402xyz)", 45,
         "UUID(a3d1e733-06cb-4741-8570-15393e262402)"},
        {"UUID(a3d1e733-06cb-4741-8570-15393e26240)", -30, nullptr},
        {"UUID(a3d1e73306cb-4741-8570-15393e262402-)", -30, nullptr},
        {"UUID()", -30, nullptr},
        {"E48ID(0011AABBccdd)", 19, "E48ID(0011aabbccdd)"},
        {"E48ID(0011AABBcc)", -31, nullptr},
        {"E48ID(0011AABBccdd00)", -32, nullptr},
        {"MAC(0011AABBccdd)", 17, "MAC(0011aabbccdd)"},
        {"E48ID(00:11:aa:bb:cc:dd)", -32, nullptr},   // six bytes, but not 12 digits alone
        {"MAC(00:11:aa:bb:cc:dd)", -34, nullptr},
        {"MAC(0011aabb:ccdd)", -34, nullptr},
        {"MAC(0011aabbccd)", -33, nullptr},
        {"MAC(0011AABBccdg)", -33, nullptr},
        {"MAC(0011AABBccdd0)", -34, nullptr},
        {"IP(192.168.1.20)", 16, "IP(192.168.1.20)"},
        {"IP(4294967296.1.2.3)", 20, "IP(0.1.2.3)"},
        {"IP(1.2.3)", -35, nullptr},
        {"IP(a.b.c.d)", -35, nullptr},
        {"IP(1.2.3.4x)", -36, nullptr},
        {"IP(1.2.3.4.5)", -36, nullptr},
        {"NONE(anything at all)", 21, "NONE()"},
        {"NONE()", 6, "NONE()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // A failed parse must leave the target exactly as it was.
        ComValue target;
        // With a nonzero pattern in the whole struct, even a stray zero written by a failing parse
        // is caught by the memcmp below.
        memset(&target, 0x5A, sizeof(target));
        ComValue before = target;
        int r = ComValue_Parse(c.text, &target);
        EXPECT_EQ(r, c.result);
        // A null target is allowed and gives the same code, so text can be checked without storing
        // a value.
        EXPECT_EQ(ComValue_Parse(c.text, nullptr), c.result);
        if (c.result > 0)
            EXPECT_EQ(Printed(target), c.printed);
        else
            EXPECT_EQ(memcmp(&before, &target, sizeof(target)), 0);
    }
}

// ComValue_ToString_ex gives the bare contents, while ComValue_ToString adds the type name and
// parentheses. The two aren't always the same text with a wrapper: a true BOOL is "true" in the
// first and BOOL(True) in the second.
TEST(ComValueText, ContentsForms)
{
    ComValue v;
    const uint8_t bytes[] = {0x01, 0xAB};
    ASSERT_EQ(ComValue_SetBuffer(&v, bytes, 2), 0);
    EXPECT_STREQ(ComValue_ToString_ex(&v), "01ab");
    EXPECT_STREQ(ComValue_ToString(&v), "BUFFER(01ab)");
    ComValue_Clear(&v);
    EXPECT_STREQ(ComValue_ToString_ex(&v), "");
    EXPECT_STREQ(ComValue_ToString(&v), "NONE()");
    ComValue_SetBool(&v, 1);
    EXPECT_STREQ(ComValue_ToString_ex(&v), "true");
    // 18 is not a known type. Such a value prints as UNKNOWN() with empty contents, and that name
    // is refused by the parser with -4.
    v.type = 18;
    EXPECT_STREQ(ComValue_ToString_ex(&v), "");
    EXPECT_STREQ(ComValue_ToString(&v), "UNKNOWN()");
    EXPECT_STREQ(ComValue_ToString(nullptr), "NULL()");
    EXPECT_STREQ(ComValue_Type_ToString(18), "UNKNOWN");
    EXPECT_STREQ(ComValue_Type_ToString(255), "UNKNOWN");
    // An unknown type has a bit size of 0 instead of an error value, so callers that divide by it
    // or allocate from it have to expect zero.
    EXPECT_EQ(ComValue_GetBitSize(200), 0u);
    // Type names are matched with their case. A name that isn't found comes back as
    // ComValue_Type_NONE, not as an error code.
    EXPECT_EQ(ComValue_Type_Parse("MAC"), ComValue_Type_MAC);
    EXPECT_EQ(ComValue_Type_Parse("mac"), ComValue_Type_NONE);

    // A BOOL byte other than 1 prints as false yet converts to true.
    ComValue_SetBool(&v, 1);
    v.data.boolean = 2;
    EXPECT_STREQ(ComValue_ToString(&v), "BOOL(False)");
    EXPECT_EQ(ComValue_ToBool(&v), 1);
}

// Every integer type and the byte types survive text exactly.
TEST(ComValueText, RandomValuesRoundTripThroughText)
{
    // FLOAT and DOUBLE are absent because they print with two and four decimals, so a random value
    // would seldom come back exactly. BUFFER is absent because its text form doesn't parse:
    // BUFFER(00) gives -29.
    const uint8_t types[] = {ComValue_Type_UI8,  ComValue_Type_UI16, ComValue_Type_UI32,
                             ComValue_Type_UI64, ComValue_Type_I8,   ComValue_Type_I16,
                             ComValue_Type_I32,  ComValue_Type_I64,  ComValue_Type_BOOL,
                             ComValue_Type_UUID, ComValue_Type_E48ID, ComValue_Type_MAC,
                             ComValue_Type_IP};
    for (uint8_t type : types) {
        for (int i = 0; i < 500; i++) {
            ComValue v;
            ComValue_Randomize(&v, type);
            ASSERT_EQ(v.type, type);
            std::string text = ComValue_ToString(&v);
            ComValue back;
            ComValue_Clear(&back);
            // The printed text ends at its first ')', so a full parse uses exactly the length of
            // the text.
            ASSERT_EQ(ComValue_Parse(text.c_str(), &back), (int)text.size()) << text;
            ASSERT_EQ(ComValue_Compare(&v, &back), 0) << text;
            ASSERT_EQ(ComValue_ToUInt64(&v), ComValue_ToUInt64(&back)) << text;
            // Sixteen bytes are the width of a UUID, the widest type in the list. For narrower
            // types this also compares the bytes behind the value, 15 of them for a UI8, so
            // ComValue_Randomize and the cleared and parsed copy must agree there too.
            ASSERT_EQ(memcmp(v.data.bytes, back.data.bytes, 16), 0) << text;
        }
    }
}

// A STRING holds up to 128 characters plus the NUL. The last argument of ComValue_SetString
// decides what happens to longer text: 0 refuses it with -1 and keeps the old value, 1 cuts it to
// 128 characters and succeeds.
TEST(ComValueText, SetStringLimits)
{
    ComValue v;
    ComValue_SetString(&v, "old", 0);
    std::string t129(129, 'x');
    EXPECT_EQ(ComValue_SetString(&v, t129.c_str(), 0), -1);
    EXPECT_STREQ(ComValue_ToString(&v), "STRING(old)");
    EXPECT_EQ(ComValue_SetString(&v, t129.c_str(), 1), 0);
    EXPECT_EQ(strlen(v.data.string), 128u);
    // The size counts the terminating NUL: 128 + 1.
    EXPECT_EQ(v.size, 129);
    // Skipping one character leaves exactly 128, the longest text that is accepted without
    // cutting.
    EXPECT_EQ(ComValue_SetString(&v, t129.c_str() + 1, 0), 0);
    EXPECT_EQ(strlen(v.data.string), 128u);
    EXPECT_EQ(ComValue_SetString(&v, nullptr, 0), -2);
    // The text may be the value's own.
    ComValue_SetString(&v, "abcdef", 0);
    // The source "cdef" lies inside the destination, two bytes further on. An implementation that
    // cleared the value first, or used a copy that doesn't allow overlap, would damage the text
    // before reading it.
    EXPECT_EQ(ComValue_SetString(&v, v.data.string + 2, 0), 0);
    EXPECT_STREQ(v.data.string, "cdef");
    // A buffer has no terminator, so all 129 bytes are usable and 130 is the first length refused.
    const uint8_t big[130] = {};
    EXPECT_EQ(ComValue_SetBuffer(&v, big, 130), -1);
    EXPECT_EQ(ComValue_SetBuffer(&v, big, 129), 0);
    EXPECT_EQ(v.size, 129);
}

// On success the result points at the global g_ComValue, not at a value owned by the caller, so a
// caller that needs to keep it has to copy it. On failure the result is null and the reason is
// written to stdout.
TEST(ComValueText, QuickParseLogsFailure)
{
    ComValue* v = ComValue_QuickParse("STRING(Displays)");
    ASSERT_EQ(v, &g_ComValue);
    EXPECT_STREQ(ComValue_ToString(v), "STRING(Displays)");
    // The capture has to begin before the failing call and is ended by Stop, which hands back the
    // text. Searching for the message instead of comparing the whole output allows other text
    // around it. Error -5 is the parser's code for the missing ')'.
    CaptureStdout out;
    EXPECT_EQ(ComValue_QuickParse("STRING(Displays"), nullptr);
    EXPECT_NE(out.Stop().find("ComValue_QuickParse: Failed to parse string: \"STRING(Displays\" "
                              "error: -5\r\n"),
              std::string::npos);
}

// ComValue_Compare returns 0 for equal and 1 for different, so its result must not be read as "is
// equal". Types have to match, with one exception: FLOAT and DOUBLE can be compared with each
// other. UI8(5) and I8(5) differ, and so do a MAC and an E48ID with the same six bytes.
TEST(ComValueCompare, Table)
{
    // The tolerance is 0.01 for FLOAT and 0.0001 for DOUBLE, which makes mixed comparison depend
    // on the order: 1.0 and 1.005 are equal when the FLOAT comes first and different when the
    // DOUBLE does. Two NaNs count as equal, a NaN and a number don't. Equal infinities can't be
    // settled by their difference, since inf - inf is NaN.
    struct Case {
        const char* a;
        const char* b;
        int different;
    } cases[] = {
        {"FLOAT(1.0)", "FLOAT(1.009)", 0},
        {"FLOAT(1.0)", "FLOAT(1.02)", 1},
        {"FLOAT(1.0)", "FLOAT(1.01)", 0},   // the float difference is just under 0.01
        {"FLOAT(nan)", "FLOAT(1.0)", 1},
        {"FLOAT(1.0)", "FLOAT(nan)", 1},
        {"FLOAT(nan)", "FLOAT(nan)", 0},
        {"FLOAT(inf)", "FLOAT(inf)", 0},
        {"FLOAT(inf)", "FLOAT(-inf)", 1},
        {"FLOAT(inf)", "FLOAT(1e38)", 1},
        {"DOUBLE(1.0)", "DOUBLE(1.00009)", 0},
        {"DOUBLE(1.0)", "DOUBLE(1.0002)", 1},
        {"DOUBLE(nan)", "DOUBLE(0)", 1},
        {"DOUBLE(nan)", "DOUBLE(nan)", 0},
        // The first operand's type sets the tolerance.
        {"FLOAT(1.0)", "DOUBLE(1.005)", 0},
        {"DOUBLE(1.0)", "FLOAT(1.005)", 1},
        {"FLOAT(1.0)", "DOUBLE(1.02)", 1},
        {"DOUBLE(1.0)", "FLOAT(1.00005)", 0},
        {"FLOAT(nan)", "DOUBLE(nan)", 0},
        {"DOUBLE(nan)", "FLOAT(2)", 1},
        {"UI8(5)", "I8(5)", 1},
        {"UI8(5)", "UI8(5)", 0},
        {"I64(-1)", "I64(-1)", 0},
        {"I64(-1)", "I64(1)", 1},
        {"UI16(256)", "UI16(1)", 1},
        {"STRING(a)", "STRING(a)", 0},
        {"STRING(a)", "STRING(ab)", 1},
        {"UUID(a3d1e733-06cb-4741-8570-15393e262402)", "UUID(a3d1e733-06cb-4741-8570-15393e262402)", 0},
        {"UUID(a3d1e733-06cb-4741-8570-15393e262402)", "UUID(a3d1e733-06cb-4741-8570-15393e262403)", 1},
        {"MAC(0011aabbccdd)", "E48ID(0011aabbccdd)", 1},
        {"IP(1.2.3.4)", "IP(1.2.3.4)", 0},
        {"IP(1.2.3.4)", "IP(1.2.3.5)", 1},
        {"NONE()", "NONE(x)", 0},
        {"BOOL(true)", "BOOL(True)", 0},
        {"BOOL(true)", "BOOL(false)", 1},
    };
    for (const Case& c : cases) {
        ComValue a = Parsed(c.a);
        ComValue b = Parsed(c.b);
        EXPECT_EQ(ComValue_Compare(&a, &b), c.different) << c.a << " vs " << c.b;
    }

    // Buffers are built with ComValue_SetBuffer because the parser refuses BUFFER text. The first
    // pair shares its leading two bytes, so only the length can tell them apart.
    ComValue x, y;
    const uint8_t one[] = {1, 2, 3};
    ComValue_SetBuffer(&x, one, 3);
    ComValue_SetBuffer(&y, one, 2);
    EXPECT_EQ(ComValue_Compare(&x, &y), 1);
    ComValue_SetBuffer(&y, one, 3);
    EXPECT_EQ(ComValue_Compare(&x, &y), 0);
}

// Each row runs one value through all the numeric converters. Integers going to a narrower type
// keep their low bits, while floating values are cut towards zero and then limited to the range of
// the result, with NaN giving 0. Types without a numeric meaning, such as MAC, and STRING except
// for its bool form, convert to 0.
TEST(ComValueConvert, Table)
{
    struct Case {
        const char* text;
        // Also the expected result of ComValue_ToFloat, after narrowing to float.
        double toDouble;
        // Two 64-bit rows show the low bits being kept: 4294967297 is 2^32 + 1 and -4294967295 is
        // -2^32 + 1, so both give 1. As a DOUBLE, 4294967296.5 is limited to INT32_MAX instead.
        int32_t toInt32;
        // Negative input depends on the source type: I8(-1) wraps to UINT32_MAX, FLOAT(-1.5) is
        // limited to 0.
        uint32_t toUInt32;
        int64_t toInt64;
        uint64_t toUInt64;
        // Being nonzero isn't enough for true. A number has to reach 1, so I8(-1) and FLOAT(0.75)
        // are false and DOUBLE(2.9) is true. Of the texts in the table only "True" and "true"
        // count, not "1" or "yes".
        uint8_t toBool;
    } cases[] = {
        {"BOOL(True)", 1.0, 1, 1, 1, 1, 1},
        {"BOOL(False)", 0.0, 0, 0, 0, 0, 0},
        {"UI8(200)", 200.0, 200, 200, 200, 200, 1},
        {"UI64(4294967297)", 4294967297.0, 1, 1, 4294967297LL, 4294967297ULL, 1},
        {"I8(-1)", -1.0, -1, UINT32_MAX, -1, UINT64_MAX, 0},
        {"I64(-4294967295)", -4294967295.0, 1, 1, -4294967295LL, 0xFFFFFFFF00000001ULL, 0},
        {"FLOAT(-1.5)", -1.5, -1, 0, -1, 0, 0},
        {"FLOAT(0.75)", 0.75, 0, 0, 0, 0, 0},
        {"DOUBLE(2.9)", 2.9, 2, 2, 2, 2, 1},
        {"DOUBLE(1e20)", 1e20, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX, 1},
        {"DOUBLE(-1e300)", -1e300, INT32_MIN, 0, INT64_MIN, 0, 0},
        {"DOUBLE(4294967296.5)", 4294967296.5, INT32_MAX, UINT32_MAX, 4294967296LL, 4294967296ULL, 1},
        {"DOUBLE(nan)", NAN, 0, 0, 0, 0, 0},
        {"DOUBLE(inf)", INFINITY, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX, 1},
        {"STRING(True)", 0.0, 0, 0, 0, 0, 1},
        {"STRING(true)", 0.0, 0, 0, 0, 0, 1},
        {"STRING(1)", 0.0, 0, 0, 0, 0, 0},
        {"STRING(yes)", 0.0, 0, 0, 0, 0, 0},
        {"MAC(0011aabbccdd)", 0.0, 0, 0, 0, 0, 0},
        {"NONE()", 0.0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ComValue v = Parsed(c.text);
        // NaN is unequal to itself, so the equality check in the other branch would fail even for
        // a correct result.
        if (std::isnan(c.toDouble)) {
            EXPECT_TRUE(std::isnan(ComValue_ToDouble(&v)));
        } else {
            EXPECT_DOUBLE_EQ(ComValue_ToDouble(&v), c.toDouble);
            EXPECT_FLOAT_EQ(ComValue_ToFloat(&v), (float)c.toDouble);
        }
        EXPECT_EQ(ComValue_ToInt32(&v), c.toInt32);
        EXPECT_EQ(ComValue_ToUInt32(&v), c.toUInt32);
        EXPECT_EQ(ComValue_ToInt64(&v), c.toInt64);
        EXPECT_EQ(ComValue_ToUInt64(&v), c.toUInt64);
        EXPECT_EQ(ComValue_ToBool(&v), c.toBool);
    }
}

// Checks assignments that convert to the type the target already has. ComValue_SetFloat and
// ComValue_SetDouble do so when their last argument is 0 and change the target to their own type
// when it is 1. ComValue_SetSmart takes another value as its source and returns -1 when the target
// is a MAC or NONE, leaving it unchanged.
TEST(ComValueConvert, Assignments)
{
    // The two Make entries pass 1 as the last argument, so UI8(5) set to 2.25 turns into
    // FLOAT(2.25).
    enum Op { SetFloat, SetFloatMake, SetDouble, SetDoubleMake, Smart };
    struct Case {
        const char* target;
        Op op;
        double number;         // for the Set operations
        const char* source;    // for SetSmart
        int result;            // SetSmart's
        // Whether a number is limited or wrapped follows its source: 300.7 set into a UI8 gives
        // 255, while I32(300) assigned to a UI8 gives 300 - 256 = 44. A STRING target receives the
        // bare contents form, so a true BOOL arrives as "true" and 2.5 from a double as "2.5000".
        const char* printed;
    } cases[] = {
        {"UI8(0)", SetDouble, 300.7, nullptr, 0, "UI8(255)"},
        {"UI8(9)", SetDouble, -5.0, nullptr, 0, "UI8(0)"},
        {"UI8(9)", SetDouble, NAN, nullptr, 0, "UI8(0)"},
        {"UI8(0)", SetFloat, 12.9, nullptr, 0, "UI8(12)"},
        {"I16(0)", SetDouble, -40000.0, nullptr, 0, "I16(-32768)"},
        {"I8(0)", SetFloat, -3.9, nullptr, 0, "I8(-3)"},
        {"UI32(0)", SetDouble, 5e9, nullptr, 0, "UI32(4294967295)"},
        {"I32(0)", SetFloat, -3e9, nullptr, 0, "I32(-2147483648)"},
        {"UI64(0)", SetDouble, 1e30, nullptr, 0, "UI64(18446744073709551615)"},
        {"I64(0)", SetDouble, -1e30, nullptr, 0, "I64(-9223372036854775808)"},
        {"BOOL(True)", SetFloat, 0.99, nullptr, 0, "BOOL(False)"},
        {"BOOL(False)", SetDouble, 1.0, nullptr, 0, "BOOL(True)"},
        {"STRING(x)", SetFloat, 21.5, nullptr, 0, "STRING(21.50)"},
        {"STRING(x)", SetDouble, 2.5, nullptr, 0, "STRING(2.5000)"},
        {"FLOAT(0)", SetDouble, 2.5, nullptr, 0, "FLOAT(2.50)"},
        {"DOUBLE(0)", SetFloat, 0.25, nullptr, 0, "DOUBLE(0.2500)"},
        {"MAC(0011aabbccdd)", SetDouble, 7.0, nullptr, 0, "MAC(0011aabbccdd)"},
        {"UI8(5)", SetFloatMake, 2.25, nullptr, 0, "FLOAT(2.25)"},
        {"STRING(x)", SetDoubleMake, 2.25, nullptr, 0, "DOUBLE(2.2500)"},
        {"UI8(0)", Smart, 0, "I32(300)", 0, "UI8(44)"},
        {"UI8(0)", Smart, 0, "DOUBLE(-3.7)", 0, "UI8(0)"},
        {"I8(0)", Smart, 0, "DOUBLE(-3.7)", 0, "I8(-3)"},
        {"UI16(0)", Smart, 0, "DOUBLE(1e10)", 0, "UI16(65535)"},
        {"I64(0)", Smart, 0, "UI64(18446744073709551615)", 0, "I64(-1)"},
        {"UI64(0)", Smart, 0, "I8(-2)", 0, "UI64(18446744073709551614)"},
        {"FLOAT(0)", Smart, 0, "BOOL(True)", 0, "FLOAT(1.00)"},
        {"DOUBLE(0)", Smart, 0, "BOOL(True)", 0, "DOUBLE(1.0000)"},
        {"BOOL(False)", Smart, 0, "STRING(True)", 0, "BOOL(True)"},
        {"STRING(x)", Smart, 0, "UI16(7)", 0, "STRING(7)"},
        {"STRING(x)", Smart, 0, "BOOL(True)", 0, "STRING(true)"},
        {"STRING(x)", Smart, 0, "MAC(0011aabbccdd)", 0, "STRING(0011aabbccdd)"},
        {"MAC(0011aabbccdd)", Smart, 0, "UI8(1)", -1, "MAC(0011aabbccdd)"},
        {"NONE()", Smart, 0, "UI8(1)", -1, "NONE()"},
    };
    for (const Case& c : cases) {
        // Many rows share the same target text, so the operation's number is added to tell them
        // apart in a failure message.
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.op));
        ComValue v = Parsed(c.target);
        switch (c.op) {
        case SetFloat: ComValue_SetFloat(&v, (float)c.number, 0); break;
        case SetFloatMake: ComValue_SetFloat(&v, (float)c.number, 1); break;
        case SetDouble: ComValue_SetDouble(&v, c.number, 0); break;
        case SetDoubleMake: ComValue_SetDouble(&v, c.number, 1); break;
        case Smart: {
            // The source is parsed only here because the other operations leave it null, which
            // Parsed would report as a failure.
            ComValue s = Parsed(c.source);
            EXPECT_EQ(ComValue_SetSmart(&v, &s), c.result);
            break;
        }
        }
        EXPECT_EQ(Printed(v), c.printed);
    }

    // A huge double printed into a STRING keeps its first 128 characters.
    ComValue v = Parsed("STRING(x)");
    // With four decimals 1e300 needs 301 digits, a point and 4 more digits, 306 characters in all,
    // far more than a STRING can hold.
    ComValue_SetDouble(&v, 1e300, 0);
    EXPECT_EQ(strlen(v.data.string), 128u);
    EXPECT_EQ(strncmp(v.data.string, "1000000000", 10), 0);
}

// Overflow depends on the width. The 8 and 16 bit rows wrap, as in 200 * 2 = 400 - 256 = 144,
// while UI32 and I32 stay at their maximum. An unsigned value at 0 stays 0 when decremented
// instead of wrapping upwards. Multiplying an integer by NaN gives 0, and BOOL, STRING and NONE
// are left as they are.
TEST(ComValueArithmetic, Table)
{
    enum Op { Inc, Dec, Mul };
    struct Case {
        const char* start;
        Op op;
        double amount;
        const char* printed;
    } cases[] = {
        {"UI16(65535)", Inc, 1, "UI16(0)"},
        {"UI16(7)", Inc, 1, "UI16(8)"},
        {"UI8(255)", Inc, 1, "UI8(0)"},
        {"UI8(200)", Mul, 2, "UI8(144)"},
        {"UI8(0)", Dec, 1, "UI8(0)"},
        {"UI32(4294967295)", Inc, 1, "UI32(4294967295)"},
        {"UI64(41)", Inc, 1, "UI64(42)"},
        {"UI64(0)", Dec, 1, "UI64(0)"},
        {"I8(127)", Inc, 1, "I8(-128)"},
        {"I16(-32768)", Dec, 1, "I16(32767)"},
        {"I32(2147483647)", Inc, 1, "I32(2147483647)"},
        {"I32(-5)", Dec, 3, "I32(-8)"},
        {"I64(-5)", Mul, -2, "I64(10)"},
        {"I64(1)", Mul, NAN, "I64(0)"},
        {"FLOAT(1.5)", Mul, 2, "FLOAT(3.00)"},
        {"DOUBLE(1)", Inc, 0.5, "DOUBLE(1.5000)"},
        {"BOOL(True)", Inc, 1, "BOOL(True)"},
        {"STRING(a)", Inc, 1, "STRING(a)"},
        {"NONE()", Mul, 3, "NONE()"},
    };
    for (const Case& c : cases) {
        ComValue v = Parsed(c.start);
        switch (c.op) {
        case Inc: ComValue_Increment(&v, c.amount); break;
        // The decrement is passed as an int, so Dec rows need whole amounts; 0.5 would arrive as
        // 0.
        case Dec: ComValue_Decrement(&v, (int)c.amount); break;
        case Mul: ComValue_Multiply(&v, c.amount); break;
        }
        EXPECT_EQ(Printed(v), c.printed) << c.start;
    }
}

// The delta is the first value minus the second, computed in their common type and wrapping there:
// UI8 1 - 2 gives 255. Different types return 1.
TEST(ComValueArithmetic, Delta)
{
    ComValue out;
    // The lambda captures out by reference, so each check on out refers to the latest call and has
    // to stay directly behind it.
    auto delta = [&](const char* a, const char* b) {
        // The pattern makes any part that ComValue_GetDelta doesn't write recognisable as 0x77.
        memset(&out, 0x77, sizeof(out));
        ComValue x = Parsed(a);
        ComValue y = Parsed(b);
        return ComValue_GetDelta(&x, &y, &out);
    };
    EXPECT_EQ(delta("UI8(1)", "UI8(2)"), 0);
    EXPECT_EQ(out.data.ui8, 255);
    // The smallest I64 minus 1 wraps to the largest. Signed overflow is undefined in C++, so a
    // plain int64_t subtraction could not guarantee this result.
    EXPECT_EQ(delta("I64(-9223372036854775808)", "I64(1)"), 0);
    EXPECT_EQ(out.data.i64, INT64_MAX);
    EXPECT_EQ(delta("UI64(0)", "UI64(1)"), 0);
    EXPECT_EQ(out.data.ui64, UINT64_MAX);
    EXPECT_EQ(delta("I16(-32768)", "I16(1)"), 0);
    EXPECT_EQ(out.data.i16, 32767);
    EXPECT_EQ(delta("FLOAT(1.5)", "FLOAT(0.5)"), 0);
    EXPECT_FLOAT_EQ(out.data.f32, 1.0f);
    EXPECT_EQ(delta("BOOL(true)", "BOOL(false)"), 0);
    EXPECT_EQ(out.data.boolean, 1);
    // A caller that wants to print or convert the delta has to set the type on its own.
    EXPECT_EQ(out.type, 0x77);   // the type is not set
    EXPECT_EQ(delta("UI8(1)", "I8(1)"), 1);
    // The return value of 0 only says that the types match. For STRING no difference is computed,
    // so 0 doesn't prove that out holds a result.
    EXPECT_EQ(delta("STRING(a)", "STRING(b)"), 0);
    EXPECT_EQ(out.data.bytes[0], 0x77);   // nothing written
}

// Multi-byte numbers are stored with the highest byte first: UI16(300) is 0x012C and becomes 01
// 2C. FLOAT and DOUBLE store their IEEE bit patterns in the same order, and NONE takes no bytes at
// all.
TEST(ComValueSlot, BytesOfEachType)
{
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"NONE()", {}},
        {"UI8(171)", {0xAB}},
        {"UI16(300)", {0x01, 0x2C}},
        {"UI32(16909060)", {0x01, 0x02, 0x03, 0x04}},
        {"UI64(4294967296)", {0, 0, 0, 1, 0, 0, 0, 0}},
        {"I8(-2)", {0xFE}},
        {"I16(-2)", {0xFF, 0xFE}},
        {"I32(-2)", {0xFF, 0xFF, 0xFF, 0xFE}},
        {"I64(-2)", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"BOOL(True)", {0x01}},
        {"FLOAT(1.0)", {0x3F, 0x80, 0x00, 0x00}},
        {"DOUBLE(1.0)", {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"UUID(a3d1e733-06cb-4741-8570-15393e262402)",
         {0xa3, 0xd1, 0xe7, 0x33, 0x06, 0xcb, 0x47, 0x41, 0x85, 0x70, 0x15, 0x39, 0x3e, 0x26,
          0x24, 0x02}},
        {"MAC(0011aabbccdd)", {0x00, 0x11, 0xaa, 0xbb, 0xcc, 0xdd}},
        {"E48ID(0011aabbccdd)", {0x00, 0x11, 0xaa, 0xbb, 0xcc, 0xdd}},
        {"IP(192.168.1.20)", {192, 168, 1, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ComValue v = Parsed(c.text);
        EXPECT_EQ(SlotBytes(v), c.bytes);
        // Read back into a value of the same type only.
        ComValue back;
        ComValue_Clear(&back);
        // The slot holds no type, so the reader takes the layout from the target's type, which has
        // to be set before the call.
        back.type = v.type;
        EXPECT_EQ(ComValue_ReadFromBuffer(&back, c.bytes.data(), (uint32_t)c.bytes.size()),
                  (int)c.bytes.size());
        EXPECT_EQ(Printed(back), Printed(v));
        // NONE has nothing to cut off, and its size of 0 minus 1 would wrap to 4294967295 as a
        // uint32_t.
        if (!c.bytes.empty()) {
            // One byte too few is refused with -2 in both directions. The temporary vector has 16
            // bytes, enough for a UUID, the largest value in this table, and lives until the call
            // returns.
            EXPECT_EQ(ComValue_WriteToBuffer(&v, std::vector<uint8_t>(16).data(),
                                             (uint32_t)c.bytes.size() - 1),
                      -2);
            EXPECT_EQ(ComValue_ReadFromBuffer(&back, c.bytes.data(), (uint32_t)c.bytes.size() - 1),
                      -2);
        }
    }
}

TEST(ComValueSlot, TextBoolAndInvalid)
{
    ComValue v;
    ComValue_SetBool(&v, 1);
    v.data.boolean = 2;
    // Only a stored 1 is written as 1. The byte 2 goes out as 0, in line with its printed form
    // BOOL(False), and reading a 2 from a slot gives false as well.
    EXPECT_EQ(SlotBytes(v), std::vector<uint8_t>{0x00});
    const uint8_t two = 2;
    ASSERT_EQ(ComValue_ReadFromBuffer(&v, &two, 1), 1);
    EXPECT_EQ(v.data.boolean, 0);

    // STRING takes 129 bytes; a slot without a NUL still reads terminated.
    ComValue_SetString(&v, "Core", 0);
    std::vector<uint8_t> slot = SlotBytes(v);
    ASSERT_EQ(slot.size(), 129u);
    // Checks two bytes behind the text as well. They must be zero, not the 0xEE filler of
    // SlotBytes, so a short text doesn't leave old slot contents behind it.
    EXPECT_EQ(memcmp(slot.data(), "Core\0\0", 6), 0);
    std::vector<uint8_t> full(129, 'q');
    ComValue s;
    ComValue_Clear(&s);
    // With no zero byte in the target or in the slot, the terminator can only come from the read
    // itself, which gives up the last of the 129 bytes for it.
    memset(s.data.bytes, 'z', sizeof(s.data.bytes));
    s.type = ComValue_Type_STRING;
    ASSERT_EQ(ComValue_ReadFromBuffer(&s, full.data(), 129), 129);
    EXPECT_EQ(strlen(s.data.string), 128u);
    EXPECT_EQ(s.size, 129);
    EXPECT_EQ(ComValue_ReadFromBuffer(&s, full.data(), 128), -2);

    // An unknown type gives -1 even though the room is sufficient, which keeps it apart from the
    // -2 for a short buffer.
    v.type = 18;
    EXPECT_EQ(ComValue_WriteToBuffer(&v, slot.data(), 129), -1);
    EXPECT_EQ(ComValue_ReadFromBuffer(&v, slot.data(), 129), -1);
}

// ComValue_GetSize works the size out from the type and stores it in the value too, so a wrong
// size field is repaired by the call. Null and unknown types give 0.
TEST(ComValueSlot, GetSize)
{
    ComValue v;
    ComValue_SetUInt32(&v, 5);
    v.size = 0;
    EXPECT_EQ(ComValue_GetSize(&v), 4u);
    EXPECT_EQ(v.size, 4);
    ComValue_SetBool(&v, 1);
    EXPECT_EQ(ComValue_GetSize(&v), 1u);
    ComValue_Clear(&v);
    v.type = ComValue_Type_STRING;
    // Leaves the text without a NUL, so the size has to stop at 129; a plain strlen would run past
    // the array.
    memset(v.data.string, 'a', sizeof(v.data.string));
    EXPECT_EQ(ComValue_GetSize(&v), 129u);
    EXPECT_EQ(ComValue_GetSize(nullptr), 0u);
    v.type = 40;
    EXPECT_EQ(ComValue_GetSize(&v), 0u);
}

// ComValue_ParseJSON passes on the parser's result for a text member and returns -1 both for a
// missing member and for one that isn't a string. Unlike ComValue_Parse, which leaves its target
// alone on failure, it clears the target first.
TEST(ComValueText, FromJSONMember)
{
    json_t* doc = jansson_parse("{\"src\": \"UI8(5)\", \"n\": 5, \"bad\": \"UI8(x)\"}");
    ASSERT_NE(doc, nullptr);
    ComValue v;
    EXPECT_EQ(ComValue_ParseJSON(doc, "src", &v), 6);
    EXPECT_STREQ(ComValue_ToString(&v), "UI8(5)");
    EXPECT_EQ(ComValue_ParseJSON(doc, "n", &v), -1);
    EXPECT_EQ(v.type, ComValue_Type_NONE);   // cleared even on failure
    EXPECT_EQ(ComValue_ParseJSON(doc, "missing", &v), -1);
    // Gives the target a visible value again, so that NONE() after the failed parse proves it was
    // cleared.
    ComValue_SetUInt8(&v, 9);
    EXPECT_EQ(ComValue_ParseJSON(doc, "bad", &v), -6);
    EXPECT_STREQ(ComValue_ToString(&v), "NONE()");
    jansson_free(doc);
}

// Only a value of type UUID is converted. A STRING holding the same 36 characters gives -2, and a
// null destination gives -1.
TEST(ComValueText, ToUUID)
{
    ComValue v = Parsed("UUID(a3d1e733-06cb-4741-8570-15393e262402)");
    uuid u;
    uuid_Clear(&u);
    EXPECT_EQ(ComValue_ToUUID(&v, &u), 0);
    EXPECT_STREQ(u.text, "a3d1e733-06cb-4741-8570-15393e262402");
    EXPECT_EQ(ComValue_ToUUID(&v, nullptr), -1);
    ComValue s = Parsed("STRING(a3d1e733-06cb-4741-8570-15393e262402)");
    EXPECT_EQ(ComValue_ToUUID(&s, &u), -2);
}
