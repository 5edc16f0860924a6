/*
 * Checks how a ScheduleDateTime is filled from text, from separate fields and from an epoch, and
 * how it moves by days. Expected local texts assume a zone one hour ahead of UTC in winter and two
 * in summer, which the fixture's member pins. The tests read back the epoch together with the
 * texts, so a change that updates one and leaves the other stale shows up. Failures are told apart
 * by negative codes.
 */
#include "services/DateTime.h"

#include "support/PinnedZone.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class DateTimeTest : public ::testing::Test {
protected:
    // Built anew with the fixture for each test and destroyed after it, so no test depends on the
    // host's zone.
    PinnedZone zone;
};

TEST_F(DateTimeTest, ParseTakesTheFourLengthsAndRefusesTheRest)
{
    struct Case {
        const char* text;
        // The failure code follows the text's length: 19 or 16 characters give -2, 10 give -3, 8
        // give -4 and other lengths -1. A well-formed date whose result cannot be written gives
        // -5.
        int result;
        // Null marks a row that must fail and selects the unchanged-record check.
        const char* local;
        const char* utc;
    };
    const Case cases[] = {
        {"2025-06-01 12:34:56", 0, "2025-06-01 12:34:56", "2025-06-01 10:34:56"},
        {"2025-01-15 12:34:56", 0, "2025-01-15 12:34:56", "2025-01-15 11:34:56"},
        {"2025-06-01 12:34", 0, "2025-06-01 12:34:00", "2025-06-01 10:34:00"},
        {"2025-06-01", 0, "2025-06-01 00:00:00", "2025-05-31 22:00:00"},
        {"08:00:00", 0, "1970-01-01 08:00:00", "1970-01-01 07:00:00"},
        {"2025-13-01", 0, "2026-01-01 00:00:00", "2025-12-31 23:00:00"}, // normalised as the calendar does
        {"", -1, nullptr, nullptr},
        {"2025-06-01T12", -1, nullptr, nullptr},
        {"2025-06-01 12:3", -1, nullptr, nullptr},
        {"2025-06-01 12:34:5x", -2, nullptr, nullptr},
        {"2025-06-01 12:34:-5", -2, nullptr, nullptr},
        {"2025-06-01 12 34 56", -2, nullptr, nullptr},
        {"2025-06-01 12:3x", -2, nullptr, nullptr},
        {"2025-06-0x", -3, nullptr, nullptr},
        {"+025-06-01", -3, nullptr, nullptr},
        {"9999999999", -3, nullptr, nullptr},
        {"2025-6-1", -4, nullptr, nullptr},
        {"08:00:0x", -4, nullptr, nullptr},
        {" 8:00:00", -4, nullptr, nullptr},
        {"99999-01-1", -5, nullptr, nullptr}, // a year of five digits has no 19-character text
    };
    for (const Case& c : cases) {
        ScheduleDateTime dt;
        // A known epoch beforehand lets a failing row prove that nothing was overwritten.
        DateTime_SetEpoch(&dt, 12345);
        EXPECT_EQ(DateTime_Parse(&dt, c.text), c.result) << c.text;
        if (c.local != nullptr) {
            EXPECT_STREQ(dt.localText, c.local) << c.text;
            EXPECT_STREQ(dt.utcText, c.utc) << c.text;
            EXPECT_EQ(std::string(dt.localDate) + " " + dt.localTime, c.local) << c.text;
        } else {
            EXPECT_EQ(dt.epoch, 12345) << c.text << ": a failed parse leaves the record";
        }
    }
}

TEST_F(DateTimeTest, AddDaysKeepsTheWallClockAcrossBothChanges)
{
    struct Case {
        const char* from;
        int days;
        const char* to;
        // Real hours elapsed, 23 when the clock goes forward overnight and 25 when it goes back; 0
        // skips the check.
        int64_t hours;
    };
    const Case cases[] = {
        {"2025-03-29 12:00:00", 1, "2025-03-30 12:00:00", 23},
        {"2025-10-25 12:00:00", 1, "2025-10-26 12:00:00", 25},
        {"2025-03-30 12:00:00", -1, "2025-03-29 12:00:00", -23},
        {"2025-01-31 12:00:00", 30, "2025-03-02 12:00:00", 0},
    };
    for (const Case& c : cases) {
        ScheduleDateTime dt;
        ASSERT_EQ(DateTime_Parse(&dt, c.from), 0);
        int64_t before = dt.epoch;
        ASSERT_EQ(DateTime_AddDays(&dt, c.days), 0);
        EXPECT_STREQ(dt.localText, c.to) << c.from;
        if (c.hours != 0) {
            EXPECT_EQ(dt.epoch - before, c.hours * 3600) << c.from;
        }
    }
}

TEST_F(DateTimeTest, SetKeepsNegativeFieldsAndNormalises)
{
    ScheduleDateTime dt;
    // January 32 rolls over to February 1.
    ASSERT_EQ(DateTime_New(&dt, 2025, 1, 32, 7, 30, 0), 0);
    EXPECT_STREQ(dt.localText, "2025-02-01 07:30:00");
    // -1 keeps a field, while 0 is a real value, so the date stays and the time becomes midnight.
    ASSERT_EQ(DateTime_Set(&dt, -1, -1, -1, 0, 0, 0), 0);
    EXPECT_STREQ(dt.localText, "2025-02-01 00:00:00");
    EXPECT_EQ(dt.local.tm_wday, 6); // a Saturday
}

TEST_F(DateTimeTest, TheEndedMarkerFormats)
{
    ScheduleDateTime dt;
    // The largest unsigned 32-bit value, too big for a signed 32-bit time.
    ASSERT_EQ(DateTime_SetEpoch(&dt, 4294967295LL), 0);
    EXPECT_STREQ(dt.utcText, "2106-02-07 06:28:15");
    EXPECT_STREQ(dt.localText, "2106-02-07 07:28:15");
    EXPECT_EQ(DateTime_Order(&dt), 4294967295ull);
    // Here -1 is a valid time, one second before 1970.
    ASSERT_EQ(DateTime_SetEpoch(&dt, -1), 0);
    EXPECT_STREQ(dt.utcText, "1969-12-31 23:59:59");
    EXPECT_GT(DateTime_Order(&dt), 4294967295ull) << "before 1970 orders after every later time";
    // Falls beyond the year 9999, so it is refused.
    EXPECT_EQ(DateTime_SetEpoch(&dt, 400000000000LL), -3);
}

} // namespace
