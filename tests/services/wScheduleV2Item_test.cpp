/*
 * Feeds JSON texts of schedule items to the reader and checks the result, the logged finding code,
 * the filled record and the text written back, then the behaviour over time through Process, Work
 * and GetEvents. Small builders make each text from a valid or minimal item with some part
 * changed, so a failing case points at that part. The fixture installs a fake clock and pins the
 * time zone, because the expected values are local times. Each test releases the items it read
 * with Dispose.
 */
#include "services/wScheduleV2Item.h"

#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/PinnedZone.h"
#include "support/ScheduleItems.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using scheduletest::EventRecorder;
using scheduletest::Read;
using scheduletest::Written;

namespace {

// Members of a complete, valid item; each read case replaces or drops one.
using Members = std::vector<std::pair<std::string, std::string>>;

// The baseline that reads without findings: the "full" case below expects result 0 and code 0.
// Values are raw JSON, so a text value carries its own quotes. The vector keeps the members in
// this order, which a map would sort.
Members FullItem()
{
    return {
        {"uuid", R"("6c1f4a8e-2b7d-4e4a-9c1e-0a1b2c3d4e5f")"},
        {"title", R"("Office hours")"},
        {"description", R"("Weekdays")"},
        {"startDate", R"("2025-06-01")"},
        {"endDate", R"("2025-12-31")"},
        {"holidays", R"("exclude")"},
        {"outputs", R"(["heat", "light"])"},
        {"priority", "3"},
        {"value", R"({"enabled": true, "value": 21.5})"},
        {"excludes", R"({"range": [{"start": "2025-07-01", "end": "2025-07-08"}], "event": [{"start": "2025-06-09 08:00:00"}]})"},
        {"repeat", R"({"type": "week", "every": 1, "days": ["mon", "fri"], "time": [{"start": "08:00:00", "end": "17:00:00"}], "range": [{"start": "jan,1", "end": "dec,31"}]})"},
    };
}

// Joins the members into one JSON object without escaping anything, so names and values must
// already be valid JSON pieces.
std::string Text(const Members& members)
{
    std::string text = "{";
    for (const auto& [name, value] : members) {
        // The text starts as a lone brace, so a length above 1 means a member is already in it and
        // a comma is due.
        if (text.size() > 1)
            text += ",";
        text += "\"" + name + "\":" + value;
    }
    return text + "}";
}

// Works on its own copy of the list, so the caller's full item stays intact for the next case. A
// null value drops the member, another value replaces it, and a name that is not in the list is
// appended. Dropping a name that is not there changes nothing. Calls can be nested to change two
// members.
Members With(Members members, const std::string& name, const char* value)
{
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->first == name) {
            // Erasing invalidates the iterator, which is harmless here because the function
            // returns before the loop would advance it.
            if (value == nullptr)
                members.erase(it);
            else
                it->second = value;
            return members;
        }
    }
    if (value != nullptr)
        members.push_back({name, value});
    return members;
}

// The week rule with one member replaced (NULL drops it).
std::string Week(const char* member, const char* value)
{
    // The map sorts by name, so the rule is written as days, every, range, time, type. The type
    // therefore comes last, and the cases below expect the rule to be read in that order too.
    std::map<std::string, std::string> m = {
        {"type", R"("week")"},
        {"every", "1"},
        {"days", R"(["mon"])"},
        {"time", R"([{"start": "08:00:00", "end": "17:00:00"}])"},
        {"range", R"([{"start": "jan,1", "end": "dec,31"}])"},
    };
    if (value == nullptr)
        m.erase(member);
    else
        m[member] = value;
    std::string text = "{";
    // The comma is chosen by the same length test as in Text. The parentheses matter: the right
    // side is built as a std::string first, and the comma or empty literal is then joined to it.
    for (const auto& [name, v] : m)
        text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":" + v);
    return text + "}";
}

// Takes the number behind the first marker in the captured output; atoi stops at the first
// character that is not a digit. Without a marker it gives -1, which differs from a logged 0, so a
// case can tell "no findings" from "nothing logged".
int LoggedCode(const std::string& log)
{
    size_t at = log.find("wScheduleV2Item.needSave: ");
    if (at == std::string::npos)
        return -1;
    return atoi(log.c_str() + at + strlen("wScheduleV2Item.needSave: "));
}

// Gives each test a fake clock and a fixed zone. The zone is a member, so it is in place before
// SetUp runs and is released after TearDown.
class ScheduleItemTest : public ::testing::Test {
protected:
    void SetUp() override { FakeClock::Install(); }
    void TearDown() override { FakeClock::Remove(); }
    PinnedZone zone;
};

