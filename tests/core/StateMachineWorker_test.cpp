/*
 * Drives the state machine worker one step at a time and compares which tasks ran, how long it
 * slept and what statistics text it built. Sleep, processor time and screen clearing go through
 * hooks into Platform, and both clocks are fakes, so the results are exact and no test waits.
 * Tasks carry a Probe as their context; RunProbe appends its name to g_calls, which Steps clears
 * and returns. This state is static and outlives a test, so SetUp resets it.
 */
#include "core/StateMachineWorker.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Injected sleep, processor clock and screen clearing.
struct Platform {
    static inline std::vector<uint32_t> sleeps;
    // Processor ticks, moved on by RunProbe alone, so a task's share in the statistics follows
    // exactly from its ticksPerCall.
    static inline long cpu = 0;
    static inline int clears = 0;
    static void Sleep(uint32_t us) { sleeps.push_back(us); }
    static long Clock() { return cpu; }
    static void Clear() { clears++; }
};

std::vector<std::string> g_calls;

struct Probe {
    explicit Probe(const char* n) : name(n) {}
    std::string name;
    long ticksPerCall = 0;            // processor ticks the call uses
    bool deleteSelf = false;          // marks itself deleted during the call
    StateMachineWorkerTask* other = nullptr; // deleted during the call
    std::vector<uint64_t> nows;
};

void RunProbe(StateMachineWorkerTask* task, uint64_t now)
{
    Probe* p = (Probe*)task->context;
    g_calls.push_back(p->name);
    p->nows.push_back(now);
    Platform::cpu += p->ticksPerCall;
    if (p->deleteSelf)
        StateMachineWorker_DeleteTask(task);
    if (p->other != nullptr) {
        StateMachineWorker_DeleteTask(p->other);
        // Cleared so that a later call does not delete the task again: the worker frees it when
        // its turn comes, and the pointer dangles from then on.
        p->other = nullptr;
    }
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeClock::monoMS = 1000000;
        FakeClock::wallMS = 1704283207500ull;
        FakeClock::Install();
        Platform::sleeps.clear();
        Platform::cpu = 0;
        Platform::clears = 0;
        // Static, so the table outlives SetUp whether or not the worker keeps the pointer.
        static const StateMachineWorkerHooks hooks = {Platform::Sleep, Platform::Clock, Platform::Clear};
        StateMachineWorker_SetHooks(&hooks);
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        g_calls.clear();
    }
    void TearDown() override
    {
        // Probes are locals of the test body and are already destroyed here, so their tasks may be
        // freed but no longer run.
        StateMachineWorker_Dispose();
        StateMachineWorker_SetHooks(nullptr);
        FakeClock::Remove();
    }
    // n steps on the injected clock; gives the calls they made.
    std::vector<std::string> Steps(int n)
    {
        g_calls.clear();
        for (int i = 0; i < n; i++)
            StateMachineWorker_Work(nullptr);
        return g_calls;
    }
    StateMachineWorkerTask* Task(Probe* p, const char* sub = nullptr)
    {
        return StateMachineWorker_CreateTask(p, RunProbe, p->name.c_str(), sub);
    }
};

using Calls = std::vector<std::string>;

TEST_F(WorkerTest, PriorityTasksEveryStepOrdinaryTasksInTurn)
{
    Probe p{"P"}, q{"Q"}, a{"A"}, b{"B"}, c{"C"};
    StateMachineWorker_CreatePrio(&p, RunProbe);
    StateMachineWorker_CreatePrio(&q, RunProbe);
    Task(&a);
    Task(&b);
    Task(&c);
    // A step calls P and Q in creation order, then a single ordinary task; the fourth step wraps
    // round to A. The turn carries over into the steps below, so the one at 42 is B's and the one
    // at 777 is C's.
    EXPECT_EQ(Steps(4),
              (Calls{"P", "Q", "A", "P", "Q", "B", "P", "Q", "C", "P", "Q", "A"}));

    // A given now reaches every callback and is given back; without one the
    // step reads the monotonic clock.
    uint64_t now = 42;
    EXPECT_EQ(StateMachineWorker_Work(&now), 42u);
    EXPECT_EQ(p.nows.back(), 42u);
    EXPECT_EQ(b.nows.back(), 42u);
    FakeClock::monoMS = 777;
    EXPECT_EQ(StateMachineWorker_Work(nullptr), 777u);
    EXPECT_EQ(c.nows.back(), 777u);
}

