// ctest-labels: native
// The spot-price service: price files checked and stored, statistics, the
// polling timeline on injected clocks against the HTTPS peer on 127.0.0.1,
// and the last user leaving mid-fetch.
#include "services/Spotprice.h"

#include "Libs/JSON/jansson_api.h"
#include "core/Endpoints.h"
#include "core/StateMachineWorker.h"
#include "core/VornCore.h"
#include "foundation/WAllocator.h"
#include "net/SimpleHTTPClient.h"
#include "services/ChronoDB.h"
#include "HttpPeer.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/Processes.h"
#include "support/TempFolder.h"
#include "support/TestCerts.h"
#include "support/TextFile.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A POSIX zone rule: CET is UTC+1 and CEST is UTC+2, switching on the last Sunday of March and of
// October. Local midnight on 2025-11-05 is therefore 23:00 UTC on the 4th, and a local day can
// have 23, 24 or 25 hours.
constexpr const char* kZone = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
// A relative path, so what Store() reads depends on the working directory at that moment.
constexpr const char* kStore = "cdb/7fbc3e1b-9d57-4d80-913b-83b6bc444069.cdb";

// Real elapsed time, for the deadlines around network traffic. FakeClock's values stand still
// unless a test moves them, so a loop waiting on them alone would not end.
uint64_t RealMS()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Epoch ms of a local time in the test zone.
uint64_t Local(int y, int mo, int d, int h, int mi)
{
    // mktime reads the process time zone, so the zone must be set before the first call. SetUp
    // does this.
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // With -1 the C library works out from the date whether summer time applies. A fixed 0 would
    // shift summer dates by an hour.
    tm.tm_isdst = -1;
    return (uint64_t)mktime(&tm) * 1000u;
}

// "YYYY-MM-DDTHH:MM:SS+hh:mm" of an instant in the test zone.
std::string TimeStart(uint64_t ms, bool offset = true)
{
    time_t s = (time_t)(ms / 1000);
    struct tm tm;
    localtime_r(&s, &tm);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = text;
    // The offset tells the two passes through the repeated October hour apart: 02:15:00+02:00 and
    // 02:15:00+01:00 are different instants with the same wall time.
    if (offset) {
        // tm_gmtoff is in seconds. In winter 3600 / 60 gives 60 minutes, printed as "+01:00".
        long off = tm.tm_gmtoff / 60;
        snprintf(text, sizeof text, "%c%02ld:%02ld", off < 0 ? '-' : '+', labs(off) / 60, labs(off) % 60);
        out += text;
    }
    return out;
}

// A whole local day's file: quarter i costs (base + i) / 1000 SEK.
std::string DayFile(uint64_t dayStart, uint64_t dayEnd, int base = 100)
{
    std::string out = "[";
    int i = 0;
    // Steps through instants, not clock readings, so a day of 23 or 25 hours gets 92 or 100
    // elements. dayEnd is excluded. With base 100, quarter 41 (10:15 on an ordinary day) costs
    // 0.1410 SEK, which the tests read back as 14.1.
    for (uint64_t t = dayStart; t < dayEnd; t += 900000, i++) {
        char price[32];
        snprintf(price, sizeof price, "%.4f", (base + i) / 1000.0);
        out += std::string(i ? "," : "") + "{\"SEK_per_kWh\": " + price + ", \"time_start\": \"" + TimeStart(t) + "\"}";
    }
    return out + "]";
}

int g_block = 0; // stands for an attached block