// Result 0 means a clean read, 1 an item that was read but has findings, and -2 a text whose
// startDate is missing or malformed. The code identifies the finding, and a clean read still logs
// code 0. Result 1 also goes with needSave set to 1 in the item.
TEST_F(ScheduleItemTest, ReadMarksEachFindingWithItsCode)
{
    std::vector<std::string> weekRules;
    struct Case {
        const char* label;
        std::string text;
        int result;
        int code;
    };
    const Members full = FullItem();
    const std::string mon = "[\"mon\"]";
    // Several members have one code for being absent and another for being present but unusable:
    // an exclude range without its end gives 16, one whose end is "x" gives 15. A later finding
    // replaces an earlier one, so a missing title (3) together with a missing priority (10) logs
    // 10. Day 287 is 256 + 31 and would pass as 31 if it were cut to eight bits before the range
    // check. The pointer from Week(...).c_str() lives until the end of the whole expression, long
    // enough for With to copy it.
    const std::vector<Case> cases = {
        {"full", Text(full), 0, 0},
        {"okt is October", Text(With(full, "repeat", Week("range", R"([{"start": "okt,5", "end": "dec,24"}])").c_str())), 0, 0},
        {"every 0", Text(With(full, "repeat", Week("every", "0").c_str())), 0, 0},
        {"no uuid", Text(With(full, "uuid", nullptr)), 1, 2},
        {"bad uuid", Text(With(full, "uuid", R"("6c1f4a8e")")), 1, 1},
        {"no title", Text(With(full, "title", nullptr)), 1, 3},
        {"title not text", Text(With(full, "title", "7")), 1, 3},
        {"no description", Text(With(full, "description", nullptr)), 1, 4},
        {"no holidays", Text(With(full, "holidays", nullptr)), 1, 6},
        {"odd holidays", Text(With(full, "holidays", R"("sometimes")")), 1, 5},
        {"no outputs", Text(With(full, "outputs", nullptr)), 1, 9},
        {"no priority", Text(With(full, "priority", nullptr)), 1, 10},
        {"no value", Text(With(full, "value", nullptr)), 1, 13},
        {"no value/enabled", Text(With(full, "value", R"({"value": 1})")), 1, 12},
        {"no value/value", Text(With(full, "value", R"({"enabled": false})")), 1, 11},
        {"no excludes", Text(With(full, "excludes", nullptr)), 1, 20},
        {"range incomplete", Text(With(full, "excludes", R"({"range": [{"start": "2025-07-01"}], "event": []})")), 1, 16},
        {"range not parsed", Text(With(full, "excludes", R"({"range": [{"start": "2025-07-01", "end": "x"}], "event": []})")), 1, 15},
        {"event without start", Text(With(full, "excludes", R"({"range": [], "event": [{}]})")), 1, 19},
        {"event start bad", Text(With(full, "excludes", R"({"range": [], "event": [{"start": "2025-06-09 8:00"}]})")), 1, 18},
        {"move bad", Text(With(full, "excludes", R"({"range": [], "event": [{"start": "2025-06-09 08:00:00", "move": "x", "end": "y"}]})")), 1, 17},
        {"last finding counts", Text(With(With(full, "title", nullptr), "priority", nullptr)), 1, 10},
        {"no repeat", Text(With(full, "repeat", nullptr)), 1, 31},
        {"repeat no type", Text(With(full, "repeat", "{}")), 1, 30},
        {"repeat daily", Text(With(full, "repeat", R"({"type": "daily"})")), 1, 29},
        {"once without time", Text(With(full, "repeat", R"({"type": "once"})")), 1, 29},
        {"once time bad", Text(With(full, "repeat", R"({"type": "once", "time": {"start": "8:00", "end": "17:00:00"}})")), 1, 29},
        {"no days", Text(With(full, "repeat", Week("days", nullptr).c_str())), 1, 22},
        {"day xyz", Text(With(full, "repeat", Week("days", R"(["mon", "xyz"])").c_str())), 1, 21},
        {"no time", Text(With(full, "repeat", Week("time", nullptr).c_str())), 1, 25},
        {"window incomplete", Text(With(full, "repeat", Week("time", R"([{"start": "08:00:00"}])").c_str())), 1, 24},
        {"window not parsed", Text(With(full, "repeat", Week("time", R"([{"start": "8:00", "end": "17:00:00"}])").c_str())), 1, 23},
        {"no month range", Text(With(full, "repeat", Week("range", nullptr).c_str())), 1, 28},
        {"month range incomplete", Text(With(full, "repeat", Week("range", R"([{"start": "jan,1"}])").c_str())), 1, 27},
        {"oct is no month", Text(With(full, "repeat", Week("range", R"([{"start": "oct,5", "end": "dec,24"}])").c_str())), 1, 26},
        {"day 32", Text(With(full, "repeat", Week("range", R"([{"start": "jan,32", "end": "dec,24"}])").c_str())), 1, 26},
        {"day 0", Text(With(full, "repeat", Week("range", R"([{"start": "jan,0", "end": "dec,24"}])").c_str())), 1, 26},
        {"day 287", Text(With(full, "repeat", Week("range", R"([{"start": "jan,287", "end": "dec,24"}])").c_str())), 1, 26},
        {"no startDate", Text(With(full, "startDate", nullptr)), -2, -1},
        {"short startDate", Text(With(full, "startDate", R"("2025-6-1")")), -2, -1},
    };
    for (const Case& c : cases) {
        // Capturing has to start before Read, since the finding code is printed during the read,
        // and is stopped before the expectations so that their own messages still reach the real
        // output.
        CaptureStdout capture;
        auto [r, item] = Read(c.text);
        std::string log = capture.Stop();
        EXPECT_EQ(r, c.result) << c.label;
        EXPECT_EQ(LoggedCode(log), c.code) << c.label;
        // The -2 cases may leave no item to inspect, so the mark is checked just where there is
        // one.
        if (item != nullptr) {
            EXPECT_EQ(item->needSave, c.result == 1 ? 1 : 0) << c.label;
        }
        wScheduleV2Item_Dispose(item);
    }
}

