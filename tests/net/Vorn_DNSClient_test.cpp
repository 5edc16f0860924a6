/*
 * Checks DNS message parsing, address selection and query writing on hand-built byte arrays, with
 * no socket or resolver. Small helpers produce a header, a question and A records, and Cat joins
 * them into one message, so compression pointers in the records rely on the header and question
 * being 12 bytes each. Parsed responses are heap objects that each test releases with
 * WAllocator_Free. The last test calls Resolve without any client set up, which leaves only the
 * answers that need no query.
 */
#include "net/Vorn_DNSClient.h"

#include "foundation/WAllocator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// The DNS building blocks on byte arrays only: these run on the 32-bit and
// big-endian builds too.
namespace {

using Bytes = std::vector<uint8_t>;

// Header of an answer: id 0x1234, flags 0x8180, QDCOUNT qd, ANCOUNT an.
Bytes Header(uint16_t qd, uint16_t an)
{
    // The counts are split by shifts, so the bytes come out in network order on either kind of
    // host. With the two zero counts at the end the header is 12 bytes, which puts the question at
    // offset 12.
    return {0x12, 0x34, 0x81, 0x80, (uint8_t)(qd >> 8), (uint8_t)qd, (uint8_t)(an >> 8), (uint8_t)an, 0, 0, 0, 0};
}

// Question "a.test" type A class IN, at offset 12.
const Bytes kQuestion = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};

// Order matters to callers: the pointers inside records are absolute message offsets, so a part
// moved or resized changes what they refer to.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An A record owned by a pointer to 12, TTL ttl, 10.1.2.3.
Bytes ARecord(int32_t ttl, uint16_t rdlength = 4)
{
    // Going through unsigned keeps the sign bits for the shifts: a TTL of -5 becomes 0xFFFFFFFB
    // and is written as FF FF FF FB.
    uint32_t t = (uint32_t)ttl;
    // rdlength changes only the announced length; four data bytes always follow. Passing 5
    // therefore announces one byte more than a message ending here contains.
    return {0xC0, 0x0C, 0, 1, 0, 1, (uint8_t)(t >> 24), (uint8_t)(t >> 16), (uint8_t)(t >> 8), (uint8_t)t,
            (uint8_t)(rdlength >> 8), (uint8_t)rdlength, 10, 1, 2, 3};
}

struct ParseCase {
    const char* what;
    Bytes message;
    int result;
};

// The result tells which part failed: -1 for a message shorter than a header, -3 for the question,
// -4 for an answer.
TEST(Vorn_DNSClient, ParseResponseTable)
{
    std::string longName;
    Bytes longLabels;
    for (int i = 0; i < 5; i++) { // 5 labels of 63: 319 characters
        longLabels.push_back(63);
        longLabels.insert(longLabels.end(), 63, 'x');
    }
    // A proper root byte, type and class follow the labels, so the name's length is the only thing
    // wrong with this question.
    longLabels.insert(longLabels.end(), {0, 0, 1, 0, 1});
    // Header and question take 24 bytes, so the first answer starts at offset 24. That makes 0xC0,
    // 24 a pointer to itself and 0xC0, 30 a pointer forward, while 0xC0, 0x0C goes back to the
    // question's name.
    const ParseCase cases[] = {
        {"pointer to 12 parses", Cat({Header(1, 1), kQuestion, ARecord(60)}), 0},
        {"no answers parse", Cat({Header(1, 0), kQuestion}), 0},
        {"under 12 bytes", Bytes{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0}, -1},
        {"QDCOUNT 2", Cat({Header(2, 0), kQuestion, kQuestion}), -3},
        {"QDCOUNT 0", Cat({Header(0, 1), ARecord(60)}), -3},
        {"question cut short", Cat({Header(1, 0), Bytes{1, 'a', 4, 't', 'e'}}), -3},
        {"question without type", Cat({Header(1, 0), Bytes{1, 'a', 0, 0}}), -3},
        {"length byte 0x40", Cat({Header(1, 0), Bytes{0x40, 'a', 0, 0, 1, 0, 1}}), -3},
        {"length byte 0x80", Cat({Header(1, 0), Bytes{0x80, 'a', 0, 0, 1, 0, 1}}), -3},
        {"name over 255", Cat({Header(1, 0), longLabels}), -3},
        {"answer pointer to itself", Cat({Header(1, 1), kQuestion, Bytes{0xC0, 24, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}}), -4},
        {"answer pointer forward", Cat({Header(1, 1), kQuestion, Bytes{0xC0, 30, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}}), -4},
        {"pointer past the end", Cat({Header(1, 1), kQuestion, Bytes{0xFF, 0xFF, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}}), -4},
        // A label at 24 then a pointer back to it: a loop of two steps.
        {"two-pointer loop", Cat({Header(1, 1), kQuestion, Bytes{1, 'b', 0xC0, 24, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}}), -4},
        {"pointer byte last", Cat({Header(1, 1), kQuestion, Bytes{0xC0}}), -4},
        {"RDLENGTH past the end", Cat({Header(1, 1), kQuestion, ARecord(60, 5)}), -4},
        {"RDLENGTH over 256", Cat({Header(1, 1), kQuestion, ARecord(60, 257), Bytes(300, 0)}), -4},
        {"answer header cut", Cat({Header(1, 1), kQuestion, Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0}}), -4},
        {"ANCOUNT above the records", Cat({Header(1, 2), kQuestion, ARecord(60)}), -4},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as null for each row, so the failing rows can show that no half-built response is
        // handed out.
        Vorn_DNSClient_Response* r = nullptr;
        EXPECT_EQ(Vorn_DNSClient_ParseResponse(c.message.data(), c.message.size(), &r), c.result);
        if (c.result == 0) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->header.id, 0x1234);
            EXPECT_STREQ(r->question.name, "a.test");
        } else {
            EXPECT_EQ(r, nullptr);
        }
        WAllocator_Free(r);
    }
}