// Gives each test a new folder, injected clocks, a running state machine worker and a config with
// area 4. The service itself is not started here, so a test can first move the wall clock or
// prepare a store.
class SpotpriceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        jansson_InitializeGlobal();
        // Must come before the Local call below, which converts through the zone set here.
        ASSERT_EQ(VornCore_SetTimezone(kZone, strlen(kZone)), 0);
        // Ten seconds before a full hour, so the first poll, due 10 s after the start, falls at
        // about 10:00:00. The monotonic value has no relation to the wall time; Advance moves both
        // by the same amount.
        FakeClock::wallMS = Local(2025, 11, 5, 9, 59) + 50000; // 09:59:50 local
        FakeClock::monoMS = 1000000;
        FakeClock::Install();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        SetArea(4);
    }
    void TearDown() override
    {
        {
            CaptureStdout quiet;
            // Each call detaches one block, and the global becomes null when the last one leaves.
            // Looping over the first entry also cleans up after a test that attached two blocks or
            // stopped halfway.
            while (g_Spotprice != nullptr)
                Spotprice_DisposeGlobal(LinkedList_GetFirst(&g_Spotprice->blocks));
            // Goes after the service and before the worker: the tests drive requests through
            // StateMachineWorker_Work, so they are ended while the worker still exists.
            SimpleHTTPClient_DisposeAll();
            StateMachineWorker_Dispose();
        }
        FakeClock::Remove();
        Endpoints_Reset();
        if (g_VornCore.config != nullptr)
            jansson_decref(g_VornCore.config);
        // Without this, the next SetArea would release the same object a second time.
        g_VornCore.config = nullptr;
    }
    static void SetArea(int area)
    {
        // Drops the reference held on the old config before the pointer is overwritten.
        // jansson_pack returns a new reference, which g_VornCore.config then owns until the next
        // SetArea or TearDown.
        if (g_VornCore.config != nullptr)
            jansson_decref(g_VornCore.config);
        g_VornCore.config = jansson_pack("{s:i}", "area", area);
    }
    Spotprice* Start()
    {
        CaptureStdout quiet;
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // Callers see a failed start as a null pointer or a failed check.
        EXPECT_EQ(Spotprice_InitializeGlobal(&g_block), 0);
        return g_Spotprice;
    }
    // Moves both clocks on in steps, working the loop at each.
    static void Advance(uint64_t ms, uint64_t step = 1000)
    {
        // Rounds up to whole steps: Advance(21539000, 10000) moves the clocks 21540 s. Tests that
        // stop just short of a deadline must leave room for up to one step.
        for (uint64_t done = 0; done < ms; done += step) {
            FakeClock::wallMS += step;
            FakeClock::monoMS += step;
            // Several passes at the same instant let a state machine go through a few states
            // before time moves again.
            for (int i = 0; i < 4; i++)
                StateMachineWorker_Work(nullptr);
        }
    }
    // Works loop and peer in real time until no request runs.
    static void RunRequests(HttpPeer* peer, uint64_t ms = 5000)
    {
        // The injected clocks stand still here, so an exchange takes no time on the polling
        // schedule. Reaching the limit is not reported; the caller's checks on the log or the
        // prices have to catch it.
        uint64_t end = RealMS() + ms;
        while (SimpleHTTPClient_RunningCount() > 0 && RealMS() < end) {
            // Client and peer take turns in this loop. Tests pass null when the endpoint is a dead
            // port and there is nobody to answer.
            if (peer != nullptr)
                peer->Step();
            StateMachineWorker_Work(nullptr);
            usleep(100);
        }
    }
    static std::string Store() { return textfile::Read(kStore); }
    static float Price(uint64_t t)
    {
        DateTimeMS dt;
        DateTimeMS_SetEpoch(&dt, t);
        // NaN stands for "no price". It compares equal to nothing, so EXPECT_FLOAT_EQ fails on a
        // missing price, while a real price of 0 stays distinguishable.
        float p = NAN;
        return SpotpriceServer_GetValue(g_Spotprice, &dt, &p) == 0 ? p : NAN;
    }
    TempFolder folder_;
};