// Checks the stored values in three steps: one item field by field, then numbers and dates at or
// past their limits, then the filtering and cutting of output names.
TEST_F(ScheduleItemTest, ReadFillsTheRecord)
{
    const Members full = FullItem();
    auto [r, item] = Read(Text(With(With(full, "startDate", R"("2025-06-01 12:34:56")"), "repeat",
                                    Week("days", R"(["mon", "xyz", "sat"])").c_str())));
    // The unknown day "xyz" is a finding, hence 1, yet the item is still filled. This is an
    // assertion because the lines below dereference the item.
    ASSERT_EQ(r, 1);
    EXPECT_STREQ(item->id.text, "6c1f4a8e-2b7d-4e4a-9c1e-0a1b2c3d4e5f");
    // The text gave 12:34:56, but a start date is kept as local midnight of its day.
    EXPECT_STREQ(item->startDate.localText, "2025-06-01 00:00:00");
    EXPECT_STREQ(item->endDate.localText, "2025-12-31 00:00:00");
    EXPECT_EQ(item->holidays, wScheduleV2Item_Holidays_Exclude);
    EXPECT_EQ(item->priority, 3);
    EXPECT_EQ(item->valueEnabled, 1);
    EXPECT_EQ(item->value, 21.5);
    EXPECT_EQ(item->outputs.count, 2);
    ASSERT_EQ(item->repeatType, wScheduleV2Item_RepeatType_Week);
    // Each day is one bit counted from Sunday as 0, so mon sets bit 1 and sat bit 6, giving 0x42.
    // The unknown day between them adds no bit and does not stop the days after it.
    EXPECT_EQ(item->week->days, (1u << 1) | (1u << 6));
    EXPECT_EQ(item->excludeRanges.count, 1);
    EXPECT_EQ(item->excludeEvents.count, 1);
    wScheduleV2Item_Dispose(item);

    // The expected fields describe the whole outcome, so a case that changes one member also
    // proves that the other two keep their values of 1, 3 and a real end date.
    struct Case {
        const char* member;
        const char* value;
        int every;
        int priority;
        int64_t endEpoch; // -1: any but 0
    };
    // An interval that does not fit falls back to 1 and is not clipped: 255 is kept, 300 becomes
    // 1. Priority is treated differently: it saturates, so 99999999999 becomes INT32_MAX, and a
    // fraction is cut toward zero, so -2.9 becomes -2. An end date at or before 1970-01-01, or one
    // that cannot be parsed, ends as epoch 0, which means no end date.
    const Case cases[] = {
        {"every", "300", 1, 3, -1},
        {"every", "255", 255, 3, -1},
        {"every", "-4294967295", 1, 3, -1},
        {"priority", "99999999999", 1, INT32_MAX, -1},
        {"priority", "-2.9", 1, -2, -1},
        {"endDate", R"("1970-01-01")", 1, 3, 0},
        {"endDate", R"("1969-12-31")", 1, 3, 0},
        {"endDate", R"("junk")", 1, 3, 0},
    };
    for (const Case& c : cases) {
        Members m = full;
        // The interval sits inside the repeat rule, so its case has to rebuild that rule; the
        // other cases replace a member of the item itself.
        if (strcmp(c.member, "every") == 0)
            m = With(m, "repeat", Week("every", c.value).c_str());
        else
            m = With(m, c.member, c.value);
        auto [r2, it] = Read(Text(m));
        ASSERT_NE(it, nullptr) << c.member << c.value;
        EXPECT_EQ(it->week->every, c.every) << c.value;
        EXPECT_EQ(it->priority, c.priority) << c.value;
        // Compares just whether both are zero, since -1 in the table stands for any other epoch.
        EXPECT_EQ(it->endDate.epoch == 0, c.endEpoch == 0) << c.value;
        wScheduleV2Item_Dispose(it);
    }

    // The empty name and the number are skipped without a finding, so the result stays 0 and two
    // names remain. The 36-character name is cut to its first 32 characters, ending in 012345.
    auto [r3, outputs] = Read(Text(With(full, "outputs", R"(["", 5, "abcdefghijklmnopqrstuvwxyz0123456789", "x"])")));
    ASSERT_EQ(r3, 0);
    ASSERT_EQ(outputs->outputs.count, 2);
    EXPECT_STREQ(static_cast<const char*>(LinkedList_Get(&outputs->outputs, 0)), "abcdefghijklmnopqrstuvwxyz012345");
    wScheduleV2Item_Dispose(outputs);
}

