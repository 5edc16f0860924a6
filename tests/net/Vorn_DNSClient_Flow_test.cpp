// ctest-labels: native
// The DNS client against the fake resolver on a loopback port, on injected time.
#include "net/Vorn_DNSClient.h"

#include "core/StateMachineWorker.h"
#include "FakeDnsPeer.h"
#include "support/FakeClock.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

int OpenDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

class DnsFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeClock::Install();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_TRUE(dns_.Start());
        dns_.Add("one.test", "10.0.0.1");
        dns_.Add("two.test", "10.0.0.2");
        ASSERT_EQ(Vorn_DNSClient_Initialize(INADDR_LOOPBACK, dns_.port()), 0);
        now_ = FakeClock::monoMS;
    }
    void TearDown() override
    {
        Vorn_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        FakeClock::Remove();
    }
    // One work period: the peer answers what has arrived, the client reads one datagram.
    void Period(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            usleep(500); // loopback delivery
            dns_.Step();
            usleep(500);
            now_ += VORN_DNS_WORK_PERIOD_MS;
            FakeClock::monoMS = now_;
            Vorn_DNSClient_Work(g_Vorn_DNSClient->task, now_);
        }
    }
    int Resolve(const char* host, uint32_t* address = nullptr)
    {
        uint32_t a = 0;
        int r = Vorn_DNSClient_Resolve(host, &a, now_);
        if (address != nullptr)
            *address = a;
        return r;
    }
    FakeDnsPeer dns_;
    uint64_t now_ = 0;
};

TEST_F(DnsFlow, ResolveCachesForTheTTLWithTenSecondsAtLeast)
{
    struct Case {
        const char* what;
        int32_t ttl;
        uint64_t cachedMS; // how long the answer is given without a query
    };
    const Case cases[] = {{"TTL 0", 0, 10000}, {"negative TTL", -7, 10000}, {"TTL 30", 30, 30000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dns_.ttl = c.ttl;
        dns_.asked.clear();
        uint32_t address = 0;
        EXPECT_EQ(Resolve("one.test"), 1);
        EXPECT_EQ(Resolve("one.test"), 1); // still waiting: no second query
        Period();
        uint64_t answered = now_;
        EXPECT_EQ(Resolve("one.test", &address), 2);
        EXPECT_EQ(address, 0x0A000001u);
        EXPECT_EQ(dns_.asked.size(), 1u);
        now_ = answered + c.cachedMS - 1;
        EXPECT_EQ(Resolve("one.test", &address), 2);
        now_ = answered + c.cachedMS;
        EXPECT_EQ(Resolve("one.test"), 1); // expired: a refresh query
        Period();
        EXPECT_EQ(dns_.asked.size(), 2u);
        EXPECT_EQ(Resolve("one.test"), 2);
        // Out of the table again for the next row.
        Vorn_DNSClient_DisposeItem(Vorn_DNSClient_FindItemByHost("one.test"));
    }
}

TEST_F(DnsFlow, AnUnansweredRefreshKeepsGivingTheOldAddressWithThree)
{
    dns_.ttl = 10;
    EXPECT_EQ(Resolve("one.test"), 1);
    Period();
    uint32_t address = 0;
    EXPECT_EQ(Resolve("one.test", &address), 2);
    dns_.mode = FakeDnsPeer::Silent;
    now_ += 10000;
    EXPECT_EQ(Resolve("one.test"), 1); // the refresh
    Period(100);                       // 10 s without an answer
    address = 0;
    EXPECT_EQ(Resolve("one.test", &address), 3);
    EXPECT_EQ(address, 0x0A000001u);
    size_t asked = dns_.asked.size();
    Period();
    EXPECT_EQ(Resolve("one.test", &address), 3); // waiting on the new query, old address still given
    EXPECT_EQ(address, 0x0A000001u);
    EXPECT_GT(dns_.asked.size(), asked);
    dns_.mode = FakeDnsPeer::Normal;
    Period(101); // the kept refresh times out; the next resolve asks again
    EXPECT_EQ(Resolve("one.test"), 3);
    Period();
    EXPECT_EQ(Resolve("one.test", &address), 2);
}

TEST_F(DnsFlow, ANameNeverAnsweredDiesIsAskedAgainAndIsFreedWhenNobodyAsks)
{
    dns_.mode = FakeDnsPeer::Silent;
    EXPECT_EQ(Resolve("one.test"), 1);
    Period(99);
    EXPECT_EQ(Resolve("one.test"), 1);
    Period(2);
    Vorn_DNSClient_Entry* e = Vorn_DNSClient_FindItemByHost("one.test");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, VORN_DNS_ENTRY_DEAD);
    size_t asked = dns_.asked.size();
    EXPECT_EQ(Resolve("one.test"), 1); // a resolve while dead sends a new query
    Period();
    EXPECT_EQ(dns_.asked.size(), asked + 1);
    Period(101); // dead again
    EXPECT_EQ(Vorn_DNSClient_FindItemByHost("one.test")->state, VORN_DNS_ENTRY_DEAD);
    Period(101); // and freed 10 s later
    EXPECT_EQ(Vorn_DNSClient_FindItemByHost("one.test"), nullptr);
    // Nothing pending: the task sleeps until a resolve wakes it.
    EXPECT_EQ(g_Vorn_DNSClient->task->suspendedUntil, StateMachineWorker_Forever);
    EXPECT_EQ(Resolve("two.test"), 1);
    EXPECT_EQ(g_Vorn_DNSClient->task->suspendedUntil, 0u);
}