TEST_F(WorkerTest, WithoutOrdinaryTasksPrioritiesRunAndNothingSleeps)
{
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    StateMachineWorker_EnableStats();
    Probe p{"P"};
    StateMachineWorker_CreatePrio(&p, RunProbe);
    // Five seconds is past both the throttle period and the one second of the statistics, so
    // either would show if such a step handled it.
    FakeClock::monoMS += 5000;
    EXPECT_EQ(Steps(3), (Calls{"P", "P", "P"}));
    EXPECT_TRUE(Platform::sleeps.empty());
    EXPECT_EQ(g_StateMachineWorker.steps, 0u) << "such a step keeps no statistics";
}

TEST_F(WorkerTest, NamesAndIds)
{
    Probe a{"Spotprice"}, p{"P"}, b{"Logics"};
    StateMachineWorkerTask* ta = StateMachineWorker_CreateTask(&a, RunProbe, "Spotprice", "Polling");
    StateMachineWorkerTask* tp = StateMachineWorker_CreatePrio(&p, RunProbe);
    StateMachineWorkerTask* tb = StateMachineWorker_CreateTask(&b, RunProbe, "Logics", "");
    StateMachineWorkerTask* tc = StateMachineWorker_CreateTask(&b, RunProbe, "Apps", nullptr);
    // The sub name is joined on with a slash unless it is empty or null. Ids come from one counter
    // for both kinds of task, so the priority task takes 1 and Logics gets 2.
    EXPECT_STREQ(ta->name.text, "Spotprice/Polling");
    EXPECT_STREQ(tp->name.text, "");
    EXPECT_STREQ(tb->name.text, "Logics");
    EXPECT_STREQ(tc->name.text, "Apps");
    EXPECT_EQ(ta->id, 0u);
    EXPECT_EQ(tp->id, 1u);
    EXPECT_EQ(tb->id, 2u);
    EXPECT_EQ(tc->id, 3u);
    EXPECT_EQ(ta->context, &a);
    EXPECT_EQ(ta->context2, &a);
}