// The written form must be stable: what Written makes from an item reads back into an item that
// writes the same text again. The input itself is not compared, because writing normalises it.
TEST_F(ScheduleItemTest, WriteReadWriteGivesTheSameText)
{
    // The three texts cover a week rule with escapes, a moved event and two windows, a once rule
    // with empty lists, and an item that has nothing but its start date.
    const char* items[] = {
        R"({"uuid": "6c1f4a8e-2b7d-4e4a-9c1e-0a1b2c3d4e5f", "title": "He said \"hi\" \\ bye\t\u0001", "description": "a/b",
            "external": true, "startDate": "2025-06-01", "holidays": "only", "outputs": ["heat"], "priority": -7,
            "value": {"enabled": false, "value": 0.123456},
            "excludes": {"range": [{"start": "2025-07-01 12:00:00", "end": "2025-07-03"}],
                         "event": [{"start": "2025-06-09 08:00:00"},
                                   {"start": "2025-06-16 08:00:00", "move": "2025-06-17 09:00:00", "end": "2025-06-17 12:00:00"}]},
            "repeat": {"type": "week", "every": 2, "days": ["all", "mon"], "time": [{"start": "08:00:00", "end": "17:00:00"},
                      {"start": "18:30:00", "end": "20:00:00"}], "range": [{"start": "okt,5", "end": "dec,24"}]}})",
        R"({"uuid": "6c1f4a8e-2b7d-4e4a-9c1e-0a1b2c3d4e50", "title": "", "description": "", "startDate": "2025-06-01",
            "endDate": "2025-06-03", "holidays": "ignore", "outputs": [], "priority": 0, "value": {"enabled": true, "value": 1},
            "excludes": {"range": [], "event": []}, "repeat": {"type": "once", "time": {"start": "08:00:00", "end": "17:00:00"}}})",
        R"({"startDate": "2025-06-01"})",
    };
    for (const char* text : items) {
        auto [r, item] = Read(text);
        ASSERT_NE(item, nullptr) << text;
        std::string first = Written(item);
        auto [r2, again] = Read(first);
        ASSERT_NE(again, nullptr) << first;
        // An item without a rule writes a text that still lacks one, so a second read may report
        // it. With a rule the written text is expected to be complete, even for the first item,
        // whose input has no endDate.
        if (item->repeatType != wScheduleV2Item_RepeatType_None) {
            EXPECT_EQ(r2, 0) << first << ": the written form is the full one";
        }
        EXPECT_EQ(Written(again), first);
        EXPECT_STREQ(again->title.text, item->title.text);
        wScheduleV2Item_Dispose(item);
        wScheduleV2Item_Dispose(again);
    }

    // The exact form is checked on the first item, because it holds the values that change on
    // their way out.
    auto [r, item] = Read(items[0]);
    std::string text = Written(item);
    // The tab and the control character were decoded on reading and have to leave as escapes
    // again, as do the quotes and the backslash.
    EXPECT_NE(text.find("\t\"title\": \"He said \\\"hi\\\" \\\\ bye\\t\\u0001\",\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\t\t\t\"start\": \"2025-07-01\",\r\n"), std::string::npos) << "a range writes its dates";
    // The input listed "all" and "mon". Since "all" already covers Monday, the single word is
    // written in place of the list.
    EXPECT_NE(text.find("\t\t\"days\": [\r\n\t\t\t\"all\"\r\n\t\t],\r\n"), std::string::npos) << "all stands alone";
    EXPECT_NE(text.find("\"start\": \"okt,5\""), std::string::npos);
    EXPECT_NE(text.find("\t\"endDate\": \"1970-01-01\",\r\n"), std::string::npos) << "no end date writes epoch 0's date";
    // Values are written with four decimals, so 0.123456 is rounded to 0.1235.
    EXPECT_NE(text.find("\t\t\"value\": 0.1235\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"move\": \"2025-06-17 09:00:00\""), std::string::npos);
    EXPECT_EQ(text.substr(0, 3), "{\r\n");
    EXPECT_EQ(text.substr(text.size() - 3), "}\r\n");
    wScheduleV2Item_Dispose(item);
}

// ------------------------------------------------------------------ engine

const char* kWeekMon = R"({"uuid": "6c1f4a8e-2b7d-4e4a-9c1e-0a1b2c3d4e5f", "startDate": "%START%",
    "excludes": {"range": [%RANGE%], "event": [%EVENT%]},
    "repeat": {"type": "week", "days": [%DAYS%], "time": [%TIME%], "range": [%MONTHS%]}})";

// One field for each placeholder of the template above, plus extra. The list fields hold the
// inside of a JSON list without brackets, so "" gives an empty list; start is a bare date because
// the template has its quotes. An empty months list puts no limit on the year: the plain Monday
// item is active in June.
struct WeekSpec {
    const char* days = "\"mon\"";
    const char* time = R"({"start": "08:00:00", "end": "17:00:00"})";
    const char* range = "";
    const char* event = "";
    const char* months = "";
    const char* start = "2025-01-01";
    const char* extra = ""; // more members, with a leading comma
};

// Replaces the first match and leaves the text alone when the key is missing. One replacement is
// enough, as each placeholder occurs once in the template.
std::string Replace(std::string text, const std::string& key, const std::string& value)
{
    size_t at = text.find(key);
    if (at != std::string::npos)
        text.replace(at, key.size(), value);
    return text;
}

