// ctest-labels: native
// The weather block against the HTTPS peer on 127.0.0.1 ("weather":
// "localhost:PORT", a test-time CA as "cabundle"), on injected clocks: the
// first request, a good reply into outputs and storage, bad replies that
// change nothing but Error, the retry pace, stale readings, the endpoint
// off and a block disposed while its request runs.
#include "logics/LogicsWeather.h"

#include "core/Endpoints.h"
#include "core/VornCore.h"
#include "net/SimpleHTTPClient.h"
#include "HttpPeer.h"
#include "support/LogicsRig.h"
#include "support/PinnedZone.h"
#include "support/Processes.h"
#include "support/TestCerts.h"
#include "support/TextFile.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

constexpr uint32_t kWeather = 1601;
// 2024-01-03 12:00 UTC, one minute before... the fake wall clock's 12:00:07.5.
constexpr double kNoon = 1704283200.0;

// Real-time limits need the steady clock, because the fake clocks stand still unless a test moves
// them.
uint64_t RealMS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Ok(const std::string& body, const char* status = "200 OK")
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Passing nullptr leaves the key out. Interval and temperature go in as raw JSON, so "-3.25"
// becomes a number, while a text value has to bring its own quotes.
std::string Reading(const char* time, const char* interval, const char* temperature)
{
    std::string current = std::string("\"time\":\"") + time + "\"";
    if (interval != nullptr)
        current += std::string(",\"interval\":") + interval;
    if (temperature != nullptr)
        current += std::string(",\"temperature_2m\":") + temperature;
    return "{\"latitude\":59.33,\"current_units\":{\"temperature_2m\":\"°C\"},\"current\":{" + current + "}}";
}

class Weather : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The certificates are made once for the whole suite. A failure is kept in ready_, which
        // makes each test's SetUp fail instead of running without them.
        dir_ = procs::MakeTempDir();
        ready_ = !dir_.empty() && certs_.Make(dir_);
    }
    static void TearDownTestSuite() { procs::RemoveTree(dir_); }
    void SetUp() override
    {
        ASSERT_TRUE(ready_);
        // The wall clock starts 7.5 s after kNoon, and the monotonic clock at 1000 s. Seconds()
        // moves the two together.
        FakeClock::wallMS = 1704283207500ull;
        FakeClock::monoMS = 1000000ull;
        g_VornCore.timezoneSet = 1;
        SetLocation(59.32938, 18.06871);
    }
    void TearDown() override
    {
        // Some tests call TearDown and SetUp themselves to start afresh, so TearDown must also
        // cope with running more than once. The program goes first, then the requests still open,
        // then the rig.
        if (rig != nullptr) {
            CaptureStdout quiet;
            LogicsApp_Dispose(&rig->app);
            SimpleHTTPClient_DisposeAll();
        }
        rig.reset();
        Endpoints_Reset();
        if (g_VornCore.config != nullptr)
            jansson_decref(g_VornCore.config);
        g_VornCore.config = nullptr;
        g_VornCore.timezoneSet = 0;
    }
    static void SetLocation(double lat, double lon)
    {
        // g_VornCore.config holds a reference owned by this fixture. The old one is released
        // before it is replaced, and TearDown clears the pointer so that it is not released twice.
        if (g_VornCore.config != nullptr)
            jansson_decref(g_VornCore.config);
        g_VornCore.config = jansson_pack("{s:{s:f,s:f}}", "location", "lat", lat, "lon", lon);
    }
    // The block (storage seeded when given) in a fresh program.
    LogicsRig& Make(const std::string& storage = "")
    {
        rig = std::make_unique<LogicsRig>(std::vector<RigBlock>{{1, kWeather}}, std::vector<RigWire>{});
        // The storage file must be in place before Build, because the block takes its outputs from
        // it while it is being built.
        if (!storage.empty())
            textfile::Write("Logics/storage/" + LogicsRig::Uuid(1) + ".json", storage);
        EXPECT_EQ(rig->Build(), 0);
        return *rig;
    }
    // The peer has to start first, since its port is written into endpoints.json. With foreignCa
    // the bundle names a CA that did not sign the peer's certificate, so the TLS check must fail.
    void UsePeer(HttpPeer* peer, const std::string& response, bool foreignCa = false)
    {
        ASSERT_TRUE(peer->Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
        peer->pieces = {{response, 0}};
        textfile::Write("endpoints.json", "{\"weather\": \"localhost:" + std::to_string(peer->port()) +
                                              "\", \"cabundle\": \"" + (foreignCa ? certs_.otherCaCert : certs_.caCert) + "\"}");
        CaptureStdout quiet;
        ASSERT_EQ(Endpoints_Load(nullptr), 0);
    }
    // Whole seconds on both clocks, a pulse pass at each.
    void Seconds(int n)
    {
        // Time moves in steps of one second, not in one jump, so the block gets a pulse pass at
        // each second. The peer is not worked here, so a request that starts gets no answer until
        // Finish.
        for (int i = 0; i < n; i++) {
            FakeClock::wallMS += 1000;
            FakeClock::monoMS += 1000;
            rig->Capture([&] {
                rig->Step((double)FakeClock::monoMS / 1000.0, 1);
                uint64_t ms = FakeClock::monoMS;
                StateMachineWorker_Work(&ms);
            });
        }
    }
    // Seconds until a request runs (at most limit); -1 none.
    int UntilRequest(int limit)
    {
        // The check comes before the step, so a request already running gives 0. When none is
        // found, limit + 1 seconds have passed: 251 for a limit of 250.
        for (int s = 0; s <= limit; s++) {
            if (SimpleHTTPClient_RunningCount() > 0)
                return s;
            Seconds(1);
        }
        return -1;
    }
    // Works loop and peer in real time until no request runs.
    void Finish(HttpPeer* peer)
    {
        // Client and peer take turns in this one thread, with the fake clocks left as they are.
        // The 8 s of real time keep a request that never ends from hanging the test.
        uint64_t end = RealMS() + 8000;
        rig->Capture([&] {
            while (SimpleHTTPClient_RunningCount() > 0 && RealMS() < end) {
                peer->Step();
                StateMachineWorker_Work(nullptr);
                usleep(100);
            }
        });
    }
    // Booleans come back as 1 or 0. A missing key gives -999 and a value of another type -998, so
    // neither can pass for an expected reading.
    double Stored(const char* key)
    {
        json_t* v = nullptr;
        if (LogicsBlock_GetStorageValue(rig->Block(1), key, &v) != 0)
            return -999;
        if (jansson_is_boolean(v))
            return jansson_is_true(v) ? 1 : 0;
        return jansson_is_number(v) ? jansson_number_value(v) : -998;
    }

    PinnedZone zone;
    std::unique_ptr<LogicsRig> rig;
    static inline std::string dir_;
    static inline TestCerts certs_;
    static inline bool ready_ = false;
};

} // namespace