TEST_F(SpotpriceTest, StoresTheExampleKeepsAnEqualPriceAndOverwritesAChangedOne)
{
    Spotprice* sp = Start();
    ASSERT_NE(sp, nullptr);
    ASSERT_NE(sp->db, nullptr);
    uint64_t day = Local(2025, 11, 2, 0, 0), end = Local(2025, 11, 3, 0, 0);
    const std::string one = "[{\"SEK_per_kWh\": 0.5123, \"time_start\": \"2025-11-02T13:15:00+01:00\"}]";
    CaptureStdout out;
    // The result counts accepted elements. 0.5123 SEK is stored as 51.23, a factor of 100.
    EXPECT_EQ(Spotprice_ApplyFile(sp, one.data(), one.size(), day, end), 1);
    EXPECT_FLOAT_EQ(Price(Local(2025, 11, 2, 13, 15)), 51.23f);
    // A price holds for its whole quarter: 13:29 still reads the 13:15 slot, while 13:30 belongs
    // to the next one, which is empty.
    EXPECT_FLOAT_EQ(Price(Local(2025, 11, 2, 13, 29)), 51.23f);
    EXPECT_TRUE(std::isnan(Price(Local(2025, 11, 2, 13, 30))));
    std::string before = Store();
    // Still 1 although nothing is written: an equal price counts as accepted.
    EXPECT_EQ(Spotprice_ApplyFile(sp, one.data(), one.size(), day, end), 1);
    EXPECT_EQ(Store(), before) << "an equal price is not written again";
    // Without an offset the time is taken as local, so this hits the same slot as 13:15:00+01:00
    // above.
    const std::string changed = "[{\"SEK_per_kWh\": -0.25, \"time_start\": \"2025-11-02T13:15:00\"}]";
    EXPECT_EQ(Spotprice_ApplyFile(sp, changed.data(), changed.size(), day, end), 1);
    EXPECT_FLOAT_EQ(Price(Local(2025, 11, 2, 13, 15)), -25.0f) << "negative prices are real";
    std::string log = out.Stop();
    // The log gives the local time first and UTC in parentheses, one hour apart in November.
    EXPECT_NE(log.find("Inserting 51.230000 at 2025-11-02 13:15:00.000 (2025-11-02 12:15:00.000)"), std::string::npos) << log;
}

TEST_F(SpotpriceTest, ABadAnswerLeavesTheStoreByteForByte)
{
    Spotprice* sp = Start();
    uint64_t day = Local(2025, 11, 2, 0, 0), end = Local(2025, 11, 3, 0, 0);
    std::string good = DayFile(day, end);
    {
        CaptureStdout quiet;
        // All 96 quarters are filled first, so a price wrongly taken from a bad body would show up
        // as a changed byte.
        ASSERT_EQ(Spotprice_ApplyFile(sp, good.data(), good.size(), day, end), 96);
    }
    // The results separate three stages: -2 when the text doesn't parse, -3 when the top level is
    // not an array, -4 when no element was usable. 1e39 is valid JSON and fits a double but
    // exceeds the float range of about 3.4e38. Midnight of the 3rd equals the end of the day and
    // is refused, so the end is exclusive.
    struct Case {
        const char* body;
        int result;
        const char* logged;
    } cases[] = {
        {"not json", -2, "Failed to parse JSON response."},
        {"{\"SEK_per_kWh\": 1, \"time_start\": \"2025-11-02T10:00:00\"}", -3, "no array"},
        {"[{\"SEK_per_kWh\": 1, \"time_start\": \"2025-11-02T10:00:00\"}", -2, "Failed to parse JSON"},
        {"[{\"SEK_per_kWh\": \"1.5\", \"time_start\": \"2025-11-02T10:00:00\"}]", -4, "no usable price"},
        {"[{\"SEK_per_kWh\": 1e39, \"time_start\": \"2025-11-02T10:00:00\"}]", -4, "no finite number"},
        {"[{\"SEK_per_kWh\": 1, \"time_start\": \"2025-11-03T00:00:00\"}]", -4, "outside the day"},
        {"[{\"SEK_per_kWh\": 1, \"time_start\": \"2999-11-02T10:00:00\"}]", -4, "outside the day"},
        {"[{\"SEK_per_kWh\": 1, \"time_start\": \"2025-11-02 10:00\"}]", -4, "Failed to parse time \"2025-11-02 10:00\""},
        {"[]", -4, "no usable price"},
    };
    std::string before = Store();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        CaptureStdout out;
        EXPECT_EQ(Spotprice_ApplyFile(sp, c.body, strlen(c.body), day, end), c.result);
        std::string log = out.Stop();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(Store(), before);
    }
    // Bad elements are skipped one by one and don't reject the file. The first and the last are
    // accepted, giving 2; the others have a text price, a time outside the day and no price at
    // all.
    const std::string mixed = "[{\"SEK_per_kWh\": 2, \"time_start\": \"2025-11-02T10:00:00\"},"
                              "{\"SEK_per_kWh\": \"x\", \"time_start\": \"2025-11-02T10:15:00\"},"
                              "{\"SEK_per_kWh\": 3, \"time_start\": \"2999-01-01T10:30:00\"},"
                              "{\"time_start\": \"2025-11-02T10:45:00\"},"
                              "{\"SEK_per_kWh\": 4, \"time_start\": \"2025-11-02T11:00:00Z\"}]";
    CaptureStdout quiet;
    EXPECT_EQ(Spotprice_ApplyFile(sp, mixed.data(), mixed.size(), day, end), 2);
    EXPECT_FLOAT_EQ(Price(Local(2025, 11, 2, 10, 0)), 200.0f);
    EXPECT_FLOAT_EQ(Price(Local(2025, 11, 2, 12, 0)), 400.0f) << "Z is UTC";
    EXPECT_FLOAT_EQ(Price(Local(2025, 11, 2, 10, 15)), (100 + 41) / 10.0f) << "skipped element leaves the old price";
    // The two accepted prices replace existing slots, so the file must not grow.
    EXPECT_EQ(Store().size(), before.size());
}

