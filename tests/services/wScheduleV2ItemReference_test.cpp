// A year of schedule work checked minute by minute against a direct reading
// of the rules: generated week and once items are worked every minute of
// 2025 in the pinned zone, and whether each is active is compared with a
// reference that marks the active minutes straight from the calendar.
#include "services/wScheduleV2Item.h"

#include "support/CaptureStdout.h"
#include "support/FakeClock.h"
#include "support/PinnedZone.h"
#include "support/ScheduleItems.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using scheduletest::Read;

namespace {

// Every minute from 2025-01-01 local on, through 2026 for look-ahead.
constexpr int kDays = 730;
// Only these days are worked by the item, and cal[365], the first midnight of 2026, is the
// exclusive end. The days after it stay in the reference so that an item looking ahead from late
// December still has something to be compared with.
constexpr int kCheckedDays = 365;

// The -1 in tm_isdst lets mktime apply the zone's own rules for that date, so 09:00 stays 09:00 on
// the wall clock in summer and winter. The result depends on the process time zone, so the zone
// must be pinned first.
int64_t LocalEpoch(int year, int month, int day, int minuteOfDay)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = minuteOfDay / 60;
    t.tm_min = minuteOfDay % 60;
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

struct Day {
    int year, month, day, weekday;
    int64_t midnight;
};

// Day 1 + i runs past the end of January on purpose: mktime normalises it, so i = 31 (January 32)
// becomes February 1, and it fills in the weekday too. Each midnight is computed on its own
// instead of adding 86400 seconds, because days on which the clocks change are not 24 hours long.
std::vector<Day> Calendar()
{
    std::vector<Day> days;
    for (int i = 0; i < kDays; i++) {
        struct tm t = {};
        t.tm_year = 2025 - 1900;
        t.tm_mday = 1 + i;
        t.tm_isdst = -1;
        time_t e = mktime(&t);
        days.push_back({t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_wday, (int64_t)e});
    }
    return days;
}

std::string Hm(int minuteOfDay)
{
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:00", minuteOfDay / 60, minuteOfDay % 60);
    return text;
}

std::string DateText(const Day& d, int minuteOfDay = -1)
{
    char text[64];
    if (minuteOfDay < 0)
        snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
    else
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:00", d.year, d.month, d.day, minuteOfDay / 60, minuteOfDay % 60);
    return text;
}

// Indexed by month - 1, and written into the JSON as in "okt,12".
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "okt", "nov", "dec"};

// Windows() gives start < end, so a window lies within one day and does not cross midnight.
struct Window {
    int start, end; // minutes of the day
};
// Epoch seconds, half open: the minute at end is outside the span.
struct Span {
    int64_t start, end;
};
// Start month and day, end month and day. The end day is exclusive, and a span does not wrap over
// New Year.
struct MonthDays {
    int sm, sd, em, ed;
};
// original is the start of the occurrence being replaced and must equal a window start exactly, as
// Reference matches on it. move and end are the new times.
struct Moved {
    int64_t original, move, end;
};

// One generated item: its JSON and the rules the reference reads.
struct Generated {
    bool once = false;
    int startDay = 0;       // index into the calendar
    // For a week item the end day is exclusive. For a once item it is the day on which onceEnd
    // falls.
    int endDay = -1;        // -1: no end date
    unsigned days = 0;      // week: bit 0 Sunday, bit 7 all
    std::vector<Window> windows;
    std::vector<MonthDays> months;
    std::vector<Span> ranges;
    std::vector<int64_t> excluded;
    std::vector<Moved> moved;
    // Minutes of the day, drawn independently. Without a later end day onceEnd can come before
    // onceStart, as in 20:00 to 08:00, and the reference then marks nothing.
    int onceStart = 0, onceEnd = 0;
    std::string json;
};

// Holds the calendar by reference, so the calendar must outlive it. The items follow from the seed
// and the order of the draws: one Below call added, removed or moved changes every item generated
// after it.
class Generator {
public:
    explicit Generator(const std::vector<Day>& calendar, uint32_t seed) : cal_(calendar), rng_(seed) {}

    // Gives 0 to n - 1. n must not be 0, which callers ensure before drawing from a list that may
    // be empty. Plain modulo on mt19937 gives the same numbers with every standard library, which
    // the standard distributions do not promise.
    uint32_t Below(uint32_t n) { return (uint32_t)(rng_() % n); }

    // A minute of the day that is no local 02:00-03:00 (missing or twice
    // on the days the clocks change).
    int Minute()
    {
        // Both ends are rejected, so results are 0 to 119 or 181 to 1439, and exactly 02:00 and
        // 03:00 do not occur either.
        int m;
        do
            m = (int)Below(1440);
        while (m >= 120 && m <= 180);
        return m;
    }

