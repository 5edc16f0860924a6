/*
 * Checks splitting an address into its parts, then a path into segments and a query into key and
 * value pairs. yuarel_init parses a copy that the record owns until yuarel_dispose, while
 * yuarel_parse works directly on the caller's text and leaves pointers into it. The path and query
 * splitters also work on writable text and fill arrays supplied by the caller. Negative results
 * signal refusal; for the splitters, zero or more is the number of entries filled.
 */
#include "foundation/URL.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string Or(const char* s) { return s != nullptr ? s : "(null)"; }

} // namespace

TEST(URL, Addresses)
{
    struct Case {
        const char* address;
        int result;
        const char* scheme = nullptr;
        const char* username = nullptr;
        const char* password = nullptr;
        const char* host = nullptr;
        int port = 0;
        const char* path = nullptr;
        const char* query = nullptr;
        const char* fragment = nullptr;
    } cases[] = {
        {"https://example.com:8443/a/b?x=1#top", 0, "https", nullptr, nullptr, "example.com", 8443, "a/b", "x=1", "top"},
        {"https://example.com/a/b?x=1#top", 0, "https", nullptr, nullptr, "example.com", 443, "a/b", "x=1", "top"},
        {"http://example.com/a/b?x=1#top", 0, "http", nullptr, nullptr, "example.com", 80, "a/b", "x=1", "top"},
        {"ftp://example.com", 0, "ftp", nullptr, nullptr, "example.com", 80, nullptr, nullptr, nullptr},
        {"http://example.com/", 0, "http", nullptr, nullptr, "example.com", 80, "", nullptr, nullptr},
        {"http://127.0.0.1:8080?q#f", 0, "http", nullptr, nullptr, "127.0.0.1", 8080, nullptr, "q", "f"},
        {"http://host.lan#f?notquery", 0, "http", nullptr, nullptr, "host.lan", 80, nullptr, nullptr, "f?notquery"},
        {"http://user:pw@host.lan:81/p", 0, "http", "user", "pw", "host.lan", 81, "p", nullptr, nullptr},
        {"http://user:p:w@host.lan/", 0, "http", "user", "p:w", "host.lan", 80, "", nullptr, nullptr},
        {"http://:@host.lan/", 0, "http", "", "", "host.lan", 80, "", nullptr, nullptr},
        // '@' and ':' beyond the authority belong to the path, query or fragment.
        {"http://host.lan/mail@me:25", 0, "http", nullptr, nullptr, "host.lan", 80, "mail@me:25", nullptr, nullptr},
        {"http://host.lan?to=a@b", 0, "http", nullptr, nullptr, "host.lan", 80, nullptr, "to=a@b", nullptr},
        {"https://host.lan/x#a@b:1", 0, "https", nullptr, nullptr, "host.lan", 443, "x", nullptr, "a@b:1"},
        {"/relative/path?x=1", 0, nullptr, nullptr, nullptr, nullptr, 80, "relative/path", "x=1", nullptr},
        // Ports.
        {"http://host.lan:1/", 0, "http", nullptr, nullptr, "host.lan", 1, "", nullptr, nullptr},
        {"http://host.lan:65535/", 0, "http", nullptr, nullptr, "host.lan", 65535, "", nullptr, nullptr},
        {"http://host.lan:0/", -4},
        {"http://host.lan:65536/", -4},
        {"http://host.lan:99999999999999999999/", -4},
        {"http://host.lan:-1/", -4},
        {"http://host.lan:80x/", -4},
        {"http://host.lan: 80/", -4},
        {"http://host.lan:/", -4},
        {"http://host.lan:8080:1/", -4},
        // Credentials and host.
        {"http://@host.lan/", -4},
        {"http://user@host.lan/", -4},
        {"http://user:pw@/path", -4},
        {"http://user:pw@:80/", -4},
        {"http://:8080/path", -4},
        {"http:///abcdef", -4},
        // Scheme and "//".
        {"example.com/path", -4},
        {"://host.lan/path", -4},
        {"http:/host.lan/path", -4},
        {"mailto:someone@host.lan", -4},
        {"http://a", -2},
        {"", -2},
    };
    for (const Case& c : cases) {
        yuarel url;
        // Fills the record with garbage, so a field that yuarel_init forgot to set would not pass
        // for a null pointer or a zero port.
        memset(&url, 0xA5, sizeof url);
        int result = yuarel_init(&url, c.address);
        EXPECT_EQ(result, c.result) << c.address;
        if (result == 0) {
            EXPECT_EQ(Or(url.scheme), Or(c.scheme)) << c.address;
            EXPECT_EQ(Or(url.username), Or(c.username)) << c.address;
            EXPECT_EQ(Or(url.password), Or(c.password)) << c.address;
            EXPECT_EQ(Or(url.host), Or(c.host)) << c.address;
            EXPECT_EQ(url.port, c.port) << c.address;
            EXPECT_EQ(Or(url.path), Or(c.path)) << c.address;
            EXPECT_EQ(Or(url.query), Or(c.query)) << c.address;
            EXPECT_EQ(Or(url.fragment), Or(c.fragment)) << c.address;
        }
        // The copy is the record's also after a failed parse.
        yuarel_dispose(&url);
        EXPECT_EQ(url.copy, nullptr);
        // A second dispose has to be harmless; the first one set copy to null.
        yuarel_dispose(&url);
    }
    yuarel url;
    EXPECT_EQ(yuarel_init(&url, nullptr), -1);
    // The record was never initialised here, so the null must come from yuarel_init, even though
    // it refused the address.
    EXPECT_EQ(url.copy, nullptr);
    EXPECT_EQ(yuarel_init(nullptr, "http://host.lan/"), -1);
}

