/*
 * Steps the state machine worker by hand against a fake wall clock and a fake monotonic clock, so
 * the tests decide when a scheduled job is due. Jobs are found and removed by their context
 * pointer; here that is a Calls object, to which Record appends the next due time it is given. The
 * scheduler runs as a task of the worker, so the worker is initialised before it and disposed
 * after it.
 */
#include "core/Scheduler.h"

#include "core/StateMachineWorker.h"
#include "foundation/LeakTracker.h"
#include "foundation/WAllocator.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>
#include <vector>

namespace {
// Doubles as a job's context and so as its key: jobs that must be told apart need separate Calls
// objects.
struct Calls {
    std::vector<uint64_t> nextDue;
    bool removeOther = false;
    void* other = nullptr;
};

void Record(void* context, uint64_t, uint64_t, uint64_t nextDue)
{
    Calls* calls = (Calls*)context;
    calls->nextDue.push_back(nextDue);
    if (calls->removeOther)
        Scheduler_Remove(calls->other);
}
} // namespace

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 12:00:07.500 UTC, halfway between two 15 second marks, so an aligned job has a remainder
        // to round away.
        FakeClock::wallMS = 1704283207500ull;
        FakeClock::monoMS = 100000000ull;
        FakeClock::Install();
        ASSERT_EQ(StateMachineWorker_Initialize(), 0);
        ASSERT_EQ(Scheduler_Initialize(), 0);
        ASSERT_EQ(Scheduler_Initialize(), 1);
    }
    void TearDown() override
    {
        Scheduler_Dispose();
        StateMachineWorker_Dispose();
        FakeClock::Remove();
    }
    // The scheduler is the one ordinary task: every step serves it.
    static void Step() { StateMachineWorker_Work(&FakeClock::monoMS); }
};

TEST(SchedulerAlign, Table)
{
    // The result is strictly later than now: exactly 12:00 with one hour gives 13:00. Slots count
    // from midnight UTC and start afresh there, so 7 h slots begin at 00, 07, 14 and 21, and the
    // one after 22:00 is midnight, not 05:00. Interval 0 and 30 days plus 1 ms give 0.
    struct Case {
        uint64_t now, interval, next;
    } cases[] = {
        {1704283207500ull, 15000, 1704283215000ull}, // 12:00:07.500 -> 12:00:15
        {1704283259000ull, 15000, 1704283260000ull}, // 12:00:59 -> 12:01:00
        {1704319200000ull, 25200000, 1704326400000ull}, // 22:00 + 7 h -> midnight
        {1704283207500ull, 1000, 1704283208000ull},
        {1704283200000ull, 3600000, 1704286800000ull},
        {1704283207500ull, 0, 0},
        {1704283207500ull, 2592000001ull, 0},
        {1704283207500ull, 1ull << 32, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Scheduler_Align(c.now, c.interval), c.next) << c.now << " " << c.interval;
}

TEST_F(SchedulerTest, OneShotRunsOnceAndIsGone)
{
    Calls calls;
    ASSERT_NE(Scheduler_New(&calls, Record, 1000, 0), nullptr);
    Step();
    EXPECT_TRUE(calls.nextDue.empty());
    FakeClock::monoMS += 1000;
    Step();
    Step();
    EXPECT_EQ(calls.nextDue, (std::vector<uint64_t>{0}));
    EXPECT_EQ(Scheduler_Get(&calls), nullptr);
    // 1 means that no job has this context; removing a job that is still listed gives 0.
    EXPECT_EQ(Scheduler_Remove(&calls), 1);
}

TEST_F(SchedulerTest, RepeatingJobCatchesUpOneIntervalPerPass)
{
    Calls calls;
    ScheduledJob* job = Scheduler_New(&calls, Record, 3600000, SCHEDULER_REPEAT);
    ASSERT_NE(job, nullptr);
    // Each run moves the due time on by one interval from the old due time, not from now: 9000000
    // ms late becomes 5400000, then 1800000, then 1800000 ahead. That makes three runs, and the
    // last two of the five steps find nothing due.
    job->nextDue = FakeClock::monoMS - 9000000ull; // due 2.5 hours ago
    for (int i = 0; i < 5; ++i)
        Step();
    ASSERT_EQ(calls.nextDue.size(), 3u);
    EXPECT_GT(job->nextDue, FakeClock::monoMS);
}

TEST_F(SchedulerTest, WallClockAlignedJob)
{
    Calls calls;
    ScheduledJob* job = Scheduler_New(&calls, Record, 15000, SCHEDULER_WALLCLOCK | SCHEDULER_REPEAT | SCHEDULER_ALIGNED);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->nextDue, 1704283215000ull);
    // Just the wall clock moves, to the exact due time; the monotonic clock stands still, so the
    // job has to be judged by wall time.
    FakeClock::wallMS = 1704283215000ull;
    Step();
    EXPECT_EQ(calls.nextDue, (std::vector<uint64_t>{1704283230000ull}));
}