TEST_F(Weather, FirstRequestWithinItsWindowAndAGoodReplyIntoOutputsAndStorage)
{
    LogicsRig& r = Make();
    EXPECT_EQ(r.Dec(1, "Interval"), 900.0);   // nothing stored yet
    EXPECT_EQ(r.Bool(1, "Valid"), 0);
    HttpPeer peer;
    UsePeer(&peer, Ok(Reading("2024-01-03T12:00", "900", "-3.25")));
    // No request may run in the first 59 s, and one must be running by 121 s, so the block's first
    // request has a window and not a fixed second.
    Seconds(59);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    int after = UntilRequest(62);
    ASSERT_GE(after, 0);
    EXPECT_LE(59 + after, 121);
    Finish(&peer);
    // The configured 59.32938 and 18.06871 reach the request rounded to four decimals.
    EXPECT_EQ(peer.request.substr(0, peer.request.find("\r\n")),
              "GET /v1/forecast?latitude=59.3294&longitude=18.0687&current=temperature_2m HTTP/1.1");
    EXPECT_NE(r.log.find("Weather url: https://localhost:" + std::to_string(peer.port()) +
                         "/v1/forecast?latitude=59.3294&longitude=18.0687&current=temperature_2m\r\n"),
              std::string::npos);
    Seconds(1);
    EXPECT_EQ(r.Dec(1, "Output"), -3.25);
    EXPECT_EQ(r.Dec(1, "Time"), kNoon);   // the reading's minute, not a second before it
    EXPECT_EQ(r.Dec(1, "Interval"), 900.0);
    EXPECT_EQ(r.Bool(1, "Valid"), 1);
    EXPECT_EQ(r.Bool(1, "Error"), 0);
    EXPECT_EQ(Stored("Output"), -3.25);
    EXPECT_EQ(Stored("Time"), kNoon);
    EXPECT_EQ(Stored("Valid"), 1);
    EXPECT_EQ(Stored("Error"), 0);
    // The next reading is due at 12:15: nothing is asked before then.
    double wall = (double)FakeClock::wallMS / 1000.0;
    // However late the request came, this stops at 12:14:57.5. If it started 10 s into the wait,
    // the wall clock is 77.5 s past noon, and 822.5 is cut to 822, less 2 makes 820 s.
    Seconds((int)(kNoon + 900 - wall) - 2);
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    EXPECT_EQ(r.Bool(1, "Valid"), 1);
}