// Builds an item without title, priority and some other members, so reading it reports findings.
// The tests that use it need a usable rule and dates, not a clean read.
std::string WeekItem(const WeekSpec& s)
{
    std::string text = kWeekMon;
    text = Replace(text, "%START%", s.start);
    text = Replace(text, "%DAYS%", s.days);
    text = Replace(text, "%TIME%", s.time);
    text = Replace(text, "%RANGE%", s.range);
    text = Replace(text, "%EVENT%", s.event);
    text = Replace(text, "%MONTHS%", s.months);
    // The last character is the brace that closes the item, so inserting in front of it adds
    // members at the top level, after repeat. This is why extra has to begin with a comma.
    text.insert(text.size() - 1, s.extra);
    return text;
}

// A null endDate leaves the member out, which makes the item last for its start day alone. The
// time of a once rule is a single object, where a week rule has a list of windows.
std::string OnceItem(const char* startDate, const char* endDate, const char* ranges = "")
{
    std::string text = R"({"startDate": ")" + std::string(startDate) + "\"";
    if (endDate != nullptr)
        text += R"(, "endDate": ")" + std::string(endDate) + "\"";
    text += R"(, "excludes": {"range": [)" + std::string(ranges) + R"(]}, "repeat": {"type": "once", "time": {"start": "08:00:00", "end": "17:00:00"}}})";
    return text;
}

// Turns a local date and time into epoch seconds in the pinned zone, so it has to run inside the
// fixture. A text that does not parse fails the test but does not stop it.
uint64_t Local(const char* text)
{
    ScheduleDateTime dt;
    EXPECT_EQ(DateTime_Parse(&dt, text), 0) << text;
    return (uint64_t)dt.epoch;
}

