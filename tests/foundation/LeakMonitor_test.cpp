/*
 * Drives the leak monitor with made-up allocations and a fake clock, and checks when it reports a
 * growing call stack and with which numbers. A FakeStack feeds blocks into the tracker, Look()
 * sets the time and lets the monitor examine the tracker's records, and Collect() stores the
 * notifications that come back. Tracker and monitor keep global state, so the fixture initialises
 * both, and table tests call SetUp() again for each case. Expected values rest on a budget of
 * 983040 bytes, the free heap of 1048576 less the reserve of 65536.
 */
#include "foundation/LeakMonitor.h"

#include "foundation/LeakTracker.h"

#include "support/CaptureStdout.h"
#include "support/DistinctStacks.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace {

const char* kPrefix = "2024-01-03 12:00:07: "; // FakeClock's wall time
std::string Line(const std::string& text) { return kPrefix + text + "\r\n"; }

// Fake blocks: addresses the tracker only uses as keys, never memory.
alignas(8) char g_fakePool[8 * 8192];
size_t g_fakeNext;

void* TrackFake(size_t size)
{
    // The index wraps after 8192 blocks and is not reset between tests. A test must hold fewer
    // blocks than that, or one address would be tracked twice.
    void* block = g_fakePool + 8 * (g_fakeNext++ % 8192);
    LeakTracker_OnAlloc(block, size);
    return block;
}

// A call stack of its own that gains and loses fake blocks. Its 16 recorded
// frames all lie inside the chain of DistinctStacks, so it is the same stack
// wherever a test grows it.
struct FakeStack {
    explicit FakeStack(unsigned n) : number(n) {}
    unsigned number;
    std::deque<void*> live;
    // Stays 0 until the first Add() finds the record. 0 also marks a free record, which is why
    // Index() rejects it.
    uint32_t hash = 0;

    void Add(int blocks, size_t size)
    {
        // The new record is found by difference: its hash was not in the table before the blocks
        // were added. Free records put 0 into the set, so they are not mistaken for the new one.
        std::set<uint32_t> before;
        for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
            before.insert(LeakTracker_GetStacks()[i].hash);
        for (int i = 0; i < blocks; i++)
            live.push_back(DistinctStacks::AllocFrom(number, 15, TrackFake, size));
        // Looked up once, since the same chain gives the same hash again even after its record was
        // freed.
        if (hash == 0)
            for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
                if (before.count(LeakTracker_GetStacks()[i].hash) == 0)
                    hash = LeakTracker_GetStacks()[i].hash;
    }
    void Release(int blocks)
    {
        // The oldest blocks go first, which lets a test drop large early blocks while it adds
        // small ones. Asking for more than are live releases what there is.
        for (int i = 0; i < blocks && !live.empty(); i++) {
            LeakTracker_OnFree(live.front());
            live.pop_front();
        }
    }
    int Index() const
    {
        for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++)
            if (hash != 0 && LeakTracker_GetStacks()[i].hash == hash)
                return i;
        // Stack() and Watch() use this result as an index, so call them only while the stack has a
        // record.
        return -1;
    }
    const LeakTrackerStack& Stack() const { return LeakTracker_GetStacks()[Index()]; }
    // Tracker and monitor keep a stack at the same index, so the tracker's index also selects the
    // monitor's record.
    const LeakMonitorRecord& Watch() const { return LeakMonitor_GetRecords()[Index()]; }
};

struct Seen {
    int look;
    LeakMonitorNotification n;
    // Copied during the callback; the tests read these copies and not the array pointers still
    // held in n.
    std::vector<uint32_t> addresses;
    std::vector<uint32_t> secondary;
    std::string task;
};
std::vector<Seen> g_seen;
uint64_t g_now;