TEST(Vorn_DNSClient, NamesAndRecordsParseFieldByField)
{
    Bytes m = Cat({Header(1, 1), kQuestion, ARecord(-5)});
    Vorn_DNSClient_Response* r = nullptr;
    ASSERT_EQ(Vorn_DNSClient_ParseResponse(m.data(), m.size(), &r), 0);
    EXPECT_EQ(r->header.flags, 0x8180);
    EXPECT_EQ(r->question.type, 1);
    EXPECT_EQ(r->question.qclass, 1);
    ASSERT_EQ(r->answerCount, 1);
    EXPECT_STREQ(r->answers[0].name, "a.test");
    EXPECT_EQ(r->answers[0].ttl, -5);
    EXPECT_EQ(r->answers[0].length, 4);
    uint32_t address = 0;
    int32_t ttl = 0;
    // The host is given in capitals while the message has small letters: names match without
    // regard to case. The address comes back as a number with the first octet highest.
    EXPECT_EQ(Vorn_DNSClient_SelectAddress(r, "A.TEST", &address, &ttl), 0);
    EXPECT_EQ(address, 0x0A010203u);
    EXPECT_EQ(ttl, -5);
    EXPECT_EQ(Vorn_DNSClient_SelectAddress(r, "b.test", &address, &ttl), 1);
    WAllocator_Free(r);

    // A name of exactly 255 characters is taken; one more is not.
    Bytes exact;
    // Four labels of 63 and three dots make 255 characters. On the wire that is 4 * 64 bytes plus
    // the root byte, 257, which is where the read position must end.
    for (int i = 0; i < 4; i++) {
        uint8_t n = i < 3 ? 63 : 63;
        exact.push_back(n);
        exact.insert(exact.end(), n, 'y');
    }
    exact.push_back(0);
    char name[VORN_DNS_NAME_SIZE];
    size_t at = 0;
    EXPECT_EQ(Vorn_DNSClient_ParseName(exact.data(), exact.size(), &at, name, sizeof(name)), 0); // 255
    EXPECT_EQ(strlen(name), 255u);
    EXPECT_EQ(at, exact.size());
    // The extra label goes in before the root byte and adds a dot and a letter, giving 257
    // characters.
    exact.insert(exact.end() - 1, {1, 'z'});
    at = 0;
    EXPECT_EQ(Vorn_DNSClient_ParseName(exact.data(), exact.size(), &at, name, sizeof(name)), -1);
}