// Asks each item for its state and occurrence at one moment. State 1 is waiting for the given
// occurrence, 2 is inside it, and 3 means that nothing more will come.
TEST_F(ScheduleItemTest, ProcessGivesStateAndOccurrence)
{
    WeekSpec w;
    WeekSpec excluded;
    // An exclusion names an occurrence by its start, here Monday 9 June at 08:00, so the next one
    // after 2 June is 16 June.
    excluded.event = R"({"start": "2025-06-09 08:00:00"})";
    WeekSpec moved;
    // The occurrence of 9 June is moved to Tuesday 3 June, ahead of its original day. It therefore
    // has to be found before the regular Mondays are considered.
    moved.event = R"({"start": "2025-06-09 08:00:00", "move": "2025-06-03 09:00:00", "end": "2025-06-03 12:00:00"})";
    WeekSpec january;
    january.days = "\"all\"";
    january.months = R"({"start": "jan,1", "end": "jan,31"})";
    WeekSpec endOfYear;
    endOfYear.days = "\"all\"";
    // A week item's endDate is exclusive: on 30 December at 18:00 it has already ended, because
    // the 31st no longer counts. A once item treats it the other way and runs until its window
    // closes on that day.
    endOfYear.extra = R"(, "endDate": "2025-12-31")";
    WeekSpec never;
    never.days = "";
    WeekSpec later;
    later.start = "2025-06-10";
    WeekSpec midDayEnd;
    midDayEnd.days = "\"all\"";
    // The range covers all of 2 June and the morning of the 3rd, so the window of the 3rd is
    // shortened to 12:00-17:00 and not dropped.
    midDayEnd.range = R"({"start": "2025-06-01 00:00:00", "end": "2025-06-03 12:00:00"})";
    WeekSpec midDayStart;
    midDayStart.days = "\"all\"";
    midDayStart.range = R"({"start": "2025-06-03 12:00:00", "end": "2025-06-04 00:00:00"})";
    WeekSpec chained;
    chained.days = "\"all\"";
    // Leaving the first range at 10:00 lands inside the second, which lasts until 11:00. The start
    // has to be checked against the ranges again after each shift to arrive at 11:00.
    chained.range = R"({"start": "2025-06-02 00:00:00", "end": "2025-06-03 10:00:00"}, {"start": "2025-06-03 09:00:00", "end": "2025-06-03 11:00:00"})";
    WeekSpec wrapped;
    wrapped.days = "\"all\"";
    // December to February is not carried over the turn of the year; with its start after its end,
    // this range matches no day.
    wrapped.months = R"({"start": "dec,1", "end": "feb,28"})";
    WeekSpec inverted;
    inverted.time = R"({"start": "17:00:00", "end": "08:00:00"})";
    WeekSpec twoWindows;
    // The later window is listed first on purpose: the choice goes by time of day and not by list
    // order.
    twoWindows.time = R"({"start": "18:00:00", "end": "20:00:00"}, {"start": "08:00:00", "end": "12:00:00"})";
    WeekSpec dst;
    // Both tested Sundays have a clock change between 01:00 and 04:00. The expected ends stay at
    // 04:00 local although the real length of the window differs.
    dst.days = "\"sun\"";
    dst.time = R"({"start": "01:00:00", "end": "04:00:00"})";

    struct Case {
        const char* label;
        std::string item;
        const char* now;
        int state;
        const char* start;
        const char* end;
    };
    // The date reported for both ends once an item is finished: 4294967295, the largest unsigned
    // 32-bit second count, shown one hour ahead of UTC.
    const char* ended = "2106-02-07 07:28:15";
    // Windows include their start and exclude their end, so Monday at exactly 17:00 already
    // reports the following week. For a once item a range splits the span: with 2 June excluded
    // until 12:00, the first part ends at midnight, a moment inside the range waits for 12:00, and
    // the second part runs to 3 June at 17:00. A range that reaches past the end of the span
    // leaves nothing, hence state 3.
    const std::vector<Case> cases = {
        {"monday 10:00", WeekItem(w), "2025-06-02 10:00:00", 2, "2025-06-02 08:00:00", "2025-06-02 17:00:00"},
        {"monday 18:00", WeekItem(w), "2025-06-02 18:00:00", 1, "2025-06-09 08:00:00", "2025-06-09 17:00:00"},
        {"monday 17:00 is past", WeekItem(w), "2025-06-02 17:00:00", 1, "2025-06-09 08:00:00", "2025-06-09 17:00:00"},
        {"excluded monday", WeekItem(excluded), "2025-06-02 18:00:00", 1, "2025-06-16 08:00:00", "2025-06-16 17:00:00"},
        {"moved occurrence", WeekItem(moved), "2025-06-02 18:00:00", 1, "2025-06-03 09:00:00", "2025-06-03 12:00:00"},
        {"inside the move", WeekItem(moved), "2025-06-03 10:00:00", 2, "2025-06-03 09:00:00", "2025-06-03 12:00:00"},
        {"jan,31 is outside", WeekItem(january), "2025-01-31 00:00:00", 1, "2026-01-01 08:00:00", "2026-01-01 17:00:00"},
        {"end date itself", WeekItem(endOfYear), "2025-12-30 18:00:00", 3, ended, ended},
        {"after end date", WeekItem(endOfYear), "2026-01-02 10:00:00", 3, ended, ended},
        {"no day ever", WeekItem(never), "2025-06-02 10:00:00", 3, ended, ended},
        {"wrapped month range", WeekItem(wrapped), "2025-06-02 10:00:00", 3, ended, ended},
        {"not before startDate", WeekItem(later), "2025-06-02 10:00:00", 1, "2025-06-16 08:00:00", "2025-06-16 17:00:00"},
        {"range ends mid-day", WeekItem(midDayEnd), "2025-06-02 10:00:00", 1, "2025-06-03 12:00:00", "2025-06-03 17:00:00"},
        {"chained ranges", WeekItem(chained), "2025-06-02 10:00:00", 1, "2025-06-03 11:00:00", "2025-06-03 17:00:00"},
        {"range starts mid-day", WeekItem(midDayStart), "2025-06-03 10:00:00", 2, "2025-06-03 08:00:00", "2025-06-03 12:00:00"},
        {"inverted window", WeekItem(inverted), "2025-06-02 10:00:00", 1, "2025-06-09 17:00:00", "2025-06-09 08:00:00"},
        {"earliest window first", WeekItem(twoWindows), "2025-06-02 07:00:00", 1, "2025-06-02 08:00:00", "2025-06-02 12:00:00"},
        {"then the later one", WeekItem(twoWindows), "2025-06-02 12:00:00", 1, "2025-06-02 18:00:00", "2025-06-02 20:00:00"},
        {"window over spring change", WeekItem(dst), "2025-03-30 00:00:00", 1, "2025-03-30 01:00:00", "2025-03-30 04:00:00"},
        {"window over autumn change", WeekItem(dst), "2025-10-26 00:00:00", 1, "2025-10-26 01:00:00", "2025-10-26 04:00:00"},
        {"once before", OnceItem("2025-06-01", "2025-06-03"), "2025-05-30 00:00:00", 1, "2025-06-01 08:00:00", "2025-06-03 17:00:00"},
        {"once inside", OnceItem("2025-06-01", "2025-06-03"), "2025-06-02 03:00:00", 2, "2025-06-01 08:00:00", "2025-06-03 17:00:00"},
        {"once at its end", OnceItem("2025-06-01", "2025-06-03"), "2025-06-03 17:00:00", 3, ended, ended},
        {"once without end date", OnceItem("2025-06-01", nullptr), "2025-05-30 00:00:00", 1, "2025-06-01 08:00:00", "2025-06-01 17:00:00"},
        {"once without end date, after", OnceItem("2025-06-01", nullptr), "2025-06-01 17:30:00", 3, ended, ended},
        {"once end written as none", OnceItem("2025-06-01", "1969-12-31"), "2025-06-01 09:00:00", 2, "2025-06-01 08:00:00", "2025-06-01 17:00:00"},
        {"once up to a range", OnceItem("2025-06-01", "2025-06-03", R"({"start": "2025-06-02", "end": "2025-06-02 12:00:00"})"),
         "2025-06-01 10:00:00", 2, "2025-06-01 08:00:00", "2025-06-02 00:00:00"},
        {"once inside a range", OnceItem("2025-06-01", "2025-06-03", R"({"start": "2025-06-02", "end": "2025-06-02 12:00:00"})"),
         "2025-06-02 06:00:00", 1, "2025-06-02 12:00:00", "2025-06-03 17:00:00"},
        {"once after a range", OnceItem("2025-06-01", "2025-06-03", R"({"start": "2025-06-02", "end": "2025-06-02 12:00:00"})"),
         "2025-06-02 13:00:00", 2, "2025-06-02 12:00:00", "2025-06-03 17:00:00"},
        {"once, range after its end", OnceItem("2025-06-01", "2025-06-03", R"({"start": "2025-06-10", "end": "2025-06-11"})"),
         "2025-06-02 13:00:00", 2, "2025-06-01 08:00:00", "2025-06-03 17:00:00"},
        {"once, range before its start", OnceItem("2025-06-01", "2025-06-03", R"({"start": "2025-05-01", "end": "2025-05-02"})"),
         "2025-06-02 13:00:00", 2, "2025-06-01 08:00:00", "2025-06-03 17:00:00"},
        {"once, rest excluded", OnceItem("2025-06-01", "2025-06-03", R"({"start": "2025-06-02", "end": "2025-06-05"})"),
         "2025-06-02 13:00:00", 3, ended, ended},
    };
    for (const Case& c : cases) {
        auto [r, item] = Read(c.item);
        ASSERT_NE(item, nullptr) << c.label;
        uint64_t now = Local(c.now);
        // The fake wall clock is in milliseconds and is set to the same moment as the now
        // argument, so both sources of time agree.
        FakeClock::wallMS = now * 1000;
        wScheduleV2Item_Process_Result result;
        wScheduleV2Item_Process(item, now, &result, wScheduleV2Item_Mode_Work);
        EXPECT_EQ(result.state, c.state) << c.label;
        EXPECT_STREQ(result.start.localText, c.start) << c.label;
        EXPECT_STREQ(result.end.localText, c.end) << c.label;
        wScheduleV2Item_Dispose(item);
    }

    // Without a usable rule the state stays Calculating.
    auto [r, bare] = Read(R"({"startDate": "2025-06-01", "repeat": {"type": "once"}})");
    wScheduleV2Item_Process_Result result;
    wScheduleV2Item_Process(bare, Local("2025-06-01 09:00:00"), &result, wScheduleV2Item_Mode_Work);
    EXPECT_EQ(result.state, wScheduleV2Item_State_Calculating);
    // The once rule had no time, so reading left the item without a rule instead of keeping half
    // of one.
    EXPECT_EQ(bare->repeatType, wScheduleV2Item_RepeatType_None);
    wScheduleV2Item_Dispose(bare);
}