    // Draws 2n distinct minutes, sorts them and pairs neighbours, so windows can neither overlap
    // nor touch: 700, 100, 500, 300 become 100-300 and 500-700. Touching windows would merge into
    // one run in the reference.
    std::vector<Window> Windows()
    {
        int n = 1 + (int)Below(3);
        std::vector<int> points;
        while ((int)points.size() < 2 * n) {
            int m = Minute();
            bool taken = false;
            for (int p : points)
                taken = taken || p == m;
            if (!taken)
                points.push_back(m);
        }
        std::sort(points.begin(), points.end());
        std::vector<Window> w;
        for (int i = 0; i < n; i++)
            w.push_back({points[2 * i], points[2 * i + 1]});
        // Listed in shuffled order: the search must choose, not take the first.
        for (size_t i = w.size(); i > 1; i--)
            std::swap(w[i - 1], w[Below((uint32_t)i)]);
        return w;
    }

    // Whole days from midnight to midnight: a = 10 and len = 3 cover days 10, 11 and 12. fromDay
    // must be below toDay.
    Span DayRange(int fromDay, int toDay)
    {
        int a = fromDay + (int)Below((uint32_t)(toDay - fromDay));
        int len = 1 + (int)Below(10);
        int b = std::min(a + len, kDays - 1);
        return {cal_[a].midnight, cal_[b].midnight};
    }

    Span MinuteRange(int fromDay, int toDay)
    {
        int a = fromDay + (int)Below((uint32_t)(toDay - fromDay));
        int b = std::min(a + (int)Below(3), kDays - 1);
        int64_t s = LocalEpoch(cal_[a].year, cal_[a].month, cal_[a].day, Minute());
        int64_t e = LocalEpoch(cal_[b].year, cal_[b].month, cal_[b].day, Minute());
        // On the same day the second time may fall at or before the first, as with 900 and 400.
        // The end is then set 1 to 600 minutes after the start, so the span is never empty.
        if (e <= s)
            e = s + 60 * (1 + Below(600));
        return {s, e};
    }

    Generated Week()
    {
        Generated g;
        // The start is at most day 149 and the end at most 149 + 30 + 399 = 578, so both stay
        // inside the calendar.
        g.startDay = (int)Below(150);
        g.endDay = Below(3) == 0 ? -1 : g.startDay + 30 + (int)Below(400);
        // One item in eight runs on all days. The others draw 1 to 127, so at least one weekday
        // bit is set.
        g.days = Below(8) == 0 ? 0x80u : 1u + Below(127);
        g.windows = Windows();
        int nm = (int)Below(3);
        for (int i = 0; i < nm; i++) {
            int sm = 1 + (int)Below(12), sd = 1 + (int)Below(28);
            // The end month is drawn from sm to 12: sm = 10 gives 10, 11 or 12. Days stop at 28 so
            // that they exist in every month.
            int em = sm + (int)Below((uint32_t)(13 - sm)), ed = 1 + (int)Below(28);
            if (em == sm && ed <= sd)
                ed = std::min(28, sd + 1 + (int)Below(5));
            g.months.push_back({sm, sd, em, ed});
        }
        int nr = (int)Below(4);
        for (int i = 0; i < nr; i++)
            g.ranges.push_back(Below(3) == 0 ? MinuteRange(0, 365) : DayRange(0, 365));
        // Exclusions and moves of real occurrences.
        std::vector<int64_t> instances;
        // Collects the start of each occurrence in the checked year. Qualifies reads days and
        // months, so this must come after they are filled. Exclusion ranges are not considered, so
        // a chosen occurrence may also lie in one.
        for (int d = g.startDay; d < kCheckedDays && (g.endDay < 0 || d < g.endDay); d++)
            if (Qualifies(g, cal_[d]))
                for (const Window& w : g.windows)
                    instances.push_back(LocalEpoch(cal_[d].year, cal_[d].month, cal_[d].day, w.start));
        // Weekdays and month spans can leave no occurrence at all. The check keeps Below from
        // being called with 0.
        int ne = instances.empty() ? 0 : (int)Below(4);
        for (int i = 0; i < ne; i++)
            g.excluded.push_back(instances[Below((uint32_t)instances.size())]);
        int nmv = instances.empty() ? 0 : (int)Below(3);
        std::vector<int> usedDays;
        for (int i = 0; i < nmv; i++) {
            int64_t original = instances[Below((uint32_t)instances.size())];
            // An occurrence that is already excluded or moved is not used again, so no start is
            // given two conflicting events. Rejected draws are not repeated, which makes nmv an
            // upper limit.
            bool dup = false;
            for (int64_t e : g.excluded)
                dup = dup || e == original;
            for (const Moved& m : g.moved)
                dup = dup || m.original == original;
            if (dup)
                continue;
            // Into a gap between the windows of another day.
            int last = g.endDay < 0 ? kCheckedDays : std::min(g.endDay, kCheckedDays);
            if (last <= g.startDay)
                continue;
            // Any day of the term will do, including one the weekdays or months rule out.
            int d = g.startDay + (int)Below((uint32_t)(last - g.startDay));
            bool usedDay = false;
            for (int u : usedDays)
                usedDay = usedDay || u == d;
            int a = Minute(), b = Minute();
            if (a > b)
                std::swap(a, b);
            // Rejects a day that already took a move, an empty interval, and any contact with a
            // window. With a window 600-700, a move to 700-800 is refused because 700 <= 700: the
            // reference would see one run 600-800 where there are two occurrences.
            bool clash = usedDay || a == b;
            for (const Window& w : g.windows)
                clash = clash || (a <= w.end && w.start <= b); // not even touching: runs stay apart
            if (clash)
                continue;
            usedDays.push_back(d);
            g.moved.push_back({original, LocalEpoch(cal_[d].year, cal_[d].month, cal_[d].day, a),
                               LocalEpoch(cal_[d].year, cal_[d].month, cal_[d].day, b)});
        }
        // Written last, since it copies the finished rules into text.
        g.json = Json(g);
        return g;
    }