void Collect(const LeakMonitorNotification* n)
{
    // Look() sets g_now before it calls the monitor, so the division gives the number of the
    // current look: 25000 / 5000 = 5.
    Seen s{(int)(g_now / LEAKMONITOR_INTERVAL_MS), *n, {}, {}, n->task};
    s.addresses.assign(n->returnAddresses, n->returnAddresses + n->depth);
    s.secondary.assign(n->secondary, n->secondary + n->depth);
    g_seen.push_back(s);
}

// One look's change of a stack: blocks added with their size, oldest blocks
// released.
struct Step {
    int add;
    uint32_t size;
    int release;
};

// Takes the plan by value and returns a longer one, so calls nest from the inside out: the
// innermost call holds the earliest looks.
std::vector<Step> Repeat(std::vector<Step> plan, Step step, int times)
{
    plan.insert(plan.end(), (size_t)times, step);
    return plan;
}

class LeakMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeClock::Install();
        CaptureStdout quiet;
        LeakTracker_Init();
        LeakMonitor_Init(Collect);
        g_seen.clear();
        g_now = 0;
    }
    void TearDown() override
    {
        {
            CaptureStdout quiet;
            // Disposing prints the final state, hence the capture. If the test has disposed the
            // monitor already, this does nothing.
            LeakMonitor_Dispose();
        }
        FakeClock::Remove();
    }

    // Look 0 starts watching the stack with its first block; look i applies
    // plan[i-1], 5 s apart.
    static void Run(FakeStack& stack, const std::vector<Step>& plan, uint32_t firstSize)
    {
        stack.Add(1, firstSize);
        Look(0);
        for (size_t i = 0; i < plan.size(); i++) {
            // Releasing first means that a step takes away blocks of earlier looks and not the
            // ones it adds itself.
            stack.Release(plan[i].release);
            stack.Add(plan[i].add, plan[i].size);
            Look((int)i + 1);
        }
    }
    static void Look(int look)
    {
        g_now = (uint64_t)look * LEAKMONITOR_INTERVAL_MS;
        // 0 means that a look took place. A failed assertion leaves only this function, so the
        // test goes on after it.
        ASSERT_EQ(LeakMonitor_Work(g_now), 0);
    }
    static std::vector<std::pair<int, int>> Notified()
    {
        std::vector<std::pair<int, int>> out;
        for (const Seen& s : g_seen)
            out.push_back({s.look, s.n.severity});
        return out;
    }
};

TEST_F(LeakMonitorTest, SeverityAtTheFifthLookFollowsTheGrowthRate)
{
    struct Case {
        uint32_t bytesPerLook;
        float rate; // 0.3 of the growth per second, the first smoothed value
        int severity;
        uint32_t seconds;
    };
    // Severity is 12000 divided by the whole seconds left, kept between 1 and 100. For 50000 bytes
    // per look: 50000 / 5 s * 0.3 = 3000 B/s, 983040 / 3000 = 327 s, 12000 / 327 = 36. For 140000
    // the quotient is 102 and is capped. A rate of 0 reports 0 seconds with severity 1.
    const Case cases[] = {
        {0, 0.0f, 1, 0}, // blocks without bytes still count as growth
        {1000, 60.0f, 1, 16384},
        {50000, 3000.0f, 36, 327},
        {100000, 6000.0f, 73, 163},
        {140000, 8400.0f, 100, 117},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytesPerLook);
        SetUp();
        FakeStack stack{1};
        // The first block only starts the watch; four looks of growth bring the streak to 4, one
        // short of a notification.
        Run(stack, Repeat({}, {1, c.bytesPerLook, 0}, 4), c.bytesPerLook);
        EXPECT_TRUE(g_seen.empty()) << "notified before the streak was reached";
        EXPECT_EQ(stack.Watch().state, LEAKMONITOR_WATCHING);

        stack.Add(1, c.bytesPerLook);
        Look(5);
        ASSERT_EQ(g_seen.size(), 1u);
        const Seen& s = g_seen[0];
        EXPECT_EQ(s.n.severity, c.severity);
        EXPECT_FLOAT_EQ(s.n.rate, c.rate);
        EXPECT_EQ(s.n.secondsToExhaustion, c.seconds);
        EXPECT_EQ(s.n.outstanding, 6);
        EXPECT_EQ(s.n.hash, stack.hash);
        EXPECT_EQ(stack.Watch().state, LEAKMONITOR_FLAGGED);
        EXPECT_EQ(stack.Watch().notifiedAt, 25000u);
        EXPECT_EQ(stack.Watch().notifiedSeverity, c.severity);
        EXPECT_EQ(LeakMonitor_GetMaxSeverity(), c.severity);
    }
}