// Works the item once a minute from..to; the events it wrote.
std::vector<int> WorkMinutes(wScheduleV2Item* item, const char* from, const char* to, EventRecorder& recorder)
{
    // Each step adds 60000 ms to the monotonic time, well above the one second that Work requires
    // between two runs, so no minute is skipped. The starting value just has to be above zero.
    uint64_t mono = 5000000;
    // Both ends are included: 07:00 to 18:00 makes 661 calls.
    for (uint64_t now = Local(from); now <= Local(to); now += 60) {
        FakeClock::wallMS = now * 1000;
        wScheduleV2Item_Work(item, now, mono);
        mono += 60000;
    }
    // The recorder has to exist before the first call, since it is what receives the events; here
    // it is asked for those of this item alone.
    return recorder.EventsOf(item);
}

// The recorded codes are 3 for becoming active, 4 for becoming inactive and 5 for ending. Hundreds
// of calls must give just these few events, which shows that they come from state changes and not
// from being in a state.
TEST_F(ScheduleItemTest, WorkAcrossTheEndsWritesEachEventOnce)
{
    EventRecorder recorder;
    auto [r1, week] = Read(WeekItem(WeekSpec{}));
    EXPECT_EQ(WorkMinutes(week, "2025-06-02 07:00:00", "2025-06-02 18:00:00", recorder), (std::vector<int>{3, 4}));
    // After the window closes the item does not stay on the past occurrence but moves on to the
    // next Monday.
    EXPECT_EQ(week->state, wScheduleV2Item_State_Unactive);
    EXPECT_STREQ(week->occurrenceStart.localText, "2025-06-09 08:00:00");

    auto [r2, once] = Read(OnceItem("2025-06-02", nullptr));
    // The last end of a once item writes 5 alone, without a 4 before it.
    EXPECT_EQ(WorkMinutes(once, "2025-06-02 07:00:00", "2025-06-02 18:00:00", recorder), (std::vector<int>{3, 5}));
    EXPECT_EQ(once->state, wScheduleV2Item_State_Ended);

    // A once item with a range inside its span: off and on again.
    auto [r3, gap] = Read(OnceItem("2025-06-02", "2025-06-03", R"({"start": "2025-06-02 12:00:00", "end": "2025-06-02 13:00:00"})"));
    // On at 08:00, off at 12:00 where the range begins, on again at 13:00, and finished at 17:00
    // the next day.
    EXPECT_EQ(WorkMinutes(gap, "2025-06-02 07:00:00", "2025-06-03 18:00:00", recorder), (std::vector<int>{3, 4, 3, 5}));

    // Work is at most once a second of the monotonic clock.
    auto [r4, fast] = Read(WeekItem(WeekSpec{}));
    wScheduleV2Item_Work(fast, Local("2025-06-02 07:00:00"), 1000);
    // The wall clock is now inside the window, but just 999 ms have passed since the last run, so
    // the call is ignored and the state stays inactive. At 2000 the full second is over and the
    // same moment activates the item.
    wScheduleV2Item_Work(fast, Local("2025-06-02 09:00:00"), 1999);
    EXPECT_EQ(fast->state, wScheduleV2Item_State_Unactive);
    wScheduleV2Item_Work(fast, Local("2025-06-02 09:00:00"), 2000);
    EXPECT_EQ(fast->state, wScheduleV2Item_State_Active);
    for (wScheduleV2Item* item : {week, once, gap, fast})
        wScheduleV2Item_Dispose(item);
}