    Generated Once()
    {
        Generated g;
        g.once = true;
        g.startDay = (int)Below(360);
        g.endDay = Below(3) == 0 ? -1 : g.startDay + (int)Below(20);
        g.onceStart = Minute();
        g.onceEnd = Minute();
        int last = g.endDay < 0 ? g.startDay : g.endDay;
        int nr = (int)Below(4);
        // Ranges start from two days before the first day up to the day after the last, so they
        // can cut the start, the middle or the end of the occurrence, or miss it.
        for (int i = 0; i < nr; i++)
            g.ranges.push_back(MinuteRange(std::max(0, g.startDay - 2), last + 2));
        g.json = Json(g);
        return g;
    }

    // Used both to pick occurrences for events and to mark the reference, so the two agree on
    // which days count. A day needs its weekday and, if there are month spans, any one of them.
    static bool Qualifies(const Generated& g, const Day& d)
    {
        if (!(g.days & 0x80u) && !(g.days & (1u << d.weekday)))
            return false;
        if (g.months.empty())
            return true;
        for (const MonthDays& m : g.months) {
            // Month and day become one ordered number: March 15 is 315, which lies in a span from
            // March 10 to April 5 because 310 <= 315 < 405.
            int key = d.month * 100 + d.day;
            if (m.sm * 100 + m.sd <= key && key < m.em * 100 + m.ed)
                return true;
        }
        return false;
    }

private:
    // The reverse of LocalEpoch, in the same pinned zone.
    std::string Text(int64_t epoch)
    {
        time_t t = (time_t)epoch;
        struct tm tm;
        localtime_r(&t, &tm);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        return text;
    }