TEST(URL, ParseInPlace)
{
    // An array, not a pointer to a literal, because the parser needs writable text.
    char text[] = "https://h.lan:9/p?q#f";
    yuarel url;
    memset(&url, 0, sizeof url);
    url.port = 1234; // a stale part of an earlier parse
    ASSERT_EQ(yuarel_parse(&url, text), 0);
    EXPECT_EQ(url.host, text + 8);
    EXPECT_EQ(url.port, 9);
    char other[] = "http://h.lan/";
    ASSERT_EQ(yuarel_parse(&url, other), 0);
    EXPECT_EQ(url.port, 0) << "no port given: the default is yuarel_init's";
    EXPECT_EQ(url.query, nullptr);
    EXPECT_EQ(yuarel_parse(&url, nullptr), -1);
    EXPECT_EQ(yuarel_parse(nullptr, other), -1);
}

TEST(URL, SplitPath)
{
    // Empty segments are skipped, so "/a//b/c/" gives three parts and "///" gives 0, whereas an
    // empty path is refused with -1. When max is reached the call returns that count: "a/b/c" with
    // room for 2 gives "a" and "b".
    struct Case {
        const char* path;
        int max;
        int result;
        std::vector<std::string> parts;
    } cases[] = {
        {"a/b/c", 8, 3, {"a", "b", "c"}},
        {"/a//b/c/", 8, 3, {"a", "b", "c"}},
        {"a/b/c", 2, 2, {"a", "b"}},
        {"a", 8, 1, {"a"}},
        {"///", 8, 0, {}},
        {"a/b", 0, 0, {}},
        {"", 8, -1, {}},
    };
    for (const Case& c : cases) {
        std::string buf = c.path;
        // Eight slots match the largest max in the table; a row with a higher max needs a larger
        // array.
        char* parts[8] = {};
        ASSERT_EQ(yuarel_split_path(buf.data(), parts, c.max), c.result) << c.path;
        for (int i = 0; i < c.result; i++)
            EXPECT_EQ(parts[i], c.parts[(size_t)i]) << c.path << " #" << i;
    }
    char* parts[2];
    EXPECT_EQ(yuarel_split_path(nullptr, parts, 2), -1);
}

TEST(URL, ParseQuery)
{
    // "b" without "=" has a null value, while "b=" has an empty one. Only the first "=" splits, so
    // "k=v=w" gives the value "v=w". Unlike empty path segments, an empty entry between two
    // delimiters counts: "a=1&&b=2" gives three parameters. With the delimiter '\0' the whole text
    // is one pair.
    struct Case {
        const char* query;
        char delimiter;
        int max;
        int result;
        std::vector<std::pair<std::string, std::string>> params; // "(null)" for no value
    } cases[] = {
        {"a=1&b&c=3", '&', 8, 3, {{"a", "1"}, {"b", "(null)"}, {"c", "3"}}},
        {"a=1&b&c=3", '&', 2, 2, {{"a", "1"}, {"b", "(null)"}}},
        {"k=v=w", '&', 8, 1, {{"k", "v=w"}}},
        {"a=1;b=", ';', 8, 2, {{"a", "1"}, {"b", ""}}},
        {"a=1&&b=2", '&', 8, 3, {{"a", "1"}, {"", "(null)"}, {"b", "2"}}},
        {"a=1&b=2", '\0', 8, 1, {{"a", "1&b=2"}}},
        {"", '&', 8, -1, {}},
    };
    for (const Case& c : cases) {
        std::string buf = c.query;
        yuarel_param params[8] = {};
        // A wrong count has to stop the test here, since the loop below uses it to index both
        // arrays.
        ASSERT_EQ(yuarel_parse_query(buf.data(), c.delimiter, params, c.max), c.result) << c.query;
        for (int i = 0; i < c.result; i++) {
            EXPECT_EQ(Or(params[i].key), c.params[(size_t)i].first) << c.query << " #" << i;
            EXPECT_EQ(Or(params[i].value), c.params[(size_t)i].second) << c.query << " #" << i;
        }
    }
    yuarel_param params[2];
    EXPECT_EQ(yuarel_parse_query(nullptr, '&', params, 2), -1);
}