// No recorder is created here, so the event has nowhere to go: the call returns -1 and prints the
// name of the event.
TEST_F(ScheduleItemTest, EventsWithoutASinkFail)
{
    auto [r, item] = Read(WeekItem(WeekSpec{}));
    CaptureStdout capture;
    EXPECT_EQ(wScheduleV2Item_SetEvent(item, wScheduleV2_Event_ItemActivated), -1);
    EXPECT_NE(capture.Stop().find("itemActivated"), std::string::npos);
    wScheduleV2Item_Dispose(item);
}

// Lists the Mondays of June with their exclusion and move, then a part of that list, and then
// checks that an exclusion which has passed is removed from the item.
TEST_F(ScheduleItemTest, ListingShowsOccurrencesWithTheirEvents)
{
    WeekSpec s;
    s.event = R"({"start": "2025-06-09 08:00:00"}, {"start": "2025-06-16 08:00:00", "move": "2025-06-17 09:00:00", "end": "2025-06-17 12:00:00"})";
    // The end date is a Tuesday, so 23 June is the last Monday listed although the query runs to 1
    // July.
    s.extra = R"(, "endDate": "2025-06-24")";
    auto [r, item] = Read(WeekItem(s));
    ASSERT_NE(item, nullptr);
    // The short test item was marked on reading because of its missing members. Clearing the mark
    // lets the later checks see just what the listing itself does.
    item->needSave = 0;
    // Both events still lie ahead of this moment, so the first two listings must leave them in the
    // item.
    FakeClock::wallMS = Local("2025-06-01 00:00:00") * 1000;
    wString out;
    wString_Initialize(&out, 64);
    EXPECT_EQ(wScheduleV2Item_GetEvents(item, "2025-06-01", "2025-07-01", 0, 0, &out, wScheduleV2Item_Mode_List), 0);
    EXPECT_STREQ(out.text,
                 "{\"start\":\"2025-06-02 08:00:00\",\"end\":\"2025-06-02 17:00:00\"},"
                 "{\"start\":\"2025-06-09 08:00:00\",\"end\":\"2025-06-09 17:00:00\",\"excluded\":true},"
                 "{\"start\":\"2025-06-16 08:00:00\",\"end\":\"2025-06-16 17:00:00\",\"moved\":{\"start\":\"2025-06-17 09:00:00\",\"end\":\"2025-06-17 12:00:00\"}},"
                 "{\"start\":\"2025-06-23 08:00:00\",\"end\":\"2025-06-23 17:00:00\"}");
    wString_Clear(&out);
    out.length = out.size = 0;
    // The arguments 2 and 1 return the third and fourth of the four occurrences, the second page
    // of two when pages count from 0. With 0 and 0 above, the whole list is returned.
    EXPECT_EQ(wScheduleV2Item_GetEvents(item, "2025-06-01", "2025-07-01", 2, 1, &out, wScheduleV2Item_Mode_List), 0);
    EXPECT_STREQ(out.text,
                 "{\"start\":\"2025-06-16 08:00:00\",\"end\":\"2025-06-16 17:00:00\",\"moved\":{\"start\":\"2025-06-17 09:00:00\",\"end\":\"2025-06-17 12:00:00\"}},"
                 "{\"start\":\"2025-06-23 08:00:00\",\"end\":\"2025-06-23 17:00:00\"}");
    EXPECT_EQ(item->needSave, 0);
    EXPECT_EQ(item->excludeEvents.count, 2);

    // Listed once the plain exclusion has passed, it goes away for good.
    FakeClock::wallMS = Local("2025-06-10 00:00:00") * 1000;
    wString_Clear(&out);
    out.length = out.size = 0;
    EXPECT_EQ(wScheduleV2Item_GetEvents(item, "2025-06-01", "2025-06-15", 0, 0, &out, wScheduleV2Item_Mode_List), 0);
    EXPECT_EQ(item->needSave, 1);
    EXPECT_EQ(item->excludeEvents.count, 1);
    EXPECT_EQ(std::string(out.text).find("excluded"), std::string::npos) << out.text;

    // The dates need two-digit months and days; a query that does not parse gives -1. An item
    // without a repeat rule gives -2 below.
    EXPECT_EQ(wScheduleV2Item_GetEvents(item, "2025-6-1", "2025-07-01", 0, 0, &out, 0), -1);
    wString_Dispose(&out);
    wScheduleV2Item_Dispose(item);

    auto [r2, bare] = Read(R"({"startDate": "2025-06-01"})");
    wString none;
    wString_Initialize(&none, 16);
    EXPECT_EQ(wScheduleV2Item_GetEvents(bare, "2025-06-01", "2025-07-01", 0, 0, &none, 0), -2);
    wString_Dispose(&none);
    wScheduleV2Item_Dispose(bare);
}

} // namespace