    std::string Json(const Generated& g)
    {
        std::string j = "{\"startDate\": \"" + DateText(cal_[g.startDay]) + "\"";
        if (g.endDay >= 0)
            j += ", \"endDate\": \"" + DateText(cal_[g.endDay]) + "\"";
        j += ", \"excludes\": {\"range\": [";
        for (size_t i = 0; i < g.ranges.size(); i++)
            j += (i ? ", " : "") + ("{\"start\": \"" + Text(g.ranges[i].start) + "\", \"end\": \"" + Text(g.ranges[i].end) + "\"}");
        j += "], \"event\": [";
        // Exclusions and moves share one event array, so this flag carries over both loops to
        // place the commas. An exclusion has only a start, while a move also has the new start and
        // end.
        bool first = true;
        for (int64_t e : g.excluded) {
            j += (first ? "" : ", ") + ("{\"start\": \"" + Text(e) + "\"}");
            first = false;
        }
        for (const Moved& m : g.moved) {
            j += (first ? "" : ", ") +
                 ("{\"start\": \"" + Text(m.original) + "\", \"move\": \"" + Text(m.move) + "\", \"end\": \"" + Text(m.end) + "\"}");
            first = false;
        }
        j += "]}, \"repeat\": ";
        if (g.once) {
            // A once item has a single time object where a week item has an array. The three
            // braces close time, repeat and the whole item.
            j += "{\"type\": \"once\", \"time\": {\"start\": \"" + Hm(g.onceStart) + "\", \"end\": \"" + Hm(g.onceEnd) + "\"}}}";
            return j;
        }
        j += "{\"type\": \"week\", \"days\": [";
        if (g.days & 0x80u) {
            j += "\"all\"";
        } else {
            const char* names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
            bool f = true;
            for (int d = 0; d < 7; d++)
                if (g.days & (1u << d)) {
                    j += (f ? "\"" : ", \"") + std::string(names[d]) + "\"";
                    f = false;
                }
        }
        j += "], \"time\": [";
        for (size_t i = 0; i < g.windows.size(); i++)
            j += (i ? ", " : "") + ("{\"start\": \"" + Hm(g.windows[i].start) + "\", \"end\": \"" + Hm(g.windows[i].end) + "\"}");
        j += "], \"range\": [";
        for (size_t i = 0; i < g.months.size(); i++) {
            const MonthDays& m = g.months[i];
            j += (i ? ", " : "") + ("{\"start\": \"" + std::string(kMonths[m.sm - 1]) + "," + std::to_string(m.sd) +
                                    "\", \"end\": \"" + kMonths[m.em - 1] + "," + std::to_string(m.ed) + "\"}");
        }
        j += "]}}";
        return j;
    }

    const std::vector<Day>& cal_;
    std::mt19937 rng_;
};

// The active minutes of the generated item, read straight from its rules.
std::vector<uint8_t> Reference(const Generated& g, const std::vector<Day>& cal)
{
    // Minutes are counted as elapsed time from the first midnight, not by wall clock, so a clock
    // change neither skips nor doubles an index.
    const int64_t base = cal[0].midnight;
    const size_t minutes = (size_t)((cal[kDays - 1].midnight - base) / 60);
    std::vector<uint8_t> active(minutes, 0);
    // Half open, and an end at or before the start marks nothing. Minutes outside the table are
    // dropped.
    auto mark = [&](int64_t s, int64_t e, uint8_t v) {
        for (int64_t t = s; t < e; t += 60) {
            int64_t i = (t - base) / 60;
            if (i >= 0 && (size_t)i < minutes)
                active[(size_t)i] = v;
        }
    };
    if (g.once) {
        const Day& last = cal[g.endDay >= 0 ? g.endDay : g.startDay];
        const Day& first = cal[g.startDay];
        mark(LocalEpoch(first.year, first.month, first.day, g.onceStart), LocalEpoch(last.year, last.month, last.day, g.onceEnd), 1);
    } else {
        for (int d = g.startDay; d < kDays && (g.endDay < 0 || d < g.endDay); d++) {
            const Day& day = cal[d];
            if (!Generator::Qualifies(g, day))
                continue;
            for (const Window& w : g.windows) {
                int64_t s = LocalEpoch(day.year, day.month, day.day, w.start);
                bool skip = false;
                // Events match on the exact start epoch, so one window of a day can be skipped
                // while the others stay.
                for (int64_t e : g.excluded)
                    skip = skip || e == s;
                for (const Moved& m : g.moved)
                    skip = skip || m.original == s;
                if (!skip)
                    mark(s, LocalEpoch(day.year, day.month, day.day, w.end), 1);
            }
        }
    }
    // The order of the steps decides which rule wins. Ranges clear minutes after the windows are
    // marked, and may split one: 600-700 with a range 630-640 leaves 600-630 and 640-700.
    for (const Span& r : g.ranges)
        mark(r.start, r.end, 0);
    // Marked last, so a moved occurrence is active even inside an excluded range.
    for (const Moved& m : g.moved)
        mark(m.move, m.end, 1);
    return active;
}