TEST_F(SpotpriceTest, DaylightSavingDaysFillTheirOwnQuarters)
{
    // On 2026-03-29 the clock skips an hour, 23 * 4 = 92 quarters; on 2026-10-25 it repeats one,
    // 25 * 4 = 100. The November day is the ordinary 96.
    struct Case {
        int month, day;
        size_t quarters;
    } cases[] = {{3, 29, 92}, {10, 25, 100}, {11, 5, 96}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quarters);
        // Set before Start, so the service begins on the day under test. Noon is clear of the
        // clock change.
        FakeClock::wallMS = Local(2026, c.month, c.day, 12, 0);
        Spotprice* sp = Start();
        uint64_t start = 0, end = 0;
        ASSERT_EQ(Spotprice_LocalDay(FakeClock::wallMS, &start, &end), 0);
        EXPECT_EQ((end - start) / 900000, c.quarters);
        std::string file = DayFile(start, end, 1000);
        CaptureStdout quiet;
        EXPECT_EQ(Spotprice_ApplyFile(sp, file.data(), file.size(), start, end), (int)c.quarters);
        // Each quarter has its own price, so if both passes of the repeated hour shared a slot,
        // the later price would replace the earlier one and the set would hold fewer than 100
        // values.
        std::set<float> seen;
        for (uint64_t t = start; t < end; t += 900000)
            seen.insert(Price(t));
        EXPECT_EQ(seen.size(), c.quarters) << "distinct slots, none lost to a repeated hour";
        int updated = Spotprice_Update(sp);
        quiet.Stop();
        ASSERT_EQ(updated, 0);
        EXPECT_FLOAT_EQ(sp->today.min, 100.0f);
        EXPECT_EQ(sp->today.minTime.epoch, start);
        // For the 92-quarter day the last price is (1000 + 91) / 10 = 109.1 and the average (1000
        // + 45.5) / 10 = 104.55.
        EXPECT_FLOAT_EQ(sp->today.max, (1000 + c.quarters - 1) / 10.0f);
        EXPECT_EQ(sp->today.maxTime.epoch, end - 900000);
        EXPECT_FLOAT_EQ(sp->today.average, (1000 + (c.quarters - 1) / 2.0f) / 10.0f);
        CaptureStdout quiet2;
        // The only block leaves, which ends the service, so the next case starts a new one under
        // its own date.
        Spotprice_DisposeGlobal(&g_block);
        ASSERT_EQ(g_Spotprice, nullptr);
    }
}