TEST(Vorn_DNSClient, ACnameThenItsARecordResolvesTheAskedName)
{
    // "a.test" CNAME "real.a.test" (label + pointer to 12), then its A record
    // owned by a pointer to the CNAME's data at offset 36.
    Bytes cname = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 30, 0, 7, 4, 'r', 'e', 'a', 'l', 0xC0, 0x0C};
    // The CNAME answer starts at 24 and its owner, type, class, TTL and length take 12 bytes, so
    // its data is at 36. This owner pointer leads there, and that name ends in a second pointer to
    // 12.
    Bytes a = {0xC0, 36, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 7};
    Bytes m = Cat({Header(1, 2), kQuestion, cname, a});
    Vorn_DNSClient_Response* r = nullptr;
    ASSERT_EQ(Vorn_DNSClient_ParseResponse(m.data(), m.size(), &r), 0);
    ASSERT_EQ(r->answerCount, 2);
    EXPECT_STREQ(r->answers[0].target, "real.a.test");
    EXPECT_STREQ(r->answers[1].name, "real.a.test");
    uint32_t address = 0;
    // Starts at -1 so that the 0 expected below must have been written. It is the A record's TTL,
    // not the CNAME's 30.
    int32_t ttl = -1;
    EXPECT_EQ(Vorn_DNSClient_SelectAddress(r, "a.test", &address, &ttl), 0);
    EXPECT_EQ(address, 0xC0000207u);
    EXPECT_EQ(ttl, 0);
    WAllocator_Free(r);

    // An A record of another owner, or of the wrong length, is not taken.
    Bytes wrongLength = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 9, 0, 5, 1, 1, 1, 1, 1};
    // Both records belong to a.test: the first is of type 16 and the second is type A with five
    // data bytes. The message is well formed, so parsing succeeds and only the selection finds
    // nothing.
    Bytes m2 = Cat({Header(1, 2), kQuestion, Bytes{0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 9, 0, 4, 3, 'a', 'b', 'c'},
                    wrongLength});
    ASSERT_EQ(Vorn_DNSClient_ParseResponse(m2.data(), m2.size(), &r), 0);
    EXPECT_EQ(Vorn_DNSClient_SelectAddress(r, "a.test", &address, &ttl), 1);
    WAllocator_Free(r);
}

TEST(Vorn_DNSClient, QueriesAreWrittenByteForByte)
{
    uint8_t buffer[VORN_DNS_QUERY_SIZE];
    int n = Vorn_DNSClient_BuildQuery("a.test", 0xBEEF, buffer, sizeof(buffer));
    // The flags 0x0100 set just the recursion-desired bit, and the question count is 1.
    const Bytes expected = Cat({Bytes{0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion});
    ASSERT_EQ(n, (int)expected.size());
    EXPECT_EQ(Bytes(buffer, buffer + n), expected);

    struct NameCase {
        std::string name;
        int result;
    };
    // A good name returns the bytes written: 1 + 63 + 1 + 4 + 1 = 70. The final dot in "test."
    // adds no empty label, so it takes 1 + 4 + 1 = 6.
    const NameCase names[] = {
        {std::string(63, 'a') + ".test", 70},
        {std::string(64, 'a') + ".test", -1}, // a label of 64 before a '.'
        {"test." + std::string(64, 'a'), -2}, // a last label over 63
        {"a..test", -1},
        {"test.", 6},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Vorn_DNSClient_WriteName(c.name.c_str(), buffer, sizeof(buffer)), c.result);
    }
    // "a.test" needs 8 bytes with its root byte, so 7 is one too few. Likewise 11 bytes below
    // cannot hold the 12-byte header.
    EXPECT_EQ(Vorn_DNSClient_WriteName("a.test", buffer, 7), -3);
    EXPECT_EQ(Vorn_DNSClient_BuildQuery(std::string(255, 'a').c_str(), 1, buffer, sizeof(buffer)), -2);
    EXPECT_EQ(Vorn_DNSClient_BuildQuery("a.test", 1, buffer, 11), -1);
}

TEST(Vorn_DNSClient, LocalhostDottedAndEmptyNeedNoClient)
{
    struct Case {
        const char* host;
        int result;
        uint32_t address;
    };
    // Three octets or a trailing blank do not count as a dotted address. Such a host is treated as
    // unresolvable here, and the address stays 0.
    const Case cases[] = {
        {"localhost", 2, 0x7F000001u}, {"10.0.0.5", 2, 0x0A000005u}, {"127.0.0.1", 2, 0x7F000001u},
        {"", 4, 0},                    {"10.0.0", 4, 0},             {"1.2.3.4 ", 4, 0},
        {"name.test", 4, 0}, // no client
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        uint32_t address = 0;
        EXPECT_EQ(Vorn_DNSClient_Resolve(c.host, &address, 1), c.result);
        EXPECT_EQ(address, c.address);
    }
    EXPECT_EQ(Vorn_DNSClient_Resolve(nullptr, nullptr, 1), 4);
}

} // namespace