TEST_F(DnsFlow, AFullTableGivesFourThenReusesTheOldestExpiredAnswer)
{
    dns_.ttl = 60;
    for (int i = 0; i < VORN_DNS_ENTRIES; i++) {
        std::string name = "n" + std::to_string(i) + ".test";
        dns_.Add(name, "10.1.0.1");
        EXPECT_EQ(Resolve(name.c_str()), 1);
        Period();
        EXPECT_EQ(Resolve(name.c_str()), 2);
    }
    dns_.Add("late.test", "10.2.0.2");
    EXPECT_EQ(Resolve("late.test"), 4); // 16 live answers
    now_ += 60000 - (VORN_DNS_ENTRIES - 1) * VORN_DNS_WORK_PERIOD_MS; // n0 and n1 expired, n0 the oldest
    EXPECT_EQ(Resolve("late.test"), 1);
    EXPECT_EQ(Vorn_DNSClient_FindItemByHost("n0.test"), nullptr);
    EXPECT_NE(Vorn_DNSClient_FindItemByHost("n1.test"), nullptr);
    Period();
    uint32_t address = 0;
    EXPECT_EQ(Resolve("late.test", &address), 2);
    EXPECT_EQ(address, 0x0A020002u);
}

TEST_F(DnsFlow, ForgedAnswersChangeNothingAndTheRealOneLands)
{
    dns_.mode = FakeDnsPeer::Forged;
    EXPECT_EQ(Resolve("one.test"), 1);
    // Another port, a wrong id, QR clear, another question: one per period.
    Period();
    for (int i = 0; i < 3; i++) {
        Vorn_DNSClient_Entry* e = Vorn_DNSClient_FindItemByHost("one.test");
        EXPECT_EQ(e->state, VORN_DNS_ENTRY_WAITING) << i;
        EXPECT_EQ(e->address, 0u);
        EXPECT_EQ(Resolve("one.test"), 1);
        Period();
    }
    EXPECT_EQ(Resolve("one.test"), 1);
    Period();
    uint32_t address = 0;
    EXPECT_EQ(Resolve("one.test", &address), 2);
    EXPECT_EQ(address, 0x0A000001u);
}

TEST_F(DnsFlow, PeerVariantsCnameBadLengthAndRandomIds)
{
    dns_.mode = FakeDnsPeer::CnameFirst;
    dns_.Add("real.one.test", "10.9.9.9");
    EXPECT_EQ(Resolve("one.test"), 1);
    Period();
    uint32_t address = 0;
    EXPECT_EQ(Resolve("one.test", &address), 2);
    EXPECT_EQ(address, 0x0A000001u); // the A record owned by the CNAME's target

    dns_.mode = FakeDnsPeer::BadRdlength;
    EXPECT_EQ(Resolve("two.test"), 1);
    Period(3);
    EXPECT_EQ(Resolve("two.test"), 1); // dropped: still waiting
    EXPECT_EQ(Vorn_DNSClient_FindItemByHost("two.test")->address, 0u);

    // Each query has its own random id; none is the old counter's 1337.
    dns_.mode = FakeDnsPeer::Silent;
    std::set<uint16_t> ids;
    for (int i = 0; i < 8; i++) {
        std::string name = "id" + std::to_string(i) + ".test";
        EXPECT_EQ(Resolve(name.c_str()), 1);
    }
    Period();
    for (const auto& q : dns_.raw)
        ids.insert((uint16_t)(q[0] << 8 | q[1]));
    EXPECT_EQ(ids.size(), dns_.raw.size());

    // A label of 64 is refused before anything is sent, and takes no entry.
    size_t sent = dns_.raw.size();
    std::string bad = std::string(64, 'a') + ".test";
    EXPECT_EQ(Resolve(bad.c_str()), 4);
    EXPECT_EQ(Vorn_DNSClient_FindItemByHost(bad.c_str()), nullptr);
    Period();
    EXPECT_EQ(dns_.raw.size(), sent);
}

TEST(DnsLife, DisposeClosesTheSocketAndFreesEveryEntry)
{
    FakeClock::Install();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    int before = OpenDescriptors();
    ASSERT_EQ(Vorn_DNSClient_Initialize(INADDR_LOOPBACK, 9), 0);
    EXPECT_EQ(Vorn_DNSClient_Initialize(INADDR_LOOPBACK, 9), 1);
    EXPECT_EQ(OpenDescriptors(), before + 1);
    EXPECT_EQ(Vorn_DNSClient_Resolve("a.test", nullptr, 1), 1);
    Vorn_DNSClient_Dispose();
    EXPECT_EQ(g_Vorn_DNSClient, nullptr);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(Vorn_DNSClient_Resolve("a.test", nullptr, 1), 4);
    StateMachineWorker_Dispose();
    FakeClock::Remove();
}

} // namespace