// Each case suspends task S, which shares the turn order with task N; the
// steps alternate S's turn and N's turn, and "ran" tells whether S ran on
// its turn at the given monotonic and wall time.
TEST_F(WorkerTest, SuspensionUsesUpTheTurnAndEndsOnTime)
{
    enum How { ForMS, Indefinitely, UntilWall, ForMSThenResume };
    struct Turn {
        uint64_t mono;
        uint64_t wall;
        bool ran;
    };
    struct Case {
        const char* what;
        How how;
        uint64_t arg;
        std::vector<Turn> turns;
    };
    const uint64_t m = 1000000, w = 1704283207500ull;
    // The two clocks end a suspension differently. A timed one ends when its end is reached: set
    // at m for 50 ms, S waits at m + 49 and runs at m + 50. A wall time must be passed: for w +
    // 1000, S still waits at w + 1000 and runs at w + 1001. In the fourth case the wall clock runs
    // ahead without effect, as no wake time is set, and the monotonic clock then ends the
    // suspension.
    const Case cases[] = {
        {"for 50 ms", ForMS, 50, {{m, w, false}, {m + 49, w, false}, {m + 50, w, true}, {m + 51, w, true}}},
        {"0 ms is until resumed", Indefinitely, 0, {{m, w, false}, {m + 3600000, w + 3600000, false}}},
        {"until a wall time", UntilWall, w + 1000,
         {{m, w, false}, {m + 1000, w + 1000, false}, {m + 1001, w + 1001, true}, {m + 1002, w + 1002, true}}},
        {"wall time also ends a timed suspension only when set", ForMS, 5000,
         {{m, w + 999999, false}, {m + 5000, w, true}}},
        {"resumed", ForMSThenResume, 5000, {{m, w, true}, {m + 1, w, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateMachineWorker_Dispose();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        FakeClock::monoMS = m;
        FakeClock::wallMS = w;
        SystemTime_ResetHistory();
        Probe s{"S"}, n{"N"};
        StateMachineWorkerTask* ts = Task(&s);
        Task(&n);
        switch (c.how) {
        case ForMS: StateMachineWorker_SuspendTask(ts, c.arg); break;
        case Indefinitely: StateMachineWorker_SuspendTask(ts, 0); break;
        case UntilWall: StateMachineWorker_SuspendTaskUntil(ts, c.arg); break;
        case ForMSThenResume:
            StateMachineWorker_SuspendTask(ts, c.arg);
            StateMachineWorker_ResumeTask(ts);
            break;
        }
        for (const Turn& t : c.turns) {
            FakeClock::wallMS = t.wall;
            SystemTime_ResetHistory(); // a wall clock set back is part of a case, not a fault
            g_calls.clear();
            uint64_t now = t.mono;
            StateMachineWorker_Work(&now); // S's turn
            StateMachineWorker_Work(&now); // N's turn: N always runs
            // A suspended S still uses up its step. If the worker went on to the next task
            // instead, N would be listed twice.
            EXPECT_EQ(g_calls, t.ran ? (Calls{"S", "N"}) : (Calls{"N"})) << "at mono " << t.mono;
        }
        if (c.turns.back().ran) {
            EXPECT_EQ(ts->suspendedUntil, 0u);
            EXPECT_EQ(ts->wakeAt, 0u);
        }
    }
}

TEST_F(WorkerTest, ResumeClearsTheWakeTime)
{
    Probe s{"S"};
    StateMachineWorkerTask* ts = Task(&s);
    StateMachineWorker_SuspendTaskUntil(ts, 123);
    StateMachineWorker_ResumeTask(ts);
    EXPECT_EQ(ts->suspendedUntil, 0u);
    EXPECT_EQ(ts->wakeAt, 0u);
    // Suspending by time keeps a wake time set before.
    StateMachineWorker_SuspendTaskUntil(ts, 456);
    StateMachineWorker_SuspendTask(ts, 10);
    EXPECT_EQ(ts->wakeAt, 456u);
    // Both fields hold absolute times, but on different clocks: wakeAt is the wall time as given,
    // suspendedUntil a monotonic time, here 1000000 + 10.
    EXPECT_EQ(ts->suspendedUntil, FakeClock::monoMS + 10);
}

TEST_F(WorkerTest, DeletedTasksAreFreedWhenMetAndNeverCalledAgain)
{
    Probe p{"P"}, self{"Self"}, a{"A"}, b{"B"}, victim{"Victim"};
    p.deleteSelf = true;
    self.deleteSelf = true;
    StateMachineWorker_CreatePrio(&p, RunProbe);
    Task(&a);
    Task(&self);
    StateMachineWorkerTask* tv = Task(&victim);
    a.other = tv; // A deletes Victim before its turn
    Task(&b);
    // Deleting only marks a task, so a callback can delete itself while the worker is still using
    // its record. Step one runs P and A, which marks P and Victim. Step two drops P and runs Self.
    // Step three is spent on freeing Victim. Steps four to six call B and A and then free Self.
    EXPECT_EQ(g_StateMachineWorker.prios.count, 1);
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 4);

    EXPECT_EQ(Steps(1), (Calls{"P", "A"}));
    EXPECT_EQ(g_StateMachineWorker.prios.count, 1) << "still listed until the next step";
    EXPECT_EQ(Steps(1), (Calls{"Self"}));
    EXPECT_EQ(g_StateMachineWorker.prios.count, 0);
    EXPECT_EQ(Steps(1), (Calls{})) << "Victim's turn frees it";
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 3);
    EXPECT_EQ(Steps(3), (Calls{"B", "A"})) << "Self is freed on its next turn";
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 2);
    EXPECT_EQ(Steps(4), (Calls{"B", "A", "B", "A"}));
}

TEST_F(WorkerTest, TaskCreatedDuringACallJoinsTheTurnOrder)
{
    struct Spawner {
        // Has to stay the first member: RunProbe takes the same context pointer for a Probe, which
        // works only while the probe sits at the start of Spawner.
        Probe probe{"Spawner"};
        Probe child{"Child"};
        Spawner() = default;
        bool done = false;
    } sp;
    auto spawn = [](StateMachineWorkerTask* task, uint64_t now) {
        Spawner* s = (Spawner*)task->context;
        RunProbe(task, now);
        if (!s->done) {
            s->done = true;
            StateMachineWorker_CreateTask(&s->child, RunProbe, "Child", nullptr);
        }
    };
    Probe a{"A"};
    StateMachineWorker_CreateTask(&sp, spawn, "Spawner", nullptr);
    Task(&a);
    // The new task goes to the end of the order, giving Spawner, A, Child, so its first turn comes
    // before Spawner's second.
    EXPECT_EQ(Steps(5), (Calls{"Spawner", "A", "Child", "Spawner", "A"}));
}

