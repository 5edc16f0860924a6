/*
 * Watches the allocation stacks kept by LeakTracker and reports those that keep growing.
 * LeakMonitor_Work, called repeatedly with the current time, compares each stack with the values
 * saved at the previous look; Look turns the differences into a streak, a smoothed rate and a
 * severity, and Notify hands changes to the callback. LeakMonitor_Init must come first, as
 * LeakMonitor_Work does nothing while inactive. The summary and dump functions read the saved
 * records without taking a new look. All state is static and has no lock.
 */
#include "foundation/LeakMonitor.h"

#include "foundation/LeakTracker.h"
#include "foundation/Memory.h"
#include "foundation/wrintf.h"

#include <climits>
#include <cstring>

namespace {

// Record i belongs to slot i of the tracker's stack table; the hash tells whether the slot still
// holds the same stack.
LeakMonitorRecord s_records[LEAKTRACKER_MAX_STACKS];
LeakMonitorCallback s_callback;
bool s_active;
bool s_paused;
uint64_t s_nextLook;
// Reused for each notification, as is s_addresses: a callback that wants to keep the data must
// copy it before returning.
LeakMonitorNotification s_notification;
uint32_t s_addresses[LEAKTRACKER_BT_DEPTH];

// Addresses as the notification shows them: the top two bits made 01.
uint32_t Masked(uint32_t address) { return (address & 0x3FFFFFFFu) | 0x40000000u; }

// Seconds until the budget is used up at rate; 0 for no growth. A tiny rate
// gives more seconds than 32 bits hold: they stop at the top.
uint32_t SecondsToExhaustion(float rate)
{
    // Written as a negated test so that NaN also counts as no growth.
    if (!(rate > 0))
        return 0;
    return (uint32_t)Memory_DoubleToUInt64((double)LEAKMONITOR_BUDGET / rate, UINT32_MAX);
}

uint8_t SeverityOf(float rate)
{
    // A growing stack has at least severity 1, even without a measurable rate; 0 is left to mean
    // "not growing".
    if (!(rate > 0))
        return 1;
    double seconds = (double)LEAKMONITOR_BUDGET / rate;
    // Severity is inverse to the time left: twice the rate halves the seconds and doubles the
    // severity, up to the cap.
    int64_t severity = Memory_DoubleToInt64((double)LEAKMONITOR_SEVERITY_SCALE / seconds, 0, 100);
    return (uint8_t)(severity < 1 ? 1 : severity);
}

void Notify(const LeakTrackerStack& s, LeakMonitorRecord* m, uint64_t now)
{
    if (s_callback == NULL)
        return;
    // The depth is clamped to the size of s_addresses, which the loop below fills.
    int depth = s.depth < 0 ? 0 : s.depth > LEAKTRACKER_BT_DEPTH ? LEAKTRACKER_BT_DEPTH : s.depth;
    for (int i = 0; i < depth; i++)
        s_addresses[i] = Masked(s.returnAddresses[i]);
    s_notification.hash = s.hash;
    s_notification.severity = m->severity;
    s_notification.outstanding = s.outstanding;
    s_notification.rate = m->rate;
    s_notification.secondsToExhaustion = SecondsToExhaustion(m->rate);
    s_notification.returnAddresses = s_addresses;
    s_notification.secondary = s.secondary;
    s_notification.depth = depth;
    s_notification.task = s.task;
    // Stored for the FLAGGED state, which measures the next notification's delay and severity
    // change from here.
    m->notifiedAt = now;
    m->notifiedSeverity = m->severity;
    s_callback(&s_notification);
}

void Look(const LeakTrackerStack& s, LeakMonitorRecord* m, uint64_t now)
{
    // Differences are taken signed and wide: a stack that released more
    // than it took shrank, it did not grow by almost 2^32 bytes.
    int64_t countGrowth = (int64_t)s.outstanding - m->lastOutstanding;
    // The streak follows the number of outstanding blocks, not their bytes. A look with growth
    // adds 1, one without takes 2 away, so occasional pauses do not hide a leak: 5 falls to 3 and
    // needs two more growing looks to return.
    if (countGrowth > 0)
        m->streak = m->streak < INT32_MAX ? m->streak + 1 : m->streak;
    else
        m->streak = m->streak > 2 ? m->streak - 2 : 0;

    bool growing = m->streak >= LEAKMONITOR_STREAK;
    if (!growing) {
        m->rate *= 0.5f;
        m->severity = 0;
    } else {
        int64_t growth = (int64_t)s.outstandingBytes - (int64_t)m->lastBytes;
        double perSecond = growth > 0 ? (double)growth / ((double)LEAKMONITOR_INTERVAL_MS / 1000.0) : 0.0;
        // Smoothing: an old rate of 100 B/s and a measured 200 give 70 + 60 = 130. When the count
        // grew but the bytes did not, the rate is halved instead.
        if (perSecond > 0)
            m->rate = (float)(0.7 * m->rate + 0.3 * perSecond);
        else
            m->rate *= 0.5f;
        m->severity = SeverityOf(m->rate);
    }

    switch (m->state) {
    case LEAKMONITOR_WATCHING:
        if (growing) {
            if (m->severity != 0) {
                m->state = LEAKMONITOR_FLAGGED;
                Notify(s, m, now);
            } else {
                m->state = LEAKMONITOR_CONFIRMED;
            }
        }
        break;
    case LEAKMONITOR_CONFIRMED:
        if (!growing)
            m->state = LEAKMONITOR_WATCHING;
        else if (m->severity != 0) {
            m->state = LEAKMONITOR_FLAGGED;
            Notify(s, m, now);
        }
        break;
    case LEAKMONITOR_FLAGGED:
        if (growing) {
            int change = (int)m->severity - (int)m->notifiedSeverity;
            if (change < 0)
                change = -change;
            // Both the waiting time and the severity change are required. The first comparison
            // keeps the unsigned subtraction from wrapping when now lies before notifiedAt.
            if (now >= m->notifiedAt && now - m->notifiedAt >= LEAKMONITOR_RENOTIFY_MS &&
                change >= LEAKMONITOR_RENOTIFY_CHANGE)
                Notify(s, m, now);
        } else {
            // The leak ended: said once, with severity 0.
            m->state = LEAKMONITOR_WATCHING;
            m->severity = 0;
            Notify(s, m, now);
        }
        break;
    default:
        break;
    }
}

bool Listed(const LeakMonitorRecord& m) { return m.state != LEAKMONITOR_WATCHING && m.severity != 0; }

} // namespace