// Each case starts from a stored good reading and gets one reply that must be refused. The block
// has to keep the old reading, still valid, and raise Error only.
TEST_F(Weather, BadRepliesChangeNothingButErrorAndAreRetriedAfterAMinute)
{
    // This body would be accepted by itself. The cases that use it unchanged fail only through the
    // status, the length or the certificate.
    const std::string good = Reading("2024-01-03T12:00", "600", "4.5");
    struct Case {
        const char* name;
        std::string response;
        bool foreignCa;
        const char* said;
    } cases[] = {
        {"not JSON", Ok("<html>busy</html>"), false, "Failed to parse JSON response"},
        {"no current", Ok(R"({"hourly":{"temperature_2m":[1,2]}})"), false, "Failed to get 'current' object"},
        {"bad time", Ok(Reading("2024-01-03 12:00", "600", "4.5")), false, "Failed to parse time string: 2024-01-03 12:00\r\n"},
        {"time with seconds", Ok(Reading("2024-01-03T12:00:00", "600", "4.5")), false, "Failed to parse time string"},
        {"temperature missing", Ok(Reading("2024-01-03T12:00", "600", nullptr)), false, "No valid 'temperature_2m'"},
        {"temperature text", Ok(Reading("2024-01-03T12:00", "600", "\"n/a\"")), false, "No valid 'temperature_2m'"},
        {"-100", Ok(Reading("2024-01-03T12:00", "600", "-100")), false, "No valid 'temperature_2m'"},
        {"status 500", Ok(good, "500 Internal Server Error"), false, "Error: Internal Server Error"},
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + good, false, "Error: "},
        {"foreign CA", Ok(good), true, "Error: "},
    };
    // Each stored value differs from the good reply: 5.5 against 4.5, 11:59 against 12:00, 900
    // against 600. A refused reply that leaked into any of them would show. Error starts false, so
    // a true one comes from this case.
    const std::string stored = R"({"Output": 5.5, "Time": 1704283140, "Interval": 900, "Probability": 0, "Valid": true, "Error": false})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework runs these only once around the whole test, so each case calls them
        // itself to get fresh clocks, endpoints and a fresh program.
        TearDown();
        SetUp();
        LogicsRig& r = Make(stored);
        EXPECT_EQ(r.Dec(1, "Output"), 5.5);
        EXPECT_EQ(r.Bool(1, "Valid"), 1);
        HttpPeer peer;
        UsePeer(&peer, c.response, c.foreignCa);
        ASSERT_GE(UntilRequest(125), 0);
        Finish(&peer);
        Seconds(1);
        EXPECT_NE(r.log.find(c.said), std::string::npos) << r.log;
        EXPECT_EQ(r.Dec(1, "Output"), 5.5);
        EXPECT_EQ(r.Dec(1, "Time"), 1704283140.0);
        EXPECT_EQ(r.Dec(1, "Interval"), 900.0);
        EXPECT_EQ(r.Bool(1, "Valid"), 1);
        EXPECT_EQ(r.Bool(1, "Error"), 1);
        EXPECT_EQ(Stored("Error"), 1);
        EXPECT_EQ(Stored("Output"), 5.5);
        // Asked again a minute after the failed try.
        Seconds(57);
        EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
        int again = UntilRequest(4);
        EXPECT_GE(again, 0);
        // The repeated request is worked to its end while the peer still exists; the peer goes at
        // the end of this pass.
        Finish(&peer);
    }
}