TEST_F(SpotpriceTest, StatisticsOfTheThreeSpansAndOfNoPrices)
{
    FakeClock::wallMS = Local(2025, 11, 10, 14, 20);
    Spotprice* sp = Start();
    SpotpriceSpanStats s;
    DateTimeMS from, to;
    DateTimeMS_SetEpoch(&from, Local(2025, 11, 10, 0, 0));
    DateTimeMS_SetEpoch(&to, Local(2025, 11, 11, 0, 0));
    // With no prices the call returns -1 but still fills the result: min and max keep their
    // extreme start values, mid and average are 0.
    EXPECT_EQ(SpotpriceServer_GetSpanStats(sp, &from, &to, &s), -1);
    EXPECT_EQ(s.min, 9999999.0f);
    EXPECT_EQ(s.max, -9999999.0f);
    EXPECT_EQ(s.mid, 0.0f);
    EXPECT_EQ(s.average, 0.0f);
    {
        CaptureStdout q;
        Spotprice_Update(sp);
    }
    EXPECT_EQ(sp->today.min, 9999999.0f);
    EXPECT_EQ(sp->today.average, 0.0f);
    CaptureStdout quiet;
    // The month so far: the 2nd and the 10th priced; forward runs to the end of tomorrow.
    for (int d : {2, 10, 11}) {
        uint64_t a = Local(2025, 11, d, 0, 0), b = Local(2025, 11, d + 1, 0, 0);
        // The bases 2000, 10000 and 11000 keep the days' price ranges apart, so a minimum or
        // maximum shows which day it came from.
        std::string file = DayFile(a, b, d * 1000);
        ASSERT_EQ(Spotprice_ApplyFile(sp, file.data(), file.size(), a, b), 96);
    }
    int updated = Spotprice_Update(sp);
    quiet.Stop();
    ASSERT_EQ(updated, 0);
    EXPECT_FLOAT_EQ(sp->current, (10000 + 14 * 4 + 1) / 10.0f); // 14:15 is quarter 57
    EXPECT_FLOAT_EQ(sp->month.min, 200.0f);
    EXPECT_EQ(sp->month.minTime.epoch, Local(2025, 11, 2, 0, 0));
    // Quarter 57 is the running one at 14:20. Later prices of the 10th and those of the 11th are
    // higher, so they would show here if the span ran past now.
    EXPECT_FLOAT_EQ(sp->month.max, (10000 + 57) / 10.0f) << "the month runs to now";
    // Quarter 56 starts at 14:00, so the forward span includes the part of the current hour that
    // has already passed.
    EXPECT_FLOAT_EQ(sp->forward.min, (10000 + 56) / 10.0f) << "forward starts at the hour";
    EXPECT_EQ(sp->forward.minTime.epoch, Local(2025, 11, 10, 14, 0));
    EXPECT_FLOAT_EQ(sp->forward.max, (11000 + 95) / 10.0f);
    EXPECT_EQ(sp->forward.maxTime.epoch, Local(2025, 11, 11, 23, 45));
    // mid is the halfway point between the extremes, not a median.
    EXPECT_FLOAT_EQ(sp->today.mid, (sp->today.max - sp->today.min) * 0.5f + sp->today.min);
    // today covers the whole day, not just the hours so far: the mean quarter index is 95 / 2 =
    // 47.5, giving 1004.75.
    EXPECT_FLOAT_EQ(sp->today.average, (10000 + 47.5f) / 10.0f);
    EXPECT_EQ(SpotpriceServer_GetSpanStats(sp, nullptr, nullptr, &s), -1) << "the default span is empty";
}

TEST_F(SpotpriceTest, AStoreOfAnotherIntervalIsReplaced)
{
    {
        ChronoDB* db = nullptr;
        CaptureStdout quiet;
        ASSERT_EQ(ChronoDB_InitializePtr(nullptr, SPOTPRICE_UUID, &db), 1);
        // A one-minute interval, where the service expects 15 minutes. The store is closed again
        // before Start opens the same UUID.
        ASSERT_EQ(ChronoDB_Create(db, 0, 60000, ComValue_Type_FLOAT), 0);
        ChronoDB_DisposePtr(&db);
    }
    CaptureStdout out;
    Spotprice* sp = Start();
    std::string log = out.Stop();
    ASSERT_NE(sp->db, nullptr);
    EXPECT_EQ(sp->db->header.interval, 900000u);
    // 2025-11-01 00:00 UTC, which is 01:00 in the test zone: the start is a UTC month boundary,
    // not a local one.
    EXPECT_EQ(sp->db->header.start, 1761955200000ull);
    EXPECT_STREQ(sp->db->header.unit, "öre/kWh");
}