void LeakMonitor_Init(LeakMonitorCallback callback)
{
    s_callback = callback;
    memset(s_records, 0, sizeof(s_records));
    s_active = true;
    s_paused = false;
    // Makes the first LeakMonitor_Work look at once; that look only stores starting values.
    s_nextLook = 0;
    wrintf("[LeakMonitor] Initialized (interval=%ds, streak=%d, OTA=%ds, reserve=%u)\n",
        LEAKMONITOR_INTERVAL_MS / 1000, LEAKMONITOR_STREAK, 120, 65536u);
}

int LeakMonitor_Work(uint64_t now)
{
    if (!s_active || s_paused || now < s_nextLook)
        return 1;
    // Moved on before the tracker is checked, so a tracker that is not ready is tried again one
    // interval later.
    s_nextLook = now + LEAKMONITOR_INTERVAL_MS;
    if (!LeakTracker_IsInitialized())
        return 1;
    const LeakTrackerStack* stacks = LeakTracker_GetStacks();
    for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++) {
        const LeakTrackerStack& s = stacks[i];
        LeakMonitorRecord* m = &s_records[i];
        if (s.hash == 0) {
            if (m->hash != 0)
                memset(m, 0, sizeof(*m));
            continue;
        }
        // A different stack now uses this slot. Its current values become the baseline and Look
        // waits for the next round, so growth is never computed between two different stacks.
        if (s.hash != m->hash) {
            memset(m, 0, sizeof(*m));
            m->hash = s.hash;
        } else {
            Look(s, m, now);
        }
        // Saved after Look, which needs the previous values for its differences.
        m->lastOutstanding = s.outstanding;
        m->lastBytes = s.outstandingBytes;
    }
    return 0;
}

// Stops only the looks; the records stay and can still be queried.
void LeakMonitor_Pause(void) { s_paused = true; }

void LeakMonitor_Resume(void) { s_paused = false; }

uint8_t LeakMonitor_GetMaxSeverity(void)
{
    uint8_t max = 0;
    if (!s_active)
        return 0;
    for (const LeakMonitorRecord& m : s_records)
        if (m.severity > max)
            max = m.severity;
    return max;
}