// The reply's interval of 30 s is raised to 60, both on the output and in storage. Its time is an
// hour before noon, so the reading is accepted and then found too old.
TEST_F(Weather, ShortIntervalIsHeldToAMinuteAndAnOldReadingTurnsStale)
{
    LogicsRig& r = Make();
    HttpPeer peer;
    UsePeer(&peer, Ok(Reading("2024-01-03T11:00", "30", "7")));
    ASSERT_GE(UntilRequest(125), 0);
    Finish(&peer);
    // No pulse pass has run since the reply, so these values were set by the reply itself. That is
    // why Valid is still true here and falls only after the next second.
    EXPECT_EQ(r.Dec(1, "Interval"), 60.0);
    EXPECT_EQ(Stored("Interval"), 60.0);
    EXPECT_EQ(r.Dec(1, "Time"), kNoon - 3600);
    EXPECT_EQ(r.Bool(1, "Valid"), 1);
    // The reading is an hour old: the next pulse pass before the next fetch drops Valid.
    Seconds(1);
    EXPECT_EQ(r.Bool(1, "Valid"), 0);
    EXPECT_EQ(Stored("Valid"), 0);
    // Going stale clears Valid but keeps the last temperature, so a reader must look at Valid
    // before using Output.
    EXPECT_EQ(r.Dec(1, "Output"), 7.0);
    EXPECT_NE(r.log.find("Logics_Weather_Work: Data is stale, setting Valid to false. Time since last update: "),
              std::string::npos);
}

TEST_F(Weather, NoRequestAtLatitudeZeroOrWithTheEndpointOff)
{
    {
        // A latitude of 0 counts as no location, even with a usable longitude.
        SetLocation(0.0, 18.0);
        LogicsRig& r = Make();
        HttpPeer peer;
        UsePeer(&peer, Ok(Reading("2024-01-03T12:00", "900", "1")));
        EXPECT_EQ(UntilRequest(250), -1);
        EXPECT_EQ(peer.accepted, 0);
        size_t lines = 0;
        for (size_t at = r.log.find("Logics_Weather_Work: Failed to get valid lat/lon from config\r\n");
             at != std::string::npos; at = r.log.find("Logics_Weather_Work: Failed to get valid lat/lon from config", at + 1))
            lines++;
        // A first try between 60 and 121 s and then one a minute would give 3 or 4 lines in the
        // 251 s stepped; the bounds leave a little room below that.
        EXPECT_GE(lines, 2u);   // once a minute
        EXPECT_LE(lines, 4u);
    }
    TearDown();
    SetUp();
    {
        // UsePeer is not called here, so no endpoints are loaded after the reset in TearDown.
        LogicsRig& r = Make();   // "weather" off: the build default
        EXPECT_EQ(UntilRequest(250), -1);
        size_t lines = 0;
        for (size_t at = r.log.find("no \"weather\" endpoint set"); at != std::string::npos;
             at = r.log.find("no \"weather\" endpoint set", at + 1))
            lines++;
        // Unlike the missing location, the missing endpoint is logged once in the whole 251 s, and
        // it does not count as an error.
        EXPECT_EQ(lines, 1u) << r.log;
        EXPECT_EQ(r.Bool(1, "Error"), 0);
    }
}

// The request is brought to the point where the peer has read it but stays silent, and only then
// is the block disposed. Whatever ends the request later must not call into the block.
TEST_F(Weather, ABlockDisposedWhileItsRequestRunsHearsNothing)
{
    Make();
    HttpPeer peer;
    UsePeer(&peer, "");
    peer.end = HttpPeer::Silent;
    ASSERT_GE(UntilRequest(125), 0);
    uint64_t end = RealMS() + 5000;
    // Finish cannot be used here, as it waits for the request to end. This loop stops once the
    // peer has the whole request, or after 5 s of real time.
    while (!peer.requestDone && RealMS() < end) {
        peer.Step();
        StateMachineWorker_Work(nullptr);
        usleep(100);
    }
    ASSERT_TRUE(peer.requestDone);
    {
        CaptureStdout quiet;
        LogicsApp_Dispose(&rig->app);
        // Ten steps of 2000 ms move the monotonic clock by 20 s, with the worker run at each one
        // so the abandoned request can end.
        for (int i = 0; i < 10; i++) {
            FakeClock::monoMS += 2000;   // past the request's time-out too
            uint64_t ms = FakeClock::monoMS;
            StateMachineWorker_Work(&ms);
        }
    }
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
}
