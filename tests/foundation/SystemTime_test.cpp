/*
 * Checks the wall clock, the monotonic clock, setting the system time, and the timestamped log
 * lines of wrintf. The fixture puts FakeClock in place of the real clocks, and the tests move its
 * fields to make time jump. The time functions remember earlier readings, so a warning depends on
 * which calls came before. CaptureStdout collects what is printed, which lets the tests compare
 * warnings and log lines exactly.
 */
#include "foundation/SystemTime.h"
#include "foundation/wrintf.h"
#include "support/CaptureStdout.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>
#include <string>

class SystemTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This is 2024-01-03 12:00:07.500, the moment behind the log prefixes below. The half
        // second leaves room for a small step back within the same second.
        FakeClock::wallMS = 1704283207500ull;
        FakeClock::monoMS = 5000;
        FakeClock::refuseSet = false;
        FakeClock::Install();
    }
    // GoogleTest runs this even after a failed assertion, so the fake clock does not leak into
    // later tests.
    void TearDown() override { FakeClock::Remove(); }
};

TEST_F(SystemTimeTest, WallClockGoingBackWarnsOnceAndIsAccepted)
{
    uint64_t out = 0;
    EXPECT_EQ(SystemTimeMS(&out), 1704283207500ull);
    EXPECT_EQ(out, 1704283207500ull);
    FakeClock::wallMS -= 5000;
    CaptureStdout cap;
    EXPECT_EQ(SystemTimeMS(nullptr), 1704283202500ull);
    // The first call after the jump took the earlier time as its new reference, so this one sees
    // no step back and prints nothing.
    EXPECT_EQ(SystemTimeMS(nullptr), 1704283202500ull);
    EXPECT_EQ(cap.Stop(), "Warning! SystemTimeMS har been reversed by 5000 ms!\r\n");
}

TEST_F(SystemTimeTest, SecondsWarnOnlyWhenTheSecondGoesBack)
{
    struct Case {
        uint64_t backMS;
        const char* printed;
    } cases[] = {
        {5000,
         "Warning! SystemTimeMS har been reversed by 5000 ms!\r\n"
         "Warning! SystemTime har been reversed!\r\n"},
        {300, "Warning! SystemTimeMS har been reversed by 300 ms!\r\n"}, // 07.500 to 07.200: the same second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backMS);
        FakeClock::wallMS = 1704283207500ull;
        // Forgets the previous case's readings; the next call then sets the reference from which
        // the jump is measured.
        SystemTime_ResetHistory();
        EXPECT_EQ(SystemTime(), 1704283207u);
        FakeClock::wallMS -= c.backMS;
        CaptureStdout cap;
        EXPECT_EQ(SystemTime(), (uint32_t)((1704283207500ull - c.backMS) / 1000));
        EXPECT_EQ(SystemTime(), (uint32_t)((1704283207500ull - c.backMS) / 1000));
        EXPECT_EQ(cap.Stop(), c.printed) << "one warning per jump";
    }
    // The log line reads the same clock: its warnings come before the line.
    FakeClock::wallMS = 1704283207500ull;
    SystemTime_ResetHistory();
    EXPECT_EQ(SystemTime(), 1704283207u);
    FakeClock::wallMS -= 5000;
    CaptureStdout cap;
    wrintf("x\r\n");
    EXPECT_EQ(cap.Stop(),
              "Warning! SystemTimeMS har been reversed by 5000 ms!\r\n"
              "Warning! SystemTime har been reversed!\r\n"
              "2024-01-03 12:00:02: x\r\n");
}

TEST_F(SystemTimeTest, SecondsAndMonotonic)
{
    EXPECT_EQ(SystemTime(), 1704283207u);
    FakeClock::monoMS = 123456;
    uint64_t out = 0;
    EXPECT_EQ(SystemMonotonicMS(&out), 123456u);
    EXPECT_EQ(out, 123456u);
    // 123456 ms is cut to whole seconds, not rounded.
    EXPECT_EQ(SystemMonotonic(), 123u);
    FakeClock::monoMS = 100; // going back is accepted silently
    CaptureStdout cap;
    EXPECT_EQ(SystemMonotonicMS(nullptr), 100u);
    EXPECT_EQ(cap.Stop(), "");
}

TEST_F(SystemTimeTest, SetSystemTime)
{
    // A difference of 999 ms is too small to act on and returns 1; from 1000 ms the clock is set,
    // the result is 0 and the flag is raised.
    uint64_t t = FakeClock::wallMS + 999;
    EXPECT_EQ(SetSystemTimeMS(&t), 1);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
    t = FakeClock::wallMS + 1000;
    EXPECT_EQ(SetSystemTimeMS(&t), 0);
    EXPECT_EQ(FakeClock::wallMS, t);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 1);

    // Cleared by hand, because the successful set above left it at 1 and would hide whether the
    // next call raises it.
    g_SystemTimeMS_IsSet = 0;
    EXPECT_EQ(SetSystemTimeMS(nullptr), 0); // NULL counts as 0: set, flag stays clear
    EXPECT_EQ(FakeClock::wallMS, 0u);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);

    // When the platform refuses the new time the result is -1 and the flag stays clear.
    FakeClock::refuseSet = true;
    t = 1704283207500ull;
    EXPECT_EQ(SetSystemTimeMS(&t), -1);
    EXPECT_EQ(g_SystemTimeMS_IsSet, 0);
}

TEST_F(SystemTimeTest, LogLineRules)
{
    // The line ending is judged on the format, not on the finished text: "%s" with "ab\r\n" still
    // gets a second "\r\n". A lone "\n" does not count as an ending, so "\r\n" follows it too.
    const std::string prefix = "2024-01-03 12:00:07: ";
    struct Case {
        const char* fmt;
        const char* arg;
        std::string printed;
    } cases[] = {
        {"hello %s\r\n", "x", prefix + "hello x\r\n"},
        {"hello %s", "x", prefix + "hello x\r\n"},
        {"hello %s\n", "x", prefix + "hello x\n\r\n"},
        {"%s", "ab\r\n", prefix + "ab\r\n\r\n"},
        {"%s", "", prefix + "\r\n"},
    };
    for (const Case& c : cases) {
        CaptureStdout cap;
        wrintf(c.fmt, c.arg);
        EXPECT_EQ(cap.Stop(), c.printed) << c.fmt;
    }
    CaptureStdout cap;
    // The one-character format "x" gets the time prefix but no added line ending, unlike the
    // formats in the table.
    wrintf("x");
    EXPECT_EQ(cap.Stop(), prefix + "x");
}

TEST_F(SystemTimeTest, LongLineIsCutAt2046Characters)
{
    std::string text(3000, 'a');
    CaptureStdout cap;
    wrintf("%s", text.c_str());
    std::string out = cap.Stop();
    // The limit includes the 21-character prefix, so 2025 of the 3000 letters survive. The line
    // ending is added after the cut, which makes 2048.
    ASSERT_EQ(out.size(), 2046u + 2u);
    EXPECT_EQ(out.substr(2046), "\r\n");
    EXPECT_EQ(out.substr(0, 21), "2024-01-03 12:00:07: ");
}