void LeakMonitor_GetSummary(LeakMonitorSummary* summary)
{
    memset(summary, 0, sizeof(*summary));
    if (!s_active)
        return;
    // Summed in 64 bits and clamped at the end, since many 32-bit counts together may exceed the
    // result's range.
    int64_t outstanding = 0;
    for (const LeakMonitorRecord& m : s_records) {
        if (!Listed(m))
            continue;
        summary->leakers++;
        outstanding += m.lastOutstanding;
        summary->combinedRate += m.rate;
        if (m.severity > summary->maxSeverity)
            summary->maxSeverity = m.severity;
    }
    summary->totalOutstanding = (int32_t)(outstanding > INT32_MAX ? INT32_MAX : outstanding < INT32_MIN ? INT32_MIN : outstanding);
    summary->freeHeap = LEAKMONITOR_FREE_HEAP;
    if (summary->combinedRate > 0) {
        // Computed from the added rates, because the leaks use up one budget together: 30 and 70
        // B/s count as 100 B/s.
        summary->combinedSeconds = SecondsToExhaustion(summary->combinedRate);
        // Growth beyond the whole budget per second leaves no second at all.
        uint32_t severity = summary->combinedSeconds == 0 ? 100 : LEAKMONITOR_SEVERITY_SCALE / summary->combinedSeconds;
        if (severity > 100)
            severity = 100;
        // The integer division gives 0 for very slow growth; that is raised to 1 so a growing
        // total never reads as no leak.
        summary->combinedSeverity = (uint8_t)(severity == 0 ? 1 : severity);
    }
}

void LeakMonitor_DumpActive(void)
{
    if (!s_active) {
        wrintf("[LeakMonitor] Not active\n");
        return;
    }
    wrintf("\n[LeakMonitor] ── Active confirmed leaks ──\n");
    const LeakTrackerStack* stacks = LeakTracker_GetStacks();
    int listed = 0;
    for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++) {
        const LeakMonitorRecord& m = s_records[i];
        if (!Listed(m))
            continue;
        listed++;
        wrintf("\n  [%d] hash=0x%08x  severity=%u  outstanding=%d  rate=%.1f B/s  streak=%d", i, m.hash,
            (unsigned)m.severity, m.lastOutstanding, (double)m.rate, m.streak);
        if (m.rate > 0)
            wrintf("  oom_in=%ds", (int)Memory_DoubleToInt64((double)LEAKMONITOR_BUDGET / m.rate, 0, INT32_MAX));
        wrintf("  state=%s", m.state == LEAKMONITOR_CONFIRMED ? "CONFIRMED" : m.state == LEAKMONITOR_FLAGGED ? "FLAGGED" : "?");
        const LeakTrackerStack& s = stacks[i];
        // The record dates from the last look, while stacks shows the tracker as it is now. The
        // hash comparison avoids printing another stack's backtrace when the slot has been reused.
        if (s.hash == m.hash && s.depth > 0) {
            wrintf("\n    Backtrace:");
            for (int f = 0; f < s.depth && f < LEAKTRACKER_BT_DEPTH; f++)
                wrintf(" 0x%08x:0x%08x", Masked(s.returnAddresses[f]), s.secondary[f]);
        }
        wrintf("\n");
    }
    if (listed == 0) {
        wrintf("  (none)\n");
        return;
    }
    LeakMonitorSummary summary;
    LeakMonitor_GetSummary(&summary);
    wrintf("\n  ── Summary ──\n");
    wrintf("  Confirmed leakers:    %d\n", summary.leakers);
    wrintf("  Total outstanding:    %d\n", summary.totalOutstanding);
    wrintf("  Combined rate:        %.1f B/s\n", (double)summary.combinedRate);
    wrintf("  Combined OOM in:      %us\n", summary.combinedSeconds);
    wrintf("  Combined severity:    %u\n", (unsigned)summary.combinedSeverity);
    wrintf("  Max single severity:  %u\n", (unsigned)summary.maxSeverity);
    wrintf("  Free heap:            %u\n", summary.freeHeap);
}

void LeakMonitor_Dispose(void)
{
    if (!s_active)
        return;
    wrintf("[LeakMonitor] Final state:\n");
    // Must run before s_active is cleared, or the dump would only print that the monitor is not
    // active.
    LeakMonitor_DumpActive();
    s_callback = NULL;
    s_active = false;
    wrintf("[LeakMonitor] Disposed\n");
}

// Gives the live array of LEAKTRACKER_MAX_STACKS records, not a copy; later looks change it.
// LeakMonitor_Dispose leaves the contents in place, and LeakMonitor_Init clears them.
const LeakMonitorRecord* LeakMonitor_GetRecords(void) { return s_records; }