TEST_F(SchedulerTest, CallbackMayRemoveJobs)
{
    Calls first, second, third;
    Scheduler_New(&first, Record, 0, SCHEDULER_REPEAT);
    Scheduler_New(&second, Record, 0, SCHEDULER_REPEAT);
    Scheduler_New(&third, Record, 0, SCHEDULER_REPEAT);
    first.removeOther = true;
    first.other = &second;
    Step();
    EXPECT_EQ(first.nextDue.size(), 1u);
    EXPECT_TRUE(second.nextDue.empty());
    EXPECT_EQ(third.nextDue.size(), 1u);
    EXPECT_EQ(Scheduler_Get(&second), nullptr);
    first.other = &first; // and itself
    Step();
    EXPECT_EQ(Scheduler_Get(&first), nullptr);
    EXPECT_NE(Scheduler_Get(&third), nullptr);
}

TEST_F(SchedulerTest, ForeignTaskContextIsRefused)
{
    StateMachineWorkerTask fake = {};
    int other = 0;
    fake.context = &other;
    CaptureStdout cap;
    Scheduler_Work(&fake, 0);
    EXPECT_NE(cap.Stop().find("Scheduler_Work: Invalid StateMachineTask context!\r\n"), std::string::npos);
}

namespace {
// Blocks handed out and not yet given back, as the leak tracker counts them.
int32_t LiveBlocks()
{
    const LeakTrackerCounters* c = LeakTracker_GetCounters();
    return c->totalAllocCalls - c->totalFreeCalls;
}
} // namespace

// The fixture is not used, because the count must begin before the worker and the scheduler
// allocate and end after both are disposed.
TEST(SchedulerRecords, EveryJobRecordIsGivenBack)
{
    FakeClock::monoMS = 100000000ull;
    FakeClock::Install();
    WAllocator_Free(WAllocator_Alloc(1)); // the tracker is running before the count starts
    const int32_t before = LiveBlocks();
    const int32_t unmatched = LeakTracker_GetCounters()->unmatchedFrees;
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    ASSERT_EQ(Scheduler_Initialize(), 0);
    Calls a, b, c, d;
    ASSERT_NE(Scheduler_New(&a, Record, 1000, 0), nullptr);
    ASSERT_NE(Scheduler_New(&b, Record, 0, SCHEDULER_REPEAT), nullptr);
    ASSERT_NE(Scheduler_New(&c, Record, 60000, SCHEDULER_WALLCLOCK | SCHEDULER_REPEAT | SCHEDULER_ALIGNED), nullptr);
    ASSERT_NE(Scheduler_New(&d, Record, 3600000, SCHEDULER_REPEAT), nullptr);
    b.removeOther = true; // removed from inside a callback, and removed while still pending
    b.other = &b;
    // Of the four jobs b alone is due in this step; a and c stay pending for Scheduler_Dispose to
    // free.
    StateMachineWorker_Work(&FakeClock::monoMS);
    EXPECT_EQ(Scheduler_Get(&b), nullptr);
    EXPECT_EQ(Scheduler_Remove(&d), 0);
    // Jobs still pending when the scheduler goes are freed with it.
    Scheduler_Dispose();
    EXPECT_EQ(g_Scheduler, nullptr);
    StateMachineWorker_Dispose();
    FakeClock::Remove();
    EXPECT_EQ(LiveBlocks(), before);
    EXPECT_EQ(LeakTracker_GetCounters()->unmatchedFrees, unmatched);
}