TEST(ScheduleItemReference, AYearMinuteByMinuteMatchesTheRules)
{
    // Must come before Calendar and the generator, whose mktime calls depend on the zone.
    PinnedZone zone;
    FakeClock::Install();
    const std::vector<Day> cal = Calendar();
    Generator gen(cal, 20250101u);
    std::vector<Generated> items;
    for (int i = 0; i < 24; i++)
        items.push_back(gen.Week());
    for (int i = 0; i < 12; i++)
        items.push_back(gen.Once());

    const int64_t base = cal[0].midnight;
    const int64_t checkedEnd = cal[kCheckedDays].midnight;
    int activeMinutes = 0;
    for (const Generated& g : items) {
        // The extra last element stays -1, so the backward pass can read next[i + 1] at the final
        // minute. For active flags 0, 0, 1, 0 it gives 2, 2, 2, -1.
        std::vector<uint8_t> ref = Reference(g, cal);
        // next[i]: the first active minute at or after i, or -1.
        std::vector<int32_t> next(ref.size() + 1, -1);
        for (size_t i = ref.size(); i-- > 0;)
            next[i] = ref[i] ? (int32_t)i : next[i + 1];

        // The run of active minutes around i, for the occurrence being in.
        std::vector<int32_t> runStart(ref.size(), -1);
        std::vector<int32_t> runEnd(ref.size(), -1);
        for (size_t i = 0; i < ref.size(); i++)
            if (ref[i])
                runStart[i] = i > 0 && ref[i - 1] ? runStart[i - 1] : (int32_t)i;
        for (size_t i = ref.size(); i-- > 0;)
            if (ref[i])
                runEnd[i] = i + 1 < ref.size() && ref[i + 1] ? runEnd[i + 1] : (int32_t)(i + 1);

        CaptureStdout quiet;
        auto [r, item] = Read(g.json);
        ASSERT_NE(item, nullptr) << g.json;
        uint64_t mono = 1000000;
        // The item logs as it works; what goes wrong is reported once the
        // capture has ended.
        std::vector<std::string> failures;
        // One item is carried through all minutes in ascending order. It stops after three
        // failures, so a single broken rule does not flood the report.
        for (int64_t now = base; now < checkedEnd && failures.size() < 3; now += 60) {
            size_t i = (size_t)((now - base) / 60);
            // Set before the work call so that the fake wall clock and the time passed in agree.
            FakeClock::wallMS = (uint64_t)now * 1000;
            wScheduleV2Item_Work(item, (uint64_t)now, mono);
            // Advances 60000 for each 60 seconds of wall time, so both clocks move at the same
            // pace.
            mono += 60000;
            bool engine = item->state == wScheduleV2Item_State_Active;
            activeMinutes += engine;
            // The checks go from coarse to fine: first whether the item is active, then whether
            // its occurrence spans the whole run, then, while inactive, whether it announces the
            // right next start.
            if (engine != (ref[i] != 0)) {
                failures.push_back("minute " + std::to_string(i) + ": engine " + wScheduleV2Item_StateStr[item->state] + " " +
                                   item->occurrenceStart.localText + " > " + item->occurrenceEnd.localText + ", reference " +
                                   std::to_string(ref[i]));
            } else if (engine && (item->occurrenceStart.epoch != base + (int64_t)runStart[i] * 60 ||
                                  item->occurrenceEnd.epoch != base + (int64_t)runEnd[i] * 60)) {
                failures.push_back("minute " + std::to_string(i) + ": active in " + item->occurrenceStart.localText + " > " +
                                   item->occurrenceEnd.localText + ", reference run minutes " + std::to_string(runStart[i]) +
                                   " > " + std::to_string(runEnd[i]));
            } else if (item->state == wScheduleV2Item_State_Unactive && next[i] >= 0) {
                // The current minute is inactive here, so the next active minute is also the first
                // of its run and must be the start of the announced occurrence.
                int64_t expected = base + (int64_t)next[i] * 60;
                if (item->occurrenceStart.epoch != expected) {
                    failures.push_back("minute " + std::to_string(i) + ": next occurrence " + item->occurrenceStart.localText +
                                       ", reference minute " + std::to_string(next[i]));
                }
            } else if (item->state == wScheduleV2Item_State_Ended) {
                // Ending is accepted if no minute is active in the coming 364 days, or up to the
                // end of the table if that comes first. Activity further ahead is not held against
                // it.
                size_t horizon = std::min(ref.size(), i + 364 * 1440);
                for (size_t k = i; k < horizon; k++)
                    if (ref[k]) {
                        failures.push_back("ended at minute " + std::to_string(i) + " before the active minute " + std::to_string(k));
                        break;
                    }
                // Leaves the minute loop, as an ended item is not worked further. The break above
                // only leaves the search.
                break;
            }
        }
        // Disposed before the capture stops, so anything printed on the way out is captured too.
        wScheduleV2Item_Dispose(item);
        quiet.Stop();
        for (const std::string& f : failures)
            ADD_FAILURE() << f << " (minute 0 is 2025-01-01 00:00 local)\n" << g.json;
    }
    // An item that never becomes active would agree with an empty reference, so a minimum summed
    // over all items keeps the comparison from passing on nothing.
    EXPECT_GT(activeMinutes, 10000) << "the generated items must be active for a good part of the year";
    FakeClock::Remove();
}

} // namespace