TEST_F(WorkerTest, SleepsOnEveryStepThatServedATask)
{
    Probe a{"A"}, b{"B"};
    StateMachineWorkerTask* ta = Task(&a);
    Task(&b);
    // Suspended without a time limit, so two of the next four steps make no call, yet they sleep
    // like the others.
    StateMachineWorker_SuspendTask(ta, 0);
    Steps(4);
    EXPECT_EQ(Platform::sleeps, (std::vector<uint32_t>{0, 0, 0, 0})) << "throttle off: usleep(0)";
    Platform::sleeps.clear();
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
    Steps(3);
    EXPECT_EQ(Platform::sleeps, (std::vector<uint32_t>{100, 100, 100})) << "a suspended turn sleeps too";
}

// One ordinary task, so every step completes a pass. Each period gets the
// given number of passes, the last of them at the check time.
TEST_F(WorkerTest, ThrottleAdjustsTheSleepOncePerPeriod)
{
    struct Case {
        const char* what;
        uint32_t step;
        uint64_t period;
        std::vector<uint32_t> passes;     // per period
        std::vector<uint32_t> sleepAfter; // after each check
        bool atMinimum;                   // after the last check
    };
    // The target is 100 passes per second with a tolerance of 5: 95 and 105 leave the sleep alone,
    // 106 adds a step and 94 takes one off. A cut that would not leave the sleep above zero is
    // skipped, so with step 10 it stops at 10, and with step 40 it goes 100, 60, 20 and stays.
    // Passes are first turned into a rate: 212 in 2 s is 106, 56 in 500 ms is 112.
    const Case cases[] = {
        {"on target", 10, 1000, {100}, {100}, false},
        {"within tolerance", 10, 1000, {105, 95}, {100, 100}, false},
        {"too fast", 10, 1000, {106, 106}, {110, 120}, false},
        {"too slow", 10, 1000, {94}, {90}, false},
        {"too slow down to the floor", 10, 1000,
         {94, 94, 94, 94, 94, 94, 94, 94, 94, 94, 94}, {90, 80, 70, 60, 50, 40, 30, 20, 10, 10, 10}, true},
        {"floor is left again", 10, 1000, {50, 50, 50, 50, 50, 50, 50, 50, 50, 200}, {90, 80, 70, 60, 50, 40, 30, 20, 10, 20}, false},
        {"a step larger than the sleep never wraps", 40, 1000, {10, 10, 10, 10}, {60, 20, 20, 20}, true},
        {"rate per second over a 2 s period", 10, 2000, {200, 212, 188}, {100, 110, 100}, false},
        {"rate per second over a 500 ms period", 10, 500, {50, 56, 44}, {100, 110, 100}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateMachineWorker_Dispose();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        FakeClock::monoMS = 1000000;
        Probe a{"A"};
        Task(&a);
        StateMachineWorker_SetThrottle(1, 100, 5, c.step, c.period);
        uint64_t check = 1000000 + c.period;
        for (size_t i = 0; i < c.passes.size(); i++) {
            // One millisecond short of the check, so these passes count towards the period without
            // ending it; the last pass lands on the check time and triggers the adjustment.
            uint64_t during = check - 1;
            for (uint32_t k = 0; k + 1 < c.passes[i]; k++)
                StateMachineWorker_Work(&during);
            EXPECT_EQ(g_StateMachineWorker.throttle.sleep, i == 0 ? 100u : c.sleepAfter[i - 1]);
            StateMachineWorker_Work(&check);
            EXPECT_EQ(g_StateMachineWorker.throttle.sleep, c.sleepAfter[i]) << "period " << i;
            EXPECT_EQ(Platform::sleeps.back(), c.sleepAfter[i]) << "the new sleep applies at once";
            check += c.period;
        }
        EXPECT_EQ(g_StateMachineWorker.throttle.atMinimum, c.atMinimum);
    }
}

TEST_F(WorkerTest, ThrottleSwitchedOff)
{
    struct Case {
        const char* what;
        int enabled;
        uint64_t period;
    };
    const Case cases[] = {{"disabled", 0, 1000}, {"period 0", 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Switched on first, so that the zeros below come from switching off and not from the
        // state of a fresh worker.
        StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000);
        StateMachineWorker_SetThrottle(c.enabled, 100, 5, 10, c.period);
        EXPECT_EQ(g_StateMachineWorker.throttle.enabled, 0);
        EXPECT_EQ(g_StateMachineWorker.throttle.sleep, 0u);
        EXPECT_EQ(g_StateMachineWorker.throttle.target, 0);
        Probe a{"A"};
        StateMachineWorkerTask* t = Task(&a);
        Platform::sleeps.clear();
        uint64_t now = 1000000;
        for (int i = 0; i < 3; i++, now += 5000)
            StateMachineWorker_Work(&now);
        EXPECT_EQ(Platform::sleeps, (std::vector<uint32_t>{0, 0, 0}));
        StateMachineWorker_DeleteTask(t);
        // This step is the deleted task's turn and frees it before its probe goes out of scope, so
        // the next case starts without ordinary tasks.
        StateMachineWorker_Work(&now);
    }
}

TEST_F(WorkerTest, StatisticsTextOncePerSecond)
{
    Probe a{"Alpha"}, b{"Beta"};
    a.ticksPerCall = 30;
    b.ticksPerCall = 10;
    Task(&a);
    Task(&b, "sub");
    {
        CaptureStdout cap;
        StateMachineWorker_ToggleStats();
        EXPECT_NE(cap.Stop().find("StateMachineWorker stats enabled!\r\n"), std::string::npos);
    }
    EXPECT_EQ(Platform::clears, 1);

    Steps(2); // a pass within the first second
    CaptureStdout cap;
    FakeClock::monoMS += 1000;
    Steps(2); // the pass that reaches the next second prints
    // Two steps make one pass here, so the second holds 4 steps and 2 passes. Alpha used 2 x 30 of
    // the 80 ticks, which is 75%, and Beta 2 x 10, which is 25%. The averages read ? or 00.00%
    // until their windows are full, while the maximum already shows the highest share so far.
    const std::string expect =
        "Main: 4/s                   \r\n"
        "Avg: ?/s                   \r\n"
        "Throttling: OFF\r\n"
        "---------------- Tasks (2/s) ----------------\r\n"
        "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n"
        "T000:\t75.00%\t00.00%\t\t75.00%\t\tAlpha\r\n"
        "T001:\t25.00%\t00.00%\t\t25.00%\t\tBeta/sub\r\n"
        "     \t100.00%\t00.00%\t\t100.00%\r\n"
        "----------------------------------------------\r\n"
        "\r\n";
    EXPECT_EQ(cap.Stop(), expect);
    EXPECT_EQ(Platform::clears, 2);
    EXPECT_EQ(a.ticksPerCall, 30);
}

TEST_F(WorkerTest, StatisticsAveragesNeedTheirWindows)
{
    Probe a{"A"}, idle{""};
    a.ticksPerCall = 5;
    Task(&a);
    StateMachineWorker_CreateTask(&idle, RunProbe, "", nullptr);
    // A period of 1000000 ms lies far beyond the 60 s of this test, so no check changes the sleep
    // and the text keeps showing 100.
    StateMachineWorker_SetThrottle(1, 100, 5, 10, 1000000);
    StateMachineWorker_EnableStats();
    g_StateMachineWorker.print = 0; // collect only
    for (int second = 1; second <= 60; second++) {
        FakeClock::monoMS += 1000;
        Steps(2);
        const std::string text = g_StateMachineWorker.text.text;
        SCOPED_TRACE(second);
        // The step average first appears in the eleventh second, at 2 steps per second, while the
        // task averages need the sixtieth. Until then A's average reads 00.00%, although A uses
        // all the ticks because idle spends none.
        EXPECT_EQ(text.find("Avg: ?/s") != std::string::npos, second < 11);
        if (second == 11) {
            EXPECT_NE(text.find("Avg: 2/s"), std::string::npos) << text;
        }
        EXPECT_NE(text.find("Throttling: 100 (0.100ms)\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\t\tNoName\r\n"), std::string::npos) << "an empty name";
        const char* avg = second < 60 ? "T000:\t100.00%\t00.00%\t\t100.00%\t\tA\r\n"
                                      : "T000:\t100.00%\t100.00%\t\t100.00%\t\tA\r\n";
        EXPECT_NE(text.find(avg), std::string::npos) << text;
    }
    StateMachineWorker_ToggleStats();
    EXPECT_EQ(g_StateMachineWorker.collect, 0);
}

TEST_F(WorkerTest, DisposeFreesEverythingAndStops)
{
    Probe a{"A"}, p{"P"};
    Task(&a);
    StateMachineWorker_CreatePrio(&p, RunProbe);
    StateMachineWorker_Dispose();
    EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
    EXPECT_EQ(g_StateMachineWorker.prios.count, 0);
    uint64_t now = 5;
    // A disposed worker returns 0 instead of the given time and calls nothing; once initialised
    // again it gives the time back even without tasks.
    EXPECT_EQ(StateMachineWorker_Work(&now), 0u);
    EXPECT_TRUE(g_calls.empty());
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    EXPECT_EQ(StateMachineWorker_Work(&now), 5u);
}

} // namespace
