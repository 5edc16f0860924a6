/*
 * Checks how the program's network endpoints get their values: from the build defaults, from
 * endpoints.json in the working folder, or from the defaults again when that file is bad. The
 * loaded set is shared by the whole process, so tests that expect the defaults reset it first. The
 * load tests write a real file, capture the console and then read the values back. The host and
 * port splitter is tested on its own, without the file.
 */
#include "core/Endpoints.h"

#include "Libs/JSON/jansson_api.h"
#include "support/CaptureStdout.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

static void WriteFile(const char* path, const char* text)
{
    FILE* f = fopen(path, "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
}

TEST(Endpoints, BuildDefaultsAreLoopbackOrOff)
{
    Endpoints_Reset();
    const Endpoints* e = Endpoints_Get();
    EXPECT_STREQ(e->dns, "127.0.0.1");
    EXPECT_STREQ(e->cloud, "127.0.0.1:9"); // never the unit's own WebHook port
    EXPECT_STREQ(e->ntp, "127.0.0.1");
    EXPECT_STREQ(e->keyCert, "");
    EXPECT_STREQ(e->firmware, "");
    EXPECT_STREQ(e->prices, "");
    EXPECT_STREQ(e->weather, "");
    EXPECT_STREQ(e->boardTty, "");
}

TEST(Endpoints, FileOverridesAndBadFilesFallBack)
{
    jansson_InitializeGlobal();
    // A usable file padded to the largest size that is read, and one byte more.
    const std::string usable = "{\"cloud\": \"127.0.0.7\"}";
    // The text is 22 bytes, so 65514 spaces bring it to 65536. Blanks after the object are valid
    // JSON, which leaves the size as the only reason to refuse the longer one.
    const std::string atMost = usable + std::string(65536 - usable.size(), ' ');
    const std::string tooBig = atMost + " ";
    // A result of 0 means loaded, 1 no file, -1 refused. One bad member drops the whole file: with
    // "dns" set to 5, the good "cloud" beside it is not taken either.
    struct Case {
        const char* text; // nullptr: no file
        int result;
        const char* dns;
        const char* cloud;
    } cases[] = {
        {nullptr, 1, "127.0.0.1", "127.0.0.1:9"},
        {"{\"dns\": \"127.0.0.53\", \"cloud\": \"localhost\"}", 0, "127.0.0.53", "localhost"},
        {"{\"ntp\": \"127.0.0.2\"}", 0, "127.0.0.1", "127.0.0.1:9"},
        {"{\"dns\": \"resolver.example\"}", -1, "127.0.0.1", "127.0.0.1:9"},
        {"{\"dns\": \"127.0.0.1:5353\"}", 0, "127.0.0.1:5353", "127.0.0.1:9"},
        {"{\"dns\": \"127.0.0.1:\"}", -1, "127.0.0.1", "127.0.0.1:9"},
        {"{\"dns\": \"127.0.0.1:65536\"}", -1, "127.0.0.1", "127.0.0.1:9"},
        {"{\"dns\": \"127.0.0.1:0\"}", -1, "127.0.0.1", "127.0.0.1:9"},
        {"{\"ntp\": \"time.test:1123\"}", 0, "127.0.0.1", "127.0.0.1:9"},
        {"{\"ntp\": \"time.test:x\"}", -1, "127.0.0.1", "127.0.0.1:9"},
        {"{\"cloud\": \"127.0.0.9\", \"dns\": 5}", -1, "127.0.0.1", "127.0.0.1:9"},
        {"[\"dns\"]", -1, "127.0.0.1", "127.0.0.1:9"},
        {"{\"dns\": ", -1, "127.0.0.1", "127.0.0.1:9"},
        {"", -1, "127.0.0.1", "127.0.0.1:9"},
        {atMost.c_str(), 0, "127.0.0.1", "127.0.0.7"},
        {tooBig.c_str(), -1, "127.0.0.1", "127.0.0.1:9"},
    };
    for (const Case& c : cases) {
        // Without this, the file of the previous case would still be there for the case that wants
        // none.
        remove("endpoints.json");
        if (c.text != nullptr)
            WriteFile("endpoints.json", c.text);
        CaptureStdout cap;
        EXPECT_EQ(Endpoints_Load(nullptr), c.result) << (c.text ? c.text : "(none)");
        std::string log = cap.Stop();
        // The fallback message belongs to refused files only; a missing file, result 1, must not
        // log it.
        EXPECT_EQ(log.find("using the build defaults") != std::string::npos, c.result == -1) << log;
        EXPECT_STREQ(Endpoints_Get()->dns, c.dns);
        EXPECT_STREQ(Endpoints_Get()->cloud, c.cloud);
    }
    std::string longHost(300, 'h');
    WriteFile("endpoints.json", ("{\"cloud\": \"" + longHost + "\"}").c_str());
    CaptureStdout cap;
    EXPECT_EQ(Endpoints_Load(nullptr), -1);
    remove("endpoints.json");
}

TEST(Endpoints, LogNamesEveryEndpoint)
{
    Endpoints_Reset();
    CaptureStdout cap;
    Endpoints_Log();
    std::string log = cap.Stop();
    EXPECT_NE(log.find("Endpoint dns: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_NE(log.find("Endpoint firmware: (off)\r\n"), std::string::npos);
}

TEST(Endpoints, HostAndOptionalPortSplit)
{
    // The default port passed below is 53, so a text without a colon yields 53. A refused text
    // must leave an empty host and port 0, even "h:000053", whose digits make 53.
    struct Case {
        const char* text;
        int result;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1", 0, "127.0.0.1", 53},   {"127.0.0.1:5353", 0, "127.0.0.1", 5353},
        {"host.test:1", 0, "host.test", 1},  {"host.test:65535", 0, "host.test", 65535},
        {":53", -1, "", 0},                  {"", -1, "", 0},
        {"h:", -1, "", 0},                   {"h:-1", -1, "", 0},
        {"h:+5", -1, "", 0},                 {"h:65536", -1, "", 0},
        {"h:000053", -1, "", 0},             {"h:5 ", -1, "", 0},
    };
    for (const Case& c : cases) {
        // Starts non-empty, so the empty host expected on failure proves that the call cleared it.
        char host[32] = "x";
        uint16_t port = 0;
        EXPECT_EQ(Endpoints_SplitHostPort(c.text, host, sizeof(host), &port, 53), c.result) << c.text;
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    // Room for three characters and the terminator: "abcd" must be refused, not cut short.
    char small[4];
    uint16_t port = 0;
    EXPECT_EQ(Endpoints_SplitHostPort("abcd:1", small, sizeof(small), &port, 53), -1);
    EXPECT_EQ(Endpoints_SplitHostPort(nullptr, small, sizeof(small), &port, 53), -1);
}