TEST_F(SpotpriceTest, SortIsTotal)
{
    uint64_t t0 = Local(2025, 11, 5, 0, 0);
    // Quarters 1 and 3 share a price, and quarters 2 and 5 have none. Their 0 would sort first in
    // ascending order if the flag were ignored.
    struct In {
        float price;
        int quarter;
        bool priced;
    } in[] = {{5, 0, true}, {3, 1, true}, {0, 2, false}, {3, 3, true}, {7, 4, true}, {0, 5, false}};
    // By price, unpriced entries come last in both directions, and equal prices stay in ascending
    // time order even when descending. By time, the price flag makes no difference.
    struct Case {
        int byTime, descending;
        std::vector<int> quarters;
    } cases[] = {
        {0, 0, {1, 3, 0, 4, 2, 5}},
        {0, 1, {4, 0, 1, 3, 2, 5}},
        {1, 0, {0, 1, 2, 3, 4, 5}},
        {1, 1, {5, 4, 3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SpotpriceValue v[6] = {};
        for (int i = 0; i < 6; i++) {
            // Reversed input puts quarter 3 before quarter 1, so a sort that merely left equal
            // prices as they came would fail.
            int j = 5 - i; // start from reversed order
            v[i].price = in[j].price;
            DateTimeMS_SetEpoch(&v[i].start, t0 + (uint64_t)in[j].quarter * 900000u);
            v[i].flags = in[j].priced ? SPOTPRICE_FLAG_PRICE : 0;
        }
        SpotpriceServer_Sortvalues(v, 6, c.byTime, c.descending);
        std::vector<int> got;
        for (const SpotpriceValue& x : v)
            got.push_back((int)((x.start.epoch - t0) / 900000u));
        EXPECT_EQ(got, c.quarters) << c.byTime << c.descending;
    }
}

// Adds an HTTPS peer and an endpoint file to the base fixture. The certificates are made once and
// shared by the suite; peers and endpoints belong to a single test.
class SpotpriceHttps : public SpotpriceTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = procs::MakeTempDir();
        // The result is kept for SetUp, which fails each test if the folder or the certificates
        // could not be made.
        ready_ = !dir_.empty() && certs_.Make(dir_);
    }
    static void TearDownTestSuite() { procs::RemoveTree(dir_); }
    void SetUp() override
    {
        SpotpriceTest::SetUp();
        ASSERT_TRUE(ready_);
    }
    // A fresh peer (one exchange each) named by "endpoints.json".
    void Serve(HttpPeer* peer, const std::string& response)
    {
        ASSERT_TRUE(peer->Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
        peer->pieces = {{response, 0}};
        // The port is known once the peer has started, so the endpoint file is written last.
        UsePort(peer->port());
    }
    void UsePort(uint16_t port)
    {
        // Tests call this while the service runs, and the next fetch uses the new port. The CA
        // file is the one made for this suite, so the client can verify the peer's certificate.
        textfile::Write("endpoints.json", "{\"prices\": \"localhost:" + std::to_string(port) + "\", \"cabundle\": \"" +
                                              certs_.caCert + "\"}");
        CaptureStdout quiet;
        ASSERT_EQ(Endpoints_Load(nullptr), 0);
    }
    // A port nothing listens on.
    uint16_t DeadPort()
    {
        // Starting a peer obtains a free port and stopping it gives the port back, so a later
        // connection finds no listener.
        HttpPeer p;
        EXPECT_TRUE(p.Start());
        uint16_t port = p.port();
        p.Stop();
        return port;
    }
    static std::string Ok(const std::string& body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Fetch lines naming this path.
    static int Fetches(const std::string& log, const std::string& path)
    {
        int n = 0;
        for (size_t at = log.find("Fetching spotprice from"); at != std::string::npos;
             at = log.find("Fetching spotprice from", at + 1)) {
            // If the last line has no newline, find returns npos and the huge length makes substr
            // run to the end of the log.
            std::string line = log.substr(at, log.find('\n', at) - at);
            n += line.find(path) != std::string::npos;
        }
        return n;
    }
    static int Count(const std::string& log, const std::string& what)
    {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    }
    static inline std::string dir_;
    static inline TestCerts certs_;
    static inline bool ready_ = false;
};

TEST_F(SpotpriceHttps, PollingTimeline)
{
    uint64_t day = Local(2025, 11, 5, 0, 0), next = Local(2025, 11, 6, 0, 0), after = Local(2025, 11, 7, 0, 0);
    const std::string path = "/spotprice/2025/11_05_SE4.json";
    HttpPeer missing;
    Serve(&missing, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    Start();
    CaptureStdout out;
    // From 09:59:50 to 09:59:59, one second short of the first poll. The next Advance goes past it
    // to 10:00:01.
    Advance(9000);
    EXPECT_EQ(Count(out.Stop(), "Fetching"), 0) << "nothing before 10 s";
    CaptureStdout first;
    Advance(2000);
    RunRequests(&missing);
    std::string log = first.Stop();
    EXPECT_EQ(Count(log, "Fetching spotprice from https://localhost:" + std::to_string(missing.port()) + path), 1)
        << log;
    EXPECT_EQ(Count(log, "Fetching"), 1) << "before 16:15 only today";
    EXPECT_NE(missing.request.find("GET " + path + " HTTP/1.1\r\n"), std::string::npos) << missing.request;
    EXPECT_NE(log.find("Error fetching spotprice!"), std::string::npos) << log;

    // The 404 is retried 15 minutes later, and this time the prices come.
    HttpPeer today;
    // The new peer must be named before the clocks move, as the retry takes its port from the
    // endpoints.
    Serve(&today, Ok(DayFile(day, next)));
    CaptureStdout retry;
    // To 10:14:01, still inside the 15-minute wait. The further minute below reaches 10:15:01,
    // when the retry is due.
    Advance(14 * 60000);
    EXPECT_EQ(Count(retry.Stop(), "Fetching"), 0);
    CaptureStdout retry2;
    Advance(60000);
    RunRequests(&today);
    log = retry2.Stop();
    EXPECT_EQ(Count(log, "Fetching spotprice from https://localhost:" + std::to_string(today.port()) + path), 1) << log;
    EXPECT_FLOAT_EQ(Price(Local(2025, 11, 5, 10, 15)), (100 + 41) / 10.0f);

    // Priced: nothing more until 16:15, then today and tomorrow.
    UsePort(DeadPort());
    CaptureStdout quiet;
    // Ends at 16:14:01 after rounding up to whole steps; the next 70 s then cross 16:15 and end at
    // 16:15:11.
    Advance(Local(2025, 11, 5, 16, 14) - FakeClock::wallMS, 10000);
    EXPECT_EQ(Count(quiet.Stop(), "Fetching"), 0);
    CaptureStdout afternoon;
    Advance(70000, 10000);
    RunRequests(nullptr);
    log = afternoon.Stop();
    // Today is asked for again at 16:15 although its prices are already stored.
    EXPECT_EQ(Fetches(log, "/spotprice/2025/11_05_SE4.json"), 1) << log;
    EXPECT_EQ(Fetches(log, "/spotprice/2025/11_06_SE4.json"), 1) << log;

    // Tomorrow failed: only tomorrow is asked again, 15 minutes on.
    HttpPeer tomorrow;
    Serve(&tomorrow, Ok(DayFile(next, after, 500)));
    CaptureStdout again;
    Advance(15 * 60000, 10000);
    RunRequests(&tomorrow);
    log = again.Stop();
    EXPECT_EQ(Count(log, "Fetching"), 1) << log;
    EXPECT_EQ(Fetches(log, "/spotprice/2025/11_06_SE4.json"), 1) << log;
    // Quarter 0 with base 500 costs 0.5000 SEK, read back as 50.
    EXPECT_FLOAT_EQ(Price(next), 50.0f);

    // Both days priced: the next check plans tomorrow's 16:15, and nothing is fetched until then.
    UsePort(DeadPort());
    CaptureStdout night;
    // Crosses midnight, so "tomorrow" becomes "today" without causing a fetch. With 30 s steps it
    // ends at 16:14:11, still before the poll.
    Advance(Local(2025, 11, 6, 16, 14) - FakeClock::wallMS, 30000);
    log = night.Stop();
    EXPECT_EQ(Count(log, "Fetching"), 0);
    EXPECT_NE(log.find("Spotprice_Work: Sleeping until 2025-11-06 16:15:00"), std::string::npos);
}

TEST_F(SpotpriceHttps, AreaChangeInvalidAreaAndNoEndpoint)
{
    UsePort(DeadPort());
    Start();
    {
        CaptureStdout quiet;
        Advance(11000);
        RunRequests(nullptr);
    }
    SetArea(3);
    CaptureStdout out;
    Advance(60000);
    RunRequests(nullptr);
    std::string log = out.Stop();
    EXPECT_NE(log.find("Spotprice: Change in area-code detected! Forcing a poll..."), std::string::npos) << log;
    // Only a minute has passed since the failed poll, well before its 15-minute retry, so this
    // fetch comes from the area change.
    EXPECT_EQ(Fetches(log, "/spotprice/2025/11_05_SE3.json"), 1) << log;

    SetArea(5);
    CaptureStdout five;
    Advance(60000);
    log = five.Stop();
    EXPECT_NE(log.find("Spotprice: Invalid area (5)"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "Fetching"), 0) << log;

    SetArea(4);
    Endpoints_Reset(); // "prices" off
    CaptureStdout off;
    // An hour is long enough for several retries, yet the missing endpoint is logged just once.
    Advance(3600000, 10000);
    log = off.Stop();
    EXPECT_EQ(Count(log, "Fetching"), 0) << log;
    EXPECT_EQ(Count(log, "no \"prices\" endpoint set"), 1) << log;
}

TEST_F(SpotpriceHttps, AWallClockSteppedBackDelaysNothing)
{
    UsePort(DeadPort());
    Start();
    {
        CaptureStdout quiet;
        Advance(11000);
        RunRequests(nullptr);
        std::string file = DayFile(Local(2025, 11, 5, 0, 0), Local(2025, 11, 6, 0, 0));
        // Prices are stored directly, bypassing the network, so that the retry at 10:15 finds
        // today complete and the service waits for 16:15.
        ASSERT_EQ(Spotprice_ApplyFile(g_Spotprice, file.data(), file.size(), Local(2025, 11, 5, 0, 0),
                                      Local(2025, 11, 6, 0, 0)),
                  96);
        Advance(15 * 60000, 10000); // the retry finds the prices
    }
    // Only the wall clock moves; the monotonic one keeps its value. A wait measured by wall time
    // would now last a day longer.
    FakeClock::wallMS -= 86400000; // the clock now reads yesterday
    CaptureStdout out;
    // 6 h 1 min, taking the monotonic clock from the equivalent of 10:15 to just past 16:16. That
    // is 361 minutes, so the limit of 300 updates below leaves some slack.
    Advance(Local(2025, 11, 5, 16, 16) - Local(2025, 11, 5, 10, 15), 10000);
    RunRequests(nullptr);
    std::string log = out.Stop();
    EXPECT_GE(Count(log, "Fetching"), 1) << "the 16:15 poll comes on time by the monotonic clock";
    EXPECT_GE(Count(log, "Updating Spotprice at"), 300) << "and the minute updates go on";
}

TEST_F(SpotpriceHttps, TheLastBlockLeavingMidFetchEndsTheRequest)
{
    HttpPeer slow;
    ASSERT_TRUE(slow.Start(certs_.serverCert.c_str(), certs_.serverKey.c_str()));
    UsePort(slow.port());
    slow.pieces = {{Ok(DayFile(Local(2025, 11, 5, 0, 0), Local(2025, 11, 6, 0, 0))), 300}};
    int other = 0;
    Start();
    // A second block joins the running service. Its address is what tells it apart from g_block.
    ASSERT_EQ(Spotprice_InitializeGlobal(&other), 0);
    CaptureStdout out;
    Advance(11000);
    ASSERT_EQ(SimpleHTTPClient_RunningCount(), 1);
    // Long enough in real time for the exchange to get under way, while the peer's answer is still
    // held back.
    uint64_t end = RealMS() + 150;
    while (RealMS() < end) {
        slow.Step();
        StateMachineWorker_Work(nullptr);
        usleep(100);
    }
    Spotprice_DisposeGlobal(&g_block);
    // The other block is still attached, so the service and its request must survive the first
    // departure.
    ASSERT_NE(g_Spotprice, nullptr);
    Spotprice_DisposeGlobal(&other);
    EXPECT_EQ(g_Spotprice, nullptr);
    // Keeps peer and worker running well past the delayed answer, so a callback into the disposed
    // service would have time to show itself.
    end = RealMS() + 1000;
    while (RealMS() < end) {
        slow.Step();
        StateMachineWorker_Work(nullptr);
        usleep(100);
    }
    std::string log = out.Stop();
    EXPECT_NE(log.find("Spotprice_DisposeGlobal: Still 1 instances attached."), std::string::npos) << log;
    EXPECT_EQ(SimpleHTTPClient_RunningCount(), 0);
    EXPECT_EQ(log.find("Data received"), std::string::npos) << "no callback after the service went";
}

} // namespace