TEST_F(LeakMonitorTest, NotificationCarriesTheStackWithMarkedAddresses)
{
    FakeStack stack{2};
    Run(stack, Repeat({}, {1, 50000, 0}, 5), 50000);
    ASSERT_EQ(g_seen.size(), 1u);
    const Seen& s = g_seen[0];
    const LeakTrackerStack& record = stack.Stack();
    ASSERT_EQ(s.n.depth, record.depth);
    ASSERT_GT(s.n.depth, 0);
    for (int i = 0; i < s.n.depth; i++) {
        // The top two bits are replaced by 01 and the low 30 bits stay: 0x88001234 would become
        // 0x48001234.
        EXPECT_EQ(s.addresses[(size_t)i] >> 30, 1u);
        EXPECT_EQ(s.addresses[(size_t)i] & 0x3FFFFFFFu, record.returnAddresses[i] & 0x3FFFFFFFu);
        EXPECT_EQ(s.secondary[(size_t)i], 0u);
    }
    EXPECT_EQ(s.task, "");
}

TEST_F(LeakMonitorTest, FlaggedStackIsNotifiedAgainAfterAMinuteAndATenPointChange)
{
    // Growth per look after the first notification (severity 20 at look 5).
    const std::vector<Step> start = Repeat({}, {1, 27400, 0}, 5);
    struct Case {
        const char* name;
        std::vector<Step> plan;
        std::vector<std::pair<int, int>> notified; // look, severity
    };
    // While a flagged stack grows, the new rate is 0.7 of the old one plus 0.3 of the growth per
    // second. 27400 bytes start it at 1644 B/s, and 8220 bytes, again 1644 B/s, hold it there.
    // 20820 bytes give 0.7 * 1644 + 0.3 * 4164 = 2400, severity 29; 13667 bytes then give 2500,
    // severity 30.
    const Case cases[] = {
        // Steady growth: the rate climbs towards severity 66 at once, but the
        // next notification waits for 60 s; then nothing changes by 10.
        {"steady", Repeat(start, {1, 27400, 0}, 35), {{5, 20}, {17, 66}}},
        // Held at 20, raised to 29 (a change of 9) and later to 30.
        {"nine then ten",
            Repeat(Repeat(Repeat(Repeat(start, {1, 8220, 0}, 15), {1, 20820, 0}, 1), {1, 12000, 0}, 9),
                {1, 13667, 0}, 1),
            {{5, 20}, {31, 30}}},
        // Raised to 30 within the minute: told once the minute is over.
        {"ten within a minute",
            Repeat(Repeat(Repeat(Repeat(start, {1, 8220, 0}, 1), {1, 20820, 0}, 1), {1, 13667, 0}, 1),
                {1, 12500, 0}, 12),
            {{5, 20}, {17, 30}}},
        // Growth stops: the streak falls by 2 a look, and at 4 the leak has
        // ended, told with severity 0.
        {"ends", Repeat(Repeat(start, {1, 27400, 0}, 5), {0, 0, 0}, 3), {{5, 20}, {13, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        FakeStack stack{3};
        Run(stack, c.plan, 27400);
        // The last case also shows that the end of a leak does not wait for the minute: look 13
        // comes 40 s after look 5.
        EXPECT_EQ(Notified(), c.notified);
    }
}

TEST_F(LeakMonitorTest, EndedLeakReturnsToWatching)
{
    FakeStack stack{4};
    Run(stack, Repeat(Repeat({}, {1, 27400, 0}, 5), {0, 0, 0}, 1), 27400);
    ASSERT_EQ(Notified(), (std::vector<std::pair<int, int>>{{5, 20}, {6, 0}}));
    EXPECT_EQ(stack.Watch().state, LEAKMONITOR_WATCHING);
    EXPECT_EQ(stack.Watch().severity, 0);
    // The streak drops from 5 to 3, below what a leak needs, and a look without growth halves the
    // rate: 1644 / 2 = 822.
    EXPECT_EQ(stack.Watch().streak, 3);
    EXPECT_FLOAT_EQ(stack.Watch().rate, 822.0f);
    EXPECT_EQ(LeakMonitor_GetMaxSeverity(), 0);
}

TEST_F(LeakMonitorTest, WithoutCallbackStatesChangeButNothingIsMarkedNotified)
{
    {
        CaptureStdout quiet;
        // Replaces the callback that SetUp() registered.
        LeakMonitor_Init(nullptr);
    }
    FakeStack stack{5};
    Run(stack, Repeat({}, {1, 27400, 0}, 5), 27400);
    EXPECT_EQ(stack.Watch().state, LEAKMONITOR_FLAGGED);
    EXPECT_EQ(stack.Watch().severity, 20);
    // Both fields tell what was delivered, so they stay 0 although the stack is flagged with
    // severity 20.
    EXPECT_EQ(stack.Watch().notifiedAt, 0u);
    EXPECT_EQ(stack.Watch().notifiedSeverity, 0);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(LeakMonitorTest, ShrinkingBytesAreNoGrowth)
{
    // Count still rises, but the stack releases more bytes than it takes:
    // the rate decays instead of jumping by almost 2^32 bytes.
    FakeStack stack{6};
    Run(stack, Repeat({}, {1, 27400, 0}, 5), 27400);
    ASSERT_FLOAT_EQ(stack.Watch().rate, 1644.0f);
    // Three blocks of 27400 go and four of 10 come: the count rises from 6 to 7 while the bytes
    // fall from 164400 to 82240. The stack stays flagged, the rate is halved, and 983040 / 822 =
    // 1195 s gives severity 10.
    stack.Release(3);
    stack.Add(4, 10);
    Look(6);
    EXPECT_FLOAT_EQ(stack.Watch().rate, 822.0f);
    EXPECT_EQ(stack.Watch().severity, 10);
    EXPECT_EQ(stack.Watch().state, LEAKMONITOR_FLAGGED);
}

TEST_F(LeakMonitorTest, SummaryCombinesTheFlaggedStacks)
{
    FakeStack a{7}, b{8};
    // Blocks without bytes start the watch, so the byte growth comes from the loop alone.
    a.Add(1, 0);
    b.Add(1, 0);
    Look(0);
    for (int look = 1; look <= 5; look++) {
        a.Add(1, 50000);
        b.Add(2, 50000);
        Look(look);
    }
    LeakMonitorSummary sum;
    LeakMonitor_GetSummary(&sum);
    EXPECT_EQ(sum.leakers, 2);
    EXPECT_EQ(sum.totalOutstanding, 6 + 11);
    // b adds two blocks per look, so its rate is twice that of a. The time left follows from the
    // summed rate, 983040 / 9000 = 109 s, and not from the times of the single stacks.
    EXPECT_FLOAT_EQ(sum.combinedRate, 3000.0f + 6000.0f);
    EXPECT_EQ(sum.combinedSeconds, 109u);
    EXPECT_EQ(sum.combinedSeverity, 100); // 12000 / 109 s, at most 100
    EXPECT_EQ(sum.maxSeverity, 73);
    EXPECT_EQ(sum.freeHeap, 1048576u);
    EXPECT_EQ(LeakMonitor_GetMaxSeverity(), 73);
}

TEST_F(LeakMonitorTest, SummaryCopesWithRatesBeyondTheBudgetAndTinyRates)
{
    struct Case {
        const char* name;
        uint32_t bytesPerLook;
        int decayLooks; // looks of growth in count only, after the fifth
        uint32_t seconds;
        int severity;
    };
    // 20000000 bytes per look start at 1200000 B/s, above the 983040 of the budget. One byte per
    // look starts at 0.06 B/s; after 40 halvings the quotient is far past 32 bits and is held at
    // UINT32_MAX, with the lowest severity.
    const Case cases[] = {
        // More than the whole budget per second: no second left, severity
        // 100, no division by zero.
        {"beyond the budget", 20000000, 0, 0, 100},
        // A rate halved 40 times: more seconds than 32 bits hold.
        {"tiny rate", 1, 40, UINT32_MAX, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        FakeStack stack{9};
        Run(stack, Repeat(Repeat({}, {1, c.bytesPerLook, 0}, 5), {1, 0, 0}, c.decayLooks), c.bytesPerLook);
        ASSERT_EQ(stack.Watch().state, LEAKMONITOR_FLAGGED);
        LeakMonitorSummary sum;
        LeakMonitor_GetSummary(&sum);
        EXPECT_EQ(sum.leakers, 1);
        EXPECT_EQ(sum.combinedSeconds, c.seconds);
        EXPECT_EQ(sum.combinedSeverity, c.severity);
        ASSERT_FALSE(g_seen.empty());
        // Here 0 seconds comes with severity 100, while a rate of 0 gives 0 seconds with severity
        // 1. The seconds have to be read together with the rate or the severity.
        if (c.decayLooks == 0) {
            EXPECT_EQ(g_seen[0].n.secondsToExhaustion, 0u);
            EXPECT_EQ(g_seen[0].n.severity, 100);
        }
    }
}

TEST_F(LeakMonitorTest, LooksEveryFiveSecondsUnlessPausedOrTheTrackerIsDown)
{
    // The first look is due at once. 0 means done, 1 means skipped.
    EXPECT_EQ(LeakMonitor_Work(0), 0);
    EXPECT_EQ(LeakMonitor_Work(4999), 1);
    EXPECT_EQ(LeakMonitor_Work(5000), 0);
    LeakMonitor_Pause();
    EXPECT_EQ(LeakMonitor_Work(20000), 1);
    LeakMonitor_Resume();
    // The look refused during the pause is done at the same time stamp, so a skipped call does not
    // move the next due time.
    EXPECT_EQ(LeakMonitor_Work(20000), 0);
    {
        CaptureStdout quiet;
        LeakTracker_Dispose();
    }
    EXPECT_EQ(LeakMonitor_Work(30000), 1);
    {
        CaptureStdout quiet;
        LeakMonitor_Dispose();
    }
    EXPECT_EQ(LeakMonitor_Work(40000), 1);
    EXPECT_EQ(LeakMonitor_GetMaxSeverity(), 0);
    LeakMonitorSummary sum;
    // Filled with ones so that the zeros checked below must come from the call.
    memset(&sum, 0xFF, sizeof sum);
    LeakMonitor_GetSummary(&sum);
    EXPECT_EQ(sum.leakers, 0);
    EXPECT_EQ(sum.freeHeap, 0u);
}

TEST_F(LeakMonitorTest, RecordFollowsOneStackUntilItsRecordIsFreedOrReused)
{
    FakeStack stack{10};
    Run(stack, Repeat({}, {1, 100, 0}, 3), 100);
    // Taken while the record exists; once the blocks are released, Index() finds nothing.
    int index = stack.Index();
    EXPECT_EQ(LeakMonitor_GetRecords()[index].streak, 3);

    // All blocks gone: the tracker frees the record, the monitor forgets it.
    stack.Release((int)stack.live.size());
    Look(4);
    EXPECT_EQ(LeakMonitor_GetRecords()[index].hash, 0u);

    // Another stack takes the record: watched afresh from its first look.
    FakeStack other{11};
    other.Add(1, 100);
    // The checks below test reuse only if the new stack lands in the very record that was freed.
    ASSERT_EQ(other.Index(), index);
    Look(5);
    EXPECT_EQ(LeakMonitor_GetRecords()[index].hash, other.hash);
    // The old stack's streak of 3 does not carry over, and the one live block is the base for the
    // next look.
    EXPECT_EQ(LeakMonitor_GetRecords()[index].streak, 0);
    EXPECT_EQ(LeakMonitor_GetRecords()[index].lastOutstanding, 1);
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...)
{
    // A longer result would be cut at 255 characters. The format attribute lets the compiler check
    // the arguments against the string.
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

TEST_F(LeakMonitorTest, DumpListsFlaggedStacksAndTheSummary)
{
    {
        CaptureStdout out;
        LeakMonitor_DumpActive();
        EXPECT_EQ(out.Stop(), Line("\n[LeakMonitor] ── Active confirmed leaks ──\n") + Line("  (none)\n"));
    }
    FakeStack stack{12};
    Run(stack, Repeat({}, {1, 50000, 0}, 5), 50000);
    const LeakTrackerStack& s = stack.Stack();

    CaptureStdout out;
    LeakMonitor_DumpActive();
    std::string expected = Line("\n[LeakMonitor] ── Active confirmed leaks ──\n");
    expected += Line(Format("\n  [%d] hash=0x%08x  severity=36  outstanding=6  rate=3000.0 B/s  streak=5",
        stack.Index(), stack.hash));
    expected += Line("  oom_in=327s");
    expected += Line("  state=FLAGGED");
    expected += Line("\n    Backtrace:");
    // The dump prints each address in the same marked form as the notification, followed by its
    // secondary value, here 0.
    for (int i = 0; i < s.depth; i++)
        expected += Line(Format(" 0x%08x:0x%08x", (s.returnAddresses[i] & 0x3FFFFFFFu) | 0x40000000u, 0u));
    // The backtrace closes with the time prefix and a bare line feed, so Line(), which adds \r\n,
    // cannot build it.
    expected += std::string(kPrefix) + "\n";
    expected += Line("\n  ── Summary ──\n");
    expected += Line("  Confirmed leakers:    1\n");
    expected += Line("  Total outstanding:    6\n");
    expected += Line("  Combined rate:        3000.0 B/s\n");
    expected += Line("  Combined OOM in:      327s\n");
    expected += Line("  Combined severity:    36\n");
    expected += Line("  Max single severity:  36\n");
    expected += Line("  Free heap:            1048576\n");
    EXPECT_EQ(out.Stop(), expected);
}

TEST_F(LeakMonitorTest, InitAndDisposeLogTheirLines)
{
    // One capture spans the four calls, so the expected text also fixes their order. The first
    // Dispose() prints the dump before its own line; after it a dump only says that the monitor is
    // not active. The last call leaves the monitor running for TearDown().
    CaptureStdout out;
    LeakMonitor_Dispose();
    LeakMonitor_DumpActive();
    LeakMonitor_Dispose(); // already inactive: nothing
    LeakMonitor_Init(Collect);
    EXPECT_EQ(out.Stop(), Line("[LeakMonitor] Final state:\n") +
                              Line("\n[LeakMonitor] ── Active confirmed leaks ──\n") + Line("  (none)\n") +
                              Line("[LeakMonitor] Disposed\n") + Line("[LeakMonitor] Not active\n") +
                              Line("[LeakMonitor] Initialized (interval=5s, streak=5, OTA=120s, reserve=65536)\n"));
}

} // namespace
